// Handler: the HTTP handler object of the resource API. Every route of the
// resource API is a method of it, and they all reply through `respond` and
// check the target cluster with `requireCluster`. It owns the local store
// (opened by NewHandlerWithDeps, closed by Shutdown) and sends the two
// channel messages about the cluster list as a whole, "cluster_error" and
// "clusters_refreshed".
//
// Thread-safety: the fields are set during start-up, before serving, and only
// read afterwards; route methods run on many request threads at once. Each
// service held here guards itself. Any held service may be absent; every
// user tests for it first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/background_tasks.h"
#include "api/resource_models.h"
#include "api/exec_terminal.h"
#include "argo/argo.h"
#include "cluster/status_manager_interface.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "db/database.h"
#include "k8s/interface.h"
#include "k8s/watcher/messages.h"

namespace halcyra::cache {
class Cache;
class InvalidationBus;
}  // namespace halcyra::cache

namespace halcyra::http {
class RequestContext;
class RouteGroup;
}  // namespace halcyra::http

namespace halcyra::websocket::core {
class Hub;
}

namespace halcyra::dashboard {
struct DashboardMetrics;
}

namespace halcyra::events {
class EventListener;
}

namespace halcyra::search {
class Service;
class WatcherBridge;
}

namespace halcyra::metrics {
class Service;
}

namespace halcyra::argo {
class Client;
struct DestinationMap;
struct VClusterRef;
}  // namespace halcyra::argo

namespace halcyra::api {

class DetailTabManager;
class NavigationService;

// The body of a reply, already encoded in HTTP mode (map keys sorted,
// '<' '>' '&' escaped, records in declared order).
class ReplyBody {
 public:
  // A JSON value; objects are written as maps (implicit on purpose).
  ReplyBody(const boost::json::value& value);
  ReplyBody(const boost::json::object& object);
  ReplyBody(const boost::json::array& array);
  // A record (or anything else) written by its own writer calls.
  template <typename F>
  static ReplyBody Write(F&& write) {
    JsonWriter w(JsonMode::kHttp);
    write(w);
    return ReplyBody(w.Take());
  }
  const std::string& json() const { return json_; }

 private:
  explicit ReplyBody(std::string json) : json_(std::move(json)) {}
  std::string json_;
};

// The "cluster_error" message for a cluster failure: the code and user
// message of the matching classification rule, or "cluster_error" and the
// raw text when none matches; details the raw text; recoverable. It is sent
// as a plain record without the channel envelope (MarshalPlain: "details"
// left out when empty).
watcher::ClusterErrorMessage ClusterErrorMessageFor(const std::string& cluster, const std::string& error_text);

// The "clusters_refreshed" message.
struct ClustersRefreshedMessage {
  std::string type = "clusters_refreshed";
  std::string reason;
  std::vector<k8s::ClusterInfo> clusters;

  std::string Marshal() const;
};

// One object named in a batch request body: its name and namespace (empty
// for a cluster-scoped object).
struct BatchItem {
  std::string name;
  std::string ns;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Opens the local store. A store that cannot be opened ends the process:
  // it logs "CRITICAL ERROR: Failed to initialize database: %v", captures the
  // fault and throws, so the entry's crash guard ends it (status 2). The hub
  // and the status manager are set later by the entry.
  static std::shared_ptr<Handler> NewHandlerWithDeps(std::shared_ptr<k8s::Interface> k8s,
                                                     std::shared_ptr<cache::Cache> cache,
                                                     std::shared_ptr<cache::InvalidationBus> bus);

  // The parts of a handler built elsewhere (tests, or a store opened in a
  // chosen folder). Any of them may be null.
  struct Parts {
    std::shared_ptr<k8s::Interface> k8s;
    std::shared_ptr<cache::Cache> cache;
    std::shared_ptr<cache::InvalidationBus> invalidation_bus;
    std::shared_ptr<db::DB> db;
    // The event recorder; null: one is made over `k8s` and `db`.
    std::shared_ptr<events::EventListener> event_listener;
    std::shared_ptr<search::Service> search;
  };
  static std::shared_ptr<Handler> FromParts(Parts parts);

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  // Stops the background tasks (as Shutdown does).
  ~Handler();

  // Start-up, before serving.
  void SetWSHub(std::shared_ptr<websocket::core::Hub> hub) { ws_hub_ = std::move(hub); }
  void SetStatusManager(std::shared_ptr<cluster::StatusManagerInterface> manager) { status_manager_ = std::move(manager); }

  // The timing of the terminal sockets (tests shorten it). Before serving.
  void SetTerminalOptions(TerminalOptions options) { terminal_options_ = options; }

  // Stops the background tasks (their counts end at once) and waits for
  // them, stops every event recorder and the search service (its waiting
  // events and rows are written), then closes the store (its failure is
  // ignored); later store calls fail with the store's error. Ends the terminal sockets'
  // cluster work and sessions too. Called once at process stop.
  void Shutdown();

  const std::shared_ptr<db::DB>& store() const { return db_; }
  // The process's one event recorder (never null).
  const std::shared_ptr<events::EventListener>& eventListener() const { return event_listener_; }
  const std::shared_ptr<search::Service>& searchService() const { return search_; }
  // The search side's link to the live lists (start-up sets it; may be
  // absent): the index route starts its watches, the release route gives
  // them back.
  void SetWatcherBridge(std::shared_ptr<search::WatcherBridge> bridge) { watcherBridge_ = std::move(bridge); }
  const std::shared_ptr<search::WatcherBridge>& watcherBridge() const { return watcherBridge_; }
  // The metrics service (made by the constructor when the handler has a
  // cluster access object and a cache; absent otherwise).
  const std::shared_ptr<metrics::Service>& metrics() const { return metrics_; }

  // ----- reply conventions

  // Writes the one reply of a route with exactly `status`: `data`, or with an
  // error the object {"error": text} (data dropped). An error with a status
  // of 500 or more is captured as a fault with the request's path, method
  // and status.
  void respond(http::RequestContext& rc, int status, const ReplyBody& data,
               const std::optional<Error>& err = std::nullopt) const;
  void respond(http::RequestContext& rc, int status, const Error& err) const;

  // The query parameter "cluster"; when it is empty or absent, replies 400
  // {"error": "cluster parameter is required"} and returns none.
  std::optional<std::string> requireCluster(http::RequestContext& rc) const;

  // A catch-all path parameter without its one leading "/" (so "/" reads
  // as "" and "//x" as "/x").
  static std::string CatchAllParam(const http::RequestContext& rc, std::string_view name);
  // A path parameter where "_" stands for the empty group or namespace.
  static std::string PathSegment(const http::RequestContext& rc, std::string_view name);

  // {"error": text} with `status`, written without `respond` (no fault
  // capture), for the routes that write their replies themselves.
  static void WriteErrorReply(http::RequestContext& rc, int status, const std::string& text);

  // ----- channel messages

  // Sends one "cluster_error" for the failure to every open connection;
  // nothing without a hub.
  void broadcastClusterError(const std::string& cluster, const std::string& error_text) const;
  // Sends one "clusters_refreshed" with the clusters and the reason to every
  // open connection; nothing without a hub.
  void BroadcastClustersRefreshed(const std::vector<k8s::ClusterInfo>& clusters, const std::string& reason) const;

  // Registers the routes of this handler on `api` (the /api/v1 group), in
  // the order of the route table.
  void RegisterRoutes(const http::RouteGroup& api);

  // ----- cluster group and alias routes (cluster_handlers.cpp)

  void ListClusterGroups(http::RequestContext& rc);
  void CreateClusterGroup(http::RequestContext& rc);
  void UpdateGroupOrder(http::RequestContext& rc);
  void UpdateClusterGroup(http::RequestContext& rc);
  void DeleteClusterGroup(http::RequestContext& rc);
  void AssignClusterToGroup(http::RequestContext& rc);
  void RemoveClusterFromGroup(http::RequestContext& rc);
  void GetClustersByGroup(http::RequestContext& rc);
  void GetClusterAssignments(http::RequestContext& rc);
  void GetClusterAliases(http::RequestContext& rc);
  void SetClusterAlias(http::RequestContext& rc);
  void DeleteClusterAlias(http::RequestContext& rc);

  // ----- search routes (search_handlers.cpp)

  void Search(http::RequestContext& rc);
  void SearchRecentQueries(http::RequestContext& rc);
  void SaveSearchHistory(http::RequestContext& rc);
  // POST /api/v1/search/index/cluster?cluster=NAME: 202 at once; the
  // cluster's indexing (and the bridge's watches) start in a task.
  void IndexCluster(http::RequestContext& rc);
  void GetSearchIndexingStatus(http::RequestContext& rc);

  // ----- node, workload and rollout routes (action_handlers.cpp)

  void TaintNode(http::RequestContext& rc);
  void RemoveTaint(http::RequestContext& rc);
  void DrainNode(http::RequestContext& rc);
  void CordonNode(http::RequestContext& rc);
  void ScaleResource(http::RequestContext& rc);
  void RestartResource(http::RequestContext& rc);
  void TriggerCronJob(http::RequestContext& rc);
  void BulkRestartResources(http::RequestContext& rc);
  void GetRolloutStatus(http::RequestContext& rc);
  void GetBatchRolloutStatus(http::RequestContext& rc);

  // ----- port-forward routes (port_forward_handlers.cpp)

  void CreatePortForward(http::RequestContext& rc);
  void CreateServicePortForward(http::RequestContext& rc);
  void StopPortForward(http::RequestContext& rc);

  // ----- resource categories (category_handlers.cpp)

  void GetCategoriesQuery(http::RequestContext& rc);

  // The custom rows of a discovered API-resource list (ListAPIResources'
  // form), in discovery order, without counts: resources of a non-empty
  // group that the built-in table does not name under that group, no
  // subresources ("/"), each group/version/kind/name once.
  static std::vector<Resource> filterCustomResources(const boost::json::value& api_resources);

  // ----- resource lists, details, deletes (resource_handlers.cpp)

  void ListResourcesQuery(http::RequestContext& rc);
  void GetResourceDetailsQuery(http::RequestContext& rc);
  void ListAPIResources(http::RequestContext& rc);
  void InvalidateAPIResourcesCache(http::RequestContext& rc);
  void DeleteResources(http::RequestContext& rc);
  void RemoveFinalizers(http::RequestContext& rc);
  void ForceRefreshResources(http::RequestContext& rc);

  // Removes metadata.managedFields and the annotation
  // "kubectl.kubernetes.io/last-applied-configuration" (and the annotations
  // when that leaves them empty) from `object` and from every object nested
  // in it, at any depth.
  static void cleanMetadataFields(boost::json::object& object);

  // ----- virtual-cluster routes (vcluster_handlers.cpp)

  void ListVClusters(http::RequestContext& rc);
  void ConnectVCluster(http::RequestContext& rc);
  void DisconnectVCluster(http::RequestContext& rc);
  // ----- terminal sockets (exec_handlers.cpp): GET /api/v1/ws/exec
  // ("cluster", "namespace", "pod", optional "container") and GET
  // /api/v1/ws/node-exec ("cluster", "node"). The upgrade takes the
  // channel's origin rule; the route returns once the socket is taken over.
  void HandleExecWebSocket(http::RequestContext& rc);
  void HandleNodeExecWebSocket(http::RequestContext& rc);

  // ----- cluster dashboard (dashboard_handler.cpp): GET
  // /api/v1/cluster/dashboard (the whole record, cached 30 s per cluster)
  // and GET /api/v1/cluster/dashboard/stream (NDJSON, one line per part).

  void GetClusterDashboard(http::RequestContext& rc);
  void StreamClusterDashboard(http::RequestContext& rc);

  // ----- resource events (resource_events_handler.cpp): GET
  // /api/v1/cluster/resource-events/:group/:version/:kind/:namespace/:name,
  // always 200 with an array (empty when nothing could be read).

  void GetResourceEventsQuery(http::RequestContext& rc);

  // ----- create and update from YAML (yaml_apply_handlers.cpp)

  void CreateResource(http::RequestContext& rc);
  void UpdateResource(http::RequestContext& rc);

  // ----- templates (template_handlers.cpp)

  void GetResourceSchema(http::RequestContext& rc);

  // ----- workload pods and service-account associations
  // (workload_handlers.cpp); these write their replies themselves.

  void GetWorkloadPods(http::RequestContext& rc);
  void GetServiceAccountAssociatedResources(http::RequestContext& rc);

  // ----- detail-tab state and navigation history (navigation_handlers.cpp)

  void GetDetailTabState(http::RequestContext& rc);
  void SetDetailTabState(http::RequestContext& rc);
  void AddNavigationEntry(http::RequestContext& rc);
  void GetNavigationHistory(http::RequestContext& rc);
  void NavigateBack(http::RequestContext& rc);
  void NavigateForward(http::RequestContext& rc);
  void ClearNavigationHistory(http::RequestContext& rc);

  const std::shared_ptr<DetailTabManager>& detailTabs() const { return detail_tabs_; }
  const std::shared_ptr<NavigationService>& navigation() const { return navigation_; }

 private:
  explicit Handler(Parts parts);

  // Hands the same bytes to every open connection, ignoring each result.
  void SendToAll(const std::string& message) const;
  // Replies 500 "database not initialized" and returns false without a store.
  bool RequireStore(http::RequestContext& rc) const;

  // Cache deletion and bus announcement; nothing without a cache or a bus.
  void DeleteCached(const std::string& key) const;
  void Announce(const std::string& topic) const;
  // Reads "cluster" and the node name; replies 400 "cluster and node name
  // are required" and returns false when either is empty.
  bool NodeOperationStarts(http::RequestContext& rc, std::string& cluster, std::string& node) const;
  // After a node change: its detail entry, the node list (and with
  // `pods_too` every pod list), the dashboard entry.
  void NodeChanged(const std::string& cluster, const std::string& node, bool pods_too) const;
  // After a change to one workload: its detail entry, its items topic, the
  // dashboard entry.
  void WorkloadChanged(const std::string& cluster, const std::string& group, const std::string& version,
                       const std::string& kind, const std::string& ns, const std::string& name) const;
  // Registers the YAML, template, workload-pod, service-account,
  // tab-state and navigation routes (template_handlers.cpp).
  void RegisterEditTemplateAndNavigationRoutes(const http::RouteGroup& api);
  void RegisterSearchRoutes(const http::RouteGroup& api);

 public:
  // ----- Argo CD and Crossplane routes (argo_handlers.cpp, crossplane_handlers.cpp)

  void CheckCrossplaneResource(http::RequestContext& rc);
  void TraceCrossplaneResource(http::RequestContext& rc);
  void GetArgoDetection(http::RequestContext& rc);
  void GetArgoDestinations(http::RequestContext& rc);
  void GetArgoStats(http::RequestContext& rc);
  void GetArgoApplicationsSummary(http::RequestContext& rc);
  void GetArgoApplicationTree(http::RequestContext& rc);
  void GetArgoApplicationTopology(http::RequestContext& rc);
  void GetArgoManagedResources(http::RequestContext& rc);
  void ArgoSyncApplication(http::RequestContext& rc);
  void ArgoRefreshApplication(http::RequestContext& rc);
  void ArgoRollbackApplication(http::RequestContext& rc);
  // The clock of the Argo CD client's waits between tries (tests).
  void SetArgoClock(Clock& clock) { argo_clock_ = &clock; }

  // ----- metrics routes (metrics_handlers.cpp)

  void GetAvailableMetricProviders(http::RequestContext& rc);
  void DetectMetricsProvider(http::RequestContext& rc);
  void InstallMetricsProvider(http::RequestContext& rc);
  void QueryPodMetrics(http::RequestContext& rc);
  void GetMetricsSettings(http::RequestContext& rc);
  void PutMetricsSettings(http::RequestContext& rc);
  void DiscoverMetricsTenants(http::RequestContext& rc);
  void ListMimirServices(http::RequestContext& rc);

 private:
  void RegisterMetricsRoutes(const http::RouteGroup& api);

  // The inline check of the list routes: true (and the answer left in `rc`)
  // when the counted list asked for is in the cache, so the route can answer
  // on the I/O thread. Never blocks.
  bool WarmResourceList(http::RequestContext& rc) const;

  // ----- category and count helpers (category_handlers.cpp)

  // ----- Argo CD (argo_handlers.cpp)

  // The cached detection ("argo-detect:"+cluster: 600 s installed, 30 s
  // not, 10 s without clients); never fails.
  argo::Detection detectArgo(const std::string& cluster) const;
  bool hasArgoCD(const std::string& cluster) const { return detectArgo(cluster).installed; }
  // The detected namespace, "argocd" when none.
  std::string argoNamespace(const std::string& cluster) const;
  // The Argo CD rows of a cluster, sorted by kind; with counts 5 at a time
  // (a failed count leaves its row without one).
  Result<std::vector<Resource>> getArgoResources(const std::string& cluster, bool with_counts) const;
  // A new client (no session yet) for the cluster's detected Argo CD.
  Result<argo::Client> buildArgoClient(const std::string& cluster) const;
  // "argo-destinations:"+cluster (60 s); a failed build is not stored and
  // its empty map is what the caller gets.
  std::shared_ptr<const argo::DestinationMap> argoDestinations(const std::string& cluster) const;
  std::optional<argo::VClusterRef> resolveArgoDestinationVCluster(const std::string& cluster,
                                                                  const std::string& dest_name,
                                                                  const std::string& dest_server) const;
  // The built-in rows of `category` without counts; null for a category
  // the built-in table does not hold.
  static const std::vector<Resource>* PredefinedRows(const std::string& category);
  // The built-in rows of `category` (none for an unknown one), counted.
  std::vector<Resource> getPredefinedResources(const std::string& cluster, const std::string& category) const;
  // The rows of Crossplane's composite resource definitions (cached
  // "crossplane-xrds:"+cluster, 300 s), sorted by group, then name; counted,
  // or uncounted with the counts published on "counts:"+cluster.
  Result<std::vector<Resource>> getCrossplaneResources(const std::string& cluster) const;
  Result<std::vector<Resource>> getCrossplaneResourcesWithoutCounts(const std::string& cluster) const;
  Result<std::vector<Resource>> CrossplaneRows(const std::string& cluster) const;
  // Fills every row's count, 10 lookups at a time; a failed lookup counts 0.
  void parallelResourceCount(const Context& ctx, const std::string& cluster, std::vector<Resource>& rows) const;
  // Starts the background run that counts `rows` and sends one count
  // message per row to the cluster's counts topic; nothing without a hub.
  void publishCrossplaneCounts(const std::string& cluster, std::vector<Resource> rows) const;

  // ----- batch changes (resource_handlers.cpp)

  // What the three batch routes share once their request passed the checks.
  struct BatchStart {
    std::string cluster;
    std::string group;  // "_" mapped to ""
    std::string version;
    std::string kind;
    std::string resource;  // GetResourceName's: for the calls and the topic
    std::vector<BatchItem> items;
    std::optional<kube::DynamicClient> client;
  };
  // Reads the cluster, the path and the body, and gets the dynamic client;
  // on any failure writes the reply (400 with `empty_text` for an empty
  // list) and returns none.
  std::optional<BatchStart> StartBatch(http::RequestContext& rc, std::string_view empty_text);
  // After a batch in which at least one object changed: the kind's items
  // topics of every namespace announced, the dashboard entry deleted.
  void BatchChanged(const BatchStart& batch) const;
  // ----- dashboard computations (dashboard_handler.cpp)

  // The one-shot dashboard record under its own 15 s deadline; fails only
  // when the cluster has no client.
  Result<dashboard::DashboardMetrics> fetchDashboardMetrics(const std::string& cluster) const;
  // Whether the cluster serves the metrics API; true on any failure. The
  // group listing is bounded to 5 s.
  bool checkMetricsAvailable(const std::string& cluster) const;
  // Counts namespaces, services and storage classes (5 at once), handing
  // each "<group>:<resource>" key and its count (0 after a logged failure)
  // to `store`.
  void fetchDynamicResourceCounts(const Context& ctx, const std::string& cluster,
                                  const std::function<void(const std::string&, int64_t)>& store) const;

  // ----- resource events (resource_events_handler.cpp)

  // The stored events of the object while the cluster's recorder runs (the
  // direct list when there are none or the store fails); otherwise starts
  // the recorder and answers with the direct list.
  boost::json::array fetchResourceEvents(const Context& ctx, const std::string& cluster, const std::string& ns,
                                         const std::string& name, const std::string& uid) const;
  // The 20 newest of at most 50 events listed by the object's name (and
  // namespace); empty on any failure.
  boost::json::array buildEventsDirect(const Context& ctx, const std::string& cluster, const std::string& ns,
                                       const std::string& name) const;

  // Shell detection: the candidates in order, each probed for 2 s; status
  // lines go to `socket`. `executor` is the outcome of preparing the exec
  // transport.
  Result<kube::ExecRequest> detectAndCreateShellExecutor(const std::shared_ptr<kube::ClusterTransport>& transport,
                                                         const Status& executor, const std::string& ns,
                                                         const std::string& pod, const ExecSocketPtr& socket,
                                                         const std::string& container) const;

  std::shared_ptr<k8s::Interface> k8s_;
  std::shared_ptr<cache::Cache> cache_;
  Clock* argo_clock_ = &SystemClock();
  std::shared_ptr<cache::InvalidationBus> invalidation_bus_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<search::Service> search_;  // created over the store by NewHandlerWithDeps
  std::shared_ptr<search::WatcherBridge> watcherBridge_;
  std::shared_ptr<metrics::Service> metrics_;
  std::shared_ptr<DetailTabManager> detail_tabs_;  // created empty with the handler
  std::shared_ptr<websocket::core::Hub> ws_hub_;
  std::shared_ptr<NavigationService> navigation_;  // created empty with the handler, 100 entries a tab
  std::shared_ptr<cluster::StatusManagerInterface> status_manager_;
  std::shared_ptr<events::EventListener> event_listener_;
  // Before the services above in destruction order: stopped first.
  std::unique_ptr<BackgroundTasks> background_ = std::make_unique<BackgroundTasks>();
  TerminalOptions terminal_options_;
  // The parent of every terminal socket's work; Shutdown cancels it.
  Context terminals_ctx_ = Context::WithCancel(Context::Background());
};

// Reads a group id path segment as an integer literal from its start:
// leading spaces skipped; decimal, or "0b"/"0o"/"0x"/leading-"0" octal, with
// single underscores between digits; stops at the first character that
// cannot continue the number. None when no valid literal is there.
std::optional<uint64_t> ParseGroupID(std::string_view segment);

}  // namespace halcyra::api
