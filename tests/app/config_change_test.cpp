// A kubeconfig edited outside the backend: the real binary watches the
// KUBECONFIG entry and, once the file stays quiet, sends one
// "clusters_refreshed" naming the file to a channel client, with the
// cluster list read afresh.
#include <memory>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "k8s/cluster_client_util.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"

namespace halcyra::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ClusterNames(const boost::json::value& message) {
  std::vector<std::string> names;
  for (const auto& c : message.at("clusters").as_array()) names.emplace_back(c.at("name").as_string());
  return names;
}

TEST(ExternalConfigChange, EditedKubeconfigSendsOneClustersRefreshed) {
  TempHome home;
  const std::string kubeconfig = home.path() + "/elsewhere/config.yaml";
  k8s::testutil::WriteFile(kubeconfig, k8s::testutil::KubeconfigText({"first"}));
  Backend::Options options;
  options.home = home.path();
  options.env["KUBECONFIG"] = kubeconfig;
  Backend backend(options);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  auto channel = std::make_unique<TestClient>(backend.port());
  ASSERT_EQ(channel->Connect(), 101);
  // The watcher takes its first snapshots on its own thread, soon after the
  // port line; an edit that came before them is not a change, so a second
  // one follows (on a new connection: a timed-out read ends this one) when
  // no message came.
  k8s::testutil::WriteFile(kubeconfig, k8s::testutil::KubeconfigText({"first", "second"}));
  // Two polls 2 s apart: the one that sees the change, then the quiet one.
  auto message = channel->ReadNonHeartbeat(10s);
  if (!message) {
    channel = std::make_unique<TestClient>(backend.port());
    ASSERT_EQ(channel->Connect(), 101);
    k8s::testutil::WriteFile(kubeconfig, k8s::testutil::KubeconfigText({"first", "second", "third"}));
    message = channel->ReadNonHeartbeat(20s);
  }
  ASSERT_TRUE(message) << message.error().message();
  auto refreshed = boost::json::parse(*message);
  EXPECT_EQ(refreshed.at("type"), "clusters_refreshed");
  EXPECT_EQ(refreshed.at("reason").as_string(), "external_config_change:" + kubeconfig);
  auto names = ClusterNames(refreshed);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[1], "second");

  // One change, one message: nothing follows over the next polls.
  auto next = channel->ReadNonHeartbeat(5s);
  EXPECT_FALSE(next) << *next;
}

}  // namespace
}  // namespace halcyra::testing
