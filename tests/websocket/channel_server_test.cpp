// The application-channel server in process: rate limits, subscriptions and
// the live-list binding, with a double of the live-list service and
// connections whose socket is the test.
#include "websocket/server.h"

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "common/clock.h"
#include "websocket/core/message.h"

namespace halcyra::websocket {
namespace {

using namespace std::chrono_literals;
using core::ConnectionPtr;
using core::IncomingMessage;
using testing::FakeConnection;
using testing::LiveListDouble;
using testing::WaitFor;
using WatchCall = LiveListDouble::WatchCall;

// Handles "logs" by counting, and is a close handler too.
struct LogsHandler : core::MessageHandler, core::ConnectionCloseHandler {
  // The double is shared with the server, so the close notes of this handler and the StopWatch
  // calls land in one log, where their order can be compared.
  explicit LogsHandler(std::shared_ptr<LiveListDouble> live) : live(std::move(live)) {}
  Status HandleMessage(const Context&, const ConnectionPtr&, const IncomingMessage& m) override {
    std::lock_guard lock(mu);
    payloads.push_back(m.payload ? EncodeJson(*m.payload) : "");
    return {};
  }
  std::vector<core::MessageType> MessageTypes() const override { return {"logs"}; }
  void OnConnectionClose(const ConnectionPtr& c) override { live->Note("close:" + c->ID()); }
  size_t Count() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
  std::shared_ptr<LiveListDouble> live;
  std::mutex mu;
  std::vector<std::string> payloads;
};

// Client messages are handled asynchronously, so a test delivers them and then settles before it
// looks at the hub's subscriptions, the calls recorded by the double or the messages sent to the
// connection.
class ChannelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    // The short delay lets a resync show up soon; the cool-down is long enough for a test to send
    // a further request well inside it.
    config.resync_delay = 20ms;
    config.resync_cooldown = 1500ms;
    server = Server::NewServer(config, clock);
    live = std::make_shared<LiveListDouble>();
    server->SetupDefaultHandlers(live);
    logs = std::make_shared<LogsHandler>(live);
    server->RegisterHandler("logs", logs);
    conn = Connect("conn-1");
  }
  void TearDown() override { EXPECT_TRUE(server->Shutdown(Context::WithTimeout(Context::Background(), 5s))); }

  std::shared_ptr<FakeConnection> Connect(std::string id) {
    auto c = FakeConnection::Make(std::move(id));
    EXPECT_TRUE(server->Hub()->RegisterConnection(c));
    return c;
  }

  // Sends and waits until this message (and so all before it) was handled,
  // by following it with a subscription to a marker topic.
  void SendAndSettle(const std::shared_ptr<FakeConnection>& c, const std::string& text) {
    c->Deliver(text);
    Settle(c);
  }
  void Settle(const std::shared_ptr<FakeConnection>& c) {
    // A fresh topic for each call, as an earlier marker may still have its subscriber and would
    // end the wait at once. It is not an "items" topic, so it adds no watch to the recorded calls.
    std::string marker = fmt::format("marker:{}", ++markers);
    c->Deliver(fmt::format(R"({{"type":"subscribe","payload":{{"topic":"{}"}}}})", marker));
    ASSERT_TRUE(WaitFor([&] { return server->Hub()->HasSubscribers(marker); }));
  }
  static std::string Subscribe(const std::string& payload) {
    // The payload is inserted as it is, so it must be complete JSON text.
    return fmt::format(R"({{"type":"subscribe","payload":{}}})", payload);
  }

  Clock& clock = SystemClock();
  std::shared_ptr<Server> server;
  std::shared_ptr<LiveListDouble> live;
  std::shared_ptr<LogsHandler> logs;
  std::shared_ptr<FakeConnection> conn;
  int markers = 0;
};

TEST_F(ChannelServerTest, FirstSubscriptionStartsAWatchWithTheDefaultSort) {
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1:apps:v1:deployments:default"})"));
  // The whole list is compared, so a second watch, or one for the marker topic, would fail too.
  EXPECT_EQ(live->Starts(), (std::vector<WatchCall>{{"c1", "apps", "v1", "deployments", "default", "age", "desc"}}));
  EXPECT_TRUE(server->Hub()->HasSubscribers("items:c1:apps:v1:deployments:default"));
  EXPECT_TRUE(conn->Sent().empty());  // no reply of any kind

  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1::v1:pods:","sortBy":"name","sortOrder":"asc"})"));
  EXPECT_EQ(live->Starts().back(), (WatchCall{"c1", "", "v1", "pods", "", "name", "asc"}));
}

TEST_F(ChannelServerTest, ResubscribingResyncsOnceWithinTheCooldown) {
  const std::string topic = "items:c1::v1:pods:";
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1::v1:pods:"})"));
  // The connection already holds this subscription, so the request leads to a resync and not to
  // another watch, even with a different sort.
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1::v1:pods:","sortBy":"name"})"));
  EXPECT_EQ(live->Starts().size(), 1u);  // no second watch reference
  ASSERT_TRUE(WaitFor([&] { return live->Resyncs().size() == 1; }));
  EXPECT_EQ(live->Resyncs()[0], topic);
  // Within the cool-down after it ended, further requests are dropped.
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1::v1:pods:"})"));
  // Five times the resync delay of 20 ms: a scheduled resync would normally have run by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(live->Resyncs().size(), 1u);
  // After it, a request runs again.
  std::this_thread::sleep_for(1500ms);
  // At least 1600 ms have passed since the first resync was seen, more than the 1500 ms of the
  // cool-down.
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1::v1:pods:"})"));
  ASSERT_TRUE(WaitFor([&] { return live->Resyncs().size() == 2; }));
}

TEST_F(ChannelServerTest, UnderscorePartsAndThePartsFormNameTheSameSubscription) {
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1:_:v1:pods:_"})"));
  ASSERT_EQ(live->Starts().size(), 1u);
  // The parts reach StartWatch as the client wrote them, while the hub keeps the subscription
  // under the topic with empty parts.
  EXPECT_EQ(live->Starts()[0], (WatchCall{"c1", "_", "v1", "pods", "_", "age", "desc"}));
  EXPECT_TRUE(server->Hub()->HasSubscribers("items:c1::v1:pods:"));
  EXPECT_FALSE(server->Hub()->HasSubscribers("items:c1:_:v1:pods:_"));

  // The parts form of the same topic joins the subscription: no new watch.
  SendAndSettle(conn, Subscribe(
      R"({"channel":"items","cluster":"c1","group":"","version":"v1","kind":"pods","namespace":""})"));
  EXPECT_EQ(live->Starts().size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return live->Resyncs().size() == 1; }));

  // Unsubscribing with the other spelling removes it and releases one ref.
  SendAndSettle(conn, R"({"type":"unsubscribe","payload":{"topic":"items:c1::v1:pods:"}})");
  EXPECT_FALSE(server->Hub()->HasSubscribers("items:c1::v1:pods:"));
  // StopWatch gets empty parts though StartWatch was given "_", so the live-list service sees both
  // spellings for one watch.
  EXPECT_EQ(live->Stops(), (std::vector<WatchCall>{{"c1", "", "v1", "pods", "", "", ""}}));
}

TEST_F(ChannelServerTest, ActionUnsubscribeRemovesAndWithoutTopicDoesNothing) {
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1:_:v1:pods:_"})"));
  // The action in the payload outranks the message type, but without a topic there is nothing to
  // remove.
  SendAndSettle(conn, Subscribe(R"({"action":"unsubscribe"})"));
  EXPECT_TRUE(server->Hub()->HasSubscribers("items:c1::v1:pods:"));
  EXPECT_TRUE(live->Stops().empty());
  SendAndSettle(conn, Subscribe(R"({"action":"unsubscribe","topic":"items:c1:_:v1:pods:_"})"));
  EXPECT_FALSE(server->Hub()->HasSubscribers("items:c1::v1:pods:"));
  EXPECT_EQ(live->Stops().size(), 1u);
}

TEST_F(ChannelServerTest, FailedStartLeavesNoSubscriptionAndReleasesNothing) {
  live->FailStart(true);
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1::v1:pods:"})"));
  // The double records the call before it fails, so the attempt counts although no watch exists.
  EXPECT_EQ(live->Starts().size(), 1u);
  EXPECT_FALSE(server->Hub()->HasSubscribers("items:c1::v1:pods:"));
  // A stop here would release a reference that was never taken.
  EXPECT_TRUE(live->Stops().empty());
  // A later subscription that starts takes its reference as usual.
  live->FailStart(false);
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1::v1:pods:"})"));
  EXPECT_EQ(live->Starts().size(), 2u);
  SendAndSettle(conn, R"({"type":"unsubscribe","payload":{"topic":"items:c1::v1:pods:"}})");
  EXPECT_EQ(live->Stops().size(), 1u);
}

TEST_F(ChannelServerTest, ClosingConnectionReleasesEachWatchAfterTheCloseHandlers) {
  for (const char* t : {"items:c1::v1:pods:", "items:c1:apps:v1:deployments:", "items:c2::v1:nodes:"}) {
    SendAndSettle(conn, Subscribe(fmt::format(R"({{"topic":"{}"}})", t)));
  }
  // This subscription holds no watch, so closing must yield three stops for four topics.
  SendAndSettle(conn, Subscribe(R"({"topic":"counts:c1"})"));
  conn->Disconnect();
  ASSERT_TRUE(WaitFor([&] { return live->Stops().size() == 3; }));
  auto events = live->Events();
  auto close_at = std::find(events.begin(), events.end(), "close:conn-1");
  ASSERT_NE(close_at, events.end());
  // There are three stops in all, so finding three from the close note onwards means that none
  // came before it.
  EXPECT_EQ(std::count(close_at, events.end(), "StopWatch"), 3);  // all of them after the close handler
  EXPECT_EQ(server->Hub()->CountConnections(), 0u);
}

TEST_F(ChannelServerTest, CountsTopicStartsNoWatchAndReceivesBroadcasts) {
  SendAndSettle(conn, Subscribe(R"({"topic":"counts:c1"})"));
  EXPECT_TRUE(live->Starts().empty());
  ASSERT_TRUE(server->Hub()->Broadcast("counts:c1", core::NewOutgoingMessage("count")));
  ASSERT_TRUE(conn->WaitSent(1));
  EXPECT_EQ(conn->SentOfType("count").size(), 1u);
}

TEST_F(ChannelServerTest, SubscribeAndUnsubscribePassTheRateLimit) {
  // Ninety messages go in without a pause, far more than a limited type may send at once. A
  // dropped unsubscribe would leave its topic subscribed, which the next loop would find.
  for (int i = 0; i < 30; ++i) {
    conn->Deliver(Subscribe(fmt::format(R"({{"topic":"t{}"}})", i)));
    conn->Deliver(fmt::format(R"({{"type":"unsubscribe","payload":{{"topic":"t{}"}}}})", i));
    conn->Deliver(R"({"type":"ping"})");
  }
  Settle(conn);
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(server->Hub()->HasSubscribers(fmt::format("t{}", i)));
  }
  // Ten is the full burst; had the messages above used it up, some of these would be dropped.
  for (int i = 0; i < 10; ++i) conn->Deliver(R"({"type":"logs"})");
  Settle(conn);
  EXPECT_EQ(logs->Count(), 10u);  // the limited budget is untouched
}

TEST_F(ChannelServerTest, BackpressureOnAnItemsTopicAsksForAResync) {
  SendAndSettle(conn, Subscribe(R"({"topic":"items:c1::v1:pods:"})"));
  // Without the stall each message would leave the queue at once and it could not fill.
  conn->SetStalled(true);
  // Fill the stalled queue, then one more broadcast meets a full queue.
  while (conn->QueuedMessages() < server->Hub()->Config().send_channel_size) ASSERT_TRUE(conn->Send("x"));
  EXPECT_FALSE(server->Hub()->Broadcast("items:c1::v1:pods:", core::NewOutgoingMessage("event")));
  // The dropped event is made good by a resync of the topic, without a request from the client.
  ASSERT_TRUE(WaitFor([&] { return live->Resyncs().size() == 1; }));
  EXPECT_TRUE(server->Hub()->HasSubscribers("items:c1::v1:pods:"));  // still subscribed
  conn->SetStalled(false);
}

TEST_F(ChannelServerTest, CloseHandlersAreEnrolledByRegisterHandler) {
  // This connection sends nothing, and the handler was registered just for "logs", so its note
  // shows that RegisterHandler also made it a close handler.
  auto other = Connect("conn-2");
  other->Disconnect();
  ASSERT_TRUE(WaitFor([&] {
    auto e = live->Events();
    return std::find(e.begin(), e.end(), "close:conn-2") != e.end();
  }));
}

// The rate limit with a clock the test moves.
TEST(ChannelServerRateLimit, ElevenAtOnceTenPassThenOneMoreAfterAPeriod) {
  // Declared before the server, so it is destroyed after it.
  FakeClock clock;
  auto server = Server::NewServer(DefaultServerConfig(), clock);
  auto live = std::make_shared<LiveListDouble>();
  server->SetupDefaultHandlers(live);
  auto logs = std::make_shared<LogsHandler>(live);
  server->RegisterHandler("logs", logs);
  auto conn = FakeConnection::Make("c");
  ASSERT_TRUE(server->Hub()->RegisterConnection(conn));

  // The marker subscription passes even when the budget for "logs" is used up, and it is handled
  // after the messages before it, so the counts that follow are final.
  auto settle = [&](const std::string& marker) {
    conn->Deliver(fmt::format(R"({{"type":"subscribe","payload":{{"topic":"{}"}}}})", marker));
    ASSERT_TRUE(WaitFor([&] { return server->Hub()->HasSubscribers(marker); }));
  };
  // Payloads 0 to 10 arrive at one instant of the fake clock, and the first ten use up the budget.
  for (int i = 0; i < 11; ++i) conn->Deliver(fmt::format(R"({{"type":"logs","payload":{}}})", i));
  settle("m1");
  EXPECT_EQ(logs->Count(), 10u);
  EXPECT_TRUE(conn->Sent().empty());  // the dropped one gets no reply
  // No time has passed on the clock, so this one is dropped as well.
  conn->Deliver(R"({"type":"logs","payload":"early"})");
  settle("m2");
  EXPECT_EQ(logs->Count(), 10u);
  // Moving the clock by 100 ms makes room for one more message.
  clock.Advance(100ms);
  conn->Deliver(R"({"type":"logs","payload":"later"})");
  settle("m3");
  EXPECT_EQ(logs->Count(), 11u);
  // The encoded string keeps its quotes. As the eleventh entry it shows that "early" was
  // discarded, not held back until there was room.
  EXPECT_EQ(logs->payloads.back(), "\"later\"");
  EXPECT_TRUE(server->Shutdown(Context::WithTimeout(Context::Background(), 5s)));
}

}  // namespace
}  // namespace halcyra::websocket
