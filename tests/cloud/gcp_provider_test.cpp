// The GCP provider against our fake of Google's token endpoint, Resource
// Manager v3 and GKE v1 (tests/support/gcp/fake_gcp.py), whose wire shapes
// Google's Python clients and the gcloud tool check first:
//   - where the credentials come from (the chosen key file, the environment
//     variable, gcloud's file, the metadata server only when opted in, none)
//     and the key files UseServiceAccount takes or refuses, with the reason;
//   - the service-account JWT checked by its RS256 signature (a key the
//     fake does not know is refused), the authorized-user refresh;
//   - the project list (projects being deleted and of no state skipped, a
//     second page that fails), IsAuthenticated;
//   - discovery: "-" for no location, one request per location, refused
//     locations, 24 locations with at most 5 requests in flight, the
//     records' JSON (nodeCount 0, no labels, no endpoint), path escaping;
//   - import: the three entries, a second import, no master auth, a CA that
//     is not base64, a missing cluster, a kubeconfig that does not parse;
//   - sign-in through a gcloud stand-in that checks its standard input is
//     /dev/null, and the chosen key in the children's environment;
//   - the imported entry used by the real kubectl through the real
//     gke-gcloud-auth-plugin (offline: CLOUDSDK_AUTH_ACCESS_TOKEN_FILE)
//     against the fake API server over TLS.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/app_kubeconfig.h"
#include "cloud/gcp/client.h"
#include "cloud/gcp/credentials.h"
#include "cloud/gcp_provider.h"
#include "common/base64.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "fake_apiserver.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/transport/transport.h"
#include "logger/logger.h"
#include "support/aws_peers.h"
#include "support/gcp_peers.h"

namespace halcyra::cloud {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using halcyra::testing::FakeGCP;
using halcyra::testing::RunTool;
using halcyra::testing::ScopedHome;

constexpr const char* kEmail = "robot@p1.iam.gserviceaccount.com";

// The process log's lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logger::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class GcpProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (halcyra::testing::PythonProgram().empty()) return;
    fake_ = new FakeGCP;
    if (!fake_->Start()) {
      delete fake_;
      fake_ = nullptr;
      return;
    }
    keys_ = new halcyra::testing::RsaKeyPair(halcyra::testing::MakeRsaKeyPair());
    other_keys_ = new halcyra::testing::RsaKeyPair(halcyra::testing::MakeRsaKeyPair());
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete keys_;
    delete other_keys_;
    fake_ = nullptr;
  }

  void SetUp() override {
    if (fake_ == nullptr) GTEST_SKIP() << "python3 with google-auth is not installed";
    ASSERT_FALSE(keys_->private_pem.empty()) << "openssl could not make a key";
    // Every key of the state at its default, and the log cleared.
    ASSERT_TRUE(fake_->SetState(json::object{
        {"service_accounts", json::object{{kEmail, keys_->public_pem}}},
        {"authorized_user", json::object{{"client_id", "cid"}, {"client_secret", "csecret"},
                                         {"refresh_token", "rtoken"}}},
        {"static_tokens", json::array{}},
        {"projects", json::array{}},
        {"page_size", 2},
        {"fail_pages", json::array{}},
        {"clusters", json::object{}},
        {"deny_locations", json::array{}},
        {"list_delay_ms", 0},
        {"reset_log", true}}));
    engine_ = kube::CurlEngine::New();
  }
  void TearDown() override { SetChildVariable(std::string(gcp::kCredentialsVariable), std::nullopt); }

  FakeGCP& fake() { return *fake_; }
  GCPProviderOptions Options() const {
    GCPProviderOptions o;
    o.resource_manager_url = fake_->endpoint();
    o.container_url = fake_->endpoint();
    o.credentials.token_url = fake_->token_url();
    o.credentials.metadata_url = fake_->endpoint();
    o.credentials.engine = engine_.get();
    return o;
  }
  json::object ServiceAccountKey(const std::string& pem) const {
    return {{"type", "service_account"}, {"project_id", "p1"},      {"private_key_id", "kid-1"},
            {"private_key", pem},        {"client_email", kEmail}, {"token_uri", fake_->token_url()}};
  }
  json::object AuthorizedUser(const std::string& refresh_token = "rtoken") const {
    return {{"type", "authorized_user"}, {"client_id", "cid"}, {"client_secret", "csecret"},
            {"refresh_token", refresh_token}};
  }
  // Writes HOME/relative and returns its path.
  std::string WriteFile(const std::string& relative, const std::string& text) const {
    home_.Write(relative, text);
    return home_.path() + "/" + relative;
  }
  std::string WriteKey(const std::string& relative, const json::object& key) const {
    return WriteFile(relative, EncodeJson(key, JsonMode::kChannel));
  }
  // Chooses a valid service-account key.
  void UseGoodKey(GCPProvider& p) {
    auto path = WriteKey("keys/sa.json", ServiceAccountKey(keys_->private_pem));
    ASSERT_TRUE(p.UseServiceAccount(Context::Background(), path)) << path;
  }
  // The fake's log entries of one operation.
  std::vector<json::object> Logged(std::string_view op) const {
    std::vector<json::object> out;
    json::value log = fake_->Log();
    for (const auto& e : log.at("log").as_array()) {
      if (e.at("op").as_string() == op) out.push_back(e.as_object());
    }
    return out;
  }
  static json::object Cluster(const std::string& name, const std::string& location) {
    return {{"name", name},
            {"location", location},
            {"endpoint", "10.1.2.3"},
            {"currentMasterVersion", "1.30.5-gke.100"},
            {"currentNodeVersion", "1.30.5-gke.100"},
            {"status", "RUNNING"},
            {"currentNodeCount", 3},
            {"resourceLabels", json::object{{"env", "prod"}}},
            {"masterAuth", json::object{{"clusterCaCertificate", EncodeBase64("CA PEM")}}}};
  }
  std::string KubeconfigPath() const { return home_.path() + "/.kube/halcyra-clusters"; }

  ScopedHome home_;
  std::unique_ptr<kube::CurlEngine> engine_;
  static FakeGCP* fake_;
  static halcyra::testing::RsaKeyPair* keys_;
  static halcyra::testing::RsaKeyPair* other_keys_;
};

FakeGCP* GcpProviderTest::fake_ = nullptr;
halcyra::testing::RsaKeyPair* GcpProviderTest::keys_ = nullptr;
halcyra::testing::RsaKeyPair* GcpProviderTest::other_keys_ = nullptr;

// --- the fake itself ---------------------------------------------------------------

TEST_F(GcpProviderTest, FakeAnswersGoogleClientsAndGcloudAlike) {
  std::string key = WriteFile("check/key.pem", keys_->private_pem);
  std::string pub = WriteFile("check/pub.pem", keys_->public_pem);
  auto check = RunTool({halcyra::testing::PythonProgram(), halcyra::testing::GcpSupportFile("check_fake_gcp.py"),
                        std::to_string(fake().port()), key, pub});
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err << fake().Stderr();

  if (!LookPath("gcloud")) GTEST_SKIP() << "gcloud is not installed";
  ASSERT_TRUE(fake().SetState(json::object{
      {"static_tokens", json::array{"ya29.gcloud"}},
      {"clusters", json::object{{"p1", json::array{Cluster("c1", "europe-west1")}}}}}));
  std::string token_file = WriteFile("gcloud-token", "ya29.gcloud");
  std::map<std::string, std::string> env = {{"CLOUDSDK_API_ENDPOINT_OVERRIDES_CONTAINER", fake().endpoint() + "/"},
                                            {"CLOUDSDK_AUTH_ACCESS_TOKEN_FILE", token_file},
                                            {"CLOUDSDK_CONFIG", home_.path() + "/gcloud"},
                                            {"CLOUDSDK_CORE_DISABLE_PROMPTS", "1"}};
  auto list = RunTool({"gcloud", "container", "clusters", "list", "--project", "p1", "--format=json"}, env);
  ASSERT_EQ(list.exit_code, 0) << list.err;
  json::value listed = json::parse(list.out);
  ASSERT_EQ(listed.as_array().size(), 1u) << list.out;
  EXPECT_EQ(listed.at(0).at("status"), "RUNNING");
  EXPECT_EQ(listed.at(0).at("currentNodeCount"), 3);
  auto described = RunTool({"gcloud", "container", "clusters", "describe", "c1", "--location", "europe-west1",
                            "--project", "p1", "--format=value(masterAuth.clusterCaCertificate)"},
                           env);
  ASSERT_EQ(described.exit_code, 0) << described.err;
  EXPECT_EQ(described.out, EncodeBase64("CA PEM") + "\n");
}

// --- credentials ----------------------------------------------------------------------

TEST_F(GcpProviderTest, UseServiceAccountTakesOnlyKeyFilesThatParse) {
  GCPProvider provider(Options());
  json::object no_email = ServiceAccountKey(keys_->private_pem);
  no_email.erase("client_email");
  json::object bad_pem = ServiceAccountKey("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  json::object foreign_token_uri = ServiceAccountKey(keys_->private_pem);
  foreign_token_uri["token_uri"] = "http://tokens.example.com/token";
  json::object no_refresh = AuthorizedUser();
  no_refresh.erase("refresh_token");
  struct Case {
    std::string name;
    std::string content;  // empty: no file at all
    std::string error;    // empty: taken
  } cases[] = {
      {"service account", EncodeJson(ServiceAccountKey(keys_->private_pem), JsonMode::kChannel), ""},
      {"authorized user", EncodeJson(AuthorizedUser(), JsonMode::kChannel), ""},
      {"missing file", "", "no such file or directory"},
      {"not JSON", "this is not json", "invalid service account key file "},
      {"a JSON list", "[1,2]", "credentials file is not a JSON object"},
      {"external account", R"({"type":"external_account","audience":"x"})",
       R"(unknown credential type: "external_account")"},
      {"no type", R"({"client_email":"a@b"})", R"(unknown credential type: "")"},
      {"no client_email", EncodeJson(no_email, JsonMode::kChannel), "missing client_email"},
      {"a key that is not RSA PEM", EncodeJson(bad_pem, JsonMode::kChannel), "private_key is not a PEM RSA key"},
      {"token_uri over plain http elsewhere", EncodeJson(foreign_token_uri, JsonMode::kChannel),
       R"(token_uri "http://tokens.example.com/token" is not an https address)"},
      {"authorized user without refresh token", EncodeJson(no_refresh, JsonMode::kChannel), "missing refresh_token"},
  };
  std::string taken;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = home_.path() + "/keys/" + std::to_string(&c - cases) + ".json";
    if (!c.content.empty()) WriteFile("keys/" + std::to_string(&c - cases) + ".json", c.content);
    Status st = provider.UseServiceAccount(Context::Background(), path);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      taken = path;
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with("invalid service account key file " + path + ": "))
          << st.error().message();
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    // A refused file leaves the last choice in place.
    EXPECT_EQ(gcp::ChosenKeyFile(), taken);
  }
  // The choice is kept in memory, never written into the environment.
  EXPECT_EQ(std::getenv("GOOGLE_APPLICATION_CREDENTIALS"), nullptr);
}

// Tokens, signed assertions and refresh tokens go only over https, or over
// plain http to a loopback host (the fakes of these tests).
TEST(GcpCredentialAddress, HttpsOrPlainHttpToALoopbackHost) {
  const std::pair<const char*, bool> cases[] = {
      {"https://oauth2.googleapis.com/token", true},
      {"https://10.0.0.1:8443", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://[::1]:8080", true},
      {"http://localhost:8080", true},
      {"http://LocalHost", true},
      {"http://oauth2.googleapis.com/token", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com:80", false},
      {"http://127.0.0.1@tokens.example.com/token", false},  // userinfo, then the real host
      {"ftp://127.0.0.1/token", false},
      {"127.0.0.1:8080/token", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& [url, safe] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(gcp::CarriesCredentialsSafely(url), safe);
    EXPECT_EQ(gcp::CheckCredentialAddress(url).has_value(), safe);
  }
  EXPECT_EQ(gcp::CheckCredentialAddress("http://tokens.example.com/t").error().message(),
            "refusing to send credentials to \"http://tokens.example.com/t\": an https address is required (plain "
            "http only to 127.0.0.1, ::1 or localhost)");
}

TEST(GcpCredentialAddress, EnvironmentSettingsThatAreRefusedAreLoggedAndKept) {
  std::mutex mu;
  std::vector<std::string> lines;
  logger::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  const char* names[] = {"HALCYRA_GCP_RESOURCE_MANAGER_URL", "HALCYRA_GCP_CONTAINER_URL", "HALCYRA_GCP_TOKEN_URL",
                         "HALCYRA_GCP_METADATA_URL"};
  for (const char* name : names) setenv(name, "http://gcp.example.com/", 1);
  GCPProviderOptions o = GCPProviderOptionsFromEnvironment();
  for (const char* name : names) unsetenv(name);
  logger::SetSink(nullptr);
  // Kept, so that the calls fail rather than go to Google's own hosts.
  EXPECT_EQ(o.resource_manager_url, "http://gcp.example.com");
  EXPECT_EQ(o.container_url, "http://gcp.example.com");
  EXPECT_EQ(o.credentials.token_url, "http://gcp.example.com/");
  EXPECT_EQ(o.credentials.metadata_url, "http://gcp.example.com");  // sent no credential
  const std::string why =
      "refused: refusing to send credentials to \"http://gcp.example.com/\": an https address is required (plain "
      "http only to 127.0.0.1, ::1 or localhost)";
  EXPECT_EQ(lines, (std::vector<std::string>{"[GCP] HALCYRA_GCP_RESOURCE_MANAGER_URL " + why,
                                             "[GCP] HALCYRA_GCP_CONTAINER_URL " + why,
                                             "[GCP] HALCYRA_GCP_TOKEN_URL " + why}));
}

// An address refused for credentials fails the call before a token is made
// or anything is sent.
TEST_F(GcpProviderTest, NoCredentialGoesToAPlainHttpAddressElsewhere) {
  const std::string elsewhere = "http://gcp.example.com";
  {
    GCPProviderOptions o = Options();
    o.resource_manager_url = elsewhere;
    GCPProvider provider(o);
    UseGoodKey(provider);
    auto projects = provider.ListProjects(Context::Background());
    ASSERT_FALSE(projects.has_value());
    EXPECT_EQ(projects.error().message(),
              "refusing to send credentials to \"http://gcp.example.com/v3/projects:search\": an https address is "
              "required (plain http only to 127.0.0.1, ::1 or localhost)");
  }
  {
    GCPProviderOptions o = Options();
    o.container_url = elsewhere;
    GCPProvider provider(o);
    UseGoodKey(provider);
    auto found = provider.DiscoverClusters(Context::Background(), "p1", {"us-east1"});
    ASSERT_TRUE(found.has_value()) << found.error().message();  // a refused location is skipped
    EXPECT_TRUE(found->empty());
  }
  EXPECT_TRUE(Logged("token").empty());
  EXPECT_TRUE(Logged("jwt").empty());
  EXPECT_TRUE(Logged("clusters.list").empty());
  // An authorized user's refresh token, to the token address of the
  // settings (its file names none).
  GCPProviderOptions o = Options();
  o.credentials.token_url = elsewhere + "/token";
  GCPProvider provider(o);
  auto path = WriteKey("keys/user.json", AuthorizedUser());
  ASSERT_TRUE(provider.UseServiceAccount(Context::Background(), path));
  auto projects = provider.ListProjects(Context::Background());
  ASSERT_FALSE(projects.has_value());
  EXPECT_NE(projects.error().message().find("refusing to send credentials to \"http://gcp.example.com/token\""),
            std::string::npos)
      << projects.error().message();
  EXPECT_TRUE(Logged("token").empty());
  EXPECT_TRUE(Logged("projects:search").empty());
}

TEST_F(GcpProviderTest, CredentialsComeFromTheChosenFileTheVariableGcloudsFileOrTheOptedInMetadataServer) {
  ASSERT_TRUE(fake().SetState(json::object{
      {"projects", json::array{json::object{{"projectId", "p1"}, {"state", "ACTIVE"}, {"displayName", "One"}}}}}));
  std::string good_sa = WriteKey("keys/sa.json", ServiceAccountKey(keys_->private_pem));
  std::string user = WriteKey("keys/user.json", AuthorizedUser());
  std::string wrong_user = WriteKey("keys/wrong-user.json", AuthorizedUser("stale"));
  std::string unknown_sa = WriteKey("keys/unknown-sa.json", ServiceAccountKey(other_keys_->private_pem));
  struct Case {
    std::string name;
    std::string chosen;        // UseServiceAccount
    std::string variable;      // GOOGLE_APPLICATION_CREDENTIALS
    std::string gcloud_file;   // written to $CLOUDSDK_CONFIG/application_default_credentials.json
    bool metadata = false;
    std::string error;         // empty: the project is listed
    std::string grant;         // the token exchange the fake saw
  } cases[] = {
      {"chosen service account", good_sa, user, "", false, "", "jwt"},
      {"variable, authorized user", "", user, "", false, "", "token"},
      {"gcloud's file", "", "", EncodeJson(AuthorizedUser(), JsonMode::kChannel), false, "", "token"},
      {"variable wins over gcloud's file", "", good_sa, EncodeJson(AuthorizedUser("stale"), JsonMode::kChannel),
       false, "", "jwt"},
      {"metadata server opted in", "", "", "", true, "", "metadata"},
      {"nothing found", "", "", "", false,
       "failed to create projects client: google: could not find default credentials. See "
       "https://cloud.google.com/docs/authentication/external/set-up-adc for more information",
       ""},
      {"variable names a missing file", "", home_.path() + "/nope.json", "", false,
       "failed to create projects client: google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS "
       "environment variable: open " + home_.path() + "/nope.json: no such file or directory",
       ""},
      {"gcloud's file broken", "", "", "{", false,
       "failed to create projects client: google: error getting credentials using well-known file (" +
           home_.path() + "/gcloud/application_default_credentials.json): ",
       ""},
      {"refused refresh token", "", wrong_user, "", false, R"(oauth2: "invalid_grant" "Bad Request")", "token"},
      {"key the token endpoint does not know", unknown_sa, "", "", false,
       R"(oauth2: "invalid_grant" "Invalid JWT Signature.")", "token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake().SetState(json::object{{"reset_log", true}}));
    SetChildVariable(std::string(gcp::kCredentialsVariable), std::nullopt);
    GCPProviderOptions options = Options();
    options.credentials.use_metadata_server = c.metadata;
    GCPProvider provider(options);
    if (!c.chosen.empty()) {
      ASSERT_TRUE(provider.UseServiceAccount(Context::Background(), c.chosen));
    }
    if (c.variable.empty()) {
      unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    } else {
      setenv("GOOGLE_APPLICATION_CREDENTIALS", c.variable.c_str(), 1);
    }
    setenv("CLOUDSDK_CONFIG", (home_.path() + "/gcloud").c_str(), 1);
    fs::remove(home_.path() + "/gcloud/application_default_credentials.json");
    if (!c.gcloud_file.empty()) WriteFile("gcloud/application_default_credentials.json", c.gcloud_file);

    auto projects = provider.ListProjects(Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(projects) << projects.error().message();
      ASSERT_EQ(projects->size(), 1u);
      EXPECT_EQ((*projects)[0].id, "p1");
    } else {
      ASSERT_FALSE(projects);
      EXPECT_TRUE(projects.error().message().starts_with(c.error)) << projects.error().message();
    }
    EXPECT_EQ(provider.IsAuthenticated(Context::Background()), c.error.empty());
    if (c.grant == "jwt") {
      auto jwts = Logged("jwt");
      ASSERT_FALSE(jwts.empty());
      // The JWT names the key's own token address and key id.
      EXPECT_EQ(std::string(jwts[0].at("aud").as_string()), fake().token_url());
      EXPECT_EQ(jwts[0].at("header_kid"), "kid-1");
    } else if (!c.grant.empty()) {
      EXPECT_FALSE(Logged(c.grant).empty());
    }
    if (!c.metadata) {
      EXPECT_TRUE(Logged("metadata").empty()) << "the metadata server was asked without the opt-in";
    }
  }
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  unsetenv("CLOUDSDK_CONFIG");
}

TEST_F(GcpProviderTest, OneOperationExchangesItsCredentialsOnce) {
  ASSERT_TRUE(fake().SetState(json::object{{"clusters", json::object{}}}));
  GCPProvider provider(Options());
  UseGoodKey(provider);
  std::vector<std::string> locations = {"us-east1", "us-west1", "europe-west1", "asia-east1"};
  ASSERT_TRUE(provider.DiscoverClusters(Context::Background(), "p1", locations));
  EXPECT_EQ(Logged("token").size(), 1u);
  EXPECT_EQ(Logged("clusters.list").size(), 4u);
  // The next operation takes the credentials afresh.
  ASSERT_TRUE(provider.DiscoverClusters(Context::Background(), "p1", {}));
  EXPECT_EQ(Logged("token").size(), 2u);
}

// --- projects -------------------------------------------------------------------------------

TEST_F(GcpProviderTest, ProjectListSkipsProjectsNotActiveAndFailsWhole) {
  auto project = [](const std::string& id, const std::string& state, const std::string& name) {
    json::object p{{"name", "projects/" + std::to_string(id.size())}, {"projectId", id}};
    if (!state.empty()) p["state"] = state;
    if (!name.empty()) p["displayName"] = name;
    return p;
  };
  ASSERT_TRUE(fake().SetState(json::object{
      {"projects", json::array{project("alpha", "ACTIVE", "Alpha"), project("beta", "DELETE_REQUESTED", "Beta"),
                               project("gamma", "ACTIVE", ""), project("delta", "", "No state"),
                               project("epsilon", "ACTIVE", "Epsilon")}}}));
  GCPProvider provider(Options());
  UseGoodKey(provider);
  auto projects = provider.ListProjects(Context::Background());
  ASSERT_TRUE(projects) << projects.error().message();
  std::vector<std::string> json_forms;
  for (const auto& p : *projects) json_forms.push_back(EncodeJson(p.ToJson(), JsonMode::kChannel));
  EXPECT_EQ(json_forms, (std::vector<std::string>{R"({"id":"alpha","name":"Alpha","number":""})",
                                                  R"({"id":"gamma","name":"","number":""})",
                                                  R"({"id":"epsilon","name":"Epsilon","number":""})"}));
  EXPECT_EQ(Logged("projects:search").size(), 3u);  // pages of 2

  // A failing second page drops the whole list.
  ASSERT_TRUE(fake().SetState(json::object{{"fail_pages", json::array{1}}}));
  auto failed = provider.ListProjects(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "googleapi: Error 500: Internal error encountered.");
  // One step of the search still succeeds: the first page holds a project.
  EXPECT_TRUE(provider.IsAuthenticated(Context::Background()));
  ASSERT_TRUE(fake().SetState(json::object{{"fail_pages", json::array{0}}}));
  EXPECT_FALSE(provider.IsAuthenticated(Context::Background()));

  // Credentials that see no project at all are still good ones.
  ASSERT_TRUE(fake().SetState(json::object{{"fail_pages", json::array{}}, {"projects", json::array{}}}));
  EXPECT_TRUE(provider.IsAuthenticated(Context::Background()));
  auto none = provider.ListProjects(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// --- discovery ------------------------------------------------------------------------------

TEST_F(GcpProviderTest, DiscoveryAsksOneLocationPerRequestAndSkipsRefusedOnes) {
  ASSERT_TRUE(fake().SetState(json::object{
      {"clusters", json::object{{"p1", json::array{Cluster("a", "us-central1"), Cluster("b", "europe-west1"),
                                                   Cluster("c", "us-central1-a")}}}},
      {"deny_locations", json::array{"asia-east1", "asia-east2"}}}));
  LogCapture log;
  GCPProvider provider(Options());
  UseGoodKey(provider);
  struct Case {
    std::string name;
    std::vector<std::string> locations;
    std::set<std::string> asked;
    std::set<std::string> found;
    size_t refusals;
  } cases[] = {
      {"no location asks for all", {}, {"-"}, {"a", "b", "c"}, 0},
      {"two locations", {"us-central1", "europe-west1"}, {"us-central1", "europe-west1"}, {"a", "b"}, 0},
      {"a refused location", {"asia-east1", "europe-west1"}, {"asia-east1", "europe-west1"}, {"b"}, 1},
      {"every location refused", {"asia-east1", "asia-east2"}, {"asia-east1", "asia-east2"}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake().SetState(json::object{{"reset_log", true}}));
    log.Clear();
    auto found = provider.DiscoverClusters(Context::Background(), "p1", c.locations);
    ASSERT_TRUE(found) << found.error().message();
    std::set<std::string> names, asked;
    for (const auto& d : *found) names.insert(d.name);
    for (const auto& e : Logged("clusters.list")) asked.insert(std::string(e.at("location").as_string()));
    EXPECT_EQ(names, c.found);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(Logged("clusters.list").size(), c.asked.size());
    size_t refusals = 0;
    for (const auto& line : log.Lines()) {
      if (line.starts_with("Error listing clusters in asia-east")) {
        ++refusals;
        EXPECT_NE(line.find(": googleapi: Error 403: Required \"container.clusters.list\" permission(s)"),
                  std::string::npos)
            << line;
      }
    }
    EXPECT_EQ(refusals, c.refusals);
  }
}

TEST_F(GcpProviderTest, TwentyFourLocationsKeepAtMostFiveRequestsInFlight) {
  ASSERT_TRUE(fake().SetState(json::object{{"list_delay_ms", 150}}));
  GCPProvider provider(Options());
  UseGoodKey(provider);
  auto locations = provider.ListLocations(Context::Background(), "");
  ASSERT_TRUE(locations);
  ASSERT_EQ(locations->size(), 24u);
  ASSERT_TRUE(provider.DiscoverClusters(Context::Background(), "p1", *locations));
  json::value log = fake().Log();
  EXPECT_EQ(Logged("clusters.list").size(), 24u);
  const int64_t most = log.at("max_in_flight").as_int64();
  EXPECT_LE(most, 5);
  EXPECT_GE(most, 2) << "the locations were not asked side by side";
}

TEST_F(GcpProviderTest, ListLocationsIsTheFixedListForAnyProject) {
  GCPProvider provider(Options());
  const std::vector<std::string> expected = {
      "us-central1",     "us-east1",        "us-east4",        "us-west1",        "us-west2",
      "us-west3",        "us-west4",        "europe-west1",    "europe-west2",    "europe-west3",
      "europe-west4",    "europe-west6",    "asia-east1",      "asia-east2",      "asia-northeast1",
      "asia-northeast2", "asia-northeast3", "asia-south1",     "asia-southeast1", "asia-southeast2",
      "australia-southeast1", "australia-southeast2", "southamerica-east1", "northamerica-northeast1"};
  for (const std::string project : {"p1", ""}) {
    auto got = provider.ListLocations(Context::Background(), project);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
  }
}

TEST_F(GcpProviderTest, DiscoveredRecordsCarryTheClusterAndLeaveOutZeroNodesAndNoLabels) {
  json::object bare{{"name", "bare"}, {"location", "us-east1"}, {"status", "PROVISIONING"},
                    {"currentMasterVersion", "1.29.0"}};
  json::object zero = Cluster("zero", "us-east1");
  zero["currentNodeCount"] = 0;
  ASSERT_TRUE(fake().SetState(
      json::object{{"clusters", json::object{{"p1", json::array{Cluster("full", "us-east1"), bare, zero}}}}}));
  GCPProvider provider(Options());
  UseGoodKey(provider);
  auto found = provider.DiscoverClusters(Context::Background(), "p1", {"us-east1"});
  ASSERT_TRUE(found) << found.error().message();
  std::map<std::string, std::string> by_name;
  for (const auto& d : *found) by_name[d.name] = EncodeJson(d.ToJson(), JsonMode::kChannel);
  const std::string link = "https://container.googleapis.com/v1/projects/p1/locations/us-east1/clusters/";
  EXPECT_EQ(by_name["full"], fmt::format(R"({{"id":"{}full","name":"full","provider":"gcp","region":"us-east1",)"
                                         R"("projectId":"p1","endpoint":"https://10.1.2.3",)"
                                         R"("version":"1.30.5-gke.100","status":"RUNNING","nodeCount":3,)"
                                         R"("isImported":false,"hasAccess":false,"accessChecked":false,)"
                                         R"("tags":{{"env":"prod"}}}})",
                                         link));
  EXPECT_EQ(by_name["bare"], fmt::format(R"({{"id":"{}bare","name":"bare","provider":"gcp","region":"us-east1",)"
                                         R"("projectId":"p1","endpoint":"https://","version":"1.29.0",)"
                                         R"("status":"PROVISIONING","isImported":false,"hasAccess":false,)"
                                         R"("accessChecked":false}})",
                                         link));
  EXPECT_EQ(by_name["zero"].find("nodeCount"), std::string::npos) << by_name["zero"];
}

TEST_F(GcpProviderTest, ProjectsLocationsAndNamesStayOneSegment) {
  EXPECT_EQ(gcp::PathSegment("europe-west1"), "europe-west1");
  EXPECT_EQ(gcp::PathSegment("a/b"), "a%2Fb");
  EXPECT_EQ(gcp::PathSegment(".."), "%2E%2E");
  EXPECT_EQ(gcp::PathSegment("x?y#z"), "x%3Fy%23z");
  EXPECT_EQ(gcp::PathSegment("corp.com:proj"), "corp.com%3Aproj");

  GCPProvider provider(Options());
  UseGoodKey(provider);
  ASSERT_TRUE(provider.DiscoverClusters(Context::Background(), "../../v3", {"a/b", ".."}));
  std::set<std::pair<std::string, std::string>> asked;
  for (const auto& e : Logged("clusters.list")) {
    asked.insert({std::string(e.at("project").as_string()), std::string(e.at("location").as_string())});
  }
  EXPECT_EQ(asked, (std::set<std::pair<std::string, std::string>>{{"../../v3", "a/b"}, {"../../v3", ".."}}));

  ImportRequest r;
  r.projectId = "p1";
  r.region = "europe-west1";
  r.name = "c1/../../x";
  auto st = provider.ImportCluster(Context::Background(), r);
  ASSERT_FALSE(st);
  auto gets = Logged("clusters.get");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(std::string(gets[0].at("name").as_string()), "c1/../../x");
}

// --- import ---------------------------------------------------------------------------------

TEST_F(GcpProviderTest, ImportWritesThreeEntriesAndAgainReplacesOnlyThem) {
  json::object no_auth = Cluster("open", "us-east1");
  no_auth.erase("masterAuth");
  json::object bad_ca = Cluster("badca", "us-east1");
  bad_ca["masterAuth"] = json::object{{"clusterCaCertificate", "not base64!"}};
  ASSERT_TRUE(fake().SetState(json::object{
      {"clusters", json::object{{"p1", json::array{Cluster("c1", "europe-west1"), no_auth, bad_ca}}}}}));
  WriteFile(".kube/halcyra-clusters",
            "apiVersion: v1\nkind: Config\ncurrent-context: mine\nclusters:\n- name: mine\n  cluster:\n"
            "    server: https://mine.example.com\nusers:\n- name: mine\n  user:\n    token: t\ncontexts:\n"
            "- name: mine\n  context:\n    cluster: mine\n    user: mine\n");
  GCPProvider provider(Options());
  UseGoodKey(provider);
  auto request = [](const std::string& name, const std::string& location) {
    ImportRequest r;
    r.provider = "gcp";
    r.projectId = "p1";
    r.region = location;
    r.name = name;
    r.accountId = "ignored";
    return r;
  };
  const std::string name = "gke_p1_europe-west1_c1";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(provider.ImportCluster(Context::Background(), request("c1", "europe-west1")));
    auto config = kube::LoadKubeconfigFile(KubeconfigPath());
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->current_context, "mine");
    EXPECT_EQ(config->clusters.size(), 2u);
    EXPECT_EQ(config->users.size(), 2u);
    EXPECT_EQ(config->contexts.size(), 2u);
    EXPECT_EQ(config->clusters.at("mine").server, "https://mine.example.com");
    const auto& cluster = config->clusters.at(name);
    EXPECT_EQ(cluster.server, "https://10.1.2.3");
    EXPECT_EQ(cluster.certificate_authority_data, "CA PEM");
    const auto& exec = config->users.at(name).exec;
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->api_version, "client.authentication.k8s.io/v1beta1");
    EXPECT_EQ(exec->command, "gke-gcloud-auth-plugin");
    EXPECT_TRUE(exec->args.empty());
    EXPECT_TRUE(exec->env.empty());
    EXPECT_TRUE(exec->provide_cluster_info);
    EXPECT_EQ(exec->install_hint, kGKEAuthPluginInstallHint);
    EXPECT_EQ(config->contexts.at(name).cluster, name);
    EXPECT_EQ(config->contexts.at(name).user, name);
    EXPECT_EQ(config->contexts.at(name).namespace_, "");
  }

  // No master authentication: no CA data.
  ASSERT_TRUE(provider.ImportCluster(Context::Background(), request("open", "us-east1")));
  auto config = kube::LoadKubeconfigFile(KubeconfigPath());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->clusters.at("gke_p1_us-east1_open").certificate_authority_data, "");

  // Failures leave the file as it was.
  std::ifstream before_in(KubeconfigPath());
  std::string before((std::istreambuf_iterator<char>(before_in)), {});
  struct Case {
    std::string name;
    std::string location;
    std::string error;
  } failures[] = {
      {"badca", "us-east1", "invalid certificate-authority data: illegal base64 data at input byte 3"},
      {"gone", "us-east1",
       "failed to get cluster: googleapi: Error 404: Not found: projects/p1/locations/us-east1/clusters/gone."},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto st = provider.ImportCluster(Context::Background(), request(f.name, f.location));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), f.error);
    std::ifstream after_in(KubeconfigPath());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
  }

  // A file that does not parse is never rewritten.
  WriteFile(".kube/halcyra-clusters", "clusters: [unclosed\n");
  auto st = provider.ImportCluster(Context::Background(), request("c1", "europe-west1"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to load existing kubeconfig: ")) << st.error().message();
  std::ifstream broken(KubeconfigPath());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(broken)), {}), "clusters: [unclosed\n");
}

TEST_F(GcpProviderTest, ImportedClusterServesKubectlThroughTheRealPlugin) {
  if (!LookPath("kubectl") || !LookPath("gke-gcloud-auth-plugin") || !LookPath("gcloud")) {
    GTEST_SKIP() << "kubectl, gcloud or gke-gcloud-auth-plugin is not installed";
  }
  fake::FakeApiServer apiserver;
  fake::FakeOptions fo;
  fo.tls = true;
  fo.auth = fake::AuthMode::kToken;
  fo.tokens = {{"ya29.for-the-plugin", "gke-user"}};
  auto url = apiserver.Start(fo);
  ASSERT_TRUE(url) << url.error().message();
  json::object cluster = Cluster("live", "europe-west1");
  cluster["endpoint"] = url->substr(std::string("https://").size());
  cluster["masterAuth"] = json::object{{"clusterCaCertificate", EncodeBase64(apiserver.ca_pem())}};
  ASSERT_TRUE(fake().SetState(json::object{{"clusters", json::object{{"p1", json::array{cluster}}}}}));
  GCPProvider provider(Options());
  UseGoodKey(provider);
  ImportRequest r;
  r.projectId = "p1";
  r.region = "europe-west1";
  r.name = "live";
  ASSERT_TRUE(provider.ImportCluster(Context::Background(), r));

  std::map<std::string, std::string> env = {{"CLOUDSDK_CONFIG", home_.path() + "/gcloud"},
                                            {"CLOUDSDK_CORE_DISABLE_PROMPTS", "1"}};
  auto kubectl = [&] {
    return RunTool({"kubectl", "--kubeconfig", KubeconfigPath(), "--context", "gke_p1_europe-west1_live", "get", "ns",
                    "-o", "name"},
                   env);
  };
  env["CLOUDSDK_AUTH_ACCESS_TOKEN_FILE"] = WriteFile("plugin-token", "ya29.for-the-plugin");
  auto ok = kubectl();
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("namespace/default"), std::string::npos) << ok.out;
  // The server really checks the plug-in's token.
  env["CLOUDSDK_AUTH_ACCESS_TOKEN_FILE"] = WriteFile("other-token", "ya29.someone-else");
  auto refused = kubectl();
  EXPECT_NE(refused.exit_code, 0) << refused.out;
}

// --- sign-in and children --------------------------------------------------------------------

class GcloudStandIn {
 public:
  // A `gcloud` first on PATH that records its arguments, where its standard
  // input comes from and the GOOGLE_APPLICATION_CREDENTIALS it got, prints a
  // line on each stream, and exits with the status in its folder's "exit".
  explicit GcloudStandIn(const ScopedHome& home) : dir_(home.path() + "/bin") {
    home.Write("bin/gcloud",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$*\" >> \"$d/args\"\n"
               "readlink /proc/self/fd/0 >> \"$d/stdin\"\n"
               "printf '%s\\n' \"${GOOGLE_APPLICATION_CREDENTIALS:-unset}\" >> \"$d/key\"\n"
               "echo 'Your browser has been opened to visit: https://accounts.example.com/o/oauth2/auth'\n"
               "echo 'Credentials saved to file' >&2\n"
               "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n");
    ::chmod((dir_ + "/gcloud").c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  ~GcloudStandIn() { setenv("PATH", old_path_.c_str(), 1); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  void SetExit(int code) const { std::ofstream(dir_ + "/exit") << code; }

 private:
  std::string dir_;
  std::string old_path_;
};

TEST_F(GcpProviderTest, LoginRunsGcloudWithNoInputAndLogsItsOutput) {
  GcloudStandIn gcloud(home_);
  LogCapture log;
  GCPProvider provider(Options());
  ASSERT_TRUE(provider.Login(Context::Background()));
  EXPECT_EQ(gcloud.Read("args"), "auth application-default login\n");
  EXPECT_EQ(gcloud.Read("stdin"), "/dev/null\n");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                           "[GCP] gcloud auth application-default login: Your browser has been opened to visit: "
                           "https://accounts.example.com/o/oauth2/auth",
                           "[GCP] gcloud auth application-default login: Credentials saved to file"}));

  gcloud.SetExit(1);
  auto failed = provider.Login(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1");

  GCPProviderOptions missing = Options();
  missing.gcloud_command = "gcloud-not-installed-here";
  auto absent = GCPProvider(missing).Login(Context::Background());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), R"(exec: "gcloud-not-installed-here": executable file not found in $PATH)");
}

TEST_F(GcpProviderTest, ChildrenGetTheChosenKeyInTheirOwnEnvironment) {
  GcloudStandIn gcloud(home_);
  GCPProvider provider(Options());
  ASSERT_TRUE(provider.Login(Context::Background()));
  UseGoodKey(provider);
  ASSERT_TRUE(provider.Login(Context::Background()));
  EXPECT_EQ(gcloud.Read("key"), "unset\n" + home_.path() + "/keys/sa.json\n");
  EXPECT_EQ(std::getenv("GOOGLE_APPLICATION_CREDENTIALS"), nullptr);
  // The exec plug-ins of kubeconfig users start from the same environment.
  auto env = CurrentEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "GOOGLE_APPLICATION_CREDENTIALS=" + home_.path() + "/keys/sa.json"),
            env.end());
}

}  // namespace
}  // namespace halcyra::cloud
