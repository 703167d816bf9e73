#include "runtime/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/crash_guard.h"
#include "common/process_instance.h"


namespace halcyra {
namespace {

Error PoolClosedError() { return Error("worker pool is shut down", ErrorKind::kClosed); }

void RunGuarded(const TaskGuardTexts& texts, WorkerPool::Task& task) {
  GuardTask(texts.log_format, texts.error_format, task);
}

}  // namespace

// ---------------------------------------------------------------------------
// WorkerPool

struct WorkerPool::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<Task> queue;
  bool closed = false;
  std::vector<std::thread> workers;
  std::mutex join_mu;  // serialises the joining part of Shutdown
  bool joined = false;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      not_empty.wait(lock, [&] { return closed || !queue.empty(); });
      if (queue.empty()) return;  // closed and drained
      Task task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      not_full.notify_one();
      RunGuarded(options.guard, task);
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
  }
};

WorkerPool::WorkerPool(Options options) : state_(std::make_unique<State>()) {
  options.threads = std::max<size_t>(options.threads, 1);
  options.queue_capacity = std::max<size_t>(options.queue_capacity, 1);
  state_->options = std::move(options);
  state_->workers.reserve(state_->options.threads);
  for (size_t i = 0; i < state_->options.threads; ++i) {
    state_->workers.emplace_back([s = state_.get()] {
      InstallThreadSignalStack();
      s->Run();
    });
  }
}

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity)
    : WorkerPool([&] {
        Options o;
        o.threads = threads;
        o.queue_capacity = queue_capacity;
        return o;
      }()) {}

WorkerPool::~WorkerPool() { Shutdown(ShutdownMode::kDrain); }

Status WorkerPool::Submit(const Context& ctx, Task task) {
  State& s = *state_;
  auto reg = ctx.OnDone([&s] {
    { std::lock_guard lock(s.mu); }
    s.not_full.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.not_full.wait(lock, [&] { return s.closed || s.queue.size() < s.options.queue_capacity || ctx.Done(); });
  if (s.closed) return Fail(PoolClosedError());
  if (s.queue.size() >= s.options.queue_capacity) return Fail(*ctx.Err());
  s.queue.push_back(std::move(task));
  lock.unlock();
  s.not_empty.notify_one();
  return {};
}

bool WorkerPool::TrySubmit(Task task) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || s.queue.size() >= s.options.queue_capacity) return false;
    s.queue.push_back(std::move(task));
  }
  s.not_empty.notify_one();
  return true;
}

void WorkerPool::Shutdown(ShutdownMode mode) {
  State& s = *state_;
  std::deque<Task> dropped;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    if (mode == ShutdownMode::kCancel) dropped.swap(s.queue);
  }
  s.not_empty.notify_all();
  s.not_full.notify_all();
  dropped.clear();
  std::lock_guard join_lock(s.join_mu);
  if (s.joined) return;
  for (auto& t : s.workers) t.join();
  s.joined = true;
}

size_t WorkerPool::threads() const { return state_->options.threads; }

size_t WorkerPool::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

// ---------------------------------------------------------------------------
// ElasticPool
//
// Every thread is joined by the pool: a thread that retires or ends moves its
// own handle to `finished` (under `mu`), and the next submit or Shutdown joins
// it there. Shutdown waits until the count of live threads is zero and then
// joins every handle. A task is handed either to an idle thread (through
// `pending`, never more pending tasks than idle threads) or to a new thread as
// its first task.

struct ElasticPool::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable work;     // pending got a task, or closed
  std::condition_variable changed;  // a thread became idle or exited
  std::deque<Task> pending;
  size_t threads = 0;
  size_t idle = 0;
  size_t busy = 0;
  bool closed = false;
  uint64_t next_thread = 0;
  std::map<uint64_t, std::thread> running;  // handles of live threads
  std::vector<std::thread> finished;        // ended, not yet joined
  std::mutex join_mu;                       // serialises Shutdown's joining

  // REQUIRES: mu held.
  bool HasRoom() const { return idle > pending.size() || threads < options.max_threads; }

  // Hands `task` over. REQUIRES: mu held through `lock`, !closed, HasRoom().
  // Returns false (task untouched) when a thread could not be made.
  bool Place(std::unique_lock<std::mutex>& lock, Task& task) {
    if (idle > pending.size()) {
      pending.push_back(std::move(task));
      lock.unlock();
      work.notify_one();
      return true;
    }
    ++threads;
    ++busy;
    if (!StartThread(std::move(task))) {
      --threads;
      --busy;
      return false;
    }
    return true;
  }

  // REQUIRES: mu held. The thread takes mu before it does anything, so its
  // handle is in `running` before it can move it to `finished`.
  bool StartThread(Task first) {
    uint64_t id = ++next_thread;
    try {
      running.emplace(id, std::thread([this, id, first = std::move(first)]() mutable {
        InstallThreadSignalStack();
        Loop(id, std::move(first));
      }));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Handles of ended threads, to be joined without mu held.
  std::vector<std::thread> TakeFinished() {
    std::lock_guard lock(mu);
    return std::exchange(finished, {});
  }

  // Runs `first` (when given), then serves `pending` until idle for too long
  // or closed. A thread started without a first task was counted idle by its
  // creator, so that it can take work before it even runs.
  void Loop(uint64_t id, Task first) {
    std::unique_lock lock(mu);
    if (first) {
      lock.unlock();
      GuardTask(options.guard.log_format, options.guard.error_format, first);
      first = nullptr;
      lock.lock();
      --busy;
      ++idle;
      changed.notify_all();
    }
    for (;;) {
      bool has_work = work.wait_for(lock, options.idle_timeout, [&] { return closed || !pending.empty(); });
      --idle;
      if (!pending.empty()) {
        Task task = std::move(pending.front());
        pending.pop_front();
        ++busy;
        lock.unlock();
        GuardTask(options.guard.log_format, options.guard.error_format, task);
        task = nullptr;
        lock.lock();
        --busy;
        ++idle;
        changed.notify_all();
        continue;
      }
      if (closed || (!has_work && threads > options.min_threads)) break;
      ++idle;
    }
    --threads;
    auto self = running.find(id);
    finished.push_back(std::move(self->second));
    running.erase(self);
    changed.notify_all();
  }

  void StartIdle() {
    std::lock_guard lock(mu);
    ++threads;
    ++idle;
    if (!StartThread(nullptr)) {
      --threads;
      --idle;
    }
  }
};

ElasticPool::ElasticPool(Options options) : state_(std::make_unique<State>()) {
  options.max_threads = std::max<size_t>(options.max_threads, 1);
  options.min_threads = std::min(options.min_threads, options.max_threads);
  state_->options = std::move(options);
  for (size_t i = 0; i < state_->options.min_threads; ++i) state_->StartIdle();
}

ElasticPool::~ElasticPool() { Shutdown(); }

bool ElasticPool::TrySubmit(Task task) {
  State& s = *state_;
  bool placed = false;
  {
    std::unique_lock lock(s.mu);
    if (s.closed || !s.HasRoom()) return false;
    placed = s.Place(lock, task);
  }
  for (auto& t : s.TakeFinished()) t.join();
  return placed;
}

Status ElasticPool::Submit(const Context& ctx, Task task) {
  State& s = *state_;
  auto reg = ctx.OnDone([&s] {
    { std::lock_guard lock(s.mu); }
    s.changed.notify_all();
  });
  std::unique_lock lock(s.mu);
  for (;;) {
    s.changed.wait(lock, [&] { return s.closed || s.HasRoom() || ctx.Done(); });
    if (s.closed) return Fail(PoolClosedError());
    if (!s.HasRoom()) return Fail(*ctx.Err());
    if (s.Place(lock, task)) {
      if (lock.owns_lock()) lock.unlock();
      for (auto& t : s.TakeFinished()) t.join();
      return {};
    }
    // The system refused a new thread: wait for one of ours to free up.
    if (!lock.owns_lock()) lock.lock();
    s.changed.wait(lock, [&] { return s.closed || s.idle > s.pending.size() || ctx.Done(); });
  }
}

void ElasticPool::Shutdown() {
  State& s = *state_;
  std::lock_guard join_lock(s.join_mu);
  {
    std::unique_lock lock(s.mu);
    s.closed = true;
    s.work.notify_all();
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.threads == 0; });
  }
  for (auto& t : s.TakeFinished()) t.join();
}

size_t ElasticPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t ElasticPool::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

ElasticPool& ElasticPool::Shared() {
  return ProcessInstance<ElasticPool>::Get([] { return new ElasticPool(); });
}

// ---------------------------------------------------------------------------
// ParallelForIndex

Status ParallelForIndex(const Context& ctx, size_t n, size_t limit, const std::function<void(size_t)>& fn) {
  if (n == 0) return {};
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<bool> skipped{false};
    std::mutex mu;
    std::condition_variable done;
    size_t helpers = 0;
  };
  auto shared = std::make_shared<Shared>();
  const size_t total = n;
  auto work = [shared, total, &ctx, &fn] {
    for (;;) {
      if (ctx.Done()) {
        if (shared->next.load() < total) shared->skipped = true;
        return;
      }
      size_t i = shared->next.fetch_add(1);
      if (i >= total) return;
      fn(i);
    }
  };
  const TaskGuardTexts texts;
  size_t wanted = std::min(std::max<size_t>(limit, 1), n) - 1;
  for (size_t h = 0; h < wanted; ++h) {
    {
      std::lock_guard lock(shared->mu);
      ++shared->helpers;
    }
    bool placed = ElasticPool::Shared().TrySubmit([shared, work] {
      work();
      std::lock_guard lock(shared->mu);
      if (--shared->helpers == 0) shared->done.notify_all();
    });
    if (!placed) {
      std::lock_guard lock(shared->mu);
      --shared->helpers;
      break;
    }
  }
  GuardTask(texts.log_format, texts.error_format, work);
  {
    std::unique_lock lock(shared->mu);
    shared->done.wait(lock, [&] { return shared->helpers == 0; });
  }
  if (shared->skipped) return Fail(*ctx.Err());
  return {};
}

}  // namespace halcyra
