// gaugebench serve: a live panel in the browser. One thread runs frames at a steady rate and
// watches the files; the HTTP server's threads answer the page. A single lock serialises every
// call into the panel, and the page's long polls wait on a condition that each frame signals.
#include "serve.h"

#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench.h"
#include "files.h"
#include "live.h"
#include "values.h"

namespace bench {

// The page: HTML, CSS and JavaScript in one, built into the program.
extern const char* const kServePage;

namespace {

using json  = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBody       = 64 * 1024;
constexpr auto kLongPoll             = std::chrono::milliseconds(1000);
constexpr auto kWatchEvery           = std::chrono::milliseconds(250);
constexpr auto kEventBatch           = std::chrono::milliseconds(200);
constexpr std::size_t kServerThreads = 32;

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

std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t k = 0; k < bytes.size(); k += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - k);
    std::uint32_t v     = 0;
    for (std::size_t i = 0; i < 3; ++i)
      v = (v << 8) | (i < n ? static_cast<unsigned char>(bytes[k + i]) : 0u);
    for (std::size_t i = 0; i < 4; ++i) out += i <= n ? kDigits[(v >> (18 - 6 * i)) & 63] : '=';
  }
  return out;
}

// A PNG for the page, fast to make: each row "sub"-filtered, deflated at zlib's fastest level.
// (The PNG files the bench writes use stb's encoder, which makes smaller files more slowly.)
std::string quick_png(const Canvas& c) {
  const auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  const auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    be32(out, static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  const std::size_t stride = static_cast<std::size_t>(c.width) * 4 + 1;
  std::vector<unsigned char> raw(stride * static_cast<std::size_t>(c.height));
  for (int y = 0; y < c.height; ++y) {
    unsigned char* out    = raw.data() + stride * static_cast<std::size_t>(y);
    const auto* row       = reinterpret_cast<const unsigned char*>(&c.at(0, y));
    out[0]                = 1;
    const std::size_t end = stride - 1;
    for (std::size_t i = 0; i < end; ++i)
      out[i + 1] = static_cast<unsigned char>(row[i] - (i >= 4 ? row[i - 4] : 0));
  }
  uLongf size = compressBound(raw.size());
  std::vector<unsigned char> packed(size);
  if (compress2(packed.data(), &size, raw.data(), raw.size(), Z_BEST_SPEED) != Z_OK) size = 0;
  if (size == 0) throw Failure("could not compress the panel's picture");

  std::string header;
  be32(header, static_cast<std::uint32_t>(c.width));
  be32(header, static_cast<std::uint32_t>(c.height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive, none
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", std::string(packed.begin(), packed.begin() + static_cast<long>(size)));
  chunk(out, "IEND", "");
  return out;
}

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

class Server {
 public:
  explicit Server(const ServeOptions& o) : options_(o), panel_(o.live) {
    panel_.set_event_printer([](const LiveEventLine& l, std::uint64_t) {
      std::printf("event %s (%u) value %u gauge \"%s\" frame %llu\n", hex(l.id).c_str(), l.id,
                  l.value, l.gauge.c_str(), static_cast<unsigned long long>(l.frame));
    });
    routes();
  }

  int run() {
    http_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    http_.set_payload_max_length(kMaxBody);
    http_.set_keep_alive_timeout(2);
    http_.set_read_timeout(5);
    http_.set_write_timeout(5);
    int port = options_.port;
    if (port == 0) {
      port = http_.bind_to_any_port(options_.bind);
      if (port < 0) throw Failure(fmt::format("--bind {}: cannot listen there", options_.bind));
    } else if (!http_.bind_to_port(options_.bind, port)) {
      throw Failure(
          fmt::format("--port {}: cannot listen on {}:{}; expected a free port (or "
                      "--port 0 for any)",
                      port, options_.bind, port));
    }
    const bool v6 = options_.bind.find(':') != std::string::npos;
    std::printf("http://%s%s%s:%d/\n", v6 ? "[" : "", options_.bind.c_str(), v6 ? "]" : "", port);
    std::fflush(stdout);

    std::thread clock([this] { frames(); });
    http_.listen_after_bind();
    g_stop = true;
    clock.join();
    return 0;
  }

 private:
  const ServeOptions& options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  LivePanel panel_;
  httplib::Server http_;
  bool paused_ = false;
  // The last picture encoded for the pages' polls (lightly compressed: it goes out every frame
  // while values change), for every page that asks for it.
  struct Encoded {
    std::uint64_t version = 0;
    bool night            = false;
    std::string png;
  } encoded_;
  std::uint64_t steps_     = 0;
  std::uint64_t pause_ver_ = 0;

  // The frame clock: frames at the rate, the files watched, the stop signal heard.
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
      }
      changed_.notify_all();
    }
    changed_.notify_all();
    http_.stop();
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
    return {{"width", panel_.width()},
            {"height", panel_.height()},
            {"rate", options_.rate},
            {"layout", panel_.layout_version()},
            {"gauges", gauges},
            {"variables", vars},
            {"reload_error", panel_.reload_error()},
            {"reloads", panel_.reloads()},
            {"recording", panel_.recording()}};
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

  // The panel's PNG as it stands; the caller holds the lock.
  const std::string& png(bool night) {
    if (encoded_.version != panel_.picture_version() || encoded_.night != night ||
        encoded_.png.empty()) {
      encoded_ = {panel_.picture_version(), night, quick_png(panel_.picture(night))};
    }
    return encoded_.png;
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
      if (!foreign(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content(
          json{{"error", "refused: the request comes from a page of another site"}}.dump(),
          "application/json");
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
    // Answers as soon as the picture, the layout, the pause state or the event log moves past
    // what the page has, or after a second with the frame count.
    http_.Get("/api/poll", [this, no_store](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&](const httplib::Request& q, httplib::Response& r) {
        no_store(r);
        const std::uint64_t version = number_param(q, "version");
        const std::uint64_t layout  = number_param(q, "layout");
        const std::uint64_t after   = number_param(q, "after");
        const std::uint64_t paused  = number_param(q, "paused");
        const bool night            = number_param(q, "night") != 0;
        const bool picture          = number_param(q, "picture") != 0;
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
        json out = poll_json(after);
        if (picture && panel_.picture_version() != version) out["picture"] = base64(png(night));
        r.set_content(out.dump(), "application/json");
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
    control("/api/record/start", [this] { panel_.start_recording(); });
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
    http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        res.set_content(json{{"error", fmt::format("HTTP {}", res.status)}}.dump(),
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
  // Pictures and their encodings are made and dropped every frame while values change: keep
  // that memory in the heap for reuse rather than mapping and faulting it in afresh each time.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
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
