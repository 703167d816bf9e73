/*
 * Follows a Context from creation to done, whether by Cancel, by its own deadline or through a
 * parent, and checks that the first reason is kept. The tests build small trees from Background,
 * trigger one node and read Done, Err and Deadline on the others. The OnDone tests turn on the
 * Registration handle, whose life decides whether a callback may still run. Threads, promises and
 * a latch force the moments where Reset, Cancel and the making of children meet. PendingCallbacks
 * shows whether a parent still holds entries of contexts that are gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "common/context.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool ran = false;
  // A context that is done runs the callback inside OnDone, so ran would be true here had the
  // Cancel above taken effect.
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(root);

  // The cancelled node sits in the middle, so the effect must go down to grandchild and stop short
  // of root and sibling.
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_EQ(grandchild.Err()->kind(), ErrorKind::kCanceled);

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A second cancel keeps the first reason.
  child.Cancel();
  EXPECT_EQ(child.Err()->message(), "context canceled");
}

TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  Context child = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  // The hour can't have passed, so the reason checked below must have come from the parent when
  // the child was made.
  Context timed = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(timed.Done());
  EXPECT_EQ(timed.Err()->message(), "context canceled");
}

// A chain whose middle handle is dropped at once, as in
// WithCancel(WithTimeout(parent, d)): the middle context must live on.
TEST(Context, DroppedMiddleContextStillCarriesCancellation) {
  Context root = Context::WithCancel(Context::Background());
  Context leaf = Context::WithCancel(Context::WithCancel(root));
  root.Cancel();
  EXPECT_TRUE(leaf.Done());
}

TEST(Context, DroppedMiddleContextStillCarriesItsDeadline) {
  // The temporary with the 5ms timeout is gone after this statement, yet its deadline must be
  // visible through leaf and still fire.
  Context leaf = Context::WithCancel(Context::WithTimeout(Context::Background(), 5ms));
  ASSERT_TRUE(leaf.Deadline().has_value());
  ASSERT_TRUE(leaf.WaitFor(30s));
  EXPECT_EQ(leaf.Err()->message(), "context deadline exceeded");
  EXPECT_EQ(leaf.Err()->kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Context, DeadlineExpires) {
  Context ctx = Context::WithTimeout(Context::Background(), 5ms);
  // Wait has no limit of its own: if the deadline never fired, this test would hang rather than
  // fail.
  ctx.Wait();
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(Context, DeadlineInThePastIsDoneAtOnce) {
  Context ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
}

TEST(Context, EarlierDeadlineWins) {
  // One clock reading serves all contexts, so deadlines can be compared exactly. A child asking
  // for 2h under a 1h parent gets 1h, one asking for 30min keeps it, and one with no deadline
  // reports the parent's.
  auto now = Context::Clock::now();
  Context parent = Context::WithDeadline(Context::Background(), now + 1h);
  Context later = Context::WithDeadline(parent, now + 2h);
  Context earlier = Context::WithDeadline(parent, now + 30min);
  Context plain = Context::WithCancel(parent);
  EXPECT_EQ(*later.Deadline(), now + 1h);
  EXPECT_EQ(*earlier.Deadline(), now + 30min);
  EXPECT_EQ(*plain.Deadline(), now + 1h);
}

TEST(Context, ParentDeadlineReachesChildWithItsReason) {
  Context parent = Context::WithTimeout(Context::Background(), 5ms);
  Context child = Context::WithCancel(parent);
  child.Wait();
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
}

TEST(Context, CancelBeforeDeadlineKeepsCanceled) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  ctx.Cancel();
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
  std::this_thread::sleep_for(30ms);  // let the deadline pass: the reason stays
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
}

TEST(Context, WaitForReportsTimeoutAndDone) {
  Context ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  // WaitFor returns as soon as this thread cancels, so 60s is a ceiling and not the running time.
  std::thread t([&] { ctx.Cancel(); });
  EXPECT_TRUE(ctx.WaitFor(60s));
  t.join();
}

TEST(Context, OnDoneRunsOnceAndAtOnceWhenAlreadyDone) {
  Context ctx = Context::WithCancel(Context::Background());
  int runs = 0;
  // The handle must stay in scope, because dropping it would unregister the callback before
  // Cancel.
  auto reg = ctx.OnDone([&] { ++runs; });
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs, 1);

  bool inline_run = false;
  auto late = ctx.OnDone([&] { inline_run = true; });
  EXPECT_TRUE(inline_run);
}

TEST(Context, ResetRegistrationNeverRuns) {
  Context ctx = Context::WithCancel(Context::Background());
  bool ran = false;
  auto reg = ctx.OnDone([&] { ran = true; });
  reg.Reset();
  // Reset has to take the entry out at once, not leave it to be skipped at cancellation.
  EXPECT_EQ(ctx.PendingCallbacks(), 0u);
  ctx.Cancel();
  EXPECT_FALSE(ran);

  // Destroying the handle unregisters as well; moving it does not.
  Context other = Context::WithCancel(Context::Background());
  bool moved_ran = false, dropped_ran = false;
  Context::Registration kept;
  {
    auto r = other.OnDone([&] { moved_ran = true; });
    // After the move r holds nothing, so its destructor at the end of the block leaves the
    // callback registered in kept.
    kept = std::move(r);
    auto dropped = other.OnDone([&] { dropped_ran = true; });
  }
  other.Cancel();
  EXPECT_TRUE(moved_ran);
  EXPECT_FALSE(dropped_ran);
}

// The promise of Reset: once it returns, the callback is not running and will
// not run, even while the cancelling thread is busy with an earlier callback.
TEST(Context, ResetDuringCancellationStopsALaterCallback) {
  Context ctx = Context::WithCancel(Context::Background());
  std::promise<void> first_started, reset_done;
  auto reset_done_future = reset_done.get_future();
  // This relies on callbacks running in the order of registration: first holds up the cancelling
  // thread before second gets its turn.
  auto first = ctx.OnDone([&] {
    first_started.set_value();
    reset_done_future.wait();
  });
  std::atomic<bool> second_ran{false};
  auto second = ctx.OnDone([&] { second_ran = true; });

  std::thread canceller([&] { ctx.Cancel(); });
  first_started.get_future().wait();
  // Reset must return while first is still blocked, since reset_done is set only afterwards. A
  // Reset that waited for the whole cancellation would deadlock here.
  second.Reset();
  reset_done.set_value();
  canceller.join();
  EXPECT_FALSE(second_ran);
}

TEST(Context, ResetWaitsForARunningCallback) {
  Context ctx = Context::WithCancel(Context::Background());
  std::promise<void> started;
  std::promise<void> release;
  auto release_future = release.get_future();
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    started.set_value();
    release_future.wait();
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  started.get_future().wait();
  // Reset blocks this thread until the callback ends, so the release has to come from another one.
  std::thread releaser([&] { release.set_value(); });
  reg.Reset();
  EXPECT_TRUE(finished);
  canceller.join();
  releaser.join();
}

TEST(Context, ResetFromInsideItsOwnCallbackDoesNotDeadlock) {
  Context ctx = Context::WithCancel(Context::Background());
  // Declared before the assignment so that the lambda can capture it by reference and reset the
  // very handle OnDone returns. A Reset that waited for its own callback would never come back.
  Context::Registration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    reg.Reset();
  });
  ctx.Cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, LongLivedParentKeepsNoCallbacksOfDeadChildren) {
  Context parent = Context::WithCancel(Context::Background());
  // Both ways for a child to end are covered, and each has a grandchild with a timer still far
  // off. An entry left on parent by either would make the count grow with the loop.
  for (int i = 0; i < 2000; ++i) {
    Context child = Context::WithCancel(parent);
    Context grandchild = Context::WithTimeout(child, 1h);
    if (i % 2 == 0) child.Cancel();  // half are cancelled, half just go away
  }
  EXPECT_EQ(parent.PendingCallbacks(), 0u);
  // Children still alive are registered, and unregister when they go.
  {
    std::vector<Context> alive;
    for (int i = 0; i < 10; ++i) alive.push_back(Context::WithCancel(parent));
    EXPECT_EQ(parent.PendingCallbacks(), 10u);
  }
  EXPECT_EQ(parent.PendingCallbacks(), 0u);
}

TEST(Context, ConcurrentCancelAndDeriveIsSafe) {
  for (int round = 0; round < 50; ++round) {
    Context root = Context::WithCancel(Context::Background());
    // Three parties, the two makers and this thread, start together so that Cancel can fall among
    // the creations.
    std::latch go(3);
    std::vector<Context> made[2];
    std::thread a([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 50; ++i) made[0].push_back(Context::WithCancel(root));
    });
    std::thread b([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 50; ++i) made[1].push_back(Context::WithTimeout(root, 1h));
    });
    go.arrive_and_wait();
    root.Cancel();
    a.join();
    b.join();
    // A context made before Cancel is reached through its parent, one made later starts out done,
    // and none may slip between the two. The joins come first because the threads fill these
    // vectors without a lock.
    for (auto& list : made) {
      for (auto& c : list) EXPECT_TRUE(c.Done());
    }
  }
}

}  // namespace
}  // namespace halcyra
