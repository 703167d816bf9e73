// The soft memory limit: a watchdog thread that, while the heap holds more
// than the limit, hands its free memory back to the operating system. The
// environment variable HALCYRA_MEMORY_LIMIT, when set to anything, switches
// it off (the user manages memory some other way).
#pragma once

#include <cstdint>

namespace halcyra::app {

inline constexpr uint64_t kSoftMemoryLimit = 2147483648ull;  // 2 GiB

// Starts the watchdog unless HALCYRA_MEMORY_LIMIT is set. Returns whether it
// started. The thread lives until the process ends.
bool StartMemoryWatchdog(uint64_t limit_bytes = kSoftMemoryLimit);

// Bytes the allocator holds from the system right now, free ones included.
uint64_t HeapSize();

}  // namespace halcyra::app
