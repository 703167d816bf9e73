// StatusManagerInterface: what the HTTP handler object reads of the cluster
// status manager (status_manager.h implements it; the HTTP handler object holds it).
//
// Statuses are handed out as shared records that are never changed after
// they were stored (a new probe stores a new record), so callers encode them
// without a lock. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "k8s/interface.h"

namespace halcyra::cluster {

using SharedClusterStatus = std::shared_ptr<const k8s::ClusterStatus>;

class StatusManagerInterface {
 public:
  virtual ~StatusManagerInterface() = default;

  // A new map from cluster name to the last stored status of every cluster
  // the manager knows.
  virtual std::map<std::string, SharedClusterStatus> GetAllStatuses() const = 0;
  // The last stored status of the cluster; null when there is none yet.
  virtual SharedClusterStatus GetStatus(const std::string& cluster) const = 0;
  // The same two, limited to statuses stored less than `max_age` ago: an
  // older one is no answer to a query that wants the cluster as it is now.
  virtual std::map<std::string, SharedClusterStatus> GetStatusesYoungerThan(
      std::chrono::steady_clock::duration max_age) const = 0;
  virtual SharedClusterStatus GetStatusYoungerThan(const std::string& cluster,
                                                   std::chrono::steady_clock::duration max_age) const = 0;
  // Probes the cluster now on the caller's thread and returns the status
  // (null when the probe call itself failed). The status is stored only for
  // a cluster that the cluster list knows; any other name is probed and
  // answered, and leaves nothing behind.
  virtual SharedClusterStatus RefreshCluster(const std::string& cluster) = 0;
};

}  // namespace halcyra::cluster
