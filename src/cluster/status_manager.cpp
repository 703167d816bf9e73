/*
 * Keeps a recent status of the listed clusters by probing them in the background. A single loop
 * thread wakes on each tick, picks the cluster that is most overdue and hands it to a free slot,
 * whose thread asks for the status and stores it with its time. Readers get shared pointers to
 * immutable statuses, filtered by age, while RefreshCluster asks at once in the caller's thread.
 * One lock, mu_, guards the tables and is never held during a call to k8s_. Stop ends the loop and
 * the probes for good: a stopped manager can't be started again.
 */
#include "cluster/status_manager.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "runtime/crash_guard.h"
#include "logger/logger.h"

namespace halcyra::cluster {

std::shared_ptr<StatusManager> StatusManager::NewStatusManager(std::shared_ptr<k8s::Interface> k8s, Clock& clock) {
  return std::shared_ptr<StatusManager>(new StatusManager(std::move(k8s), clock));
}

StatusManager::StatusManager(std::shared_ptr<k8s::Interface> k8s, Clock& clock)
    : k8s_(std::move(k8s)), clock_(clock) {}

StatusManager::~StatusManager() { Stop(); }

void StatusManager::SetActiveCheck(std::function<bool()> check) {
  std::unique_lock lock(mu_);
  active_ = std::move(check);
}

// Only the first call has an effect, and none has after Stop. The thread uses `this` without
// owning it, which holds because the destructor calls Stop and so joins the thread before the
// members go.
void StatusManager::Start(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  run_ = Context::WithCancel(ctx);
  task_ = std::jthread([this, run = run_] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] Status manager: %v", "panic in status manager: %v", [&] { Run(run); });
  });
}

// The lock is released before the joins, because the loop and the probes take mu_ themselves and
// could never finish while it was held here.
void StatusManager::Stop() {
  Context run = Context::Background();
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    run = run_;
  }
  // Cancelling must come before joining: it ends the loop's wait for the next tick and tells
  // running probes to stop.
  run.Cancel();
  // The loop goes first because it is what starts slot threads. Once it has ended, no slot can
  // change while the others are joined.
  if (task_.joinable()) task_.join();
  for (Slot& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

size_t StatusManager::ProbesInFlight() const {
  std::shared_lock lock(mu_);
  return in_flight_.size();
}

void StatusManager::Run(const Context& ctx) {
  // Ticks stand on a fixed 2 s grid from the start. A step that runs past one
  // or more ticks is followed by the next tick still ahead: missed ticks are
  // not made up, and steps never overlap.
  Clock::SteadyTime next_tick = clock_.SteadyNow();
  for (;;) {
    RefreshNextCluster(ctx);
    // With a 2 s tick, a step that starts at 0 s and ends at 5 s moves next_tick from 2 s to 6 s.
    // One that ends at exactly 4 s also waits for 6 s, since a tick equal to `now` counts as
    // missed.
    next_tick += kStatusTick;
    const Clock::SteadyTime now = clock_.SteadyNow();
    while (next_tick <= now) next_tick += kStatusTick;
    if (!clock_.WaitUntil(ctx, next_tick)) return;
  }
}

void StatusManager::RefreshNextCluster(const Context& ctx) {
  std::function<bool()> active;
  {
    std::shared_lock lock(mu_);
    // Copied so that the check runs without mu_: it may be slow or call back into this manager.
    active = active_;
  }
  if (active && !active()) return;

  auto clusters = k8s_->ListClusters();
  // A failed or empty listing ends the step before the clean-up below, so a passing failure does
  // not wipe the stored statuses.
  if (!clusters || clusters->empty()) return;

  const Clock::SteadyTime now = clock_.SteadyNow();
  std::optional<std::string> pick;
  Slot* slot = nullptr;
  {
    std::unique_lock lock(mu_);
    Clock::SteadyTime pick_due{};
    for (const k8s::ClusterInfo& c : *clusters) {
      if (in_flight_.contains(c.name)) continue;  // its probe still runs
      // A cluster never probed is due at once.
      Clock::SteadyTime due = Clock::SteadyTime::min();
      // Due time is the last refresh plus the base interval plus any backoff, so unhealthy
      // clusters are probed less often.
      if (auto last = last_refresh_.find(c.name); last != last_refresh_.end()) {
        auto backoff = backoff_.find(c.name);
        due = last->second + (backoff == backoff_.end() ? Clock::Duration::zero() : backoff->second) +
              kStatusBaseInterval;
      }
      // `!pick` admits the first candidate, as pick_due means nothing until then. The strict
      // comparison keeps the earlier one on a tie, so clusters never probed are taken in list
      // order.
      if (!pick || due < pick_due) {
        pick = c.name;
        pick_due = due;
      }
    }

    auto listed = [&](const std::string& name) {
      return std::any_of(clusters->begin(), clusters->end(),
                         [&](const k8s::ClusterInfo& c) { return c.name == name; });
    };
    // Clusters gone from the list lose their status along with their refresh time and backoff, so
    // one that comes back is due at once. This runs even when no probe is due.
    for (auto it = statuses_.begin(); it != statuses_.end();) {
      if (listed(it->first)) {
        ++it;
        continue;
      }
      last_refresh_.erase(it->first);
      backoff_.erase(it->first);
      it = statuses_.erase(it);
    }

    if (!pick || pick_due > now) return;
    for (Slot& s : slots_) {
      // A slot is free when it was never used or when its last probe has left in_flight_.
      if (s.cluster.empty() || !in_flight_.contains(s.cluster)) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) return;  // every slot busy: the pick waits for a later tick
    // Both marks are set under the same lock as the choice, before the thread exists. The interval
    // thus counts from the start of a probe, also when that probe yields no status.
    last_refresh_[*pick] = now;
    in_flight_.insert(*pick);
  }

  if (slot->thread.joinable()) slot->thread.join();  // its probe has ended
  slot->cluster = *pick;
  slot->thread = std::jthread([this, ctx, cluster = *pick] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] Status manager: %v", "panic in status manager: %v", [&] { Probe(ctx, cluster); });
  });
}

void StatusManager::Probe(const Context& ctx, const std::string& cluster) {
  // The destructor clears the in-flight mark on every way out, exceptions included; otherwise the
  // cluster would never be picked again and its slot would stay busy. It runs after Store has
  // returned, so the two don't take mu_ at once.
  struct Done {
    StatusManager* self;
    const std::string& cluster;
    ~Done() {
      std::unique_lock lock(self->mu_);
      self->in_flight_.erase(cluster);
    }
  } done{this, cluster};
  auto status = k8s_->GetClusterStatus(ctx, cluster);
  // A probe cut short by Stop describes the stop, not the cluster.
  if (!status || ctx.Done()) return;
  Store(cluster, std::move(*status));
}

// Each result becomes a new immutable object, so a reader holding the previous one is not
// disturbed when it is replaced.
SharedClusterStatus StatusManager::Store(const std::string& cluster, k8s::ClusterStatus status) {
  const bool healthy = status.healthy;
  auto shared = std::make_shared<const k8s::ClusterStatus>(std::move(status));
  std::unique_lock lock(mu_);
  statuses_[cluster] = StoredStatus{shared, clock_.SteadyNow()};
  if (healthy) {
    backoff_.erase(cluster);
  } else {
    Clock::Duration previous = Clock::Duration::zero();
    if (auto it = backoff_.find(cluster); it != backoff_.end()) previous = it->second;
    // Doubling starts from zero, which the clamp lifts to the minimum: successive unhealthy
    // results give the minimum, twice that, four times that and so on up to the maximum.
    backoff_[cluster] = std::clamp<Clock::Duration>(previous * 2, kStatusMinBackoff, kStatusMaxBackoff);
  }
  return shared;
}

std::map<std::string, SharedClusterStatus> StatusManager::GetAllStatuses() const {
  return GetStatusesYoungerThan(Clock::Duration::max());
}

SharedClusterStatus StatusManager::GetStatus(const std::string& cluster) const {
  return GetStatusYoungerThan(cluster, Clock::Duration::max());
}

std::map<std::string, SharedClusterStatus> StatusManager::GetStatusesYoungerThan(Clock::Duration max_age) const {
  const Clock::SteadyTime now = clock_.SteadyNow();
  std::map<std::string, SharedClusterStatus> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, stored] : statuses_) {
    // The limit is exclusive: with a max_age of 5 s, a status stored at 10 s is left out from 15 s
    // on.
    if (now - stored.stored_at < max_age) out.emplace_hint(out.end(), name, stored.status);
  }
  return out;
}

// Null covers both a cluster without a stored status and one whose status is too old.
SharedClusterStatus StatusManager::GetStatusYoungerThan(const std::string& cluster, Clock::Duration max_age) const {
  const Clock::SteadyTime now = clock_.SteadyNow();
  std::shared_lock lock(mu_);
  auto it = statuses_.find(cluster);
  if (it == statuses_.end() || now - it->second.stored_at >= max_age) return nullptr;
  return it->second.status;
}

// A failed listing counts as not listed.
bool StatusManager::Listed(const std::string& cluster) const {
  auto clusters = k8s_->ListClusters();
  return clusters && std::any_of(clusters->begin(), clusters->end(),
                                 [&](const k8s::ClusterInfo& c) { return c.name == cluster; });
}

SharedClusterStatus StatusManager::RefreshCluster(const std::string& cluster) {
  // Names come from clients: keeping state for names the list does not
  // know would let any client grow the tables without bound.
  const bool listed = Listed(cluster);
  if (listed) {
    // Recorded before the call, so the loop counts its interval from now. Dropping the backoff
    // means an unhealthy answer starts again from the minimum delay.
    std::unique_lock lock(mu_);
    last_refresh_[cluster] = clock_.SteadyNow();
    backoff_.erase(cluster);
  }
  auto status = k8s_->GetClusterStatus(Context::Background(), cluster);
  if (!status) return nullptr;
  // The caller still gets the answer for an unlisted name, but nothing about it is kept.
  if (!listed) return std::make_shared<const k8s::ClusterStatus>(std::move(*status));
  return Store(cluster, std::move(*status));
}

}  // namespace halcyra::cluster
