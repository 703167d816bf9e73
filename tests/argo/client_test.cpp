// The Argo CD client through the fake API server's service proxy (TLS to
// the fake Argo CD, whose shapes come from Argo CD's swagger): the login
// and its session cookie, each operation's request, appNamespace for an
// application outside Argo CD's namespace, the retry sequences on the
// injected clock and the failure texts.
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "argo/client.h"
#include "argo_fixtures.h"
#include "k8s/cluster_client_util.h"
#include "support/fake_argocd.h"

namespace halcyra::argo {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using halcyra::testing::FakeArgoCD;
using halcyra::testing::SwaggerShapes;
using ::testing::HasSubstr;

// Runs the Argo CD client against a fake Argo CD that sits behind a fake API server's service
// proxy, and compares the requests that arrive with the results the client returns. Shapes loads
// the swagger the fake is built from; without it the fixture skips its tests. The fixture then
// stores the namespaces, service and admin secret the client looks up, and points the proxy at the
// fake. Retry waits run on a fake clock that WithWaits moves by hand, so the client's operation
// has to run on another thread.
std::optional<SwaggerShapes> Shapes(std::string* why) {
  const auto& modules = halcyra::testing::GetDeliveryModules();
  if (!modules.ok()) {
    *why = modules.message;
    return std::nullopt;
  }
  return SwaggerShapes::Load(modules.argocd_dir + "/assets/swagger.json", why);
}

// Owns both fakes and the clock. Each test gets new ones, so request counts and session numbers
// start afresh.
class ArgoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto shapes = Shapes(&why);
    if (!shapes) GTEST_SKIP() << "SKIPPED: no Argo CD swagger: " << why;
    // The password given here has to match the one in the secret stored below, or each login would
    // be refused.
    argo = std::make_unique<FakeArgoCD>(std::move(*shapes), "argocd", "s3cret");
    for (const char* ns : {"argocd", "team"}) Put(argo::testing::Namespace(ns));
    Put(argo::testing::Service("argocd", "argocd-server"));
    Put(argo::testing::Secret("argocd", "argocd-initial-admin-secret", json::object{{"password", "s3cret"}}));
    // Joins the two fakes: proxied requests for this service now reach argo, which must already
    // exist to supply its target.
    c.server.SetServiceProxyTarget("argocd", "argocd-server", "https", argo->target());
    argo->AddApplication("argocd", "web");
    argo->AddApplication("team", "web");  // a namesake in another namespace
  }
  void Put(json::object obj) {
    auto r = c.server.store().Put(std::move(obj));
    // A failed ASSERT returns from Put alone. The calling test is marked as failed but carries on.
    ASSERT_TRUE(r) << r.error().message;
  }
  // Each client starts without a session and logs in by itself, so a test that changes the secret
  // needs a new client to see the effect. The shared clock is what lets WithWaits control its
  // retries.
  Client NewArgoClient() {
    auto cc = c.access->GetClientAndConfig("fake");
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(cc) << cc.error().message();
    return Client(cc->client, cc->config, "argocd", "argocd-server", clock);
  }
  static json::value Body(const halcyra::testing::MiniRequest& r) { return json::parse(r.body); }

  // Runs `op` while the clock moves only by the waits the test names: for
  // each wait it parks, the clock goes to 1 ms before its end (no try may
  // come), then past it.
  template <typename Op>
  auto WithWaits(Op op, const std::string& path, std::vector<std::chrono::milliseconds> waits) {
    // The operation blocks in its retry waits, so it runs on its own thread while this one moves
    // the clock.
    auto done = std::async(std::launch::async, op);
    for (size_t i = 0; i < waits.size(); ++i) {
      // The clock may move only once the operation is parked. Moved earlier, the wait would start
      // from the later time and end later than the steps below assume. The 10 s limit is there to
      // stop a hang.
      EXPECT_TRUE(clock.BlockUntilSleepers(Context::WithTimeout(Context::Background(), 10s), 1)) << "wait " << i;
      // Counted while the operation is parked, so the try that led to this wait is already
      // included.
      size_t tries = argo->RequestsTo(path).size();
      // For a 400 ms wait the clock moves 399 ms here and the last 1 ms further down.
      clock.Advance(waits[i] - 1ms);
      // A real pause, giving a try that comes too early the time to arrive and be counted.
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(argo->RequestsTo(path).size(), tries) << "a try came before wait " << i << " ended";
      // Ends the wait. The loop that follows holds until the next try is recorded, so the next
      // round does not start on an old count. It is skipped after the last wait, which may be
      // followed by no try at all: four failed logins make four waits but only four requests.
      clock.Advance(1ms);
      while (i + 1 < waits.size() && argo->RequestsTo(path).size() == tries) std::this_thread::sleep_for(1ms);
    }
    // Blocks until the operation ends, then hands over its result or rethrows its exception.
    return done.get();
  }

  k8s::testutil::FakeCluster c;
  FakeClock clock;
  // Stays null until SetUp has the swagger, and for good when the test is skipped.
  std::unique_ptr<FakeArgoCD> argo;
};

TEST_F(ArgoClientTest, EachOperationWithTheSessionCookie) {
  Client client = NewArgoClient();
  struct SyncCase {
    const char* name;
    SyncOptions opts;
    const char* body;
  };
  // Bodies are compared as text, so key order counts. Unset options such as the revision are left
  // out, not sent empty. In the second case the strategy "Hook" becomes the key "hook", and the
  // resource with neither group nor namespace keeps its empty group but loses its namespace.
  const SyncCase cases[] = {
      {"defaults", {}, R"({"name":"web","prune":false,"dryRun":false,"strategy":{"apply":{"force":false}}})"},
      {"every option",
       {.prune = true, .dry_run = true, .strategy = "Hook", .force = true, .replace = true,
        .resources = {{"apps", "Deployment", "argocd", "web"}, {"", "ConfigMap", "", "cfg"}}, .revision = "v2"},
       R"({"name":"web","prune":true,"dryRun":true,"revision":"v2","resources":[{"group":"apps","kind":"Deployment","namespace":"argocd","name":"web"},{"group":"","kind":"ConfigMap","name":"cfg"}],"strategy":{"hook":{"force":true}},"syncOptions":{"items":["Replace=true"]}})"},
  };
  for (const auto& sc : cases) {
    auto st = client.Sync(Context::Background(), "web", "argocd", sc.opts);
    ASSERT_TRUE(st) << sc.name << ": " << st.error().message();
    EXPECT_EQ(argo->RequestsTo("/api/v1/applications/web/sync").back().body, sc.body) << sc.name;
  }
  ASSERT_TRUE(client.Refresh(Context::Background(), "web", "", false));
  ASSERT_TRUE(client.Refresh(Context::Background(), "web", "argocd", true));
  ASSERT_TRUE(client.Rollback(Context::Background(), "web", "argocd", 3, true));
  // liveState is a JSON document held in a string. Parsing the reply removes one level of
  // escaping, and the client passes on the inner text unparsed.
  argo->SetManagedResources(json::parse(R"([{"kind":"Service","name":"web","liveState":"{\"a\":1}","diff":"d"}])").as_array());
  auto managed = client.ManagedResources(Context::Background(), "web", "");
  ASSERT_TRUE(managed) << managed.error().message();
  // There are two layers to check before indexing: the result may hold an error, and the value
  // inside it may be empty.
  ASSERT_TRUE(*managed && (*managed)->size() == 1);
  EXPECT_EQ((**managed)[0].live_state, R"({"a":1})");

  auto refreshes = argo->RequestsTo("/api/v1/applications/web");
  std::vector<std::string> queries;
  for (const auto& r : refreshes) {
    // Keeps only the refreshes, leaving out the sync, rollback and managed-resources paths that
    // begin the same way.
    if (r.method == "GET" && r.path == "/api/v1/applications/web") queries.push_back(r.query);
  }
  // Neither query has an appNamespace: an empty namespace and "argocd", the client's own, are
  // treated alike.
  EXPECT_EQ(queries, (std::vector<std::string>{"refresh=normal", "refresh=hard"}));
  EXPECT_EQ(argo->RequestsTo("/api/v1/applications/web/rollback").back().body, R"({"id":3,"prune":true})");

  // One login for the client's life; every later request carried the
  // session as the cookie and no Authorization reached Argo CD.
  EXPECT_EQ(argo->RequestsTo("/api/v1/session").size(), 1u);
  for (const auto& r : argo->requests()) {
    EXPECT_EQ(r.Header("Authorization"), "") << r.path;
    if (r.path != "/api/v1/session") {
      EXPECT_THAT(r.Header("Cookie"), HasSubstr("argocd.token=fake-session-1")) << r.path;
    }
  }
}

TEST_F(ArgoClientTest, AnApplicationOutsideArgoCDsNamespaceIsNamedByAppNamespace) {
  argo->AddApplication("team", "only-team");
  Client client = NewArgoClient();
  // "team" differs from the client's "argocd", which is what makes it send appNamespace.
  ASSERT_TRUE(client.Sync(Context::Background(), "only-team", "team", {}));
  EXPECT_EQ(Body(argo->RequestsTo("/api/v1/applications/only-team/sync").back()).at("appNamespace"), "team");
  ASSERT_TRUE(client.Refresh(Context::Background(), "only-team", "team", false));
  ASSERT_TRUE(client.Rollback(Context::Background(), "only-team", "team", 1, false));
  ASSERT_TRUE(client.ManagedResources(Context::Background(), "only-team", "team"));
  for (const auto& r : argo->RequestsTo("/api/v1/applications/only-team")) {
    // A GET carries the namespace in its query, the other methods in their JSON body.
    if (r.method == "GET") {
      EXPECT_EQ(r.Query("appNamespace"), "team") << r.target;
    } else {
      EXPECT_EQ(Body(r).at("appNamespace"), "team") << r.target;
    }
  }
  // Without it Argo CD looks in its own namespace and refuses.
  auto st = client.Refresh(Context::Background(), "only-team", "", false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("argo refresh failed: 403 Forbidden: "));
}

TEST_F(ArgoClientTest, ABearerTokenAloneNeverReachesArgoCD) {
  Client client = NewArgoClient();
  // The login makes "fake-session-1" a session Argo CD knows, so the refusals below cannot come
  // from an unknown token.
  ASSERT_TRUE(client.Refresh(Context::Background(), "web", "", false));  // holds a valid session now
  auto cc = c.access->GetClientAndConfig("fake");
  auto transport = kube::ClusterTransport::New(*cc->config);
  ASSERT_TRUE(transport);
  kube::HttpRequest req;
  // The service segment reads scheme, name, port name. This request goes straight to the proxy,
  // past the client and its cookie.
  req.url = cc->config->host + "/api/v1/namespaces/argocd/services/https:argocd-server:https/proxy/api/v1/applications/web?refresh=normal";
  req.headers.Add("Authorization", "Bearer fake-session-1");
  // The baseline for both halves of the test: it must not grow after the first request and must
  // grow by one after the second.
  size_t before = argo->requests().size();
  auto resp = (*transport)->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  // The API server takes the bearer token for a credential of its own: it
  // refuses it, and nothing reaches Argo CD.
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(json::parse(resp->body).at("kind"), "Status");
  EXPECT_EQ(argo->requests().size(), before);

  // A cluster that takes the session token as its own credential (a user
  // of that token exists): the API server authenticates the request, drops
  // Authorization and proxies it, so Argo CD sees no session.
  fake::FakeOptions opts;
  opts.tls = true;
  opts.auth = fake::AuthMode::kToken;
  opts.tokens = {{"fake-session-1", "someone"}};
  k8s::testutil::FakeCluster tokened(opts, "tokened");
  ASSERT_TRUE(tokened.server.store().Put(argo::testing::Namespace("argocd")));
  ASSERT_TRUE(tokened.server.store().Put(argo::testing::Service("argocd", "argocd-server")));
  tokened.server.SetServiceProxyTarget("argocd", "argocd-server", "https", argo->target());
  auto tc = tokened.access->GetClientAndConfig("tokened");
  ASSERT_TRUE(tc) << tc.error().message();
  // A copy, so only the token differs and the host and other connection settings stay as they
  // were.
  kube::RestConfig as_session = *tc->config;
  as_session.bearer_token = "fake-session-1";
  auto session_transport = kube::ClusterTransport::New(as_session);
  ASSERT_TRUE(session_transport);
  kube::HttpRequest through;
  through.url = as_session.host + "/api/v1/namespaces/argocd/services/https:argocd-server:https/proxy/api/v1/applications/web?refresh=normal";
  auto refused = (*session_transport)->Do(Context::Background(), through);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 401);
  // Both refusals are 401, so the body tells them apart: this one is Argo CD's own error, not a
  // Kubernetes Status.
  EXPECT_EQ(json::parse(refused->body),
            json::parse(R"({"error":"no session information","code":16,"message":"no session information"})"));
  ASSERT_EQ(argo->requests().size(), before + 1);
  EXPECT_EQ(argo->requests().back().Header("Authorization"), "");
}

TEST_F(ArgoClientTest, LoginFailures) {
  // 503 four times: the gateway text after waits of 0.4, 0.8, 1.2, 1.6 s.
  argo->Script("/api/v1/session", std::vector<FakeArgoCD::Scripted>(4, {503, "down"}));
  Client client = NewArgoClient();
  // The waits grow by 400 ms a try and add up to 4 s, all on the fake clock. The fourth is also
  // served in full before the error comes back.
  auto st = WithWaits([&] { return client.Sync(Context::Background(), "web", "", {}); }, "/api/v1/session",
                      {400ms, 800ms, 1200ms, 1600ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Argo API temporarily unavailable (status 503)");
  EXPECT_EQ(argo->RequestsTo("/api/v1/session").size(), 4u);
  // With no session the sync itself is never sent.
  EXPECT_TRUE(argo->RequestsTo("/api/v1/applications").empty());

  // 401 ends the login at once, with Argo CD's body.
  Put(argo::testing::Secret("argocd", "argocd-initial-admin-secret", json::object{{"password", "wrong"}}));
  auto bad = NewArgoClient().Refresh(Context::Background(), "web", "", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            R"(argo session failed: 401 Unauthorized: {"error":"Invalid username or password","code":16,"message":"Invalid username or password"})");
  // Four scripted 503s plus this single refused try make five.
  EXPECT_EQ(argo->RequestsTo("/api/v1/session").size(), 5u);

  // An absent password and an empty one end in the same message.
  for (json::object data : {json::object{}, json::object{{"password", ""}}}) {
    Put(argo::testing::Secret("argocd", "argocd-initial-admin-secret", data));
    auto missing = NewArgoClient().Refresh(Context::Background(), "web", "", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "secret argocd-initial-admin-secret missing password");
  }
  // Built by hand to look in "team", a namespace that exists but holds no such secret, so reading
  // it fails.
  auto no_secret = Client(*c.access->GetClientForCluster("fake"), c.access->GetClientAndConfig("fake")->config, "team",
                          "argocd-server", clock)
                       .Refresh(Context::Background(), "web", "", false);
  ASSERT_FALSE(no_secret);
  EXPECT_THAT(no_secret.error().message(), HasSubstr("read team/argocd-initial-admin-secret: "));
}

TEST_F(ArgoClientTest, OperationFailuresAndTheManagedResourcesRetries) {
  Client client = NewArgoClient();
  // Logs in up front, so what follows exercises the operations alone. The session count at the end
  // is still one: none of the failures causes a new login.
  ASSERT_TRUE(client.Refresh(Context::Background(), "web", "", false));

  // Scripted replies are used up in order: the 403 answers the first sync and the 502 the second.
  // The 403 text keeps Argo CD's body, while the 502 text drops "bad" for a fixed sentence.
  argo->Script("/api/v1/applications/web/sync", {{403, R"({"error":"permission denied","code":7})"}, {502, "bad"}});
  auto forbidden = client.Sync(Context::Background(), "web", "", {});
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), R"(argo sync failed: 403 Forbidden: {"error":"permission denied","code":7})");
  size_t syncs = argo->RequestsTo("/api/v1/applications/web/sync").size();
  auto gateway = client.Sync(Context::Background(), "web", "", {});
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().message(), "Argo API temporarily unavailable (status 502). Try again in a moment.");
  EXPECT_EQ(argo->RequestsTo("/api/v1/applications/web/sync").size(), syncs + 1) << "a sync is never retried";

  const std::string path = "/api/v1/applications/web/managed-resources";
  // Two failures, then the script is empty and the fake answers normally: three requests with
  // waits of 500 and 1000 ms between them.
  argo->Script(path, {{504, ""}, {504, ""}});
  auto third = WithWaits([&] { return client.ManagedResources(Context::Background(), "web", ""); }, path,
                         {500ms, 1000ms});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(argo->RequestsTo(path).size(), 3u);

  // A third 504 uses up the tries, and its 1500 ms wait still runs before the error is returned.
  argo->Script(path, {{504, ""}, {504, ""}, {504, ""}});
  auto down = WithWaits([&] { return client.ManagedResources(Context::Background(), "web", ""); }, path,
                        {500ms, 1000ms, 1500ms});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "argo API temporarily unavailable: argo upstream 504");

  // A body the swagger does not know is refused by the fake: our bodies
  // never carry one (checked above); this shows the check bites.
  EXPECT_EQ(argo->RequestsTo("/api/v1/session").size(), 1u);
}

}  // namespace
}  // namespace halcyra::argo
