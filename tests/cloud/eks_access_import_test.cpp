// Access tests and imports of EKS clusters with the real `aws eks get-token`
// as the credential plug-in: moto stands behind EKS and STS (signatures
// checked), and the fake API server over TLS accepts a token only after
// fetching its presigned GetCallerIdentity from moto and checking its key id,
// as EKS's authenticator does.
//   - the access test's reasons: accepted, 401/403, a server that never
//     answers, a closed port, SSO without a token, no authentication, bad CA
//     data, a cancelled wait; four tests at once run three at a time;
//   - imports into no ~/.kube, into a file with other entries and a current
//     context, the same cluster twice, twenty in parallel, an unparsable file
//     and a zero-byte one, checked after each with
//     `kubectl --kubeconfig FILE get ns` through the real plug-in; an SSO
//     import whose profile then serves `aws eks get-token --profile ...`;
//     names, regions and accounts checked before any call.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/aws_provider.h"
#include "common/base64.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "fake_apiserver.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/transport/transport.h"
#include "support/aws_peers.h"
#include "support/backend_fixture.h"

namespace halcyra::cloud {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::FakeSSO;
using halcyra::testing::MotoServer;
using halcyra::testing::RunTool;
using halcyra::testing::ScopedHome;
namespace fs = std::filesystem;

constexpr const char* kStartURL = "https://corp.awsapps.com/start";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class EksPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (halcyra::testing::PythonProgram().empty()) GTEST_SKIP() << "python3 is not installed";
    if (!LookPath("aws")) GTEST_SKIP() << "the AWS CLI is not installed";
    ASSERT_TRUE(moto.Start()) << moto.Log();
    fake::FakeOptions fo;
    fo.tls = true;
    fo.auth = fake::AuthMode::kToken;
    fo.eks_sts_endpoint = moto.endpoint();
    fo.eks_cluster_id = "prod";
    fo.eks_key_ids = {moto.access_key_id()};
    auto url = fake.Start(fo);
    ASSERT_TRUE(url) << url.error().message();
    engine = kube::CurlEngine::New();
    home.Write(".aws/credentials", fmt::format("[dev]\naws_access_key_id = {0}\naws_secret_access_key = {1}\n\n"
                                               "[owner]\naws_access_key_id = {2}\naws_secret_access_key = {3}\n",
                                               moto.access_key_id(), moto.secret_access_key(),
                                               moto.owner_access_key_id(), moto.owner_secret_access_key()));
    home.Write(".aws/config", fmt::format("[profile dev]\nregion = us-east-1\nendpoint_url = {0}\n\n"
                                          "[profile owner]\nregion = us-east-1\nendpoint_url = {0}\n",
                                          moto.endpoint()));
    ASSERT_TRUE(moto.CreateClusters(Json(boost::json::array{Cluster("prod", "us-east-1")})));
  }

  static std::string Json(const boost::json::value& v) { return EncodeJson(v, JsonMode::kChannel); }
  boost::json::object Cluster(const std::string& name, const std::string& region, std::string ca = "") {
    if (ca.empty()) ca = EncodeBase64(fake.ca_pem());
    return {{"region", region},
            {"name", name},
            {"tags", boost::json::object{{"halcyra-test-endpoint", fake.url()}, {"halcyra-test-ca", ca}}}};
  }
  AWSProviderOptions Options() {
    AWSProviderOptions o;
    o.engine = engine.get();
    o.shared = shared;
    return o;
  }
  std::pair<bool, std::string> Test(AWSProvider& p, const std::string& endpoint, const std::string& profile,
                                    const std::string& ca = "-") {
    return p.testClusterAccess(Context::Background(), "prod", endpoint, ca == "-" ? EncodeBase64(fake.ca_pem()) : ca,
                               "us-east-1", profile, "", "", "");
  }
  std::string KubeconfigPath() const { return home.path() + "/.kube/halcyra-clusters"; }
  // kubectl through the written plug-in entry of `context`.
  testing::ToolResult Kubectl(const std::string& context) {
    return RunTool({"kubectl", "--kubeconfig", KubeconfigPath(), "--context", context, "get", "ns", "-o", "name"});
  }
  std::string Arn(const std::string& name, const std::string& region = "us-east-1") {
    return fmt::format("arn:aws:eks:{}:{}:cluster/{}", region, moto.account(), name);
  }
  ImportRequest Request(const std::string& name, const std::string& profile = "dev") {
    ImportRequest r;
    r.provider = "aws";
    r.name = name;
    r.region = "us-east-1";
    r.accountId = moto.account();
    r.profile = profile;
    return r;
  }

  ScopedHome home;
  MotoServer moto;
  fake::FakeApiServer fake;
  std::unique_ptr<kube::CurlEngine> engine;
  std::shared_ptr<AWSSharedState> shared = std::make_shared<AWSSharedState>();
};

TEST_F(EksPluginTest, AccessTestReasons) {
  AWSProvider provider(Options());
  // A port that refuses: bound, never listened.
  int closed_port = 0;
  {
    fake::FakeApiServer gone;
    fake::FakeOptions o;
    o.tls = true;
    ASSERT_TRUE(gone.Start(o));
    closed_port = gone.port();
  }
  std::string closed = fmt::format("https://127.0.0.1:{}", closed_port);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string endpoint, profile, ca;
    bool ok;
    std::string reason;  // exact, or a part of it when it starts with '~'
  } cases[] = {
      {"accepted", [] {}, fake.url(), "dev", "-", true, ""},
      // Refused by the fake's check with moto: a 401 after the plug-in ran
      // twice. The refusal keeps its Status body even when the second run
      // outlives the 5 s (heavy load).
      {"another user's key", [] {}, fake.url(), "owner", "-", false, "unauthorized access"},
      // A 401 makes the client run the plug-in once more and retry.
      {"401", [&] { fake.InjectFault({.path_prefix = "/version", .status = 401, .times = 2}); }, fake.url(), "dev", "-",
       false, "unauthorized access"},
      {"403", [&] { fake.InjectFault({.path_prefix = "/version", .status = 403, .message = "forbidden: no", .times = 1}); },
       fake.url(), "dev", "-", false, "unauthorized access"},
      {"Forbidden without the lower-case word",
       [&] { fake.InjectFault({.path_prefix = "/version", .status = 403, .message = "Forbidden by policy", .times = 1}); },
       fake.url(), "dev", "-", false, "Forbidden by policy"},
      {"closed port", [] {}, closed, "dev", "-", false,
       fmt::format("~dial tcp 127.0.0.1:{}: connect: connection refused", closed_port)},
      {"no profile", [] {}, fake.url(), "", "-", false, "no authentication configured"},
      {"CA data not base64", [] {}, fake.url(), "dev", "%%%", false, "~invalid CA data: illegal base64 data"},
  };
  for (const auto& c : cases) {
    fake.ClearFaults();
    c.arrange();
    auto [ok, reason] = Test(provider, c.endpoint, c.profile, c.ca);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << reason;
    if (c.reason.starts_with("~")) {
      EXPECT_NE(reason.find(c.reason.substr(1)), std::string::npos) << c.what << ": " << reason;
    } else {
      EXPECT_EQ(reason, c.reason) << c.what;
    }
  }
  // SSO without a role and no profile; SSO without a token leaves
  // ~/.aws/config alone.
  std::string before = home.Read(".aws/config");
  auto no_role = provider.testClusterAccess(Context::Background(), "prod", fake.url(), "", "us-east-1", "", kStartURL,
                                            "123456789012", "");
  EXPECT_EQ(no_role, std::make_pair(false, std::string("no authentication configured")));
  auto no_token = provider.testClusterAccess(Context::Background(), "prod", fake.url(), "", "us-east-1", "",
                                             kStartURL, "123456789012", "Admin");
  EXPECT_EQ(no_token, std::make_pair(false, std::string("SSO session not found")));
  EXPECT_EQ(home.Read(".aws/config"), before);
  // A context that has ended gets no slot.
  auto ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  EXPECT_EQ(provider.testClusterAccess(ended, "prod", fake.url(), "", "us-east-1", "dev", "", "", ""),
            std::make_pair(false, std::string("context cancelled")));
}

TEST_F(EksPluginTest, AServerThatNeverAnswersTimesOutAfterFiveSeconds) {
  AWSProvider provider(Options());
  fake.InjectFault({.path_prefix = "/version", .action = fake::Fault::Action::kStall});
  auto started = std::chrono::steady_clock::now();
  auto [ok, reason] = Test(provider, fake.url(), "dev");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "connection timeout");
  EXPECT_GE(took, 5s) << "the request's own time-out, not an earlier one";
}

TEST_F(EksPluginTest, FourTestsAtOnceRunThreeAtATime) {
  // The plug-in records when it starts and ends, and takes a while.
  std::string bin = home.path() + "/bin";
  fs::create_directories(bin);
  std::string real_aws = *LookPath("aws");
  std::ofstream(bin + "/aws") << "#!/bin/sh\necho start >> \"$HOME/runs\"\nsleep 1\n\"" << real_aws
                              << "\" \"$@\"\nstatus=$?\necho end >> \"$HOME/runs\"\nexit $status\n";
  ::chmod((bin + "/aws").c_str(), 0755);
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  AWSProvider provider(Options());
  std::vector<std::thread> tests;
  for (int i = 0; i < 4; ++i) {
    // Distinct clusters: no plug-in answer is shared between them.
    tests.emplace_back([&, i] {
      provider.testClusterAccess(Context::Background(), fmt::format("c{}", i), fake.url(), "", "us-east-1", "dev", "",
                                 "", "");
    });
  }
  for (auto& t : tests) t.join();
  setenv("PATH", old_path.c_str(), 1);
  int running = 0, most = 0, runs = 0;
  std::istringstream lines(home.Read("runs"));
  for (std::string line; std::getline(lines, line);) {
    running += line == "start" ? 1 : -1;
    runs += line == "start";
    most = std::max(most, running);
  }
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(most, 3);
}

TEST_F(EksPluginTest, ImportsKeepOtherEntriesAndReachTheClusterThroughThePlugin) {
  AWSProvider provider(Options());
  // No ~/.kube: folder 0755, file 0600, one of each entry, no current context.
  ASSERT_TRUE(provider.ImportCluster(Context::Background(), Request("prod")));
  EXPECT_EQ(ModeOf(home.path() + "/.kube"), 0755u);
  EXPECT_EQ(ModeOf(KubeconfigPath()), 0600u);
  auto first = kube::LoadKubeconfigFile(KubeconfigPath());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->clusters.size(), 1u);
  EXPECT_EQ(first->users.size(), 1u);
  EXPECT_EQ(first->contexts.size(), 1u);
  EXPECT_EQ(first->current_context, "");
  const auto* user = first->FindUser(Arn("prod"));
  ASSERT_TRUE(user && user->exec);
  EXPECT_EQ(user->exec->command, "aws");
  EXPECT_EQ(user->exec->api_version, "client.authentication.k8s.io/v1beta1");
  EXPECT_EQ(user->exec->args, (std::vector<std::string>{"eks", "get-token", "--cluster-name", "prod", "--region",
                                                        "us-east-1"}));
  EXPECT_EQ(user->exec->env, (std::vector<std::pair<std::string, std::string>>{{"AWS_PROFILE", "dev"}}));
  EXPECT_EQ(user->exec->interactive_mode, "Never");
  EXPECT_EQ(first->FindCluster(Arn("prod"))->server, fake.url());
  EXPECT_EQ(first->FindCluster(Arn("prod"))->certificate_authority_data, fake.ca_pem());
  auto ns = Kubectl(Arn("prod"));
  EXPECT_EQ(ns.exit_code, 0) << ns.err;
  EXPECT_NE(ns.out.find("namespace/default"), std::string::npos) << ns.out;

  // Entries of others, a current context and a field the model does not
  // know stay; the same cluster again replaces its entries whole.
  ASSERT_TRUE(kube::KubeconfigFile::Load(KubeconfigPath()));
  {
    auto file = kube::KubeconfigFile::Load(KubeconfigPath());
    kube::KubeconfigCluster other;
    other.server = "https://other.example:6443";
    ASSERT_TRUE(file->SetCluster("other", other));
    ASSERT_TRUE(file->SetContext("other", kube::KubeconfigContext{"other", "other", "team", {}}));
    file->SetCurrentContext("other");
    std::string text = file->Text() + "x-halcyra-note: keep me\n";
    std::ofstream(KubeconfigPath(), std::ios::trunc) << text;
  }
  ASSERT_TRUE(provider.ImportCluster(Context::Background(), Request("prod", "owner")));
  auto second = kube::LoadKubeconfigFile(KubeconfigPath());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->current_context, "other");
  EXPECT_EQ(second->clusters.size(), 2u);
  EXPECT_EQ(second->contexts.size(), 2u);
  EXPECT_EQ(second->users.size(), 1u);
  EXPECT_EQ(second->FindUser(Arn("prod"))->exec->env,
            (std::vector<std::pair<std::string, std::string>>{{"AWS_PROFILE", "owner"}}));
  EXPECT_NE(home.Read(".kube/halcyra-clusters").find("x-halcyra-note: keep me"), std::string::npos);
  EXPECT_EQ(ModeOf(KubeconfigPath()), 0600u);
  // The other user's key is not the one the cluster accepts.
  EXPECT_NE(Kubectl(Arn("prod")).exit_code, 0);
}

TEST_F(EksPluginTest, TwentyParallelImportsAllLand) {
  boost::json::array batch;
  for (int i = 0; i < 20; ++i) batch.push_back(Cluster(fmt::format("b{:02}", i), "eu-west-1"));
  ASSERT_TRUE(moto.CreateClusters(Json(batch)));
  AWSProvider provider(Options());
  std::vector<std::thread> imports;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i) {
    imports.emplace_back([&, i] {
      auto r = Request(fmt::format("b{:02}", i));
      r.region = "eu-west-1";
      if (!provider.ImportCluster(Context::Background(), r)) ++failed;
    });
  }
  for (auto& t : imports) t.join();
  EXPECT_EQ(failed, 0);
  auto config = kube::LoadKubeconfigFile(KubeconfigPath());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->clusters.size(), 20u);
  EXPECT_EQ(config->users.size(), 20u);
  EXPECT_EQ(config->contexts.size(), 20u);
}

TEST_F(EksPluginTest, UnparsableAndEmptyFilesAndRefusedRequests) {
  AWSProvider provider(Options());
  const std::string garbage = "clusters: [unclosed\n\tbad";
  home.Write(".kube/halcyra-clusters", garbage);
  auto refused = provider.ImportCluster(Context::Background(), Request("prod"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to load existing kubeconfig: ")) << refused.error().message();
  EXPECT_EQ(home.Read(".kube/halcyra-clusters"), garbage);

  // A zero-byte file is an empty document, and keeps its mode.
  home.Write(".kube/halcyra-clusters", "");
  ::chmod(KubeconfigPath().c_str(), 0640);
  ASSERT_TRUE(provider.ImportCluster(Context::Background(), Request("prod")));
  EXPECT_EQ(ModeOf(KubeconfigPath()), 0640u);
  auto filled = kube::LoadKubeconfigFile(KubeconfigPath());
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->contexts.size(), 1u);
  auto ns = Kubectl(Arn("prod"));
  EXPECT_EQ(ns.exit_code, 0) << ns.err;

  // Requests whose names would reach paths, arguments or section names, and
  // a cluster whose CA data is not base64: refused, the file untouched.
  ASSERT_TRUE(moto.CreateClusters(Json(boost::json::array{Cluster("badca", "us-east-1", "not base64!")})));
  std::string before = home.Read(".kube/halcyra-clusters");
  struct Case {
    std::function<void(ImportRequest&)> change;
    std::string error;
  } cases[] = {
      {[](ImportRequest& r) { r.name = "../clusters"; }, "invalid cluster name \"../clusters\""},
      {[](ImportRequest& r) { r.name = "-x"; }, "invalid cluster name \"-x\""},
      {[](ImportRequest& r) { r.name = std::string(101, 'a'); }, "invalid cluster name \"" + std::string(101, 'a') + "\""},
      {[](ImportRequest& r) { r.region = "us-east-1.evil.com"; }, "invalid region: \"us-east-1.evil.com\""},
      {[](ImportRequest& r) { r.accountId = "12]"; }, "invalid account id \"12]\""},
      {[](ImportRequest& r) {
         r.ssoStartUrl = kStartURL;
         r.ssoRoleName = "Admin]\n[x";
       },
       "invalid role name \"Admin]\\n[x\""},
      {[](ImportRequest& r) { r.name = "missing"; }, "~failed to describe cluster: operation error EKS: DescribeCluster"},
      {[](ImportRequest& r) { r.name = "badca"; }, "~invalid certificate-authority data: "},
  };
  for (const auto& c : cases) {
    auto r = Request("prod");
    c.change(r);
    auto got = provider.ImportCluster(Context::Background(), r);
    ASSERT_FALSE(got) << c.error;
    if (c.error.starts_with("~")) {
      EXPECT_TRUE(got.error().message().starts_with(c.error.substr(1))) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(home.Read(".kube/halcyra-clusters"), before);
}

TEST_F(EksPluginTest, SSOImportWritesAProfileThatTheCliSignsWith) {
  FakeSSO sso;
  ASSERT_TRUE(sso.Start());
  setenv("AWS_ENDPOINT_URL_SSO", sso.endpoint().c_str(), 1);
  setenv("AWS_ENDPOINT_URL_EKS", moto.endpoint().c_str(), 1);
  setenv("AWS_ENDPOINT_URL_STS", moto.endpoint().c_str(), 1);
  ASSERT_TRUE(sso.SetState(fmt::format(
      R"({{"accounts": [{{"accountId": "{0}", "accountName": "prod"}}], "roles": {{"{0}": ["Developer", "ReadOnlyAccess"]}},
           "role_credentials": {{"accessKeyId": "{1}", "secretAccessKey": "{2}", "sessionToken": "",
                                 "expiration": 1893456000000}}}})",
      moto.account(), moto.access_key_id(), moto.secret_access_key())));
  // A signed-in session: in memory and in the token cache the CLI reads.
  Time expires = Time::NowUTC().Add(std::chrono::hours(1));
  shared->ssoCredentials[normalizeStartURL(kStartURL)] = {"fake-access-token", "eu-west-1", expires};
  ssoTokenCache record;
  record.startUrl = kStartURL;
  record.region = "eu-west-1";
  record.accessToken = "fake-access-token";
  record.expiresAt = expires.FormatRFC3339();
  ASSERT_TRUE(writeSSOTokenCache(halcyraSSOSessionName(kStartURL), record));

  AWSProvider provider(Options());
  auto r = Request("prod", "ignored-when-sso-is-set");
  r.ssoStartUrl = kStartURL;
  auto imported = provider.ImportCluster(Context::Background(), r);
  ASSERT_TRUE(imported) << imported.error().message();
  std::string profile = fmt::format("halcyra-sso-{}-ReadOnlyAccess", moto.account());
  auto config = kube::LoadKubeconfigFile(KubeconfigPath());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->FindUser(Arn("prod"))->exec->env,
            (std::vector<std::pair<std::string, std::string>>{{"AWS_PROFILE", profile}}));
  auto token = RunTool({"aws", "eks", "get-token", "--profile", profile, "--cluster-name", "prod", "--region",
                        "us-east-1"});
  ASSERT_EQ(token.exit_code, 0) << token.err;
  EXPECT_NE(token.out.find("k8s-aws-v1."), std::string::npos);
  auto ns = Kubectl(Arn("prod"));
  EXPECT_EQ(ns.exit_code, 0) << ns.err;

  // Without an account, the name has two colons after the region.
  auto bare = Request("prod");
  bare.accountId = "";
  ASSERT_TRUE(provider.ImportCluster(Context::Background(), bare));
  auto again = kube::LoadKubeconfigFile(KubeconfigPath());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->FindContext("arn:aws:eks:us-east-1::cluster/prod"));
}

TEST_F(EksPluginTest, TheBinaryListsAndReachesAnImportedClusterAfterARefresh) {
  halcyra::testing::Backend backend(halcyra::testing::Backend::Options{
      .env = {{"HALCYRA_SESSION_SECRET", "s3cret"}, {"KUBECONFIG", ""}}, .home = home.path()});
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  AWSProvider provider(Options());
  ASSERT_TRUE(provider.ImportCluster(Context::Background(), Request("prod")));
  auto client = backend.Client();
  const std::vector<std::pair<std::string, std::string>> secret = {{"X-Session-Secret", "s3cret"}};
  auto refreshed = client.Request("POST", "/api/v1/clusters/refresh", secret);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_NE(refreshed.body.find("\"" + Arn("prod") + "\""), std::string::npos) << refreshed.body;
  // Cluster access runs the stored plug-in, which the fake checks with moto.
  auto ns = client.Get("/api/v1/cluster/namespaces?cluster=" + Arn("prod"), secret);
  EXPECT_EQ(ns.status, 200) << ns.body;
  EXPECT_NE(ns.body.find("\"default\""), std::string::npos) << ns.body;
}

}  // namespace
}  // namespace halcyra::cloud
