/*
 * Finds the Mimir services of a cluster and runs PromQL range queries against one of them through
 * a port forward. A query passes through Detect, TenantHeaders, getOrCreatePortForward and the
 * pooled entry's HTTP client, and its JSON is decoded into series. The pool is shared by queries,
 * tenant discovery and two periodic tasks, one stopping idle forwards and one probing them.
 * pool_mu_ guards the map, each entry's mutex its last use; where both are held, the entry's is
 * taken first, so no code may lock an entry while holding pool_mu_.
 */
#include "metrics/mimir.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_fields.h"
#include "common/strings.h"
#include "kube/apimachinery/paths.h"
#include "logger/logger.h"
#include "metrics/promql.h"

namespace halcyra::metrics {

namespace json = boost::json;
using json_fields::Int;
using json_fields::List;
using json_fields::Map;
using json_fields::Text;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

// The standard reason text of an HTTP status, as Go's http.StatusText.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// `s` in double quotes with backslashes, quotes and control bytes escaped.
std::string Quoted(std::string_view s) {
  // Keeps odd bytes from breaking up an error text: CR LF comes out as \x0d\x0a. Bytes from 0x80
  // up pass unchanged; they need the unsigned cast, as a signed char would be negative and compare
  // below 0x20.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// The tasks start only after the constructor has returned, so their first pass finds every member
// set.
std::shared_ptr<MimirProvider> MimirProvider::NewMimirProvider(std::shared_ptr<k8s::Interface> k8s,
                                                               std::shared_ptr<cache::Cache> cache, Options options) {
  std::shared_ptr<MimirProvider> p(new MimirProvider(std::move(k8s), std::move(cache), options));
  p->Start();
  return p;
}

MimirProvider::MimirProvider(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache,
                             Options options)
    : k8s_(std::move(k8s)),
      cache_(std::move(cache)),
      options_(options),
      clock_(options.clock ? *options.clock : SystemClock()),
      engine_(options.engine ? *options.engine : kube::CurlEngine::Shared()) {}

void MimirProvider::Start() {
  if (!options_.background_tasks) return;
  tasks_.emplace_back([this] { PeriodicTask(kSweepPeriod, &MimirProvider::cleanupUnusedPortForwardsOnce); });
  tasks_.emplace_back([this] { PeriodicTask(kKeepAlivePeriod, &MimirProvider::keepAlivePortForwardsOnce); });
}

// The tasks call into this object, so they must be joined before any member goes away. Cancelling
// comes first, since otherwise the join would wait on loops that have not been told to end.
MimirProvider::~MimirProvider() {
  stop_.Cancel();
  for (auto& t : tasks_) t.join();
}

void MimirProvider::PeriodicTask(std::chrono::nanoseconds period, void (MimirProvider::*pass)()) {
  RunPoolTask(clock_, stop_, period, "mimir port-forward task", [this, pass] { (this->*pass)(); });
}

// Both setters write without a lock and queries read the lookups without one, so set them before
// other threads query. The background tasks do not use them.
void MimirProvider::SetTenantLookup(TenantLookup lookup) { tenant_lookup_ = std::move(lookup); }
void MimirProvider::SetServiceLookup(ServiceLookup lookup) { service_lookup_ = std::move(lookup); }

Status MimirProvider::Install(const std::string& cluster, const std::string& ns) {
  (void)cluster, (void)ns;
  return Fail(Error(
      "mimir installation is not supported - please install via Helm chart: helm install mimir "
      "grafana/mimir-distributed"));
}

// ----- candidates and detection

int MimirProvider::candidatePriority(std::string_view service_name) {
  // The highest rank wins and -1 means not a candidate. Only a prefix earns more than 0:
  // "Mimir-Gateway" gives 2, "prod-mimir-nginx" gives 0 because it merely contains the word, and
  // "grafana" gives -1.
  std::string name = ToLower(service_name);
  if (name.starts_with("mimir-nginx")) return 3;
  if (name.starts_with("mimir-gateway")) return 2;
  if (name.starts_with("mimir-query-frontend")) return 1;
  if (name.find("mimir") != std::string::npos) return 0;
  return -1;
}

// Returns the target port, not the service port, because the forward goes to a pod. The first port
// that looks like HTTP wins, else the first listed: port 80 with targetPort 8080 gives 8080, and
// with a named target it gives kDefaultRemotePort. An empty or malformed list gives 0, which
// getOrCreatePortForward turns into the same default.
int32_t MimirProvider::pickMimirPort(const json::value& ports) {
  const json::array* list = ports.if_array();
  if (!list || list->empty()) return 0;
  auto target = [](const json::object* p) {
    int64_t t = Int(p, "targetPort");  // a port name counts as 0
    return static_cast<int32_t>(t > 0 ? t : kDefaultRemotePort);
  };
  for (const auto& v : *list) {
    const json::object* p = Map(&v);
    std::string name = Text(p, "name");
    int64_t port = Int(p, "port");
    if (name == "http" || name == "http-metric" || port == 80 || port == 8080) return target(p);
  }
  return target(Map(&list->front()));
}

Result<std::vector<ProviderInfo>> MimirProvider::mimirCandidatesUncached(const std::string& cluster) {
  auto client = k8s_->GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrap("failed to get cluster client", client.error()));
  Context ctx = Context::WithTimeout(Context::Background(), options_.service_list_timeout);
  kube::ListOptions opts;
  // Resource version 0 lets the API server answer from its watch cache, which may lag slightly but
  // spares a quorum read.
  opts.resource_version = "0";
  auto services = client->Services("").List(ctx, opts);
  if (!services) return Fail(Error::Wrap("failed to list services", services.error()));
  std::vector<std::pair<int, ProviderInfo>> ranked;
  for (const auto& svc : services->items()) {
    const json::object* obj = Map(&svc);
    const json::object* meta = Map(obj, "metadata");
    std::string name = Text(meta, "name");
    int priority = candidatePriority(name);
    if (priority < 0) continue;
    ProviderInfo info;
    info.type = "mimir";
    info.found = true;
    info.namespace_ = Text(meta, "namespace");
    info.service = name;
    const json::object* spec = Map(obj, "spec");
    const json::value* ports = spec ? spec->if_contains("ports") : nullptr;
    info.port = ports ? pickMimirPort(*ports) : 0;
    info.url = fmt::format("http://{}.{}.svc.cluster.local:{}/prometheus", info.service, info.namespace_, info.port);
    // Before the first candidate of a lower priority: equal ones keep the
    // listing order.
    auto at = std::find_if(ranked.begin(), ranked.end(), [&](const auto& c) { return c.first < priority; });
    // Services ranked 1, 3 and 1 end up as 3, 1, 1, with the first-listed 1 ahead of the other.
    // Detect takes the front.
    ranked.insert(at, {priority, std::move(info)});
  }
  std::vector<ProviderInfo> out;
  out.reserve(ranked.size());
  for (auto& [priority, info] : ranked) out.push_back(std::move(info));
  return out;
}

Result<std::shared_ptr<const std::vector<ProviderInfo>>> MimirProvider::mimirCandidates(const std::string& cluster) {
  return cache_->GetOrSet<std::vector<ProviderInfo>>(cache::BuildKey("mimir-candidates", cluster), kCandidatesTTL,
                                                     [&]() { return mimirCandidatesUncached(cluster); });
}

Result<std::vector<ProviderInfo>> MimirProvider::DetectAllMimirServices(const std::string& cluster) {
  auto list = mimirCandidates(cluster);
  if (!list) return Fail(list.error());
  return **list;
}

// An empty namespace matches every one, and as the list is ranked, the best-ranked service of that
// name is returned. A failed listing counts as no match.
std::optional<ProviderInfo> MimirProvider::findCandidate(const std::string& cluster, const std::string& ns,
                                                         const std::string& service) {
  auto list = mimirCandidates(cluster);
  if (!list) return std::nullopt;
  for (const auto& c : **list) {
    if (c.service == service && (ns.empty() || c.namespace_ == ns)) return c;
  }
  return std::nullopt;
}

// The computation calls mimirCandidates, which enters the same cache under another key, so
// GetOrSet must allow nested calls. An empty candidate list is stored as not found, while a failed
// listing is passed on as an error.
Result<ProviderInfo> MimirProvider::Detect(const std::string& cluster) {
  auto detected = cache_->GetOrSet<ProviderInfo>(cache::BuildKey("mimir-info", cluster), kDetectionTTL,
                                                 [&]() -> Result<ProviderInfo> {
                                                   auto list = mimirCandidates(cluster);
                                                   if (!list) return Fail(list.error());
                                                   if ((*list)->empty()) return ProviderInfo::NotFound("mimir");
                                                   return (*list)->front();
                                                 });
  if (!detected) return Fail(detected.error());
  // The chosen service is applied after the cache, so a changed choice counts at once instead of
  // after kDetectionTTL. A choice that is not among the candidates gives way to the detected
  // service.
  if (service_lookup_) {
    auto [ns, service] = service_lookup_(cluster);
    if (!service.empty()) {
      if (auto chosen = findCandidate(cluster, ns, service)) return *chosen;
    }
  }
  return **detected;
}

// ----- the pool

std::string MimirProvider::PoolKey(const std::string& cluster, const ProviderInfo& candidate) {
  return "mimir-" + cluster + "-" + candidate.namespace_ + "-" + candidate.service;
}

// A forward needs a pod, so the service's selector becomes a label selector: app=mimir and
// role=nginx give "app=mimir,role=nginx". Any failed call gives an empty name, and so does a list,
// five pods at most, without a running one.
std::string MimirProvider::findMimirPod(const std::string& cluster, const std::string& ns,
                                        const std::string& service) {
  auto client = k8s_->GetClientForCluster(cluster);
  if (!client) return "";
  Context ctx = Context::WithTimeout(Context::Background(), options_.pod_lookup_timeout);
  auto svc = client->Services(ns).Get(ctx, service);
  if (!svc) return "";
  std::string selector;
  if (const json::object* sel = Map(Map(Map(&*svc), "spec"), "selector")) {
    for (const auto& [k, v] : *sel) {
      if (!v.is_string()) continue;
      if (!selector.empty()) selector += ',';
      selector += fmt::format("{}={}", std::string_view(k), std::string_view(v.get_string()));
    }
  }
  kube::ListOptions opts;
  opts.label_selector = selector;
  opts.limit = 5;
  auto pods = client->Pods(ns).List(ctx, opts);
  if (!pods) return "";
  for (const auto& pod : pods->items()) {
    const json::object* obj = Map(&pod);
    if (Text(Map(obj, "status"), "phase") == "Running") return Text(Map(obj, "metadata"), "name");
  }
  return "";
}

// Reuses the pooled entry or opens a forward to a running pod. pool_mu_ is held only around the
// map accesses, not during the cluster calls, so a slow cluster does not hold up queries to
// others. A pooled entry is handed out untested; RunRangeQuery drops it once a request gets no
// answer.
Result<std::shared_ptr<PortForwardInfo>> MimirProvider::getOrCreatePortForward(const std::string& cluster,
                                                                              const ProviderInfo& candidate) {
  std::string key = PoolKey(cluster, candidate);
  std::shared_ptr<PortForwardInfo> pooled;
  {
    std::lock_guard lock(pool_mu_);
    auto it = port_forward_pool_.find(key);
    if (it != port_forward_pool_.end()) pooled = it->second;
  }
  if (pooled) {
    // Taken after pool_mu_ is released, in keeping with the lock order. It waits while a
    // keep-alive probe runs on this entry. Refreshing last_used postpones the idle sweep.
    std::lock_guard entry_lock(pooled->mutex);
    pooled->last_used = clock_.SteadyNow();
    return pooled;
  }
  std::string pod = findMimirPod(cluster, candidate.namespace_, candidate.service);
  if (pod.empty()) return Fail(Error("no mimir pod found", ErrorKind::kNotFound));
  int remote_port = candidate.port != 0 ? candidate.port : kDefaultRemotePort;
  auto forward = k8s_->CreatePortForward(cluster, candidate.namespace_, pod, remote_port);
  if (!forward) return Fail(Error::Wrap("failed to create port forward", forward.error()));
  auto entry = std::make_shared<PortForwardInfo>();
  entry->port_forward = *forward;
  // The serial makes the client's name differ from an earlier entry's even when key and local port
  // repeat.
  entry->http_client = std::make_shared<ForwardHttpClient>(
      engine_, fmt::format("mimir-forward:{}:{}:{}", key, forward->local_port, ++pool_serial_),
      options_.request_timeout, options_.connect_timeout);
  entry->last_used = clock_.SteadyNow();
  {
    std::lock_guard lock(pool_mu_);
    port_forward_pool_[key] = entry;
  }
  logger::Logf("Created Mimir port forward for cluster {}: {} -> localhost:{}", cluster, forward->id,
               forward->local_port);
  if (options_.pause_after_create.count() > 0) (void)clock_.SleepFor(stop_, options_.pause_after_create);
  return entry;
}

// Removes the entry only if the pool still holds this very one; the key may by now belong to a
// newer forward, which must stay. When two callers drop the same entry, just the one that erased
// it goes on to stop the forward, and does so outside pool_mu_.
void MimirProvider::DropEntry(const std::string& key, const std::shared_ptr<PortForwardInfo>& entry) {
  {
    std::lock_guard lock(pool_mu_);
    auto it = port_forward_pool_.find(key);
    if (it == port_forward_pool_.end() || it->second != entry) return;
    port_forward_pool_.erase(it);
  }
  (void)k8s_->StopPortForward(entry->port_forward.id);
}

void MimirProvider::cleanupUnusedPortForwardsOnce() {
  std::vector<std::pair<std::string, std::shared_ptr<PortForwardInfo>>> entries;
  {
    std::lock_guard lock(pool_mu_);
    // Works on a copy, as DropEntry locks pool_mu_ itself. The copied pointers also keep each
    // entry, and the mutex locked below, alive after the erase.
    entries.assign(port_forward_pool_.begin(), port_forward_pool_.end());
  }
  for (const auto& [key, entry] : entries) {
    std::lock_guard entry_lock(entry->mutex);
    // An entry idle for exactly kIdleLimit still stays.
    if (clock_.SteadyNow() - entry->last_used <= kIdleLimit) continue;
    logger::Logf("Stopping idle Mimir port forward {} ({})", entry->port_forward.id, key);
    DropEntry(key, entry);
  }
}

// Sends a small request through each pooled forward in turn. Because last_used is left alone, the
// probes cannot keep an unused forward from being swept.
void MimirProvider::keepAlivePortForwardsOnce() {
  std::vector<std::shared_ptr<PortForwardInfo>> entries;
  {
    std::lock_guard lock(pool_mu_);
    for (const auto& [key, entry] : port_forward_pool_) entries.push_back(entry);
  }
  for (const auto& entry : entries) {
    std::lock_guard entry_lock(entry->mutex);  // held for the probe
    std::string url =
        fmt::format("http://127.0.0.1:{}/prometheus/api/v1/status/buildinfo", entry->port_forward.local_port);
    (void)entry->http_client->Get(stop_, url);  // outcome ignored; not a use
  }
}

size_t MimirProvider::PoolSize() const {
  std::lock_guard lock(pool_mu_);
  return port_forward_pool_.size();
}

// Looking an entry up here does not count as a use, and the returned pointer stays valid after the
// pool drops the entry.
std::shared_ptr<PortForwardInfo> MimirProvider::PoolEntry(const std::string& key) const {
  std::lock_guard lock(pool_mu_);
  auto it = port_forward_pool_.find(key);
  return it == port_forward_pool_.end() ? nullptr : it->second;
}

// ----- requests

bool MimirProvider::isSendableTenant(std::string_view tenant) {
  // The length is given because the set contains a NUL, at which a plain literal would end. An
  // empty text passes, so callers test for that themselves.
  return tenant.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Without a lookup or a tenant the request goes out with no tenant header. An unsendable tenant
// fails the query instead of being left out, which would send the query without its tenant; a CR
// or LF would end the header line early.
Result<kube::HttpHeaders> MimirProvider::TenantHeaders(const std::string& cluster) const {
  kube::HttpHeaders headers;
  std::string tenant = tenant_lookup_ ? tenant_lookup_(cluster) : std::string();
  if (tenant.empty()) return headers;
  if (!isSendableTenant(tenant)) {
    return Failf("invalid mimir tenant {}: a tenant must not hold CR, LF or NUL", Quoted(tenant));
  }
  headers.Add("X-Scope-OrgID", std::move(tenant));
  return headers;
}

// Carries both public queries from detection to decoded series. The tenant is checked before a
// forward is opened, so a bad one costs no connection. A reply counts as an answer only with a 2xx
// status, a body that decodes and the status "success" inside it.
Result<RangeAnswer> MimirProvider::RunRangeQuery(const Context& ctx, const std::string& cluster,
                                                 const std::string& expression, const std::string& time_range,
                                                 const std::string& step_text, const std::string& unit,
                                                 bool first_only) {
  auto info = Detect(cluster);
  if (!info || !info->found) return Fail(Error("mimir not detected in cluster", ErrorKind::kNotFound));
  auto headers = TenantHeaders(cluster);
  if (!headers) return Fail(headers.error());
  auto entry = getOrCreatePortForward(cluster, *info);
  if (!entry) return Fail(Error::Wrap("failed to get port forward", entry.error()));
  auto range = ParseTimeRange(time_range);
  std::string step = step_text.empty() ? CalculateStep(range) : step_text;
  int64_t end = clock_.Now().Unix();
  // The window ends now and is counted in whole seconds: with now at 1700003600, a one-hour range
  // starts at 1700000000.
  int64_t start = end - duration_cast<seconds>(range).count();
  // Keys in ascending order, as a form encoder writes them.
  std::string url = fmt::format("http://127.0.0.1:{}/prometheus/api/v1/query_range?end={}&query={}&start={}&step={}",
                                (*entry)->port_forward.local_port, end, kube::QueryEscape(expression), start,
                                kube::QueryEscape(step));
  // Tells a reply that broke off from no reply at all. A broken reply shows that the forward does
  // carry traffic, so its entry is kept.
  bool read_failed = false;
  auto resp = (*entry)->http_client->Get(ctx, url, &read_failed, std::move(*headers));
  if (!resp) {
    if (read_failed) return Fail(Error::Wrap("failed to read response", resp.error()));
    // No answer at all: the forward is likely dead. Stop it, so the next
    // query opens a new one instead of being handed this one again.
    DropEntry(PoolKey(cluster, *info), *entry);
    return Fail(Error::Wrap("failed to query mimir", resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Failf("mimir returned http {}: {}", resp->status, StatusText(resp->status));
  }
  // A reply without this header is still decoded. "application/json; charset=utf-8" passes, while
  // an HTML page from a proxy is refused with its type in the error.
  if (resp->headers.Has("Content-Type")) {
    std::string_view type = resp->headers.Get("Content-Type");
    if (type.find("json") == std::string_view::npos) {
      return Failf("mimir returned non-JSON response (content-type {})", Quoted(type));
    }
  }
  auto answer = DecodeRangeAnswer(resp->body, unit, first_only, true);
  if (!answer) return Fail(Error("mimir returned unexpected response"));
  if (answer->status != "success") return Failf("mimir query failed: {} - {}", answer->error_type, answer->error);
  return answer;
}

// The names are checked before any cluster call. Finding no series is a success: the answer then
// holds the unit and no points.
Result<MetricResponse> MimirProvider::QueryMetrics(const Context& ctx, const std::string& cluster,
                                                   const MetricQuery& query) {
  // The node name is not read: a node query is answered for its pod.
  if (auto st = CheckSeriesNames(query.pod_name, query.namespace_, query.container_name, ""); !st) {
    return Fail(st.error());
  }
  std::string unit = GetMetricUnit(query.metric_type);
  auto answer = RunRangeQuery(ctx, cluster, buildPromQuery(query), query.time_range, query.step, unit, true);
  if (!answer) return Fail(answer.error());
  if (answer->series.empty()) {
    MetricResponse empty;
    empty.unit = unit;
    return empty;
  }
  return std::move(answer->series.front().series);
}

Result<WorkloadMetricResponse> MimirProvider::QueryWorkloadMetrics(const Context& ctx, const std::string& cluster,
                                                                   const WorkloadMetricQuery& query) {
  WorkloadMetricResponse out;
  if (query.pod_names.empty()) return out;
  if (auto st = CheckWorkloadNames(query.namespace_, query.pod_names); !st) return Fail(st.error());
  auto answer =
      RunRangeQuery(ctx, cluster, buildWorkloadPromQuery(query.namespace_, PodPattern(query.pod_names), query.metric_type),
                    query.time_range, query.step, GetMetricUnit(query.metric_type), false);
  if (!answer) return Fail(answer.error());
  for (auto& s : answer->series) {
    // The queries sum by pod, so each pod has one series and no assignment overwrites another. A
    // pod without samples has no entry in the result.
    auto pod = s.metric.find("pod");
    if (pod == s.metric.end() || pod->second.empty()) continue;
    out.pods[pod->second] = std::move(s.series);
  }
  return out;
}

// Doubled braces are how fmt writes a single one. CPU rates are in cores, so 0.25 becomes 250
// millicores. The container!="" filter leaves out the pod-level totals that cAdvisor reports next
// to the containers, which would count the usage twice.
std::string MimirProvider::buildPromQuery(const MetricQuery& q) {
  std::string ns = PromQLString(q.namespace_), pod = PromQLString(q.pod_name);
  std::string container = PromQLString(q.container_name);
  const std::string& type = q.metric_type;
  bool has_container = !q.container_name.empty();
  if (type == "cpu") {
    if (has_container) {
      return fmt::format(
          R"(rate(container_cpu_usage_seconds_total{{namespace="{}",pod="{}",container="{}"}}[5m]) * 1000)", ns, pod,
          container);
    }
    return fmt::format(
        R"(sum(rate(container_cpu_usage_seconds_total{{namespace="{}",pod="{}",container!=""}}[5m])) * 1000)", ns,
        pod);
  }
  if (type == "memory") {
    if (has_container) {
      return fmt::format(R"(container_memory_usage_bytes{{namespace="{}",pod="{}",container="{}"}})", ns, pod,
                         container);
    }
    return fmt::format(R"(sum(container_memory_usage_bytes{{namespace="{}",pod="{}",container!=""}}))", ns, pod);
  }
  // Bytes per second become KiB per second: 524288 gives 512. The container name plays no part
  // here; the sum runs over all matching series of the pod, such as those of its network
  // interfaces.
  auto rate = [&](std::string_view metric) {
    return fmt::format(R"(sum(rate({}{{namespace="{}",pod="{}"}}[5m])) / 1024)", metric, ns, pod);
  };
  if (type == "disk_read") return rate("container_fs_reads_bytes_total");
  if (type == "disk_write") return rate("container_fs_writes_bytes_total");
  if (type == "network_rx") return rate("container_network_receive_bytes_total");
  if (type == "network_tx") return rate("container_network_transmit_bytes_total");
  return fmt::format(R"(up{{namespace="{}",pod="{}"}})", ns, pod);
}

// One query covers all pods, split by the pod label that QueryWorkloadMetrics reads back. A type
// not listed here, "cpu" included, falls through to the CPU query at the end.
std::string MimirProvider::buildWorkloadPromQuery(const std::string& ns_name, const std::string& pod_pattern,
                                                  const std::string& type) {
  std::string ns = PromQLString(ns_name);
  const std::string& pods = pod_pattern;  // quoted by PodPattern
  if (type == "memory") {
    return fmt::format(R"(sum by (pod) (container_memory_usage_bytes{{namespace="{}",pod=~"{}",container!=""}}))",
                       ns, pods);
  }
  auto rate = [&](std::string_view metric) {
    return fmt::format(R"(sum by (pod) (rate({}{{namespace="{}",pod=~"{}"}}[5m])) / 1024)", metric, ns, pods);
  };
  if (type == "network_rx") return rate("container_network_receive_bytes_total");
  if (type == "network_tx") return rate("container_network_transmit_bytes_total");
  if (type == "disk_read") return rate("container_fs_reads_bytes_total");
  if (type == "disk_write") return rate("container_fs_writes_bytes_total");
  return fmt::format(
      R"(sum by (pod) (rate(container_cpu_usage_seconds_total{{namespace="{}",pod=~"{}",container!=""}}[5m])) * 1000)",
      ns, pods);
}

// ----- tenants

std::vector<std::string> MimirProvider::parseUserStatsTenants(std::string_view body) {
  // Unreadable JSON or anything but an array gives no tenants. Repeats are dropped and the order
  // kept: the ids a, b, a give a, b.
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  std::vector<std::string> out;
  const json::array* list = ec ? nullptr : doc.if_array();
  if (!list) return out;
  std::set<std::string> seen;
  for (const auto& item : *list) {
    std::string id = Text(Map(&item), "userID");
    if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

// "team/prod" gives "prod"; a name without a slash, or with one at its end as in "team/", comes
// back whole.
std::string MimirProvider::lastSegment(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos || slash + 1 == name.size()) return name;
  return name.substr(slash + 1);
}

// An empty result means either no tenants or no usable answer; DiscoverTenants treats both alike
// and turns to its fallback names.
std::vector<std::string> MimirProvider::enumerateTenants(const Context& ctx, const PortForwardInfo& entry) {
  kube::HttpHeaders headers;
  headers.Add("Accept", "application/json");
  auto resp = entry.http_client->Get(
      ctx, fmt::format("http://127.0.0.1:{}/distributor/all_user_stats", entry.port_forward.local_port), nullptr,
      std::move(headers));
  if (!resp || resp->status < 200 || resp->status > 299) return {};
  return parseUserStatsTenants(resp->body);
}

// The tenant goes into the header unchecked, so callers must have passed it through
// isSendableTenant first.
bool MimirProvider::probeTenant(const Context& ctx, const PortForwardInfo& entry, const std::string& tenant) {
  kube::HttpHeaders headers;
  headers.Add("X-Scope-OrgID", tenant);
  auto resp = entry.http_client->Get(
      ctx, fmt::format("http://127.0.0.1:{}/prometheus/api/v1/labels", entry.port_forward.local_port), nullptr,
      std::move(headers));
  if (!resp) return false;  // the status is not consulted: the body decides
  boost::system::error_code ec;
  json::value doc = json::parse(resp->body, ec);
  if (ec) return false;
  const json::object* root = doc.if_object();
  const json::array* data = List(root, "data");
  // An empty label list counts as no tenant, since Mimir answers success even for an id it has no
  // data for. It has to be ruled out before all_of, which is true for an empty range.
  if (Text(root, "status") != "success" || !data || data->empty()) return false;
  return std::all_of(data->begin(), data->end(), [](const json::value& v) { return v.is_string(); });
}

// Collects candidates and keeps those that pass a probe, in the order hints, enumerated tenants,
// fallbacks. Only a missing Mimir or port forward is an error; a failed probe just leaves that
// tenant out, and the result may be empty.
Result<std::vector<std::string>> MimirProvider::DiscoverTenants(const Context& ctx, const std::string& cluster,
                                                                const std::vector<std::string>& hints) {
  auto info = Detect(cluster);
  if (!info || !info->found) return Fail(Error("mimir not detected in cluster", ErrorKind::kNotFound));
  auto entry = getOrCreatePortForward(cluster, *info);
  if (!entry) return Fail(Error::Wrap("failed to get mimir port forward", entry.error()));
  std::vector<std::string> candidates;
  // Texts that cannot go into the tenant header are never candidates.
  auto add = [&](const std::string& tenant) {
    if (tenant.empty() || !isSendableTenant(tenant)) return;
    if (std::find(candidates.begin(), candidates.end(), tenant) == candidates.end()) candidates.push_back(tenant);
  };
  for (const auto& hint : hints) add(hint);
  auto enumerated = enumerateTenants(ctx, **entry);
  for (const auto& tenant : enumerated) add(tenant);
  // Hints do not hold back the fallbacks, only enumerated tenants do. For a cluster name without a
  // slash the last two are equal, and add keeps one of them.
  if (enumerated.empty()) {
    for (const std::string& fallback : {std::string("anonymous"), std::string("0"), cluster, lastSegment(cluster)}) {
      add(fallback);
    }
  }
  std::vector<std::string> tenants;
  for (const auto& candidate : candidates) {
    if (probeTenant(ctx, **entry, candidate)) tenants.push_back(candidate);
  }
  return tenants;
}

}  // namespace halcyra::metrics
