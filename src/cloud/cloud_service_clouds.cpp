// The GCP and Azure calls of the cloud service, each through its provider
// when the service has one.
#include "cloud/cloud_service.h"

#include <boost/json.hpp>

#include "cloud/azure_provider.h"
#include "cloud/gcp_provider.h"

namespace halcyra::cloud {
namespace {

// Shared by the methods below, which test their provider pointer before each use; the sign-in
// checks and GetGCPLocations report absence without a message.
constexpr std::string_view kNoGCP = "GCP provider is not available";
constexpr std::string_view kNoAzure = "Azure provider is not available";

// Applied to GCP and Azure results here, so callers in the service get the finished optional and
// need no conversion of their own, unlike with the AWS results.
std::optional<std::vector<DiscoveredCluster>> NoneWhenEmpty(std::vector<DiscoveredCluster> clusters) {
  if (clusters.empty()) return std::nullopt;
  return clusters;
}

// T needs a ToJson() member. An empty list becomes JSON null, not [], so a reader of the result
// must accept both null and an array.
template <typename T>
boost::json::value ListJson(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  boost::json::array a;
  for (const auto& item : items) a.push_back(item.ToJson());
  return a;
}

}  // namespace

Result<std::optional<std::vector<DiscoveredCluster>>> Service::GCPDiscover(const Context& ctx,
                                                                          const std::string& project,
                                                                          const std::vector<std::string>& locations) {
  // An absent provider is an ordinary error: DiscoverClusters returns it, streaming sends it as an
  // error event, and DiscoverAllClusters drops it.
  if (!gcp_) return Failf("{}", kNoGCP);
  auto clusters = gcp_->DiscoverClusters(ctx, project, locations);
  if (!clusters) return std::unexpected(clusters.error());
  // Success with nullopt means the search worked and found nothing, which callers must keep apart
  // from the error returned above.
  return NoneWhenEmpty(std::move(*clusters));
}

Result<std::optional<std::vector<DiscoveredCluster>>> Service::AzureDiscover(const Context& ctx,
                                                                            const std::string& subscription) {
  if (!azure_) return Failf("{}", kNoAzure);
  auto clusters = azure_->DiscoverClusters(ctx, subscription);
  if (!clusters) return std::unexpected(clusters.error());
  return NoneWhenEmpty(std::move(*clusters));
}

Status Service::GCPImport(const Context& ctx, const ImportRequest& request) {
  if (!gcp_) return Fail(std::string(kNoGCP));
  return gcp_->ImportCluster(ctx, request);
}

Status Service::AzureImport(const Context& ctx, const ImportRequest& request) {
  // The error reaches a batch job as that cluster's failure text; the job's other imports go on.
  if (!azure_) return Fail(std::string(kNoAzure));
  return azure_->ImportCluster(ctx, request);
}

// The pointer is tested first, so an absent provider reads as not signed in and is not called.
bool Service::GCPAuthenticated(const Context& ctx) { return gcp_ && gcp_->IsAuthenticated(ctx); }
bool Service::AzureAuthenticated(const Context& ctx) { return azure_ && azure_->IsAuthenticated(ctx); }

// Feeds DiscoverAllClusters, which searches the projects one by one in this order. No projects
// gives an empty list, not an error, so its loop simply does nothing.
Result<std::vector<std::string>> Service::GCPProjectIDs(const Context& ctx) {
  if (!gcp_) return Failf("{}", kNoGCP);
  auto projects = gcp_->ListProjects(ctx);
  if (!projects) return std::unexpected(projects.error());
  std::vector<std::string> ids;
  for (const auto& p : *projects) ids.push_back(p.id);
  return ids;
}

// The Azure counterpart for DiscoverAllClusters: each id returned here becomes the subscription
// argument of one AzureDiscover call.
Result<std::vector<std::string>> Service::AzureSubscriptionIDs(const Context& ctx) {
  if (!azure_) return Failf("{}", kNoAzure);
  auto subscriptions = azure_->ListSubscriptions(ctx);
  if (!subscriptions) return std::unexpected(subscriptions.error());
  std::vector<std::string> ids;
  for (const auto& s : *subscriptions) ids.push_back(s.id);
  return ids;
}

Result<boost::json::value> Service::ListGCPProjects(const Context& ctx) {
  if (!gcp_) return Failf("{}", kNoGCP);
  auto projects = gcp_->ListProjects(ctx);
  if (!projects) return std::unexpected(projects.error());
  // Passes on the full project records, where GCPProjectIDs keeps only their ids.
  return ListJson(*projects);
}

Status Service::LoginGCP(const Context& ctx) {
  if (!gcp_) return Fail(std::string(kNoGCP));
  return gcp_->Login(ctx);
}

std::vector<std::string> Service::GetGCPLocations(const Context& ctx, const std::string& project_id) {
  // The provider's fixed list; its project id changes nothing.
  if (gcp_) {
    // This method has no error channel: a failed listing falls through to the same empty list as
    // an absent provider.
    if (auto locations = gcp_->ListLocations(ctx, project_id)) return std::move(*locations);
  }
  return {};
}

Status Service::UseGCPServiceAccount(const Context& ctx, const std::string& key_file_path) {
  if (!gcp_) return Fail(std::string(kNoGCP));
  return gcp_->UseServiceAccount(ctx, key_file_path);
}

Result<boost::json::value> Service::ListAzureSubscriptions(const Context& ctx) {
  if (!azure_) return Failf("{}", kNoAzure);
  auto subscriptions = azure_->ListSubscriptions(ctx);
  if (!subscriptions) return std::unexpected(subscriptions.error());
  return ListJson(*subscriptions);
}

Status Service::LoginAzure(const Context& ctx) {
  if (!azure_) return Fail(std::string(kNoAzure));
  return azure_->Login(ctx);
}

}  // namespace halcyra::cloud
