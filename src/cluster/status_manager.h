// StatusManager: the last known health of every cluster.
//
// One background task (a std::jthread owned by the manager) runs a step every
// 2 s: while somebody listens (the active check), it lists the clusters,
// forgets the statuses of clusters no longer listed, and starts a probe of
// the one cluster not being probed whose next probe is due first. Probes run
// on threads of their own, at most kStatusMaxProbes at once, each bounded by
// the probe's own deadline, so a cluster that hangs holds only its own slot,
// never the tick. A healthy cluster is due 30 s after
// its last probe began; a failing one waits a back-off on top of that, 30 s
// doubling up to 300 s. RefreshCluster probes at once and resets the
// back-off. Statuses live in memory only, and only for listed clusters: a
// name the cluster list does not know is probed on request and answered,
// but nothing is kept for it.
//
// Thread-safe. Stored statuses are shared records that are never changed
// (a probe stores a new one). Lifetime: Stop (or the destructor) ends the
// task and waits for it; statuses stay readable afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "cluster/status_manager_interface.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/shared_mutex.h"
#include "k8s/interface.h"

namespace halcyra::cluster {

inline constexpr std::chrono::seconds kStatusTick{2};
inline constexpr std::chrono::seconds kStatusBaseInterval{30};
inline constexpr std::chrono::seconds kStatusMinBackoff{30};
inline constexpr std::chrono::seconds kStatusMaxBackoff{300};
inline constexpr size_t kStatusMaxProbes = 4;

class StatusManager : public StatusManagerInterface {
 public:
  // Empty tables, no active check, not started. REQUIRES: `k8s` is not null.
  // `clock` paces the tick and measures due times; it must outlive the
  // manager.
  static std::shared_ptr<StatusManager> NewStatusManager(std::shared_ptr<k8s::Interface> k8s,
                                                         Clock& clock = SystemClock());
  // Stop().
  ~StatusManager() override;
  StatusManager(const StatusManager&) = delete;
  StatusManager& operator=(const StatusManager&) = delete;

  // Whether anybody is listening; while it returns false a step does
  // nothing. Called on the background task with no lock held.
  void SetActiveCheck(std::function<bool()> check);

  // Starts the background task and returns at once; its first step runs at
  // once. The task ends when `ctx` ends or Stop runs. Later calls, and calls
  // after Stop, do nothing.
  void Start(const Context& ctx);
  // Ends the background task and its probes (a probe in flight is cancelled
  // and dropped) and waits for them. Idempotent.
  void Stop();

  // Background probes running now (tests).
  size_t ProbesInFlight() const;

  std::map<std::string, SharedClusterStatus> GetAllStatuses() const override;
  SharedClusterStatus GetStatus(const std::string& cluster) const override;
  // Ages are measured on the manager's clock from the moment of the store.
  std::map<std::string, SharedClusterStatus> GetStatusesYoungerThan(Clock::Duration max_age) const override;
  SharedClusterStatus GetStatusYoungerThan(const std::string& cluster, Clock::Duration max_age) const override;
  // For a listed cluster: resets its back-off, probes it, stores and returns
  // the status. Any other name is only probed.
  SharedClusterStatus RefreshCluster(const std::string& cluster) override;

 private:
  StatusManager(std::shared_ptr<k8s::Interface> k8s, Clock& clock);

  void Run(const Context& ctx);
  // One step of the background task.
  void RefreshNextCluster(const Context& ctx);
  // The body of a probe slot's thread.
  void Probe(const Context& ctx, const std::string& cluster);
  // Stores the status; a healthy one clears the back-off, an unhealthy one
  // doubles it within [30 s, 300 s].
  SharedClusterStatus Store(const std::string& cluster, k8s::ClusterStatus status);

  // Whether the cluster list holds `cluster` (false when it cannot be read).
  bool Listed(const std::string& cluster) const;

  struct StoredStatus {
    SharedClusterStatus status;
    Clock::SteadyTime stored_at;
  };

  const std::shared_ptr<k8s::Interface> k8s_;
  Clock& clock_;

  mutable SharedMutex mu_;  // guards the three tables, active_, started_, stopped_, run_ and in_flight_
  std::map<std::string, StoredStatus> statuses_;
  std::map<std::string, Clock::SteadyTime> last_refresh_;  // start of the last probe begun
  std::map<std::string, Clock::Duration> backoff_;         // absent: none
  std::function<bool()> active_;
  bool started_ = false;
  bool stopped_ = false;

  std::set<std::string> in_flight_;  // clusters a background probe runs for

  Context run_ = Context::Background();  // the background task's context; Stop cancels it
  std::jthread task_;  // the background task; joined by Stop
  // Probe threads, started by the task (the only one touching this array
  // until Stop joins them); a slot is free when its cluster left in_flight_.
  struct Slot {
    std::jthread thread;
    std::string cluster;
  };
  std::array<Slot, kStatusMaxProbes> slots_;
};

}  // namespace halcyra::cluster
