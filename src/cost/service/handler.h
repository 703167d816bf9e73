// Handler: the cost routes under /api/v1/finops over the cost Service.
// Replies are {"data": ...} on success and {"error": text} on failure (400
// "cluster parameter required" without the "cluster" query parameter, 500
// with the service's error); the dashboard stream answers NDJSON lines
// {"type", "data"}, each written and flushed on its own, and always ends
// with "done". Every call runs under the request's context, except the
// preload, which outlives its request.
//
// Thread-safe (it holds only the service); one per process.
#pragma once

#include <memory>

#include "cost/service/service.h"

namespace halcyra::http {
class RequestContext;
class RouteGroup;
}  // namespace halcyra::http

namespace halcyra::cost {

class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // The twelve routes on `finops` (the /api/v1/finops group), in order.
  void RegisterRoutes(const http::RouteGroup& finops) const;

  void GetDashboard(http::RequestContext& rc) const;
  void StreamDashboardEndpoint(http::RequestContext& rc) const;
  void GetClusterCostSummary(http::RequestContext& rc) const;
  void GetNodeCosts(http::RequestContext& rc) const;
  void GetPodCosts(http::RequestContext& rc) const;
  void GetNamespaceCosts(http::RequestContext& rc) const;
  void GetWorkloadCosts(http::RequestContext& rc) const;
  void GetCostRecommendations(http::RequestContext& rc) const;
  // /resource/:kind/:namespace/:name: one pod, node, namespace or workload
  // record. Kinds are compared exactly; the namespace segment is used as
  // written ("_" stays "_").
  void GetResourceCost(http::RequestContext& rc) const;
  void GetPricingStatus(http::RequestContext& rc) const;
  void GetPricingDebug(http::RequestContext& rc) const;
  void PreloadPricing(http::RequestContext& rc) const;

 private:
  std::shared_ptr<Service> service_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service);

}  // namespace halcyra::cost
