/*
 * Streams dashboard metrics to the subscribers of a cluster, with one background stream per
 * cluster however many connections watch it. A start subscribes the connection to the cluster's
 * topic and launches the stream if none is running; the stream then fetches and broadcasts at a
 * fixed period until its context is cancelled. That happens when the last subscriber stops or
 * disconnects, on Shutdown, or on destruction. mu_ guards the table of streams and keeps it in
 * step with the hub's subscriptions, while info_mu_ guards only the cached cluster facts. A fetch
 * tolerates partial failure: what cannot be read is left at its default.
 */
#include "websocket/handlers/dashboard_handler.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_fields.h"
#include "common/json_writer.h"
#include "kube/rest/discovery.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"
#include "topics/topics.h"
#include "websocket/core/connection.h"
#include "websocket/core/hub.h"

namespace halcyra::websocket::handlers {
namespace {

namespace json = boost::json;
using dashboard::DashboardMetrics;

// Upper bound on count requests running at once within one fetch.
constexpr size_t kCountsInFlight = 5;

// The counted rows: name, key group, counted resource.
struct CountRow {
  std::string_view name;
  std::string_view key_group;
  kube::GroupVersionResource gvr;
};
// The group and name form the key of each count, such as "apps:deployments"; a row with an empty
// group gives ":services". The table is built once, on the first call.
const std::array<CountRow, 8>& CountRows() {
  static const std::array<CountRow, 8> rows{{
      {"pods", "", kube::resources::kPods},
      {"nodes", "", kube::resources::kNodes},
      {"namespaces", "", kube::resources::kNamespaces},
      {"services", "", kube::resources::kServices},
      {"deployments", "apps", kube::resources::kDeployments},
      {"statefulsets", "apps", kube::resources::kStatefulSets},
      {"daemonsets", "apps", kube::resources::kDaemonSets},
      {"storageclasses", "storage.k8s.io", kube::GroupVersionResource{"storage.k8s.io", "v1", "storageclasses"}},
  }};
  return rows;
}

// Go's %v of an error value: its text, or "<nil>".
std::string ErrorText(const Result<kube::ObjectList>& r) { return r ? "<nil>" : r.error().message(); }

}  // namespace

Result<std::string> DashboardMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("cluster", cluster);
  // ToJson writes the value that belongs to this key, so the two calls must stay together.
  w.Key("data");
  data.ToJson(w);
  w.EndObject();
  return w.Take();
}

std::shared_ptr<DashboardHandler> DashboardHandler::NewDashboardHandler(std::shared_ptr<k8s::Interface> client,
                                                                        std::shared_ptr<core::Hub> hub) {
  return NewDashboardHandler(std::move(client), std::move(hub), Options{});
}

std::shared_ptr<DashboardHandler> DashboardHandler::NewDashboardHandler(std::shared_ptr<k8s::Interface> client,
                                                                        std::shared_ptr<core::Hub> hub,
                                                                        Options options) {
  return std::shared_ptr<DashboardHandler>(new DashboardHandler(std::move(client), std::move(hub), options));
}

DashboardHandler::DashboardHandler(std::shared_ptr<k8s::Interface> client, std::shared_ptr<core::Hub> hub,
                                   Options options)
    : k8s_client_(std::move(client)),
      hub_(std::move(hub)),
      options_(options),
      tasks_(TaskGuardTexts{"[PANIC] Dashboard stream: %v", "panic in dashboard stream: %v"}) {}

DashboardHandler::~DashboardHandler() {
  {
    std::unique_lock lock(mu_);
    for (auto& [cluster, w] : watchers_) w.ctx.Cancel();
    watchers_.clear();
  }
  // mu_ is released before the join, so other callers are not held up for as long as a running
  // update takes to end.
  tasks_.JoinAll();
}

Status DashboardHandler::HandleMessage(const Context&, const core::ConnectionPtr& connection,
                                       const core::IncomingMessage& message) {
  auto payload = message.PayloadObject();
  if (!payload) return Fail(payload.error());
  // A missing key and a value that is not a string both read as empty, so
  // {"action":"start","cluster":5} fails as if no cluster had been given.
  auto text = [&](std::string_view key) {
    const json::value* v = payload->if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const std::string action = text("action");
  const std::string cluster = text("cluster");
  if (cluster.empty()) return Fail("cluster parameter is required", ErrorKind::kInvalid);
  const std::string topic = topics::BuildDashboardTopic(cluster);
  // The hub is held weakly and locked for each use, so this handler does not keep it alive.
  auto hub = hub_.lock();
  if (!hub) return Fail("the channel is shut down");

  if (action == "start") {
    logger::Logf("[Dashboard] Starting dashboard stream for cluster: {}", cluster);
    // Held across both the subscription and the start. Otherwise a stop from another connection
    // could find the topic empty between the two and end a stream that this connection has just
    // joined.
    std::unique_lock lock(mu_);
    // Subscribed before the stream starts, because the stream broadcasts its first update at once
    // and the new subscriber should receive it.
    if (auto added = hub->Subscribe(topic, connection); !added) return Fail(added.error());
    startDashboardStreamLocked(cluster, topic);
    return {};
  }
  if (action == "stop") {
    logger::Logf("[Dashboard] Stopping dashboard stream for cluster: {}", cluster);
    std::unique_lock lock(mu_);
    if (auto removed = hub->Unsubscribe(topic, connection); !removed) return Fail(removed.error());
    // Checked under the same lock as the removal, so no start can slip in between the empty list
    // and the end of the stream.
    if (hub->Subscribers(topic).empty()) stopDashboardStreamLocked(cluster);
    return {};
  }
  return Failf("unknown action: {}", action);
}

void DashboardHandler::OnConnectionClose(const core::ConnectionPtr& connection) {
  auto hub = hub_.lock();
  std::unique_lock lock(mu_);
  // The names are copied first, because stopping a stream erases it from watchers_ and would
  // invalidate an iterator over it.
  std::vector<std::string> clusters;
  for (const auto& [cluster, w] : watchers_) clusters.push_back(cluster);
  for (const auto& cluster : clusters) {
    size_t others = 0;
    if (hub) {
      for (const auto& c : hub->Subscribers(topics::BuildDashboardTopic(cluster))) {
        // The closing connection may still be listed by the hub, so it is not counted. With
        // subscribers A and B, the close of A leaves one other and the stream runs on; with A
        // alone the count is 0 and it stops. Without a hub every count is 0, and all streams stop.
        others += c->ID() != connection->ID();
      }
    }
    if (others == 0) {
      logger::Logf("[Dashboard] Last subscriber for {} disconnected, stopping stream", cluster);
      stopDashboardStreamLocked(cluster);
    }
  }
}

// Tells whether the table has an entry, not whether a task is running: a stopped stream may still
// be finishing its last update.
bool DashboardHandler::HasActiveStream(const std::string& cluster) const {
  std::shared_lock lock(mu_);
  return watchers_.contains(cluster);
}

// Cancels without waiting; the destructor does the joining.
void DashboardHandler::Shutdown() {
  std::unique_lock lock(mu_);
  for (auto& [cluster, w] : watchers_) {
    w.ctx.Cancel();
    logger::Logf("[Dashboard] Shutdown: stopped streaming for cluster: {}", cluster);
  }
  watchers_.clear();
}

// The caller must hold mu_ exclusively, as for stopDashboardStreamLocked.
void DashboardHandler::startDashboardStreamLocked(const std::string& cluster, const std::string& topic) {
  if (watchers_.contains(cluster)) return;  // the new subscriber gets the next update
  // Derived from the background context, not from the connection that asked, because the stream
  // must go on for other subscribers after that connection has closed.
  Context ctx = Context::WithCancel(Context::Background());
  // The table and the task hold the same context, so a Cancel through the table reaches the
  // running stream.
  watchers_.emplace(cluster, Watcher{ctx});
  // The destructor cancels and joins every stream, so a stream may use `this`.
  tasks_.Start([this, ctx, cluster, topic] { streamDashboard(ctx, cluster, topic); });
}

void DashboardHandler::stopDashboardStreamLocked(const std::string& cluster) {
  auto it = watchers_.find(cluster);
  if (it == watchers_.end()) return;
  it->second.ctx.Cancel();
  // Erased at once, without waiting for the task, so a later start for this cluster launches a
  // fresh stream.
  watchers_.erase(it);
  logger::Logf("[Dashboard] Stopped streaming for cluster: {}", cluster);
}

void DashboardHandler::streamDashboard(const Context& ctx, const std::string& cluster, const std::string& topic) {
  using Clock = std::chrono::steady_clock;
  sendUpdate(ctx, cluster, topic);
  // Ticks fall at fixed times; an update that outlasts one runs the next at
  // once, and the ticks it overran are dropped.
  auto next = Clock::now() + options_.period;
  while (!ctx.Done()) {
    // The comparison skips the wait when the tick is already due. WaitFor returns true on
    // cancellation, which leaves without another update.
    if (auto now = Clock::now(); now < next && ctx.WaitFor(next - now)) break;
    // Moves `next` strictly past the present. With a period of 10 s, let the tick at 12 s start an
    // update that ends at 35 s: `next` is then 22, so there is no wait, it advances through 32 to
    // 42, and one update runs at 35 s in place of the two missed ticks.
    for (auto now = Clock::now(); next <= now;) next += options_.period;
    sendUpdate(ctx, cluster, topic);
  }
}

void DashboardHandler::sendUpdate(const Context& ctx, const std::string& cluster, const std::string& topic) {
  // A child of the stream's context, so the fetch ends at the deadline or when the stream is
  // stopped, whichever comes first.
  Context update = Context::WithTimeout(ctx, options_.update_deadline);
  auto metrics = fetchDashboardMetrics(update, cluster);
  update.Cancel();
  if (!metrics) {
    logger::Logf("[Dashboard] Error fetching metrics for {}: {}", cluster, metrics.error().message());
    // Only this update is skipped; the stream tries again at its next tick.
    return;
  }
  DashboardMessage message;
  // Assigns just the envelope part of the message. It is built after the fetch, so the timestamp
  // tells when the data was ready, not when the fetch began.
  static_cast<core::BaseMessage&>(message) = core::BaseMessage("dashboard");
  message.cluster = cluster;
  message.data = std::move(*metrics);
  // Locked only after the fetch, so a slow cluster does not keep the hub alive meanwhile.
  auto hub = hub_.lock();
  if (!hub) return;
  if (auto st = hub->Broadcast(topic, message); !st) {
    logger::Logf("[Dashboard] Error broadcasting dashboard update: {}", st.error().message());
  }
}

// Fails only when no client for the cluster can be had. Pods and nodes are listed first because
// several later tasks share them; seven tasks then fill separate parts of `record` in parallel,
// and the cluster facts come last.
Result<DashboardMetrics> DashboardHandler::fetchDashboardMetrics(const Context& ctx, const std::string& cluster) {
  std::mutex mu;
  DashboardMetrics record;
  {
    auto probe = k8s_client_->GetClientForCluster(cluster);
    // Without a client for the probe the flag is set to true, and the probe's error is not
    // reported.
    record.metrics_available =
        !probe || dashboard::MetricsAvailable(ctx, *probe, true, options_.metrics_check_limit);
  }
  auto client = k8s_client_->GetClientForCluster(cluster);
  if (!client) return std::unexpected(std::move(client.error()));

  // Placeholders until the two tasks below assign them. Each task writes a different variable, so
  // no lock is needed.
  Result<kube::ObjectList> pods = std::unexpected(Error("not listed"));
  Result<kube::ObjectList> nodes = std::unexpected(Error("not listed"));
  (void)ParallelForIndex(Context::Background(), 2, 2, [&](size_t i) {
    if (i == 0) {
      pods = client->Pods("").List(ctx);
    } else {
      nodes = client->Nodes().List(ctx);
    }
  });
  std::vector<std::string_view> counted;
  if (pods) {
    // Same key that the count task would build for this row, since its group is empty. The listing
    // already gives the number, so a second request is saved.
    record.resource_counts[":pods"] = static_cast<int64_t>(pods->items().size());
    counted.push_back("pods");
  }
  if (nodes) {
    record.resource_counts[":nodes"] = static_cast<int64_t>(nodes->items().size());
    counted.push_back("nodes");
  }
  // Tasks do their requests and computing before they call this, so the mutex is held just for the
  // write into `record`.
  auto store = [&](auto&& f) {
    std::lock_guard lock(mu);
    f(record);
  };

  (void)ParallelForIndex(Context::Background(), 7, 7, [&](size_t task) {
    switch (task) {
      case 0: {
        std::vector<const CountRow*> rows;
        for (const auto& row : CountRows()) {
          // Rows already counted from a listing are left out: with both listings 6 of the 8 rows
          // remain, while a failed pod listing leaves pods here to be counted by request.
          if (std::find(counted.begin(), counted.end(), row.name) == counted.end()) rows.push_back(&row);
        }
        (void)ParallelForIndex(Context::Background(), rows.size(), kCountsInFlight, [&](size_t i) {
          auto n = k8s_client_->GetResourceCount(ctx, cluster, rows[i]->gvr);
          store([&](DashboardMetrics& r) {
            // A failed count is stored as 0, so its key is present all the same.
            r.resource_counts[fmt::format("{}:{}", rows[i]->key_group, rows[i]->name)] = n ? *n : 0;
          });
        });
        break;
      }
      // When its listing failed, this task logs and leaves pod_status as it was, without touching
      // the other parts of the record.
      case 1:
        if (!pods) {
          logger::Logf("[Dashboard] Failed to fetch pod status: {}", pods.error().message());
          break;
        }
        store([s = dashboard::ComputePodStatus(pods->items())](DashboardMetrics& r) { r.pod_status = s; });
        break;
      case 2:
        if (!nodes) {
          logger::Logf("[Dashboard] Failed to fetch node status: {}", nodes.error().message());
          break;
        }
        store([s = dashboard::ComputeNodeStatus(nodes->items())](DashboardMetrics& r) { r.node_status = s; });
        break;
      case 3: {
        auto own = k8s_client_->GetClientForCluster(cluster);
        if (!own) {
          logger::Logf("[Dashboard] Failed to fetch workload status: {}", own.error().message());
          break;
        }
        // The three listings run one after another within this task. The empty namespace means all
        // namespaces.
        auto deployments = own->Deployments("").List(ctx);
        auto stateful_sets = own->StatefulSets("").List(ctx);
        auto daemon_sets = own->DaemonSets("").List(ctx);
        // A null pointer marks a listing that failed, so the status is still computed from those
        // that succeeded.
        auto status = dashboard::ComputeWorkloadStatus(deployments ? &deployments->items() : nullptr,
                                                       stateful_sets ? &stateful_sets->items() : nullptr,
                                                       daemon_sets ? &daemon_sets->items() : nullptr);
        store([&](DashboardMetrics& r) { r.workload_status = status; });
        break;
      }
      case 4: {
        auto own = k8s_client_->GetClientForCluster(cluster);
        Result<std::vector<dashboard::DashboardEvent>> events =
            own ? dashboard::FetchRecentEvents(ctx, *own) : std::unexpected(own.error());
        if (!events) {
          logger::Logf("[Dashboard] Failed to fetch recent events: {}", events.error().message());
          break;
        }
        logger::Logf("[Dashboard] Fetched {} events for cluster {}", events->size(), cluster);
        // The sample line reads the first element, so an empty list must be kept away from it. The
        // list itself is stored even when empty.
        if (!events->empty()) {
          logger::Logf("[Dashboard] Sample event: Type={}, Reason={}", (*events)[0].type, (*events)[0].reason);
        }
        store([&](DashboardMetrics& r) { r.events = std::move(*events); });
        break;
      }
      case 5: {
        // Alerts build on the pod listing made earlier, so without it no client is asked for.
        if (!pods) {
          logger::Logf("[Dashboard] Failed to fetch critical alerts: {}", pods.error().message());
          break;
        }
        auto own = k8s_client_->GetClientForCluster(cluster);
        if (!own) {
          logger::Logf("[Dashboard] Failed to fetch critical alerts: {}", own.error().message());
          break;
        }
        auto alerts = dashboard::FetchCriticalAlerts(ctx, *own, pods->items());
        logger::Logf("[Dashboard] Fetched {} critical alerts for cluster {}", alerts.size(), cluster);
        if (!alerts.empty()) {
          logger::Logf("[Dashboard] Sample alert: Severity={}, Type={}, Resource={}", alerts[0].severity,
                       alerts[0].type, alerts[0].resource);
        }
        store([&](DashboardMetrics& r) { r.critical_alerts = std::move(alerts); });
        break;
      }
      case 6:
        // Capacity needs both listings, so one failure is enough to leave it out; the log line
        // shows "<nil>" for the one that succeeded.
        if (!pods || !nodes) {
          logger::Logf("[Dashboard] Failed to fetch resource capacity: pods={} nodes={}", ErrorText(pods),
                       ErrorText(nodes));
          break;
        }
        store([c = dashboard::ComputeResourceCapacity(pods->items(), nodes->items())](DashboardMetrics& r) {
          r.resource_capacity = c;
        });
        break;
      default: break;
    }
  });

  // Must follow the parallel part, because the node total is read from node_status, which one of
  // those tasks fills. With 3 ready and 1 not ready the total is 4; without a node status it is 0.
  if (auto info = clusterInfo(ctx, cluster, *client, nodes ? &nodes->items() : nullptr)) {
    std::lock_guard lock(mu);
    record.cluster_info = {info->version, info->platform, info->provider, info->arch,
                           record.node_status ? record.node_status->ready + record.node_status->not_ready : 0};
  }
  return record;
}

// Returns a cached entry while it is younger than info_ttl and otherwise asks the cluster again.
// info_mu_ is not held during the requests, so streams of other clusters can use the cache
// meanwhile.
std::optional<DashboardHandler::ClusterInfoEntry> DashboardHandler::clusterInfo(const Context& ctx,
                                                                                const std::string& cluster,
                                                                                const kube::TypedClient& client,
                                                                                const json::array* nodes) {
  std::optional<ClusterInfoEntry> old;
  {
    std::lock_guard lock(info_mu_);
    if (auto it = info_.find(cluster); it != info_.end()) {
      if (std::chrono::steady_clock::now() - it->second.at < options_.info_ttl) return it->second;
      // An expired entry is kept at hand as the fallback for a failed version request.
      old = it->second;
    }
  }
  auto version = kube::DiscoveryClient(client.shared()).ServerVersion(ctx);
  // Gives the expired entry, or nothing if the cluster was never read. The cache is left
  // unchanged, so the next call tries again.
  if (!version) return old;

  // Major "1" and minor "29" give the version "1.29".
  ClusterInfoEntry entry{json_fields::Text(version->if_object(), "major") + "." + json_fields::Text(version->if_object(), "minor"),
                         json_fields::Text(version->if_object(), "platform"), "", "",
                         std::chrono::steady_clock::now()};
  if (nodes && !nodes->empty()) {
    // The first node speaks for the whole cluster.
    std::tie(entry.provider, entry.arch) = dashboard::ProviderAndArchFromNode(nodes->at(0));
  } else {
    // detectProviderAndArch: one node of its own listing.
    entry.provider = entry.arch = "Unknown";
    if (auto own = k8s_client_->GetClientForCluster(cluster)) {
      kube::ListOptions opts;
      // One node is enough here, so the server is not asked for the full list.
      opts.limit = 1;
      if (auto one = own->Nodes().List(ctx, opts); one && !one->items().empty()) {
        std::tie(entry.provider, entry.arch) = dashboard::ProviderAndArchFromNode(one->items().at(0));
      }
    }
  }
  std::lock_guard lock(info_mu_);
  // Stored even when provider and arch stayed "Unknown", so those values are also reused until
  // info_ttl has passed.
  info_[cluster] = entry;
  return entry;
}

}  // namespace halcyra::websocket::handlers
