// The soft memory limit: a watchdog thread that, while the heap holds more
// than the limit, hands its free memory back to the operating system. The
// environment variable HALCYRA_MEMORY_LIMIT, when set to anything, switches
// it off (the user manages memory some other way).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace halcyra::app {

inline constexpr uint64_t kSoftMemoryLimit = 2147483648ull;  // 2 GiB

// Owns the watchdog thread (the runtime holds one, app/runtime.h); the
// destructor stops and joins it. Not thread-safe beyond that.
class MemoryWatchdog {
 public:
  // Starts the thread unless HALCYRA_MEMORY_LIMIT is set.
  explicit MemoryWatchdog(uint64_t limit_bytes = kSoftMemoryLimit);
  ~MemoryWatchdog();
  MemoryWatchdog(const MemoryWatchdog&) = delete;
  MemoryWatchdog& operator=(const MemoryWatchdog&) = delete;

  // Whether the thread runs.
  bool running() const { return thread_.joinable(); }

 private:
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Bytes the allocator holds from the system right now, free ones included.
uint64_t HeapSize();

}  // namespace halcyra::app
