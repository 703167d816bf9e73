// The dashboard over the application channel against the fake API server:
// one stream per cluster shared by its subscribers (the first update at
// once, a joining subscriber waits for the next), start and stop from two
// connections in every order, a closing connection, the message's keys and
// record (eight counts, its own node count), the request errors, a cluster
// without a client, a failed pod list, a stalled list ended by the update's
// deadline, and starts racing stops.
#include "websocket/handlers/dashboard_handler.h"

#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "k8s/cluster_client_util.h"
#include "websocket/core/hub.h"
#include "websocket/core/message.h"
#include "websocket/transport/router.h"
#include "websocket/transport/subscription_manager.h"

namespace halcyra::websocket::handlers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::WaitFor;

class ChannelDashboard : public ::testing::Test {
 protected:
  explicit ChannelDashboard(DashboardHandler::Options options = {.period = 400ms}) {
    for (const char* text : {
             R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"a","labels":{"cloud.google.com/gke-nodepool":"p"}},
                 "status":{"nodeInfo":{"architecture":"arm64"},"allocatable":{"cpu":"2"},
                           "conditions":[{"type":"Ready","status":"True"}]}})",
             R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"b"},"spec":{"unschedulable":true}})",
             R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web","namespace":"default"},
                 "spec":{"containers":[{"name":"c","image":"x","resources":{"requests":{"cpu":"500m"}}}]},
                 "status":{"phase":"Running"}})",
         }) {
      EXPECT_TRUE(c.server.store().Put(testing::Json(text).as_object()));
    }
    handler = DashboardHandler::NewDashboardHandler(c.access, hub, options);
  }
  ~ChannelDashboard() override {
    handler.reset();
    (void)hub->Shutdown(Context::WithTimeout(Context::Background(), 5s));
  }

  Status Send(const std::shared_ptr<FakeConnection>& conn, const std::string& payload) {
    auto msg = core::DecodeIncomingMessage(R"({"type":"dashboard","payload":)" + payload + "}");
    EXPECT_TRUE(msg) << msg.error().message();
    return handler->HandleMessage(Context::Background(), conn, *msg);
  }
  Status Start(const std::shared_ptr<FakeConnection>& conn, const std::string& cluster = "fake") {
    return Send(conn, fmt::format(R"({{"action":"start","cluster":"{}"}})", cluster));
  }
  Status Stop(const std::shared_ptr<FakeConnection>& conn, const std::string& cluster = "fake") {
    return Send(conn, fmt::format(R"({{"action":"stop","cluster":"{}"}})", cluster));
  }
  static size_t Updates(const std::shared_ptr<FakeConnection>& conn) { return conn->SentOfType("dashboard").size(); }

  k8s::testutil::FakeCluster c;
  std::shared_ptr<core::Hub> hub =
      core::Hub::NewHub(core::DefaultHubConfig(), transport::NewRouter(), transport::NewSubscriptionManager());
  std::shared_ptr<DashboardHandler> handler;
  std::shared_ptr<FakeConnection> a = FakeConnection::Make("conn-a"), b = FakeConnection::Make("conn-b");
};

TEST_F(ChannelDashboard, SharedStreamStartStopAndClose) {
  ASSERT_TRUE(Start(a));
  EXPECT_TRUE(handler->HasActiveStream("fake"));
  ASSERT_TRUE(WaitFor([&] { return Updates(a) == 1; }, 10s));

  // The message: keys in order, the record with its eight counts.
  std::string text = a->Sent().back();
  EXPECT_EQ(text.find(R"({"type":"dashboard","timestamp":")"), 0u) << text;
  EXPECT_LT(text.find(R"(,"cluster":"fake","data":{"resourceCounts":)"), text.find(R"("podStatus")"));
  json::value m = testing::Json(text);
  const json::value& data = m.at("data");
  EXPECT_EQ(data.at("resourceCounts").as_object().size(), 8u);
  EXPECT_EQ(data.at("resourceCounts").at(":pods"), 1);
  EXPECT_EQ(data.at("resourceCounts").at(":nodes"), 2);
  EXPECT_EQ(data.at("nodeStatus"), testing::Json(R"({"ready":1,"notReady":1,"schedulable":1,"unschedulable":1})"));
  EXPECT_EQ(data.at("clusterInfo"), testing::Json(R"({"version":"1.32","platform":"linux/amd64","provider":"GCP GKE",
      "architecture":"arm64","nodeCount":2})"));
  EXPECT_EQ(data.at("criticalAlerts"), json::array());
  EXPECT_EQ(data.at("workloadStatus").at("deployments").at("total"), 0);
  EXPECT_EQ(data.at("resourceCapacity").at("cpu").at("percentage").to_number<double>(), 25);

  // A second subscriber waits for the next tick; the same start twice keeps
  // one subscription.
  ASSERT_TRUE(Start(b));
  ASSERT_TRUE(Start(b));
  EXPECT_EQ(Updates(b), 0u);
  ASSERT_TRUE(WaitFor([&] { return Updates(b) >= 1; }, 10s));
  EXPECT_EQ(hub->Subscribers("dashboard:fake").size(), 2u);

  ASSERT_TRUE(Stop(a));
  ASSERT_TRUE(Stop(a));  // not subscribed any more: no error, the stream goes on
  EXPECT_TRUE(handler->HasActiveStream("fake"));
  const size_t seen = Updates(b);
  ASSERT_TRUE(WaitFor([&] { return Updates(b) > seen; }, 10s));
  ASSERT_TRUE(Stop(b));
  EXPECT_FALSE(handler->HasActiveStream("fake"));

  // A close leaves a stream with another subscriber running, and stops the
  // one it leaves without.
  ASSERT_TRUE(Start(a));
  handler->OnConnectionClose(b);  // never subscribed
  EXPECT_TRUE(handler->HasActiveStream("fake"));
  handler->OnConnectionClose(a);
  EXPECT_FALSE(handler->HasActiveStream("fake"));

  // A stream whose subscriber went by other means stops at the next close.
  ASSERT_TRUE(Start(a));
  ASSERT_TRUE(hub->Unsubscribe("dashboard:fake", a));
  EXPECT_TRUE(handler->HasActiveStream("fake"));
  handler->OnConnectionClose(b);
  EXPECT_FALSE(handler->HasActiveStream("fake"));

  ASSERT_TRUE(Start(a));
  handler->Shutdown();
  EXPECT_FALSE(handler->HasActiveStream("fake"));
}

TEST_F(ChannelDashboard, RequestErrors) {
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {R"({"action":"start","cluster":7})", "cluster parameter is required"},
      {R"({"action":"stop"})", "cluster parameter is required"},
      {R"({"action":"Start","cluster":"fake"})", "unknown action: Start"},
      {R"({"cluster":"fake"})", "unknown action: "},
      {R"("start")", ""},  // not an object: the decoder's text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto st = Send(a, c.payload);
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_FALSE(handler->HasActiveStream("fake"));
  EXPECT_TRUE(a->Sent().empty());
}

TEST_F(ChannelDashboard, ClusterWithoutClientSendsNothing) {
  ASSERT_TRUE(Start(a, "nowhere"));
  EXPECT_TRUE(handler->HasActiveStream("nowhere"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Updates(a), 0u);
  EXPECT_TRUE(handler->HasActiveStream("nowhere"));
}

TEST_F(ChannelDashboard, FailedPodListIsCountedInstead) {
  c.server.InjectFault({.path_prefix = "/api/v1/pods", .status = 403});
  ASSERT_TRUE(Start(a));
  ASSERT_TRUE(WaitFor([&] { return Updates(a) == 1; }, 10s));
  json::value data = testing::Json(a->Sent().back()).at("data");
  EXPECT_EQ(data.at("resourceCounts").at(":pods"), 0);  // the count failed too
  EXPECT_EQ(data.at("resourceCounts").at(":nodes"), 2);
  EXPECT_EQ(data.at("podStatus"), nullptr);
  EXPECT_EQ(data.at("criticalAlerts"), nullptr);
  EXPECT_EQ(data.at("resourceCapacity"), nullptr);
  EXPECT_NE(data.at("nodeStatus"), nullptr);
  EXPECT_EQ(data.at("metricsAvailable"), true);  // the failed probe counts as available
}

class StalledDashboard : public ChannelDashboard {
 protected:
  StalledDashboard() : ChannelDashboard({.period = std::chrono::hours(1), .update_deadline = 1s}) {}
};

TEST_F(StalledDashboard, StalledListEndsAtTheUpdatesDeadline) {
  c.server.InjectFault({.path_prefix = "/api/v1/nodes", .action = fake::Fault::Action::kStall});
  ASSERT_TRUE(Start(a));
  ASSERT_TRUE(WaitFor([&] { return Updates(a) == 1; }, 15s));
  json::value data = testing::Json(a->Sent().back()).at("data");
  EXPECT_EQ(data.at("nodeStatus"), nullptr);
  EXPECT_NE(data.at("podStatus"), nullptr);
  c.server.ClearFaults();
}

TEST_F(ChannelDashboard, StartRacingStopLeavesNoSubscriberWithoutAStream) {
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(Start(b));
    std::thread starter([&] { EXPECT_TRUE(Start(a)); });
    std::thread stopper([&] { EXPECT_TRUE(Stop(b)); });
    starter.join();
    stopper.join();
    ASSERT_TRUE(handler->HasActiveStream("fake")) << "round " << round;
    ASSERT_TRUE(Stop(a));
    ASSERT_FALSE(handler->HasActiveStream("fake"));
  }
}

}  // namespace
}  // namespace halcyra::websocket::handlers
