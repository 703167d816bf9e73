// Provider: the contract of one metric source of a cluster (an in-cluster
// Prometheus, the metrics API). The metrics service reaches sources only
// through it.
//
// Implementations are thread-safe: any number of calls for the same or
// different clusters may run at once. Calls block (they reach clusters):
// make them from worker threads.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "metrics/types.h"

namespace halcyra::metrics {

// Every detection is kept this long per cluster (not-found answers too;
// failures are not kept).
inline constexpr std::chrono::minutes kDetectionTTL{30};

class Provider {
 public:
  virtual ~Provider() = default;

  // Whether the source runs in the cluster and where, through the cache
  // under "<name>-info:<cluster>".
  virtual Result<ProviderInfo> Detect(const std::string& cluster) = 0;
  virtual std::string GetName() const = 0;
  // Installs the source into the cluster, or refuses with an error.
  virtual Status Install(const std::string& cluster, const std::string& ns) = 0;
  // Detect without error and found.
  bool IsInstalled(const std::string& cluster) {
    auto info = Detect(cluster);
    return info && info->found;
  }
  // One series of one pod or node. `ctx` bounds the requests it makes.
  virtual Result<MetricResponse> QueryMetrics(const Context& ctx, const std::string& cluster,
                                              const MetricQuery& query) = 0;
};

}  // namespace halcyra::metrics
