// The pages' push streams without HTTP: who gets what, a page that falls behind, the end; and
// the server's threads, which grow with the connections.
#include "serve/push.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using bench::Message;
using bench::PushHub;
using namespace std::chrono_literals;

// A null Message inside the optional marks the end of a stream, while an empty optional means that
// nothing came within the wait. The two outcomes need different words so that a test can tell them
// apart.
std::string text(const std::optional<Message>& m) {
  return m && *m ? **m : m ? "(ended)" : "(none)";
}

TEST(PushHub, EachPageGetsItsFirstMessageThenWhatIsPublishedForItsLighting) {
  PushHub hub;
  auto day   = hub.open(false, bench::sse_message("frame", "{\"first\":1}"));
  auto night = hub.open(true, bench::sse_message("frame", "{\"first\":2}"));
  EXPECT_TRUE(hub.watched(false));
  EXPECT_TRUE(hub.watched(true));
  hub.publish(false, bench::sse_message("frame", "{\"day\":1}"));
  EXPECT_EQ(text(hub.next(*day, 0ms)), "event: frame\ndata: {\"first\":1}\n\n");
  EXPECT_EQ(text(hub.next(*day, 0ms)), "event: frame\ndata: {\"day\":1}\n\n");
  EXPECT_EQ(text(hub.next(*day, 10ms)), "(none)");
  EXPECT_EQ(text(hub.next(*night, 0ms)), "event: frame\ndata: {\"first\":2}\n\n");
  EXPECT_EQ(text(hub.next(*night, 0ms)), "(none)");
  hub.close(night);
  EXPECT_FALSE(hub.watched(true));
}

// A page holds at most 36 messages waiting (its first and 35 published): one more drops it, and
// the pages that keep up go on.
TEST(PushHub, APageThatFallsBehindIsDroppedAndTheOthersGoOn) {
  // 35 published and the first make 36 waiting, which is exactly the limit; with 36 published the
  // slow page would hold 37.
  for (int published : {35, 36}) {
    SCOPED_TRACE(published);
    PushHub hub;
    auto slow = hub.open(false, bench::sse_message("frame", "first"));
    auto fast = hub.open(false, bench::sse_message("frame", "first"));
    // Taking the first message leaves this queue empty, and the loop reads after each publish, so
    // the fast page never has more than one waiting.
    hub.next(*fast, 0ms);
    for (int k = 0; k < published; ++k) {
      hub.publish(false, bench::sse_message("frame", std::to_string(k)));
      EXPECT_EQ(text(hub.next(*fast, 0ms)), "event: frame\ndata: " + std::to_string(k) + "\n\n");
    }
    if (published == 36) {
      // The dropped page reads the end at once; the messages it had waiting are not handed out
      // first.
      EXPECT_EQ(text(hub.next(*slow, 0ms)), "(ended)");
    } else {
      EXPECT_EQ(text(hub.next(*slow, 0ms)), "event: frame\ndata: first\n\n");
      for (int k = 0; k < published; ++k)
        EXPECT_EQ(text(hub.next(*slow, 0ms)), "event: frame\ndata: " + std::to_string(k) + "\n\n");
      EXPECT_EQ(text(hub.next(*slow, 0ms)), "(none)");
    }
    hub.publish(false, bench::sse_message("frame", "last"));
    EXPECT_EQ(text(hub.next(*fast, 0ms)), "event: frame\ndata: last\n\n");
  }
}

TEST(PushHub, ShuttingEndsEveryStreamAndEveryLaterOne) {
  PushHub hub;
  auto page = hub.open(false, bench::sse_message("frame", "{}"));
  hub.next(*page, 0ms);
  // The first message is already taken, so this call has to wait, and shut must wake it long
  // before its 60 seconds run out.
  std::thread waiter([&] { EXPECT_EQ(text(hub.next(*page, 60s)), "(ended)"); });
  std::this_thread::sleep_for(20ms);
  hub.shut();
  waiter.join();
  auto late = hub.open(false, bench::sse_message("frame", "{}"));
  EXPECT_EQ(text(hub.next(*late, 0ms)), "(ended)");
}

TEST(GrowingPool, RunsAsManyTasksAtOnceAsComeAndShutdownWaitsForThem) {
  constexpr int kTasks = 60;  // more than any fixed pool the server had
  std::atomic<int> running{0}, done{0};
  std::atomic<bool> release{false};
  {
    bench::GrowingPool pool(512);
    for (int k = 0; k < kTasks; ++k) {
      // A task keeps its thread until release is set, so running reaches 60 only when 60 threads
      // work at once.
      pool.enqueue([&] {
        ++running;
        while (!release) std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
    // The wait is bounded, so a pool with too few threads fails the check below instead of
    // hanging.
    for (int k = 0; k < 60000 && running < kTasks; ++k) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(running, kTasks);
    // This must come before shutdown, which waits for tasks that spin until release is true.
    release = true;
    pool.shutdown();
    EXPECT_EQ(done, kTasks);
  }
}

}  // namespace
