/*
 * Reports whether a cluster serves the resource metrics API and sums a pod's present usage from
 * it. Detect works inside the cache's compute callback: it reads the API server's group list, then
 * calls verifyConnectivity, because a registered group alone does not prove that something answers
 * behind it. QueryMetrics consults neither Detect nor the cache; it reads the pod's metrics object
 * on each call and adds up the containers through parseCPU or parseMemory.
 */
#include "metrics/metricsserver.h"

#include <boost/json.hpp>

#include "common/time.h"
#include "kube/apimachinery/quantity.h"
#include "kube/rest/discovery.h"
#include "logger/logger.h"
#include "metrics/prometheus.h"

namespace halcyra::metrics {

namespace json = boost::json;

namespace {

// The node resource serves only the connectivity probe; queries read the pod resource. Both name
// v1beta1 outright, whatever version the group list prefers.
const kube::GroupVersionResource kNodeMetrics{"metrics.k8s.io", "v1beta1", "nodes"};
const kube::GroupVersionResource kPodMetrics{"metrics.k8s.io", "v1beta1", "pods"};

}  // namespace

MetricsServerProvider::MetricsServerProvider(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache,
                                             std::chrono::milliseconds connectivity_timeout)
    : k8s_(std::move(k8s)), cache_(std::move(cache)), connectivity_timeout_(connectivity_timeout) {}

Status MetricsServerProvider::Install(const std::string& cluster, const std::string& ns) {
  (void)cluster, (void)ns;
  return Fail(Error("metrics-server installation not supported - please install via Helm or kubectl"));
}

// Asks for at most one node's metrics, which keeps the check cheap on a large cluster. The items
// are not looked at: an empty list passes, and only a missing client or a failed request is an
// error.
Status MetricsServerProvider::verifyConnectivity(const std::string& cluster) {
  auto dynamic = k8s_->GetDynamicClient(cluster);
  if (!dynamic) return Fail(dynamic.error());
  Context ctx = Context::WithTimeout(Context::Background(), connectivity_timeout_);
  kube::ListOptions opts;
  opts.limit = 1;
  auto list = dynamic->Resource(kNodeMetrics).List(ctx, opts);
  if (!list) return Fail(list.error());
  return {};
}

Result<ProviderInfo> MetricsServerProvider::Detect(const std::string& cluster) {
  // The computation fails (so nothing is stored) when the cluster could not
  // be reached; that failure is answered as not found.
  auto info = cache_->GetOrSet<ProviderInfo>(
      cache::BuildKey("metrics-server-info", cluster), kDetectionTTL, [&]() -> Result<ProviderInfo> {
        auto client = k8s_->GetClientForCluster(cluster);
        if (!client) return Fail(Error::Wrap("failed to get cluster client", client.error()));
        Context ctx = Context::WithTimeout(Context::Background(), connectivity_timeout_);
        auto groups = kube::DiscoveryClient(client->shared()).ServerGroups(ctx);
        if (!groups) return Fail(Error::Wrap("failed to get server groups", groups.error()));
        // Stays null when the reply lacks a "groups" array. The loop below then runs over an empty
        // array, and the reply ends as not found.
        const json::array* list = nullptr;
        if (groups->is_object()) {
          if (const auto* g = groups->get_object().if_contains("groups"); g && g->is_array()) list = &g->get_array();
        }
        std::string version;
        bool has_group = false;
        for (const auto& g : list ? *list : json::array()) {
          if (!g.is_object() || !g.get_object().contains("name") || g.get_object().at("name") != "metrics.k8s.io") {
            continue;
          }
          has_group = true;
          // The preferred version is only reported; without it the version stays empty and the
          // provider can still be found.
          if (const auto* pv = g.get_object().if_contains("preferredVersion"); pv && pv->is_object()) {
            if (const auto* v = pv->get_object().if_contains("version"); v && v->is_string()) {
              version = std::string(v->get_string());
            }
          }
        }
        if (!has_group) return ProviderInfo::NotFound("metrics-server");
        // A failure here is returned as a not-found value rather than as an error, so unlike the
        // failures above it is stored in the cache.
        if (auto st = verifyConnectivity(cluster); !st) {
          logger::Logf("metrics-server API registered in cluster {} but not answering: {}", cluster,
                       st.error().message());
          return ProviderInfo::NotFound("metrics-server");
        }
        ProviderInfo found;
        found.type = "metrics-server";
        found.found = true;
        found.service = "metrics-server";
        found.url = "metrics.k8s.io/v1beta1";
        found.version = version;
        return found;
      });
  if (!info) return ProviderInfo::NotFound("metrics-server");
  return **info;
}

// "250m" parses to 0.25 cores and gives 250; "1500000n" gives 1.5.
double MetricsServerProvider::parseCPU(std::string_view text) {
  auto q = kube::Quantity::Parse(text);
  return q ? q->AsApproximateFloat64() * 1000 : 0;
}

// Already in bytes, so nothing is scaled: "128Mi" gives 134217728.
double MetricsServerProvider::parseMemory(std::string_view text) {
  auto q = kube::Quantity::Parse(text);
  return q ? q->AsApproximateFloat64() : 0;
}

Result<MetricResponse> MetricsServerProvider::QueryMetrics(const Context& ctx, const std::string& cluster,
                                                           const MetricQuery& query) {
  auto dynamic = k8s_->GetDynamicClient(cluster);
  if (!dynamic) return Fail(Error::Wrap("failed to get dynamic client", dynamic.error()));
  Context timed = Context::WithTimeout(ctx, std::chrono::seconds(10));
  // An empty pod name is refused before any request, since a get without a name would address the
  // pod collection instead.
  Result<json::value> obj = query.pod_name.empty()
                                ? Result<json::value>(std::unexpected(Error("resource name may not be empty")))
                                : dynamic->Resource(kPodMetrics).Namespace(query.namespace_).Get(timed, query.pod_name);
  if (!obj) return Fail(Error::Wrap("failed to get pod metrics", obj.error()));
  const json::value* containers = obj->is_object() ? obj->get_object().if_contains("containers") : nullptr;
  if (!containers || !containers->is_array()) return Fail(Error("no container metrics found"));
  double sum = 0;
  for (const auto& c : containers->get_array()) {
    if (!c.is_object()) continue;
    const json::object& container = c.get_object();
    std::string name;
    if (const auto* n = container.if_contains("name"); n && n->is_string()) name = std::string(n->get_string());
    // Without a container name all entries count: 100m and 250m of CPU give 350. A name that
    // matches none leaves the sum at 0, which is answered as a value, not as an error.
    if (!query.container_name.empty() && query.container_name != name) continue;
    const auto* usage = container.if_contains("usage");
    if (!usage || !usage->is_object()) continue;
    auto text = [&](std::string_view key) -> const json::string* {
      const auto* v = usage->get_object().if_contains(key);
      return v && v->is_string() ? &v->get_string() : nullptr;
    };
    if (query.metric_type == "cpu") {
      if (const auto* cpu = text("cpu")) sum += parseCPU(*cpu);
    } else if (query.metric_type == "memory") {
      if (const auto* memory = text("memory")) sum += parseMemory(*memory);
    }
  }
  MetricResponse resp;
  // The point is stamped with the time of this answer, not with a time taken from the metrics
  // object.
  resp.labels.push_back(LocalClockLabel(Time::NowUTC().Unix()));
  resp.values.push_back(sum);
  if (query.metric_type == "cpu") resp.unit = "millicores";
  if (query.metric_type == "memory") resp.unit = "bytes";
  return resp;
}

}  // namespace halcyra::metrics
