// The Argo CD and Crossplane routes: 400 without a cluster on all twelve;
// detection, the category it opens and the counted rows; the empty answers
// of a cluster without Argo CD; the tree's 500 for a missing Application;
// the topology of an application whose destination is a virtual cluster
// (live objects read inside it, the destination found by its server
// without the default port); the actions through the fake Argo CD behind
// the service proxy (no body, no rollback body, hard=TRUE, the 503 login
// answer, appNamespace from the path); the Crossplane check's cache key and
// a trace.
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api_fixtures.h"
#include "argo/argo_fixtures.h"
#include "cache/cache.h"
#include "k8s/cluster_client_util.h"
#include "k8s/vcluster_fixture.h"
#include "support/fake_argocd.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using argo::testing::Application;
using argo::testing::Crd;
using ::testing::HasSubstr;
using testing::Json;
using testing::Reply;
using testing::Serve;

// Puts an engine, a handler and a cache over one cluster double, so that a test sends requests
// in-process and can also reach the cache behind the answers. State passes from request to request
// through that cache: after changing the cluster's store, a test deletes the entry concerned to
// get a fresh answer without waiting. The action tests add a fake Argo CD, reached through the
// fake API server's service proxy, and check both the reply and the request that arrived upstream.
// Their fixture must set up the proxy, the admin secret and the clock before the first request.
struct Routes {
  explicit Routes(std::shared_ptr<k8s::Interface> k8s)
      : cache(cache::New(std::chrono::minutes(5), cache::Duration(0))),
        handler(Handler::FromParts({.k8s = std::move(k8s), .cache = cache})) {
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  Reply Get(const std::string& target) { return Serve(engine, "GET", target); }
  Reply Post(const std::string& target, const std::string& body = "") { return Serve(engine, "POST", target, body); }

  // The order of these members matters. Members are initialized in the order declared, and the
  // initializer of handler copies this pointer, so cache has to come first. The engine exists by
  // the time the constructor's body registers the routes on it, and it is destroyed before the
  // handler.
  std::shared_ptr<cache::Cache> cache;
  std::shared_ptr<Handler> handler;
  http::Engine engine;
};

// Makes a cluster look as if Argo CD were installed: the three CRDs, the argocd namespace and the
// argocd-server service. ASSERT_TRUE needs a function returning void and leaves only that
// function, so a failed Put ends this helper while the calling test goes on.
void InstallArgo(fake::FakeApiServer& server) {
  for (const char* plural : {"applications", "applicationsets", "appprojects"}) {
    std::string kind = std::string(plural) == "applications" ? "Application"
                       : std::string(plural) == "applicationsets" ? "ApplicationSet"
                                                                  : "AppProject";
    ASSERT_TRUE(server.store().Put(Crd("argoproj.io", plural, kind)));
  }
  ASSERT_TRUE(server.store().Put(argo::testing::Namespace("argocd")));
  ASSERT_TRUE(server.store().Put(argo::testing::Service("argocd", "argocd-server")));
}

TEST(ArgoRoutes, EveryRouteNeedsTheCluster) {
  // NoCluster offers no working cluster, so the 400 answers below must come from the missing
  // parameter alone. The groups, names and namespaces in the paths are placeholders that match no
  // object.
  Routes r(std::make_shared<testing::NoCluster>());
  const std::vector<std::pair<std::string, std::string>> routes{
      {"GET", "/api/v1/cluster/crossplane/check/g/v1/k"},
      {"GET", "/api/v1/cluster/crossplane/trace/g/v1/k/ns/n"},
      {"GET", "/api/v1/cluster/argo/detect"},
      {"GET", "/api/v1/cluster/argo/destinations"},
      {"GET", "/api/v1/cluster/argo/stats"},
      {"GET", "/api/v1/cluster/argo/applications-summary"},
      {"GET", "/api/v1/cluster/argo/applications/ns/a/tree"},
      {"GET", "/api/v1/cluster/argo/applications/ns/a/topology"},
      {"GET", "/api/v1/cluster/argo/applications/ns/a/managed-resources"},
      {"POST", "/api/v1/cluster/argo/applications/ns/a/sync"},
      {"POST", "/api/v1/cluster/argo/applications/ns/a/refresh"},
      {"POST", "/api/v1/cluster/argo/applications/ns/a/rollback"},
  };
  for (const auto& [method, path] : routes) {
    Reply reply = Serve(r.engine, method, path);
    EXPECT_EQ(reply.status, 400) << method << " " << path;
    EXPECT_EQ(reply.body, R"({"error":"cluster parameter is required"})") << path;
  }
  // Clients that cannot be made: nothing installed, the lists empty.
  EXPECT_EQ(r.Get("/api/v1/cluster/argo/detect?cluster=x").body, R"({"detection":{"installed":false,"hasApi":false}})");
  EXPECT_EQ(r.Get("/api/v1/cluster/argo/applications-summary?cluster=x").body, R"({"items":[]})");
  EXPECT_EQ(Json(r.Get("/api/v1/cluster/argo/stats?cluster=x").body),
            json::parse(R"({"stats":{"total":0,"bySync":{},"byHealth":{},"byProject":{},"byNamespace":{},"syncing":0,"recentSync1h":0,"recentSync24h":0}})"));
  EXPECT_EQ(r.Get("/api/v1/cluster/argo/destinations?cluster=x").body, R"({"destinations":{"byName":{},"byServer":{}}})");
  // The list routes above turn an unusable cluster into an empty answer, but the tree of a single
  // application reports it as a 500.
  EXPECT_EQ(r.Get("/api/v1/cluster/argo/applications/_/a/tree?cluster=x").status, 500);
  // A group other than Crossplane's own on a cluster that cannot be
  // reached: false, cached under the empty group part.
  EXPECT_EQ(r.Get("/api/v1/cluster/crossplane/check/_/v1/widgets?cluster=x").body, R"({"isCrossplane":false})");
  // The underscore in the path becomes an empty group, hence the two colons in a row after x. The
  // answer was false, so this expectation is about the entry being present, not about the value it
  // holds.
  EXPECT_TRUE(r.cache->Get<bool>("crossplane-check:x::v1:widgets"));
}

TEST(ArgoRoutes, DetectionCategoryRowsListsAndTree) {
  k8s::testutil::FakeCluster c;
  Routes r(c.access);
  EXPECT_EQ(r.Get("/api/v1/cluster/argo/detect?cluster=fake").body, R"({"detection":{"installed":false,"hasApi":false}})");
  EXPECT_EQ(r.Get("/api/v1/cluster/argo/applications-summary?cluster=fake").body, R"({"items":[]})");
  // Asks again on each call, so the checks before and after the installation see the state of that
  // moment.
  auto categories = [&] { return r.Get("/api/v1/cluster/categories?cluster=fake").body; };
  EXPECT_THAT(categories(), ::testing::Not(HasSubstr(R"("argocd")")));

  InstallArgo(c.server);
  // The negative answer stays for 30 s.
  EXPECT_EQ(r.Get("/api/v1/cluster/argo/detect?cluster=fake").body, R"({"detection":{"installed":false,"hasApi":false}})");
  // Dropping the entry forces a new detection, which now finds what InstallArgo stored. Without
  // this the earlier negative answer would be served again.
  r.cache->Delete("argo-detect:fake");
  EXPECT_EQ(r.Get("/api/v1/cluster/argo/detect?cluster=fake").body,
            R"({"detection":{"installed":true,"namespace":"argocd","hasApi":true,"serverName":"argocd-server"}})");
  EXPECT_THAT(categories(), HasSubstr(R"("argocd")"));

  // The status holds only a health and no resources list. The stats and the tree below depend on
  // both facts.
  ASSERT_TRUE(c.server.store().Put(Application("argocd", "web", json::object{{"project", "p"}},
                                               json::object{{"health", json::object{{"status", "Degraded"}}}})));
  ASSERT_TRUE(c.server.store().Put(
      json::object{{"apiVersion", "argoproj.io/v1alpha1"}, {"kind", "AppProject"},
                   {"metadata", json::object{{"name", "p"}, {"namespace", "argocd"}}}}));
  // Comparing parsed values ignores the order of keys but not the order of rows. The expected rows
  // fit a byte-wise order of the kinds: the capital P of AppProject sorts before the small l of
  // Application. Ordered by name, applications would come first. A kind without objects keeps its
  // row with count 0.
  EXPECT_EQ(Json(r.Get("/api/v1/cluster/resources?cluster=fake&category=argocd").body),
            json::parse(R"({"resources":[
      {"name":"appprojects","group":"argoproj.io","version":"v1alpha1","kind":"AppProject","namespaced":true,"count":1},
      {"name":"applications","group":"argoproj.io","version":"v1alpha1","kind":"Application","namespaced":true,"count":1},
      {"name":"applicationsets","group":"argoproj.io","version":"v1alpha1","kind":"ApplicationSet","namespaced":true,"count":0}]})"));
  // With skipCounts the count key is left out altogether, so that a client can tell an uncounted
  // row from a row with 0.
  EXPECT_THAT(r.Get("/api/v1/cluster/resources?cluster=fake&category=argocd&skipCounts=true").body,
              ::testing::Not(HasSubstr("count")));

  // The empty list stays for its 10 s.
  EXPECT_EQ(r.Get("/api/v1/cluster/argo/applications-summary?cluster=fake").body, R"({"items":[]})");
  r.cache->Delete("argo-apps-summary:fake");
  Reply summary = r.Get("/api/v1/cluster/argo/applications-summary?cluster=fake");
  EXPECT_THAT(summary.body, HasSubstr(R"("name":"web")"));
  Reply stats = r.Get("/api/v1/cluster/argo/stats?cluster=fake");
  EXPECT_THAT(stats.body, HasSubstr(R"("total":1)"));
  // This key appears because web is Degraded; the stats expected for the unreachable cluster in
  // the test above do not have it.
  EXPECT_THAT(stats.body, HasSubstr(R"("topUnhealthy":[)"));

  Reply tree = r.Get("/api/v1/cluster/argo/applications/argocd/web/tree?cluster=fake");
  EXPECT_EQ(tree.status, 200) << tree.body;
  // An application whose status lists no resources gives null here, not an empty array.
  EXPECT_THAT(tree.body, HasSubstr(R"("resources":null)"));
  Reply none = r.Get("/api/v1/cluster/argo/applications/argocd/nope/tree?cluster=fake");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, R"({"error":"applications.argoproj.io \"nope\" not found"})");
}

TEST(ArgoRoutes, TopologyInsideTheVirtualClusterOfTheDestination) {
  k8s::testutil::VClusterFixture f;
  f.AddVCluster("team-a", "vc1");
  InstallArgo(f.host);
  f.Put(argo::testing::Secret("argocd", "cluster-vc1", json::object{{"name", "vc1"}, {"server", "https://vc1.team-a/"}},
                              json::object{{"argocd.argoproj.io/secret-type", "cluster"}}));
  // The resource entry for cart names no namespace. The live Deployment is in shop, which is the
  // namespace of the destination.
  f.Put(Application("argocd", "shop",
                    json::object{{"destination", json::object{{"server", "https://vc1.team-a"}, {"namespace", "shop"}}}},
                    json::parse(R"({"resources":[{"group":"apps","version":"v1","kind":"Deployment","name":"cart"}]})")));
  // The Deployment lives only inside the virtual cluster.
  ASSERT_TRUE(f.vc.store().Put(argo::testing::Namespace("shop")));
  ASSERT_TRUE(f.vc.store().Put(argo::testing::Object("apps/v1", "Deployment", "shop", "cart", "vc-d1",
                                                     json::object{{"status", json::object{{"replicas", 1}, {"readyReplicas", 1}}}})));
  // The last argument ties the pod to the Deployment's uid vc-d1, which is what makes cart-1 a
  // child of cart in the topology.
  ASSERT_TRUE(f.vc.store().Put(argo::testing::Object("v1", "Pod", "shop", "cart-1", "vc-p1", {}, "vc-d1")));

  Routes r(f.access);
  Reply destinations = r.Get("/api/v1/cluster/argo/destinations?cluster=host");
  EXPECT_THAT(destinations.body, HasSubstr(R"("https://vc1.team-a:443":{"kind":"vcluster")")) << destinations.body;
  Reply topo = r.Get("/api/v1/cluster/argo/applications/argocd/shop/topology?cluster=host");
  // A failed status has to stop the test here, because the at() calls below throw when a key or an
  // element is missing.
  ASSERT_EQ(topo.status, 200) << topo.body;
  json::value reply = Json(topo.body);
  const json::value& root = reply.at("topology").at(0);
  EXPECT_EQ(root.at("uid"), "vc-d1");
  // Built from the stored status as ready over wanted replicas: readyReplicas 1 and replicas 1
  // give 1/1.
  EXPECT_EQ(root.at("ready"), "1/1");
  EXPECT_EQ(root.at("children").at(0).at("name"), "cart-1");
  // The tree reads the host only: the Deployment is not there.
  EXPECT_EQ(reply.at("summary").at("resources").at(0).at("exists"), false);
}

// Connects the handler to a fake Argo CD by way of the cluster's service proxy. When the delivery
// modules are not available, SetUp returns early with a skip; argo and routes then stay null and
// the test bodies do not run.
class ArgoActionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& modules = halcyra::testing::GetDeliveryModules();
    if (!modules.ok()) GTEST_SKIP() << "SKIPPED: " << modules.message;
    std::string why;
    auto shapes = halcyra::testing::SwaggerShapes::Load(modules.argocd_dir + "/assets/swagger.json", &why);
    ASSERT_TRUE(shapes) << why;
    argo = std::make_unique<halcyra::testing::FakeArgoCD>(std::move(*shapes), "argocd", "pw");
    InstallArgo(c.server);
    ASSERT_TRUE(c.server.store().Put(argo::testing::Namespace("team")));
    // The password must equal the one given to the fake Argo CD above, since the handler logs in
    // with what it reads from this secret.
    ASSERT_TRUE(c.server.store().Put(
        argo::testing::Secret("argocd", "argocd-initial-admin-secret", json::object{{"password", "pw"}})));
    c.server.SetServiceProxyTarget("argocd", "argocd-server", "https", argo->target());
    // The two applications are added to the fake Argo CD only, not to the cluster's store, so the
    // actions must work without an Application object there.
    argo->AddApplication("argocd", "web");
    argo->AddApplication("team", "api");
    routes = std::make_unique<Routes>(c.access);
    // Has to happen before the first request, so that waits between login tries run on the fake
    // clock and a test can step through them.
    routes->handler->SetArgoClock(clock);
  }

  // Destruction runs from the last member to the first, so routes goes before the fake Argo CD,
  // the clock and the cluster that it was set up with.
  k8s::testutil::FakeCluster c;
  FakeClock clock;
  std::unique_ptr<halcyra::testing::FakeArgoCD> argo;
  std::unique_ptr<Routes> routes;
};

TEST_F(ArgoActionRoutes, SyncRefreshRollbackAndManagedResources) {
  const std::string app = "/api/v1/cluster/argo/applications/argocd/web/";
  Reply sync = routes->Post(app + "sync?cluster=fake");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.body, R"({"success":true})");
  EXPECT_EQ(argo->RequestsTo("/api/v1/applications/web/sync").back().body,
            R"({"name":"web","prune":false,"dryRun":false,"strategy":{"apply":{"force":false}}})");
  // A prune that is not a boolean counts as false and does not fail the request. The strategy name
  // becomes the key of the strategy object, and replace turns into the sync option Replace=true.
  EXPECT_EQ(routes->Post(app + "sync?cluster=fake", R"({"prune":"yes","strategy":"hook","replace":true})").status, 200);
  EXPECT_EQ(argo->RequestsTo("/api/v1/applications/web/sync").back().body,
            R"({"name":"web","prune":false,"dryRun":false,"strategy":{"hook":{"force":false}},"syncOptions":{"items":["Replace=true"]}})");

  // Only the exact text true asks for a hard refresh; TRUE falls back to a normal one.
  EXPECT_EQ(routes->Post(app + "refresh?cluster=fake&hard=TRUE").status, 200);
  EXPECT_EQ(argo->requests().back().query, "refresh=normal");
  EXPECT_EQ(routes->Post(app + "refresh?cluster=fake&hard=true").status, 200);
  EXPECT_EQ(argo->requests().back().query, "refresh=hard");

  // Unlike sync, which accepts an empty body and uses defaults, rollback needs one, and the
  // decoder's EOF is passed on as a 400.
  Reply no_body = routes->Post(app + "rollback?cluster=fake");
  EXPECT_EQ(no_body.status, 400);
  EXPECT_EQ(no_body.body, R"({"error":"EOF"})");
  EXPECT_EQ(routes->Post(app + "rollback?cluster=fake", R"({"id":2})").status, 200);
  EXPECT_EQ(argo->RequestsTo("/api/v1/applications/web/rollback").back().body, R"({"id":2,"prune":false})");

  Reply empty = routes->Get(app + "managed-resources?cluster=fake");
  EXPECT_EQ(empty.body, R"({"items":[]})");

  // An application in another namespace is named by appNamespace.
  Reply other = routes->Post("/api/v1/cluster/argo/applications/team/api/sync?cluster=fake");
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_THAT(argo->RequestsTo("/api/v1/applications/api/sync").back().body, HasSubstr(R"("appNamespace":"team")"));
  // The application api exists only in team. With the underscore instead of that namespace the
  // fake refuses with 403, which the route reports as a 502 with the upstream status in the text.
  Reply namesake = routes->Post("/api/v1/cluster/argo/applications/_/api/sync?cluster=fake");
  EXPECT_EQ(namesake.status, 502);
  EXPECT_THAT(namesake.body, HasSubstr("argo sync failed: 403 Forbidden: "));
}

TEST_F(ArgoActionRoutes, ArgoCDDownAnswers502AfterTheLoginsTries) {
  // One scripted 503 for each of the four login tries.
  argo->Script("/api/v1/session", std::vector<halcyra::testing::FakeArgoCD::Scripted>(4, {503, ""}));
  // The request blocks on the fake clock between tries, so it runs on its own thread while this
  // one moves the clock.
  auto done = std::async(std::launch::async,
                         [&] { return routes->Post("/api/v1/cluster/argo/applications/argocd/web/sync?cluster=fake"); });
  // Each round waits until the request sleeps, then advances by 400, 800, 1200 and at last 1600
  // ms, 4 s in total. The fourth failure is also followed by a wait before the request gives up.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(clock.BlockUntilSleepers(Context::WithTimeout(Context::Background(), 10s), 1));
    clock.Advance(std::chrono::milliseconds(400 * i));
    // Waits until the next login has arrived, so that the next round does not take the old sleep
    // for a new one. After round 1 the count is 1 until the second login makes it 2. Round 4 skips
    // this, because no fifth login follows and the loop would not end.
    while (i < 4 && argo->RequestsTo("/api/v1/session").size() == static_cast<size_t>(i)) {
      std::this_thread::sleep_for(1ms);
    }
  }
  Reply reply = done.get();
  EXPECT_EQ(reply.status, 502);
  // The raw string needs its own delimiter x because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_EQ(reply.body, R"x({"error":"Argo API temporarily unavailable (status 503)"})x");
}

TEST(CrossplaneRoutes, CheckAndTrace) {
  k8s::testutil::FakeCluster c;
  // The group is not one of Crossplane's own, so only the label on the CRD can mark this kind as
  // belonging to Crossplane.
  ASSERT_TRUE(c.server.store().Put(Crd("iam.example.org", "policies", "Policy", "Namespaced",
                                       json::object{{"labels", json::object{{"crossplane.io/managed", "true"}}}}, "v1")));
  ASSERT_TRUE(c.server.store().Put(argo::testing::Namespace("team")));
  ASSERT_TRUE(c.server.store().Put(json::object{
      {"apiVersion", "iam.example.org/v1"}, {"kind", "Policy"},
      {"metadata", json::object{{"name", "read"}, {"namespace", "team"}}},
      {"status", json::parse(R"({"conditions":[{"type":"Ready","status":"True"}]})")}}));
  Routes r(c.access);
  EXPECT_EQ(r.Get("/api/v1/cluster/crossplane/check/iam.example.org/v1/policies?cluster=fake").body,
            R"({"isCrossplane":true})");
  // No CRD was stored for this group; the group name alone is enough for a positive answer.
  EXPECT_EQ(r.Get("/api/v1/cluster/crossplane/check/pkg.crossplane.io/v1/providers?cluster=fake").body,
            R"({"isCrossplane":true})");
  EXPECT_TRUE(r.cache->Get<bool>("crossplane-check:fake:iam.example.org:v1:policies"));

  // The trace path takes the kind, Policy, where the check path takes the plural, policies.
  Reply trace = r.Get("/api/v1/cluster/crossplane/trace/iam.example.org/v1/Policy/team/read?cluster=fake");
  ASSERT_EQ(trace.status, 200) << trace.body;
  // The object has a Ready condition but no Synced one, so ready is true and synced false. The
  // generation it does not set comes out as 0.
  EXPECT_EQ(trace.body,
            R"({"trace":{"apiVersion":"iam.example.org/v1","kind":"Policy","name":"read","namespace":"team","status":"Ready","ready":true,"synced":false,"metadata":{"generation":0}}})");
  Reply missing = r.Get("/api/v1/cluster/crossplane/trace/iam.example.org/v1/Policy/team/none?cluster=fake");
  EXPECT_EQ(missing.status, 500);
  EXPECT_THAT(missing.body, HasSubstr("failed to get resource: "));
}

}  // namespace
}  // namespace halcyra::api
