// ClusterListHandlers: the cluster list, refresh, status and namespace
// routes of the resource API:
//   GET  /clusters               ListClusters
//   POST /clusters/refresh       RefreshClusters
//   GET  /cluster/status         GetClusterStatusQuery
//   POST /clusters/status/batch  GetBatchClusterStatus
//   GET  /cluster/namespaces     ListNamespaces
// They answer from the process cache wherever they can ("clusters" 60 s,
// "status:CLUSTER" 30 s, "namespaces:CLUSTER" 60 s; a failed computation is
// not cached), prefer the statuses the status manager already holds, and
// reply through the handler object's `respond`. A single-cluster status
// query that finds the cluster unhealthy announces it as "cluster_error".
//
// A status answers for as long as a "status:..." entry lives (`status_ttl`,
// 30 s): the manager's stored statuses too, since nothing refreshes them
// while no channel client is connected. The status routes keep nothing for
// a name the cluster list does not know: such a name is probed and
// answered, and neither cached nor stored.
//
// Cache values: "clusters" holds std::vector<k8s::ClusterInfo>, "status:..."
// a k8s::ClusterStatus, "namespaces:..." a std::vector<std::string>; other
// writers of these keys must store the same types.
//
// Thread-safe: routes run on many request threads at once; the object holds
// only shared services, fixed at construction. Lifetime: it must outlive the
// routes registered with it (the engine's, i.e. the process's).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "api/handler.h"
#include "cluster/status_manager_interface.h"
#include "k8s/interface.h"

namespace halcyra::cache {
class Cache;
}

namespace halcyra::http {
class RequestContext;
class RouteGroup;
}  // namespace halcyra::http

namespace halcyra::api {

inline constexpr std::chrono::seconds kClustersCacheTTL{60};
inline constexpr std::chrono::seconds kStatusCacheTTL{30};
inline constexpr std::chrono::seconds kNamespacesCacheTTL{60};
// A batch status request answers at most this many clusters, probing at
// most kBatchStatusParallelism at once.
inline constexpr size_t kMaxBatchStatusClusters = 200;
inline constexpr size_t kBatchStatusParallelism = 20;

class ClusterListHandlers {
 public:
  struct Deps {
    std::shared_ptr<const Handler> handler;  // REQUIRED: replies and channel messages
    std::shared_ptr<k8s::Interface> k8s;     // REQUIRED
    std::shared_ptr<cache::Cache> cache;     // REQUIRED
    std::shared_ptr<cluster::StatusManagerInterface> status_manager;  // may be null
    // The life of a status: of a "status:..." entry and of a status the
    // manager stored, past which it no longer answers a query that may probe.
    std::chrono::steady_clock::duration status_ttl = kStatusCacheTTL;
  };
  explicit ClusterListHandlers(Deps deps);
  ClusterListHandlers(const ClusterListHandlers&) = delete;
  ClusterListHandlers& operator=(const ClusterListHandlers&) = delete;

  // Registers the five routes on `api` (the /api/v1 group). REQUIRES: this
  // object outlives the engine's routes.
  void RegisterRoutes(const http::RouteGroup& api);

  void ListClusters(http::RequestContext& rc);
  void RefreshClusters(http::RequestContext& rc);
  void GetClusterStatusQuery(http::RequestContext& rc);
  void GetBatchClusterStatus(http::RequestContext& rc);
  void ListNamespaces(http::RequestContext& rc);

 private:
  // The names the cluster list knows (none when it cannot be read).
  std::set<std::string> ListedClusters() const;
  // The cached status of a listed cluster, probed when absent; a name the
  // list does not know is probed every time and not cached.
  Result<cluster::SharedClusterStatus> CachedStatus(const std::string& cluster, bool listed);

  const Deps deps_;
};

}  // namespace halcyra::api
