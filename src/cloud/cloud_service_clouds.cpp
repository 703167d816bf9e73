// The GCP and Azure calls of the cloud service, each through its provider
// when the service has one.
#include "cloud/cloud_service.h"

namespace halcyra::cloud {
namespace {

constexpr std::string_view kNoGCP = "GCP provider is not available";
constexpr std::string_view kNoAzure = "Azure provider is not available";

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

Result<std::optional<std::vector<DiscoveredCluster>>> Service::AzureDiscover(const Context&, const std::string&) {
  return Failf("{}", kNoAzure);
}

Status Service::GCPImport(const Context&, const ImportRequest&) { return Fail(std::string(kNoGCP)); }
Status Service::AzureImport(const Context&, const ImportRequest&) { return Fail(std::string(kNoAzure)); }
bool Service::GCPAuthenticated(const Context&) { return false; }
bool Service::AzureAuthenticated(const Context&) { return false; }
Result<std::vector<std::string>> Service::GCPProjectIDs(const Context&) { return Failf("{}", kNoGCP); }
Result<std::vector<std::string>> Service::AzureSubscriptionIDs(const Context&) { return Failf("{}", kNoAzure); }

Result<boost::json::value> Service::ListGCPProjects(const Context&) { return Failf("{}", kNoGCP); }
Status Service::LoginGCP(const Context&) { return Fail(std::string(kNoGCP)); }
std::vector<std::string> Service::GetGCPLocations(const Context&, const std::string&) { return GKELocations(); }
Status Service::UseGCPServiceAccount(const Context&, const std::string&) { return Fail(std::string(kNoGCP)); }
Result<boost::json::value> Service::ListAzureSubscriptions(const Context&) { return Failf("{}", kNoAzure); }
Status Service::LoginAzure(const Context&) { return Fail(std::string(kNoAzure)); }

}  // namespace halcyra::cloud
