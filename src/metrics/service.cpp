/*
 * Routes metric requests for a cluster to one of several providers held in a table by name.
 * Detection, installation and queries look the provider up and pass its result on, while a query
 * that names no provider first probes the table in a fixed order. The table has no lock, so it
 * must be complete before other threads use the service. Separately, the invalidation bus calls
 * OnInvalidate, which drops cached metrics at a limited rate through one atomic timestamp.
 */
#include "metrics/service.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "metrics/metricsserver.h"
#include "runtime/worker_pool.h"

namespace halcyra::metrics {

std::shared_ptr<Service> Service::NewService(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache,
                                             std::shared_ptr<cache::InvalidationBus> bus, Options options) {
  // The constructor is private, so std::make_shared cannot reach it. The pointers are copied
  // rather than moved because the providers and the subscription below still need them.
  std::shared_ptr<Service> s(new Service(k8s, cache, bus, options.clock ? *options.clock : SystemClock()));
  s->providers_["prometheus"] = PrometheusProvider::NewPrometheusProvider(k8s, cache, options.prometheus);
  s->providers_["mimir"] = MimirProvider::NewMimirProvider(k8s, cache, options.mimir);
  s->providers_["metrics-server"] = std::make_shared<MetricsServerProvider>(k8s, cache);
  if (bus) bus->Subscribe(s.get());
  return s;
}

Service::Service(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache,
                 std::shared_ptr<cache::InvalidationBus> bus, Clock& clock)
    : k8s_(std::move(k8s)), cache_(std::move(cache)), invalidation_bus_(std::move(bus)), clock_(clock) {}

// The bus was given a raw pointer to this object, so the subscription has to end before the
// members are destroyed.
Service::~Service() {
  if (invalidation_bus_) invalidation_bus_->Unsubscribe(this);
}

std::shared_ptr<Provider> Service::ProviderNamed(const std::string& name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

// An existing entry of the same name is replaced. Putting another type under "mimir" turns the two
// lookup setters into no-ops and sends workload queries to "prometheus".
void Service::RegisterProvider(const std::string& name, std::shared_ptr<Provider> provider) {
  providers_[name] = std::move(provider);
}

std::vector<std::string> Service::GetAvailableProviders() const {
  std::vector<std::string> names;
  for (const auto& [name, p] : providers_) names.push_back(name);
  return names;
}

std::map<std::string, ProviderInfo> Service::DetectAllProviders(const std::string& cluster) const {
  std::map<std::string, ProviderInfo> out;
  // Guards out, which the parallel tasks fill. Detect runs before the lock is taken, so slow
  // detections overlap instead of queueing.
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<Provider>>> entries(providers_.begin(), providers_.end());
  (void)ParallelFor(Context::Background(), entries, entries.size(), [&](const auto& entry) {
    auto info = entry.second->Detect(cluster);
    std::lock_guard lock(mu);
    // The map key is the table name, while the type of a failed detection comes from the
    // provider's own GetName.
    out[entry.first] = info ? *info : ProviderInfo::NotFound(entry.second->GetName());
  });
  return out;
}

Result<ProviderInfo> Service::DetectProvider(const std::string& cluster, const std::string& provider) const {
  auto p = ProviderNamed(provider);
  if (!p) return Failf("provider {} not registered", provider);
  return p->Detect(cluster);
}

Status Service::InstallProvider(const std::string& cluster, const std::string& provider, const std::string& ns) const {
  auto p = ProviderNamed(provider);
  if (!p) return Failf("provider {} not registered", provider);
  return p->Install(cluster, ns.empty() ? std::string(kDefaultInstallNamespace) : ns);
}

Result<MetricResponse> Service::QueryMetrics(const Context& ctx, const std::string& cluster,
                                             const std::string& provider, const MetricQuery& query) const {
  std::string name = provider;
  if (name.empty()) {
    // The order is the preference. IsInstalled is false for a failed detection too, so an error at
    // one candidate moves on to the next instead of ending the query. A provider named by the
    // caller skips this probing and is queried directly.
    for (const char* candidate : {"prometheus", "mimir", "metrics-server"}) {
      auto p = ProviderNamed(candidate);
      if (p && p->IsInstalled(cluster)) {
        name = candidate;
        break;
      }
    }
    if (name.empty()) return Fail(Error("no metrics provider found in cluster", ErrorKind::kNotFound));
  }
  auto p = ProviderNamed(name);
  if (!p) return Failf("provider {} not registered", name);
  return p->QueryMetrics(ctx, cluster, query);
}

std::shared_ptr<MimirProvider> Service::MimirProviderForDiscovery() const {
  // The cast gives null both for a missing entry and for one of another type, so callers need a
  // single check.
  return std::dynamic_pointer_cast<MimirProvider>(ProviderNamed("mimir"));
}

void Service::SetMimirTenantLookup(MimirProvider::TenantLookup lookup) const {
  if (auto mimir = MimirProviderForDiscovery()) mimir->SetTenantLookup(std::move(lookup));
}

void Service::SetMimirServiceLookup(MimirProvider::ServiceLookup lookup) const {
  if (auto mimir = MimirProviderForDiscovery()) mimir->SetServiceLookup(std::move(lookup));
}

Result<WorkloadMetricResponse> Service::QueryWorkloadMetrics(const Context& ctx, const std::string& cluster,
                                                             const WorkloadMetricQuery& query) const {
  // Mimir first here: a detected Mimir answers, failure included.
  if (auto mimir = MimirProviderForDiscovery()) {
    // A failed detection is treated like a not-found one and falls through to Prometheus; once
    // Mimir is found, its answer is final.
    if (auto info = mimir->Detect(cluster); info && info->found) return mimir->QueryWorkloadMetrics(ctx, cluster, query);
  }
  auto p = ProviderNamed("prometheus");
  if (!p) return Fail(Error("prometheus provider not registered"));
  auto* prometheus = dynamic_cast<PrometheusProvider*>(p.get());
  if (!prometheus) return Fail(Error("provider is not PrometheusProvider"));
  return prometheus->QueryWorkloadMetrics(ctx, cluster, query);
}

Result<ProviderInfo> Service::GetWorkingProvider(const std::string& cluster) const {
  for (const char* name : {"prometheus", "metrics-server"}) {
    if (auto p = ProviderNamed(name)) {
      if (auto info = p->Detect(cluster); info && info->found) return *info;
    }
  }
  return Fail(Error("no working metrics provider found", ErrorKind::kNotFound));
}

void Service::OnInvalidate(std::string_view key) {
  // An empty key passes the filter and counts as a change to everything.
  if (!key.empty() && key.find("pods") == std::string_view::npos && key.find("items:") == std::string_view::npos) {
    return;
  }
  int64_t last = last_cache_clear_.load();
  int64_t now = clock_.Now().UnixNanos();
  // With the last clearing at 10 s, a key at 11.5 s is dropped, not queued, and one at 12 s clears
  // again. The initial 0 lets the first matching key through.
  if (now - last < 2'000'000'000) return;
  // Callers racing with the same last value all reach this line, but the exchange succeeds for one
  // of them; the others find the timestamp changed and leave the cache alone.
  if (last_cache_clear_.compare_exchange_strong(last, now)) cache_->DeleteByPrefix("metrics:");
}

}  // namespace halcyra::metrics
