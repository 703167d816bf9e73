// Cloud discovery over the channel in-process, through connections without a
// socket: refused payloads, the unknown provider's lone error, a stop without
// a stream, and a client that stops reading: while its send queue is full the
// stream's progress is dropped, but its last event ("error" or "complete")
// waits and arrives once the client reads again. The binary-level cases are
// in tests/cloud/cloud_routes_test.cpp.
#include "websocket/handlers/cloud_discovery_handler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "cloud/aws_provider.h"
#include "support/aws_peers.h"
#include "websocket/core/message.h"

namespace halcyra::websocket::handlers {
namespace {

using testing::FakeConnection;
using testing::Json;
using testing::WaitFor;
using namespace std::chrono_literals;

class CloudDiscoveryHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::AWSProviderOptions o;
    o.shared = std::make_shared<cloud::AWSSharedState>();
    service = std::make_shared<cloud::Service>(std::make_shared<cloud::AWSProvider>(o), nullptr, nullptr, nullptr);
    handler = CloudDiscoveryHandler::NewCloudDiscoveryHandler(service);
  }
  void TearDown() override {
    for (auto& c : connections) handler->OnConnectionClose(c);
  }

  std::shared_ptr<FakeConnection> Connect(core::ConnectionConfig config = {}) {
    connections.push_back(FakeConnection::Make("conn-" + std::to_string(connections.size()), config));
    return connections.back();
  }
  Status Send(const std::shared_ptr<FakeConnection>& conn, const std::string& payload) {
    auto msg = core::DecodeIncomingMessage(R"({"type":"cloud.discover","payload":)" + payload + "}");
    EXPECT_TRUE(msg) << payload;
    return handler->HandleMessage(conn->Context(), conn, *msg);
  }
  // The payloads of the messages sent so far, each checked to be a
  // "cloud.discover" message without an id.
  static std::vector<boost::json::object> Payloads(FakeConnection& conn) {
    std::vector<boost::json::object> out;
    for (const auto& text : conn.Sent()) {
      auto v = Json(text).as_object();
      if (v.if_contains("payload") == nullptr) continue;  // a filler of the test
      EXPECT_EQ(v["type"], "cloud.discover") << text;
      EXPECT_FALSE(v.contains("id")) << text;
      out.push_back(v["payload"].as_object());
    }
    return out;
  }

  halcyra::testing::ScopedHome home;
  std::shared_ptr<cloud::Service> service;
  std::shared_ptr<CloudDiscoveryHandler> handler;
  std::vector<std::shared_ptr<FakeConnection>> connections;
};

TEST(CloudDiscoverPayloadTest, TheRequestCopiesItsKeysAndAnAzureSubscription) {
  auto payload = CloudDiscoverPayload::Decode(
      Json(R"({"action":"start","key":"k","provider":"azure","ssoStartUrl":"https://s","profile":"p",)"
           R"("accountIds":["1","2"],"region":"r","allRegions":true,"projectId":"g","subscription":"sub-1",)"
           R"("accountId":"ignored"})")
          .as_object());
  ASSERT_TRUE(payload) << payload.error().message();
  auto r = payload->Request();
  EXPECT_EQ(r.provider, "azure");
  EXPECT_EQ(r.ssoStartUrl, "https://s");
  EXPECT_EQ(r.profile, "p");
  EXPECT_EQ(r.accountIds, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.region, "r");
  EXPECT_EQ(r.projectId, "g");
  EXPECT_EQ(r.subscription, "sub-1");
  EXPECT_EQ(r.accountId, "");
  EXPECT_FALSE(r.allRegions);
}

TEST_F(CloudDiscoveryHandlerTest, RefusedPayloadsSendNothing) {
  struct Case {
    std::string payload;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {R"("start")", "failed to unmarshal cloud.discover payload: "},
      {R"({"action":"start","accountIds":"123"})", "failed to unmarshal cloud.discover payload: "},
      {R"({"action":"start","allRegions":"yes"})", "failed to unmarshal cloud.discover payload: "},
      {R"({"action":"Start","provider":"aws"})", "unknown action: Start"},
      {R"({"action":""})", "unknown action: "},
  };
  auto conn = Connect();
  for (const auto& c : cases) {
    auto st = Send(conn, c.payload);
    ASSERT_FALSE(st) << c.payload;
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << c.payload << ": " << st.error().message();
  }
  // A stop of a key without a stream, twice, does nothing either.
  EXPECT_TRUE(Send(conn, R"({"action":"stop","key":"none"})"));
  EXPECT_TRUE(Send(conn, R"({"action":"stop","key":"none"})"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(conn->Sent().empty());
  EXPECT_EQ(handler->ActiveStreams(), 0u);
}

TEST_F(CloudDiscoveryHandlerTest, AnUnknownProviderSendsOneError) {
  auto conn = Connect();
  ASSERT_TRUE(Send(conn, R"({"action":"start","key":"","provider":"AWS","allRegions":true})"));
  ASSERT_TRUE(WaitFor([&] { return handler->ActiveStreams() == 0; }));
  std::this_thread::sleep_for(100ms);
  auto payloads = Payloads(*conn);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], Json(R"({"type":"error","error":"unsupported provider: AWS"})").as_object());
}

TEST_F(CloudDiscoveryHandlerTest, TheLastEventWaitsForAClientThatStoppedReading) {
  struct Case {
    std::string name;
    std::string payload;
    std::string last;  // type of the last event
  };
  const std::vector<Case> cases = {
      {"error", R"({"action":"start","key":"k","provider":"nope"})", "error"},
      // A profile without configuration: progress over every region, then complete.
      {"complete", R"({"action":"start","key":"k","provider":"aws","profile":"missing"})", "complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ConnectionConfig config;
    config.send_channel_size = 1;
    auto conn = Connect(config);
    conn->SetStalled(true);
    ASSERT_TRUE(conn->Send(std::string(R"({"type":"filler"})")));  // the queue is full now
    ASSERT_TRUE(Send(conn, c.payload));
    // The stream keeps offering its last event.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handler->ActiveStreams(), 1u);
    EXPECT_TRUE(conn->Sent().empty());
    conn->SetStalled(false);
    ASSERT_TRUE(WaitFor([&] { return handler->ActiveStreams() == 0; }));
    auto payloads = Payloads(*conn);
    ASSERT_EQ(payloads.size(), 1u) << conn->Sent().size();
    EXPECT_EQ(payloads[0]["type"], boost::json::value(c.last));
  }
}

TEST_F(CloudDiscoveryHandlerTest, AClosedConnectionEndsTheRetry) {
  core::ConnectionConfig config;
  config.send_channel_size = 1;
  auto conn = Connect(config);
  conn->SetStalled(true);
  ASSERT_TRUE(conn->Send(std::string(R"({"type":"filler"})")));
  ASSERT_TRUE(Send(conn, R"({"action":"start","key":"k","provider":"nope"})"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(conn->Close());
  // The forwarding gave up: a new start with the key does not wait for ever.
  ASSERT_TRUE(WaitFor([&] { return handler->ActiveStreams() == 0; }, 2s));
}

}  // namespace
}  // namespace halcyra::websocket::handlers
