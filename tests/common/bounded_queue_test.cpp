/*
 * Tests BoundedQueue first from a single thread, then with callers that block. A blocking call
 * runs through std::async while the test thread closes the queue, cancels the context or makes
 * room, and get() then collects the outcome. Nothing waits for the other thread to be parked
 * first, so each expected result has to hold whichever side runs first. Where neither a timeout
 * nor a cancellation can end the wait, a lost wake-up shows as a test that hangs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, HoldsUpToCapacityInOrder) {
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.capacity(), 3u);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.TryPush(3));
  // The refused 4 is not kept; it gets in only after a pop has freed a slot, and then comes out
  // last.
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(4));
  EXPECT_EQ(q.Pop(Context::Background()), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), 4);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, CloseRefusesPushesAndDrainsWhatIsLeft) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.TryPush("a"));
  ASSERT_TRUE(q.Push(Context::Background(), "b").has_value());
  q.Close();
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.TryPush("c"));
  auto pushed = q.Push(Context::Background(), "c");
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(q.Pop(Context::Background()), "a");
  // The hour is never waited for: an item is ready here, and two lines on the queue is closed and
  // empty, which ends the wait at once.
  EXPECT_EQ(q.PopFor(Context::Background(), 1h), "b");
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);
  EXPECT_EQ(q.PopFor(Context::Background(), 1h), std::nullopt);
}

TEST(BoundedQueue, CloseWakesBlockedPoppersAndPushers) {
  BoundedQueue<int> empty(1);
  // The background context never ends, so only Close can release this call. If Close comes before
  // the wait begins, the result is the same.
  auto popper = std::async(std::launch::async, [&] { return empty.Pop(Context::Background()); });
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  auto pusher = std::async(std::launch::async, [&] { return full.Push(Context::Background(), 2); });
  empty.Close();
  full.Close();
  EXPECT_EQ(popper.get(), std::nullopt);
  auto st = pusher.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::kClosed);
}

TEST(BoundedQueue, PushOnFullQueueFailsWithTheContextError) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  // The queue is full, so the push would have to wait, and the finished context ends that wait
  // with its own error. The size check below shows that 2 was not stored.
  auto st = q.Push(done, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(q.size(), 1u);

  Context later = Context::WithCancel(Context::Background());
  auto blocked = std::async(std::launch::async, [&] { return q.Push(later, 3); });
  later.Cancel();
  auto st2 = blocked.get();
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().kind(), ErrorKind::kCanceled);

  // The queue is still full, so this push can end only through the deadline.
  Context timed = Context::WithTimeout(Context::Background(), 5ms);
  auto st3 = q.Push(timed, 4);
  ASSERT_FALSE(st3.has_value());
  EXPECT_EQ(st3.error().message(), "context deadline exceeded");
  // Of the four values offered, only the first was accepted; the failed pushes left nothing
  // behind.
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, PopEndsWhenTheContextIsDone) {
  BoundedQueue<int> q(2);
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  EXPECT_EQ(q.Pop(done), std::nullopt);

  Context later = Context::WithCancel(Context::Background());
  auto blocked = std::async(std::launch::async, [&] { return q.Pop(later); });
  later.Cancel();
  EXPECT_EQ(blocked.get(), std::nullopt);
  // The queue still works after a cancelled wait.
  ASSERT_TRUE(q.TryPush(7));
  EXPECT_EQ(q.Pop(Context::Background()), 7);
}

TEST(BoundedQueue, PopForGivesUpAfterItsTimeout) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.PopFor(Context::Background(), 1ms), std::nullopt);
}

TEST(BoundedQueue, BlockedPushProceedsWhenRoomAppears) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  // Whether this push waits for the pop or starts after it, 1 is already in the queue and comes
  // out first.
  auto pusher = std::async(std::launch::async, [&] { return q.Push(Context::Background(), 2); });
  EXPECT_EQ(q.Pop(Context::Background()), 1);
  EXPECT_TRUE(pusher.get().has_value());
  EXPECT_EQ(q.Pop(Context::Background()), 2);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(8);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 4;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      // The loop tests the optional, not the number, so the value 0 does not end it. Since the
      // context never ends, an empty result means that the queue is closed and drained.
      while (auto v = q.Pop(Context::Background())) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(Context::Background(), p * kPerProducer + i));
    });
  }
  // The order matters: closing before the producers are done would make their pushes fail, and
  // joining the consumers before closing would wait forever on an empty queue.
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  // The values are 0 to 7999, each pushed once; producer 3 ends with 3 * 2000 + 1999 = 7999. The
  // count reveals a lost or repeated item, and the sum, 31996000, a wrong value.
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

// A waiter whose context is cancelled must not leave its wake-up callback
// behind on a context that outlives the queue.
TEST(BoundedQueue, WaitsLeaveNoCallbackOnTheContext) {
  Context ctx = Context::WithCancel(Context::Background());
  {
    // The inner scope destroys the queue while the context lives on. The pop with a timeout finds
    // it empty and really has to wait.
    BoundedQueue<int> q(1);
    EXPECT_EQ(q.PopFor(ctx, 1ms), std::nullopt);
    ASSERT_TRUE(q.Push(ctx, 1).has_value());
    EXPECT_EQ(q.Pop(ctx), 1);
  }
  EXPECT_EQ(ctx.PendingCallbacks(), 0u);
  ctx.Cancel();  // must not touch the queue that is gone
}

}  // namespace
}  // namespace halcyra
