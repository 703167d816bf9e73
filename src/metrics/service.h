// Service: the one front to a cluster's metric sources. The metrics routes
// and the metric streams of the channel reach sources only through it.
//
// It holds a fixed table of providers ("prometheus", "mimir",
// "metrics-server"),
// chooses the provider of a query, runs every detection at once, forwards
// installation requests and, as a listener of the invalidation bus, drops
// the "metrics:" cache entries when pods change (at most once every 2 s).
//
// Thread-safe: the provider table is written only while the service is
// built (and by RegisterProvider before it is shared). Lifetime: one per
// process; it unsubscribes from the bus when destroyed (the bus must
// outlive it).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/invalidation.h"
#include "common/clock.h"
#include "k8s/interface.h"
#include "metrics/mimir.h"
#include "metrics/prometheus.h"
#include "metrics/provider.h"

namespace halcyra::metrics {

inline constexpr std::string_view kDefaultInstallNamespace = "halcyra-monitoring";

struct ServiceOptions {
  Clock* clock = nullptr;  // null: the system clock (the 2 s window of OnInvalidate)
  PrometheusProviderOptions prometheus;
  MimirProviderOptions mimir;
};

class Service : public cache::InvalidationListener {
 public:
  using Options = ServiceOptions;

  // Fills the table ("prometheus", "mimir", then "metrics-server"; the
  // first two start their pool tasks) and subscribes to `bus` when given.
  static std::shared_ptr<Service> NewService(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache,
                                             std::shared_ptr<cache::InvalidationBus> bus, Options options = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The registered names, in no fixed order.
  std::vector<std::string> GetAvailableProviders() const;
  // Every provider's detection at once; a failed one shows as {name, found
  // false}. Never fails.
  std::map<std::string, ProviderInfo> DetectAllProviders(const std::string& cluster) const;
  // "provider %s not registered" for a name not in the table.
  Result<ProviderInfo> DetectProvider(const std::string& cluster, const std::string& provider) const;
  // An empty namespace means "halcyra-monitoring".
  Status InstallProvider(const std::string& cluster, const std::string& provider, const std::string& ns) const;
  // With no provider named: the first installed of "prometheus", "mimir",
  // "metrics-server" ("no metrics provider found in cluster" when none).
  // Provider errors pass through unchanged.
  Result<MetricResponse> QueryMetrics(const Context& ctx, const std::string& cluster, const std::string& provider,
                                      const MetricQuery& query) const;
  // Per-pod series: through "mimir" when it is detected (its result as it
  // is, no fall-back), else through "prometheus" ("provider is not
  // PrometheusProvider", "prometheus provider not registered").
  Result<WorkloadMetricResponse> QueryWorkloadMetrics(const Context& ctx, const std::string& cluster,
                                                      const WorkloadMetricQuery& query) const;
  // The detection of "prometheus", else of "metrics-server", the first
  // found ("no working metrics provider found").
  Result<ProviderInfo> GetWorkingProvider(const std::string& cluster) const;
  // Hand the lookups of the stored settings to the "mimir" entry when it is
  // a MimirProvider; otherwise nothing. REQUIRES: the service is not shared
  // yet.
  void SetMimirTenantLookup(MimirProvider::TenantLookup lookup) const;
  void SetMimirServiceLookup(MimirProvider::ServiceLookup lookup) const;
  // The "mimir" entry when it is a MimirProvider, else null.
  std::shared_ptr<MimirProvider> MimirProviderForDiscovery() const;
  // REQUIRES: the service is not shared yet.
  void RegisterProvider(const std::string& name, std::shared_ptr<Provider> provider);

  // Clears every "metrics:" cache entry for an empty key or one holding
  // "pods" or "items:", at most once every 2 s (one compare-and-swap decides
  // among racing callers).
  void OnInvalidate(std::string_view key) override;

  std::shared_ptr<Provider> ProviderNamed(const std::string& name) const;

 private:
  Service(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache,
          std::shared_ptr<cache::InvalidationBus> bus, Clock& clock);

  const std::shared_ptr<k8s::Interface> k8s_;
  const std::shared_ptr<cache::Cache> cache_;
  const std::shared_ptr<cache::InvalidationBus> invalidation_bus_;
  Clock& clock_;
  std::map<std::string, std::shared_ptr<Provider>> providers_;
  std::atomic<int64_t> last_cache_clear_{0};  // Unix nanoseconds of the last clearing
};

}  // namespace halcyra::metrics
