// MimirProvider: an in-cluster Mimir, found by the names of its HTTP entry
// Services and reached through a pooled pod port-forward, with tenants.
//
// Candidates: every Service whose lower-cased name holds "mimir", ranked
// mimir-nginx* (3), mimir-gateway* (2), mimir-query-frontend* (1), any
// other (0); equal ranks keep the listing order. The list is cached 60 s
// under "mimir-candidates:<cluster>", the detection (the first candidate,
// or not found) 30 minutes under "mimir-info:<cluster>". A stored choice of
// Service (the service lookup) picks among the candidates only and is read
// anew on every detection.
//
// Pool: one forward per (cluster, namespace, Service) to the first Running
// pod behind the Service's selector, each with its own HTTP client (no
// proxy, 5 s per request, 1 s to connect). When a request through an entry
// gets no answer at all, the entry is dropped and its forward stopped, so
// the next query opens a new one. Two background tasks on the injected
// clock: every minute entries unused for more than 10 minutes are stopped;
// every 2 minutes every entry gets a buildinfo probe (its lock held for it)
// that does not count as a use.
//
// Requests: range queries under "/prometheus" with "X-Scope-OrgID" when the
// tenant lookup gives a non-empty tenant. Names are checked and quoted
// (promql.h) before any request; a tenant holding CR, LF or NUL is never
// sent (a stored one fails the request, a hint is no candidate).
//
// Thread-safe; the lookups are set once before the provider is shared.
// Lifetime: the destructor stops and joins the background tasks; pooled
// forwards stay with the cluster access object.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "cache/cache.h"
#include "common/clock.h"
#include "common/context.h"
#include "k8s/interface.h"
#include "kube/transport/transport.h"
#include "metrics/prometheus.h"
#include "metrics/provider.h"

namespace halcyra::metrics {

// The timing and the engine of a MimirProvider (tests shorten them).
struct MimirProviderOptions {
  Clock* clock = nullptr;              // null: the system clock
  kube::CurlEngine* engine = nullptr;  // null: the process's engine
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds pause_after_create{100};
  std::chrono::seconds service_list_timeout{20};
  std::chrono::seconds pod_lookup_timeout{10};
  // Off, the sweep and the keep-alive run only when their passes are called.
  bool background_tasks = true;
};

class MimirProvider : public Provider {
 public:
  using Options = MimirProviderOptions;
  using TenantLookup = std::function<std::string(const std::string& cluster)>;
  // (namespace, service) of the cluster's stored choice.
  using ServiceLookup = std::function<std::pair<std::string, std::string>(const std::string& cluster)>;

  static constexpr std::chrono::minutes kSweepPeriod{1};
  static constexpr std::chrono::minutes kIdleLimit{10};
  static constexpr std::chrono::minutes kKeepAlivePeriod{2};
  static constexpr std::chrono::seconds kCandidatesTTL{60};
  static constexpr int32_t kDefaultRemotePort = 8080;

  // Starts the idle sweep and then the keep-alive task.
  static std::shared_ptr<MimirProvider> NewMimirProvider(std::shared_ptr<k8s::Interface> k8s,
                                                        std::shared_ptr<cache::Cache> cache, Options options = {});
  ~MimirProvider() override;
  MimirProvider(const MimirProvider&) = delete;
  MimirProvider& operator=(const MimirProvider&) = delete;

  // REQUIRES: called before the provider is shared. The functions must be
  // safe to call from any task at once.
  void SetTenantLookup(TenantLookup lookup);
  void SetServiceLookup(ServiceLookup lookup);

  // The stored choice when it names a candidate, else the cached detection.
  Result<ProviderInfo> Detect(const std::string& cluster) override;
  std::string GetName() const override { return "mimir"; }
  // Always "mimir installation is not supported - please install via Helm
  // chart: helm install mimir grafana/mimir-distributed".
  Status Install(const std::string& cluster, const std::string& ns) override;
  // Texts: "mimir not detected in cluster", "failed to get port forward:
  // %w", "failed to query mimir: %w", "failed to read response: %w", "mimir
  // returned http %d: %s", "mimir returned non-JSON response (content-type
  // %q)", "mimir returned unexpected response", "mimir query failed: %s -
  // %s", "invalid mimir tenant %q: ...", and the name checks of promql.h.
  Result<MetricResponse> QueryMetrics(const Context& ctx, const std::string& cluster,
                                      const MetricQuery& query) override;
  // One series per pod (the later of two series of one pod wins); no pods
  // answer {} without touching the cluster.
  Result<WorkloadMetricResponse> QueryWorkloadMetrics(const Context& ctx, const std::string& cluster,
                                                      const WorkloadMetricQuery& query);
  // The ranked candidate list (cached 60 s). Texts: "failed to get cluster
  // client: %w", "failed to list services: %w".
  Result<std::vector<ProviderInfo>> DetectAllMimirServices(const std::string& cluster);
  // The tenants that hold data: hints, then the distributor's user stats,
  // else fallbacks, each probed in order. Texts: "mimir not detected in
  // cluster", "failed to get mimir port forward: %w".
  Result<std::vector<std::string>> DiscoverTenants(const Context& ctx, const std::string& cluster,
                                                   const std::vector<std::string>& hints);

  // ----- the pieces, for tests

  // 3, 2, 1 or 0 by the lower-cased name's prefix; -1: no candidate.
  static int candidatePriority(std::string_view service_name);
  // The pod port of a candidate from the Service's spec.ports (0: none).
  static int32_t pickMimirPort(const boost::json::value& ports);
  static std::string buildPromQuery(const MetricQuery& query);
  static std::string buildWorkloadPromQuery(const std::string& ns, const std::string& pod_pattern,
                                            const std::string& metric_type);
  // The distinct non-empty "userID" values of a user-stats list, in order.
  static std::vector<std::string> parseUserStatsTenants(std::string_view body);
  // The text after the last "/"; the whole name without one or ending in it.
  static std::string lastSegment(const std::string& name);
  // Whether `tenant` can go into the tenant header (no CR, LF or NUL).
  static bool isSendableTenant(std::string_view tenant);

  // The first Running pod (of at most 5) behind the Service's selector;
  // empty when none or on any failure.
  std::string findMimirPod(const std::string& cluster, const std::string& ns, const std::string& service);
  Result<std::shared_ptr<PortForwardInfo>> getOrCreatePortForward(const std::string& cluster,
                                                                  const ProviderInfo& candidate);
  static std::string PoolKey(const std::string& cluster, const ProviderInfo& candidate);

  // One pass of each background task (the tasks run these on their period).
  void cleanupUnusedPortForwardsOnce();
  void keepAlivePortForwardsOnce();

  size_t PoolSize() const;
  std::shared_ptr<PortForwardInfo> PoolEntry(const std::string& key) const;

 private:
  MimirProvider(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache, Options options);
  void Start();
  Result<std::shared_ptr<const std::vector<ProviderInfo>>> mimirCandidates(const std::string& cluster);
  Result<std::vector<ProviderInfo>> mimirCandidatesUncached(const std::string& cluster);
  std::optional<ProviderInfo> findCandidate(const std::string& cluster, const std::string& ns,
                                            const std::string& service);
  // The tenant header of the cluster's requests (none for an empty tenant).
  Result<kube::HttpHeaders> TenantHeaders(const std::string& cluster) const;
  // One range query through the cluster's detected Mimir; the body of a
  // 2xx JSON answer.
  Result<RangeAnswer> RunRangeQuery(const Context& ctx, const std::string& cluster, const std::string& expression,
                                    const std::string& time_range, const std::string& step, const std::string& unit,
                                    bool first_only);
  std::vector<std::string> enumerateTenants(const Context& ctx, const PortForwardInfo& entry);
  bool probeTenant(const Context& ctx, const PortForwardInfo& entry, const std::string& tenant);
  // Drops the entry (when still pooled under `key`) and stops its forward.
  void DropEntry(const std::string& key, const std::shared_ptr<PortForwardInfo>& entry);
  void PeriodicTask(std::chrono::nanoseconds period, void (MimirProvider::*pass)());

  const std::shared_ptr<k8s::Interface> k8s_;
  const std::shared_ptr<cache::Cache> cache_;
  const Options options_;
  Clock& clock_;
  kube::CurlEngine& engine_;
  TenantLookup tenant_lookup_;
  ServiceLookup service_lookup_;

  mutable std::mutex pool_mu_;
  std::map<std::string, std::shared_ptr<PortForwardInfo>> port_forward_pool_;
  std::atomic<uint64_t> pool_serial_{0};

  Context stop_ = Context::WithCancel(Context::Background());
  std::vector<std::thread> tasks_;  // the sweep and the keep-alive; joined by the destructor
};

}  // namespace halcyra::metrics
