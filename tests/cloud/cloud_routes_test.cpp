// The cloud routes and cloud.discover through the real binary, with a HOME of
// the test's own and moto behind the AWS profiles:
//   - the routes' edge cases as a table (statuses and replies exactly, null
//     apart from []), behind the session check;
//   - the stored SSO sessions and active account over the routes;
//   - AWS through moto: profiles, account, discovery, a single import that
//     announces one clusters_refreshed "cloud_import" before its reply, a
//     failed one that announces nothing, and a batch with one success among
//     failures whose callback runs once;
//   - discovery streams over a real channel client against a moto that
//     answers each call after 300 ms: two starts with one key, a stop, one
//     key on two connections, a close mid-stream, an unknown provider.
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json_writer.h"
#include "fake_apiserver.h"
#include "support/aws_peers.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"
#include "support/eventually.h"
#include "support/gcp_peers.h"

namespace halcyra::cloud {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::Backend;
using halcyra::testing::HttpReply;
using halcyra::testing::MotoServer;
using halcyra::testing::ScopedHome;
using halcyra::testing::TestClient;

using Headers = std::vector<std::pair<std::string, std::string>>;

boost::json::value Parse(const std::string& text) {
  boost::json::value v;
  EXPECT_TRUE(ParseJson(text, v)) << text;
  return v;
}

// The messages (other than heartbeats) that arrive until a marker: a
// discovery of the provider "marker" under a key of its own, whose lone
// error comes after everything the connection was sent before it. A read
// never times out (a timed-out read would close the client's socket).
std::vector<boost::json::object> UntilMarker(TestClient& client) {
  static int markers = 0;
  std::string key = "marker-" + std::to_string(++markers);
  EXPECT_TRUE(client.Write(R"({"type":"cloud.discover","payload":{"action":"start","key":")" + key +
                           R"(","provider":"marker"}})"));
  std::vector<boost::json::object> out;
  for (;;) {
    auto m = client.ReadNonHeartbeat(30s);
    if (!m) {
      ADD_FAILURE() << m.error().message();
      return out;
    }
    auto v = Parse(*m).as_object();
    if (v.at("type") == "cloud.discover" && m->find("unsupported provider: marker") != std::string::npos) return out;
    out.push_back(std::move(v));
  }
}

// The payloads of the cloud.discover messages among `messages`.
std::vector<boost::json::object> Payloads(const std::vector<boost::json::object>& messages) {
  std::vector<boost::json::object> out;
  for (const auto& m : messages) {
    if (m.at("type") != "cloud.discover") continue;
    EXPECT_FALSE(m.contains("id"));
    out.push_back(m.at("payload").as_object());
  }
  return out;
}

int CountOfType(const std::vector<boost::json::object>& items, std::string_view type) {
  int n = 0;
  for (const auto& i : items) n += i.at("type") == boost::json::value(type);
  return n;
}

// The backend of one test, stopped at the end.
class BackendRun {
 public:
  BackendRun(const std::string& home, std::map<std::string, std::string> env) {
    env.emplace("KUBECONFIG", "");
    backend_ = std::make_unique<Backend>(Backend::Options{.env = std::move(env), .home = home});
  }
  ~BackendRun() {
    backend_->process().Signal(SIGTERM);
    backend_->process().Wait(30s);
  }
  bool Start() { return backend_->Start(); }
  Backend& backend() { return *backend_; }
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 Headers headers = {}) {
    if (!secret_.empty()) headers.emplace_back("X-Session-Secret", secret_);
    return backend_->Client().Request(method, "/api/v1/cloud" + path, headers, body);
  }
  std::unique_ptr<TestClient> Channel() {
    auto c = std::make_unique<TestClient>(backend_->port());
    EXPECT_EQ(c->Connect(), 101);
    return c;
  }
  std::string secret_;

 private:
  std::unique_ptr<Backend> backend_;
};

TEST(CloudRoutesTest, EdgeCasesWithoutAnyCloud) {
  ScopedHome home;
  BackendRun run(home.path(), {{"HALCYRA_SESSION_SECRET", "s3cret"}});
  ASSERT_TRUE(run.Start()) << run.backend().process().Stderr();
  // Behind the session check like every route.
  EXPECT_EQ(run.Call("GET", "/status").status, 403);
  run.secret_ = "s3cret";

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;  // exact; a prefix when it ends with "*"
  };
  const std::string locations =
      R"({"locations":["us-central1","us-east1","us-east4","us-west1","us-west2","us-west3","us-west4",)"
      R"("europe-west1","europe-west2","europe-west3","europe-west4","europe-west6","asia-east1","asia-east2",)"
      R"("asia-northeast1","asia-northeast2","asia-northeast3","asia-south1","asia-southeast1","asia-southeast2",)"
      R"("australia-southeast1","australia-southeast2","southamerica-east1","northamerica-northeast1"]})";
  const std::vector<Case> cases = {
      {"GET", "/status", "", 200, R"({"status":{"aws":true,"azure":false,"gcp":false}})"},
      {"GET", "/aws/profiles", "", 200, R"({"profiles":[{"name":"default","isSso":false,"source":""}]})"},
      {"POST", "/aws/refresh", "{}", 500, R"({"error":"profile  not found"})"},
      {"POST", "/aws/refresh", "", 400, R"({"error":"EOF"})"},
      {"POST", "/aws/login", "[1]", 400, R"({"error":"json: cannot unmarshal array*)"},
      {"GET", "/aws/sso/accounts", "", 400, R"({"error":"startUrl is required"})"},
      {"GET", "/aws/sso/accounts?startUrl=", "", 400, R"({"error":"startUrl is required"})"},
      {"GET", "/aws/sso/roles?startUrl=https://x", "", 400, R"({"error":"startUrl and accountId are required"})"},
      {"POST", "/aws/sso/activate", R"({"accountId":"123456789012"})", 400,
       R"({"error":"startUrl and accountId are required"})"},
      {"POST", "/aws/sso/session", R"({"startUrl":"https://x"})", 400,
       R"({"error":"startUrl and region are required"})"},
      {"POST", "/aws/sso/session", R"({"startUrl":"https://x","region":"r","expiresAt":"soon"})", 400,
       R"({"error":"json: cannot unmarshal string into*)"},
      {"PUT", "/aws/sso/session/label", R"({"label":"x"})", 400, R"({"error":"startUrl is required"})"},
      {"PUT", "/aws/sso/session/label", R"({"startUrl":"https://nobody.awsapps.com/start"})", 200,
       R"({"success":true})"},
      {"DELETE", "/aws/sso/session", "", 400, R"({"error":"startUrl is required"})"},
      {"DELETE", "/aws/sso/session?startUrl=https://nobody.awsapps.com/start", "", 200, R"({"success":true})"},
      {"GET", "/aws/sso/active-account", "", 200, R"({"account":null})"},
      {"GET", "/aws/sso/sessions", "", 200, R"({"sessions":null})"},
      {"GET", "/gcp/locations?projectId=any", "", 200, locations},
      {"GET", "/gcp/locations", "", 400, R"({"error":"projectId is required"})"},
      {"GET", "/imported", "", 200, R"({"clusters":null})"},
      {"POST", "/discover", R"({"provider":"AWS"})", 500, R"({"error":"unsupported provider: AWS"})"},
      {"POST", "/discover", R"({"provider":""})", 500, R"({"error":"unsupported provider: "})"},
      {"POST", "/discover", "not json", 400, R"({"error":*)"},
      {"POST", "/import", R"({"provider":"nope","name":"x"})", 500, R"({"error":"unsupported provider: nope"})"},
      {"POST", "/import/batch", R"({"clusters":"x"})", 400, R"({"error":*)"},
      {"GET", "/import/batch/status?jobId=nope", "", 404, R"({"error":"job not found"})"},
      {"GET", "/import/batch/status", "", 200, R"({"active":false})"},
  };
  for (const auto& c : cases) {
    auto r = run.Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.reply.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 1))) << c.path << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }
  }

  // An empty batch: 202, then a finished job with total 0 and results [].
  auto started = run.Call("POST", "/import/batch", "{}");
  ASSERT_EQ(started.status, 202) << started.body;
  std::string id(Parse(started.body).at("jobId").as_string());
  boost::json::object job;
  ASSERT_TRUE(testing::Eventually([&] {
    job = Parse(run.Call("GET", "/import/batch/status?jobId=" + id).body).as_object();
    return job.at("inProgress") == false;
  }, 10s));
  EXPECT_EQ(job.at("total"), 0);
  EXPECT_EQ(job.at("results"), boost::json::array());
  // Started within the last minute: it is the active job too.
  EXPECT_EQ(Parse(run.Call("GET", "/import/batch/status").body).at("id"), boost::json::value(id));
}

TEST(CloudRoutesTest, StoredSessionsAndActiveAccount) {
  ScopedHome home;
  BackendRun run(home.path(), {});
  ASSERT_TRUE(run.Start()) << run.backend().process().Stderr();
  ASSERT_EQ(run.Call("POST", "/aws/sso/session",
                     R"({"startUrl":"https://corp.awsapps.com/start/","region":"eu-west-1","label":"corp","expiresAt":5})")
                .status,
            200);
  EXPECT_EQ(run.Call("GET", "/aws/sso/sessions").body,
            R"({"sessions":[{"startUrl":"https://corp.awsapps.com/start","region":"eu-west-1","expiresAt":5,)"
            R"("isValid":false,"label":"corp"}]})");
  ASSERT_EQ(run.Call("PUT", "/aws/sso/session/label", R"({"startUrl":"https://corp.awsapps.com/start","label":""})")
                .status,
            200);
  EXPECT_EQ(run.Call("GET", "/aws/sso/sessions").body.find("corp\""), std::string::npos);
  ASSERT_EQ(run.Call("DELETE", "/aws/sso/session?startUrl=https://corp.awsapps.com/start/").status, 200);
  EXPECT_EQ(run.Call("GET", "/aws/sso/sessions").body, R"({"sessions":null})");

  ASSERT_EQ(run.Call("POST", "/aws/sso/active-account",
                     R"({"startUrl":"https://corp.awsapps.com/start/","accountId":"123456789012",)"
                     R"("accountName":"prod","profileName":"p","roleName":"Admin","expiresAt":7})")
                .status,
            200);
  auto account = Parse(run.Call("GET", "/aws/sso/active-account").body).at("account").as_object();
  EXPECT_EQ(account.at("startUrl"), "https://corp.awsapps.com/start/");
  EXPECT_EQ(account.at("accountName"), "prod");
  EXPECT_EQ(account.at("expiresAt"), 7);
  EXPECT_TRUE(account.contains("id"));
  ASSERT_EQ(run.Call("DELETE", "/aws/sso/active-account").status, 200);
  EXPECT_EQ(run.Call("GET", "/aws/sso/active-account").body, R"({"account":null})");
}

// moto behind the profiles "dev" (and "default"), a fake API server as the
// clusters' endpoint.
class CloudAWSRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (halcyra::testing::PythonProgram().empty()) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(moto.Start()) << moto.Log();
    auto url = fake.Start(fake::FakeOptions{});
    ASSERT_TRUE(url) << url.error().message();
    home.Write(".aws/credentials", fmt::format("[dev]\naws_access_key_id = {0}\naws_secret_access_key = {1}\n\n"
                                               "[default]\naws_access_key_id = {0}\naws_secret_access_key = {1}\n",
                                               moto.access_key_id(), moto.secret_access_key()));
    home.Write(".aws/config", fmt::format("[profile dev]\nregion = us-east-1\nendpoint_url = {0}\n\n"
                                          "[default]\nregion = us-east-1\nendpoint_url = {0}\n",
                                          moto.endpoint()));
    boost::json::array clusters;
    for (const std::string name : {"prod", "stage"}) {
      clusters.push_back(boost::json::object{
          {"region", "us-east-1"},
          {"name", name},
          {"tags", boost::json::object{{"halcyra-test-endpoint", fake.url()},
                                       {"halcyra-test-ca", EncodeBase64("not a certificate")}}}});
    }
    ASSERT_TRUE(moto.CreateClusters(EncodeJson(clusters, JsonMode::kChannel)));
    run = std::make_unique<BackendRun>(home.path(), std::map<std::string, std::string>{});
    ASSERT_TRUE(run->Start()) << run->backend().process().Stderr();
  }
  void TearDown() override { run.reset(); }

  std::string Import(const std::string& name) const {
    return fmt::format(R"({{"provider":"aws","clusterId":"id-{0}","name":"{0}","region":"us-east-1",)"
                       R"("accountId":"{1}","profile":"dev"}})",
                       name, moto.account());
  }
  std::string Arn(const std::string& name) const {
    return fmt::format("arn:aws:eks:us-east-1:{}:cluster/{}", moto.account(), name);
  }
  // The clusters_refreshed messages sent until now (and a moment after).
  static std::vector<boost::json::object> Refreshes(TestClient& client) {
    std::this_thread::sleep_for(1s);
    std::vector<boost::json::object> out;
    for (auto& m : UntilMarker(client)) {
      if (m.at("type") == "clusters_refreshed") out.push_back(std::move(m));
    }
    return out;
  }

  ScopedHome home;
  MotoServer moto;
  fake::FakeApiServer fake;
  std::unique_ptr<BackendRun> run;
};

TEST_F(CloudAWSRoutesTest, ProfilesAccountAndDiscovery) {
  auto profiles = Parse(run->Call("GET", "/aws/profiles").body).at("profiles").as_array();
  ASSERT_EQ(profiles.size(), 2u);
  auto account = run->Call("GET", "/aws/account?profile=dev");
  EXPECT_EQ(account.status, 200);
  EXPECT_EQ(account.body, R"({"accountId":")" + moto.account() + R"("})");
  // An empty profile means "default", here configured as well.
  EXPECT_EQ(run->Call("GET", "/aws/account").body, account.body);
  EXPECT_EQ(run->Call("POST", "/aws/login", "{}").body, R"({"success":true})");

  auto found = run->Call("POST", "/discover", R"({"provider":"aws","profile":"dev","region":"us-east-1"})");
  ASSERT_EQ(found.status, 200) << found.body;
  auto clusters = Parse(found.body).at("clusters").as_array();
  std::set<std::string> names;
  for (const auto& c : clusters) names.insert(std::string(c.at("name").as_string()));
  EXPECT_EQ(names, (std::set<std::string>{"prod", "stage"}));
  EXPECT_EQ(clusters[0].at("provider"), "aws");
  EXPECT_EQ(run->Call("POST", "/discover", R"({"provider":"aws","profile":"dev","region":"eu-north-1"})").body,
            R"({"clusters":null})");
}

TEST_F(CloudAWSRoutesTest, ASingleImportAnnouncesOnceBeforeItsReply) {
  auto channel = run->Channel();
  // A failed import: 500 with its text, nothing announced.
  auto failed = run->Call("POST", "/import", Import("missing"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("\"error\""), std::string::npos);
  EXPECT_TRUE(Refreshes(*channel).empty());

  auto ok = run->Call("POST", "/import", Import("prod"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"success":true})");
  // Announced before the reply: the message is on its way already.
  auto first = channel->ReadNonHeartbeat(30s);
  ASSERT_TRUE(first) << first.error().message();
  auto message = Parse(*first).as_object();
  EXPECT_EQ(message.at("type"), "clusters_refreshed");
  EXPECT_EQ(message.at("reason"), "cloud_import");
  EXPECT_NE(first->find(Arn("prod")), std::string::npos) << *first;
  EXPECT_TRUE(Refreshes(*channel).empty());
  EXPECT_EQ(run->Call("GET", "/imported").body, R"({"clusters":[")" + Arn("prod") + R"("]})");
}

TEST_F(CloudAWSRoutesTest, ABatchWithOneSuccessAmongFailuresAnnouncesOnce) {
  auto channel = run->Channel();
  std::string body = "{\"clusters\":[" + Import("gone-1") + "," + Import("stage") + "," + Import("gone-2") + "]}";
  auto started = run->Call("POST", "/import/batch", body);
  ASSERT_EQ(started.status, 202) << started.body;
  std::string id(Parse(started.body).at("jobId").as_string());
  boost::json::object job;
  ASSERT_TRUE(testing::Eventually([&] {
    job = Parse(run->Call("GET", "/import/batch/status?jobId=" + id).body).as_object();
    return job.at("inProgress") == false;
  }, 60s));
  EXPECT_EQ(job.at("total"), 3);
  EXPECT_EQ(job.at("completed"), 3);
  EXPECT_EQ(job.at("successful"), 1);
  EXPECT_EQ(job.at("failed"), 2);
  auto results = job.at("results").as_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].at("clusterId"), "id-stage");
  EXPECT_EQ(results[1].at("success"), true);
  EXPECT_FALSE(results[1].as_object().contains("error"));
  EXPECT_EQ(results[0].at("name"), "gone-1");
  EXPECT_EQ(results[0].at("success"), false);
  EXPECT_TRUE(results[0].as_object().contains("error"));
  auto refreshes = Refreshes(*channel);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].at("reason"), "cloud_import");
}

// GCP through the binary: a service-account key whose JWTs our fake of
// Google's token endpoint accepts, Resource Manager and GKE on the same fake.
class CloudGCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (halcyra::testing::PythonProgram().empty()) GTEST_SKIP() << "python3 is not installed";
    if (!gcp.Start()) GTEST_SKIP() << "python3 with google-auth is not installed";
    auto keys = halcyra::testing::MakeRsaKeyPair();
    ASSERT_FALSE(keys.private_pem.empty());
    const std::string email = "robot@p1.iam.gserviceaccount.com";
    auto cluster = [](const std::string& name, const std::string& location) {
      return boost::json::object{{"name", name}, {"location", location}, {"endpoint", "10.1.2.3"},
                                 {"currentMasterVersion", "1.30.5-gke.100"}, {"status", "RUNNING"},
                                 {"currentNodeCount", 3}};
    };
    ASSERT_TRUE(gcp.SetState(boost::json::object{
        {"service_accounts", boost::json::object{{email, keys.public_pem}}},
        {"projects", boost::json::array{boost::json::object{{"projectId", "p1"}, {"state", "ACTIVE"},
                                                            {"displayName", "One"}}}},
        {"clusters", boost::json::object{{"p1", boost::json::array{cluster("a", "us-central1"),
                                                                   cluster("b", "europe-west1")}}}}}));
    home.Write("keys/sa.json", EncodeJson(boost::json::object{{"type", "service_account"},
                                                              {"project_id", "p1"},
                                                              {"private_key_id", "kid-1"},
                                                              {"private_key", keys.private_pem},
                                                              {"client_email", email},
                                                              {"token_uri", gcp.token_url()}},
                                          JsonMode::kChannel));
    run = std::make_unique<BackendRun>(
        home.path(), std::map<std::string, std::string>{
                         {"GOOGLE_APPLICATION_CREDENTIALS", home.path() + "/keys/sa.json"},
                         {"HALCYRA_GCP_RESOURCE_MANAGER_URL", gcp.endpoint()},
                         {"HALCYRA_GCP_CONTAINER_URL", gcp.endpoint()},
                         {"HALCYRA_GCP_TOKEN_URL", gcp.token_url()}});
    ASSERT_TRUE(run->Start()) << run->backend().process().Stderr();
  }
  void TearDown() override { run.reset(); }

  ScopedHome home;
  halcyra::testing::FakeGCP gcp;
  std::unique_ptr<BackendRun> run;
};

TEST_F(CloudGCPTest, RoutesAndAStreamOfClustersThenComplete) {
  EXPECT_EQ(Parse(run->Call("GET", "/status").body).at("status").at("gcp"), true);
  auto projects = Parse(run->Call("GET", "/gcp/projects").body).at("projects").as_array();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].at("id"), "p1");
  auto found = run->Call("POST", "/discover", R"({"provider":"gcp","projectId":"p1"})");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Parse(found.body).at("clusters").as_array().size(), 2u);
  // Every project at once (AWS has only the fallback profile, Azure no credential).
  EXPECT_EQ(Parse(run->Call("POST", "/discover/all").body).at("clusters").as_array().size(), 2u);

  // A stream: one cluster message per cluster, then complete, no progress.
  auto channel = run->Channel();
  ASSERT_TRUE(channel->Write(
      R"({"type":"cloud.discover","payload":{"action":"start","key":"g","provider":"gcp","projectId":"p1"}})"));
  std::vector<std::string> types;
  while (types.empty() || (types.back() != "complete" && types.back() != "error")) {
    auto m = channel->ReadNonHeartbeat(30s);
    ASSERT_TRUE(m) << m.error().message();
    auto v = Parse(*m).as_object();
    if (v.at("type") == "cloud.discover") types.emplace_back(v.at("payload").at("type").as_string());
  }
  EXPECT_EQ(types, (std::vector<std::string>{"cluster", "cluster", "complete"}));
  EXPECT_TRUE(Payloads(UntilMarker(*channel)).empty());
}

// Streams over a moto that answers each call after 300 ms: a scan of the 34
// regions takes seconds and sends progress all along.
class CloudDiscoverChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (halcyra::testing::PythonProgram().empty()) GTEST_SKIP() << "python3 is not installed";
    setenv("HALCYRA_MOTO_DELAY_MS", "300", 1);
    bool started = moto.Start();
    unsetenv("HALCYRA_MOTO_DELAY_MS");
    ASSERT_TRUE(started) << moto.Log();
    home.Write(".aws/credentials", fmt::format("[slow]\naws_access_key_id = {0}\naws_secret_access_key = {1}\n",
                                               moto.access_key_id(), moto.secret_access_key()));
    home.Write(".aws/config", fmt::format("[profile slow]\nregion = us-east-1\nendpoint_url = {0}\n", moto.endpoint()));
    run = std::make_unique<BackendRun>(home.path(), std::map<std::string, std::string>{});
    ASSERT_TRUE(run->Start()) << run->backend().process().Stderr();
  }
  void TearDown() override { run.reset(); }

  static std::string Start(const std::string& key, const std::string& provider = "aws") {
    return fmt::format(R"({{"type":"cloud.discover","payload":{{"action":"start","key":"{}","provider":"{}",)"
                       R"("profile":"slow"}}}})",
                       key, provider);
  }
  static std::string Stop(const std::string& key) {
    return fmt::format(R"({{"type":"cloud.discover","payload":{{"action":"stop","key":"{}"}}}})", key);
  }
  // The payloads of the discovery messages until one whose type is in
  // `until` (each read waits at most 30 s).
  static std::vector<boost::json::object> Until(TestClient& client, const std::set<std::string>& until) {
    std::vector<boost::json::object> out;
    for (;;) {
      auto m = client.ReadNonHeartbeat(30s);
      if (!m) {
        ADD_FAILURE() << m.error().message();
        return out;
      }
      auto v = Parse(*m).as_object();
      if (v.at("type") != "cloud.discover") continue;
      EXPECT_FALSE(v.contains("id")) << *m;
      out.push_back(v.at("payload").as_object());
      if (until.contains(std::string(out.back().at("type").as_string()))) return out;
    }
  }
  // The discovery payloads sent from now until a moment later.
  static std::vector<boost::json::object> Later(TestClient& client) {
    std::this_thread::sleep_for(1500ms);
    return Payloads(UntilMarker(client));
  }

  ScopedHome home;
  MotoServer moto;
  std::unique_ptr<BackendRun> run;
};

TEST_F(CloudDiscoverChannelTest, StartsStopsAndConnections) {
  auto a = run->Channel();
  auto b = run->Channel();

  // An unknown provider: one error, no complete.
  ASSERT_TRUE(a->Write(Start("u", "Azure")));
  auto lone = Until(*a, {"error"});
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0], Parse(R"({"type":"error","error":"unsupported provider: Azure"})").as_object());
  EXPECT_TRUE(Later(*a).empty());

  // A second start with the same key replaces the first: once the second's
  // error arrived, the first sends nothing more.
  ASSERT_TRUE(a->Write(Start("k")));
  ASSERT_FALSE(Until(*a, {"progress"}).empty());
  ASSERT_TRUE(a->Write(Start("k", "none")));
  auto replaced = Until(*a, {"error"});
  EXPECT_EQ(replaced.back().at("error"), "unsupported provider: none");
  EXPECT_EQ(CountOfType(replaced, "complete"), 0);
  EXPECT_TRUE(Later(*a).empty());

  // A stop ends the stream: after what was under way at the stop, nothing.
  ASSERT_TRUE(a->Write(Start("s")));
  ASSERT_FALSE(Until(*a, {"progress"}).empty());
  ASSERT_TRUE(a->Write(Stop("s")));
  ASSERT_TRUE(a->Write(Stop("s")));  // a second stop does nothing
  UntilMarker(*a);                   // in flight at the stop
  EXPECT_TRUE(Later(*a).empty());

  // One key on two connections: closing the first leaves the second's
  // stream running to its complete.
  ASSERT_TRUE(a->Write(Start("same")));
  ASSERT_TRUE(b->Write(Start("same")));
  ASSERT_FALSE(Until(*a, {"progress"}).empty());
  a->Drop();
  auto rest = Until(*b, {"complete", "error"});
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().at("type"), "complete");
  EXPECT_GE(CountOfType(rest, "progress"), 30);

  // The backend goes on after a close mid-stream.
  auto c = run->Channel();
  ASSERT_TRUE(c->Write(Start("after")));
  auto after = Until(*c, {"complete", "error"});
  EXPECT_EQ(after.back().at("type"), "complete");
  EXPECT_EQ(run->backend().process().Wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace halcyra::cloud
