// The cluster dashboard over HTTP: GET /api/v1/cluster/dashboard answers the
// whole record, computed at most once at a time per cluster and cached 30 s
// under "dashboard:"+cluster; GET /api/v1/cluster/dashboard/stream sends
// each part as an NDJSON line as soon as its inputs are there.
//
// The one-shot computation runs under a 15 s deadline of its own (a client
// that leaves does not stop it, so its result still fills the cache); the
// metrics test's group listing is bounded to 5 s on its own, so a hung
// discovery cannot hold the single-flight computation and every request
// waiting on it. The stream's deadline derives from the request's context.
#include <array>
#include <future>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/handler.h"
#include "cache/cache.h"
#include "dashboard/records.h"
#include "http/request_context.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using dashboard::DashboardMetrics;

// fetchDashboardMetrics does not know about the cache: GetClusterDashboard applies this lifetime
// around it, and calls it directly when there is no cache.
constexpr auto kDashboardTTL = std::chrono::seconds(30);
constexpr auto kDashboardDeadline = std::chrono::seconds(15);
constexpr auto kMetricsCheckLimit = std::chrono::seconds(5);
constexpr size_t kCountsInFlight = 5;

// The three counted kinds, in this order.
const std::array<kube::GroupVersionResource, 3> kCountedKinds{
    kube::resources::kNamespaces, kube::resources::kServices,
    kube::GroupVersionResource{"storage.k8s.io", "v1", "storageclasses"}};

// One of the five lists of a dashboard: its objects or its error.
struct Listed {
  // Starts as an error, so a list that was never run reads as failed and not as an empty cluster.
  // size() is 0 both for a failed list and for an empty one, so a caller that must tell them apart
  // tests result first.
  Result<kube::ObjectList> result = std::unexpected(Error("not listed"));
  const json::array* items() const { return result ? &result->items() : nullptr; }
  int64_t size() const { return result ? static_cast<int64_t>(result->items().size()) : 0; }
};

// The values index the lists array and double as the loop index given to RunList, so they must run
// from 0 without gaps, with kListCount last.
enum ListIndex : size_t { kPods, kNodes, kDeployments, kStatefulSets, kDaemonSets, kListCount };

// Fills one slot and leaves any error in it for the tasks that read it. Workers run this at the
// same time without a lock, which holds because each index writes its own Listed. The empty
// namespace asks for objects of all namespaces.
void RunList(const Context& ctx, const kube::TypedClient& client, size_t index, Listed& out) {
  switch (index) {
    case kPods: out.result = client.Pods("").List(ctx); break;
    case kNodes: out.result = client.Nodes().List(ctx); break;
    case kDeployments: out.result = client.Deployments("").List(ctx); break;
    case kStatefulSets: out.result = client.StatefulSets("").List(ctx); break;
    case kDaemonSets: out.result = client.DaemonSets("").List(ctx); break;
    default: break;
  }
}

// The record and the lock every computation stores through.
struct SharedRecord {
  // Store runs its callback while mu is held, and std::mutex is not recursive, so a callback must
  // not call Count or Store. Cluster calls and client writes stay outside the callbacks, which
  // only move or copy finished values.
  std::mutex mu;
  DashboardMetrics record;

  void Count(const std::string& key, int64_t n) {
    std::lock_guard lock(mu);
    record.resource_counts[key] = n;
  }
  template <class F>
  void Store(F&& f) {
    std::lock_guard lock(mu);
    f(record);
  }
};

dashboard::ClusterInfo BuildClusterInfo(const Listed& nodes, const std::optional<k8s::ClusterStatus>& status) {
  dashboard::ClusterInfo info{"", "", "Unknown", "Unknown", 0};
  // A failed source leaves its fields at their starting values. A list that succeeded with no
  // nodes gives node_count 0 and skips at(0), which would throw on an empty array. The first node
  // speaks for the whole cluster.
  if (const json::array* items = nodes.items()) {
    info.node_count = static_cast<int64_t>(items->size());
    if (!items->empty()) std::tie(info.provider, info.architecture) = dashboard::ProviderAndArchFromNode(items->at(0));
  }
  if (status) {
    info.version = status->version;
    info.platform = status->platform;
  }
  return info;
}

}  // namespace

bool Handler::checkMetricsAvailable(const std::string& cluster) const {
  auto client = k8s_->GetClientForCluster(cluster);
  // No client counts as available here. The one-shot path asks for the client again right after
  // this test and returns that error.
  if (!client) return true;
  return dashboard::MetricsAvailable(Context::Background(), *client, false, kMetricsCheckLimit);
}

void Handler::fetchDynamicResourceCounts(const Context& ctx, const std::string& cluster,
                                         const std::function<void(const std::string&, int64_t)>& store) const {
  (void)ParallelForIndex(Context::Background(), kCountedKinds.size(), kCountsInFlight, [&](size_t i) {
    const auto& gvr = kCountedKinds[i];
    // A failed count is logged and stored as 0, while a failed list leaves its key out. Keys are
    // group, colon, resource, such as storage.k8s.io:storageclasses. Several workers may call
    // store at once, so the callback has to lock, as SharedRecord::Count does.
    auto count = k8s_->GetResourceCount(ctx, cluster, gvr);
    if (!count) logger::Logf("Error getting count for {}: {}", gvr.resource, count.error().message());
    store(gvr.group + ":" + gvr.resource, count ? *count : 0);
  });
}

// Works in stages: metrics test, client, five lists, five tasks, cluster status. A missing client
// fails the whole call; a failed list, event fetch or status only leaves its part of the record at
// its starting value, and the record is still returned as a success.
Result<DashboardMetrics> Handler::fetchDashboardMetrics(const std::string& cluster) const {
  Context ctx = Context::WithTimeout(Context::Background(), kDashboardDeadline);
  SharedRecord shared;
  // The deadline is already running here: a test that takes its full 5 s leaves about 10 s of the
  // 15 for the lists and tasks.
  shared.record.metrics_available = checkMetricsAvailable(cluster);
  auto client = k8s_->GetClientForCluster(cluster);
  if (!client) {
    ctx.Cancel();
    return std::unexpected(std::move(client.error()));
  }

  std::array<Listed, kListCount> lists;
  (void)ParallelForIndex(Context::Background(), kListCount, kListCount,
                         [&](size_t i) { RunList(ctx, *client, i, lists[i]); });
  // From here the lists are only read. The tasks take no lock for them, which holds because the
  // loop that wrote them has ended.
  const Listed& pods = lists[kPods];
  const Listed& nodes = lists[kNodes];

  (void)ParallelForIndex(Context::Background(), 5, 5, [&](size_t task) {
    switch (task) {
      case 0:
        fetchDynamicResourceCounts(ctx, cluster, [&](const std::string& key, int64_t n) { shared.Count(key, n); });
        break;
      case 1: {
        if (!pods.result) {
          logger::Logf("Failed to fetch pods: {}", pods.result.error().message());
          break;
        }
        shared.Count(":pods", pods.size());
        auto status = dashboard::ComputePodStatus(*pods.items());
        shared.Store([&](DashboardMetrics& r) { r.pod_status = status; });
        auto alerts = dashboard::FetchCriticalAlerts(ctx, *client, *pods.items());
        shared.Store([&](DashboardMetrics& r) { r.critical_alerts = std::move(alerts); });
        break;
      }
      case 2:
        if (!nodes.result) {
          logger::Logf("Failed to fetch nodes: {}", nodes.result.error().message());
        } else {
          shared.Count(":nodes", nodes.size());
          auto status = dashboard::ComputeNodeStatus(*nodes.items());
          shared.Store([&](DashboardMetrics& r) { r.node_status = status; });
        }
        // Capacity is computed from both lists; if either failed, resource_capacity keeps its
        // starting value.
        if (pods.result && nodes.result) {
          auto capacity = dashboard::ComputeResourceCapacity(*pods.items(), *nodes.items());
          shared.Store([&](DashboardMetrics& r) { r.resource_capacity = capacity; });
        }
        break;
      case 3: {
        // A failed list goes in as a null pointer, and its count key is left out below, where a
        // list that succeeded with nothing gives 0. The counts are written straight into r because
        // shared.Count would lock mu a second time.
        auto status = dashboard::ComputeWorkloadStatus(lists[kDeployments].items(), lists[kStatefulSets].items(),
                                                       lists[kDaemonSets].items());
        shared.Store([&](DashboardMetrics& r) {
          r.workload_status = status;
          if (lists[kDeployments].result) r.resource_counts["apps:deployments"] = lists[kDeployments].size();
          if (lists[kStatefulSets].result) r.resource_counts["apps:statefulsets"] = lists[kStatefulSets].size();
          if (lists[kDaemonSets].result) r.resource_counts["apps:daemonsets"] = lists[kDaemonSets].size();
        });
        break;
      }
      case 4: {
        auto events = dashboard::FetchRecentEvents(ctx, *client);
        if (!events) {
          logger::Logf("Failed to fetch recent events: {}", events.error().message());
          break;
        }
        shared.Store([&](DashboardMetrics& r) { r.events = std::move(*events); });
        break;
      }
      default: break;
    }
  });

  // The status bounds itself; the 15 s deadline does not apply to it.
  std::optional<k8s::ClusterStatus> status;
  // A failed status is dropped here, and BuildClusterInfo then keeps its starting version and
  // platform.
  if (auto s = k8s_->GetClusterStatus(Context::Background(), cluster)) status = std::move(*s);
  auto info = BuildClusterInfo(nodes, status);
  shared.Store([&](DashboardMetrics& r) { r.cluster_info = info; });
  ctx.Cancel();
  // The workers have ended, so the record can be moved out without the lock.
  return std::move(shared.record);
}

void Handler::GetClusterDashboard(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto compute = [&]() -> Result<std::shared_ptr<const DashboardMetrics>> {
    auto m = fetchDashboardMetrics(*cluster);
    if (!m) return std::unexpected(std::move(m.error()));
    return std::make_shared<const DashboardMetrics>(std::move(*m));
  };
  Result<std::shared_ptr<const DashboardMetrics>> metrics =
      cache_ ? cache_->GetOrSet<DashboardMetrics>(cache::BuildKey("dashboard", *cluster), kDashboardTTL,
                                                  [&] { return fetchDashboardMetrics(*cluster); })
             : compute();
  if (!metrics) {
    logger::Logf("Failed to fetch dashboard metrics: {}", metrics.error().message());
    return respond(rc, 500, metrics.error());
  }
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) { (*metrics)->ToJson(w); }));
}

void Handler::StreamClusterDashboard(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  // Headers have to be set before BeginStream sends them. X-Accel-Buffering asks a reverse proxy
  // not to hold lines back. Once the 200 is out the status cannot change, so a missing client is
  // reported below as an error line.
  rc.SetHeader("Cache-Control", "no-cache");
  rc.SetHeader("X-Accel-Buffering", "no");
  (void)rc.BeginStream(200, "application/x-ndjson");

  std::mutex write_mu;
  // One whole line under the write lock, flushed; a line the client can no
  // longer take is dropped.
  auto line = [&](std::string_view type, const std::function<void(JsonWriter&)>& data) {
    // The text is built before the lock is taken, so workers wait on each other only for the
    // write. data must write exactly one value: true under metricsAvailable gives
    // {"type":"metricsAvailable","data":true}.
    JsonWriter w(JsonMode::kHttp);
    w.BeginObject();
    w.Field("type", type);
    w.Key("data");
    data(w);
    w.EndObject();
    std::string text = w.Take();
    text.push_back('\n');
    std::lock_guard lock(write_mu);
    (void)rc.WriteChunk(text);
  };

  Context ctx = Context::WithTimeout(rc.ctx(), kDashboardDeadline);
  auto client = k8s_->GetClientForCluster(*cluster);
  if (!client) {
    line("error", [&](JsonWriter& w) { w.String(client.error().message()); });
    ctx.Cancel();
    return;
  }

  std::array<Listed, kListCount> lists;
  // The futures are shared because several tasks wait for the same list: pods serve tasks 2, 6 and
  // 7. wait has no limit of its own and relies on each list ending under ctx. A failed list counts
  // as ended too, so a task that needs the objects tests result after waiting.
  std::array<std::promise<void>, kListCount> ended;
  std::array<std::shared_future<void>, kListCount> done;
  for (size_t i = 0; i < kListCount; ++i) done[i] = ended[i].get_future().share();
  auto wait = [&](std::initializer_list<ListIndex> which) {
    for (auto i : which) done[i].wait();
  };

  SharedRecord shared;
  // Copies the map under the lock and writes the line after releasing it, so a slow client does
  // not hold up Store. Each line carries the whole map as copied. Tasks 1 and 4 send one in any
  // case, tasks 2 and 3 only when their list succeeded, so there are two to four.
  auto send_counts = [&] {
    std::map<std::string, int64_t> counts;
    shared.Store([&](DashboardMetrics& r) { counts = r.resource_counts; });
    line("resourceCounts", [&](JsonWriter& w) { dashboard::WriteCounts(w, counts); });
  };
  const Listed& pods = lists[kPods];
  const Listed& nodes = lists[kNodes];

  // The five lists first, then the nine tasks; a task only waits for lists,
  // which are started before it, so the tasks cannot wait on each other.
  constexpr size_t kTasks = 9;
  (void)ParallelForIndex(Context::Background(), kListCount + kTasks, kListCount + kTasks, [&](size_t i) {
    if (i < kListCount) {
      RunList(ctx, *client, i, lists[i]);
      // set_value has to follow RunList: it is what lets the waiting tasks read lists[i] without a
      // lock and see the finished result.
      ended[i].set_value();
      return;
    }
    // With five lists, index 5 is task 0 and index 13 is task 8. Tasks 2, 3, 5, 6 and 7 send no
    // line when their input failed, so a client has to expect missing types.
    switch (i - kListCount) {
      case 0: {
        bool available = checkMetricsAvailable(*cluster);
        shared.Store([&](DashboardMetrics& r) { r.metrics_available = available; });
        line("metricsAvailable", [&](JsonWriter& w) { w.Bool(available); });
        break;
      }
      case 1:
        fetchDynamicResourceCounts(ctx, *cluster, [&](const std::string& key, int64_t n) { shared.Count(key, n); });
        send_counts();
        break;
      case 2: {
        wait({kPods});
        if (!pods.result) break;
        shared.Count(":pods", pods.size());
        send_counts();
        auto status = dashboard::ComputePodStatus(*pods.items());
        shared.Store([&](DashboardMetrics& r) { r.pod_status = status; });
        line("podStatus", [&](JsonWriter& w) { status.ToJson(w); });
        break;
      }
      case 3: {
        wait({kNodes});
        if (!nodes.result) break;
        shared.Count(":nodes", nodes.size());
        send_counts();
        auto status = dashboard::ComputeNodeStatus(*nodes.items());
        shared.Store([&](DashboardMetrics& r) { r.node_status = status; });
        line("nodeStatus", [&](JsonWriter& w) { status.ToJson(w); });
        break;
      }
      case 4: {
        wait({kDeployments, kStatefulSets, kDaemonSets});
        shared.Store([&](DashboardMetrics& r) {
          if (lists[kDeployments].result) r.resource_counts["apps:deployments"] = lists[kDeployments].size();
          if (lists[kStatefulSets].result) r.resource_counts["apps:statefulsets"] = lists[kStatefulSets].size();
          if (lists[kDaemonSets].result) r.resource_counts["apps:daemonsets"] = lists[kDaemonSets].size();
        });
        send_counts();
        auto status = dashboard::ComputeWorkloadStatus(lists[kDeployments].items(), lists[kStatefulSets].items(),
                                                       lists[kDaemonSets].items());
        shared.Store([&](DashboardMetrics& r) { r.workload_status = status; });
        line("workloadStatus", [&](JsonWriter& w) { status.ToJson(w); });
        break;
      }
      case 5: {
        auto events = dashboard::FetchRecentEvents(ctx, *client);
        if (!events) {
          logger::Logf("Failed to fetch recent events: {}", events.error().message());
          break;
        }
        // The line goes out first because the Store call moves the events away; the alerts task
        // keeps the same order.
        line("events", [&](JsonWriter& w) { dashboard::WriteEvents(w, *events); });
        shared.Store([&](DashboardMetrics& r) { r.events = std::move(*events); });
        break;
      }
      case 6: {
        wait({kPods});
        if (!pods.result) break;
        auto alerts = dashboard::FetchCriticalAlerts(ctx, *client, *pods.items());
        line("criticalAlerts", [&](JsonWriter& w) { dashboard::WriteAlerts(w, alerts); });
        shared.Store([&](DashboardMetrics& r) { r.critical_alerts = std::move(alerts); });
        break;
      }
      case 7: {
        wait({kPods, kNodes});
        if (!pods.result || !nodes.result) break;
        auto capacity = dashboard::ComputeResourceCapacity(*pods.items(), *nodes.items());
        shared.Store([&](DashboardMetrics& r) { r.resource_capacity = capacity; });
        line("resourceCapacity", [&](JsonWriter& w) { capacity.ToJson(w); });
        break;
      }
      case 8: {
        // Waits for the nodes but does not test them: BuildClusterInfo accepts a failed list, so
        // the clusterInfo line is sent even without nodes or status.
        wait({kNodes});
        std::optional<k8s::ClusterStatus> status;
        if (auto s = k8s_->GetClusterStatus(Context::Background(), *cluster)) status = std::move(*s);
        auto info = BuildClusterInfo(nodes, status);
        shared.Store([&](DashboardMetrics& r) { r.cluster_info = info; });
        line("clusterInfo", [&](JsonWriter& w) { info.ToJson(w); });
        break;
      }
      default: break;
    }
  });
  // Comes after the loop has ended, so it is the last line, also when parts failed. The early
  // return for a missing client sends no done line.
  line("done", [](JsonWriter& w) { w.Null(); });
  ctx.Cancel();
}

}  // namespace halcyra::api
