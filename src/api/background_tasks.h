// BackgroundTasks: work a route starts that outlives its request (the
// Crossplane count publisher). Each task runs on the process's elastic pool
// under one context that Stop cancels; Stop then waits until every started
// task has returned, so no task outlives the handler object that owns this.
//
// Thread-safe. Lifetime: the owner calls Stop (or destroys the object, which
// stops it) before the services the tasks use go away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "common/context.h"

namespace halcyra::api {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { Stop(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs task(ctx) on the elastic pool; ctx ends at Stop. False (and the task
  // dropped) once stopped or when the pool has no thread to give.
  bool Start(std::function<void(const Context&)> task);

  // Cancels the tasks' context and waits for every running task. Idempotent.
  void Stop();

  size_t running() const;

 private:
  const Context ctx_ = Context::WithCancel(Context::Background());
  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace halcyra::api
