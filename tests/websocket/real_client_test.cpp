// The channel over real sockets on loopback, with a Beast client: the
// handshake and origins, heartbeat and keep-alive, subscriptions, the error
// reply, the rate limit, the message size limit in both directions,
// compression, a client that stops reading, and the connection limit.
#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "loopback_channel.h"
#include "websocket/core/connection.h"
#include "websocket/server.h"

namespace halcyra::websocket {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using core::ConnectionPtr;
using core::IncomingMessage;
using testing::Json;
using testing::LiveListDouble;
using testing::LoopbackEngine;
using testing::TestClient;
using testing::WaitFor;

// 10485760 bytes. This is not passed to the server, so it must equal the server's own limits for
// receiving and sending, or the two boundary tests fail.
constexpr int64_t kLimit = 10 * 1024 * 1024;

class RealClientTest : public ::testing::Test {
 protected:
  static ServerConfig FastConfig() {
    ServerConfig config;
    config.heartbeat_message_interval = 100ms;
    config.hub.heartbeat_interval = 2s;  // pings; the pong wait is 4 s
    config.transport.write_timeout = 500ms;
    return config;
  }

  // Registers the handlers before creating the engine, so a client that connects at once finds
  // them all. Tests change the configuration before calling this.
  void Start(ServerConfig config = FastConfig()) {
    server = Server::NewServer(config);
    live = std::make_shared<LiveListDouble>();
    server->SetupDefaultHandlers(live);
    // "echo": the payload back. "big": a message of exactly the payload's
    // number of bytes, or "big-refused" with the send error.
    server->RegisterHandler("echo", core::HandlerFromFunc([](const Context&, const ConnectionPtr& c,
                                                             const IncomingMessage& m) {
                              return c->Send(*core::NewOutgoingMessage("echo", m.payload).Marshal());
                            }));
    server->RegisterHandler("size", core::HandlerFromFunc([](const Context&, const ConnectionPtr& c,
                                                             const IncomingMessage& m) {
                              auto n = static_cast<int64_t>(m.payload->as_string().size());
                              return c->Send(*core::NewOutgoingMessage("size", boost::json::value(n)).Marshal());
                            }));
    server->RegisterHandler("big", core::HandlerFromFunc([](const Context&, const ConnectionPtr& c,
                                                            const IncomingMessage& m) {
                              // The payload is the wanted frame size, so a short request can ask
                              // for a very long reply without meeting the receive limit.
                              auto n = static_cast<size_t>(m.payload->to_number<int64_t>());
                              std::string frame = R"({"type":"big","pad":")";
                              // The opening text takes 21 bytes and the closing quote and brace 2,
                              // so a frame of 10485760 bytes gets 10485737 letters. The number
                              // must be at least 23, as the subtraction is unsigned.
                              frame += std::string(n - frame.size() - 2, 'x');
                              frame += "\"}";
                              auto sent = c->Send(frame);
                              // A refused send leaves the connection usable, so the reason is sent
                              // to the client as a second, small message.
                              if (!sent) {
                                return c->Send(*core::NewOutgoingMessage("big-refused",
                                                                         boost::json::value(sent.error().message()))
                                                    .Marshal());
                              }
                              return sent;
                            }));
    engine = std::make_unique<LoopbackEngine>(
        [s = server](http::UpgradedConnection&& up) { s->Upgrader().Accept(std::move(up), {}); });
  }

  // Shuts the server down before dropping the engine. A test may have shut it down already, so a
  // second Shutdown has to succeed as well.
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->Shutdown(Context::WithTimeout(Context::Background(), 10s)));
    }
    engine.reset();
  }

  // Returns after the handshake, where 101 means the protocol was switched. The hub may count the
  // connection a little later, so tests that depend on the count wait for it. The check is a
  // non-fatal one because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<TestClient> Client(TestClient::Options options = {}) {
    auto c = std::make_unique<TestClient>(engine->port(), std::move(options));
    EXPECT_EQ(c->Connect(), 101);
    return c;
  }
  size_t Connections() { return server->Hub()->CountConnections(); }

  std::shared_ptr<Server> server;
  std::shared_ptr<LiveListDouble> live;
  std::unique_ptr<LoopbackEngine> engine;
};

TEST_F(RealClientTest, HeartbeatArrivesOnAFreshConnection) {
  Start();
  auto c = Client();
  auto m = c->Read(2s);
  ASSERT_TRUE(m) << m.error().message();
  auto v = Json(*m).as_object();
  EXPECT_EQ(v.at("type"), "heartbeat");
  // Just the type and the timestamp: a heartbeat has no empty payload or metadata keys.
  EXPECT_EQ(v.size(), 2u);
  EXPECT_TRUE(v.contains("timestamp"));
}

TEST_F(RealClientTest, SubscribeReceiveAndUnsubscribe) {
  Start();
  auto c = Client();
  // Subscribes with "_" for the empty parts, while the broadcasts below use the form with nothing
  // between the colons; both must name the same topic.
  ASSERT_TRUE(c->Write(R"({"type":"subscribe","payload":{"topic":"items:c1:_:v1:pods:_"}})"));
  ASSERT_TRUE(c->Write(R"({"type":"subscribe","payload":{"topic":"counts:c1"}})"));
  ASSERT_TRUE(WaitFor([&] { return server->Hub()->HasSubscribers("counts:c1"); }));
  // Two subscriptions but one start: the counts topic does not open a list watch.
  ASSERT_EQ(live->Starts().size(), 1u);
  ASSERT_TRUE(server->Hub()->Broadcast("items:c1::v1:pods:", core::NewOutgoingMessage("page")));
  auto m = c->ReadNonHeartbeat();
  ASSERT_TRUE(m);
  EXPECT_EQ(Json(*m).at("type"), "page");

  ASSERT_TRUE(c->Write(R"({"type":"unsubscribe","payload":{"topic":"items:c1::v1:pods:"}})"));
  // The stop of the watch shows that the unsubscribe was handled; broadcasting before that could
  // still reach the client.
  ASSERT_TRUE(WaitFor([&] { return live->Stops().size() == 1; }));
  // Sent before the count on purpose. If the client were still subscribed, this page would arrive
  // first and the next read would show it, so no wait for silence is needed.
  ASSERT_TRUE(server->Hub()->Broadcast("items:c1::v1:pods:", core::NewOutgoingMessage("page")));
  ASSERT_TRUE(server->Hub()->Broadcast("counts:c1", core::NewOutgoingMessage("count")));
  m = c->ReadNonHeartbeat();
  ASSERT_TRUE(m);
  EXPECT_EQ(Json(*m).at("type"), "count");  // nothing more came for the items topic
}

TEST_F(RealClientTest, UndecodableMessageGetsTheErrorReply) {
  Start();
  auto c = Client();
  ASSERT_TRUE(c->Write("{definitely not json"));
  auto m = c->ReadNonHeartbeat();
  ASSERT_TRUE(m);
  auto v = Json(*m).as_object();
  EXPECT_EQ(v.at("type"), "error");
  EXPECT_EQ(v.at("error"), "invalid message format");
  EXPECT_EQ(v.at("code"), "INVALID_FORMAT");
  // The connection survives the bad message, and JSON in a binary frame is handled like JSON in a
  // text frame.
  ASSERT_TRUE(c->Write(R"({"type":"echo","payload":"still here"})", /*binary=*/true));
  m = c->ReadNonHeartbeat();
  ASSERT_TRUE(m);
  EXPECT_EQ(Json(*m).at("payload"), "still here");
}

TEST_F(RealClientTest, RateLimitDropsTheEleventhMessage) {
  auto config = FastConfig();
  config.rate_limit.refill_rate = 500ms;  // slow enough that a busy machine cannot refill in between
  Start(config);
  auto c = Client();
  // Payloads 0 to 9 use up the ten tokens of a new connection and 10 finds none. The doubled
  // braces are fmt's escape for literal ones.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(c->Write(fmt::format(R"({{"type":"echo","payload":{}}})", i)));
  for (int i = 0; i < 10; ++i) {
    auto m = c->ReadNonHeartbeat();
    ASSERT_TRUE(m);
    EXPECT_EQ(Json(*m).at("payload"), i);
  }
  // Longer than the 500 ms refill period, so one token is back for the next message.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c->Write(R"({"type":"echo","payload":"later"})"));
  auto m = c->ReadNonHeartbeat();
  ASSERT_TRUE(m);
  // The refused message is dropped, not queued: had it been kept, its payload 10 would arrive here
  // instead.
  EXPECT_EQ(Json(*m).at("payload"), "later");  // not the dropped eleventh
}

// Builds a "size" message of exactly `total` bytes. The fixed text takes 28 of them, 26 before the
// letters and 2 after, so `total` must not be smaller than that.
std::string SizeMessage(size_t total) {
  std::string prefix = R"({"type":"size","payload":")";
  return prefix + std::string(total - prefix.size() - 2, 'y') + "\"}";
}

TEST_F(RealClientTest, MessageOfExactlyTheLimitPassesOneByteMoreCloses1009) {
  Start();
  auto c = Client();
  auto exact = SizeMessage(kLimit);
  ASSERT_EQ(exact.size(), static_cast<size_t>(kLimit));
  ASSERT_TRUE(c->Write(exact));
  auto m = c->ReadNonHeartbeat(10s);
  ASSERT_TRUE(m) << m.error().message();
  // The limit counts the whole message, not just the payload: of 10485760 bytes, 28 are the
  // envelope and 10485732 are letters.
  EXPECT_EQ(Json(*m).at("payload"), kLimit - 28);

  ASSERT_TRUE(c->Write(SizeMessage(kLimit + 1)));
  m = c->ReadNonHeartbeat(10s);
  ASSERT_FALSE(m);
  // Beast reports this error when the peer closed with a close frame, as opposed to a broken
  // socket. Code 1009 is the protocol's "message too big".
  EXPECT_EQ(c->last_error(), bws::error::closed);
  EXPECT_EQ(c->CloseCode(), 1009);
  ASSERT_TRUE(WaitFor([&] { return Connections() == 0; }));
}

TEST_F(RealClientTest, SendOfExactlyTheLimitPassesOneByteMoreIsRefused) {
  Start();
  auto c = Client();
  ASSERT_TRUE(c->Write(fmt::format(R"({{"type":"big","payload":{}}})", kLimit)));
  auto m = c->ReadNonHeartbeat(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), static_cast<size_t>(kLimit));
  ASSERT_TRUE(c->Write(fmt::format(R"({{"type":"big","payload":{}}})", kLimit + 1)));
  m = c->ReadNonHeartbeat(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(Json(*m).at("type"), "big-refused");
  // The oversized frame is refused before it goes out, and the reason arrives over the same
  // connection, which therefore stayed open. The text is that of the error also used for
  // undecodable input.
  EXPECT_EQ(Json(*m).at("payload"), "invalid message format");
}

TEST_F(RealClientTest, PerMessageDeflateIsNegotiatedWhenOffered) {
  Start();
  auto plain = Client();
  // A client that does not offer the extension must not get it, even though the server has it
  // enabled.
  EXPECT_FALSE(plain->deflate_negotiated());
  auto compressed = Client(testing::TestClientOptions::Deflate());
  ASSERT_TRUE(compressed->deflate_negotiated());
  std::string ext(compressed->response()[beast::http::field::sec_websocket_extensions]);
  // With this parameter the server starts each message with a fresh compression window, so it need
  // not keep one per connection between messages.
  EXPECT_NE(ext.find("server_no_context_takeover"), std::string::npos) << ext;
  // A long run of one letter compresses very well; getting it back unchanged exercises
  // decompression on the way in and compression on the way out.
  std::string text(200000, 'z');
  ASSERT_TRUE(compressed->Write(fmt::format(R"({{"type":"echo","payload":"{}"}})", text)));
  auto m = compressed->ReadNonHeartbeat();
  ASSERT_TRUE(m);
  EXPECT_EQ(Json(*m).at("payload").as_string(), text);
}

TEST_F(RealClientTest, CompressionOffIsNotNegotiated) {
  auto config = FastConfig();
  config.hub.enable_compression = false;
  Start(config);
  auto c = Client(testing::TestClientOptions::Deflate());
  // The offer is passed over rather than refused: the handshake still completes with 101, just
  // without the extension.
  EXPECT_FALSE(c->deflate_negotiated());
  EXPECT_TRUE(c->ReadNonHeartbeat(300ms).error().message().size() > 0);  // only heartbeats come
}

TEST_F(RealClientTest, OriginsAcceptedAndRefused) {
  Start();
  struct Case {
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {std::nullopt, 101},
      {"null", 403},     // pages loaded from files: only with a session secret
      {"file://", 403},
      {"http://localhost:5173", 101},
      {"https://localhost:5173", 403},
      {"http://127.0.0.1:5173", 403},
      {"http://localhost", 403},
      {"file:///index.html", 403},
  };
  for (const auto& c : cases) {
    // A new client per case, since the origin is judged during the handshake.
    TestClient client(engine->port(), testing::TestClientOptions::Origin(c.origin));
    EXPECT_EQ(client.Connect(), c.status) << c.origin.value_or("(none)");
  }
}

TEST_F(RealClientTest, ClientThatStopsReadingIsCutOffAfterTheWriteTimeout) {
  auto config = FastConfig();
  config.transport.write_timeout = 300ms;
  Start(config);
  auto c = Client();
  ASSERT_TRUE(c->Write(R"({"type":"subscribe","payload":{"topic":"flood"}})"));
  ASSERT_TRUE(WaitFor([&] { return server->Hub()->HasSubscribers("flood"); }));
  // The client reads nothing from here on. A megabyte a message fills the
  // socket buffers; then one frame write waits, and after 300 ms the
  // connection is cut.
  core::OutgoingMessage big = core::NewOutgoingMessage("flood", boost::json::value(std::string(1 << 20, 'f')));
  // Sends at most 48 MiB and stops as soon as the subscription is gone. A failed broadcast is
  // ignored, because the connection can be cut while one is under way.
  for (int i = 0; i < 48 && server->Hub()->HasSubscribers("flood"); ++i) {
    (void)server->Hub()->Broadcast("flood", big);
  }
  ASSERT_TRUE(WaitFor([&] { return Connections() == 0; }, 10s));
  // Cutting the connection must also clear its subscriptions, or later broadcasts would still
  // address it.
  EXPECT_FALSE(server->Hub()->HasSubscribers("flood"));
}

TEST_F(RealClientTest, ConnectionLimitClosesTheExtraSocketRightAfterTheUpgrade) {
  auto config = FastConfig();
  config.hub.max_connections = 2;
  Start(config);
  auto a = Client();
  auto b = Client();
  // Both must be counted before the third arrives, or that one could take a free place and one of
  // these would be turned away.
  ASSERT_TRUE(WaitFor([&] { return Connections() == 2; }));
  auto extra = Client();  // the handshake completes...
  auto m = extra->Read(2s);
  ASSERT_FALSE(m);  // ...then the socket closes without a close frame
  // Two causes are ruled out: "closed" would mean that a close frame came, and "timeout" that the
  // socket was still open and silent.
  EXPECT_NE(extra->last_error(), bws::error::closed);
  EXPECT_NE(extra->last_error(), beast::error::timeout);
  EXPECT_EQ(Connections(), 2u);

  // A place is freed when the hub drops the connection, not when the client asks to leave, hence
  // the wait before the next one connects.
  ASSERT_TRUE(a->Close(bws::close_code::going_away));
  ASSERT_TRUE(WaitFor([&] { return Connections() == 1; }));
  auto later = Client();
  ASSERT_TRUE(later->Read(2s));  // admitted: it gets heartbeats
  EXPECT_EQ(Connections(), 2u);
}

TEST_F(RealClientTest, KeepAliveDropsClientsThatDoNotAnswerPings) {
  auto config = FastConfig();
  config.hub.heartbeat_interval = 400ms;  // pings every 400 ms, pong wait 800 ms
  Start(config);
  // Beast answers pings while a read is in progress. The client that keeps reading therefore stays
  // alive without further code, and the other two send no pong.
  auto answers = Client();   // reads, so its library answers every ping
  auto silent = Client();    // never reads: no pong goes back
  auto pinger = Client();    // only sends pings of its own
  ASSERT_TRUE(WaitFor([&] { return Connections() == 3; }));
  // 2 s leave room for the 800 ms pong wait to run out with time to spare.
  auto end = std::chrono::steady_clock::now() + 2000ms;
  while (std::chrono::steady_clock::now() < end) {
    // Heartbeats arrive about every 100 ms, so this read returns often and also paces the loop.
    ASSERT_TRUE(answers->Read(1s));
    (void)pinger->Ping();  // fails once the server has dropped it
  }
  // Pings from the client do not count as a sign of life: `pinger` is dropped along with `silent`.
  EXPECT_EQ(Connections(), 1u);
  ASSERT_TRUE(answers->Read(1s));  // still open
}

TEST_F(RealClientTest, ClientCloseAndBrokenSocketBothReleaseTheWatch) {
  Start();
  auto closes = Client();
  auto breaks = Client();
  // Both clients subscribe to the same topic, yet each gets a watch of its own, so two starts and
  // later two stops are expected.
  for (auto* c : {closes.get(), breaks.get()}) {
    ASSERT_TRUE(c->Write(R"({"type":"subscribe","payload":{"topic":"items:c1::v1:pods:"}})"));
  }
  ASSERT_TRUE(WaitFor([&] { return live->Starts().size() == 2 && server->Hub()->Subscribers("items:c1::v1:pods:").size() == 2; }));
  // The first client leaves with a closing handshake, the second by Drop() without one. Waiting
  // for one stop in between shows that each way releases its own watch.
  ASSERT_TRUE(closes->Close(bws::close_code::going_away));
  ASSERT_TRUE(WaitFor([&] { return live->Stops().size() == 1; }));
  breaks->Drop();
  ASSERT_TRUE(WaitFor([&] { return live->Stops().size() == 2; }));
  EXPECT_EQ(Connections(), 0u);
}

TEST_F(RealClientTest, ShutdownClosesWithNormalClosure) {
  Start();
  auto c = Client();
  ASSERT_TRUE(WaitFor([&] { return Connections() == 1; }));
  // The client keeps reading, as a live client does, so it answers the close.
  std::thread reader([&] {
    while (c->Read(5s)) {
    }
  });
  ASSERT_TRUE(server->Shutdown(Context::WithTimeout(Context::Background(), 5s)));
  // Join before looking at the error and code: the reader's last read sets them, and reading them
  // earlier would race with that thread.
  reader.join();
  EXPECT_EQ(c->last_error(), bws::error::closed);
  // 1000 is the protocol's normal closure, which tells the client that the server ended the
  // session on purpose.
  EXPECT_EQ(c->CloseCode(), 1000);
}

}  // namespace
}  // namespace halcyra::websocket
