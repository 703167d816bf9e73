#include "app/memory_limit.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef HALCYRA_WITH_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#endif

#include "common/crash_guard.h"

namespace halcyra::app {

uint64_t HeapSize() {
#ifdef HALCYRA_WITH_GPERFTOOLS
  size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.heap_size", &bytes);
  return bytes;
#else
  struct mallinfo2 mi = mallinfo2();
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

bool StartMemoryWatchdog(uint64_t limit_bytes) {
  const char* env = std::getenv("HALCYRA_MEMORY_LIMIT");
  if (env != nullptr && *env != '\0') return false;
  // A detached thread of its own: it sleeps almost always and owns nothing.
  std::thread([limit_bytes] {
    InstallThreadSignalStack();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      if (HeapSize() > limit_bytes) ReleaseFreeMemory();
    }
  }).detach();
  return true;
}

}  // namespace halcyra::app
