// Cluster list, refresh, status and namespace routes.
#include "api/cluster_list_handlers.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "api/binding.h"
#include "cache/cache.h"
#include "runtime/worker_pool.h"
#include "http/engine.h"
#include "http/request_context.h"

namespace halcyra::api {
namespace {

const std::string kClustersKey = "clusters";

struct BatchStatusBody {
  // The optional separates a missing list from an empty one: {} is refused with 400, while
  // {"clusters": []} is valid and is answered with no statuses.
  std::optional<std::vector<std::string>> clusters;  // required (may be empty)
  bool force = false;
  bool cached_only = false;

  static Result<BatchStatusBody> Decode(std::string_view body) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    BatchStatusBody b;
    if (auto st = RecordReader(*v, "BatchClusterStatusRequest")
                      .StringList("clusters", b.clusters)
                      .Bool("force", b.force)
                      .Bool("cachedOnly", b.cached_only)
                      .Done();
        !st) {
      return Fail(st.error());
    }
    if (auto st = Validator("BatchClusterStatusRequest").Required("Clusters", b.clusters.has_value()).Done(); !st) {
      return Fail(st.error());
    }
    return b;
  }
};

ReplyBody ClustersReply(const std::vector<k8s::ClusterInfo>& clusters) {
  return ReplyBody::Write([&](JsonWriter& w) {
    w.BeginObject();
    w.Key("clusters");
    w.BeginArray();
    for (const auto& c : clusters) c.ToJson(w);
    w.EndArray();
    w.EndObject();
  });
}

ReplyBody StatusReply(const k8s::ClusterStatus& status) {
  return ReplyBody::Write([&](JsonWriter& w) { status.ToJson(w); });
}

// {"statuses": {name: status or null}}; keys sorted.
ReplyBody StatusesReply(const std::map<std::string, cluster::SharedClusterStatus>& statuses) {
  return ReplyBody::Write([&](JsonWriter& w) {
    w.BeginObject();
    w.Key("statuses");
    w.BeginObject();
    for (const auto& [name, status] : statuses) {
      w.Key(name);
      // Null marks a name whose status could not be had, which clients can tell from a name that
      // is left out of the reply.
      if (status) {
        status->ToJson(w);
      } else {
        w.Null();
      }
    }
    w.EndObject();
    w.EndObject();
  });
}

}  // namespace

ClusterListHandlers::ClusterListHandlers(Deps deps) : deps_(std::move(deps)) {}

void ClusterListHandlers::RegisterRoutes(const http::RouteGroup& api) {
  auto bind = [this](void (ClusterListHandlers::*route)(http::RequestContext&)) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  api.GET("/clusters", bind(&ClusterListHandlers::ListClusters));
  api.POST("/clusters/refresh", bind(&ClusterListHandlers::RefreshClusters));
  api.GET("/cluster/status", bind(&ClusterListHandlers::GetClusterStatusQuery));
  api.POST("/clusters/status/batch", bind(&ClusterListHandlers::GetBatchClusterStatus));
  api.GET("/cluster/namespaces", bind(&ClusterListHandlers::ListNamespaces));
}

void ClusterListHandlers::ListClusters(http::RequestContext& rc) {
  auto clusters = deps_.cache->GetOrSet<std::vector<k8s::ClusterInfo>>(kClustersKey, kClustersCacheTTL,
                                                                        [&] { return deps_.k8s->ListClusters(); });
  if (!clusters) {
    deps_.handler->respond(rc, 200, clusters.error());  // kept at 200, as clients expect
    return;
  }
  deps_.handler->respond(rc, 200, ClustersReply(**clusters));
}

void ClusterListHandlers::RefreshClusters(http::RequestContext& rc) {
  // The old entry goes first, and the cluster cache is refreshed before the list is read again. If
  // that read fails, the entry stays deleted, so the next ListClusters call asks for a list
  // instead of serving the one from before the refresh. Unlike there, a failure is answered with
  // 500.
  deps_.cache->Delete(kClustersKey);
  deps_.k8s->RefreshClusterCache("");
  auto clusters = deps_.k8s->ListClusters();
  if (!clusters) {
    deps_.handler->respond(rc, 500, clusters.error());
    return;
  }
  // One const object serves both the cache and the reply. The vector is moved out of `clusters`,
  // which must not be read after this.
  auto shared = std::make_shared<const std::vector<k8s::ClusterInfo>>(std::move(*clusters));
  deps_.cache->Set(kClustersKey, shared, kClustersCacheTTL);
  deps_.handler->respond(rc, 200, ClustersReply(*shared));
}

std::set<std::string> ClusterListHandlers::ListedClusters() const {
  std::set<std::string> names;
  // When the list cannot be read the set stays empty, so every name counts as not listed and
  // CachedStatus probes without caching.
  if (auto clusters = deps_.k8s->ListClusters()) {
    for (const auto& c : *clusters) names.insert(c.name);
  }
  return names;
}

Result<cluster::SharedClusterStatus> ClusterListHandlers::CachedStatus(const std::string& cluster, bool listed) {
  // The probe runs on a background context: it is shared with every
  // concurrent asker and cached, so one asker leaving must not end it.
  auto probe = [&] { return deps_.k8s->GetClusterStatus(Context::Background(), cluster); };
  if (!listed) {
    auto status = probe();
    if (!status) return Fail(status.error());
    // The probe returns a plain value, wrapped here so that both paths give the same shared, const
    // status.
    return std::make_shared<const k8s::ClusterStatus>(std::move(*status));
  }
  return deps_.cache->GetOrSet<k8s::ClusterStatus>(cache::BuildKey("status", cluster), deps_.status_ttl, probe);
}

void ClusterListHandlers::GetClusterStatusQuery(http::RequestContext& rc) {
  auto cluster = deps_.handler->requireCluster(rc);
  if (!cluster) return;
  const bool force = rc.Query("force") == "true";

  cluster::SharedClusterStatus status;
  if (force) {
    deps_.k8s->RefreshClusterCache(*cluster);
    if (deps_.status_manager) status = deps_.status_manager->RefreshCluster(*cluster);
  } else if (deps_.status_manager) {
    status = deps_.status_manager->GetStatusYoungerThan(*cluster, deps_.status_ttl);
  }
  // There is no status yet when there is no manager, when it holds none young enough, or when its
  // refresh gave none. The cluster list is read only in this case, so an answer from the manager
  // does not need it.
  if (!status) {
    auto cached = CachedStatus(*cluster, ListedClusters().contains(*cluster));
    if (!cached) {
      deps_.handler->respond(rc, 200, cached.error());
      return;
    }
    status = std::move(*cached);
  }
  // Needs both conditions, so an unhealthy cluster without an error text is reported to the asker
  // alone. Cached statuses are announced too: repeated queries for a failing cluster repeat the
  // message.
  if (!status->healthy && !status->error.empty()) deps_.handler->broadcastClusterError(*cluster, status->error);
  deps_.handler->respond(rc, 200, StatusReply(*status));
}

void ClusterListHandlers::GetBatchClusterStatus(http::RequestContext& rc) {
  auto body = BatchStatusBody::Decode(rc.body());
  if (!body) {
    deps_.handler->respond(rc, 400, body.error());
    return;
  }
  std::vector<std::string>& names = *body->clusters;
  std::map<std::string, cluster::SharedClusterStatus> statuses;
  if (names.empty()) {
    deps_.handler->respond(rc, 200, StatusesReply(statuses));
    return;
  }

  if (body->cached_only) {  // never probes, so no bound on the list
    if (deps_.status_manager) {
      // Takes the manager's statuses whatever their age, unlike the calls that pass status_ttl. A
      // name the manager does not hold is left out of the reply, not set to null, and without a
      // manager the reply is empty.
      auto known = deps_.status_manager->GetAllStatuses();
      for (const auto& name : names) {
        if (auto it = known.find(name); it != known.end()) statuses[name] = it->second;
      }
    }
    deps_.handler->respond(rc, 200, StatusesReply(statuses));
    return;
  }

  // The cut comes before duplicates are removed: of 250 names the first 200 are kept, and repeats
  // among them lower the number of clusters answered. The names cut off get no entry at all.
  if (names.size() > kMaxBatchStatusClusters) names.resize(kMaxBatchStatusClusters);
  // These are the distinct names asked for, not the cluster list, which is `known_clusters` below.
  // ["a", "a", "b"] becomes two names, so each is probed once and the size comparison below holds.
  const std::set<std::string> listed(names.begin(), names.end());
  if (deps_.status_manager && !body->force) {
    auto known = deps_.status_manager->GetStatusesYoungerThan(deps_.status_ttl);
    for (const auto& name : listed) {
      if (auto it = known.find(name); it != known.end()) statuses[name] = it->second;
    }
    // The keys of `statuses` were all taken from `listed`, so equal sizes mean that no name is
    // missing and nothing has to be probed.
    if (statuses.size() == listed.size()) {
      deps_.handler->respond(rc, 200, StatusesReply(statuses));
      return;
    }
  }

  std::mutex statuses_mu;  // guards `statuses` while the fetches run
  std::vector<std::string> missing;
  {
    std::lock_guard lock(statuses_mu);
    for (const auto& name : listed) {
      if (!statuses.contains(name)) missing.push_back(name);
    }
  }
  const bool force = body->force;
  // Read once before the fetches start, so the workers share one read-only set and do not each ask
  // for the list.
  const std::set<std::string> known_clusters = ListedClusters();
  (void)ParallelFor(rc.ctx(), missing, kBatchStatusParallelism, [&](const std::string& name) {
    cluster::SharedClusterStatus status;
    if (force) {
      deps_.k8s->RefreshClusterCache(name);
      if (deps_.status_manager) status = deps_.status_manager->RefreshCluster(name);
    }
    if (!status) {
      // A failure stays null.
      if (auto cached = CachedStatus(name, known_clusters.contains(name))) status = std::move(*cached);
    }
    // Taken only for the write, after the probe is done, so a slow cluster does not hold up the
    // others.
    std::lock_guard lock(statuses_mu);
    statuses[name] = std::move(status);
  });
  // Reads the map without the lock, which relies on ParallelFor returning only once its workers
  // are done; they also hold references to locals of this function.
  deps_.handler->respond(rc, 200, StatusesReply(statuses));
}

void ClusterListHandlers::ListNamespaces(http::RequestContext& rc) {
  auto cluster = deps_.handler->requireCluster(rc);
  if (!cluster) return;
  auto namespaces = deps_.cache->GetOrSet<std::vector<std::string>>(
      cache::BuildKey("namespaces", *cluster), kNamespacesCacheTTL, [&] { return deps_.k8s->ListNamespaces(*cluster); });
  if (!namespaces) {
    deps_.handler->respond(rc, 200, namespaces.error());
    return;
  }
  deps_.handler->respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
                           w.BeginObject();
                           w.Key("namespaces");
                           w.BeginArray();
                           // The outer * opens the Result, the inner one the shared pointer to the
                           // list. That list may be shared through the cache, so it is only read.
                           for (const auto& name : **namespaces) w.String(name);
                           w.EndArray();
                           w.EndObject();
                         }));
}

}  // namespace halcyra::api
