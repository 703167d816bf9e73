// bench_cloud_discover_all: discovery over every account of the clouds at
// once (DiscoverAllClusters) beside each cloud's accounts discovered alone,
// in the same run, every fake answering after 50 ms:
//   - AWS: 3 profiles on moto (tests/support/aws/moto_peer.py), each scanned
//     over the 34 default regions (5 at once), no cluster;
//   - GCP: 3 projects of 2 GKE clusters each on the fake GKE and Resource
//     Manager (tests/support/gcp/fake_gcp.py), signed in by an authorized
//     user's application default credentials;
//   - Azure: 3 subscriptions of 2 AKS clusters each on the fake ARM
//     (tests/support/azure/fake_arm.py), signed in by a client secret.
// The three clouds run side by side and each cloud's accounts one after
// another, so the whole takes as long as the slowest cloud alone.
// Target: within 1.1x of the slowest cloud alone. Medians of 3 rounds,
// after one untimed round that warms the fakes up.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/aws_provider.h"
#include "cloud/azure_provider.h"
#include "cloud/cloud_service.h"
#include "cloud/gcp_provider.h"
#include "kube/transport/transport.h"
#include "support/aws_peers.h"
#include "support/azure_peers.h"
#include "support/gcp_peers.h"

namespace {

using namespace halcyra;
using Steady = std::chrono::steady_clock;
namespace json = boost::json;

constexpr int kRounds = 3;
constexpr int kAccounts = 3;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (testing::PythonProgram().empty()) {
    fmt::print("cloud_discover_all: python3 not found; skipped\n");
    return 0;
  }
  testing::ScopedHome home;
  setenv("HALCYRA_MOTO_DELAY_MS", "50", 1);
  testing::MotoServer moto;
  bool moto_up = moto.Start();
  unsetenv("HALCYRA_MOTO_DELAY_MS");
  testing::FakeArm arm;
  testing::FakeGCP gcp_fake;
  if (!moto_up || !arm.Start() || !gcp_fake.Start()) {
    fmt::print("cloud_discover_all: a fake did not start\n{}\n", moto.Log());
    return 1;
  }
  std::string config, credentials;
  for (int i = 1; i <= kAccounts; ++i) {
    config += fmt::format("[profile p{}]\nregion = us-east-1\nendpoint_url = {}\n\n", i, moto.endpoint());
    credentials += fmt::format("[p{}]\naws_access_key_id = {}\naws_secret_access_key = {}\n\n", i,
                               moto.access_key_id(), moto.secret_access_key());
  }
  home.Write(".aws/config", config);
  home.Write(".aws/credentials", credentials);

  json::array subscriptions;
  json::object clusters;
  for (int i = 1; i <= kAccounts; ++i) {
    std::string id = fmt::format("sub-{}", i);
    subscriptions.push_back(json::object{{"subscriptionId", id}, {"displayName", id}, {"tenantId", "tenant-1"},
                                         {"state", "Enabled"}});
    json::array list;
    for (int c = 1; c <= 2; ++c) {
      list.push_back(json::object{{"name", fmt::format("aks-{}-{}", i, c)}, {"resourceGroup", "rg"},
                                  {"location", "westeurope"}});
    }
    clusters[id] = std::move(list);
  }
  if (!arm.SetState(json::object{{"subscriptions", subscriptions}, {"clusters", clusters}, {"delay_ms", 50}})) {
    fmt::print("cloud_discover_all: the fake ARM refused its state\n");
    return 1;
  }
  json::array projects;
  json::object gke;
  for (int i = 1; i <= kAccounts; ++i) {
    std::string id = fmt::format("project-{}", i);
    projects.push_back(json::object{{"projectId", id}, {"state", "ACTIVE"}, {"displayName", id}});
    json::array list;
    for (int c = 1; c <= 2; ++c) {
      list.push_back(json::object{{"name", fmt::format("gke-{}-{}", i, c)},
                                  {"location", "europe-west1"},
                                  {"endpoint", "10.1.2.3"},
                                  {"currentMasterVersion", "1.30.5-gke.100"},
                                  {"status", "RUNNING"},
                                  {"currentNodeCount", 3}});
    }
    gke[id] = std::move(list);
  }
  if (!gcp_fake.SetState(json::object{
          {"authorized_user", json::object{{"client_id", "cid"}, {"client_secret", "csecret"}, {"refresh_token", "rtoken"}}},
          {"projects", projects},
          {"clusters", gke},
          {"delay_ms", 50}})) {
    fmt::print("cloud_discover_all: the fake GCP refused its state\n");
    return 1;
  }
  home.Write(".config/gcloud/application_default_credentials.json",
             R"({"type":"authorized_user","client_id":"cid","client_secret":"csecret","refresh_token":"rtoken"})");
  std::string adc = home.path() + "/.config/gcloud/application_default_credentials.json";
  setenv("GOOGLE_APPLICATION_CREDENTIALS", adc.c_str(), 1);
  setenv("AZURE_TENANT_ID", "tenant-1", 1);
  setenv("AZURE_CLIENT_ID", "client-1", 1);
  setenv("AZURE_CLIENT_SECRET", "secret-1", 1);
  setenv("AZURE_AUTHORITY_HOST", arm.endpoint().c_str(), 1);

  auto engine = kube::CurlEngine::New();
  auto aws = [&] {
    cloud::AWSProviderOptions o;
    o.engine = engine.get();
    o.shared = std::make_shared<cloud::AWSSharedState>();
    return std::make_shared<cloud::AWSProvider>(o);
  };
  auto azure = [&] {
    cloud::AzureProviderOptions o;
    o.arm_endpoint = arm.endpoint();
    o.ca_pem = arm.ca_pem();
    o.engine = engine.get();
    return std::make_shared<cloud::AzureProvider>(o);
  };
  auto gcp = [&] {
    cloud::GCPProviderOptions o;
    o.resource_manager_url = gcp_fake.endpoint();
    o.container_url = gcp_fake.endpoint();
    o.credentials.token_url = gcp_fake.token_url();
    o.credentials.engine = engine.get();
    return std::make_shared<cloud::GCPProvider>(o);
  };
  // Each cloud alone: a service whose other clouds have nothing to list (an
  // AWS side without profiles lists only the fallback "default", which has
  // no configuration and scans nothing).
  cloud::Service all(aws(), gcp(), azure(), nullptr);
  cloud::Service aws_alone(aws(), nullptr, nullptr, nullptr);
  // The Azure-alone side: an AWS provider whose HOME has no profile.
  testing::TempHome empty_home;

  std::vector<double> all_ms, aws_ms, azure_ms, gcp_ms;
  size_t found_all = 0, found_aws = 0, found_azure = 0, found_gcp = 0;
  for (int round = 0; round <= kRounds; ++round) {
    auto t0 = Steady::now();
    auto a = all.DiscoverAllClusters(Context::Background());
    auto t1 = Steady::now();
    auto b = aws_alone.DiscoverAllClusters(Context::Background());
    auto t2 = Steady::now();
    setenv("HOME", empty_home.path().c_str(), 1);
    double azure_round = 0;
    {
      cloud::Service azure_alone(aws(), nullptr, azure(), nullptr);
      auto t3 = Steady::now();
      auto c = azure_alone.DiscoverAllClusters(Context::Background());
      azure_round = Ms(Steady::now() - t3);
      found_azure = c ? c->size() : 0;
    }
    double gcp_round = 0;
    {
      cloud::Service gcp_alone(aws(), gcp(), nullptr, nullptr);
      auto t4 = Steady::now();
      auto g = gcp_alone.DiscoverAllClusters(Context::Background());
      gcp_round = Ms(Steady::now() - t4);
      found_gcp = g ? g->size() : 0;
    }
    setenv("HOME", home.path().c_str(), 1);
    found_all = a ? a->size() : 0;
    found_aws = b ? b->size() : 0;
    if (round == 0) continue;  // warm-up
    all_ms.push_back(Ms(t1 - t0));
    aws_ms.push_back(Ms(t2 - t1));
    azure_ms.push_back(azure_round);
    gcp_ms.push_back(gcp_round);
  }
  std::vector<double> profile_ms;
  for (int round = 0; round < kRounds; ++round) {
    auto t = Steady::now();
    auto one = aws_alone.AWS().DiscoverClusters(Context::Background(), "p1", {});
    profile_ms.push_back(Ms(Steady::now() - t));
    if (!one) fmt::print("p1: {}\n", one.error().message());
  }
  double ours = Median(all_ms), aws_time = Median(aws_ms), azure_time = Median(azure_ms), gcp_time = Median(gcp_ms);
  double slowest = std::max({aws_time, azure_time, gcp_time});
  fmt::print("clusters found: all {}, AWS alone {}, GCP alone {}, Azure alone {}\n", found_all, found_aws, found_gcp,
             found_azure);
  fmt::print("{:<46} {:9.1f} ms\n", "one AWS profile (34 regions, 5 at once)", Median(profile_ms));
  fmt::print("{:<46} {:9.1f} ms\n", "AWS alone (3 profiles x 34 regions)", aws_time);
  fmt::print("{:<46} {:9.1f} ms\n", "GCP alone (3 projects)", gcp_time);
  fmt::print("{:<46} {:9.1f} ms\n", "Azure alone (3 subscriptions)", azure_time);
  fmt::print("{:<46} ours {:9.1f} ms   slowest alone {:9.1f} ms   ratio {:5.2f}x (target <= 1.1x)\n",
             "DiscoverAllClusters, the clouds side by side", ours, slowest, ours / slowest);
  return 0;
}
