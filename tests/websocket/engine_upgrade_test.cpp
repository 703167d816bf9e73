// The channel behind the real HTTP engine and server: GET /api/v1/ws upgrades
// after the engine's checks (Host guard, CORS, session secret), and a request
// that is no WebSocket handshake is answered as plain HTTP.
#include <thread>

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "http/server.h"
#include "localsecurity/middleware.h"
#include "loopback_channel.h"
#include "websocket/server.h"

namespace halcyra::websocket {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
using testing::Json;
using testing::LiveListDouble;
using testing::TestClient;
using testing::WaitFor;

// Runs the channel behind an HTTP server on a loopback port and drives it with real client
// sockets. A request passes the stages in the order of the Use calls before the route hands it to
// the channel, so a refusal by one of them shows up as the status of the handshake. Setup listens
// first and then serves on a thread of its own; teardown shuts down the channel, then the server,
// and joins that thread last.
class EngineUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    // A short interval gives a test something to read soon after the upgrade without sending
    // anything first.
    config.heartbeat_message_interval = 100ms;
    channel = Server::NewServer(config);
    live = std::make_shared<LiveListDouble>();
    channel->SetupDefaultHandlers(live);

    // The chain of the process: Host guard, CORS, then the session check
    // for the routes after it.
    engine.Use(http::Recovery());
    engine.Use(localsecurity::LoopbackHostGuard([] { return true; }));
    engine.Use(localsecurity::CORS());
    engine.Use(localsecurity::SessionSecretMiddleware());
    // The route captures its own shared_ptr, so the channel lives at least as long as the route
    // does.
    engine.Group("/api/v1/ws").GET("", [c = channel](http::RequestContext& rc) { c->ServeHTTP(rc); });

    server = std::make_unique<http::Server>(engine);
    // Port 0 lets the system pick a free port, read back through port(), so parallel runs do not
    // collide. Listening comes before the thread starts, because clients connect as soon as SetUp
    // returns.
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->Serve(); });
  }

  void TearDown() override {
    // The secret is set through a free function and not on the fixture, so without this reset it
    // would carry over into the next test.
    localsecurity::SetSessionSecretForTesting("");
    // The channel closes its own connections; the HTTP server does not wait for them.
    EXPECT_TRUE(channel->Shutdown(Context::WithTimeout(Context::Background(), 10s)));
    EXPECT_TRUE(server->Shutdown(Context::WithTimeout(Context::Background(), 10s)));
    // Joined after the server's Shutdown, which lets Serve return. Destroying a thread that is
    // still joinable would terminate the process.
    serving.join();
  }

  // A plain HTTP GET of `target`: status, Sec-Websocket-Version and body.
  std::tuple<int, std::string, std::string> PlainGet(const std::string& target) {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server->port()));
    // 11 is Beast's form of HTTP/1.1. Only Host is added below, so the request carries no Upgrade
    // headers.
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, target, 11};
    req.set(beast::http::field::host, fmt::format("127.0.0.1:{}", server->port()));
    beast::http::write(stream, req);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buffer, res);
    // The header is copied because res ends with this function; a missing header gives an empty
    // string.
    return {res.result_int(), std::string(res["Sec-Websocket-Version"]), res.body()};
  }

  http::Engine engine;
  std::shared_ptr<Server> channel;
  std::shared_ptr<LiveListDouble> live;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

TEST_F(EngineUpgradeTest, UpgradesAndServesTheChannel) {
  TestClient client(server->port());
  ASSERT_EQ(client.Connect(), 101);
  auto beat = client.Read();
  ASSERT_TRUE(beat) << beat.error().message();
  EXPECT_EQ(Json(*beat).at("type"), "heartbeat");
  ASSERT_TRUE(client.Write(R"({"type":"subscribe","payload":{"topic":"items:c1::v1:pods:"}})"));
  // The server handles the frame in its own time, so the start on the double is waited for.
  ASSERT_TRUE(WaitFor([&] { return live->Starts().size() == 1; }));
  ASSERT_TRUE(client.Write("not json"));
  // A heartbeat may arrive between the bad message and its answer, so heartbeats are skipped here.
  auto reply = client.ReadNonHeartbeat();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json(*reply).at("code"), "INVALID_FORMAT");
  EXPECT_EQ(channel->Hub()->CountConnections(), 1u);
}

TEST_F(EngineUpgradeTest, NoHandshakeIsAPlainBadRequest) {
  auto [status, version, body] = PlainGet("/api/v1/ws");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(version, "13");
  EXPECT_EQ(body, "Bad Request\n");
  EXPECT_EQ(channel->Hub()->CountConnections(), 0u);
}

TEST_F(EngineUpgradeTest, SessionSecretIsCheckedBeforeTheUpgrade) {
  localsecurity::SetSessionSecretForTesting("s3cret");
  TestClient without(server->port());
  // Connect returns the HTTP status, so a refusal before the upgrade reads as 403 instead of 101.
  EXPECT_EQ(without.Connect(), 403);
  TestClient wrong(server->port(), testing::TestClientOptions::Target("/api/v1/ws?session_secret=nope"));
  EXPECT_EQ(wrong.Connect(), 403);
  TestClient with(server->port(), testing::TestClientOptions::Target("/api/v1/ws?session_secret=s3cret"));
  EXPECT_EQ(with.Connect(), 101);
  ASSERT_TRUE(with.Read());
}

TEST_F(EngineUpgradeTest, OriginsThroughTheEngine) {
  struct Case {
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {std::nullopt, 101},
      {"http://localhost:5173", 101},
      {"https://localhost:5173", 403},
      {"http://127.0.0.1:5173", 403},
      {"http://localhost", 403},
  };
  for (const auto& c : cases) {
    TestClient client(server->port(), testing::TestClientOptions::Origin(c.origin));
    EXPECT_EQ(client.Connect(), c.status) << c.origin.value_or("(none)");
  }
}

TEST_F(EngineUpgradeTest, ManyConnectionsAtOnce) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<TestClient>(server->port()));
    ASSERT_EQ(clients.back()->Connect(), 101);
  }
  // A finished handshake does not prove that the hub has counted the connection yet, so the count
  // is waited for.
  ASSERT_TRUE(WaitFor([&] { return channel->Hub()->CountConnections() == 50; }));
  for (auto& c : clients) ASSERT_TRUE(c->Read());
}

}  // namespace
}  // namespace halcyra::websocket
