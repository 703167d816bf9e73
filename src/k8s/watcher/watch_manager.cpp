/*
 * Counts the holders of each topic and cancels a topic's context once nobody has wanted it for
 * long enough. StopWatch moves a topic from held to pending when its count reaches zero; from
 * there StartWatch takes it back, or GraceEnded, eviction, a stop-all call or Shutdown removes it.
 * Watches and pending clean-ups are two maps under one mutex, and a path that removes a watch
 * removes its pending entry too. Clean-up callbacks are copied under the lock and run after it is
 * released.
 */
#include "k8s/watcher/watch_manager.h"

#include <atomic>
#include <limits>

#include "common/time.h"
#include "logger/logger.h"
#include "runtime/crash_guard.h"

namespace halcyra::watcher {
namespace {

// Clean-up ids are unique across every manager of the process.
std::atomic<uint64_t> g_cleanup_ids{0};

// Runs the callback; a throw is logged with the topic and the next one goes on.
void GuardedCallback(const WatchManager::CleanupFn& callback, const std::string& topic, std::string_view what) {
  try {
    callback(topic);
  } catch (...) {
    logger::Logf("k8s watcher: panic in {} callback for {}: {}", what, topic, CurrentExceptionText());
  }
}

}  // namespace

WatchManager::WatchManager(TimerQueue& timers, Clock::Duration grace_period)
    : timers_(timers), grace_period_(grace_period) {}

void WatchManager::SetMaxWatches(int cap) {
  std::lock_guard lock(mu_);
  max_watches_ = cap;
}

void WatchManager::SetOnCleanup(CleanupFn callback) {
  std::lock_guard lock(mu_);
  on_cleanup_ = std::move(callback);
}

// Erasing the entry is what makes this reliable. TimerQueue::Cancel does nothing for a function
// that has already begun and may be waiting for mu_; GraceEnded then finds no entry with its id
// and returns.
void WatchManager::CancelPendingLocked(const std::string& topic) {
  auto it = pending_cleanups_.find(topic);
  if (it == pending_cleanups_.end()) return;
  timers_.Cancel(it->second.timer);
  pending_cleanups_.erase(it);
}

Result<bool> WatchManager::StartWatch(const std::string& topic, const StartFn& start) {
  std::vector<std::string> evicted;
  CleanupFn callback;
  {
    std::lock_guard lock(mu_);
    if (pending_cleanups_.contains(topic)) {
      CancelPendingLocked(topic);
      logger::Logf("k8s watcher: cancelled pending cleanup for {} (re-subscribed)", topic);
    }
    if (auto it = watches_.find(topic); it != watches_.end()) {
      it->second.ref_count++;
      it->second.last_active = ++active_seq_;
      return true;
    }
    Context ctx = Context::WithCancel(Context::Background());
    // Running this under the lock keeps two callers from both starting the same topic: the second
    // waits and then joins the first one's watch.
    if (auto st = start(ctx); !st) {
      ctx.Cancel();
      return std::unexpected(st.error());
    }
    // Recorded with one holder, so the eviction that follows cannot pick the new watch.
    watches_.emplace(topic, WatchRef{ctx, 1, 1, ++active_seq_});
    evicted = EvictOverCapLocked();
    callback = on_cleanup_;
  }
  RunCleanupCallbacks(callback, evicted);
  return false;
}

// Removes the unheld watch with the smallest last_active until the table fits. With a cap of 2,
// held A and D, and unheld B (5) and C (7), B goes first and then C. If only held watches are left
// it stops, and the table stays above the cap.
std::vector<std::string> WatchManager::EvictOverCapLocked() {
  std::vector<std::string> evicted;
  if (max_watches_ <= 0) return evicted;
  while (watches_.size() > static_cast<size_t>(max_watches_)) {
    auto victim = watches_.end();
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->second.ref_count > 0) continue;
      if (victim == watches_.end() || it->second.last_active < victim->second.last_active) victim = it;
    }
    if (victim == watches_.end()) break;
    // Copied because the key dies with the erase below, while the log and the result still need
    // it.
    std::string topic = victim->first;
    CancelPendingLocked(topic);
    victim->second.ctx.Cancel();
    watches_.erase(victim);
    logger::Logf("k8s watcher: evicted grace-pending watch {} early (over cap {})", topic, max_watches_);
    evicted.push_back(std::move(topic));
  }
  return evicted;
}

// The lock is free by now, so a topic may already have been started again when its callback runs;
// CleanupIfNotWatching lets the callback test for that.
void WatchManager::RunCleanupCallbacks(const CleanupFn& callback, const std::vector<std::string>& topics) {
  if (!callback) return;
  for (const auto& topic : topics) GuardedCallback(callback, topic, "eviction");
}

void WatchManager::StopWatch(const std::string& topic) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(topic);
  if (it == watches_.end()) {
    CancelPendingLocked(topic);
    return;
  }
  WatchRef& ref = it->second;
  // At zero the grace period is already running; a surplus release must neither restart it nor
  // take the count below zero.
  if (ref.ref_count <= 0) return;
  if (--ref.ref_count > 0) return;
  // Stamped at the last release, so eviction goes by how long a watch has been without holders.
  ref.last_active = ++active_seq_;
  CancelPendingLocked(topic);
  uint64_t id = ++g_cleanup_ids;
  uint64_t generation = ref.generation;
  // The lock is still held, so even a timer that is due at once waits in GraceEnded until the
  // entry below is recorded.
  uint64_t timer = timers_.After(grace_period_, [this, topic, id, generation] { GraceEnded(topic, id, generation); });
  pending_cleanups_.insert_or_assign(topic, PendingCleanup{id, timer});
  logger::Logf("k8s watcher: scheduling cleanup for {} in {} (id={}, gen={})", topic,
               FormatGoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(grace_period_)), id,
               generation);
}

void WatchManager::GraceEnded(const std::string& topic, uint64_t id, uint64_t generation) {
  CleanupFn callback;
  {
    std::lock_guard lock(mu_);
    auto pending = pending_cleanups_.find(topic);
    // A late timer must not end a newer grace period. If the topic was taken and released again,
    // the entry holds id 8, and the timer with id 7 leaves it alone.
    if (pending == pending_cleanups_.end() || pending->second.id != id) return;
    pending_cleanups_.erase(pending);
    auto it = watches_.find(topic);
    if (it == watches_.end() || it->second.ref_count >= 1 || it->second.generation != generation) {
      logger::Logf("k8s watcher: skipping cleanup for {} (watch restarted)", topic);
      return;
    }
    it->second.ctx.Cancel();
    watches_.erase(it);
    callback = on_cleanup_;
  }
  logger::Logf("k8s watcher: cleaned up {} after grace period", topic);
  if (callback) GuardedCallback(callback, topic, "cleanup");
}

bool WatchManager::HasWatch(const std::string& topic) {
  std::lock_guard lock(mu_);
  return watches_.contains(topic);
}

int WatchManager::RefCount(const std::string& topic) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(topic);
  return it == watches_.end() ? -1 : it->second.ref_count;
}

std::vector<std::string> WatchManager::StopAllPrefix(const std::string& prefix) {
  return StopAllMatching([&prefix](const std::string& topic) { return topic.starts_with(prefix); });
}

std::vector<std::string> WatchManager::StopAllMatching(const std::function<bool(const std::string&)>& match) {
  std::lock_guard lock(mu_);
  std::vector<std::string> stopped;
  for (auto it = watches_.begin(); it != watches_.end();) {
    // `match` runs with the lock held and must not call the manager.
    if (it->second.ref_count > 0 || !match(it->first)) {
      ++it;
      continue;
    }
    CancelPendingLocked(it->first);
    it->second.ctx.Cancel();
    stopped.push_back(it->first);
    it = watches_.erase(it);
  }
  for (auto it = pending_cleanups_.begin(); it != pending_cleanups_.end();) {
    if (!match(it->first)) {
      ++it;
      continue;
    }
    timers_.Cancel(it->second.timer);
    it = pending_cleanups_.erase(it);
  }
  return stopped;
}

bool WatchManager::CleanupIfNotWatching(const std::string& topic, const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  // The lock stays held through `fn`, so no StartWatch can slip in between the test and the
  // clean-up.
  if (watches_.contains(topic)) return false;
  fn();
  return true;
}

void WatchManager::Shutdown() {
  std::lock_guard lock(mu_);
  for (auto& [topic, pending] : pending_cleanups_) timers_.Cancel(pending.timer);
  // A timer function already waiting for the lock finds its entry gone and returns without a
  // callback.
  pending_cleanups_.clear();
  for (auto& [topic, ref] : watches_) ref.ctx.Cancel();
  watches_.clear();
}

}  // namespace halcyra::watcher
