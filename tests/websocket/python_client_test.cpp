// The channel against a client the project did not write: the websockets
// library of the system Python, running tests/websocket/python_client.py.
#include <unistd.h>

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "loopback_channel.h"
#include "support/backend_process.h"
#include "websocket/server.h"

namespace halcyra::websocket {
namespace {

using namespace std::chrono_literals;
using core::ConnectionPtr;
using core::IncomingMessage;
using testing::LiveListDouble;
using testing::LoopbackEngine;
using testing::WaitFor;

// An absolute path, because access() does not search PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Starts the interpreter and imports the module, since having Python does not mean having the
// library. A failed import prints no "ready", so it counts as unavailable, as does a probe that
// stays silent for 10 s.
bool PythonWebsocketsAvailable() {
  if (access(kPython, X_OK) != 0) return false;
  halcyra::testing::BackendProcess::Options options;
  options.program = kPython;
  options.args = {"-c", "import websockets; print('ready')"};
  halcyra::testing::BackendProcess probe(options);
  return probe.Start() && probe.FirstLine(10s) == "ready";
}

class PythonClientTest : public ::testing::Test {
 protected:
  // Runs before each test, so the probe is repeated each time. After a skip GoogleTest leaves out
  // the test body but still calls TearDown, with `server` unset.
  void SetUp() override {
    if (!PythonWebsocketsAvailable()) GTEST_SKIP() << "python3-websockets is not installed";
  }

  // The handlers are registered before the engine exists, so no client can connect to a server
  // that lacks them. Settings must be final at this point, as the server is built from `config`.
  void Start(ServerConfig config) {
    server = Server::NewServer(config);
    live = std::make_shared<LiveListDouble>();
    server->SetupDefaultHandlers(live);
    server->RegisterHandler("echo", core::HandlerFromFunc([](const Context&, const ConnectionPtr& c,
                                                             const IncomingMessage& m) {
                              return c->Send(*core::NewOutgoingMessage("echo", m.payload).Marshal());
                            }));
    server->RegisterHandler("size", core::HandlerFromFunc([](const Context&, const ConnectionPtr& c,
                                                             const IncomingMessage& m) {
                              // Replies with the length instead of the text, which keeps the
                              // answer small however large the message was. The payload has to be
                              // a string: as_string() throws on other kinds.
                              auto n = static_cast<int64_t>(m.payload->as_string().size());
                              return c->Send(*core::NewOutgoingMessage("size", boost::json::value(n)).Marshal());
                            }));
    engine = std::make_unique<LoopbackEngine>(
        [s = server](http::UpgradedConnection&& up) { s->Upgrader().Accept(std::move(up), {}); });
  }
  static ServerConfig Config() {
    ServerConfig config;
    config.heartbeat_message_interval = 200ms;
    return config;
  }

  void TearDown() override {
    // Unset when SetUp skipped the test. Otherwise the server is shut down while the engine is
    // still there, and the engine goes after it.
    if (server) {
      EXPECT_TRUE(server->Shutdown(Context::WithTimeout(Context::Background(), 10s)));
    }
    engine.reset();
  }

  // Starts the script for `scenario`; Finish waits for it.
  void Run(const std::string& scenario) {
    // Needs Start first, because the script is told the engine's port. It returns as soon as the
    // script is running, so a test can act on the server while the scenario proceeds.
    halcyra::testing::BackendProcess::Options options;
    options.program = kPython;
    options.args = {std::string(HALCYRA_SOURCE_DIR) + "/tests/websocket/python_client.py",
                    std::to_string(engine->port()), scenario};
    options.pipe_stdin = false;
    script = std::make_unique<halcyra::testing::BackendProcess>(options);
    ASSERT_TRUE(script->Start());
  }
  // The checks made inside the script reach this test through its exit status; its output is
  // attached when that is not 0. A script still running after 90 s is reported separately.
  void Finish() {
    auto status = script->Wait(90s);
    ASSERT_TRUE(status) << "the script did not end";
    EXPECT_EQ(*status, 0) << script->Stdout() << script->Stderr();
  }

  std::shared_ptr<Server> server;
  std::shared_ptr<LiveListDouble> live;
  std::unique_ptr<LoopbackEngine> engine;
  std::unique_ptr<halcyra::testing::BackendProcess> script;
};

TEST_F(PythonClientTest, Heartbeat) {
  auto config = Config();
  config.heartbeat_message_interval = 1s;  // the script allows the real period, 10 s
  Start(config);
  Run("heartbeat");
  Finish();
}

TEST_F(PythonClientTest, SubscribeAndUnsubscribe) {
  Start(Config());
  Run("subscribe");
  // A broadcast reaches those subscribed at that moment, so the test waits for the script's
  // subscription first; otherwise the message could go to nobody.
  ASSERT_TRUE(WaitFor([&] { return server->Hub()->HasSubscribers("counts:c1"); }, 20s));
  ASSERT_TRUE(server->Hub()->Broadcast("counts:c1", core::NewOutgoingMessage("count")));
  Finish();
  // Read after the script has exited, so the record covers the whole scenario: one watch started
  // and one stopped.
  ASSERT_EQ(live->Starts().size(), 1u);
  EXPECT_EQ(live->Starts()[0], (LiveListDouble::WatchCall{"c1", "_", "v1", "pods", "_", "age", "desc"}));
  EXPECT_EQ(live->Stops().size(), 1u);
}

TEST_F(PythonClientTest, InvalidMessageFormat) {
  Start(Config());
  Run("invalid");
  Finish();
}

TEST_F(PythonClientTest, RateLimit) {
  auto config = Config();
  config.rate_limit.refill_rate = 500ms;  // the script waits 600 ms for the next token
  Start(config);
  Run("ratelimit");
  Finish();
}

TEST_F(PythonClientTest, MessageSizeLimit) {
  Start(Config());
  Run("size");
  Finish();
}

TEST_F(PythonClientTest, PerMessageDeflate) {
  Start(Config());
  Run("deflate");
  Finish();
}

TEST_F(PythonClientTest, Origins) {
  Start(Config());
  Run("origins");
  Finish();
}

TEST_F(PythonClientTest, ClientThatStopsReadingIsCutOff) {
  auto config = Config();
  config.transport.write_timeout = 300ms;
  Start(config);
  Run("stopread");
  ASSERT_TRUE(WaitFor([&] { return server->Hub()->HasSubscribers("flood"); }, 20s));
  auto big = core::NewOutgoingMessage("flood", boost::json::value(std::string(1 << 20, 'f')));
  // At most 48 messages of 1 MiB, enough to fill the buffers between server and client. The loop
  // ends early once the cut connection has lost its subscription, and the result is ignored
  // because that can happen during a broadcast.
  for (int i = 0; i < 48 && server->Hub()->HasSubscribers("flood"); ++i) (void)server->Hub()->Broadcast("flood", big);
  EXPECT_TRUE(WaitFor([&] { return server->Hub()->CountConnections() == 0; }, 10s));
  Finish();
}

TEST_F(PythonClientTest, ConnectionLimit) {
  auto config = Config();
  // The script has to open more than two connections to see the limit.
  config.hub.max_connections = 2;
  Start(config);
  Run("limit");
  Finish();
}

}  // namespace
}  // namespace halcyra::websocket
