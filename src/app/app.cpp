#include "app/app.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/cloud_handlers.h"
#include "api/cluster_list_handlers.h"
#include "api/handler.h"
#include "api/incident_timeline_handler.h"
#include "app/memory_limit.h"
#include "app/profiling.h"
#include "app/runtime.h"
#include "cache/invalidation.h"
#include "cloud/azure_provider.h"
#include "cloud/cloud_service.h"
#include "cloud/config_watcher.h"
#include "cloud/gcp_provider.h"
#include "cluster/status_manager.h"
#include "common/bounded_queue.h"
#include "cost/service/handler.h"
#include "events/listener.h"
#include "incidents/service.h"
#include "runtime/crash_guard.h"
#include "common/home.h"
#include "db/database.h"
#include "faults/faults.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "http/server.h"
#include "k8s/cluster_client.h"
#include "k8s/interface.h"
#include "k8s/watcher/composite_broadcaster.h"
#include "k8s/watcher/service.h"
#include "search/service.h"
#include "search/watcher_bridge.h"
#include "localsecurity/middleware.h"
#include "logger/logger.h"
#include "terminal/pty_terminal.h"
#include "terminal/terminal_service.h"
#include "terminal/websocket/terminal_handler.h"
#include "helm/handler.h"
#include "helm/service.h"
#include "themes/handler.h"
#include "themes/marketplace.h"
#include "themes/service.h"
#include "themes/storage.h"
#include "websocket/broadcaster.h"
#include "websocket/core/hub.h"
#include "websocket/handlers/cloud_discovery_handler.h"
#include "websocket/handlers/dashboard_handler.h"
#include "websocket/handlers/helm_handler.h"
#include "websocket/handlers/logs_handler.h"
#include "websocket/handlers/metrics_handler.h"
#include "websocket/server.h"

namespace halcyra::app {
namespace {

constexpr std::string_view kDefaultPort = "53727";
constexpr auto kShutdownTimeout = std::chrono::seconds(30);
constexpr auto kCacheDefaultTTL = std::chrono::minutes(5);
constexpr auto kCacheSweepInterval = std::chrono::minutes(10);
constexpr size_t kMaxTerminalSessions = 10;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// HALCYRA_STATUS_TTL_MS: the life of a cluster status in milliseconds
// (default 30 s); tests shorten it.
std::chrono::steady_clock::duration StatusTTL() {
  std::string text = Env("HALCYRA_STATUS_TTL_MS");
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) return api::kStatusCacheTTL;
  return std::chrono::milliseconds(ms);
}

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Binds where PORT says; only the default port falls back to an ephemeral
// one when it is taken.
Status ListenOnConfiguredAddr(http::Server& server) {
  std::string port_env = Env("PORT");
  std::string address = ConfiguredAddress(port_env);
  auto st = server.Listen(address);
  if (st || !port_env.empty() || st.error().kind() != ErrorKind::kAlreadyExists) return st;
  logger::Logf("Default backend port {} is already in use; falling back to an ephemeral port", address);
  return server.Listen("127.0.0.1:0");
}

// Every long-lived service, built by the start-up in this order.
struct Services {
  std::shared_ptr<k8s::Interface> k8s;  // the cluster access object
  std::shared_ptr<cache::InvalidationBus> bus;
  std::shared_ptr<cache::CacheWithInvalidation> cache;
  std::shared_ptr<api::Handler> handler;
  std::shared_ptr<cluster::StatusManager> status_manager;
  std::shared_ptr<websocket::Server> ws;       // the application channel
  std::shared_ptr<websocket::core::Hub> hub;  // its connections
  std::shared_ptr<watcher::Service> live_lists;  // over the composite broadcaster
  std::shared_ptr<search::SearchBroadcaster> search_broadcaster;  // the composite's second member
  std::shared_ptr<search::WatcherBridge> watcher_bridge;  // also the handler's
  std::shared_ptr<terminal::TerminalService> terminal_service;  // local shells
  std::shared_ptr<terminal::TerminalHandler> terminal_handler;
  // runTerminalCleanup: the terminal service's clean-up worker, idle for the
  // life of the process; its context ends only at tear-down, to join it.
  Context terminal_cleanup_ctx = Context::WithCancel(Context::Background());
  std::thread terminal_cleanup;
  std::shared_ptr<api::ClusterListHandlers> cluster_list_routes;
  std::shared_ptr<themes::Handler> theme_routes;
  std::shared_ptr<api::IncidentTimelineHandler> timeline_routes;
  std::shared_ptr<helm::Service> helm_service;  // the Helm routes and the "helm" stream share it
  std::shared_ptr<helm::Handler> helm_routes;
  std::shared_ptr<websocket::handlers::HelmHandler> helm_stream;
  std::shared_ptr<cost::Handler> cost_routes;  // over the cost service
  // The two cloud services: the channel's discovery streams and the HTTP
  // routes', each with providers of its own over the one store.
  std::shared_ptr<cloud::Service> discovery_cloud;
  std::shared_ptr<cloud::Service> http_cloud;
  std::shared_ptr<api::CloudHandler> cloud_routes;
  // The configuration-file watcher's thread, under a child of the process
  // context; the ordered shutdown stops it first (StopConfigWatcher).
  Context config_watcher_ctx = Context::Background();
  std::thread config_watcher;

  void StopConfigWatcher() {
    config_watcher_ctx.Cancel();
    if (config_watcher.joinable()) config_watcher.join();
  }

  // Drops them newest first. REQUIRES: the ordered shutdown ran.
  void Release() {
    StopConfigWatcher();
    // Batch imports call back into the cluster inventory: joined first.
    cloud_routes.reset();
    http_cloud.reset();
    discovery_cloud.reset();
    cost_routes.reset();
    helm_routes.reset();
    helm_stream.reset();
    helm_service.reset();
    timeline_routes.reset();
    theme_routes.reset();
    cluster_list_routes.reset();
    terminal_cleanup_ctx.Cancel();
    if (terminal_cleanup.joinable()) terminal_cleanup.join();
    terminal_handler.reset();
    terminal_service.reset();
    if (handler) handler->SetWatcherBridge(nullptr);
    watcher_bridge.reset();
    search_broadcaster.reset();
    live_lists.reset();
    hub.reset();
    ws.reset();
    status_manager.reset();
    handler.reset();
    cache.reset();
    bus.reset();
    k8s.reset();
  }
};

// POST /api/v1/clusters/release {"cluster": NAME}: the search bridge gives
// back its watches of the cluster, the cluster's idle live lists stop at
// once (subscribed ones keep running), then its event
// recorder. 400 {"error": "cluster is required"} for a body that is not
// such an object or names no cluster.
void releaseCluster(http::RequestContext& rc, watcher::Service& live_lists, const api::Handler& handler) {
  std::string cluster;
  boost::json::value body;
  if (ParseJson(rc.body(), body) && body.is_object()) {
    const boost::json::value* name = body.get_object().if_contains("cluster");
    if (name && name->is_string()) cluster = std::string(name->get_string());
  }
  if (cluster.empty()) return api::Handler::WriteErrorReply(rc, 400, "cluster is required");
  // The watches search started hold references: given back first, so that
  // they are idle and stop with the others.
  if (const auto& bridge = handler.watcherBridge()) bridge->ReleaseCluster(cluster);
  live_lists.StopAllForCluster(cluster);
  if (const auto& listener = handler.eventListener()) listener->StopListening(cluster);
  logger::Logf("Released cluster {}: idle watches reaped, event stream stopped", cluster);
  rc.RawJSON(200, R"({"status":"released"})");
}

// Rebuilds the cluster list from every kubeconfig file and announces it with
// `reason` in one "clusters_refreshed" to every channel connection; a failed
// listing is only logged (and "clusters" stays out of the cache). Runs in the
// caller's thread.
void refreshClusterInventory(const Services& services, const std::string& reason) {
  services.cache->Delete("clusters");
  services.k8s->RefreshClusterCache("");
  auto clusters = services.k8s->ListClusters();
  if (!clusters) {
    logger::Logf("Failed to refresh cluster inventory after {}: {}", reason, clusters.error().message());
    return;
  }
  auto shared = std::make_shared<const std::vector<k8s::ClusterInfo>>(std::move(*clusters));
  services.cache->Set("clusters", shared, api::kClustersCacheTTL);
  services.handler->BroadcastClustersRefreshed(*shared, reason);
}

// Forgets the cached cluster list and the kubeconfig files read so far; lists
// and announces nothing (the channel's cloud service's batch callback).
void resetClusterInventoryCache(const Services& services) {
  services.cache->Delete("clusters");
  services.k8s->RefreshClusterCache("");
}

// A cloud service with providers of its own over the handler's store.
std::shared_ptr<cloud::Service> NewCloudService(const Services& services) {
  return std::make_shared<cloud::Service>(
      std::make_shared<cloud::AWSProvider>(),
      std::make_shared<cloud::GCPProvider>(cloud::GCPProviderOptionsFromEnvironment()),
      std::make_shared<cloud::AzureProvider>(), services.handler->store());
}

// Start-up order of the long-lived services. Returns the exit status when
// start-up must stop before serving.
std::optional<int> BuildServices(http::Engine& engine, Services& services, const Context& process_ctx) {
  std::shared_ptr<k8s::ClusterClient> cluster_client = k8s::NewClient();
  services.k8s = cluster_client;
  services.bus = std::make_shared<cache::InvalidationBus>();
  services.cache = cache::NewCacheWithInvalidation(kCacheDefaultTTL, kCacheSweepInterval, services.bus.get());
  services.handler = api::Handler::NewHandlerWithDeps(services.k8s, services.cache, services.bus);

  // The status manager probes only while a channel connection exists.
  if (services.k8s) {
    services.status_manager = cluster::StatusManager::NewStatusManager(services.k8s);
    services.handler->SetStatusManager(services.status_manager);
    services.status_manager->SetActiveCheck(
        [&services] { return services.hub && services.hub->CountConnections() > 0; });
  }

  // The application channel; the status manager starts once its active
  // check can see the hub.
  services.ws = websocket::Server::NewServer();
  services.hub = services.ws->Hub();
  services.handler->SetWSHub(services.hub);
  if (services.status_manager) services.status_manager->Start(process_ctx);

  // The live lists publish through the composite broadcaster, whose first
  // member is the channel's; the subscribe and unsubscribe handlers come
  // before every other message handler.
  services.search_broadcaster = std::make_shared<search::SearchBroadcaster>();
  std::vector<std::shared_ptr<watcher::Broadcaster>> members{
      websocket::WatcherBroadcaster::NewWatcherBroadcaster(services.hub), services.search_broadcaster};
  auto composite = std::make_shared<watcher::CompositeBroadcaster>(std::move(members));
  services.live_lists = watcher::Service::NewService(cluster_client, composite);
  services.live_lists->SetDB(services.handler->store());
  services.live_lists->SetInvalidationBus(services.bus);
  services.ws->SetupDefaultHandlers(services.live_lists);

  // Local shells over the channel: at most 10 in the process.
  services.terminal_service = std::make_shared<terminal::TerminalService>(
      std::make_shared<terminal::PTYTerminalFactory>(), kMaxTerminalSessions);
  services.terminal_handler = std::make_shared<terminal::TerminalHandler>(services.terminal_service);
  services.ws->RegisterHandler("terminal", services.terminal_handler);
  // Metric streams (also a close handler), over the handler object's
  // metrics service.
  if (auto metrics_service = services.handler->metrics()) {
    services.ws->RegisterHandler("metrics",
                                 websocket::handlers::MetricsStreamHandler::NewMetricsStreamHandler(metrics_service));
    // The Mimir provider reads the stored tenant and Service choice of a
    // cluster on every call; no row or a failed read gives empty texts.
    std::weak_ptr<db::DB> store = services.handler->store();
    metrics_service->SetMimirTenantLookup([store](const std::string& cluster) { return lookupMimirTenant(store, cluster); });
    metrics_service->SetMimirServiceLookup(
        [store](const std::string& cluster) { return lookupMimirService(store, cluster); });
  }
  // Pod log streams (its close handler runs after the ones registered
  // before it).
  services.ws->RegisterHandler("logs", websocket::handlers::LogsHandler::NewLogsHandler(services.k8s));
  // The channel dashboard, also a close handler.
  services.ws->RegisterHandler("dashboard",
                               websocket::handlers::DashboardHandler::NewDashboardHandler(services.k8s, services.hub));
  // Helm release streams ("helm"), stopped when their topic empties, also
  // through a closed connection.
  services.helm_service = std::make_shared<helm::Service>(services.k8s);
  services.helm_stream = websocket::handlers::HelmHandler::NewHelmHandler(services.helm_service, services.hub);
  services.ws->RegisterHandler("helm", services.helm_stream);
  services.ws->SetOnTopicEmpty([weak = std::weak_ptr(services.helm_stream)](const std::string& topic) {
    if (auto h = weak.lock()) h->OnTopicEmpty(topic);
  });
  // Streamed cloud discovery ("cloud.discover", also a close handler) over
  // the channel's cloud service, whose batch callback only resets the list.
  services.discovery_cloud = NewCloudService(services);
  services.discovery_cloud->SetOnBatchComplete([&services] {
    if (services.k8s) resetClusterInventoryCache(services);
  });
  services.ws->RegisterHandler("cloud.discover",
                               websocket::handlers::CloudDiscoveryHandler::NewCloudDiscoveryHandler(services.discovery_cloud));

  // Theme storage on ~/.halcyra/themes (relative to the working folder when
  // the home folder is unknown).
  auto home = HomeDir();
  std::string theme_dir = home ? *home + "/.halcyra/themes" : ".halcyra/themes";
  auto storage = themes::NewFileStorage(theme_dir);
  if (!storage) {
    Error err = Error::Wrap("failed to initialize theme storage", storage.error());
    faults::CaptureExceptionWithContext(err, {{"phase", "themeStorage"}, {"dir", theme_dir}});
    logger::Logf("Failed to initialize theme storage: {}", storage.error().message());
    return 1;
  }
  // The theme registry's API base address: HALCYRA_THEME_REGISTRY_URL, else
  // the public Open VSX registry.
  std::string registry_url = Env("HALCYRA_THEME_REGISTRY_URL");
  auto registry = std::make_shared<const themes::MarketplaceClient>(
      registry_url.empty() ? std::string(themes::kDefaultRegistryURL) : registry_url);
  services.theme_routes =
      std::make_shared<themes::Handler>(std::make_shared<themes::Service>(std::move(*storage), std::move(registry)));
  // The incident timeline over the handler's store and event recorder.
  services.timeline_routes = api::NewIncidentTimelineHandler(
      incidents::NewService(services.handler->store(), services.handler->eventListener()));
  services.helm_routes = std::make_shared<helm::Handler>(services.helm_service);
  // The cost service over the cluster access object and the cache (its price
  // lists read their cache files now). HALCYRA_AWS_PRICING_URL and
  // HALCYRA_AZURE_PRICING_URL name other price-list hosts (tests).
  cost::PricingSettings pricing;
  if (std::string url = Env("HALCYRA_AWS_PRICING_URL"); !url.empty()) pricing.aws_url = url;
  if (std::string url = Env("HALCYRA_AZURE_PRICING_URL"); !url.empty()) pricing.azure_url = url;
  services.cost_routes = cost::NewHandler(cost::Service::NewService(services.k8s, services.cache, pricing));

  services.terminal_cleanup = std::thread([service = services.terminal_service, ctx = services.terminal_cleanup_ctx] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] TerminalCleanupWorker: %v", "panic in TerminalCleanupWorker: %v",
              [&] { service->StartCleanupWorker(ctx); });
  });

  // Search and the live lists: the bridge (fed by the broadcaster, kept by
  // the handler for the index route), the watched-type check and the kinds
  // of a cluster indexed at its first watch. The check holds the live lists
  // weakly: they hold the search service through the broadcaster.
  if (const auto& search_service = services.handler->searchService()) {
    services.watcher_bridge = search::WatcherBridge::NewWatcherBridge(search_service, services.live_lists);
    services.search_broadcaster->SetBridge(services.watcher_bridge);
    search_service->SetWatchedChecker([weak = std::weak_ptr(services.live_lists)](
                                          const std::string& cluster, const std::string& group,
                                          const std::string& version, const std::string& resource) {
      auto live_lists = weak.lock();
      return live_lists && live_lists->IsWatching(cluster, group, version, resource);
    });
    services.handler->SetWatcherBridge(services.watcher_bridge);
    services.live_lists->SetOnClusterWatched([weak = std::weak_ptr(search_service)](const std::string& cluster) {
      logger::Logf("[SEARCH] Cluster {} opened via watcher, indexing kinds...", cluster);
      auto search_service = weak.lock();
      if (!search_service) return;
      if (auto st = search_service->IndexClusterKindsOnly(cluster); !st) {
        logger::Logf("[SEARCH] Failed to index kinds for cluster {}: {}", cluster, st.error().message());
      }
    });
  }

  // Routes, in the order of the route table.
  http::RouteGroup ws_group = engine.Group("/api/v1/ws");
  ws_group.GET("", [ws = services.ws](http::RequestContext& rc) { ws->ServeHTTP(rc); });
  ws_group.GET("/exec", [h = services.handler](http::RequestContext& rc) { h->HandleExecWebSocket(rc); });
  ws_group.GET("/node-exec", [h = services.handler](http::RequestContext& rc) { h->HandleNodeExecWebSocket(rc); });
  RegisterProfilingRoutes(engine.Group("/debug/pprof"));
  http::RouteGroup api_v1 = engine.Group("/api/v1");
  services.cluster_list_routes = std::make_shared<api::ClusterListHandlers>(api::ClusterListHandlers::Deps{
      services.handler, services.k8s, services.cache, services.status_manager, StatusTTL()});
  services.cluster_list_routes->RegisterRoutes(api_v1);
  services.handler->RegisterRoutes(api_v1);
  services.cost_routes->RegisterRoutes(api_v1.Group("/finops"));
  api_v1.GET("/incidents/timeline",
             [t = services.timeline_routes](http::RequestContext& rc) { t->GetTimeline(rc); });
  api_v1.POST("/clusters/release", [live_lists = services.live_lists, handler = services.handler](
                                       http::RequestContext& rc) { releaseCluster(rc, *live_lists, *handler); });
  services.theme_routes->RegisterRoutes(api_v1);
  services.helm_routes->RegisterRoutes(api_v1);
  // The cloud routes over the HTTP cloud service: a successful import, single
  // or in a batch, refreshes and announces the cluster inventory
  // (onCloudImportComplete).
  auto onCloudImportComplete = [&services] {
    if (services.k8s) refreshClusterInventory(services, "cloud_import");
  };
  services.http_cloud = NewCloudService(services);
  services.http_cloud->SetOnBatchComplete(onCloudImportComplete);
  services.cloud_routes = std::make_shared<api::CloudHandler>(services.http_cloud);
  services.cloud_routes->SetOnClusterImported(onCloudImportComplete);
  services.cloud_routes->RegisterRoutes(api_v1);

  // The configuration-file watcher on a thread of its own; a change made
  // outside the backend refreshes the cluster inventory (onExternalConfigChange).
  if (services.k8s) {
    auto watcher = std::make_shared<const cloud::ConfigWatcher>(cloud::NewConfigWatcher(
        cloud::DefaultConfigWatchPaths(), [&services](const std::string& path) {
          refreshClusterInventory(services, "external_config_change:" + path);
        }));
    services.config_watcher_ctx = Context::WithCancel(process_ctx);
    services.config_watcher = std::thread([watcher, ctx = services.config_watcher_ctx] {
      InstallThreadSignalStack();
      GuardTask("[PANIC] CloudConfigWatcher: %v", "panic in CloudConfigWatcher: %v", [&] { watcher->Start(ctx); });
    });
  }
  return std::nullopt;
}

// Runs one step of the shutdown on a thread of its own and waits for it at
// most until the shutdown's deadline. Returns whether it ended in time (its
// thread then joined). A step still running then is left behind: a handler
// stuck in a call that cannot be cancelled must not keep the process alive,
// so its thread is detached, the shutdown goes on with the next step, and
// the tear-down is skipped (the process ends with it).
bool RunStepWithin(const Context& shutdown_ctx, std::string_view name, std::function<void()> step) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread thread([state, step = std::move(step)] {
    InstallThreadSignalStack();
    GuardTask("[FATAL] Panic in main: %v", "panic in main: %v", step);
    {
      std::lock_guard lock(state->mu);
      state->done = true;
    }
    state->cv.notify_all();
  });
  auto wake = shutdown_ctx.OnDone([state] {
    { std::lock_guard lock(state->mu); }
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || shutdown_ctx.Done(); });
  if (state->done) {
    lock.unlock();
    thread.join();
    return true;
  }
  logger::Logf("Shutdown step {} did not end before the deadline; going on without it", name);
  thread.detach();
  return false;
}

}  // namespace

// Built in the order of the fields; Shutdown tears down in reverse.
struct Backend::Impl {
  std::unique_ptr<Runtime> runtime;  // first built, last gone
  std::unique_ptr<http::Engine> engine;
  std::shared_ptr<std::atomic<bool>> guard_enabled = std::make_shared<std::atomic<bool>>(true);
  Services services;
  Context process_ctx = Context::Background();
  std::unique_ptr<http::Server> server;
  std::thread serve_thread;
  bool shut_down = false;
  bool left_to_process_end = false;

  // The HTTP engine: access log, crash recovery, the loopback Host guard,
  // CORS, the health route, then the session check for every route
  // registered after it.
  void BuildEngine() {
    engine = std::make_unique<http::Engine>();
    engine->Use(http::AccessLog(http::StdoutWriter()));
    engine->Use(http::Recovery());
    engine->Use(localsecurity::LoopbackHostGuard([guard = guard_enabled] { return guard->load(); }));
    engine->Use(localsecurity::CORS());
    engine->HandleNonBlocking("GET", "/api/v1/health", [](http::RequestContext& rc) {
      static const std::string kHealthy = R"({"status":"ok"})";
      rc.RawJSON(200, kHealthy);
    });
    engine->Use(localsecurity::SessionSecretMiddleware());
  }

  // The ordered shutdown (when `announce`, with its log lines), then the
  // tear-down: the server, the routes, the services newest first, the
  // runtime last. Every thread started on the way is joined by its owner.
  // One deadline bounds every step: the first ones run on threads of their
  // own, the last two take the deadline themselves. When a step did not end
  // in time, something may still use every object here: they are left to
  // the process's end (main ends it with _exit) instead of torn down.
  void Shutdown(bool announce) {
    if (shut_down) return;
    shut_down = true;
    if (announce) logger::Write("Shutting down server...");
    Context shutdown_ctx = Context::WithTimeout(Context::Background(), kShutdownTimeout);
    bool in_time = true;
    // No inventory refresh starts once the services begin to stop.
    if (services.config_watcher.joinable()) {
      in_time &= RunStepWithin(shutdown_ctx, "config watcher stop", [this] { services.StopConfigWatcher(); });
    }
    if (auto status_manager = services.status_manager) {
      in_time &= RunStepWithin(shutdown_ctx, "status manager stop", [status_manager] { status_manager->Stop(); });
    }
    if (auto cluster_access = std::dynamic_pointer_cast<k8s::ClusterClient>(services.k8s)) {
      in_time &= RunStepWithin(shutdown_ctx, "vcluster shutdown",
                               [cluster_access] { cluster_access->ShutdownVClusters(); });
    }
    // The search bridge gives back its watches while the live lists run.
    if (auto bridge = services.watcher_bridge) {
      in_time &= RunStepWithin(shutdown_ctx, "search bridge shutdown", [bridge] { bridge->Shutdown(); });
    }
    // The live lists cancel their watches and save their snapshots while the
    // store is still open.
    if (auto live_lists = services.live_lists) {
      in_time &= RunStepWithin(shutdown_ctx, "live-list shutdown", [live_lists] { live_lists->Shutdown(); });
    }
    if (auto handler = services.handler) {
      in_time &= RunStepWithin(shutdown_ctx, "handler shutdown", [handler] { handler->Shutdown(); });
    }
    if (services.ws) {
      if (auto st = services.ws->Shutdown(shutdown_ctx); !st) {
        logger::Logf("WebSocket server shutdown error: {}", st.error().message());
        in_time = false;
      }
    }
    if (server) {
      if (auto st = server->Shutdown(shutdown_ctx); !st) {
        logger::Logf("Server shutdown error: {}", st.error().message());
        in_time = false;
      }
    }
    if (serve_thread.joinable()) serve_thread.join();
    if (announce) logger::Write("Server exited");
    http::FlushStdout();
    shutdown_ctx.Cancel();
    process_ctx.Cancel();
    if (!in_time) {
      LeaveToProcessEnd();
      return;
    }

    server.reset();     // its I/O threads and handler threads
    engine.reset();     // the routes, and what they hold of the services
    services.Release();  // cache sweeper, hub heartbeat, rate limiter, batcher
    process_ctx = Context::Background();
    runtime.reset();  // channel I/O, pools, stdout writer, curl engine, deadline timer
  }

  // Gives up ownership of everything without destroying it: tasks that
  // outlived the deadline may still use it. The Backend then leaves this
  // Impl to the process's end.
  void LeaveToProcessEnd() { left_to_process_end = true; }
};

Backend::Backend() : impl_(std::make_unique<Impl>()) {}

Backend::~Backend() {
  impl_->Shutdown(false);
  if (impl_->left_to_process_end) (void)impl_.release();
}

std::expected<std::unique_ptr<Backend>, int> Backend::Start() {
  std::unique_ptr<Backend> backend(new Backend());
  Impl& b = *backend->impl_;
  b.runtime = std::make_unique<Runtime>();
  b.BuildEngine();
  b.process_ctx = Context::WithCancel(Context::Background());
  if (auto exit = BuildServices(*b.engine, b.services, b.process_ctx)) return std::unexpected(*exit);

  b.server = std::make_unique<http::Server>(*b.engine, http::Server::OptionsFromEnvironment());
  if (auto st = ListenOnConfiguredAddr(*b.server); !st) {
    logger::Logf("Failed to bind server: {}", st.error().message());
    faults::CaptureException(st.error());
    return std::unexpected(0);
  }
  b.guard_enabled->store(b.server->loopback());
  return backend;
}

int Backend::port() const { return impl_->server->port(); }

void Backend::Serve(std::function<void()> on_failed) {
  http::Server& server = *impl_->server;
  impl_->serve_thread = std::thread([&server, on_failed = std::move(on_failed)] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] HTTP Server: %v", "panic in HTTP server: %v", [&] {
      logger::Logf("Backend server starting on {}", server.address());
      auto st = server.Serve();
      if (!st && st.error().kind() != ErrorKind::kClosed) {
        logger::Logf("Failed to start server: {}", st.error().message());
        faults::CaptureException(st.error());
        if (on_failed) on_failed();
      }
    });
  });
}

void Backend::Shutdown() { impl_->Shutdown(true); }

namespace {

// The entry's own threads: SIGINT and SIGTERM, and with a session secret the
// standard-input monitor. Each puts SIGTERM (or the signal) into `signals`
// until `stop` ends; Join wakes and joins them.
class EntryThreads {
 public:
  explicit EntryThreads(std::shared_ptr<BoundedQueue<int>> signals) : signals_(std::move(signals)) {}
  ~EntryThreads() { Join(); }

  // SIGINT and SIGTERM arrive in the one-slot queue; a signal that finds it
  // full is dropped. REQUIRES: both blocked in every thread.
  void StartSignals() {
    signal_thread_ = std::thread([this] {
      InstallThreadSignalStack();
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      while (!stopping_.load()) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0 && !stopping_.load()) signals_->TryPush(sig);
      }
    });
  }

  // The end of standard input (or a read error) means the parent is gone.
  void StartStdinMonitor() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    stdin_thread_ = std::thread([this] {
      InstallThreadSignalStack();
      GuardTask("[PANIC] Stdin monitor: %v", "panic in stdin monitor: %v", [&] {
        char buf[256];
        for (;;) {
          pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
          int ready = ::poll(fds, 2, -1);
          if (ready < 0 && errno == EINTR) continue;
          if (ready > 0 && fds[1].revents != 0) return;  // Join: stop watching
          if (ready < 0) break;
          ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
        }
        logger::Write("Stdin closed, parent process died");
        (void)signals_->Push(stop_ctx_, SIGTERM);
      });
    });
  }

  // For the serve thread: a failing server ends serving like SIGTERM.
  void PushTerm() { (void)signals_->Push(stop_ctx_, SIGTERM); }

  // Stops and joins both threads; signals that arrive later stay blocked.
  void Join() {
    stopping_.store(true);
    stop_ctx_.Cancel();
    if (signal_thread_.joinable()) {
      pthread_kill(signal_thread_.native_handle(), SIGTERM);
      signal_thread_.join();
    }
    if (stdin_thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof(one));
      stdin_thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

 private:
  std::shared_ptr<BoundedQueue<int>> signals_;
  Context stop_ctx_ = Context::WithCancel(Context::Background());
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;
  std::thread signal_thread_;
  std::thread stdin_thread_;
};

int Run() {
  if (auto st = logger::Init(); !st) {
    Error err = Error::Wrap("failed to setup logging", st.error());
    faults::CaptureExceptionWithContext(err, {{"phase", "setupLogging"}});
    logger::Logf("Failed to setup logging: {}", st.error().message());
    return 1;
  }

  auto backend = Backend::Start();
  if (!backend) return backend.error();
  WriteStdout(fmt::format("HALCYRA_PORT={}\n", (*backend)->port()));

  // The serve task and the stdin monitor wait for room in the queue.
  auto shutdown_signals = std::make_shared<BoundedQueue<int>>(1);
  EntryThreads threads(shutdown_signals);
  threads.StartSignals();
  (*backend)->Serve([&threads] { threads.PushTerm(); });
  if (!localsecurity::SessionSecret().empty()) threads.StartStdinMonitor();

  shutdown_signals->Pop(Context::Background());
  // Nothing restarts or cuts short the shutdown: the entry's threads end
  // first, and later signals stay blocked.
  threads.Join();
  (*backend)->Shutdown();
  backend->reset();
  return 0;
}

}  // namespace

std::string lookupMimirTenant(const std::weak_ptr<db::DB>& store, const std::string& cluster) {
  auto db = store.lock();
  if (!db) return "";
  auto row = db->GetClusterMetricsSettings(cluster);
  return row ? row->mimir_tenant : std::string();
}

std::pair<std::string, std::string> lookupMimirService(const std::weak_ptr<db::DB>& store,
                                                       const std::string& cluster) {
  auto db = store.lock();
  if (!db) return {};
  auto row = db->GetClusterMetricsSettings(cluster);
  if (!row) return {};
  return {row->mimir_namespace, row->mimir_service};
}

std::string ConfiguredAddress(const std::string& port_env) {
  std::string port = port_env.empty() ? std::string(kDefaultPort) : port_env;
  if (port.find(':') == std::string::npos) return "127.0.0.1:" + port;
  if (port.front() == ':') return "127.0.0.1" + port;
  return port;
}

int Main() {
  // Before any thread exists: every thread inherits this mask, so SIGINT
  // and SIGTERM reach only the thread that waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  InstallFatalHandlers();
  IgnoreSigpipe();
  RaiseFileLimit();

  int status = 0;
  GuardTask("[FATAL] Panic in main: %v", "panic in main: %v", [&] { status = Run(); });
  return status;
}

}  // namespace halcyra::app
