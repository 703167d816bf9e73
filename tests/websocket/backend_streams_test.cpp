// The interactive streams of the real backend binary against the fake API
// server named by the kubeconfig in its HOME: a "logs" stream on the
// channel, and a shell over GET /api/v1/ws/exec beside it.
#include <signal.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "k8s/cluster_client_util.h"
#include "loopback_channel.h"
#include "support/backend_fixture.h"

namespace halcyra::websocket {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Json;
using testing::TestClient;

TEST(BackendStreams, LogsOnTheChannelAndAShellBesideIt) {
  // Declared before the backend, so the fake API server is destroyed after it and is there for as
  // long as the process may call it.
  k8s::testutil::FakeCluster cluster;
  ASSERT_TRUE(cluster.server.store().Put(json::object{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", json::object{{"name", "web"}, {"namespace", "default"}}},
      {"spec", json::object{{"containers", json::array{json::object{{"name", "main"}, {"image", "x"}}}}}}}));
  // Written before the stream starts, so the line is already there to be sent when the client asks
  // for logs.
  cluster.server.AppendLog("default", "web", "main", "hello from web");
  halcyra::testing::Backend::Options options;
  options.home = cluster.home.path();
  halcyra::testing::Backend backend(options);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();

  TestClient channel(backend.port());
  ASSERT_EQ(channel.Connect(), 101);
  ASSERT_TRUE(channel.Write(R"({"type":"logs","payload":{"action":"start","key":"k","cluster":"fake",
                                "namespace":"default","name":"web"}})"));
  std::vector<std::string> types;
  std::string data;
  // Ends at the "end" message. A read that fails or waits longer than 10 s stops the test through
  // the assertion, so the loop cannot hang.
  while (types.empty() || types.back() != "end") {
    auto m = channel.ReadNonHeartbeat(10s);
    ASSERT_TRUE(m) << m.error().message();
    auto payload = Json(*m).at("payload").as_object();
    types.emplace_back(payload.at("type").as_string());
    // A later batch would overwrite data, but the exact list of types below allows only one.
    if (types.back() == "batch") data = payload.at("lines").as_array()[0].at("data").as_string();
  }
  EXPECT_EQ(types, (std::vector<std::string>{"connected", "containers", "batch", "end"}));
  EXPECT_EQ(data, "hello from web");

  TestClient shell(backend.port(), testing::TestClientOptions::Target(
                                       "/api/v1/ws/exec?cluster=fake&namespace=default&pod=web"));
  ASSERT_EQ(shell.Connect(), 101);
  // This socket carries plain terminal text with \r\n line ends, not the JSON envelopes of the
  // channel, so the messages are compared directly.
  auto detecting = shell.Read(10s);
  ASSERT_TRUE(detecting);
  EXPECT_EQ(*detecting, "Detecting available shell...\r\n");
  auto connected = shell.Read(10s);
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, "Connected using /bin/bash\r\n");

  // The shell stays open; the process stops all the same.
  (void)channel.Close(boost::beast::websocket::close_code::normal);
  // The shell client is still in scope and connected here. An open session must neither hold up
  // the exit beyond 30 s nor change the exit code from 0.
  backend.process().Signal(SIGTERM);
  EXPECT_EQ(backend.process().Wait(30s), 0);
}

}  // namespace
}  // namespace halcyra::websocket
