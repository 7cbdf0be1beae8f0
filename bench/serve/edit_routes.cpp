// The serve command's edit mode over HTTP (server.h): gauges moved, resized, added and removed on
// the live panel, undone and redone, saved into the configuration (409 when it changed on disk),
// and the gauges the --modules folders offer.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/bench.h"
#include "core/modules.h"
#include "core/text.h"
#include "core/values.h"
#include "draw/files.h"
#include "host.h"
#include "serve/handlers.h"
#include "serve/page_json.h"
#include "serve/server.h"

namespace bench {

namespace fs = std::filesystem;
using json   = nlohmann::json;

namespace {

// Every gauge of every module in the folders, by file name; a module that does not load is
// listed with its error.
json gauge_catalogue(const std::vector<fs::path>& folders) {
  json gauges = json::array(), errors = json::array();
  for (const fs::path& folder : folders) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.is_regular_file() && lower_extension(entry.path()) == ".gau")
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      try {
        host::Simulator sim;
        host::Module& m = sim.load(file);
        for (auto& g : m.gauges()) {
          const std::string module = file.stem().string();
          gauges.push_back({{"module", module},
                            {"gauge", g.name()},
                            {"target", module + "!" + g.name()},
                            {"background", {g.background_size().x, g.background_size().y}}});
        }
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
    }
  }
  return {{"gauges", gauges}, {"errors", errors}};
}

}  // namespace

std::optional<int> pixel_param(const HttpRequest& req, const char* name, bool optional, int limit) {
  if (!req.has_param(name)) {
    if (optional) return std::nullopt;
    throw UsageError(fmt::format("parameter {} is missing; expected a whole number", name));
  }
  const std::string text = req.param(name);
  const auto v           = parse_whole(text, -limit, limit);
  if (!v)
    throw UsageError(fmt::format("parameter {}=\"{}\": expected a whole number from -{} to {}",
                                 name, shown(text), limit, limit));
  return static_cast<int>(*v);
}

void Server::edit_routes() {
  // Each edit answers with what stands of the edits; `out` may add to it.
  const auto edit = [this](const char* path, auto action) {
    http_.post(path, [this, action](const HttpRequest& req, HttpResponse& res) {
      handle(req, res, [&](const HttpRequest& q, HttpResponse& r) {
        json out = json::object();
        {
          std::lock_guard lock(mutex_);
          action(q, out);
          out["edit"] = edit_json(panel_);
        }
        changed_.notify_all();
        r.set_content(page_text(out), "application/json");
      });
    });
  };
  edit("/api/placement", [this](const HttpRequest& q, json& out) {
    const std::string key = q.param("key");
    const int x = *pixel_param(q, "x"), y = *pixel_param(q, "y");
    // A size is checked by the panel, which says what it expected.
    constexpr int kAnySize = 1'000'000'000;
    panel_.move_gauge(key, x, y, pixel_param(q, "w", true, kAnySize),
                      pixel_param(q, "h", true, kAnySize), number_param(q, "join") != 0);
    out["key"] = key;
  });
  edit("/api/placement/add", [this](const HttpRequest& q, json& out) {
    if (!q.has_param("gauge"))
      throw UsageError("parameter gauge is missing; expected MODULE!GAUGE");
    out["key"] = panel_.add_gauge(q.param("gauge"), *pixel_param(q, "x"), *pixel_param(q, "y"));
  });
  edit("/api/placement/remove", [this](const HttpRequest& q, json& out) {
    panel_.remove_gauge(q.param("key"));
    out["key"] = q.param("key");
  });
  edit("/api/undo", [this](const HttpRequest&, json& out) { out["done"] = panel_.undo(); });
  edit("/api/redo", [this](const HttpRequest&, json& out) { out["done"] = panel_.redo(); });
  // Save, or with ?as=NAME.cfg save a copy beside the configuration.
  edit("/api/save", [this](const HttpRequest& q, json& out) {
    if (q.has_param("as")) {
      out["saved"] = panel_.save_as(q.param("as"));
    } else {
      panel_.save();
      out["saved"] = options_.live.target;
    }
  });
  // Drops the edits: the configuration as it is on disk.
  edit("/api/reload", [this](const HttpRequest&, json& out) {
    panel_.discard_edits();
    out["reload_error"] = panel_.reload_error();
  });
  http_.get("/api/gauges", [this](const HttpRequest& req, HttpResponse& res) {
    handle(req, res, [&](const HttpRequest&, HttpResponse& r) {
      std::lock_guard lock(catalogue_mutex_);
      if (!catalogue_) {
        // Loaded one at a time with the panel's frames, as every emulator of this server runs.
        std::lock_guard panel_lock(mutex_);
        catalogue_ = gauge_catalogue(module_search(options_.live.module_dirs).folders);
      }
      r.set_content(page_text(*catalogue_), "application/json");
    });
  });
}

}  // namespace bench
