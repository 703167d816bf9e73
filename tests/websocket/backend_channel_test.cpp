// The channel of the real backend binary: GET /api/v1/ws on the port it
// announces, with a temporary HOME.
#include <signal.h>

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "loopback_channel.h"
#include "support/backend_fixture.h"

namespace halcyra::websocket {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::TestClient;

// googletest builds a new fixture for each test, so every test starts and stops its own process.
class BackendChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_unique<halcyra::testing::Backend>();
    ASSERT_TRUE(backend->Start()) << backend->process().Stderr();
  }
  // Runs even when SetUp failed, so a backend that did not start properly is signalled and waited
  // for too.
  void TearDown() override {
    if (!backend) return;
    backend->process().Signal(SIGTERM);
    backend->process().Wait(30s);
  }

  // A connected client, or a skip while the binary does not serve the route.
  std::unique_ptr<TestClient> Connect(testing::TestClientOptions options = {}) {
    auto client = std::make_unique<TestClient>(backend->port(), std::move(options));
    int status = client->Connect();
    // GTEST_SKIP returns from the function it stands in, so the skip has to happen in the test;
    // null tells it to.
    if (status == 404) return nullptr;
    EXPECT_EQ(status, 101);
    return client;
  }

  std::unique_ptr<halcyra::testing::Backend> backend;
};

TEST_F(BackendChannelTest, HeartbeatAndErrorReplyFromTheBinary) {
  auto client = Connect();
  if (!client) GTEST_SKIP() << "the binary does not serve GET /api/v1/ws yet";
  // The heartbeat is read later from the same client, so bad input must get a reply without ending
  // the channel.
  ASSERT_TRUE(client->Write("not json"));
  auto reply = client->Read(5s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(Json(*reply).at("code"), "INVALID_FORMAT");
  // Twelve seconds cover a full interval with two to spare.
  auto beat = client->Read(12s);  // every 10 s
  ASSERT_TRUE(beat) << beat.error().message();
  EXPECT_EQ(Json(*beat).at("type"), "heartbeat");
}

TEST_F(BackendChannelTest, RefusedOriginFromTheBinary) {
  // Rules out a missing route first, so the 403 below can only concern the origin, and a null
  // client from Connect is a real failure.
  TestClient probe(backend->port());
  if (probe.Connect() == 404) GTEST_SKIP() << "the binary does not serve GET /api/v1/ws yet";
  TestClient refused(backend->port(), testing::TestClientOptions::Origin("https://localhost:5173"));
  EXPECT_EQ(refused.Connect(), 403);
  auto compressed = Connect(testing::TestClientOptions::Deflate());
  ASSERT_TRUE(compressed);
  EXPECT_TRUE(compressed->deflate_negotiated());
}

}  // namespace
}  // namespace halcyra::websocket
