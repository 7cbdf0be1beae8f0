// The serve command's HTTP API (server.h): the page, the push stream, the state, picture and
// poll for scripts, clicks, variables, pause and step, and recording; refused requests and
// what each error expected.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/bench.h"
#include "core/text.h"
#include "core/values.h"
#include "draw/files.h"
#include "gdbstub.h"
#include "serve/handlers.h"
#include "serve/page_json.h"
#include "serve/server.h"

namespace bench {

// The page: HTML, CSS and JavaScript in one, built into the program.
extern const char* const kServePage;

using json = nlohmann::json;

namespace {

// What a request the library refused before it reached a handler was expected to be.
std::string http_error_text(const HttpRequest& req, int status) {
  switch (status) {
    case 400:
      return "bad request: expected an HTTP/1.1 request line, headers of at most 8 KiB and "
             "a query of NAME=VALUE pairs";
    case 404:
      return fmt::format("{} {}: no such path; expected / or one of the /api/ paths in BENCH.md",
                         req.method, req.path);
    case 413:
      return fmt::format("body too large: expected at most {} KiB", kMaxBody / 1024);
    default:
      return fmt::format("HTTP {}", status);
  }
}

}  // namespace

std::uint64_t number_param(const HttpRequest& req, const char* name) {
  if (!req.has_param(name)) return 0;
  const std::string text = req.param(name);
  const auto v           = parse_whole(text, 0, std::numeric_limits<long long>::max());
  if (!v) throw UsageError(fmt::format("parameter {}=\"{}\": expected a whole number", name, text));
  return static_cast<std::uint64_t>(*v);
}

double real_param(const HttpRequest& req, const char* name, bool variable) {
  const char* expected = variable ? kValueExpected : "a finite number";
  if (!req.has_param(name))
    throw UsageError(fmt::format("parameter {} is missing; expected {}", name, expected));
  const std::string text = req.param(name);
  const auto v           = variable ? parse_value(text) : parse_number(text);
  if (!v) throw UsageError(fmt::format("parameter {}=\"{}\": expected {}", name, text, expected));
  return *v;
}

json Server::poll_json(std::uint64_t after) {
  const LiveEventPage page = panel_.events_after(after);
  return {{"frame", panel_.frame_count()},
          {"version", panel_.picture_version()},
          {"layout", panel_.layout_version()},
          {"paused", paused_},
          {"events", lines_json(page.lines)},
          {"last_seq", page.last_seq},
          {"lost", page.lost},
          {"more", page.more},
          {"values", values_json(panel_.variables())},
          {"recording", panel_.recording()}};
}

// Only pages served from here drive the panel: a page of another site may send requests to
// this port (through the browser of the person who runs it) but is refused, by its Origin or,
// for a name that resolves to this machine, by its Host.
bool Server::foreign(const HttpRequest& req) const {
  const std::string host = req.header("Host");
  if (loopback_address(options_.bind) && !host.empty()) {
    const auto colon = host.rfind(':');
    const std::string name =
        colon == std::string::npos || host.back() == ']' ? host : host.substr(0, colon);
    if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return true;
  }
  const std::string origin = req.header("Origin");
  return !origin.empty() && origin != "http://" + host;
}

// The state as JSON, the lock held until it is made; kept to answer while gdb holds the panel.
void Server::answer_state(HttpResponse& res, std::unique_lock<std::timed_mutex>& lock) {
  std::string text = page_text(state_json(panel_, options_.rate));
  lock.unlock();
  std::lock_guard text_lock(state_text_mutex_);
  state_text_ = text;
  res.set_content(std::move(text), "application/json");
}

bool loopback_address(const std::string& bind) {
  return bind == "127.0.0.1" || bind == "localhost" || bind == "::1";
}

void Server::routes() {
  http_.before([this](const HttpRequest& req, HttpResponse& res) {
    std::string error;
    if (foreign(req)) {
      res.status = 403;
      error      = "refused: the request comes from a page of another site";
    } else if (req.method == "POST" && !req.has_header("Content-Length") &&
               !req.has_header("Transfer-Encoding")) {
      // Without a length the body would be read until the connection closes.
      res.status = 411;
      error      = fmt::format(
               "POST {}: expected a Content-Length header (0 for no body); the parameters go in "
                    "the query, as in POST /api/var?token=147&value=300",
               req.path);
    } else {
      return false;
    }
    res.set_content(page_text(json{{"error", error}}), "application/json");
    return true;
  });
  const auto no_store = [](HttpResponse& res) { res.set_header("Cache-Control", "no-store"); };
  // With --night the page opens in night lighting.
  std::string page = kServePage;
  if (options_.run.night) {
    const std::string box = R"(<input type="checkbox" id="night">)";
    page.replace(page.find(box), box.size(), R"(<input type="checkbox" id="night" checked>)");
  }
  // With --edit the page opens in edit mode.
  if (options_.edit) page.replace(page.find("<body>"), 6, R"(<body data-edit="1">)");
  // The page, whether gdb holds the panel and the state are answered on the server's I/O
  // thread, the state only while the panel's lock is free at once.
  http_.get(
      "/",
      [no_store, page](const HttpRequest&, HttpResponse& res) {
        no_store(res);
        res.set_content(page, "text/html; charset=utf-8");
        return true;
      },
      nullptr);
  http_.get(
      "/api/state",
      [this, no_store](const HttpRequest& req, HttpResponse& res) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        handle(req, res, [&](const HttpRequest&, HttpResponse& r) {
          no_store(r);
          answer_state(r, lock);
        });
        return true;
      },
      [this, no_store](const HttpRequest& req, HttpResponse& res) {
        handle(req, res, [&](const HttpRequest&, HttpResponse& r) {
          no_store(r);
          std::unique_lock lock(mutex_, std::defer_lock);
          while (!lock.try_lock_for(std::chrono::milliseconds(2))) {
            const host::Debugger* d = host::current_debugger();
            if (d && d->holding()) {
              std::lock_guard text_lock(state_text_mutex_);
              if (!state_text_.empty()) return r.set_content(state_text_, "application/json");
            }
          }
          answer_state(r, lock);
        });
      });
  // Whether gdb holds the panel (`--gdb`): answered without the lock, which the frame clock
  // keeps while gdb holds it.
  http_.get(
      "/api/debugger",
      [no_store](const HttpRequest&, HttpResponse& res) {
        no_store(res);
        const host::Debugger* d = host::current_debugger();
        res.set_content(
            page_text(json{{"attached", d && d->attached()}, {"held", d && d->holding()}}),
            "application/json");
        return true;
      },
      nullptr);
  // The page's push stream: a first message with everything, then each frame's news.
  http_.get("/api/stream", [this](const HttpRequest& req, HttpResponse& res) {
    handle(req, res, [&](const HttpRequest& q, HttpResponse& r) {
      const bool night = number_param(q, "night") != 0;
      std::shared_ptr<PushHub::Page> page;
      {
        // Under the lock, so that no frame's news falls between the first message and the
        // stream.
        std::lock_guard lock(mutex_);
        page = hub_.open(night, hello(night));
      }
      r.set_header("Cache-Control", "no-store");
      r.set_stream(
          "text/event-stream", [this, page] { return hub_.next(*page, {}); },
          [this, page](std::function<void()> wake) { hub_.watch(*page, std::move(wake)); },
          [this, page] { hub_.close(page); }, ":\n\n");  // the idle text keeps the page's
                                                         // connection known alive
    });
  });
  // For scripts: answers as soon as the picture, the layout, the pause state or the event log
  // moves past what the caller has, or after a second with the frame count.
  http_.get("/api/poll", [this, no_store](const HttpRequest& req, HttpResponse& res) {
    handle(req, res, [&](const HttpRequest& q, HttpResponse& r) {
      no_store(r);
      const std::uint64_t version = number_param(q, "version");
      const std::uint64_t layout  = number_param(q, "layout");
      const std::uint64_t after   = number_param(q, "after");
      const std::uint64_t paused  = number_param(q, "paused");
      const auto start            = Clock::now();
      std::unique_lock lock(mutex_);
      // A new picture answers at once; new events alone wait a little to come in a batch.
      changed_.wait_for(lock, kLongPoll, [&] {
        if (g_stop || panel_.picture_version() != version || panel_.layout_version() != layout ||
            (paused_ ? 1u : 0u) != paused)
          return true;
        const auto page = panel_.events_after(after, 1);
        return (!page.lines.empty() || page.lost > 0) && Clock::now() - start >= kEventBatch;
      });
      r.set_content(page_text(poll_json(after)), "application/json");
    });
  });
  http_.get("/api/panel.png", [this, no_store](const HttpRequest& req, HttpResponse& res) {
    handle(req, res, [&](const HttpRequest& q, HttpResponse& r) {
      no_store(r);
      // Without ?night=, the lighting serve was started in.
      const bool night = q.has_param("night") ? number_param(q, "night") != 0 : options_.run.night;
      std::string bytes;
      std::uint64_t version = 0;
      {
        std::lock_guard lock(mutex_);
        version         = panel_.picture_version();
        const auto full = encode_png(panel_.picture(night));
        bytes.assign(full.begin(), full.end());
      }
      r.set_header("X-Picture-Version", std::to_string(version));
      r.set_content(bytes, "image/png");
    });
  });
  // A gauge's hottest source lines in its last counted frame, looked up when asked for: the
  // modules' debug information is read then, and only then.
  http_.get("/api/hot", [this, no_store](const HttpRequest& req, HttpResponse& res) {
    handle(req, res, [&](const HttpRequest& q, HttpResponse& r) {
      no_store(r);
      json out;
      {
        std::lock_guard lock(mutex_);
        const std::size_t gauges = panel_.gauges().size();
        const std::string range =
            gauges ? fmt::format("from 0 to {}", gauges - 1) : "and the panel has none";
        if (!q.has_param("gauge"))
          throw UsageError("parameter gauge is missing; expected a gauge's place in the list, " +
                           range);
        const std::uint64_t k = number_param(q, "gauge");
        if (k >= gauges)
          throw UsageError(fmt::format(
              "parameter gauge=\"{}\": expected a gauge's place in the list, {}", k, range));
        const auto total = panel_.instructions_per_frame(k);
        json lines       = json::array();
        if (total && *total > 0) {
          for (const auto& [line, n] : panel_.hot_lines(k, kHotLines)) {
            lines.push_back({{"line", line},
                             {"instructions", n},
                             {"share", static_cast<double>(n) / static_cast<double>(*total)}});
          }
        }
        out = {{"gauge", panel_.gauges()[k].name},
               {"instructions", total ? json(*total) : json(nullptr)},
               {"lines", lines}};
      }
      r.set_content(page_text(out), "application/json");
    });
  });
  http_.post("/api/click", [this](const HttpRequest& req, HttpResponse& res) {
    handle(req, res, [&](const HttpRequest& q, HttpResponse& r) {
      const double x = real_param(q, "x"), y = real_param(q, "y");
      LiveClick c;
      {
        std::lock_guard lock(mutex_);
        c = panel_.click(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
      }
      changed_.notify_all();
      json out = {{"gauge", c.gauge ? json(*c.gauge) : json(nullptr)},
                  {"x", c.x},
                  {"y", c.y},
                  {"result", c.result ? json(*c.result) : json(nullptr)},
                  {"fault", c.fault}};
      r.set_content(page_text(out), "application/json");
    });
  });
  http_.post("/api/var", [this](const HttpRequest& req, HttpResponse& res) {
    handle(req, res, [&](const HttpRequest& q, HttpResponse& r) {
      const auto token = parse_token(q.param("token"));
      if (!token)
        throw UsageError(
            "parameter token: expected a 32-bit variable token, decimal or 0x hexadecimal");
      const double value = real_param(q, "value", true);
      {
        std::lock_guard lock(mutex_);
        panel_.set_var(*token, value);
      }
      r.set_content(page_text(json{{"token", *token}, {"value", value}}), "application/json");
    });
  });
  const auto control = [this](const char* path, auto action) {
    http_.post(path, [this, action](const HttpRequest& req, HttpResponse& res) {
      handle(req, res, [&](const HttpRequest&, HttpResponse& r) {
        json out;
        {
          std::lock_guard lock(mutex_);
          action();
          out = {{"paused", paused_}, {"recording", panel_.recording()}};
        }
        changed_.notify_all();
        r.set_content(page_text(out), "application/json");
      });
    });
  };
  control("/api/pause", [this] { paused_ = true; });
  control("/api/run", [this] { paused_ = false; });
  control("/api/step", [this] {
    paused_ = true;
    ++steps_;
  });
  control("/api/record/start", [this] {
    if (panel_.recording())
      throw UsageError("already recording (from this page or another); expected Stop first");
    panel_.start_recording();
  });
  http_.post("/api/record/stop", [this](const HttpRequest& req, HttpResponse& res) {
    handle(req, res, [&](const HttpRequest&, HttpResponse& r) {
      std::string script;
      {
        std::lock_guard lock(mutex_);
        if (!panel_.recording()) throw UsageError("not recording; expected a recording to stop");
        script = panel_.stop_recording();
      }
      changed_.notify_all();
      r.set_content(script, "text/plain; charset=utf-8");
    });
  });
  edit_routes();
  http_.on_error([](const HttpRequest& req, HttpResponse& res) {
    if (res.body.empty()) {
      res.set_content(page_text(json{{"error", http_error_text(req, res.status)}}),
                      "application/json");
    }
  });
}

}  // namespace bench
