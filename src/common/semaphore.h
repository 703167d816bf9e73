// Semaphore: a counting semaphore whose wait ends early with a Context (the
// stand-in for a buffered channel used as a semaphore). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "common/context.h"

namespace halcyra {

class Semaphore {
 public:
  // REQUIRES: slots >= 1.
  explicit Semaphore(size_t slots) : free_(slots) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a slot, waiting for one; false (no slot taken) when `ctx` ends
  // first. A context already ended gets no slot even when one is free.
  bool Acquire(const Context& ctx) {
    if (ctx.Done()) return false;
    auto reg = ctx.OnDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  size_t available() const {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

// Gives a taken slot back when it goes.
class SemaphoreSlot {
 public:
  explicit SemaphoreSlot(Semaphore& sem) : sem_(&sem) {}
  ~SemaphoreSlot() { sem_->Release(); }
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;

 private:
  Semaphore* sem_;
};

}  // namespace halcyra
