// The cluster overview of the real binary against the fake API server named
// in its HOME: the dashboard (HTTP and channel), the incident timeline and
// the resource events (which start the event recorder) are served; the release
// route refuses a body without a cluster, and for a cluster stops its event
// stream while a subscribed live list keeps its watch.
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "k8s/cluster_client_util.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"
#include "support/eventually.h"

namespace halcyra::testing {
namespace {

using namespace std::chrono_literals;

TEST(ClusterRelease, SubscribedListKeepsItsWatchTheEventStreamStops) {
  k8s::testutil::FakeCluster cluster;
  Backend::Options options;
  options.home = cluster.home.path();
  Backend backend(options);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  HttpClient http = backend.Client();

  auto dashboard = http.Get("/api/v1/cluster/dashboard?cluster=fake");
  EXPECT_EQ(dashboard.status, 200) << dashboard.body;
  auto timeline = http.Get("/api/v1/incidents/timeline?cluster=fake");
  EXPECT_EQ(timeline.status, 200) << timeline.body;  // starts the recorder
  ASSERT_TRUE(Eventually([&] { return cluster.server.counters().watches_open == 1; }, 20s));

  TestClient channel(backend.port());
  ASSERT_EQ(channel.Connect(), 101);
  // The channel dashboard sends its first update at once.
  ASSERT_TRUE(channel.Write(R"({"type":"dashboard","payload":{"action":"start","cluster":"fake"}})"));
  auto update = channel.ReadNonHeartbeat(20s);
  ASSERT_TRUE(update) << update.error().message();
  auto message = boost::json::parse(*update);
  EXPECT_EQ(message.at("type"), "dashboard");
  EXPECT_EQ(message.at("cluster"), "fake");
  EXPECT_EQ(message.at("data").at("resourceCounts").as_object().size(), 8u);
  ASSERT_TRUE(channel.Write(R"({"type":"dashboard","payload":{"action":"stop","cluster":"fake"}})"));
  ASSERT_TRUE(channel.Write(R"({"type":"subscribe","payload":{"topic":"items:fake::v1:pods:"}})"));
  ASSERT_TRUE(Eventually([&] { return cluster.server.counters().watches_open == 2; }, 20s));
  auto events = http.Get("/api/v1/cluster/resource-events/_/v1/Pod/default/web?cluster=fake");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.body, "[]");

  for (const char* body : {"{}", "not json", R"({"cluster":""})", R"({"cluster":7})"}) {
    auto refused = http.Request("POST", "/api/v1/clusters/release", {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body, R"({"error":"cluster is required"})") << body;
  }
  auto released = http.Request("POST", "/api/v1/clusters/release", {{"Content-Type", "application/json"}},
                               R"({"cluster":"fake"})");
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body, R"({"status":"released"})");
  ASSERT_TRUE(Eventually([&] { return cluster.server.counters().watches_open == 1; }, 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cluster.server.counters().watches_open, 1u);  // the subscribed list's
}

}  // namespace
}  // namespace halcyra::testing
