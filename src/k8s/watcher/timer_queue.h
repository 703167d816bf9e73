// TimerQueue: one-shot timers of the live-list service (grace periods of
// unheld watches, the 500 ms windows of the count and invalidation
// coalescers) on one thread of its own, timed by an injectable Clock so that
// a test moves minutes in a step.
//
// A timer's function runs on the queue's thread with no lock of the queue
// held; it must be short (it delays the timers due after it) and must not
// destroy the queue. Cancel after the function began does nothing.
//
// Thread-safe. Lifetime: the destructor stops the thread (Shutdown) and
// joins it; timers not yet due never run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "common/context.h"

namespace halcyra::watcher {

class TimerQueue {
 public:
  using Fn = std::function<void()>;

  explicit TimerQueue(Clock& clock = SystemClock());
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` once `delay` has passed on the clock. Returns the timer's id
  // (never 0), or 0 after Shutdown (then `fn` never runs).
  uint64_t After(Clock::Duration delay, Fn fn);
  // Forgets the timer; true when it had not started yet.
  bool Cancel(uint64_t id);
  // Drops every pending timer and joins the thread. Idempotent. REQUIRES:
  // not called from a timer function.
  void Shutdown();

  Clock& clock() const { return clock_; }

 private:
  void Run();

  Clock& clock_;
  std::mutex mu_;
  bool stopped_ = false;
  uint64_t next_id_ = 1;
  std::multimap<Clock::SteadyTime, std::pair<uint64_t, Fn>> due_;
  std::unordered_map<uint64_t, Clock::SteadyTime> index_;
  Context wake_;  // cancelled whenever the earliest timer may have changed
  std::thread thread_;
};

}  // namespace halcyra::watcher
