// Our client against the real kube-apiserver: HTTP/2 streams multiplexed on
// one connection (the loopback test server speaks HTTP/1.1 only), and the
// Status texts and classifications of the real server.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kube/rest/client.h"
#include "kube/rest/discovery.h"
#include "kube/rest/watch.h"
#include "support/real_apiserver.h"

namespace halcyra::kube {
namespace {

namespace json = boost::json;
using halcyra::testing::RealApiServer;

// One server is shared by all tests of the suite, so objects a test creates stay visible to the
// others until deleted. The engine belongs to the fixture object, which gtest makes anew for each
// test, so its connection count covers one test only.
class RealApiServerClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    REAL_APISERVER_OR_SKIP();
    server_ = new RealApiServer();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, and with it each use of server_, which is
    // null when the suite's setup ended before creating it.
    if (server_ == nullptr || !server_->ok()) GTEST_SKIP() << "no real API server (see above)";
  }

  // The CA is passed as the file's contents, not as its path. The token is the only thing that
  // differs between callers, so it alone decides who the server sees.
  RestConfig Config(const std::string& token) const {
    std::ifstream in(server_->ca_file());
    std::stringstream ca;
    ca << in.rdbuf();
    RestConfig c;
    c.host = server_->server();
    c.ca_data = ca.str();
    c.bearer_token = token;
    return c;
  }

  // The client gets a plain pointer to the fixture's engine and doesn't own it. Clients are held
  // by the test bodies, so they are gone before the fixture destroys the engine.
  std::shared_ptr<Client> Connect(const std::string& token) {
    ClientOptions opts;
    opts.engine = engine_.get();
    auto c = Client::New(Config(token), opts);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  static RealApiServer* server_;
  std::unique_ptr<CurlEngine> engine_ = CurlEngine::New();
};

RealApiServer* RealApiServerClientTest::server_ = nullptr;

// Three watches stay open while an ordinary request completes, all on a single connection. With
// HTTP/1.1 each open watch would occupy its connection and the count would rise.
TEST_F(RealApiServerClientTest, StreamsShareOneHttp2Connection) {
  auto transport = ClusterTransport::New(Config(server_->admin_token()), TransportOptions{.engine = engine_.get()});
  ASSERT_TRUE(transport);
  // Holding the streams here keeps them open together. If each were dropped after its checks, one
  // connection could serve them in turn and the count would prove nothing about multiplexing.
  std::vector<std::unique_ptr<ResponseStream>> watches;
  for (const char* resource : {"configmaps", "secrets", "services"}) {
    auto w = (*transport)->Open(Context::Background(),
                                HttpRequest{.url = fmt::format("/api/v1/namespaces/default/{}?watch=true", resource)});
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ((*w)->status(), 200);
    EXPECT_EQ((*w)->http_version(), "2");
    watches.push_back(std::move(*w));
  }
  auto version = (*transport)->Do(Context::Background(), HttpRequest{.url = "/version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  // One connection for all four requests: the three watches and /version.
  EXPECT_EQ(engine_->connections_opened(), 1u);
}

// The order matters: the list supplies the resource version, the watch starts from it, and only
// then is the map created, so its event cannot fall before the watch.
TEST_F(RealApiServerClientTest, CreateWatchAndTheRealStatusTexts) {
  TypedClient typed(Connect(server_->admin_token()));
  auto cms = typed.ConfigMaps("default");
  // The 30 seconds cover all calls made with this context together, and they also bound the event
  // loop below.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));

  auto missing = cms.Get(ctx, "no-such-map");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "configmaps \"no-such-map\" not found");
  EXPECT_TRUE(IsNotFound(missing.error()));

  auto list = cms.List(ctx);
  ASSERT_TRUE(list) << list.error().message();
  auto watch = cms.Watch(ctx, WatchOptions{.resource_version = list->resource_version, .allow_bookmarks = true});
  ASSERT_TRUE(watch) << watch.error().message();

  json::value cm = json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"k8srest-probe"},"data":{"a":"1"}})");
  auto created = cms.Create(ctx, cm);
  ASSERT_TRUE(created) << created.error().message();
  auto again = cms.Create(ctx, cm);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  EXPECT_EQ(again.error().message(), "configmaps \"k8srest-probe\" already exists");

  json::value stale = *created;
  // The API server takes an update only if the resource version sent is the object's current one.
  // An old version in an otherwise unchanged copy therefore gives a conflict.
  stale.at("metadata").as_object()["resourceVersion"] = "1";
  auto conflict = cms.Update(ctx, stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));

  bool seen = false;
  // Events for other config maps and bookmarks may arrive first and are passed over.
  while (!seen) {
    auto ev = (*watch)->Next(ctx);
    ASSERT_TRUE(ev && *ev) << (ev ? "end of stream" : ev.error().message());
    // The type is tested before the name because `at` throws on a missing key, and a bookmark's
    // object has no name.
    seen = (*ev)->type == EventType::kAdded && (*ev)->object.at("metadata").at("name") == "k8srest-probe";
  }
  (*watch)->Stop();
  // The server outlives this test, so the map is removed again.
  ASSERT_TRUE(cms.Delete(ctx, "k8srest-probe", DeleteOptions{.grace_period_seconds = 0}));
}

// An unknown token fails authentication and gives Unauthorized, while the restricted token is
// recognised but may not list pods and gives Forbidden.
TEST_F(RealApiServerClientTest, RefusedCredentialsAndDiscovery) {
  auto anonymous = TypedClient(Connect("not-a-token")).Pods("default").List(Context::Background());
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(IsUnauthorized(anonymous.error()));
  EXPECT_EQ(anonymous.error().message(), "Unauthorized");

  auto restricted = TypedClient(Connect(server_->restricted_token())).Pods("default").List(Context::Background());
  ASSERT_FALSE(restricted);
  EXPECT_TRUE(IsForbidden(restricted.error()));
  // Only a fragment is compared, since the full text also names the user and the namespace.
  EXPECT_NE(restricted.error().message().find("pods is forbidden"), std::string::npos) << restricted.error().message();

  auto discovery = DiscoveryClient(Connect(server_->admin_token())).ServerGroupsAndResources(Context::Background());
  ASSERT_TRUE(discovery) << discovery.error().message();
  // The streamed message is evaluated only if the expectation fails, that is, when there is a
  // partial error to read.
  EXPECT_FALSE(discovery->PartialError()) << discovery->PartialError()->message();
  bool deployments = false;
  for (const auto& list : discovery->resources) {
    if (list.group_version != "apps/v1") continue;
    for (const auto& r : list.list.at("resources").as_array()) deployments |= r.at("name") == "deployments";
  }
  EXPECT_TRUE(deployments);
}

}  // namespace
}  // namespace halcyra::kube
