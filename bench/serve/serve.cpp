// gaugebench serve: a live panel in the browser. One thread runs frames at a steady rate,
// watches the files and pushes what each frame changed to every open page (server-sent events:
// the boxes of the gauges that changed, their pixels); the HTTP server's threads answer
// the API at once. A single lock serialises every call into the panel.
#include "serve.h"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench.h"
#include "dirty.h"
#include "event_echo.h"
#include "files.h"
#include "gdbstub.h"
#include "live.h"
#include "push.h"
#include "values.h"

namespace bench {

// The page: HTML, CSS and JavaScript in one, built into the program.
extern const char* const kServePage;

namespace {

using json  = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBody = 64 * 1024;
constexpr auto kLongPoll       = std::chrono::milliseconds(1000);
constexpr auto kWatchEvery     = std::chrono::milliseconds(250);
constexpr auto kEventBatch     = std::chrono::milliseconds(200);
// Connections served at once, each by its own thread; push streams hold theirs.
constexpr std::size_t kMaxConnections = 512;
// A frame with nothing new still tells the pages its number this often.
constexpr auto kQuietPush = std::chrono::milliseconds(500);
// How long a push stream waits for a message before it sends a keep-alive comment.
constexpr auto kStreamIdle = std::chrono::milliseconds(1000);
constexpr auto kStopLook   = std::chrono::milliseconds(1);

std::atomic<bool> g_stop{false};
extern "C" void on_stop_signal(int) { g_stop = true; }

const char* cursor_name(std::int32_t cursor) {
  switch (cursor) {
    case CURSOR_HAND:
      return "pointer";
    case CURSOR_NONE:
      return "default";
    default:
      return "crosshair";
  }
}

json line_json(const LiveEventLine& l) {
  return {{"n", l.number},       {"seq", l.last_seq},          {"first_seq", l.first_seq},
          {"id", hex(l.id)},     {"value", l.value},           {"gauge", l.gauge},
          {"frame", l.frame},    {"last_frame", l.last_frame}, {"t", l.time_ms},
          {"repeats", l.repeats}};
}

std::optional<double> finite(std::optional<double> v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

// What a request the library refused before it reached a handler was expected to be.
std::string http_error_text(const httplib::Request& req, int status) {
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

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

class Server {
 public:
  explicit Server(const ServeOptions& o) : options_(o), panel_(o.live) { routes(); }

  int run() {
    http_.new_task_queue = [] { return new GrowingPool(kMaxConnections); };
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which lets a second
    // server take turns on a port in use instead of failing.
    http_.set_socket_options([](socket_t sock) {
      const int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http_.set_tcp_nodelay(true);
    http_.set_payload_max_length(kMaxBody);
    http_.set_keep_alive_timeout(2);
    http_.set_read_timeout(5);
    http_.set_write_timeout(5);
    int port = options_.port;
    if (port == 0) {
      port = http_.bind_to_any_port(options_.bind);
      if (port < 0) throw Failure(fmt::format("--bind {}: cannot listen there", options_.bind));
    } else if (!http_.bind_to_port(options_.bind, port)) {
      const bool taken = errno == EADDRINUSE;
      throw UsageError(
          fmt::format("--port {}: cannot listen on {}:{}{}; expected a free port (or "
                      "--port 0 for any)",
                      port, options_.bind, port, taken ? ", another program is using it" : ""));
    }
    const bool v6 = options_.bind.find(':') != std::string::npos;
    std::printf("http://%s%s%s:%d/\n", v6 ? "[" : "", options_.bind.c_str(), v6 ? "]" : "", port);
    std::fflush(stdout);

    std::thread clock([this] { frames(); });
    http_.listen_after_bind();
    listen_ended_ = true;
    g_stop        = true;
    clock.join();
    echo_.finish();
    return 0;
  }

 private:
  const ServeOptions& options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  LivePanel panel_;
  httplib::Server http_;
  bool paused_         = false;
  std::uint64_t steps_ = 0;
  EventEcho echo_{stdout};
  std::atomic<bool> listen_ended_{false};

  // What the pages were last sent, so that each frame sends only what moved.
  PushHub hub_;
  DirtyTracker dirty_;
  Canvas box_;
  std::string box_text_;
  std::uint64_t pushed_layout_ = 0;
  std::uint64_t pushed_seq_    = 0;
  bool pushed_paused_          = false;
  bool pushed_recording_       = false;
  std::vector<std::uint32_t> value_tokens_;  // the variables' tokens, as of pushed_layout_
  std::vector<double> pushed_values_;
  Clock::time_point pushed_at_{};

  // The frame clock: frames at the rate, the files watched, the pages sent what changed, the
  // stop signal heard.
  void frames() {
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options_.rate));
    auto next       = Clock::now();
    auto next_watch = next + kWatchEvery;
    while (!g_stop) {
      next += period;
      const auto now = Clock::now();
      if (next < now - period) next = now;  // fell behind: do not try to catch up in a burst
      std::this_thread::sleep_until(next);
      {
        std::lock_guard lock(mutex_);
        if (!paused_) {
          panel_.frame();
        } else if (steps_ > 0) {
          --steps_;
          panel_.frame();
        }
        if (Clock::now() >= next_watch) {
          next_watch = Clock::now() + kWatchEvery;
          if (panel_.reload_if_changed()) {
            if (panel_.reload_error().empty()) {
              std::fprintf(stderr, "gaugebench: reloaded the panel\n");
            } else {
              std::fprintf(stderr, "gaugebench: reload failed, keeping the last good panel: %s\n",
                           panel_.reload_error().c_str());
            }
          }
        }
        echo_.update(panel_);
        push();
      }
      changed_.notify_all();
    }
    hub_.shut();
    changed_.notify_all();
    // A stop that comes before the server listens would be lost: stop it once it does.
    while (!http_.is_running() && !listen_ended_) std::this_thread::sleep_for(kStopLook);
    http_.stop();
  }

  // The panel's current values, in the order of value_tokens_.
  std::vector<double> values() const {
    std::vector<double> out;
    out.reserve(value_tokens_.size());
    for (auto token : value_tokens_) out.push_back(panel_.var(token));
    return out;
  }

  json values_json(const std::vector<double>& values) const {
    json out = json::object();
    for (std::size_t k = 0; k < values.size(); ++k)
      out[std::to_string(value_tokens_[k])] = number_or_null(values[k]);
    return out;
  }

  // The boxes of the panel drawn at one lighting, encoded for the page.
  json boxes_json(const std::vector<Box>& boxes, bool night) {
    json out = json::array();
    for (const Box& b : boxes) {
      panel_.draw_region(box_, b.x, b.y, b.width, b.height, night);
      encode_box(box_, box_text_);
      out.push_back({{"x", b.x}, {"y", b.y}, {"w", b.width}, {"h", b.height}, {"data", box_text_}});
    }
    return out;
  }

  // One frame's news for the pages: the boxes that changed, new and grown event lines, the
  // values when they moved and the layout (all of /api/state) when it did; with the pause and
  // recording state. Nothing when nothing moved, but for the frame number now and then. The
  // caller holds the lock.
  void push() {
    const std::vector<Box> boxes = dirty_.changed(panel_);
    json out                     = {{"frame", panel_.frame_count()}};
    if (panel_.layout_version() != pushed_layout_) {
      pushed_layout_ = panel_.layout_version();
      out["state"]   = state_json();
      value_tokens_.clear();
      for (const auto& v : panel_.variables()) value_tokens_.push_back(v.token);
      pushed_values_.clear();
    }
    const LiveEventPage page = panel_.events_after(pushed_seq_, LivePanel::kMaxLogLines);
    if (!page.lines.empty()) {
      json lines = json::array();
      for (const auto& l : page.lines) lines.push_back(line_json(l));
      out["events"] = std::move(lines);
    }
    pushed_seq_ = page.last_seq;
    if (auto now = values(); now != pushed_values_) {
      out["values"]  = values_json(now);
      pushed_values_ = std::move(now);
    }
    // Sent with every message, so that a page that missed a change is set right soon after.
    const bool moved =
        out.size() > 1 || paused_ != pushed_paused_ || panel_.recording() != pushed_recording_;
    if (boxes.empty() && !moved && Clock::now() - pushed_at_ < kQuietPush) return;
    pushed_paused_    = paused_;
    pushed_recording_ = panel_.recording();
    out["paused"]     = paused_;
    out["recording"]  = panel_.recording();
    pushed_at_        = Clock::now();
    for (const bool night : {false, true}) {
      if (!hub_.watched(night)) continue;
      if (!boxes.empty()) out["boxes"] = boxes_json(boxes, night);
      hub_.publish(night, sse_message("frame", out.dump()));
    }
  }

  // A page's first message: everything, the whole picture at its lighting.
  Message hello(bool night) {
    const LiveEventPage page = panel_.events_after(0, LivePanel::kMaxLogLines);
    json lines               = json::array();
    for (const auto& l : page.lines) lines.push_back(line_json(l));
    json values = json::object();
    for (const auto& v : panel_.variables())
      values[std::to_string(v.token)] = number_or_null(v.value);
    const json out = {{"first", true},
                      {"frame", panel_.frame_count()},
                      {"state", state_json()},
                      {"boxes", boxes_json({{0, 0, panel_.width(), panel_.height()}}, night)},
                      {"events", lines},
                      {"lost", page.lost},
                      {"values", values},
                      {"paused", paused_},
                      {"recording", panel_.recording()}};
    // A page whose stream breaks tries again half a second later.
    return std::make_shared<const std::string>("retry: 500\n" + *sse_message("frame", out.dump()));
  }

  json state_json() {
    json gauges = json::array();
    for (const auto& g : panel_.gauges()) {
      json areas = json::array();
      for (const auto& a : g.areas) {
        areas.push_back({{"x", a.x},
                         {"y", a.y},
                         {"w", a.width},
                         {"h", a.height},
                         {"cursor", cursor_name(a.cursor)}});
      }
      gauges.push_back({{"name", g.name},
                        {"module", g.module},
                        {"x", g.placement.x},
                        {"y", g.placement.y},
                        {"w", g.width},
                        {"h", g.height},
                        {"fault", g.fault},
                        {"areas", areas}});
    }
    json vars = json::array();
    for (const auto& v : panel_.variables()) {
      vars.push_back({{"token", v.token},
                      {"gauges", v.gauges},
                      {"min", finite(v.min) ? json(*v.min) : json(nullptr)},
                      {"max", finite(v.max) ? json(*v.max) : json(nullptr)},
                      {"value", number_or_null(v.value)}});
    }
    json rules = json::array();
    for (const auto& r : panel_.rules()) rules.push_back(rule_line(r));
    return {{"width", panel_.width()},
            {"height", panel_.height()},
            {"rate", options_.rate},
            {"layout", panel_.layout_version()},
            {"gauges", gauges},
            {"variables", vars},
            {"reload_error", panel_.reload_error()},
            {"reloads", panel_.reloads()},
            {"recording", panel_.recording()},
            {"rules", rules}};
  }

  static std::uint64_t number_param(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return 0;
    const std::string text = req.get_param_value(name);
    const auto v           = parse_whole(text, 0, std::numeric_limits<long long>::max());
    if (!v)
      throw UsageError(fmt::format("parameter {}=\"{}\": expected a whole number", name, text));
    return static_cast<std::uint64_t>(*v);
  }

  static double real_param(const httplib::Request& req, const char* name) {
    if (!req.has_param(name))
      throw UsageError(fmt::format("parameter {} is missing; expected a number", name));
    const std::string text = req.get_param_value(name);
    const auto v           = parse_number(text);
    if (!v)
      throw UsageError(fmt::format("parameter {}=\"{}\": expected a finite number", name, text));
    return *v;
  }

  json poll_json(std::uint64_t after) {
    const LiveEventPage page = panel_.events_after(after);
    json lines               = json::array();
    for (const auto& l : page.lines) lines.push_back(line_json(l));
    json values = json::object();
    for (const auto& v : panel_.variables())
      values[std::to_string(v.token)] = number_or_null(v.value);
    return {{"frame", panel_.frame_count()},
            {"version", panel_.picture_version()},
            {"layout", panel_.layout_version()},
            {"paused", paused_},
            {"events", lines},
            {"last_seq", page.last_seq},
            {"lost", page.lost},
            {"more", page.more},
            {"values", values},
            {"recording", panel_.recording()}};
  }

  template <class F>
  void handle(const httplib::Request& req, httplib::Response& res, F&& f) {
    try {
      f(req, res);
    } catch (const UsageError& e) {
      res.status = 400;
      res.set_content(json{{"error", e.what()}}.dump(), "application/json");
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(json{{"error", e.what()}}.dump(), "application/json");
    }
  }

  // Only pages served from here drive the panel: a page of another site may send requests to
  // this port (through the browser of the person who runs it) but is refused, by its Origin or,
  // for a name that resolves to this machine, by its Host.
  bool foreign(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    if (loopback() && !host.empty()) {
      const auto colon = host.rfind(':');
      const std::string name =
          colon == std::string::npos || host.back() == ']' ? host : host.substr(0, colon);
      if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return true;
    }
    const std::string origin = req.get_header_value("Origin");
    return !origin.empty() && origin != "http://" + host;
  }

  bool loopback() const {
    return options_.bind == "127.0.0.1" || options_.bind == "localhost" || options_.bind == "::1";
  }

  void routes() {
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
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
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.set_content(json{{"error", error}}.dump(), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    const auto no_store = [](httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
    };
    http_.Get("/", [no_store](const httplib::Request&, httplib::Response& res) {
      no_store(res);
      res.set_content(kServePage, "text/html; charset=utf-8");
    });
    http_.Get("/api/state", [this, no_store](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&](const httplib::Request&, httplib::Response& r) {
        no_store(r);
        std::lock_guard lock(mutex_);
        r.set_content(state_json().dump(), "application/json");
      });
    });
    // Whether gdb holds the panel (`--gdb`): answered without the lock, which the frame clock
    // keeps while gdb holds it.
    http_.Get("/api/debugger", [no_store](const httplib::Request&, httplib::Response& res) {
      no_store(res);
      const host::Debugger* d = host::current_debugger();
      res.set_content(json{{"attached", d != nullptr}, {"held", d && d->holding()}}.dump(),
                      "application/json");
    });
    // The page's push stream: a first message with everything, then each frame's news.
    http_.Get("/api/stream", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&](const httplib::Request& q, httplib::Response& r) {
        const bool night = number_param(q, "night") != 0;
        std::shared_ptr<PushHub::Page> page;
        {
          // Under the lock, so that no frame's news falls between the first message and the
          // stream.
          std::lock_guard lock(mutex_);
          page = hub_.open(night, hello(night));
        }
        r.set_header("Cache-Control", "no-store");
        r.set_chunked_content_provider(
            "text/event-stream",
            [this, page](std::size_t, httplib::DataSink& sink) {
              const auto message = hub_.next(*page, kStreamIdle);
              if (!message) return sink.write(":\n\n", 3);  // keeps the connection known alive
              if (!*message) return false;                  // dropped, or the server stops
              return sink.write((*message)->data(), (*message)->size());
            },
            [this, page](bool) { hub_.close(page); });
      });
    });
    // For scripts: answers as soon as the picture, the layout, the pause state or the event log
    // moves past what the caller has, or after a second with the frame count.
    http_.Get("/api/poll", [this, no_store](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&](const httplib::Request& q, httplib::Response& r) {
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
        r.set_content(poll_json(after).dump(), "application/json");
      });
    });
    http_.Get("/api/panel.png",
              [this, no_store](const httplib::Request& req, httplib::Response& res) {
                handle(req, res, [&](const httplib::Request& q, httplib::Response& r) {
                  no_store(r);
                  const bool night = number_param(q, "night") != 0;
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
    http_.Post("/api/click", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&](const httplib::Request& q, httplib::Response& r) {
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
        r.set_content(out.dump(), "application/json");
      });
    });
    http_.Post("/api/var", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&](const httplib::Request& q, httplib::Response& r) {
        const auto token = parse_token(q.get_param_value("token"));
        if (!token)
          throw UsageError(
              "parameter token: expected a 32-bit variable token, decimal or 0x hexadecimal");
        const double value = real_param(q, "value");
        {
          std::lock_guard lock(mutex_);
          panel_.set_var(*token, value);
        }
        r.set_content(json{{"token", *token}, {"value", value}}.dump(), "application/json");
      });
    });
    const auto control = [this](const char* path, auto action) {
      http_.Post(path, [this, action](const httplib::Request& req, httplib::Response& res) {
        handle(req, res, [&](const httplib::Request&, httplib::Response& r) {
          json out;
          {
            std::lock_guard lock(mutex_);
            action();
            out = {{"paused", paused_}, {"recording", panel_.recording()}};
          }
          changed_.notify_all();
          r.set_content(out.dump(), "application/json");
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
    http_.Post("/api/record/stop", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&](const httplib::Request&, httplib::Response& r) {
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
    http_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (res.body.empty()) {
        res.set_content(json{{"error", http_error_text(req, res.status)}}.dump(),
                        "application/json");
      }
    });
  }
};

}  // namespace

void serve(const ServeOptions& o) {
  if (!(o.rate >= 1 && o.rate <= 1000))
    throw UsageError(fmt::format("--rate {}: expected frames per second from 1 to 1000", o.rate));
  if (o.bind != "127.0.0.1" && o.bind != "localhost" && o.bind != "::1") {  // see loopback()
    std::fprintf(stderr,
                 "gaugebench: warning: serving on %s: anyone who can reach that address can "
                 "drive this panel\n",
                 o.bind.c_str());
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  {
    Server server(o);
    server.run();
  }
  std::fprintf(stderr, "gaugebench: stopped; every gauge killed and every module unloaded\n");
}

}  // namespace bench
