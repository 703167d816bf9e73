// MetricsServerProvider: the cluster's resource metrics API
// (metrics.k8s.io/v1beta1). It knows only present usage: a query answers one
// point, the CPU (millicores) or memory (bytes) of a pod's containers summed
// now; no history, nodes, disk or network, and it installs nothing.
//
// Detection: the group "metrics.k8s.io" in the server's group list and a
// one-item list of its node metrics within 5 s; the answer (found or not) is
// cached 30 minutes under "metrics-server-info:<cluster>". A cluster that
// could not be reached at all (no client, or no group list) is answered not
// found without caching, so it is found once it answers.
//
// Thread-safe; stateless apart from the cache.
#pragma once

#include <memory>
#include <string>

#include "cache/cache.h"
#include "k8s/interface.h"
#include "metrics/provider.h"

namespace halcyra::metrics {

class MetricsServerProvider : public Provider {
 public:
  MetricsServerProvider(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache,
                        std::chrono::milliseconds connectivity_timeout = std::chrono::seconds(5));

  // Never an error: every failure is {type, found false}.
  Result<ProviderInfo> Detect(const std::string& cluster) override;
  std::string GetName() const override { return "metrics-server"; }
  // Always "metrics-server installation not supported - please install via
  // Helm or kubectl".
  Status Install(const std::string& cluster, const std::string& ns) override;
  // Texts: "failed to get dynamic client: %w", "failed to get pod metrics:
  // %w", "no container metrics found".
  Result<MetricResponse> QueryMetrics(const Context& ctx, const std::string& cluster,
                                      const MetricQuery& query) override;

  // Quantities with every suffix the API machinery reads, fractions kept;
  // an unreadable text counts 0.
  static double parseCPU(std::string_view quantity);     // millicores
  static double parseMemory(std::string_view quantity);  // bytes

  Status verifyConnectivity(const std::string& cluster);

 private:
  const std::shared_ptr<k8s::Interface> k8s_;
  const std::shared_ptr<cache::Cache> cache_;
  const std::chrono::milliseconds connectivity_timeout_;
};

}  // namespace halcyra::metrics
