// What every route of the serve command's API shares (server.h): its errors answered as JSON
// (400 for a request that expected something else, 409 for a save that would overwrite a file
// changed on disk, 500 for the rest) and its query parameters read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/bench.h"
#include "core/panel_edit.h"
#include "core/values.h"
#include "serve/http.h"
#include "serve/page_json.h"

namespace bench {

template <class F>
void handle(const HttpRequest& req, HttpResponse& res, F&& f) {
  const auto fail = [&](int status, const std::exception& e) {
    res.status = status;
    res.set_content(page_text(nlohmann::json{{"error", e.what()}}), "application/json");
  };
  try {
    f(req, res);
  } catch (const UsageError& e) {
    fail(400, e);
  } catch (const EditConflict& e) {
    fail(409, e);
  } catch (const std::exception& e) {
    fail(500, e);
  }
}

// A whole number from 0, or 0 when absent.
std::uint64_t number_param(const HttpRequest& req, const char* name);
// A finite number; required. With `variable`, what a variable may be set to (parse_value).
double real_param(const HttpRequest& req, const char* name, bool variable = false);
// A whole number from -limit to limit; required unless `optional` (then nullopt when absent).
std::optional<int> pixel_param(const HttpRequest& req, const char* name, bool optional = false,
                               int limit = kMaxPixels);

}  // namespace bench
