// Handler: the Helm routes under /api/v1/helm/releases, each a call of
// the one Helm Service. A missing or empty `cluster` answers 400 {"error":
// "cluster parameter is required"} before anything else is read; a failed
// Service call answers 500 {"error": its text} (a missing release too);
// flags are on only for the exact text "true".
//
// Thread-safe (it holds only the service). REQUIRES: the service outlives
// the routes it registers.
#pragma once

#include <memory>

#include "helm/service.h"
#include "http/engine.h"
#include "http/request_context.h"

namespace halcyra::helm {

class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // The routes on the /api/v1 group, in the route table's order.
  void RegisterRoutes(const http::RouteGroup& api);

  void ListReleases(http::RequestContext& rc);
  void GetRelease(http::RequestContext& rc);
  void GetReleaseValues(http::RequestContext& rc);
  void GetReleaseManifest(http::RequestContext& rc);
  // {"entries": the newest `limit` (default 10) revisions, "hasMore"}.
  void GetReleaseHistory(http::RequestContext& rc);
  // Body {"revision": integer} (absent: 0, the revision before the current);
  // an unreadable one answers 400 "revision is required".
  void RollbackRelease(http::RequestContext& rc);
  // keepHistory exactly "true" keeps the records.
  void UninstallRelease(http::RequestContext& rc);
  // {"release", "manifest", "dryRun"}; 400 {"error": "invalid request body"}
  // when the body is no JSON object of that shape. Whole numbers in
  // "values" stay integers (as `helm --set` reads them), not doubles.
  void UpgradeRelease(http::RequestContext& rc);

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace halcyra::helm
