// The GCP and Azure calls of the cloud service, each through its provider
// when the service has one.
#include "cloud/cloud_service.h"

#include <boost/json.hpp>

#include "cloud/azure_provider.h"

namespace halcyra::cloud {
namespace {

constexpr std::string_view kNoGCP = "GCP provider is not available";
constexpr std::string_view kNoAzure = "Azure provider is not available";

std::optional<std::vector<DiscoveredCluster>> NoneWhenEmpty(std::vector<DiscoveredCluster> clusters) {
  if (clusters.empty()) return std::nullopt;
  return clusters;
}

template <typename T>
boost::json::value ListJson(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  boost::json::array a;
  for (const auto& item : items) a.push_back(item.ToJson());
  return a;
}

// The locations GKE discovery knows, in this order.
const std::vector<std::string>& GKELocations() {
  static const std::vector<std::string> kLocations = {
      "us-central1",          "us-east1",           "us-east4",           "us-west1",
      "us-west2",             "us-west3",           "us-west4",           "europe-west1",
      "europe-west2",         "europe-west3",       "europe-west4",       "europe-west6",
      "asia-east1",           "asia-east2",         "asia-northeast1",    "asia-northeast2",
      "asia-northeast3",      "asia-south1",        "asia-southeast1",    "asia-southeast2",
      "australia-southeast1", "australia-southeast2", "southamerica-east1", "northamerica-northeast1"};
  return kLocations;
}

}  // namespace

Result<std::optional<std::vector<DiscoveredCluster>>> Service::GCPDiscover(const Context&, const std::string&,
                                                                          const std::vector<std::string>&) {
  return Failf("{}", kNoGCP);
}
Result<std::optional<std::vector<DiscoveredCluster>>> Service::AzureDiscover(const Context& ctx,
                                                                            const std::string& subscription) {
  if (!azure_) return Failf("{}", kNoAzure);
  auto clusters = azure_->DiscoverClusters(ctx, subscription);
  if (!clusters) return std::unexpected(clusters.error());
  return NoneWhenEmpty(std::move(*clusters));
}

Status Service::GCPImport(const Context&, const ImportRequest&) { return Fail(std::string(kNoGCP)); }
Status Service::AzureImport(const Context& ctx, const ImportRequest& request) {
  if (!azure_) return Fail(std::string(kNoAzure));
  return azure_->ImportCluster(ctx, request);
}

bool Service::GCPAuthenticated(const Context&) { return false; }
bool Service::AzureAuthenticated(const Context& ctx) { return azure_ && azure_->IsAuthenticated(ctx); }

Result<std::vector<std::string>> Service::GCPProjectIDs(const Context&) { return Failf("{}", kNoGCP); }
Result<std::vector<std::string>> Service::AzureSubscriptionIDs(const Context& ctx) {
  if (!azure_) return Failf("{}", kNoAzure);
  auto subscriptions = azure_->ListSubscriptions(ctx);
  if (!subscriptions) return std::unexpected(subscriptions.error());
  std::vector<std::string> ids;
  for (const auto& s : *subscriptions) ids.push_back(s.id);
  return ids;
}

Result<boost::json::value> Service::ListGCPProjects(const Context&) { return Failf("{}", kNoGCP); }
Status Service::LoginGCP(const Context&) { return Fail(std::string(kNoGCP)); }
std::vector<std::string> Service::GetGCPLocations(const Context&, const std::string&) { return GKELocations(); }
Status Service::UseGCPServiceAccount(const Context&, const std::string&) { return Fail(std::string(kNoGCP)); }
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
