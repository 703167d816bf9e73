/*
 * Runs callbacks once their time has come, on one thread that sleeps until the earliest deadline.
 * Entries are kept under one mutex both by time, for the thread, and by id, for cancelling. A wake
 * context works only once, so the thread makes a new one before each sleep, and a new earliest
 * timer or the shutdown cancels it.
 */
#include "k8s/watcher/timer_queue.h"

#include <vector>

#include "common/signal_stack.h"

namespace halcyra::watcher {

TimerQueue::TimerQueue(Clock& clock)
    : clock_(clock), wake_(Context::WithCancel(Context::Background())), thread_([this] {
        InstallThreadSignalStack();
        Run();
      }) {}

TimerQueue::~TimerQueue() { Shutdown(); }

uint64_t TimerQueue::After(Clock::Duration delay, Fn fn) {
  Context wake = Context::Background();
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    id = next_id_++;
    auto when = clock_.SteadyNow() + delay;
    // A later timer needs no wake-up, as the thread already wakes before it is due.
    bool earliest = due_.empty() || when < due_.begin()->first;
    due_.emplace(when, std::make_pair(id, std::move(fn)));
    index_.emplace(id, when);
    if (!earliest) return id;
    wake = wake_;
  }
  wake.Cancel();
  return id;
}

// False also covers a callback already taken out to run, which may still be running.
bool TimerQueue::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  auto [first, last] = due_.equal_range(it->second);
  // Several timers can share one time, so the id decides.
  for (auto d = first; d != last; ++d) {
    if (d->second.first == id) {
      due_.erase(d);
      break;
    }
  }
  index_.erase(it);
  return true;
}

void TimerQueue::Shutdown() {
  Context wake = Context::Background();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    due_.clear();
    index_.clear();
    wake = wake_;
  }
  wake.Cancel();
  // A callback may call this on the queue's own thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimerQueue::Run() {
  for (;;) {
    std::vector<Fn> fire;
    Context wake = Context::Background();
    std::optional<Clock::SteadyTime> next;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      auto now = clock_.SteadyNow();
      while (!due_.empty() && due_.begin()->first <= now) {
        index_.erase(due_.begin()->second.first);
        fire.push_back(std::move(due_.begin()->second.second));
        due_.erase(due_.begin());
      }
      if (fire.empty()) {
        if (!due_.empty()) next = due_.begin()->first;
        // Made under the lock that checked the queue, so a timer added afterwards cancels this
        // context and no wake-up is lost.
        wake_ = Context::WithCancel(Context::Background());
        wake = wake_;
      }
    }
    if (!fire.empty()) {
      // Run without the lock, so callbacks may add or cancel timers.
      for (auto& fn : fire) fn();
      continue;
    }
    if (next) {
      (void)clock_.WaitUntil(wake, *next);
    } else {
      wake.Wait();
    }
  }
}

}  // namespace halcyra::watcher
