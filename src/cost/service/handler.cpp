/*
 * Maps HTTP requests to calls of the cost service and wraps what comes back in JSON. A typical
 * route takes the cluster from the query, asks the service under the request's context and hands
 * the result to one of the reply helpers, which set the status and the envelope. A route must
 * return as soon as a helper has replied, as one request gets one reply. The dashboard stream
 * differs: its status goes out before the work starts, so later trouble can only be told in a line
 * of the stream.
 */
#include "cost/service/handler.h"

#include <mutex>

#include "http/engine.h"
#include "http/request_context.h"

namespace halcyra::cost {

namespace {

// The writer escapes `text`, so messages holding quotes or line breaks still give valid JSON.
void ReplyError(http::RequestContext& rc, int status, std::string_view text) {
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Field("error", text);
  w.EndObject();
  rc.RawJSON(status, w.Take());
}

// `write` must put exactly one JSON value, because it runs right after the "data" key.
template <class Write>
void ReplyData(http::RequestContext& rc, Write&& write) {
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Key("data");
  write(w);
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

// The "cluster" query parameter, or the 400 reply and none.
std::optional<std::string> RequireCluster(http::RequestContext& rc) {
  // An empty value is refused like a missing one. When this returns none the reply is already
  // sent, so callers just return.
  std::string cluster = rc.Query("cluster");
  if (cluster.empty()) {
    ReplyError(rc, 400, "cluster parameter required");
    return std::nullopt;
  }
  return cluster;
}

// A list answer: 500 with the error, else 200 with the list.
template <class T>
void ReplyList(http::RequestContext& rc, const Result<std::shared_ptr<const std::vector<T>>>& r) {
  // An empty list is a success and answers 200.
  if (!r) return ReplyError(rc, 500, r.error().message());
  ReplyData(rc, [&](JsonWriter& w) { WriteList(w, **r); });
}

// The first record of `list` that `match` accepts, or the 404 reply.
template <class T, class Match>
void ReplyFirst(http::RequestContext& rc, const Result<std::shared_ptr<const std::vector<T>>>& list, Match&& match) {
  // A failed list answers 500 before the search, so a 404 means that the list was computed and
  // holds no match.
  if (!list) return ReplyError(rc, 500, list.error().message());
  for (const auto& item : **list) {
    if (match(item)) return ReplyData(rc, [&](JsonWriter& w) { item.ToJson(w); });
  }
  // Also reached for a node that exists but has no price, since the service leaves such nodes out
  // of its list.
  ReplyError(rc, 404, "resource not found or has no cost data");
}

}  // namespace

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service) {
  return std::make_shared<Handler>(std::move(service));
}

// The routes hold a bare `this`, so the handler must outlive the engine that serves them.
void Handler::RegisterRoutes(const http::RouteGroup& finops) const {
  auto bind = [this](void (Handler::*route)(http::RequestContext&) const) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  finops.GET("/dashboard", bind(&Handler::GetDashboard));
  finops.GET("/dashboard/stream", bind(&Handler::StreamDashboardEndpoint));
  finops.GET("/summary", bind(&Handler::GetClusterCostSummary));
  finops.GET("/nodes", bind(&Handler::GetNodeCosts));
  finops.GET("/pods", bind(&Handler::GetPodCosts));
  finops.GET("/namespaces", bind(&Handler::GetNamespaceCosts));
  finops.GET("/workloads", bind(&Handler::GetWorkloadCosts));
  finops.GET("/recommendations", bind(&Handler::GetCostRecommendations));
  finops.GET("/resource/:kind/:namespace/:name", bind(&Handler::GetResourceCost));
  finops.GET("/pricing-status", bind(&Handler::GetPricingStatus));
  finops.GET("/pricing-debug", bind(&Handler::GetPricingDebug));
  finops.POST("/preload-pricing", bind(&Handler::PreloadPricing));
}

void Handler::GetDashboard(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  auto d = service_->GetDashboard(rc.ctx(), *cluster);
  if (!d) return ReplyError(rc, 500, d.error().message());
  ReplyData(rc, [&](JsonWriter& w) { (*d)->ToJson(w); });
}

void Handler::StreamDashboardEndpoint(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  // Headers must be set before BeginStream sends them. "X-Accel-Buffering: no" asks an nginx proxy
  // to pass each line on at once.
  rc.SetHeader("Cache-Control", "no-cache");
  rc.SetHeader("X-Accel-Buffering", "no");
  (void)rc.BeginStream(200, "application/x-ndjson");

  // Keeps chunks whole if `line` is called from several threads. The text is built before the lock
  // is taken, so only the write waits.
  std::mutex mu;
  // One whole line per chunk, flushed; a line the client cannot take is
  // dropped and the stream goes on.
  auto line = [&](std::string_view type, std::string_view data) {
    JsonWriter w(JsonMode::kHttp);
    w.BeginObject();
    w.Field("type", type);
    w.Key("data");
    // `data` is inserted as it stands and must already be JSON; that is why the error text below
    // is encoded as a JSON string first.
    w.Raw(data);
    w.EndObject();
    std::string text = w.Take();
    text.push_back('\n');
    std::lock_guard lock(mu);
    (void)rc.WriteChunk(text);
  };
  // Sections sent before the failure stay with the client, which then gets an "error" line after
  // them.
  if (auto st = service_->StreamDashboard(rc.ctx(), *cluster, line); !st) {
    JsonWriter w(JsonMode::kHttp);
    w.String(st.error().message());
    line("error", w.str());
  }
  line("done", "null");
}

void Handler::GetClusterCostSummary(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  auto s = service_->GetClusterCostSummary(rc.ctx(), *cluster);
  if (!s) return ReplyError(rc, 500, s.error().message());
  ReplyData(rc, [&](JsonWriter& w) { (*s)->ToJson(w); });
}

void Handler::GetNodeCosts(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  ReplyList(rc, service_->GetNodeCosts(rc.ctx(), *cluster));
}

void Handler::GetPodCosts(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  // Without "namespace" the empty string goes through, which lists the pods of all namespaces.
  ReplyList(rc, service_->GetPodCosts(rc.ctx(), *cluster, rc.Query("namespace")));
}

void Handler::GetNamespaceCosts(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  ReplyList(rc, service_->GetNamespaceCosts(rc.ctx(), *cluster));
}

void Handler::GetWorkloadCosts(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  ReplyList(rc, service_->GetWorkloadCosts(rc.ctx(), *cluster, rc.Query("namespace")));
}

void Handler::GetCostRecommendations(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  // The service returns a list even when its inputs failed, so there is no 500 branch here.
  auto list = service_->GetCostRecommendations(rc.ctx(), *cluster);
  ReplyData(rc, [&](JsonWriter& w) { WriteList(w, *list); });
}

void Handler::GetResourceCost(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  std::string kind = rc.Param("kind");
  std::string ns = rc.Param("namespace");
  std::string name = rc.Param("name");
  // The namespace is not required, since nodes have none; the Node and Namespace branches do not
  // look at that segment.
  if (kind.empty() || name.empty()) return ReplyError(rc, 400, "kind and name are required");
  if (kind == "Pod") {
    return ReplyFirst(rc, service_->GetPodCosts(rc.ctx(), *cluster, ns),
                      [&](const PodCost& p) { return p.podName == name && p.namespace_ == ns; });
  }
  if (kind == "Node") {
    return ReplyFirst(rc, service_->GetNodeCosts(rc.ctx(), *cluster),
                      [&](const NodeCost& n) { return n.nodeName == name; });
  }
  if (kind == "Namespace") {
    return ReplyFirst(rc, service_->GetNamespaceCosts(rc.ctx(), *cluster),
                      [&](const NamespaceCost& n) { return n.namespace_ == name; });
  }
  // The service counts a pod of ReplicaSet "web-7d9f" under Deployment "web", so such a workload
  // is found as a Deployment.
  if (kind == "Deployment" || kind == "ReplicaSet" || kind == "StatefulSet" || kind == "DaemonSet") {
    return ReplyFirst(rc, service_->GetWorkloadCosts(rc.ctx(), *cluster, ns), [&](const WorkloadCost& w) {
      return w.kind == kind && w.name == name && w.namespace_ == ns;
    });
  }
  ReplyError(rc, 400, "unsupported resource kind for cost calculation");
}

// Needs no cluster: it reports the state of the pricing front itself, without naming a provider.
void Handler::GetPricingStatus(http::RequestContext& rc) const {
  PricingStatus status = service_->pricing().GetStatus();
  ReplyData(rc, [&](JsonWriter& w) { status.ToJson(w); });
}

void Handler::GetPricingDebug(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  auto info = service_->GetPricingDebug(rc.ctx(), *cluster);
  if (!info) return ReplyError(rc, 500, info.error().message());
  ReplyData(rc, [&](JsonWriter& w) { info->ToJson(w); });
}

void Handler::PreloadPricing(http::RequestContext& rc) const {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  // Returns without waiting for the load. The reply says only that it was started, and a failure
  // shows up in the log alone.
  service_->StartPreload(*cluster);
  ReplyData(rc, [](JsonWriter& w) { w.String("preloading"); });
}

}  // namespace halcyra::cost
