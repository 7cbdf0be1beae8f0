// The pages' push streams, and the threads that serve them.
//
// Each open page has a queue of server-sent events. The frame clock publishes one message to
// every page at once; each page's connection writes out its own queue. A page that falls too
// far behind is dropped, and its browser reconnects and starts again from a full picture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Message = std::shared_ptr<const std::string>;

// "event: NAME\ndata: TEXT\n\n"; TEXT holds no line break (JSON as nlohmann dumps it).
Message sse_message(const char* name, const std::string& text);

class PushHub {
 public:
  struct Page;
  // Messages a page may have waiting before it is dropped: two seconds at 18 frames a second.
  static constexpr std::size_t kMaxWaiting = 36;

  // A new page, lit by night or by day, with its first message waiting.
  std::shared_ptr<Page> open(bool night, Message first);
  void close(const std::shared_ptr<Page>& page);
  // To every open page of that lighting.
  void publish(bool night, const Message& message);
  // Whether any page of that lighting is open.
  bool watched(bool night) const;

  // The page's next message, waiting up to `wait`. An empty optional when none came; a null
  // message when the page is dropped or the hub shut.
  std::optional<Message> next(Page& page, std::chrono::milliseconds wait);
  // Calls `wake` (without the hub's lock) whenever the page may have a new next(): a message, or
  // its drop or the hub's shut.
  void watch(Page& page, std::function<void()> wake);
  // Ends every stream, now and from now on.
  void shut();

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  std::vector<std::shared_ptr<Page>> pages_;
  bool shut_ = false;
};

struct PushHub::Page {
  bool night   = false;
  bool dropped = false;
  std::deque<Message> waiting;
  std::function<void()> wake;
};

// The HTTP server's handler threads: started as requests come and ended when idle a while, up to
// a bound, past which requests wait their turn.
class GrowingPool {
 public:
  explicit GrowingPool(std::size_t max_threads) : max_(max_threads) {}
  ~GrowingPool();
  void enqueue(std::function<void()> task);
  // Runs every task already queued, then ends the threads.
  void shutdown();

 private:
  void work();
  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable queued_, ended_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0, idle_ = 0;
  bool shut_ = false;
};

}  // namespace bench
