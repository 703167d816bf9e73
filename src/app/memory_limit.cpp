/*
 * Compares the allocator's footprint with a limit every two seconds on a background thread and
 * trims it when it is over. The destructor ends that thread through stop_ and stop_cv_, both used
 * with mu_.
 */
#include "app/memory_limit.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef HALCYRA_WITH_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#endif

#include "runtime/crash_guard.h"

namespace halcyra::app {

uint64_t HeapSize() {
#ifdef HALCYRA_WITH_GPERFTOOLS
  size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.heap_size", &bytes);
  return bytes;
#else
  struct mallinfo2 mi = mallinfo2();
  // Adds the main heap area and the separately mmapped blocks, as arena leaves the latter out.
  return mi.arena + mi.hblkhd;
#endif
}

namespace {

void ReleaseFreeMemory() {
#ifdef HALCYRA_WITH_GPERFTOOLS
  MallocExtension::instance()->ReleaseFreeMemory();
#else
  malloc_trim(0);
#endif
}

}  // namespace

MemoryWatchdog::MemoryWatchdog(uint64_t limit_bytes) {
  const char* env = std::getenv("HALCYRA_MEMORY_LIMIT");
  if (env != nullptr && *env != '\0') return;
  // It sleeps almost always and owns nothing.
  thread_ = std::thread([this, limit_bytes] {
    InstallThreadSignalStack();
    std::unique_lock lock(mu_);
    // A timeout returns false and runs the check; stop_ ends the loop without waiting out the
    // interval.
    while (!stop_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; })) {
      if (HeapSize() > limit_bytes) ReleaseFreeMemory();
    }
  });
}

MemoryWatchdog::~MemoryWatchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace halcyra::app
