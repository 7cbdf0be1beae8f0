// The serve command's frame clock (server.h): frames at the rate, the files watched, and each
// frame's news pushed to the pages; a page's first message.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/bench.h"
#include "serve/page_json.h"
#include "serve/server.h"

namespace bench {

using json = nlohmann::json;

int Server::run() {
  state_text_    = page_text(state_json(panel_, options_.rate));
  const int port = http_.bind(options_.bind, options_.port);
  if (port < 0 && options_.port == 0)
    throw Failure(fmt::format("--bind {}: cannot listen there", options_.bind));
  if (port < 0) {
    const bool taken = errno == EADDRINUSE;
    throw UsageError(fmt::format(
        "--port {}: cannot listen on {}:{}{}; expected a free port (or "
        "--port 0 for any)",
        options_.port, options_.bind, options_.port, taken ? ", another program is using it" : ""));
  }
  const bool v6 = options_.bind.find(':') != std::string::npos;
  std::printf("http://%s%s%s:%d/\n", v6 ? "[" : "", options_.bind.c_str(), v6 ? "]" : "", port);
  std::fflush(stdout);

  std::thread clock([this] { frames(); });
  http_.serve();
  g_stop = true;
  clock.join();
  echo_.finish();
  const bool unloaded = panel_.close();
  if (!options_.measure.coverage.empty())
    write_coverage(options_.measure.coverage, panel_.coverage());
  if (!unloaded) throw Reported();  // the faults are on stderr
  return 0;
}

std::string Server::exchange(std::string_view bytes) {
  hub_.shut();
  return http_.exchange(bytes);
}

// The frame clock: frames at the rate, the files watched, the pages sent what changed, the
// stop signal heard.
void Server::frames() {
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
  http_.stop();
}

std::vector<double> Server::values() const {
  std::vector<double> out;
  out.reserve(value_tokens_.size());
  for (auto token : value_tokens_) out.push_back(panel_.var(token));
  return out;
}

json Server::ordered_values_json(const std::vector<double>& values) const {
  json out = json::object();
  for (std::size_t k = 0; k < values.size(); ++k)
    out[std::to_string(value_tokens_[k])] = number_or_null(values[k]);
  return out;
}

json Server::boxes_json(const std::vector<Region>& boxes, bool night) {
  json out = json::array();
  for (const Region& b : boxes) {
    panel_.draw(box_, b, night);
    encode_box(box_, box_text_);
    out.push_back({{"x", b.x}, {"y", b.y}, {"w", b.width}, {"h", b.height}, {"data", box_text_}});
  }
  return out;
}

// One frame's news for the pages: the boxes that changed, new and grown event lines, the
// values when they moved and the layout (all of /api/state) when it did; with the pause and
// recording state. Nothing when nothing moved, but for the frame number now and then. The
// caller holds the lock.
void Server::push() {
  const std::vector<Region> boxes = dirty_.changed(panel_);
  json out                        = {{"frame", panel_.frame_count()}};
  if (panel_.layout_version() != pushed_layout_) {
    pushed_layout_ = panel_.layout_version();
    out["state"]   = state_json(panel_, options_.rate);
    value_tokens_.clear();
    for (const auto& v : panel_.variables()) value_tokens_.push_back(v.token);
    pushed_values_.clear();
  }
  const LiveEventPage page = panel_.events_after(pushed_seq_, LivePanel::kMaxLogLines);
  if (!page.lines.empty()) {
    out["events"] = lines_json(page.lines);
  }
  pushed_seq_ = page.last_seq;
  if (auto now = values(); now != pushed_values_) {
    out["values"]  = ordered_values_json(now);
    pushed_values_ = std::move(now);
  }
  if (json now = instructions_json(panel_); now != pushed_instructions_) {
    out["instructions"]  = now;
    pushed_instructions_ = std::move(now);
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
    hub_.publish(night, sse_message("frame", page_text(out)));
  }
}

// A page's first message: everything, the whole picture at its lighting.
Message Server::hello(bool night) {
  const LiveEventPage page = panel_.events_after(0, LivePanel::kMaxLogLines);
  const json out           = {{"first", true},
                              {"frame", panel_.frame_count()},
                              {"state", state_json(panel_, options_.rate)},
                              {"boxes", boxes_json({{0, 0, panel_.width(), panel_.height()}}, night)},
                              {"events", lines_json(page.lines)},
                              {"lost", page.lost},
                              {"values", values_json(panel_.variables())},
                              {"instructions", instructions_json(panel_)},
                              {"paused", paused_},
                              {"recording", panel_.recording()}};
  // A page whose stream breaks tries again half a second later.
  return std::make_shared<const std::string>("retry: 500\n" +
                                             *sse_message("frame", page_text(out)));
}

}  // namespace bench
