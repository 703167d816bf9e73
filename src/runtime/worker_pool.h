// Thread pools for blocking work.
//
// WorkerPool: a fixed number of threads fed from a bounded FIFO of tasks.
// Submit waits for room (with a Context), TrySubmit fails at once when the
// queue is full. Used for SQLite, curl calls and other blocking work that must
// stay off the I/O threads.
//
// ElasticPool: threads made on demand up to a maximum; a thread that stays idle
// for the idle timeout retires, down to a minimum kept warm. Used for tasks
// that may block for minutes (request handlers, streams), where a fixed pool
// would run dry.
//
// ParallelFor: work over a list with at most `limit` items running at once,
// on reused threads (never one OS thread per item).
//
// A task that throws is a crash: it is handled by GuardTask (crash_guard.h)
// with the pool's texts, which logs it, captures it and ends the process with
// status 2. Tasks therefore catch what they mean to handle themselves.
//
// Both pools are thread-safe. Each joins every thread it starts: destroying a
// pool shuts it down (drain) and joins its threads; a task must not destroy its
// own pool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace halcyra {

// Texts of the crash guard that runs each pool task ("%v" is the crash value).
struct TaskGuardTexts {
  std::string log_format = "[PANIC] Worker task: %v";
  std::string error_format = "panic in worker task: %v";
};

class WorkerPool {
 public:
  using Task = std::function<void()>;

  struct Options {
    size_t threads = 4;           // REQUIRES: >= 1
    size_t queue_capacity = 256;  // tasks waiting for a thread; REQUIRES: >= 1
    TaskGuardTexts guard;
  };

  enum class ShutdownMode {
    kDrain,   // tasks already queued still run
    kCancel,  // tasks still queued are dropped without running
  };

  explicit WorkerPool(Options options);
  WorkerPool(size_t threads, size_t queue_capacity);
  // Shutdown(kDrain), then joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`, waiting while the queue is full. Fails with the context's
  // error when it is done first, or with kClosed ("worker pool is shut down")
  // once Shutdown began.
  Status Submit(const Context& ctx, Task task);
  // Queues `task` when there is room; false when full or shut down.
  bool TrySubmit(Task task);

  // Stops taking tasks, handles the queue per `mode`, waits for running tasks
  // and joins the threads. Idempotent; later calls only wait. REQUIRES: not
  // called from one of this pool's tasks.
  void Shutdown(ShutdownMode mode = ShutdownMode::kDrain);

  size_t threads() const;
  size_t queued() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class ElasticPool {
 public:
  using Task = std::function<void()>;
  using Duration = std::chrono::steady_clock::duration;

  struct Options {
    size_t max_threads = 512;      // REQUIRES: >= 1
    size_t min_threads = 0;        // kept warm, never retired
    Duration idle_timeout = std::chrono::seconds(60);
    TaskGuardTexts guard;
  };

  explicit ElasticPool(Options options);
  ElasticPool() : ElasticPool(Options{}) {}
  // Shutdown(), then joins.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Hands `task` to an idle thread, or to a new thread while fewer than
  // max_threads exist. False when every thread is busy at the maximum or the
  // pool is shut down: the task is not run (the caller decides, e.g. 503).
  bool TrySubmit(Task task);
  // Like TrySubmit but waits for a free thread. Fails with the context's error
  // or with kClosed ("worker pool is shut down").
  Status Submit(const Context& ctx, Task task);

  // Stops taking tasks and waits until every running task has returned, then
  // joins. Idempotent. REQUIRES: not called from one of this pool's tasks.
  void Shutdown();

  // Threads alive (busy or idle) / running a task right now.
  size_t threads() const;
  size_t busy() const;

  // The process's pool (max 512 threads, idle timeout 60 s) for ParallelFor,
  // channel message handlers and short-lived helpers: the one the runtime
  // installed (app/runtime.h), else a default one made on first use that
  // lives until the process exits (programs without a runtime).
  static ElasticPool& Shared();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs fn(i) for every i in [0, n), at most `limit` at once (limit 0 counts as
// 1), and returns when every started call has returned. The calling thread
// takes part; helpers come from ElasticPool::Shared(), so nested calls and a
// busy shared pool cannot deadlock (the caller then works alone). Indexes not
// yet started when `ctx` is done are skipped and the context's error is
// returned; calls already running are not interrupted (fn should watch ctx
// itself). A throwing fn is a crash (see above).
Status ParallelForIndex(const Context& ctx, size_t n, size_t limit, const std::function<void(size_t)>& fn);

// The same over a list: fn(item) for every item.
template <typename T, typename Fn>
Status ParallelFor(const Context& ctx, const std::vector<T>& items, size_t limit, Fn&& fn) {
  return ParallelForIndex(ctx, items.size(), limit, [&](size_t i) { fn(items[i]); });
}

}  // namespace halcyra
