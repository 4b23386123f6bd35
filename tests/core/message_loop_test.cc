#include "core/message_loop.h"
#include "platform/event_loop.h"
#include "support/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace brimvale {
namespace {

using namespace std::chrono_literals;

using testing::StepUntil;

struct Received {
  uint32_t message;
  WParam wparam;
  LParam lparam;
};

class Recorder : public MessageTarget {
 public:
  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override {
    log.push_back({message, wparam, lparam});
    if (on_message) return on_message(message, wparam, lparam);
    return 0;
  }
  std::vector<Received> log;
  std::function<LParam(uint32_t, WParam, LParam)> on_message;
};

TEST(MessageLoopTest, PostsFromManyThreadsKeepEachThreadsOrder) {
  Recorder target;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([id = target.id(), t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessage(id, 1125, t, i));
    });
  }
  ASSERT_TRUE(StepUntil([&] { return target.log.size() == kThreads * kEach; }));
  for (auto& thread : threads) thread.join();
  std::map<WParam, LParam> next;
  for (const Received& r : target.log) {
    EXPECT_EQ(r.message, 1125u);
    EXPECT_EQ(r.lparam, next[r.wparam]++) << "thread " << r.wparam;
  }
}

TEST(MessageLoopTest, SendWaitsForTheUiThreadAndComesAfterEarlierPosts) {
  Recorder target;
  std::atomic<bool> handled{false};
  target.on_message = [&](uint32_t message, WParam wparam, LParam) -> LParam {
    if (message != 1130) return 0;
    std::this_thread::sleep_for(50ms);  // the sender must still be waiting
    handled = true;
    return static_cast<LParam>(wparam * 2);
  };
  std::atomic<LParam> result{-1};
  std::atomic<bool> handled_when_returned{false};
  std::thread worker([&, id = target.id()] {
    PostMessage(id, 1126, 1, 0);
    PostMessage(id, 1126, 2, 0);
    result = SendMessage(id, 1130, 21, 0);
    handled_when_returned = handled.load();
  });
  ASSERT_TRUE(StepUntil([&] { return result != -1; }));
  worker.join();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(handled_when_returned);
  ASSERT_EQ(target.log.size(), 3u);
  EXPECT_EQ(target.log[0].wparam, 1u);
  EXPECT_EQ(target.log[1].wparam, 2u);
  EXPECT_EQ(target.log[2].message, 1130u);

  // On the UI thread a send is a direct call.
  EXPECT_EQ(SendMessage(target.id(), 1130, 5, 0), 10);
}

struct Payload {
  explicit Payload(std::atomic<int>* deleted) : deleted(deleted) {}
  ~Payload() { ++*deleted; }
  std::atomic<int>* deleted;
};

TEST(MessageLoopTest, PayloadGoesToTheReceiverOrIsFreedWhenTheTargetIsGone) {
  std::atomic<int> deleted{0};
  auto target = std::make_unique<Recorder>();
  const TargetId id = target->id();
  std::unique_ptr<Payload> taken;
  target->on_message = [&](uint32_t, WParam, LParam lparam) -> LParam {
    taken = TakePayload<Payload>(lparam);
    return 0;
  };
  ASSERT_TRUE(PostObject(id, 1134, 0, std::make_unique<Payload>(&deleted)));
  ASSERT_TRUE(StepUntil([&] { return taken != nullptr; }));
  EXPECT_EQ(deleted, 0);  // delivered: the receiver owns it
  taken.reset();
  EXPECT_EQ(deleted, 1);

  // Queued for a target that is destroyed before the loop runs: freed, never handled.
  ASSERT_TRUE(PostObject(id, 1134, 0, std::make_unique<Payload>(&deleted)));
  // A sender waiting on the target is released with 0 (if it comes too late to queue, it
  // finds no target: 0 as well).
  std::atomic<LParam> sent{-1};
  std::thread sender([&] { sent = SendMessage(id, 1130, 1, 0); });
  std::this_thread::sleep_for(20ms);
  target.reset();
  sender.join();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(deleted, 2);

  // Posting to a gone target fails and frees the payload at once; a send returns 0.
  EXPECT_FALSE(IsTarget(id));
  EXPECT_FALSE(PostObject(id, 1134, 0, std::make_unique<Payload>(&deleted)));
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(SendMessage(id, 1130, 1, 0), 0);
  platform::RunEventLoopOnce(false);
}

TEST(MessageLoopTest, ShutdownDropsWhatIsQueuedAndReleasesSenders) {
  std::atomic<int> deleted{0};
  Recorder target;
  ASSERT_TRUE(PostObject(target.id(), 1134, 0, std::make_unique<Payload>(&deleted)));
  std::atomic<LParam> sent{-1};
  std::thread sender([&, id = target.id()] { sent = SendMessage(id, 1130, 1, 0); });
  while (true) {  // wait until the send is queued behind the post
    ShutdownMessageLoop();
    if (sent != -1) break;
    std::this_thread::sleep_for(1ms);
  }
  sender.join();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(deleted, 1);
  platform::RunEventLoopOnce(false);
  EXPECT_TRUE(target.log.empty());
}

TEST(MessageLoopTest, TimersTickWithTheirIdsUntilKilled) {
  Recorder target;
  std::map<WParam, int> ticks;
  target.on_message = [&](uint32_t message, WParam wparam, LParam) -> LParam {
    if (message == kTimerMessage) {
      ++ticks[wparam];
      if (wparam == 101 && ticks[101] == 2) target.KillTimer(101);  // from its own tick
    }
    return 0;
  };
  ASSERT_TRUE(target.SetTimer(100, 5));
  ASSERT_TRUE(target.SetTimer(101, 5));
  ASSERT_TRUE(StepUntil([&] { return ticks[100] >= 5; }));
  EXPECT_EQ(ticks[101], 2);
  EXPECT_TRUE(target.KillTimer(100));
  EXPECT_FALSE(target.KillTimer(100));
  EXPECT_FALSE(target.KillTimer(101));
  const int after_kill = ticks[100];
  StepUntil([] { return false; }, 40ms);
  EXPECT_EQ(ticks[100], after_kill);

  // SetTimer on a running id restarts it rather than adding a second one.
  ASSERT_TRUE(target.SetTimer(102, 1000));
  ASSERT_TRUE(target.SetTimer(102, 5));
  ASSERT_TRUE(StepUntil([&] { return ticks[102] >= 1; }));
}

class SelfDestroying : public MessageTarget {
 public:
  explicit SelfDestroying(bool* gone) : gone_(gone) {}
  LParam HandleMessage(uint32_t message, WParam, LParam) override {
    if (message == kTimerMessage) {
      bool* gone = gone_;
      delete this;  // like a window destroying itself from its own timer
      *gone = true;
    }
    return 0;
  }

 private:
  bool* gone_;
};

TEST(MessageLoopTest, TargetDestroyedInsideItsOwnTimer) {
  bool gone = false;
  auto* target = new SelfDestroying(&gone);
  const TargetId id = target->id();
  ASSERT_TRUE(target->SetTimer(7, 1));
  ASSERT_TRUE(target->SetTimer(8, 1));
  ASSERT_TRUE(StepUntil([&] { return gone; }));
  EXPECT_FALSE(IsTarget(id));
  StepUntil([] { return false; }, 20ms);  // the other timer died with it
}

}  // namespace
}  // namespace brimvale
