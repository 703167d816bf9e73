// TaskThreads: every task runs on a thread of its own, finished threads are
// joined as new ones start, and the owner's end joins the rest (tasks that
// start tasks included).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "runtime/task_threads.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

TEST(TaskThreads, RunsTasksAtOnceAndJoinsThemAll) {
  std::atomic<int> done{0};
  std::latch all_running(3);
  std::latch release(1);
  {
    TaskThreads threads;
    for (int i = 0; i < 3; ++i) {
      threads.Start([&] {
        all_running.count_down();
        release.wait();  // three blocked tasks: each has its own thread
        ++done;
      });
    }
    all_running.wait();
    EXPECT_EQ(threads.running(), 3u);
    release.count_down();
  }  // the destructor joins
  EXPECT_EQ(done.load(), 3);
}

TEST(TaskThreads, FinishedThreadsDoNotPileUp) {
  TaskThreads threads;
  for (int i = 0; i < 200; ++i) {
    threads.Start([] {});
    std::this_thread::sleep_for(100us);
  }
  threads.JoinAll();
  EXPECT_EQ(threads.running(), 0u);
}

TEST(TaskThreads, ATaskMayStartAnotherOnItsWayOut) {
  std::atomic<int> second{0};
  {
    TaskThreads threads;
    threads.Start([&] {
      std::this_thread::sleep_for(20ms);
      threads.Start([&] {
        std::this_thread::sleep_for(20ms);
        ++second;
      });
    });
  }
  EXPECT_EQ(second.load(), 1);
}

}  // namespace
}  // namespace halcyra
