// Clock: the source of wall time, monotonic time and sleeping, injectable so
// that timers of seconds or minutes run in milliseconds under test.
//
// Code that waits takes a Clock& (default SystemClock()); tests pass a
// FakeClock and move it with Advance. Every method is thread-safe. A FakeClock
// must outlive every thread sleeping on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace halcyra {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Wall time in UTC.
  virtual Time Now() const = 0;
  // Monotonic time, for measuring intervals and deadlines.
  virtual SteadyTime SteadyNow() const = 0;
  // Waits until SteadyNow() >= `when`. Returns {} then, or the context's error
  // as soon as the context is done (also when it already is).
  virtual Status WaitUntil(const Context& ctx, SteadyTime when) = 0;
  // WaitUntil(ctx, SteadyNow() + d). A d <= 0 returns at once (still failing
  // when the context is done).
  Status SleepFor(const Context& ctx, Duration d) { return WaitUntil(ctx, SteadyNow() + d); }
};

// The real clocks (system_clock in UTC, steady_clock). Never destroyed.
Clock& SystemClock();

// A clock that moves only when told. Starts at `start` (wall) and at an
// arbitrary steady epoch; Advance moves both by the same amount and wakes every
// sleeper whose time has come.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1700000000));
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const override;
  SteadyTime SteadyNow() const override;
  Status WaitUntil(const Context& ctx, SteadyTime when) override;

  // Moves time forward by `d` (REQUIRES: d >= 0) and wakes the sleepers whose
  // time has come.
  void Advance(Duration d);
  // Sets the wall time without moving the steady time (a clock jump).
  void SetWall(Time t);

  // Number of threads inside WaitUntil right now.
  size_t Sleepers() const;
  // Blocks until at least `n` threads are inside WaitUntil, or `ctx` is done
  // (then returns its error). Lets a test advance only once the code under
  // test is parked.
  Status BlockUntilSleepers(const Context& ctx, size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // time moved or sleepers changed
  Time wall_;
  SteadyTime steady_;
  size_t sleepers_ = 0;
};

}  // namespace halcyra
