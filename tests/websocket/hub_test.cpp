// The hub: admission, the read loop, the handler chain, the unregister order
// and the heartbeat, over connections whose socket is the test.
#include "websocket/core/hub.h"

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "websocket/core/middleware.h"
#include "websocket/transport/router.h"
#include "websocket/transport/subscription_manager.h"

namespace halcyra::websocket::core {
namespace {

using testing::FakeConnection;
using testing::WaitFor;

// Builds a hub on a real router and subscription manager and feeds it through fake connections: a
// delivered frame enters the read loop, a disconnect makes the read fail, and the sent list shows
// what the hub wrote back. Handling runs apart from the test's thread, so tests first wait for an
// entry in one shared, locked list and then check the outcome. Where a reply must not come, a
// later valid message serves as the marker that the earlier ones are through.
class HubTest : public ::testing::Test {
 public:
  void SetUp() override { Build(DefaultHubConfig()); }
  // This also runs after tests that shut the hub down themselves, so a repeated Shutdown has to
  // succeed too.
  void TearDown() override { EXPECT_TRUE(hub->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)))); }

  // SetUp has already built a default hub, and a test that needs other limits calls this again. It
  // replaces the router and the subscriptions as well, so handlers and connections must be added
  // afterwards; earlier ones would stay with the old objects.
  void Build(HubConfig config) {
    router = transport::NewRouter();
    subs = transport::NewSubscriptionManager();
    // The hub shares both objects with the fixture, so a test can still register handlers or a
    // removal callback once the hub exists.
    hub = Hub::NewHub(config, router, subs);
  }

  // A handler of `type` that records each message's payload text.
  void Record(const std::string& type) {
    // An entry is id, type and payload, such as c:logs:7; without a payload nothing follows the
    // last colon. The handler captures the fixture, which must therefore outlive the read loops
    // that TearDown waits for.
    router->Register(type, HandlerFromFunc([this](const Context&, const ConnectionPtr& c, const IncomingMessage& m) {
      std::lock_guard lock(mu);
      handled.push_back(c->ID() + ":" + m.message_type + ":" + (m.payload ? EncodeJson(*m.payload) : ""));
      return Status{};
    }));
  }
  // Returns a copy made under the lock, so a test can compare it while handlers go on appending.
  std::vector<std::string> Handled() {
    std::lock_guard lock(mu);
    return handled;
  }
  // Callbacks of different kinds write to the same list as the handlers, which puts their steps
  // into one comparable order.
  void Note(std::string e) {
    std::lock_guard lock(mu);
    handled.push_back(std::move(e));
  }

  std::shared_ptr<transport::DefaultRouter> router;
  std::shared_ptr<transport::DefaultSubscriptionManager> subs;
  std::shared_ptr<Hub> hub;
  // Guards handled, which the read loops write and the test's thread reads.
  std::mutex mu;
  std::vector<std::string> handled;
};

TEST_F(HubTest, RegisterGivesARandomUuid) {
  auto a = FakeConnection::Make();
  auto b = FakeConnection::Make();
  ASSERT_TRUE(hub->RegisterConnection(a));
  ASSERT_TRUE(hub->RegisterConnection(b));
  EXPECT_EQ(a->ID().size(), 36u);
  // Eight digits, a dash, four digits and a dash fill indexes 0 to 13, so index 14 starts the
  // third group, where a UUID keeps its version.
  EXPECT_EQ(a->ID()[14], '4');  // version 4
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(hub->CountConnections(), 2u);
}

TEST_F(HubTest, ConnectionLimitRefusesUntilOneLeaves) {
  HubConfig config;
  config.max_connections = 3;
  Build(config);
  std::vector<std::shared_ptr<FakeConnection>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(FakeConnection::Make());
    ASSERT_TRUE(hub->RegisterConnection(conns.back()));
  }
  auto extra = FakeConnection::Make();
  auto refused = hub->RegisterConnection(extra);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rate limit exceeded");
  // A refused connection gets no read loop, which is why the same object can be registered again
  // below.
  EXPECT_FALSE(extra->ReadPending());

  conns[0]->Disconnect();
  // The place comes free when the read loop meets the failed read, not at Disconnect itself, so a
  // retry without this wait could still be refused.
  ASSERT_TRUE(WaitFor([&] { return hub->CountConnections() == 2; }));
  EXPECT_TRUE(hub->RegisterConnection(extra));
}

TEST_F(HubTest, MessagesOfOneConnectionAreHandledInOrder) {
  Record("logs");
  auto c = FakeConnection::Make("c");
  ASSERT_TRUE(hub->RegisterConnection(c));
  // Nothing waits between the deliveries, so 0 to 19 stay in order only if the connection's
  // messages are handled one after the other.
  for (int i = 0; i < 20; ++i) c->Deliver(fmt::format(R"({{"type":"logs","payload":{}}})", i));
  ASSERT_TRUE(WaitFor([&] { return Handled().size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Handled()[i], fmt::format("c:logs:{}", i));
}

TEST_F(HubTest, UndecodableMessageIsAnsweredAndTheConnectionGoesOn) {
  Record("logs");
  auto c = FakeConnection::Make("c");
  ASSERT_TRUE(hub->RegisterConnection(c));
  c->Deliver("this is not json");
  c->Deliver(R"({"type":"logs","payload":1})");
  // The valid message came second, so once it is recorded the bad one has been dealt with and the
  // number of errors is final.
  ASSERT_TRUE(WaitFor([&] { return Handled().size() == 1; }));
  auto errors = c->SentOfType("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error"), "invalid message format");
  EXPECT_EQ(errors[0].at("code"), "INVALID_FORMAT");
  EXPECT_TRUE(errors[0].contains("timestamp"));
  EXPECT_EQ(c->Sent().size(), 1u);
}

TEST_F(HubTest, UnknownTypeAndHandlerErrorsGetNoReply) {
  router->Register("fails", HandlerFromFunc([](const Context&, const ConnectionPtr&, const IncomingMessage&) {
    return Status(Fail("handler failed"));
  }));
  Record("logs");
  auto c = FakeConnection::Make("c");
  ASSERT_TRUE(hub->RegisterConnection(c));
  c->Deliver(R"({"type":"nobody-handles-this"})");
  c->Deliver(R"({"type":"fails"})");
  // Messages are handled in order, so when this one is recorded the two before it are through. The
  // empty sent list then means silence and not just a late reply.
  c->Deliver(R"({"type":"logs"})");
  ASSERT_TRUE(WaitFor([&] { return Handled().size() == 1; }));
  EXPECT_TRUE(c->Sent().empty());
}

TEST_F(HubTest, BinaryFrameIsHandledLikeText) {
  Record("logs");
  auto c = FakeConnection::Make("c");
  ASSERT_TRUE(hub->RegisterConnection(c));
  c->Deliver(R"({"type":"logs","payload":"bin"})", FrameType::kBinary);
  ASSERT_TRUE(WaitFor([&] { return Handled().size() == 1; }));
  // The payload is recorded as encoded JSON, so a string keeps its quotes.
  EXPECT_EQ(Handled()[0], "c:logs:\"bin\"");
}

TEST_F(HubTest, ReceiptTimeReplacesTheClientTimestamp) {
  Time seen;
  router->Register("t", HandlerFromFunc([&](const Context&, const ConnectionPtr&, const IncomingMessage& m) {
    // Written before Note takes the lock and read after Handled has shown the entry, so the lock
    // orders the two accesses to seen.
    seen = m.timestamp;
    Note("done");
    return Status{};
  }));
  auto c = FakeConnection::Make("c");
  ASSERT_TRUE(hub->RegisterConnection(c));
  Time before = Time::NowUTC();
  c->Deliver(R"({"type":"t","timestamp":"2001-01-01T00:00:00Z"})");
  ASSERT_TRUE(WaitFor([&] { return Handled().size() == 1; }));
  EXPECT_GE(seen, before);
}

TEST_F(HubTest, MiddlewaresRunInTheOrderAdded) {
  // Makes a stage that notes its name and calls on. The name and next are captured by value
  // because the returned function runs long after the wrapping call has ended.
  auto stage = [this](std::string name) {
    return std::make_shared<FuncMiddleware>([this, name](MessageHandlerFunc next) -> MessageHandlerFunc {
      return [this, name, next](const Context& ctx, const ConnectionPtr& c, const IncomingMessage& m) {
        Note(name);
        return next(ctx, c, m);
      };
    });
  };
  hub->AddMiddleware(stage("A"));
  hub->AddMiddleware(stage("B"));
  hub->AddMiddleware(stage("C"));
  router->Register("t", HandlerFromFunc([this](const Context&, const ConnectionPtr&, const IncomingMessage&) {
    Note("router");
    return Status{};
  }));
  auto c = FakeConnection::Make("c");
  ASSERT_TRUE(hub->RegisterConnection(c));
  c->Deliver(R"({"type":"t"})");
  ASSERT_TRUE(WaitFor([&] { return Handled().size() == 4; }));
  // The stage added first is the outermost: A's next leads to B, B's to C, and C's to the router.
  EXPECT_EQ(Handled(), (std::vector<std::string>{"A", "B", "C", "router"}));
}

TEST_F(HubTest, CrashInAHandlerIsCaughtByTheRecoveryStage) {
  hub->AddMiddleware(RecoveryMiddleware());
  router->Register("boom", HandlerFromFunc([](const Context&, const ConnectionPtr&, const IncomingMessage&) -> Status {
    throw std::runtime_error("boom");
  }));
  Record("logs");
  auto c = FakeConnection::Make("c");
  ASSERT_TRUE(hub->RegisterConnection(c));
  c->Deliver(R"({"type":"boom"})");
  // Sent on the same connection after the crash: it is handled only if the exception stopped at
  // the recovery stage and the read loop went on.
  c->Deliver(R"({"type":"logs"})");
  ASSERT_TRUE(WaitFor([&] { return Handled().size() == 1; }));
  EXPECT_TRUE(c->Sent().empty());
  EXPECT_EQ(hub->CountConnections(), 1u);
}

TEST_F(HubTest, CrashOutsideTheChainEndsOnlyThatConnection) {
  // Without the recovery stage a handler crash reaches the read loop.
  router->Register("boom", HandlerFromFunc([](const Context&, const ConnectionPtr&, const IncomingMessage&) -> Status {
    throw std::runtime_error("boom");
  }));
  Record("logs");
  auto victim = FakeConnection::Make("victim");
  auto other = FakeConnection::Make("other");
  ASSERT_TRUE(hub->RegisterConnection(victim));
  ASSERT_TRUE(hub->RegisterConnection(other));
  victim->Deliver(R"({"type":"boom"})");
  // Leaving the table comes first, closing after the close handlers and the
  // subscriptions: wait for both. The crash's stack is symbolised first,
  // which takes seconds for a sanitizer build on a busy machine.
  ASSERT_TRUE(WaitFor([&] { return hub->CountConnections() == 1 && victim->CloseCalls() > 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(victim->CloseCalls(), 1);
  // The crash must not reach beyond its own connection, so the other one has to be served as
  // before.
  other->Deliver(R"({"type":"logs"})");
  ASSERT_TRUE(WaitFor([&] { return Handled().size() == 1; }));
}

// Records the moment a connection's close handlers run.
struct RecordingCloseHandler : ConnectionCloseHandler {
  RecordingCloseHandler(std::string name, HubTest* test, Hub* hub, std::string topic)
      : name(std::move(name)), test(test), hub(hub), topic(std::move(topic)) {}
  // Calls back into the hub from inside the close handler, which works only while the hub holds no
  // lock that these calls need. For the single connection subscribed to t it notes counted=0
  // subscribers=1.
  void OnConnectionClose(const ConnectionPtr& c) override {
    // The connection is no longer counted, but its subscriptions are in place.
    test->Note(fmt::format("close:{} counted={} subscribers={}", name, hub->CountConnections(),
                           hub->Subscribers(topic).size()));
  }
  std::string name;
  HubTest* test;
  Hub* hub;  // the hub owns its close handlers
  std::string topic;
};

// One object in two roles. It is handed over only as a middleware, so its cleanup entry shows that
// the hub finds the cleanup role by itself; Wrap leaves the chain unchanged.
struct RecordingCleanup : Middleware, ConnectionCleanup {
  explicit RecordingCleanup(std::function<void(std::string)> note) : note(std::move(note)) {}
  MessageHandlerFunc Wrap(MessageHandlerFunc next) override { return next; }
  void Cleanup(const ConnectionID& id) override { note("cleanup:" + id); }
  std::function<void(std::string)> note;
};

TEST_F(HubTest, UnregisterRunsItsStepsInOrder) {
  auto c = FakeConnection::Make("c");
  // The handler gets a raw pointer because a shared_ptr held by something the hub owns would form
  // a cycle and keep both alive.
  hub->AddConnectionCloseHandler(std::make_shared<RecordingCloseHandler>("first", this, hub.get(), "t"));
  hub->AddConnectionCloseHandler(std::make_shared<RecordingCloseHandler>("second", this, hub.get(), "t"));
  subs->SetOnSubscriptionRemoved([this](const std::string& topic, const ConnectionPtr&) { Note("removed:" + topic); });
  hub->AddMiddleware(std::make_shared<RecordingCleanup>([this](std::string e) { Note(std::move(e)); }));
  c->on_close = [this] { Note("closed"); };
  ASSERT_TRUE(hub->RegisterConnection(c));
  ASSERT_TRUE(hub->Subscribe("t", c));
  c->Disconnect();  // the read fails, as for a close frame or a broken socket
  // Five entries are two close handlers, one removed topic, the close and the cleanup. The cleanup
  // comes last, so the whole sequence is over when the wait ends.
  ASSERT_TRUE(WaitFor([&] { return Handled().size() == 5; }));
  EXPECT_EQ(Handled(), (std::vector<std::string>{
                           "close:first counted=0 subscribers=1",
                           "close:second counted=0 subscribers=1",
                           "removed:t",
                           "closed",
                           "cleanup:c",
                       }));
  hub->UnregisterConnection(c->ID());  // a second unregister does nothing
  EXPECT_EQ(c->CloseCalls(), 1);
  EXPECT_EQ(Handled().size(), 5u);
}

TEST_F(HubTest, BroadcastAllReachesEveryConnectionAndIgnoresFailures) {
  HubConfig config;
  config.send_channel_size = 1;
  Build(config);
  auto a = FakeConnection::Make();
  auto full = FakeConnection::Make();
  ASSERT_TRUE(hub->RegisterConnection(a));
  ASSERT_TRUE(hub->RegisterConnection(full));
  // Stalled before the filler is sent, so that the filler stays in the queue.
  full->SetStalled(true);
  ASSERT_TRUE(full->Send("filler"));
  // The broadcast reports success with one client stalled, and that client does not keep the
  // notice from the other.
  EXPECT_TRUE(hub->BroadcastAll(NewOutgoingMessage("notice")));
  EXPECT_EQ(a->SentOfType("notice").size(), 1u);
}

TEST_F(HubTest, HeartbeatStartsOnceAndReachesEveryone) {
  auto a = FakeConnection::Make();
  auto b = FakeConnection::Make();
  ASSERT_TRUE(hub->RegisterConnection(a));
  ASSERT_TRUE(hub->RegisterConnection(b));
  // Only b has a subscription, yet both must get beats: the heartbeat does not go by topic.
  ASSERT_TRUE(hub->Subscribe("some-topic", b));
  hub->StartHeartbeat(std::chrono::milliseconds(40));
  hub->StartHeartbeat(std::chrono::milliseconds(1));  // ignored
  // Two beats at 40 ms take about 80 ms, long enough for a 1 ms period to show in the count below.
  ASSERT_TRUE(WaitFor([&] { return a->SentOfType("heartbeat").size() >= 2; }));
  auto beats = a->SentOfType("heartbeat");
  std::vector<std::string> keys;
  // Collected in stored order, so the comparison fixes the order of the keys as well as their
  // names.
  for (const auto& kv : beats[0]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "timestamp"}));
  // With a 1 ms period there would be far more than a handful by now.
  EXPECT_LT(a->SentOfType("heartbeat").size(), 10u);
  EXPECT_GE(b->SentOfType("heartbeat").size(), 1u);
}

TEST_F(HubTest, ShutdownClosesEveryConnectionAndWaitsForTheReadLoops) {
  std::vector<std::shared_ptr<FakeConnection>> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(FakeConnection::Make());
    ASSERT_TRUE(hub->RegisterConnection(conns.back()));
  }
  ASSERT_TRUE(hub->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))));
  // Shutdown has waited for the read loops, so the count and the close calls are final and need no
  // further wait.
  EXPECT_EQ(hub->CountConnections(), 0u);
  for (const auto& c : conns) EXPECT_EQ(c->CloseCalls(), 1);
}

TEST_F(HubTest, ShutdownGivesUpAtItsDeadline) {
  auto stuck = FakeConnection::Make();
  stuck->keep_reading_after_close = true;  // its read never fails
  ASSERT_TRUE(hub->RegisterConnection(stuck));
  // The stuck read loop outlasts the 50 ms, and Shutdown then returns the context's error instead
  // of waiting on.
  auto st = hub->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  // Makes the read fail at last, so that the Shutdown in TearDown can finish within its five
  // seconds.
  stuck->Disconnect();
}

}  // namespace
}  // namespace halcyra::websocket::core
