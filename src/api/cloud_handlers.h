// CloudHandler: the 29 routes under /api/v1/cloud, each one call of the HTTP
// instance of the cloud service turned into a JSON reply: the sign-in status,
// AWS profiles and SSO (sessions, accounts, roles, activation, the stored
// sessions and active account), GCP projects, locations and service account,
// Azure subscriptions, discovery, and single and batch imports.
//
// Replies: a list the service gives as none is null, an empty one []. A body
// that does not decode into the route's shape answers 400 with the decoder's
// text; a missing required value 400 with the route's fixed text; a failed
// service call 500 {"error": its text}. Every call gets the request's context
// except the batch import, whose job outlives the request.
//
// Thread-safe: it holds the service and the import callback, both set at
// start-up. REQUIRES: the service outlives the routes it registers.
#pragma once

#include <functional>
#include <memory>

#include "cloud/cloud_service.h"

namespace halcyra::http {
class RequestContext;
class RouteGroup;
}  // namespace halcyra::http

namespace halcyra::api {

class CloudHandler {
 public:
  explicit CloudHandler(std::shared_ptr<cloud::Service> service) : service_(std::move(service)) {}

  // Runs after each successful single import, before its reply.
  void SetOnClusterImported(std::function<void()> callback) { onClusterImported_ = std::move(callback); }

  // The group /cloud (with /aws, /gcp, /azure) on `api` (the /api/v1 group),
  // the routes in the route table's order.
  void RegisterRoutes(const http::RouteGroup& api);

  void GetAuthStatus(http::RequestContext& rc);
  void ListAWSProfiles(http::RequestContext& rc);
  // Body {"profile"}; empty means "default".
  void LoginAWS(http::RequestContext& rc);
  void StartAWSSSOLogin(http::RequestContext& rc);
  void GetAWSSSOSessions(http::RequestContext& rc);
  void GetAWSSSOAccounts(http::RequestContext& rc);
  void GetAWSSSOAccountRoles(http::RequestContext& rc);
  void ActivateAWSSSOAccount(http::RequestContext& rc);
  void DeactivateAWSSSOAccount(http::RequestContext& rc);
  void SaveSSOSession(http::RequestContext& rc);
  void UpdateSSOSessionLabel(http::RequestContext& rc);
  void DeleteSSOSession(http::RequestContext& rc);
  // {"account": the record}, or {"account": null} when none is stored or the
  // store fails.
  void GetSSOActiveAccount(http::RequestContext& rc);
  void SetSSOActiveAccount(http::RequestContext& rc);
  void ClearSSOActiveAccount(http::RequestContext& rc);
  // Query "profile"; empty means "default".
  void GetAWSAccountID(http::RequestContext& rc);
  // Body {"profile"}, passed as it stands (an empty one names no profile).
  void RefreshAWSCredentials(http::RequestContext& rc);
  void ListGCPProjects(http::RequestContext& rc);
  void LoginGCP(http::RequestContext& rc);
  void GetGCPLocations(http::RequestContext& rc);
  void UseGCPServiceAccount(http::RequestContext& rc);
  void ListAzureSubscriptions(http::RequestContext& rc);
  void LoginAzure(http::RequestContext& rc);
  void DiscoverClusters(http::RequestContext& rc);
  void DiscoverAllClusters(http::RequestContext& rc);
  void GetImportedClusters(http::RequestContext& rc);
  // The callback runs before the 200 reply.
  void ImportCluster(http::RequestContext& rc);
  // 202 {"jobId"} at once.
  void BatchImportClusters(http::RequestContext& rc);
  // Query "jobId": that job or 404 "job not found"; without it the active
  // job or {"active": false}.
  void GetBatchImportStatus(http::RequestContext& rc);

 private:
  const std::shared_ptr<cloud::Service> service_;
  std::function<void()> onClusterImported_;
};

}  // namespace halcyra::api
