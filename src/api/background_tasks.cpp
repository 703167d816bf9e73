/*
 * Counts a task before handing it to the shared pool and uncounts it when it returns or is
 * refused; Stop bars new starts under the same mutex, then waits for zero.
 */
#include "api/background_tasks.h"

#include "runtime/worker_pool.h"

namespace halcyra::api {

bool BackgroundTasks::Start(std::function<void(const Context&)> task) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    ++running_;
  }
  bool submitted = ElasticPool::Shared().TrySubmit([this, task = std::move(task)] {
    task(ctx_);
    std::lock_guard lock(mu_);
    // Notifying under the lock keeps Stop from returning, and the object from being destroyed,
    // during this call.
    if (--running_ == 0) idle_.notify_all();
  });
  if (!submitted) {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  return submitted;
}

void BackgroundTasks::Stop() {
  ctx_.Cancel();
  std::unique_lock lock(mu_);
  stopped_ = true;
  idle_.wait(lock, [this] { return running_ == 0; });
}

size_t BackgroundTasks::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace halcyra::api
