/*
 * Tests the fixed and the elastic thread pool and the parallel loops: how many threads run, what a
 * full pool does with new work, and what shutdown, cancellation and a throwing task lead to.
 * Timing is mostly controlled rather than guessed: a task reports that it has started, then waits
 * on a Gate, so the test knows which threads are occupied before it checks a count. Calls that
 * block, such as Submit on a full pool, run on a second thread while the test opens the gate.
 * Results are read after a shutdown, join or wait, when the tasks concerned have finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/worker_pool.h"
#include "logger/logger.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

// Counts tasks running at once and remembers the highest count.
struct ConcurrencyMeter {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void Enter() {
    // Raises the peak without a lock. A failed exchange loads the current peak into p, so the loop
    // either retries or stops. With peak 1 and two threads at n = 2 and n = 3, if 3 is stored
    // first, the other's exchange fails, p becomes 3, and 2 > 3 ends its loop.
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void Leave() { --now; }
};

// A gate that tasks wait on until the test opens it. Tasks wait on a copy of
// `opened`, so the gate may go before them; it opens when it goes, so a failed
// assertion does not leave a pool waiting for ever.
struct Gate {
  std::promise<void> open;
  // Built from `open`, so it must be declared after it: members are initialised in the order of
  // their declaration.
  std::shared_future<void> opened = open.get_future().share();
  bool is_open = false;
  // A second set_value would throw, and the destructor calls Open() again after a test has done
  // so. is_open is a plain bool, so two threads must not open the gate at the same time.
  void Open() {
    if (!is_open) open.set_value();
    is_open = true;
  }
  ~Gate() { Open(); }
};

// Polls up to 100000 times with 100 us between, so for at least 10 s, then checks once more so
// that a timeout fails the test.
template <typename Pred>
void WaitUntil(Pred pred) {
  for (int i = 0; i < 100000 && !pred(); ++i) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(pred());
}

TEST(WorkerPool, RunsEveryTaskOnItsFixedThreads) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  {
    // 1000 tasks against a queue of 16 mean that Submit has to wait for room again and again.
    WorkerPool pool(4, 16);
    EXPECT_EQ(pool.threads(), 4u);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(pool.Submit(Context::Background(), [&] {
        ++ran;
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }));
    }
  }  // the destructor drains
  EXPECT_EQ(ran.load(), 1000);
  // An upper bound, since a fast thread may take the share of a slower one.
  EXPECT_LE(ids.size(), 4u);
}

TEST(WorkerPool, NeverRunsMoreThanItsThreads) {
  WorkerPool pool(3, 100);
  ConcurrencyMeter meter;
  // Without the latch short tasks might never overlap, and the peak could stay below 3. Each of
  // the first three holds its thread until the others arrive, which needs three threads at once.
  std::latch all_three(3);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&, i] {
      meter.Enter();
      if (i < 3) all_three.arrive_and_wait();  // the first three overlap for sure
      meter.Leave();
    }));
  }
  // Waits for the queued tasks, so the peak is final when it is read.
  pool.Shutdown();
  EXPECT_EQ(meter.peak.load(), 3);
}

TEST(WorkerPool, FullQueueRefusesTrySubmitAndMakesSubmitWait) {
  WorkerPool pool(1, 2);
  Gate gate;
  std::promise<void> started;
  ASSERT_TRUE(pool.TrySubmit([&, opened = gate.opened] {
    started.set_value();
    opened.wait();
  }));
  // The queue is filled only after the first task has left it. Otherwise that task could still
  // occupy one of the two places, and the second of the next submits would be refused.
  started.get_future().wait();
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_FALSE(pool.TrySubmit([] {}));

  // With the queue full, Submit returns the context's error instead of waiting: at once for a
  // cancelled context, after 5 ms for the timed one.
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  auto st = pool.Submit(cancelled, [] {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");

  Context timed = Context::WithTimeout(Context::Background(), 5ms);
  auto st2 = pool.Submit(timed, [] {});
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message(), "context deadline exceeded");

  std::atomic<bool> late_ran{false};
  // This Submit has no deadline and may block until the gate opens, so it runs on another thread.
  auto waiting = std::async(std::launch::async, [&] {
    return pool.Submit(Context::Background(), [&] { late_ran = true; });
  });
  gate.Open();
  EXPECT_TRUE(waiting.get().has_value());
  pool.Shutdown();
  EXPECT_TRUE(late_ran);
}

TEST(WorkerPool, ShutdownCancelDropsQueuedTasksAndRefusesNewOnes) {
  WorkerPool pool(1, 8);
  Gate gate;
  std::promise<void> started;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.TrySubmit([&, opened = gate.opened] {
    started.set_value();
    opened.wait();
    ++ran;
  }));
  started.get_future().wait();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
  // Shutdown waits for the running task, which waits for the gate this test opens later. Called
  // from the test's own thread it would deadlock.
  std::thread stopper([&] { pool.Shutdown(WorkerPool::ShutdownMode::kCancel); });
  // The emptied queue shows that the cancellation has taken effect. Before that, the submits below
  // might still be accepted.
  WaitUntil([&] { return pool.queued() == 0; });
  EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));
  auto st = pool.Submit(Context::Background(), [&] { ++ran; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(st.error().message(), "worker pool is shut down");
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);  // only the task that was already running
  pool.Shutdown();           // idempotent
}

TEST(WorkerPool, ShutdownDrainRunsWhatWasQueued) {
  WorkerPool pool(2, 64);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
  pool.Shutdown(WorkerPool::ShutdownMode::kDrain);
  EXPECT_EQ(ran.load(), 50);
}

TEST(WorkerPool, SubmitBlockedByFullQueueWakesOnShutdown) {
  WorkerPool pool(1, 1);
  Gate gate;
  std::promise<void> started;
  ASSERT_TRUE(pool.TrySubmit([&, opened = gate.opened] {
    started.set_value();
    opened.wait();
  }));
  started.get_future().wait();
  ASSERT_TRUE(pool.TrySubmit([] {}));
  // Submit may already be waiting or may arrive after the shutdown began, and both give kClosed.
  // The gate stays shut until the result is in, so the running task cannot finish and make room
  // that would let Submit succeed.
  auto blocked = std::async(std::launch::async, [&] { return pool.Submit(Context::Background(), [] {}); });
  std::thread stopper([&] { pool.Shutdown(WorkerPool::ShutdownMode::kCancel); });
  auto st = blocked.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::kClosed);
  gate.Open();
  stopper.join();
}

TEST(ElasticPool, GrowsOnDemandUpToItsMaximum) {
  ElasticPool::Options options;
  options.max_threads = 3;
  // Far longer than the test, so no thread retires and the counts stay exact.
  options.idle_timeout = 1h;
  ElasticPool pool(options);
  EXPECT_EQ(pool.threads(), 0u);
  Gate gate;
  std::latch running(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&, opened = gate.opened] {
      running.count_down();
      opened.wait();
    }));
  }
  running.wait();  // all three at once: one thread each
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.busy(), 3u);
  // With three of three threads busy the task is refused: this pool does not queue it.
  EXPECT_FALSE(pool.TrySubmit([] {}));

  Context timed = Context::WithTimeout(Context::Background(), 5ms);
  auto st = pool.Submit(timed, [] {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");

  std::atomic<bool> waited_ran{false};
  auto waiting = std::async(std::launch::async, [&] {
    return pool.Submit(Context::Background(), [&] { waited_ran = true; });
  });
  gate.Open();
  EXPECT_TRUE(waiting.get().has_value());
  pool.Shutdown();
  EXPECT_TRUE(waited_ran);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.TrySubmit([] {}));
}

TEST(ElasticPool, ReusesIdleThreads) {
  ElasticPool::Options options;
  options.max_threads = 8;
  options.idle_timeout = 1h;
  ElasticPool pool(options);
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.TrySubmit([&] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      done.set_value();
    }));
    done.get_future().wait();
    // The task signals before its thread is counted as idle again. Without this wait the next
    // TrySubmit could find the thread still busy and start a second one.
    WaitUntil([&] { return pool.busy() == 0; });
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(ElasticPool, IdleThreadsRetireDownToTheWarmMinimum) {
  ElasticPool::Options options;
  options.max_threads = 6;
  options.min_threads = 2;
  options.idle_timeout = 5ms;
  // Six blocked tasks force the pool up to six threads. Once the gate opens, four idle ones retire
  // after 5 ms and the minimum of two remains.
  Gate gate;  // outlives the pool, whose tasks wait on it
  ElasticPool pool(options);
  EXPECT_EQ(pool.threads(), 2u);  // started warm
  std::latch running(6);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&, opened = gate.opened] {
      running.count_down();
      opened.wait();
    }));
  }
  running.wait();
  EXPECT_EQ(pool.threads(), 6u);
  gate.Open();
  // Four retire; the two left may still be finishing their tasks.
  WaitUntil([&] { return pool.threads() == 2 && pool.busy() == 0; });
  // The warm ones stay and still take work.
  std::promise<void> done;
  ASSERT_TRUE(pool.TrySubmit([&] { done.set_value(); }));
  done.get_future().wait();
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(ElasticPool, ShutdownWaitsForRunningTasks) {
  ElasticPool pool;
  Gate gate;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.TrySubmit([&, opened = gate.opened] {
    started.set_value();
    opened.wait();
    finished = true;
  }));
  started.get_future().wait();
  // Shutdown blocks this thread until the task ends, so the gate has to be opened from another
  // one.
  std::thread opener([&] { gate.Open(); });
  pool.Shutdown();
  EXPECT_TRUE(finished);
  opener.join();
}

TEST(ParallelFor, RunsEveryItemOnceWithinTheLimit) {
  for (size_t limit : {1u, 5u, 10u, 20u}) {
    std::vector<int> items(200);
    for (int i = 0; i < 200; ++i) items[i] = i;
    // Atomics cannot be copied or moved, so the vector gets its full size at once, with each
    // counter at zero.
    std::vector<std::atomic<int>> seen(200);
    ConcurrencyMeter meter;
    std::mutex mu;
    std::set<std::thread::id> threads;
    auto st = ParallelFor(Context::Background(), items, limit, [&](int item) {
      meter.Enter();
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      // Counting per item catches both a skipped item and one that ran twice, which a plain total
      // could hide.
      ++seen[item];
      std::this_thread::yield();
      meter.Leave();
    });
    EXPECT_TRUE(st.has_value());
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i].load(), 1) << "item " << i << " limit " << limit;
    EXPECT_LE(meter.peak.load(), static_cast<int>(limit));
    EXPECT_LE(threads.size(), limit);  // reused threads, not one per item
  }
}

TEST(ParallelFor, ReachesItsLimit) {
  std::vector<int> items(5, 0);
  // If four calls ran at once, they would wait for a fifth that never starts, and the test would
  // hang rather than fail.
  std::latch together(5);
  // Finishes only when five calls run at once.
  auto st = ParallelFor(Context::Background(), items, 5, [&](int) { together.arrive_and_wait(); });
  EXPECT_TRUE(st.has_value());
}

TEST(ParallelFor, EmptyListAndZeroLimit) {
  std::vector<int> none;
  EXPECT_TRUE(ParallelFor(Context::Background(), none, 5, [](int) { FAIL(); }).has_value());
  std::vector<int> items(10, 1);
  std::atomic<int> sum{0};
  std::set<std::thread::id> threads;
  // A limit of 0 works like 1: the ten items of value 1 add up to 10 on a single thread. The plain
  // set without a lock depends on that.
  EXPECT_TRUE(ParallelFor(Context::Background(), items, 0, [&](int v) {
                sum += v;
                threads.insert(std::this_thread::get_id());  // one thread: no lock needed
              }).has_value());
  EXPECT_EQ(sum.load(), 10);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(ParallelFor, SkipsWhatIsNotStartedOnceTheContextIsDone) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0};
  auto st = ParallelForIndex(ctx, 1000, 4, [&](size_t) {
    // Exactly one call sees the value 10 and cancels. Calls already running on the other threads
    // still finish, so the final count may be a little over 10 but stays well below 1000.
    if (++ran == 10) ctx.Cancel();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_GE(ran.load(), 10);
  EXPECT_LT(ran.load(), 1000);

  // A context that is done beforehand runs no item and still reports an error.
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  std::atomic<int> none{0};
  EXPECT_FALSE(ParallelForIndex(done, 5, 5, [&](size_t) { ++none; }).has_value());
  EXPECT_EQ(none.load(), 0);
}

// Ten outer calls each wait for ten inner ones, 100 leaves in total. If both levels shared one
// fixed set of ten threads, the outer calls could hold them all and the inner ones would never
// start.
TEST(ParallelFor, NestedCallsDoNotDeadlock) {
  std::atomic<int> leaves{0};
  auto st = ParallelForIndex(Context::Background(), 10, 10, [&](size_t) {
    auto inner = ParallelForIndex(Context::Background(), 10, 10, [&](size_t) { ++leaves; });
    EXPECT_TRUE(inner.has_value());
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(leaves.load(), 100);
}

class PoolCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The guard's two formats come out in order, the log text before the error text, and the final
// "panic:" line follows. If the throw were survived, Shutdown would return and the child would end
// with 0.
TEST_F(PoolCrashTest, AThrowingTaskEndsTheProcessWithItsGuardTexts) {
  EXPECT_EXIT(
      {
        logger::SetSink([](std::string_view line) { fprintf(stderr, "LOG %.*s\n", int(line.size()), line.data()); });
        WorkerPool::Options options;
        options.threads = 1;
        options.guard.log_format = "[PANIC] Indexer: %v";
        options.guard.error_format = "panic in indexer: %v";
        WorkerPool pool(options);
        (void)pool.TrySubmit([] { throw std::runtime_error("index out of range"); });
        pool.Shutdown();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2),
      "LOG \\[PANIC\\] Indexer: index out of range(.|\n)*panic in indexer: index out of range(.|\n)*panic: index out of range");
}

// The default options, without guard texts of their own, must end the process too, here for a
// thrown int that carries no message.
TEST_F(PoolCrashTest, AThrowingElasticTaskEndsTheProcess) {
  EXPECT_EXIT(
      {
        ElasticPool pool;
        (void)pool.TrySubmit([] { throw 7; });
        pool.Shutdown();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "panic: unknown exception");
}

}  // namespace
}  // namespace halcyra
