// Push streams to the pages, and the server's growing thread pool.
#include "serve/push.h"

#include <algorithm>

namespace bench {

Message sse_message(const char* name, const std::string& text) {
  auto out = std::make_shared<std::string>();
  // The fixed parts take 16 bytes, which leaves 16 for the name before the string has to grow.
  out->reserve(text.size() + 32);
  *out += "event: ";
  *out += name;
  *out += "\ndata: ";
  *out += text;
  *out += "\n\n";
  return out;
}

std::shared_ptr<PushHub::Page> PushHub::open(bool night, Message first) {
  auto page   = std::make_shared<Page>();
  page->night = night;
  page->waiting.push_back(std::move(first));
  std::lock_guard lock(mutex_);
  // A page opened after shut() is born dropped, so its first next() ends the stream.
  if (shut_) page->dropped = true;
  pages_.push_back(page);
  return page;
}

void PushHub::close(const std::shared_ptr<Page>& page) {
  std::lock_guard lock(mutex_);
  std::erase(pages_, page);
}

void PushHub::publish(bool night, const Message& message) {
  // The wakes are copied and called after the lock is released: one that called next() under it
  // would deadlock, as mutex_ is not recursive.
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    for (auto& p : pages_) {
      if (p->night != night || p->dropped) continue;
      // The first message counts too: a page that reads nothing takes 35 more, and the next one
      // drops it.
      if (p->waiting.size() >= kMaxWaiting) {
        p->dropped = true;
        p->waiting.clear();
      } else {
        p->waiting.push_back(message);
      }
      // Also reached by a page dropped just now, so that its connection learns of the end; later
      // publishes skip it.
      if (p->wake) wakes.push_back(p->wake);
    }
  }
  moved_.notify_all();
  for (const auto& wake : wakes) wake();
}

void PushHub::watch(Page& page, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  page.wake = std::move(wake);
}

bool PushHub::watched(bool night) const {
  std::lock_guard lock(mutex_);
  return std::any_of(pages_.begin(), pages_.end(), [&](auto& p) { return p->night == night; });
}

std::optional<Message> PushHub::next(Page& page, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  moved_.wait_for(lock, wait, [&] { return shut_ || page.dropped || !page.waiting.empty(); });
  // Tested before the queue, so messages still waiting at shut() are not delivered. This is a
  // filled optional holding a null message, unlike the nullopt below.
  if (shut_ || page.dropped) return Message{};
  if (page.waiting.empty()) return std::nullopt;
  Message m = std::move(page.waiting.front());
  page.waiting.pop_front();
  return m;
}

void PushHub::shut() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
    for (auto& p : pages_) {
      if (p->wake) wakes.push_back(p->wake);
    }
  }
  moved_.notify_all();
  for (const auto& wake : wakes) wake();
}

// --- the growing pool ----------------------------------------------------------------------------

namespace {
constexpr auto kIdleEnd = std::chrono::seconds(30);
}

GrowingPool::~GrowingPool() { shutdown(); }

void GrowingPool::enqueue(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (shut_) return;
  tasks_.push_back(std::move(task));
  // tasks_ already counts the new task. With one idle thread and one task still queued, 1 < 2
  // starts another thread, since the idle one is spoken for.
  if (idle_ >= tasks_.size() || threads_ >= max_) {
    queued_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { work(); }).detach();
}

void GrowingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woke = queued_.wait_for(lock, kIdleEnd, [&] { return shut_ || !tasks_.empty(); });
    --idle_;
    // After shutdown the loop goes on until the queue is empty; an idle thread ends only if its
    // wait ran out with nothing queued.
    if (tasks_.empty() && (shut_ || !woke)) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released so that other threads can take tasks and enqueue() does not block while this one
    // runs.
    lock.unlock();
    task();
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

void GrowingPool::shutdown() {
  std::unique_lock lock(mutex_);
  // Set before the wait, so that enqueue() starts no more threads and threads_ can only fall. The
  // threads are detached, so this count stands in for joining them.
  shut_ = true;
  queued_.notify_all();
  // Every task already queued is run; then the threads end.
  ended_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace bench
