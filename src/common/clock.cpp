/*
 * Supplies the process-wide real clock and a manually driven one behind the same waiting contract.
 * The real clock sleeps on the context, so cancellation cuts a wait short. The fake one parks
 * threads on a condition variable shared by time changes, sleeper counts and context callbacks,
 * which is why it notifies all waiters and each rechecks its own condition.
 */
#include "common/clock.h"

namespace halcyra {
namespace {

class RealClock : public Clock {
 public:
  Time Now() const override { return Time::NowUTC(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  Status WaitUntil(const Context& ctx, SteadyTime when) override {
    for (;;) {
      if (auto err = ctx.Err()) return Fail(*err);
      auto now = std::chrono::steady_clock::now();
      if (now >= when) return {};
      // True means the context ended, so Err is set. A timeout goes round again and rereads the
      // clock.
      if (ctx.WaitFor(when - now)) return Fail(*ctx.Err());
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // used by threads that may outlive main
  return *clock;
}

FakeClock::FakeClock(Time start) : wall_(start), steady_(SteadyTime() + std::chrono::hours(1)) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

Status FakeClock::WaitUntil(const Context& ctx, SteadyTime when) {
  // Registered before taking mu_: the callback runs at once, on this thread,
  // when the context is already done.
  auto reg = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    // The brief lock above keeps this notify from falling between a waiter's check and its sleep,
    // where it would be lost.
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++sleepers_;
  // Wakes BlockUntilSleepers, which waits for this count on the same variable.
  changed_.notify_all();
  changed_.wait(lock, [&] { return steady_ >= when || ctx.Done(); });
  --sleepers_;
  lock.unlock();
  changed_.notify_all();
  // The context's error wins even when the time has also come.
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    steady_ += d;
    wall_ = wall_.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  changed_.notify_all();
}

// Nobody is notified, since waits depend on steady time only.
void FakeClock::SetWall(Time t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

Status FakeClock::BlockUntilSleepers(const Context& ctx, size_t n) const {
  auto reg = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return sleepers_ >= n || ctx.Done(); });
  // Enough sleepers count as success even if the context has ended too.
  if (sleepers_ >= n) return {};
  return Fail(*ctx.Err());
}

}  // namespace halcyra
