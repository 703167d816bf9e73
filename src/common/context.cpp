/*
 * Implements cancellation and deadlines as a tree of shared states, each finishing at most once
 * with the first error it is given. Finishing wakes blocked waiters and then runs the registered
 * callbacks; a child is linked to its parent by such a callback, so an error travels down the tree
 * on the finishing thread. Deadlines sit in a heap served by one timer thread, which finishes the
 * states that come due. Callbacks run with no state lock held, and dropping a Registration waits
 * for its callback if another thread is running it.
 */
#include "common/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "common/signal_stack.h"
#include "common/process_instance.h"

namespace halcyra {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  // Keyed by rising id, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // callback being run right now, 0 when none
  std::thread::id running_thread;
  std::condition_variable callback_done;
  // The parent is kept alive by its children (as in Go), so that a chain
  // whose middle handle was dropped still carries cancellation and deadlines.
  std::shared_ptr<ContextState> parent;
  Context::Registration parent_registration;

  void Finish(const Error& e) {
    {
      std::lock_guard lock(mu);
      // The first error stays; a later cancel or deadline changes nothing and runs no callbacks.
      if (err) return;
      err = e;
    }
    cv.notify_all();
    // Callbacks are taken out one at a time, so that one unregistered while an
    // earlier one runs is never run afterwards.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running_id = first->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      // Run without the lock, so the callback may query this context or drop registrations without
      // deadlocking.
      fn();
      // Destroys the captures before the callback is marked finished, so whoever waits in Reset
      // knows they are gone too.
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      callback_done.notify_all();
    }
    // Takes the finished child off its parent's callback list. When the parent's own callback led
    // here, Reset sees the same thread and does not wait for itself.
    parent_registration.Reset();
  }
};

// One thread fires every deadline, earliest first.
struct DeadlineTimer::Impl {
  struct Entry {
    Context::Clock::time_point when;
    // Weak, so a context dropped early is freed without waiting for its deadline; its entry is
    // skipped when due.
    std::weak_ptr<ContextState> state;
    // With std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  bool stopped = false;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    while (!stopped) {
      if (heap.empty()) {
        cv.wait(lock);
        continue;
      }
      auto when = heap.top().when;
      if (Context::Clock::now() < when) {
        // An Add or the stop flag also wakes this wait. The loop then reads the top again, so a
        // new entry due in 1 s overtakes one due in 10 s.
        cv.wait_until(lock, when);
        continue;
      }
      auto state = heap.top().state.lock();
      heap.pop();
      if (!state) continue;
      // Finish runs callbacks that may add a deadline, which takes this same mutex.
      lock.unlock();
      state->Finish(DeadlineError());
      // This may be the last reference, so the state is released before the mutex is taken again.
      state = nullptr;
      lock.lock();
    }
  }
};

DeadlineTimer::DeadlineTimer() : impl_(std::make_unique<Impl>()) {
  // The raw pointer stays valid because the destructor joins the thread before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] {
    InstallThreadSignalStack();
    impl->Run();
  });
}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_one();
  impl_->thread.join();
}

DeadlineTimer& DeadlineTimer::Current() {
  return ProcessInstance<DeadlineTimer>::Get([] { return new DeadlineTimer(); });
}

void DeadlineTimer::Add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->heap.push(Impl::Entry{when, std::move(state)});
  }
  impl_->cv.notify_one();
}

// A null state stands for a context that never ends; the methods below test for it first.
Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel(const Context& parent) {
  // Not make_shared: the deadline timer holds weak references until each
  // deadline passes, and with make_shared those would pin the whole state.
  std::shared_ptr<ContextState> state(new ContextState());
  if (parent.state_) {
    state->parent = parent.state_;
    {
      std::lock_guard lock(parent.state_->mu);
      state->deadline = parent.state_->deadline;
    }
    // The parent stores this callback, so a strong reference here would keep every dropped child
    // alive as long as the parent, and form a cycle through the child's `parent`.
    std::weak_ptr<ContextState> weak = state;
    auto reg = parent.OnDone([weak, parent_state = std::weak_ptr<ContextState>(parent.state_)] {
      auto child = weak.lock();
      auto p = parent_state.lock();
      if (!child || !p) return;
      // Read without the lock: the error is set before callbacks run and does not change
      // afterwards.
      Error e = p->err ? *p->err : CanceledError();
      child->Finish(e);
    });
    std::lock_guard lock(state->mu);
    // If the parent had already ended, the callback ran inside OnDone and the child is finished;
    // its Finish will not run again to release a stored registration. `reg` is then dropped after
    // the lock is released.
    if (!state->err) state->parent_registration = std::move(reg);
  }
  return Context(state);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  {
    std::lock_guard lock(child.state_->mu);
    // The inherited deadline is kept when it is no later: under a parent due in 5 s, asking for 10
    // s still ends at 5 s, through the parent's callback and without a timer entry.
    if (child.state_->deadline && *child.state_->deadline <= deadline) {
      return child;  // the parent's deadline comes first
    }
    child.state_->deadline = deadline;
  }
  // A deadline already passed finishes the child before it is returned, without a trip through the
  // timer thread.
  if (Clock::now() >= deadline) {
    child.state_->Finish(DeadlineError());
  } else {
    DeadlineTimer::Current().Add(deadline, child.state_);
  }
  return child;
}

void Context::Cancel() const {
  if (state_) state_->Finish(CanceledError());
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

// Returns true if the context has ended, false if the whole time passed. The predicate makes an
// already ended context return at once.
bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

size_t Context::PendingCallbacks() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->callbacks.size();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;  // never done
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      // Stored under the same lock as the error check, so a concurrent Finish either runs this
      // callback or has already set the error seen here.
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Already ended: runs on the caller's thread, outside the lock, and the returned registration is
  // empty. Callers must not hold a lock that `fn` takes.
  fn();
  return reg;
}

// Zeroing the source's id makes its destructor a no-op, so only the new owner unregisters.
Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The callback held until now is unregistered first, which may wait for it to finish.
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

// After this returns, the callback is neither running nor going to run, so what it captured may be
// destroyed; the exception is a call from inside the callback itself. Do not call it while holding
// a lock the callback needs.
void Context::Registration::Reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return;
  std::unique_lock lock(state->mu);
  // Finds nothing if Finish has already taken the callback out; the wait below covers that case.
  state->callbacks.erase(id_);
  // Wait for the callback to finish unless it is us running it.
  state->callback_done.wait(lock, [&] {
    return state->running_id != id_ || state->running_thread == std::this_thread::get_id();
  });
  id_ = 0;
}

}  // namespace halcyra
