#include "common/signal_stack.h"

#include <signal.h>

#include <cstddef>
#include <memory>

namespace halcyra {
namespace {

#ifndef HALCYRA_SANITIZED
// A thread's stack for the fatal-signal handler, switched off and released
// when the thread ends.
struct ThreadSignalStack {
  static constexpr size_t kSize = 64 * 1024;
  std::unique_ptr<char[]> memory;
  ~ThreadSignalStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
};
#endif

}  // namespace

void InstallThreadSignalStack() {
#ifndef HALCYRA_SANITIZED
  thread_local ThreadSignalStack alt;
  if (alt.memory) return;
  alt.memory = std::make_unique<char[]>(ThreadSignalStack::kSize);
  stack_t ss{};
  ss.ss_sp = alt.memory.get();
  ss.ss_size = ThreadSignalStack::kSize;
  if (sigaltstack(&ss, nullptr) != 0) alt.memory.reset();
#endif
}

}  // namespace halcyra
