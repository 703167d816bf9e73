// The router, the subscription manager and the upgrade checks.
#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "localsecurity/middleware.h"
#include "websocket/transport/router.h"
#include "websocket/transport/server.h"
#include "websocket/transport/subscription_manager.h"

namespace halcyra::websocket::transport {
namespace {

using core::ConnectionPtr;
using core::IncomingMessage;
using testing::FakeConnection;

// A message whose encodings are counted.
struct CountingMessage final : core::Message {
  // Mutable because Marshal() is const, yet each call has to be counted.
  mutable int marshals = 0;
  core::MessageType type = "event";
  Result<std::string> Marshal() const override {
    ++marshals;
    return std::string(R"({"type":"event"})");
  }
  const core::MessageType& Type() const override { return type; }
};

// Sets nothing but the type, the key under which these tests register handlers; the other fields
// keep their defaults.
IncomingMessage Incoming(std::string type) {
  IncomingMessage m;
  m.message_type = std::move(type);
  return m;
}

TEST(DefaultRouter, RoutesByTypeAndReplacesBindings) {
  DefaultRouter router;
  std::vector<std::string> calls;
  // Builds a handler that records its own name when it runs. The name is captured by copy because
  // it is a parameter of this lambda and is gone once the handler is returned; calls outlives the
  // router's use of it, so a reference is enough.
  auto handler = [&](std::string name) {
    return core::HandlerFromFunc([&calls, name](const Context&, const ConnectionPtr&, const IncomingMessage&) {
      calls.push_back(name);
      return Status{};
    });
  };
  auto conn = FakeConnection::Make("c");
  // With nothing registered yet, routing has to fail with the specific not-found error rather than
  // pass silently.
  auto missing = router.Route(Context::Background(), conn, Incoming("logs"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsError(missing.error(), core::ErrHandlerNotFound()));

  ASSERT_TRUE(router.Register("logs", handler("first")));
  // A second registration for a type succeeds and replaces the first. One routed message therefore
  // leaves just "second" in calls; if both handlers were kept, "first" would show up too.
  ASSERT_TRUE(router.Register("logs", handler("second")));
  ASSERT_TRUE(router.Route(Context::Background(), conn, Incoming("logs")));
  EXPECT_EQ(calls, (std::vector<std::string>{"second"}));

  // Removing the binding does not bring the replaced "first" handler back: the next Route fails.
  // Unregistering a type that was never bound counts as success.
  ASSERT_TRUE(router.Unregister("logs"));
  EXPECT_FALSE(router.Route(Context::Background(), conn, Incoming("logs")));
  EXPECT_TRUE(router.Unregister("never-registered"));
}

class SubscriptionManagerTest : public ::testing::Test {
 protected:
  // The body runs after all members are constructed, so the callbacks may capture this although
  // the vectors are declared after the manager.
  SubscriptionManagerTest() {
    manager.SetOnSubscriptionRemoved([this](const std::string& topic, const ConnectionPtr& c) {
      // The lock guards the vectors between callbacks. The assertions read them without it, so
      // they count on the callbacks having finished when the manager call returns.
      std::lock_guard lock(mu);
      // Entries have the form topic/connection, for example "t/c1", so one string shows both
      // arguments.
      removed.push_back(topic + "/" + c->ID());
    });
    manager.SetOnBackpressureDrop([this](const std::string& topic, const ConnectionPtr& c) {
      std::lock_guard lock(mu);
      backpressure.push_back(topic + "/" + c->ID());
    });
  }

  DefaultSubscriptionManager manager;
  std::mutex mu;
  std::vector<std::string> removed;
  std::vector<std::string> backpressure;
};

TEST_F(SubscriptionManagerTest, SubscribeTwiceKeepsOneSubscription) {
  auto c = FakeConnection::Make("c1");
  EXPECT_EQ(manager.Subscribe("t", c).value(), true);
  // The value tells whether the subscription is new. A repeat gives false, not an error, and both
  // views, by topic and by connection, still hold one entry.
  EXPECT_EQ(manager.Subscribe("t", c).value(), false);
  EXPECT_EQ(manager.GetSubscribers("t").size(), 1u);
  EXPECT_EQ(manager.GetTopics(c), (std::vector<std::string>{"t"}));
}

TEST_F(SubscriptionManagerTest, UnsubscribeOfATopicNotHeldCallsNothing) {
  auto c = FakeConnection::Make("c1");
  ASSERT_TRUE(manager.Subscribe("t1", c));
  EXPECT_EQ(manager.Unsubscribe("t2", c).value(), false);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(manager.GetTopics(c).size(), 1u);
}

TEST_F(SubscriptionManagerTest, LastSubscriberLeavingRemovesTheTopic) {
  auto a = FakeConnection::Make("a");
  auto b = FakeConnection::Make("b");
  std::vector<std::string> emptied;
  manager.SetOnTopicEmpty([&](const std::string& t) { emptied.push_back(t); });
  ASSERT_TRUE(manager.Subscribe("t", a));
  ASSERT_TRUE(manager.Subscribe("t", b));
  // The topic still has b after a leaves, so the empty callback must stay silent here. It fires
  // once, when the second Unsubscribe takes the count from one to zero.
  EXPECT_EQ(manager.Unsubscribe("t", a).value(), true);
  EXPECT_TRUE(manager.HasSubscribers("t"));
  EXPECT_TRUE(emptied.empty());
  EXPECT_EQ(manager.Unsubscribe("t", b).value(), true);
  EXPECT_FALSE(manager.HasSubscribers("t"));
  EXPECT_TRUE(manager.GetSubscribers("t").empty());
  EXPECT_TRUE(manager.GetTopics(a).empty());
  EXPECT_EQ(emptied, (std::vector<std::string>{"t"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"t/a", "t/b"}));
}

TEST_F(SubscriptionManagerTest, UnsubscribeAllReportsEveryRemovedTopic) {
  auto c = FakeConnection::Make("c");
  ASSERT_TRUE(manager.Subscribe("t1", c));
  ASSERT_TRUE(manager.Subscribe("t2", c));
  ASSERT_TRUE(manager.UnsubscribeAll(c));
  // Sorted because the order in which UnsubscribeAll visits the topics is not part of what is
  // checked.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"t1/c", "t2/c"}));
  EXPECT_FALSE(manager.HasSubscribers("t1"));
  ASSERT_TRUE(manager.UnsubscribeAll(c));  // nothing left: nothing more is called
  EXPECT_EQ(removed.size(), 2u);
}

TEST_F(SubscriptionManagerTest, BroadcastWithoutSubscribersDoesNotEncode) {
  CountingMessage m;
  // Having no one to send to is a success, and the message is not encoded for nothing.
  EXPECT_TRUE(manager.Broadcast("nobody", m));
  EXPECT_EQ(m.marshals, 0);
}

TEST_F(SubscriptionManagerTest, BroadcastToHealthyFullAndClosedSubscribers) {
  core::ConnectionConfig one_slot;
  one_slot.send_channel_size = 1;
  auto healthy = FakeConnection::Make("healthy");
  auto full = FakeConnection::Make("full", one_slot);
  auto closed = FakeConnection::Make("closed");
  // The stall has to come before the filler, so that the filler stays in the single slot and the
  // broadcast finds the queue full.
  full->SetStalled(true);
  ASSERT_TRUE(full->Send("filler"));
  // Closed before it subscribes: Subscribe still accepts it, and it is the failed send during the
  // broadcast that gets it removed.
  ASSERT_TRUE(closed->Close());
  for (const auto& c : {ConnectionPtr(healthy), ConnectionPtr(full), ConnectionPtr(closed)}) {
    ASSERT_TRUE(manager.Subscribe("t", c));
  }

  CountingMessage m;
  auto st = manager.Broadcast("t", m);
  EXPECT_EQ(m.marshals, 1);  // once for every subscriber
  // One failing subscriber makes the whole result a failure but does not stop delivery to the
  // others: healthy still receives its copy.
  ASSERT_FALSE(st);
  // The first failure met: either of the two, depending on the order.
  EXPECT_TRUE(core::IsError(st.error(), core::ErrRateLimitExceeded()) ||
              core::IsError(st.error(), core::ErrConnectionClosed()));
  EXPECT_EQ(healthy->Sent(), (std::vector<std::string>{R"({"type":"event"})"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"t/closed"}));
  EXPECT_EQ(backpressure, (std::vector<std::string>{"t/full"}));
  auto subscribers = manager.GetSubscribers("t");
  EXPECT_EQ(subscribers.size(), 2u);  // the full one stays subscribed
}

TEST_F(SubscriptionManagerTest, OversizedMessageIsOnlyReported) {
  core::ConnectionConfig small;
  // The encoded message {"type":"event"} has 16 characters, well over this limit of 4. The fault
  // lies in the message, not the connection, so the subscription stays and neither callback runs.
  small.max_message_size = 4;
  auto c = FakeConnection::Make("c", small);
  ASSERT_TRUE(manager.Subscribe("t", c));
  CountingMessage m;
  auto st = manager.Broadcast("t", m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::IsError(st.error(), core::ErrInvalidMessage()));
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(backpressure.empty());
  EXPECT_TRUE(manager.HasSubscribers("t"));
}

TEST(OriginRule, AcceptsExactlyTheLocalShellOrigins) {
  // "null" and "file://" (pages loaded from files) only while a session
  // secret guards the channel.
  struct Case {
    const char* origin;
    bool with_secret;
    bool without_secret;
  } cases[] = {
      {"", true, true},
      {"null", true, false},
      {"file://", true, false},
      {"http://localhost:5173", true, true},
      {"http://localhost:1", true, true},
      {"https://localhost:5173", false, false},
      {"http://127.0.0.1:5173", false, false},
      {"http://localhost", false, false},
      {"http://localhost.evil.com:80", false, false},
      {"file:///home/user/index.html", false, false},
      {"ws://localhost:5173", false, false},
      {"http://example.com:5173", false, false},
      {"app://x", false, false},
  };
  for (const auto& c : cases) {
    // The secret is state shared beyond this test, so it is set before each of the two checks
    // instead of relying on what the previous row left.
    localsecurity::SetSessionSecretForTesting("s3cret");
    EXPECT_EQ(CheckOrigin(c.origin), c.with_secret) << c.origin << " with a secret";
    localsecurity::SetSessionSecretForTesting("");
    EXPECT_EQ(CheckOrigin(c.origin), c.without_secret) << c.origin << " without a secret";
  }
}

TEST(UpgradeChecks, RefusalsInOrder) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers good = {{"Connection", "keep-alive, Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // An empty result means the handshake is accepted; otherwise it carries a status and a reason.
  // The good headers hold no Origin, and Upgrade is found within a comma-separated Connection
  // value.
  EXPECT_FALSE(CheckHandshake("GET", good));

  // Copies the good headers with one replaced, or added if absent; an empty value leaves it out.
  // So with("Upgrade", "") yields the other three. Names are compared case-sensitively here.
  auto with = [&](std::string name, std::string value) {
    Headers h;
    for (const auto& kv : good) {
      if (kv.first != name) h.push_back(kv);
    }
    if (!value.empty()) h.emplace_back(name, value);
    return h;
  };
  struct Case {
    std::string method;
    Headers headers;
    int status;
  } cases[] = {
      {"GET", with("Connection", "keep-alive"), 400},
      {"GET", with("Upgrade", ""), 400},
      {"POST", good, 405},
      {"GET", with("Sec-WebSocket-Version", "8"), 426},
      {"GET", with("Origin", "https://localhost:5173"), 403},
      {"GET", with("Origin", "http://127.0.0.1:5173"), 403},
      {"GET", with("Sec-WebSocket-Key", "short"), 400},
      {"GET", with("Sec-WebSocket-Key", ""), 400},
  };
  // Each case departs from the good request in one place, so its status can be put down to that.
  // Both Origin values are refused with or without a session secret, so none is set for the loop.
  for (const auto& c : cases) {
    auto refusal = CheckHandshake(c.method, c.headers);
    // Must stop the test on an empty result, since the next line dereferences it.
    ASSERT_TRUE(refusal) << c.method;
    EXPECT_EQ(refusal->status, c.status) << refusal->reason;
  }
  EXPECT_FALSE(CheckHandshake("GET", with("Origin", "http://localhost:5173")));
  localsecurity::SetSessionSecretForTesting("s3cret");
  // The lowercase name shows that header lookup ignores case: the same header is accepted here and
  // gets 403 once the secret is reset, so it is really being read.
  EXPECT_FALSE(CheckHandshake("GET", with("origin", "null")));
  localsecurity::SetSessionSecretForTesting("");
  ASSERT_TRUE(CheckHandshake("GET", with("origin", "null")));
  EXPECT_EQ(CheckHandshake("GET", with("origin", "null"))->status, 403);
}

}  // namespace
}  // namespace halcyra::websocket::transport
