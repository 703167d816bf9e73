// The Mimir settings, tenant and Service routes and the install route over
// the fake API server, with the store and the start-up lookups wired as
// the entry wires them: the settings cases (absent, null, "", {} with and
// without a row), the candidate ranking and ports, the stored choice and
// tenant taking effect on the next query (which door of the Mimir stand-in
// served, and with which tenant header), tenants and Services of a cluster
// without Mimir and of an unreachable one, and the install refusals.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api_fixtures.h"
#include "app/app.h"
#include "db/database.h"
#include "metrics/mimir_fixture.h"
#include "support/prometheus_peer.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using halcyra::testing::MimirStandIn;
using halcyra::testing::PrometheusPeer;
using testing::Json;
using testing::Serve;

// Fixture for the Mimir routes. One real Prometheus is started per suite and shared through the
// static pointers, while the fake cluster, cache, store, handler and engine are made anew for each
// test. A test that needs Mimir calls WithMimir() and skips when it returns false; the others run
// without Prometheus.
class MimirRoutesTest : public ::testing::Test {
 protected:
  // Without Prometheus both pointers stay null, which WithMimir() reads as "no Mimir". With it,
  // the text returned by Start() is kept, and an empty text means that it started.
  static void SetUpTestSuite() {
    if (!PrometheusPeer::Available()) return;
    PrometheusPeer::Options options;
    // The same path ends the Service URL that the ranking test expects.
    options.route_prefix = "/prometheus";
    peer_ = new PrometheusPeer(options);
    start_error_ = new std::string(peer_->Start());
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete start_error_;
    peer_ = nullptr;
    start_error_ = nullptr;
  }
  // The store is opened before the handler is made, because the handler takes a share of it and
  // the two lookups need it to find stored settings.
  void SetUp() override {
    auto opened = db::Open(c.home.path() + "/.halcyra");
    // ASSERT_TRUE leaves SetUp here when the open fails, so *opened is read only on success. The
    // store and handler are then still null, a state TearDown has to cope with.
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
    handler = Handler::FromParts({.k8s = c.access, .cache = cache, .db = store});
    // The lookups live inside the handler's metrics part. Capturing a weak pointer keeps them from
    // holding the store alive by themselves.
    std::weak_ptr<db::DB> weak = store;
    handler->metrics()->SetMimirTenantLookup([weak](const std::string& cl) { return app::lookupMimirTenant(weak, cl); });
    handler->metrics()->SetMimirServiceLookup(
        [weak](const std::string& cl) { return app::lookupMimirService(weak, cl); });
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  // The fixture gives up its handler before the store is closed. The null check covers a SetUp
  // that stopped at a failed open.
  void TearDown() override {
    handler.reset();
    if (store) store->Close();
  }
  // The stand-in in front of the real Prometheus for tenant team-a, and the
  // Mimir objects in the fake.
  bool WithMimir() {
    // peer_ and start_error_ are set together, so testing peer_ first makes it valid to
    // dereference start_error_.
    if (!peer_ || !start_error_->empty()) return false;
    mimir = std::make_unique<MimirStandIn>(std::map<std::string, int>{{"team-a", peer_->port()}},
                                           std::vector<std::string>{"team-a"});
    metrics::fixture::AddMimir(c.server, *mimir);
    return true;
  }
  // The body goes out as raw text, so a test can also send an empty or wrongly typed one.
  testing::Reply Put(const std::string& body, const std::string& cluster = "fake") {
    return Serve(engine, "PUT", "/api/v1/metrics/settings?cluster=" + cluster, body);
  }
  // The request is the same text each time. A different door or tenant header between two calls
  // therefore comes from the stored settings and not from the query.
  testing::Reply Query() {
    return Serve(engine, "POST", "/api/v1/metrics/pods/shop/web-1?cluster=fake",
                 R"({"metricType":"memory","timeRange":"15m","provider":"mimir"})");
  }

  static inline PrometheusPeer* peer_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  k8s::testutil::FakeCluster c;
  std::shared_ptr<cache::Cache> cache = cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0));
  std::shared_ptr<db::DB> store;
  std::shared_ptr<Handler> handler;
  http::Engine engine;
  std::unique_ptr<MimirStandIn> mimir;
};

// The steps run in order against one cluster row, so each expectation builds on what the earlier
// bodies stored. Moving or removing a step changes what the later ones must expect.
TEST_F(MimirRoutesTest, SettingsReadAndWrite) {
  // Without a row the GET still answers with an empty mimirTenant, while the PUT of {} below
  // answers with the cluster name alone.
  auto none = Serve(engine, "GET", "/api/v1/metrics/settings?cluster=fake");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"clusterName":"fake","mimirTenant":""})");
  auto empty_put = Put("{}");  // no row, nothing given
  EXPECT_EQ(empty_put.status, 200);
  EXPECT_EQ(empty_put.body, R"({"clusterName":"fake"})");

  // tenant, service and ns describe the whole row after the step, not just the fields named in its
  // body. For a 400 they are not compared.
  struct Step {
    const char* body;
    int status;
    const char* tenant;
    const char* service;
    const char* ns;
  };
  const Step steps[] = {
      {R"({"mimirService":"gw","mimirNamespace":"mon","mimirTenant":"t1"})", 200, "t1", "gw", "mon"},
      {R"({"mimirNamespace":"obs"})", 200, "t1", "", "obs"},  // one of the two clears the other
      {R"({"mimirService":"gw"})", 200, "t1", "gw", ""},
      {R"({"mimirTenant":null,"mimirService":null})", 200, "t1", "gw", ""},  // null is not given
      {"{}", 200, "t1", "gw", ""},
      {R"({"mimirTenant":""})", 200, "", "gw", ""},  // the empty text is stored
      {R"({"mimirTenant":5})", 400, "", "gw", ""},
      {"", 400, "", "gw", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    // The keys are set again in each round because an accepted PUT removes the first two. Set once
    // before the loop, they would already be gone in the second round and the checks for removal
    // would prove nothing.
    cache->Set("metrics:x", 1, std::chrono::minutes(1));
    cache->Set("mimir-info:other", 1, std::chrono::minutes(1));
    cache->Set("prometheus-info:fake", 1, std::chrono::minutes(1));
    auto r = Put(s.body);
    ASSERT_EQ(r.status, s.status) << r.body;
    if (s.status == 400) {
      EXPECT_TRUE(Json(r.body).at("error").as_string().starts_with("invalid request body: ")) << r.body;
      EXPECT_TRUE(cache->Get<int>("metrics:x"));  // a refused body clears nothing
      continue;
    }
    auto row = Json(r.body).as_object();
    EXPECT_EQ(row.at("clusterName"), "fake");
    EXPECT_EQ(row.at("mimirTenant"), s.tenant);
    EXPECT_EQ(row.at("mimirService"), s.service);
    EXPECT_EQ(row.at("mimirNamespace"), s.ns);
    // These two keys mark a stored row; the reply to {} without a row had neither.
    EXPECT_TRUE(row.contains("id") && row.contains("updatedAt"));
    // The mimir-info key names another cluster than the one written and must go all the same,
    // while the prometheus-info key of the written cluster stays.
    EXPECT_FALSE(cache->Get<int>("metrics:x"));
    EXPECT_FALSE(cache->Get<int>("mimir-info:other"));
    EXPECT_TRUE(cache->Get<int>("prometheus-info:fake"));
    auto got = Serve(engine, "GET", "/api/v1/metrics/settings?cluster=fake");
    // The whole text is compared, updatedAt included, so reading the settings must neither change
    // the row nor format it differently from the PUT.
    EXPECT_EQ(got.body, r.body);
  }
  for (const char* target : {"/api/v1/metrics/settings", "/api/v1/metrics/tenants", "/api/v1/metrics/mimir-services"}) {
    auto r = Serve(engine, "GET", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"cluster parameter is required"})");
  }
}

// The listing is checked first, for its order, ports and URL. Then settings are stored one after
// another, and the door that served the following query shows which Service was chosen.
TEST_F(MimirRoutesTest, RankingPortsAndTheStoredChoiceDecideWhichServiceServes) {
  if (!WithMimir()) GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh)";
  auto services = Serve(engine, "GET", "/api/v1/metrics/mimir-services?cluster=fake");
  ASSERT_EQ(services.status, 200);
  std::vector<std::pair<std::string, int64_t>> ranked;
  // The parsed reply needs a name of its own: looping straight over Json(...).at("services") would
  // walk an array inside a temporary that is already destroyed.
  json::value listed = Json(services.body);
  for (const auto& s : listed.at("services").as_array()) {
    ranked.emplace_back(s.at("service").as_string(), s.at("port").as_int64());
    EXPECT_EQ(s.at("type"), "mimir");
    EXPECT_EQ(s.at("namespace"), "mimir");
  }
  // Compared as a sequence, so the order counts as the rank. Mimir-Nginx leads although its port
  // is 0, and it is the one that serves below when no stored Service matches.
  EXPECT_EQ(ranked, (std::vector<std::pair<std::string, int64_t>>{
                        {"Mimir-Nginx", 0}, {"mimir-gateway", 9095}, {"mimir-query-frontend", 8080},
                        {"grafana-mimir-distributor", 8080}}));
  // Index 1 is mimir-gateway in the ranking above, and its port 9095 appears again in the URL.
  EXPECT_EQ(Json(services.body).at("services").at(1).at("url"),
            "http://mimir-gateway.mimir.svc.cluster.local:9095/prometheus");

  // Door i serves the i-th Service of the fixture's listing.
  enum Door { kDistributor = 0, kQueryFrontend = 1, kGateway = 2, kNginx = 3 };
  struct Row {
    const char* settings;
    int door;
  };
  // The rows share one stored row. The tenant is given once and stays, while a Service sent
  // without a namespace clears the stored one. In the fourth row the gateway exists in namespace
  // mimir but "other" is stored, so nothing matches and door 3 serves. The last row picks the
  // lowest-ranked candidate, which shows that a matching choice beats the rank.
  const Row rows[] = {
      {R"({"mimirTenant":"team-a"})", kNginx},  // no stored Service: the best-ranked
      {R"({"mimirService":"mimir-query-frontend"})", kQueryFrontend},  // empty namespace: any
      {R"({"mimirService":"mimir-gateway","mimirNamespace":"mimir"})", kGateway},
      {R"({"mimirService":"mimir-gateway","mimirNamespace":"other"})", kNginx},
      {R"({"mimirService":"metrics-proxy"})", kNginx},  // not a candidate: ignored
      {R"({"mimirService":"grafana-mimir-distributor"})", kDistributor},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    ASSERT_EQ(Put(row.settings).status, 200);
    auto r = Query();
    ASSERT_EQ(r.status, 200) << r.body;
    json::array values = Json(r.body).at("values").as_array();
    ASSERT_FALSE(values.empty());
    for (const auto& v : values) EXPECT_EQ(v.to_number<double>(), 268435456);
    EXPECT_EQ(Json(r.body).at("labels").at(0).as_string().size(), 5u);
    EXPECT_EQ(metrics::fixture::LastDoor(*mimir), row.door);
    // The last request must still carry team-a, even in rows whose body names no tenant.
    EXPECT_EQ(mimir->seen().back().tenant, "team-a");
  }
  // {"mimirTenant": ""}: no tenant header, which Mimir refuses.
  ASSERT_EQ(Put(R"({"mimirTenant":""})").status, 200);
  auto anonymous = Query();
  EXPECT_EQ(anonymous.status, 500);
  EXPECT_EQ(anonymous.body, R"({"error":"failed to query metrics: mimir returned http 401: Unauthorized"})");
  EXPECT_FALSE(mimir->seen().back().has_tenant);

  auto tenants = Serve(engine, "GET", "/api/v1/metrics/tenants?cluster=fake&hint=nobody&hint=team-a");
  ASSERT_EQ(tenants.status, 200);
  EXPECT_EQ(tenants.body, R"({"tenants":["team-a"]})");
}

// Failures here answer with status 200, an error text and an empty list, so a client has to look
// at the body and not at the status.
TEST_F(MimirRoutesTest, ClustersWithoutMimirOrUnreachable) {
  // Before any connection to the API server exists.
  ASSERT_TRUE(c.server.SetRefuseConnections(true));
  auto refused = Serve(engine, "GET", "/api/v1/metrics/mimir-services?cluster=fake");
  EXPECT_EQ(refused.status, 200);
  ASSERT_TRUE(Json(refused.body).as_object().contains("error")) << refused.body;
  EXPECT_TRUE(Json(refused.body).at("error").as_string().starts_with("failed to list services: ")) << refused.body;
  EXPECT_TRUE(Json(refused.body).at("services").as_array().empty());
  // The later mimir-services case for the same cluster expects an empty list without an error, so
  // the refused listing must not be remembered once connections work again.
  ASSERT_TRUE(c.server.SetRefuseConnections(false));
  struct Case {
    const char* target;
    // A prefix is enough where the error goes on with a text from further down. A complete reply
    // also fits, being its own prefix.
    const char* prefix;  // of the reply
  };
  // For the unknown cluster "nope" the two routes differ: tenants reports just that Mimir was not
  // detected, while mimir-services passes on why the client could not be had.
  const Case cases[] = {
      {"/api/v1/metrics/tenants?cluster=fake&hint=a&hint=b",
       R"({"error":"mimir not detected in cluster","tenants":[]})"},
      {"/api/v1/metrics/mimir-services?cluster=fake", R"({"services":[]})"},
      // A failed detection is no detection.
      {"/api/v1/metrics/tenants?cluster=nope", R"({"error":"mimir not detected in cluster","tenants":[]})"},
      {"/api/v1/metrics/mimir-services?cluster=nope", R"({"error":"failed to get cluster client: )"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.target);
    auto r = Serve(engine, "GET", cs.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with(cs.prefix)) << r.body;
    auto body = Json(r.body).as_object();
    // A reply carries one list or the other. at() throws when neither key is there, so a reply
    // without a list fails the test as well.
    EXPECT_TRUE(body.contains("tenants") ? body.at("tenants").as_array().empty() : body.at("services").as_array().empty());
  }
}

TEST_F(MimirRoutesTest, InstallRefusalsAndBodies) {
  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* reply;
  };
  // The first two bodies pass validation and fail in the install itself, hence 500; the first of
  // them also shows that the namespace may be left out. The last two are refused earlier with 400,
  // for a missing provider and a missing cluster parameter.
  const Case cases[] = {
      {"/api/v1/metrics/install?cluster=fake", R"({"provider":"mimir"})", 500,
       R"({"error":"failed to install metrics provider: mimir installation is not supported - please install via Helm chart: helm install mimir grafana/mimir-distributed"})"},
      {"/api/v1/metrics/install?cluster=fake", R"({"provider":"nope","namespace":"x"})", 500,
       R"({"error":"failed to install metrics provider: provider nope not registered"})"},
      {"/api/v1/metrics/install?cluster=fake", R"({"namespace":"x"})", 400,
       R"({"error":"invalid request body: Key: 'InstallRequest.Provider' Error:Field validation for 'Provider' failed on the 'required' tag"})"},
      {"/api/v1/metrics/install", R"({"provider":"mimir"})", 400, R"({"error":"cluster parameter is required"})"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    auto r = Serve(engine, "POST", cs.target, cs.body);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(r.body, cs.reply);
  }
}

}  // namespace
}  // namespace halcyra::api
