// Context: cancellation and deadlines passed down every call that may wait.
//
// A Context is a cheap handle (shared ownership of its state). Cancelling a
// context cancels every context derived from it. Background() is never
// cancelled. All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace halcyra {

class ContextState;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();
  // A child that is cancelled by `cancel()` or when the parent is.
  static Context WithCancel(const Context& parent);
  // A child that is cancelled at `deadline` (with "context deadline exceeded").
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  // Cancels this context and its children with "context canceled". Idempotent;
  // cancelling Background() does nothing.
  void Cancel() const;

  bool Done() const;
  // The reason once done: "context canceled" or "context deadline exceeded".
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `d` passes; returns true when done.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs `fn` once when the context is done (at once, on this thread, when it
  // already is). The returned handle unregisters `fn` when destroyed or reset;
  // after that returns, `fn` is not running and will not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Callbacks registered and not yet run or unregistered (diagnostics; a
  // long-lived context must not collect them from children that are gone).
  size_t PendingCallbacks() const;

  const std::shared_ptr<ContextState>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;  // null for Background()
};

// The thread that fires every Context deadline of the process, earliest
// first. The runtime (app/runtime.h) owns the process's timer and installs it
// as the current one; a program without a runtime gets a default made on the
// first deadline. Thread-safe.
class DeadlineTimer {
 public:
  // Starts the thread.
  DeadlineTimer();
  // Stops and joins the thread; deadlines not yet due never fire. REQUIRES:
  // no context still in use waits for one of them.
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // The installed timer, else the default one.
  static DeadlineTimer& Current();

 private:
  friend class Context;
  // Finishes `state` with "context deadline exceeded" at `when` unless it is
  // gone by then.
  void Add(std::chrono::steady_clock::time_point when, std::weak_ptr<ContextState> state);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra
