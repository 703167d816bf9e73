// The cloud service over the Azure provider and our fake of ARM (signed in by
// the environment's client secret): the sign-in status, discovery of one
// subscription, every subscription at once, and the stream of a subscription
// (its clusters, then complete, no progress), with a subscription chosen in
// the cloud.discover payload.
#include <cstdlib>
#include <optional>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cloud/aws_provider.h"
#include "cloud/azure_provider.h"
#include "cloud/cloud_service.h"
#include "kube/transport/transport.h"
#include "support/aws_peers.h"
#include "support/azure_peers.h"

namespace halcyra::cloud {
namespace {

using halcyra::testing::AzureVariablesCleared;
using halcyra::testing::FakeArm;
using halcyra::testing::ScopedHome;
namespace json = boost::json;


class CloudServiceAzureTest : public ::testing::Test {
 protected:
  AzureVariablesCleared variables_;  // first made, last put back
  void SetUp() override {
    if (halcyra::testing::PythonProgram().empty()) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(arm.Start());
    setenv("AZURE_TENANT_ID", "tenant-1", 1);
    setenv("AZURE_CLIENT_ID", "client-1", 1);
    setenv("AZURE_CLIENT_SECRET", "secret-1", 1);
    setenv("AZURE_AUTHORITY_HOST", arm.endpoint().c_str(), 1);
    auto cluster = [](const std::string& name) {
      return json::object{{"name", name}, {"resourceGroup", "rg-" + name}, {"location", "westeurope"}};
    };
    ASSERT_TRUE(arm.SetState(json::object{
        {"subscriptions", json::array{json::object{{"subscriptionId", "s1"}, {"displayName", "one"},
                                                   {"tenantId", "tenant-1"}, {"state", "Enabled"}},
                                      json::object{{"subscriptionId", "s2"}, {"displayName", "two"},
                                                   {"tenantId", "tenant-1"}, {"state", "Enabled"}}}},
        {"clusters", json::object{{"s1", json::array{cluster("aks1")}},
                                  {"s2", json::array{cluster("aks2"), cluster("aks3")}}}}}));
    engine = kube::CurlEngine::New();
    AzureProviderOptions o;
    o.arm_endpoint = arm.endpoint();
    o.ca_pem = arm.ca_pem();
    o.engine = engine.get();
    AWSProviderOptions a;
    a.shared = std::make_shared<AWSSharedState>();
    service = std::make_shared<Service>(std::make_shared<AWSProvider>(a), nullptr,
                                        std::make_shared<AzureProvider>(o), nullptr);
  }
  void TearDown() override {
    service.reset();
  }
  static std::set<std::string> Names(const std::optional<std::vector<DiscoveredCluster>>& clusters) {
    std::set<std::string> out;
    if (clusters) {
      for (const auto& c : *clusters) out.insert(c.name);
    }
    return out;
  }

  ScopedHome home;
  FakeArm arm;
  std::unique_ptr<kube::CurlEngine> engine;
  std::shared_ptr<Service> service;
};

TEST_F(CloudServiceAzureTest, StatusDiscoveryAndStreams) {
  EXPECT_TRUE(service->GetAuthStatus(Context::Background()).at("azure"));
  auto subscriptions = service->ListAzureSubscriptions(Context::Background());
  ASSERT_TRUE(subscriptions) << subscriptions.error().message();
  EXPECT_EQ(subscriptions->as_array().size(), 2u);

  DiscoverRequest one;
  one.provider = "azure";
  one.subscription = "s2";
  auto found = service->DiscoverClusters(Context::Background(), one);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(Names(*found), (std::set<std::string>{"aks2", "aks3"}));
  // Without a subscription the provider finds nothing: none, not [].
  DiscoverRequest none;
  none.provider = "azure";
  auto empty = service->DiscoverClusters(Context::Background(), none);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  // Every subscription, one after the other (AWS without any profile adds nothing).
  EXPECT_EQ(Names(service->DiscoverAllClusters(Context::Background())),
            (std::set<std::string>{"aks1", "aks2", "aks3"}));

  // A stream: the clusters, then complete, no progress; without a
  // subscription a lone complete.
  struct Case {
    std::string subscription;
    std::vector<std::string> types;
  };
  for (const auto& c : {Case{"s2", {"cluster", "cluster", "complete"}}, Case{"", {"complete"}}}) {
    DiscoverRequest r;
    r.provider = "azure";
    r.subscription = c.subscription;
    DiscoveryEventQueue events(100);
    service->DiscoverClustersStreaming(Context::Background(), r, events);
    std::vector<std::string> types;
    while (auto e = events.Pop(Context::Background())) types.push_back(e->type);
    EXPECT_EQ(types, c.types) << c.subscription;
  }
}

}  // namespace
}  // namespace halcyra::cloud
