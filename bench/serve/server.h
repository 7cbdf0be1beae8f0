// The server behind `gaugebench serve`: one live panel, its frame clock and the HTTP API. One
// thread runs frames at a steady rate, watches the files and pushes what each frame changed to
// every open page (server-sent events: the boxes of the gauges that changed, their pixels); the
// HTTP server's threads answer the API at once. A single lock serialises every call into the
// panel. frames.cpp holds the clock and what it pushes, routes.cpp the API.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "live/dirty.h"
#include "live/event_echo.h"
#include "live/live.h"
#include "serve/http.h"
#include "serve/push.h"
#include "serve/serve.h"

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBody = 64 * 1024;
constexpr auto kLongPoll       = std::chrono::milliseconds(1000);
constexpr auto kWatchEvery     = std::chrono::milliseconds(250);
constexpr auto kEventBatch     = std::chrono::milliseconds(200);
// A frame with nothing new still tells the pages its number this often.
constexpr auto kQuietPush = std::chrono::milliseconds(500);
// The source lines /api/hot answers for a gauge.
constexpr std::size_t kHotLines = 5;

// Set by SIGINT and SIGTERM, and when the server stops listening.
inline std::atomic<bool> g_stop{false};

// Whether the address is this machine's own, where only its own programs reach the server.
bool loopback_address(const std::string& bind);

class Server {
 public:
  // Runs --frames frames before anything is served.
  explicit Server(const ServeOptions& o)
      : options_(o), panel_(o.live), http_(HttpLimits{.body_bytes = kMaxBody}) {
    for (int k = 0; k < o.run.frames.value_or(0); ++k) panel_.frame();
    routes();
  }
  // Listens, runs the frame clock, and returns once stopped.
  int run();
  // One connection's bytes through the HTTP layer and the routes, and what was written back,
  // without a socket or the frame clock; a push stream ends after its head (the fuzz target's
  // way in).
  std::string exchange(std::string_view bytes);

 private:
  using json = nlohmann::json;

  const ServeOptions& options_;
  // Timed, so that a request for the state waits for a frame to end, not for gdb to let go.
  std::timed_mutex mutex_;
  // The last /api/state answered, which is answered again while gdb holds the panel (and with it
  // the lock, taken by the frame that gdb stopped).
  std::mutex state_text_mutex_;
  std::string state_text_;
  std::condition_variable_any changed_;
  LivePanel panel_;
  HttpServer http_;
  bool paused_         = false;
  std::uint64_t steps_ = 0;
  EventEcho echo_{stdout};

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
  nlohmann::json pushed_instructions_;  // each gauge's instructions per frame, as last sent
  Clock::time_point pushed_at_{};

  void frames();
  void push();
  Message hello(bool night);
  // The panel's current values, in the order of value_tokens_.
  std::vector<double> values() const;
  json ordered_values_json(const std::vector<double>& values) const;
  // The boxes of the panel drawn at one lighting, encoded for the page.
  json boxes_json(const std::vector<Region>& boxes, bool night);
  json poll_json(std::uint64_t after);
  void answer_state(HttpResponse& res, std::unique_lock<std::timed_mutex>& lock);
  bool foreign(const HttpRequest& req) const;
  void routes();
  // The edit mode's routes (edit_routes.cpp).
  void edit_routes();
  // Every gauge in the --modules folders, found once.
  std::mutex catalogue_mutex_;
  std::optional<json> catalogue_;
};

}  // namespace bench
