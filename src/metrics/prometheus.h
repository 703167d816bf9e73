// PrometheusProvider: an in-cluster Prometheus, found by a scored search
// over the cluster's Services and reached through a pod port-forward.
//
// Discovery: every Service whose name holds "prometheus" (and is no
// alertmanager, pushgateway, operator, exporter, adapter, ...; not in a cost
// or log stack's namespace) gets a score from its namespace and its name;
// the highest wins, the first listed on a tie. The answer (found or not) is
// cached 30 minutes under "prometheus-info:<cluster>".
//
// Pool: one forward per cluster to a Running prometheus pod of the detected
// namespace, each with its own HTTP client (connections of its own, no
// proxy, 5 s per request, 1 s to connect). Simultaneous first hand-outs of
// one cluster share one forward. Two background tasks on the injected
// clock: every 5 minutes forwards unused for more than 10 minutes are
// stopped; every 2 minutes forwards used within 5 minutes get a "/-/ready"
// probe through a fresh connection (the entry's lock held for it, at most
// 2 s). A forward that died is replaced at most once per 30 s per cluster;
// the third replacement without a successful query in between drops the
// cached detection.
//
// Queries: one range query to "/api/v1/query_range" per series (pod or node
// series may retry once on a dead forward); names are checked and quoted
// (promql.h) before any request.
//
// Thread-safe. Lifetime: the destructor stops and joins the background
// tasks; forwards still pooled stay with the cluster access object (which
// shares a forward among the holders of its id).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "cache/cache.h"
#include "common/clock.h"
#include "common/context.h"
#include "k8s/interface.h"
#include "kube/transport/transport.h"
#include "metrics/provider.h"

namespace halcyra::metrics {

// The HTTP client of one pooled forward: its own connection pool on the
// curl engine, no proxy, a time-out per request and one for connecting.
class ForwardHttpClient {
 public:
  ForwardHttpClient(kube::CurlEngine& engine, std::string pool_key, std::chrono::milliseconds request_timeout,
                    std::chrono::milliseconds connect_timeout);
  // GET of `url` (absolute). The answer whatever its status; `read_failed`
  // tells a failure while reading the body from one before the headers.
  // Texts: `Get "URL": CAUSE`.
  Result<kube::HttpResponse> Get(const Context& ctx, const std::string& url, bool* read_failed = nullptr,
                                 kube::HttpHeaders headers = {}) const;

  // A JSON answer parsed while its bytes arrive, so that a large answer's
  // parse overlaps its transfer and no copy of the text is kept. The body is
  // read to its end even when it is no JSON: a read failure still reads as
  // one, and the parse failure is in `parse_error`.
  struct JsonBody {
    std::unique_ptr<boost::json::monotonic_resource> arena;  // holds `doc`
    boost::json::value doc;
    std::optional<Error> parse_error;
  };
  Result<JsonBody> GetJson(const Context& ctx, const std::string& url, bool* read_failed = nullptr) const;

 private:
  // GET of `url` under `timed`, up to the headers.
  Result<std::unique_ptr<kube::ResponseStream>> Open(const Context& timed, const std::string& url,
                                                     kube::HttpHeaders headers) const;

  kube::CurlEngine& engine_;
  kube::ConnectionSettings settings_;
  std::chrono::milliseconds request_timeout_;
};

// One pooled forward of one cluster.
struct PortForwardInfo {
  k8s::PortForward port_forward;
  std::shared_ptr<ForwardHttpClient> http_client;
  // Guards last_used; held by the background tasks while they work on the
  // entry.
  std::timed_mutex mutex;
  Clock::SteadyTime last_used;
};

// The loop of a forward pool's background task (the Prometheus and Mimir
// pools' sweeps and keep-alives): `pass` every `period` on `clock` until
// `stop` is done. An exception of one pass is logged ("[PANIC] <what>:
// <text>") and the next pass runs as planned.
void RunPoolTask(Clock& clock, const Context& stop, std::chrono::nanoseconds period, std::string_view what,
                 const std::function<void()>& pass);

// The timing and the engine of a PrometheusProvider (tests shorten them).
struct PrometheusProviderOptions {
  Clock* clock = nullptr;               // null: the system clock
  kube::CurlEngine* engine = nullptr;   // null: the process's engine
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds pause_after_create{100};
  std::chrono::seconds service_list_timeout{5};
  std::chrono::seconds pod_list_timeout{60};
  // Off, the sweep and the keep-alive run only when their passes are called.
  bool background_tasks = true;
  // Installation: one deadline over every cluster call, and the readiness
  // poll (rounds of the interval on the clock above).
  std::chrono::seconds install_deadline{300};
  std::chrono::seconds install_poll_interval{5};
  int install_poll_rounds = 24;
};

class PrometheusProvider : public Provider {
 public:
  using Options = PrometheusProviderOptions;

  static constexpr std::chrono::minutes kSweepPeriod{5};
  static constexpr std::chrono::minutes kIdleLimit{10};
  static constexpr std::chrono::minutes kKeepAlivePeriod{2};
  static constexpr std::chrono::minutes kKeepAliveWindow{5};
  static constexpr std::chrono::seconds kRecreateGap{30};
  static constexpr int kRecreatesBeforeRediscovery = 3;

  // Starts the idle sweep and the keep-alive task.
  static std::shared_ptr<PrometheusProvider> NewPrometheusProvider(std::shared_ptr<k8s::Interface> k8s,
                                                                  std::shared_ptr<cache::Cache> cache,
                                                                  Options options = {});
  ~PrometheusProvider() override;
  PrometheusProvider(const PrometheusProvider&) = delete;
  PrometheusProvider& operator=(const PrometheusProvider&) = delete;

  Result<ProviderInfo> Detect(const std::string& cluster) override;
  std::string GetName() const override { return "prometheus"; }
  // Installs a small Prometheus into `ns` (prometheus_install.cpp): the
  // namespace when its get fails, then the six manifests in order, each
  // left alone when it already exists, then up to 24 polls of 5 s for a
  // ready replica; the cached detection of the cluster is dropped either
  // way. Fails with "failed to get cluster client: %w", "failed to create
  // namespace: %w", "failed to get dynamic client: %w", or, when a manifest
  // failed for another reason than "already exists" or no replica got
  // ready, a text naming what was created, what already existed and what
  // failed. Nothing is rolled back.
  Status Install(const std::string& cluster, const std::string& ns) override;

  // What one installation did with each manifest ("Kind/name"; failures
  // carry their error text).
  struct InstallReport {
    std::vector<std::string> created;
    std::vector<std::string> existing;
    std::vector<std::string> failed;
  };
  // The six manifests for `ns`, in creation order.
  static std::vector<boost::json::object> generateManifests(const std::string& ns);
  // The "prometheus.yml" of the installation's ConfigMap.
  static std::string PrometheusScrapeConfig();
  static kube::GroupVersionResource getGVRForManifest(const boost::json::object& manifest);
  InstallReport installWithManifests(const Context& ctx, const kube::DynamicClient& client, const std::string& ns);
  // Texts: "prometheus not found in cluster", "failed to create port
  // forward: %w", "failed to query prometheus: %w", "failed to read
  // response: %w", "failed to parse prometheus response: %w", "prometheus
  // query failed: %s - %s", and the name checks of promql.h.
  Result<MetricResponse> QueryMetrics(const Context& ctx, const std::string& cluster,
                                      const MetricQuery& query) override;
  // One series per pod; no pods answer {} without touching the cluster.
  Result<WorkloadMetricResponse> QueryWorkloadMetrics(const Context& ctx, const std::string& cluster,
                                                      const WorkloadMetricQuery& query);

  // ----- the pieces, for tests

  // (score, accepted) of one Service object.
  static std::pair<int, bool> scorePrometheusService(const boost::json::value& service);
  // The pod port to forward to, from the Service's spec.ports.
  static int32_t pickPrometheusTargetPort(const boost::json::value& ports);
  static std::string buildPromQL(const MetricQuery& query);
  static std::string buildWorkloadPromQL(const std::string& ns, const std::string& pod_pattern,
                                         const std::string& metric_type);
  static bool isPortForwardLikelyDead(const Error* err);

  // The first Running pod of `ns` whose name and one container image hold
  // "prometheus"; empty when none or on any failure.
  std::string findPrometheusPod(const std::string& cluster, const std::string& ns);
  // The cluster's pooled forward, made on a miss.
  Result<std::shared_ptr<PortForwardInfo>> getOrCreatePortForward(const std::string& cluster,
                                                                  const ProviderInfo& info);
  bool shouldRecreate(const std::string& cluster);
  void recordQuerySuccess(const std::string& cluster);
  void maybeInvalidateProvider(const std::string& cluster);

  // One pass of each background task (the tasks run these on their period).
  void cleanupUnusedPortForwardsOnce();
  void keepAlivePortForwardsOnce();

  size_t PoolSize() const;
  std::shared_ptr<PortForwardInfo> PoolEntry(const std::string& cluster) const;
  // Probes sent by the keep-alive task so far (answered or not).
  uint64_t ProbesSent() const { return probes_sent_.load(); }

 private:
  struct RecreateTracker {
    std::mutex mu;
    std::optional<Clock::SteadyTime> last_recreate;
    int consecutive_fails = 0;
    std::optional<Clock::SteadyTime> last_success;
  };

  PrometheusProvider(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache, Options options);
  void Start();
  Result<ProviderInfo> detectInternal(const std::string& cluster);
  std::shared_ptr<RecreateTracker> trackerFor(const std::string& cluster);
  // Sends the range query through the cluster's forward.
  Result<ForwardHttpClient::JsonBody> RunQuery(const Context& ctx, const PortForwardInfo& entry,
                                               const std::string& expression,
                               const std::string& start, const std::string& end, const std::string& step,
                               bool* read_failed);
  void RemoveEntry(const std::string& cluster, const std::shared_ptr<PortForwardInfo>& entry);
  void PeriodicTask(std::chrono::nanoseconds period, void (PrometheusProvider::*pass)());

  const std::shared_ptr<k8s::Interface> k8s_;
  const std::shared_ptr<cache::Cache> cache_;
  const Options options_;
  Clock& clock_;
  kube::CurlEngine& engine_;

  mutable std::mutex pool_mu_;
  std::map<std::string, std::shared_ptr<PortForwardInfo>> port_forward_pool_;
  std::map<std::string, std::shared_ptr<std::mutex>> create_locks_;  // one first hand-out per cluster at a time
  std::mutex trackers_mu_;
  std::map<std::string, std::shared_ptr<RecreateTracker>> recreate_state_;
  std::atomic<uint64_t> probes_sent_{0};
  std::atomic<uint64_t> pool_serial_{0};

  Context stop_ = Context::WithCancel(Context::Background());
  std::vector<std::thread> tasks_;  // the sweep and the keep-alive; joined by the destructor
};

// The response of a range query as the sources read it: the first series
// (`first_only`) or every series, each pair through the sample rules.
// Texts: "failed to parse prometheus response: %w", "prometheus query
// failed: %s - %s".
struct ParsedSeries {
  std::map<std::string, std::string> metric;
  MetricResponse series;
};
Result<std::vector<ParsedSeries>> ParseRangeResponse(std::string_view body, const std::string& unit,
                                                     bool first_only);
Result<std::vector<ParsedSeries>> ParseRangeResponse(const ForwardHttpClient::JsonBody& body, const std::string& unit,
                                                     bool first_only);

// A range-query answer as decoded, before its status is judged: the series
// are read only when the status is "success". Fails with the decoder's text
// when the body is no such answer (not JSON, not an object, or a known key
// of the wrong type). Labels are "HH:MM" with `minutes_only`.
struct RangeAnswer {
  std::string status;
  std::string error_type;
  std::string error;
  std::vector<ParsedSeries> series;
};
Result<RangeAnswer> DecodeRangeAnswer(std::string_view body, const std::string& unit, bool first_only,
                                      bool minutes_only);
// The same, of a document already parsed.
Result<RangeAnswer> DecodeRangeAnswer(const boost::json::value& doc, const std::string& unit, bool first_only,
                                      bool minutes_only);

// "HH:MM:SS" of a Unix second in the local time zone.
std::string LocalClockLabel(int64_t unix_seconds);

}  // namespace halcyra::metrics
