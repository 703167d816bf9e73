// Virtual-cluster routes: the 400, 404 and 500 answers over a stand-in
// access object (body and parameter failures, the not-ready prefix, ids
// taken whole from the catch-all), then end to end over a fake host whose
// virtual cluster runs on a second fake API server: list, connect, a second
// connect, the namespaces of the virtual cluster through the cluster routes
// by its id, disconnect, and a Secret that is missing.
#include <mutex>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/cluster_list_handlers.h"
#include "api/handler.h"
#include "api_fixtures.h"
#include "cache/cache.h"
#include "k8s/vcluster_fixture.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::Json;
using testing::Reply;
using testing::Serve;

// Answers with what the test sets; records the calls.
class StandInVClusters : public k8s::Interface {
 public:
  Result<k8s::ClusterStatus> GetClusterStatus(const Context&, const std::string& c) override {
    return k8s::ClusterStatus{.name = c};
  }
  Result<std::vector<k8s::ClusterInfo>> ListClusters() override { return std::vector<k8s::ClusterInfo>{}; }
  // The call is recorded before the error is returned, so a failed list shows up in calls too. The
  // successful answer is an empty vector, which the route must turn into an empty JSON array and
  // not null.
  Result<std::vector<k8s::VClusterInfo>> ListVClusters(const std::string& host) override {
    Record("list " + host);
    if (!list_error.empty()) return Fail(list_error);
    return std::vector<k8s::VClusterInfo>{};
  }
  // The id comes from the same MakeVClusterID that the program uses, built from the three parts
  // the route passed in. The port is the constant 40001, so a test can compare the whole connect
  // reply as text.
  Result<k8s::VClusterConnection> ConnectVCluster(const std::string& host, const std::string& ns,
                                                  const std::string& name) override {
    Record(fmt::format("connect {} {} {}", host, ns, name));
    if (!connect_error.empty()) return Fail(connect_error);
    return k8s::VClusterConnection{.id = k8s::MakeVClusterID(host, ns, name),
                                   .host = host,
                                   .namespace_ = ns,
                                   .name = name,
                                   .local_port = 40001};
  }
  // Succeeds for whatever id it gets, so the reply says nothing about how the id was parsed. A
  // test has to look in calls to see the exact string that arrived.
  Status DisconnectVCluster(const std::string& id) override {
    Record("disconnect " + id);
    return {};
  }
  // Takes the lock for the append alone. The tests read and clear calls without it, which works
  // because they do so after Serve has returned and no request is running.
  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }

  std::mutex mu;
  std::vector<std::string> calls;
  // An empty string means the call succeeds. Both stay set until a test overwrites them, so a
  // value from one request carries over to the next.
  std::string list_error, connect_error;
};

struct VClusterRoutesOverAStandIn : ::testing::Test {
  // The members below are initialised before this body runs, so access already exists when the
  // handler takes it. The test keeps its own pointer to the same object and changes its answers
  // between requests.
  VClusterRoutesOverAStandIn() {
    handler = Handler::FromParts({.k8s = access});
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(engine, method, "/api/v1" + target, body);
  }
  std::shared_ptr<StandInVClusters> access = std::make_shared<StandInVClusters>();
  std::shared_ptr<Handler> handler;
  http::Engine engine;
};

TEST_F(VClusterRoutesOverAStandIn, AnswersOfEveryFailure) {
  struct Case {
    // Aggregate order matters here: the two error strings sit between the request body and the
    // status, and a row that needs neither must still give both as empty.
    std::string name, method, target, body, list_error, connect_error;
    int status;
    std::string error;  // empty: a success
  } cases[] = {
      {"list without cluster", "GET", "/cluster/vclusters", "", "", "", 400, "cluster parameter is required"},
      {"list failing", "GET", "/cluster/vclusters?cluster=h", "", "list vclusters: sts=a deploy=b", "", 500,
       "list vclusters: list vclusters: sts=a deploy=b"},
      {"list", "GET", "/cluster/vclusters?cluster=h", "", "", "", 200, ""},
      {"connect without a body", "POST", "/cluster/vclusters/connect", "", "", "", 400, "invalid request: EOF"},
      {"connect without name", "POST", "/cluster/vclusters/connect", R"({"host":"h","namespace":"n"})", "", "", 400,
       "invalid request: Key: 'VClusterConnectRequest.Name' Error:Field validation for 'Name' failed on the "
       "'required' tag"},
      {"connect with an empty name", "POST", "/cluster/vclusters/connect", R"({"host":"h","namespace":"n","name":""})",
       "", "", 400,
       "invalid request: Key: 'VClusterConnectRequest.Name' Error:Field validation for 'Name' failed on the "
       "'required' tag"},
      {"connect with a number", "POST", "/cluster/vclusters/connect", R"({"host":1})", "", "", 400,
       "invalid request: json: cannot unmarshal number 1 into field VClusterConnectRequest.host of type string"},
      {"connect not ready", "POST", "/cluster/vclusters/connect", R"({"host":"h","namespace":"n","name":"v"})", "",
       "vcluster_not_ready: timeout waiting for vcluster vcluster:h:n:v to be healthy: vc-v secret not found", 404,
       "vcluster_not_ready: timeout waiting for vcluster vcluster:h:n:v to be healthy: vc-v secret not found"},
      {"connect failing otherwise", "POST", "/cluster/vclusters/connect", R"({"host":"h","namespace":"n","name":"v"})",
       "", "something else", 500, "something else"},
      {"disconnect without id", "DELETE", "/cluster/vclusters/", "", "", "", 400, "id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both errors are assigned for each row, the empty ones included, so a row can't inherit the
    // failure of the one before it.
    access->list_error = c.list_error;
    access->connect_error = c.connect_error;
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      // The whole object is compared, so a reply with a second key beside "error" would fail as
      // well. Rows with an empty error check the status alone; the success bodies are compared
      // after the loop.
      EXPECT_EQ(Json(r.body), (json::value{{"error", c.error}})) << r.body;
    }
  }
  // This request and the connect below need both error strings to be empty. They are, because the
  // last row of the table sets them so; a row with an error added at the end would make these two
  // fail.
  EXPECT_EQ(Json(Call("GET", "/cluster/vclusters?cluster=h").body), json::parse(R"({"vclusters":[]})"));
  // The host holds a colon itself. The id joins the parts without escaping, so "a:b", "n" and "v"
  // give "vcluster:a:b:n:v", while the host field of the reply still carries "a:b" unsplit.
  Reply ok = Call("POST", "/cluster/vclusters/connect", R"({"host":"a:b","namespace":"n","name":"v"})");
  EXPECT_EQ(ok.status, 200);
  // Compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(ok.body, R"({"id":"vcluster:a:b:n:v","host":"a:b","namespace":"n","name":"v","localPort":40001})");
}

// An id can hold slashes, as the cluster name in an EKS ARN does, so a route parameter that ends
// at the next slash would cut it at "cluster". In "//lead" the first slash belongs to the route
// and the second to the id, which gives "/lead".
TEST_F(VClusterRoutesOverAStandIn, DisconnectTakesTheIdWhole) {
  for (const auto& [target, id] : std::vector<std::pair<std::string, std::string>>{
           {"/cluster/vclusters/vcluster:h:ns:n", "vcluster:h:ns:n"},
           {"/cluster/vclusters/vcluster:arn:aws:eks:x:1:cluster/prod:ns:n", "vcluster:arn:aws:eks:x:1:cluster/prod:ns:n"},
           {"/cluster/vclusters//lead", "/lead"},
       }) {
    SCOPED_TRACE(target);
    // Cleared for each target, so the matcher below sees exactly one call and would notice a
    // second disconnect.
    access->calls.clear();
    Reply r = Call("DELETE", target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json(r.body), json::parse(R"({"success":true})"));
    EXPECT_THAT(access->calls, ElementsAre("disconnect " + id));
  }
}

TEST(VClusterRoutesEndToEnd, ListConnectUseAndDisconnect) {
  k8s::testutil::VClusterFixture f;
  f.AddVCluster("team-a", "vc1");
  auto handler = Handler::FromParts({.k8s = f.access});
  auto cache = cache::New(std::chrono::minutes(5), cache::Duration(0));
  // Both sets of routes share f.access. A connection made through the vcluster routes is therefore
  // known to the cluster routes, which is what lets the namespaces request below use the virtual
  // cluster's id as its cluster.
  ClusterListHandlers cluster_routes({handler, f.access, cache, nullptr});
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1"));
  cluster_routes.RegisterRoutes(engine.Group("/api/v1"));

  Reply list = Serve(engine, "GET", "/api/v1/cluster/vclusters?cluster=host");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Json(list.body),
            json::parse(R"({"vclusters":[{"name":"vc1","namespace":"team-a","phase":"Ready","ready":true}]})"));

  Reply conn = Serve(engine, "POST", "/api/v1/cluster/vclusters/connect",
                     R"({"host":"host","namespace":"team-a","name":"vc1"})");
  ASSERT_EQ(conn.status, 200) << conn.body;
  json::value reply = Json(conn.body);
  EXPECT_EQ(reply.at("id"), "vcluster:host:team-a:vc1");
  // The port is chosen while the test runs, so it can only be checked for being positive here; the
  // second connect then compares it exactly.
  int64_t port = reply.at("localPort").as_int64();
  EXPECT_GT(port, 0);
  Reply again = Serve(engine, "POST", "/api/v1/cluster/vclusters/connect",
                      R"({"host":"host","namespace":"team-a","name":"vc1"})");
  // The second reply equals the first as a whole, localPort included: connecting again hands back
  // the connection that is already there.
  EXPECT_EQ(Json(again.body), reply);

  // Served by the virtual cluster, not by the host.
  ASSERT_TRUE(f.vc.store().Put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "only-in-vc"}}}}));
  Reply namespaces = Serve(engine, "GET", "/api/v1/cluster/namespaces?cluster=vcluster:host:team-a:vc1");
  ASSERT_EQ(namespaces.status, 200) << namespaces.body;
  json::array want;
  // The expected names are read from the virtual cluster's own store. The check for "only-in-vc"
  // proves that this list holds the marker, so the comparison after it can't pass on the host's
  // namespaces.
  for (const auto& ns : k8s::testutil::VcNamespaces(f.vc)) want.emplace_back(ns);
  EXPECT_THAT(want, ::testing::Contains("only-in-vc"));
  EXPECT_EQ(Json(namespaces.body), (json::value{{"namespaces", want}})) << namespaces.body;

  Reply gone = Serve(engine, "DELETE", "/api/v1/cluster/vclusters/vcluster:host:team-a:vc1");
  EXPECT_EQ(gone.status, 200) << gone.body;
  // The 200 alone would not show that anything was stopped. The lookup by id must come back empty
  // after the disconnect.
  EXPECT_FALSE(f.access->GetVClusterSupervisor("vcluster:host:team-a:vc1"));
  // No connection with this id was ever made, yet the answer is 200. Disconnect is idempotent for
  // the caller, so repeating it is no error.
  Reply unknown = Serve(engine, "DELETE", "/api/v1/cluster/vclusters/vcluster:host:team-a:never");
  EXPECT_EQ(unknown.status, 200) << unknown.body;

  // A missing Secret: 404 once the wait is over, with the supervisor's detail.
  k8s::VClusterSettings settings = k8s::testutil::FastSettings();
  // A connect with no Secret to find lasts as long as this wait, so it is cut to 300 ms to keep
  // the test short.
  settings.connect_wait = std::chrono::milliseconds(300);
  // A fresh fixture on which AddVCluster is not called, so there is no Secret vc-vc9 to find. It
  // gets its own handler and engine because the routes of the first engine are bound to the first
  // fixture.
  k8s::testutil::VClusterFixture bare(settings);
  auto bare_handler = Handler::FromParts({.k8s = bare.access});
  http::Engine bare_engine;
  bare_handler->RegisterRoutes(bare_engine.Group("/api/v1"));
  Reply missing = Serve(bare_engine, "POST", "/api/v1/cluster/vclusters/connect",
                        R"({"host":"host","namespace":"team-a","name":"vc9"})");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_THAT(std::string(Json(missing.body).at("error").as_string()), StartsWith("vcluster_not_ready: "));
  EXPECT_THAT(std::string(Json(missing.body).at("error").as_string()),
              ::testing::EndsWith("vc-vc9 secret not found"));
}

}  // namespace
}  // namespace halcyra::api
