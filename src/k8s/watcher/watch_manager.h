// WatchManager: the live-list service's table of running watches, one per
// items topic. It counts the holders of each topic, keeps a watch nobody
// holds any more running for a grace period (300 s) so that a quick
// re-subscription joins it, stops the least recently active unheld watches
// early when the table grows past its cap (512 in the service), and tells
// the owner through one clean-up callback when a topic's watch has gone.
//
// To the manager a watch is a topic, a cancellable Context and a few
// counters; the caller's start function launches the real work, which must
// end once that context is cancelled (the manager never waits for it).
//
// Thread-safe: one lock guards everything. The start function and the
// function given to CleanupIfNotWatching run with it held and must not call
// the manager (the lock is not re-entrant). The clean-up callback always
// runs without it and may call the manager. This lock is the outermost of
// the live-list service.
//
// Lifetime: grace periods run on `timers`, which must outlive the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "k8s/watcher/timer_queue.h"

namespace halcyra::watcher {

class WatchManager {
 public:
  using StartFn = std::function<Status(const Context& watch_ctx)>;
  using CleanupFn = std::function<void(const std::string& topic)>;

  static constexpr std::chrono::seconds kDefaultGracePeriod{300};

  explicit WatchManager(TimerQueue& timers, Clock::Duration grace_period = kDefaultGracePeriod);
  WatchManager(const WatchManager&) = delete;
  WatchManager& operator=(const WatchManager&) = delete;

  // The cap on watches, applied at the next start of a new watch; 0 or less
  // means none. Only watches in their grace period are ever evicted.
  void SetMaxWatches(int cap);
  void SetOnCleanup(CleanupFn callback);

  // Takes one reference on the topic. When it has a watch (held or in its
  // grace period) the reference joins it and the result is true. Otherwise
  // `start` runs, under the lock, with a new context; its error is returned
  // (the context then cancelled, nothing recorded), else the watch is
  // recorded, unheld watches over the cap are evicted (the callback runs for
  // each before this returns) and the result is false.
  Result<bool> StartWatch(const std::string& topic, const StartFn& start);
  // Gives back one reference; at zero the grace period starts. A topic
  // without a watch, or one released more often than taken, is left alone
  // (a stray grace period is cancelled).
  void StopWatch(const std::string& topic);
  bool HasWatch(const std::string& topic);
  // Stops at once every unheld watch whose topic begins with `prefix`, and
  // cancels the grace periods of such topics; returns the stopped topics
  // (no defined order). No callback runs.
  std::vector<std::string> StopAllPrefix(const std::string& prefix);
  // The topics whose watch `match` accepts and nobody holds: stopped as by
  // StopAllPrefix. No callback runs.
  std::vector<std::string> StopAllMatching(const std::function<bool(const std::string& topic)>& match);
  // When the topic has no watch: runs `fn` under the lock and returns true;
  // otherwise false without running it.
  bool CleanupIfNotWatching(const std::string& topic, const std::function<void()>& fn);
  // Cancels every grace period and every watch and empties the table. No
  // callback runs; the watches' work is not waited for.
  void Shutdown();

  // Holders of the topic's watch; -1 without a watch (diagnostics, tests).
  int RefCount(const std::string& topic);

 private:
  struct WatchRef {
    Context ctx;  // cancelled to stop the watch
    int ref_count = 0;
    uint64_t generation = 1;
    uint64_t last_active = 0;
  };
  struct PendingCleanup {
    uint64_t id = 0;
    uint64_t timer = 0;
  };

  // REQUIRES: mu_ held.
  void CancelPendingLocked(const std::string& topic);
  std::vector<std::string> EvictOverCapLocked();
  void RunCleanupCallbacks(const CleanupFn& callback, const std::vector<std::string>& topics);
  void GraceEnded(const std::string& topic, uint64_t id, uint64_t generation);

  TimerQueue& timers_;
  const Clock::Duration grace_period_;
  std::mutex mu_;
  std::unordered_map<std::string, WatchRef> watches_;
  std::unordered_map<std::string, PendingCleanup> pending_cleanups_;
  CleanupFn on_cleanup_;
  int max_watches_ = 0;
  uint64_t active_seq_ = 0;
};

}  // namespace halcyra::watcher
