#include "runtime/task_threads.h"

#include <atomic>
#include <utility>
#include <vector>

#include "common/signal_stack.h"
#include "runtime/crash_guard.h"

namespace halcyra {

struct TaskThreads::Entry {
  std::thread thread;
  std::atomic<bool> done{false};
};

TaskThreads::TaskThreads(TaskGuardTexts guard) : guard_(std::move(guard)) {}

TaskThreads::~TaskThreads() { JoinAll(); }

void TaskThreads::ReapLocked() {
  std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) {
    if (!e->done.load(std::memory_order_acquire)) return false;
    // The task has returned; only the thread's own exit is left.
    if (e->thread.joinable() && e->thread.get_id() != std::this_thread::get_id()) {
      e->thread.join();
      return true;
    }
    return false;
  });
}

void TaskThreads::Start(std::function<void()> task) {
  auto entry = std::make_shared<Entry>();
  std::lock_guard lock(mu_);
  ReapLocked();
  entry->thread = std::thread([entry, guard = guard_, task = std::move(task)]() mutable {
    InstallThreadSignalStack();
    GuardTask(guard.log_format, guard.error_format, task);
    task = nullptr;  // its captures go while the owner still waits for us
    entry->done.store(true, std::memory_order_release);
  });
  entries_.push_back(std::move(entry));
}

void TaskThreads::JoinAll() {
  for (;;) {
    std::list<std::shared_ptr<Entry>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    if (all.empty()) return;
    // A task may start another on its way out: taken in the next round.
    for (auto& e : all) {
      if (e->thread.joinable()) e->thread.join();
    }
  }
}

size_t TaskThreads::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& e : entries_) n += e->done.load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

}  // namespace halcyra
