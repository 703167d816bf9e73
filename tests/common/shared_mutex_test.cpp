#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/shared_mutex.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

TEST(SharedMutex, ReadersShareWritersExclude) {
  SharedMutex mu;
  {
    std::shared_lock r1(mu);
    ASSERT_TRUE(mu.try_lock_shared());
    mu.unlock_shared();
    EXPECT_FALSE(mu.try_lock());
  }
  {
    std::unique_lock w(mu);
    EXPECT_FALSE(mu.try_lock_shared());
    EXPECT_FALSE(mu.try_lock());
  }
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// While a writer waits, a new reader is held back although another reader
// holds the lock: the opposite of glibc's default, under which readers could
// keep the writer out for ever.
TEST(SharedMutex, WaitingWriterHoldsBackNewReaders) {
  SharedMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock w(mu);
    wrote = true;
  });
  // Poll until the writer is queued: from then on new readers are refused.
  bool refused = false;
  for (int i = 0; i < 200000 && !refused; ++i) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::sleep_for(100us);
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "a reader got in while a writer was waiting";
  EXPECT_FALSE(wrote);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
}

// Readers that keep re-acquiring with overlapping holds never leave the lock
// free; the writers still get their turns.
TEST(SharedMutex, WritersCompleteWhileReadersKeepReacquiring) {
  SharedMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  int value = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock lock(mu);
        volatile int seen = value;
        (void)seen;
        ++reads;
      }
    });
  }
  while (reads < 1000) std::this_thread::yield();
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      std::unique_lock lock(mu);
      ++value;
    }
  });
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(value, 200);
}

}  // namespace
}  // namespace halcyra
