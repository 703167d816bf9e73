// The cluster health probe against fake API servers (TLS with a client
// certificate, an exec plug-in, nothing listening), and the environment
// the access object gives exec plug-ins.
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_client_util.h"
#include "common/json_writer.h"
#include "k8s/cluster_client.h"
#include "support/backend_fixture.h"

namespace halcyra::k8s {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeCluster;
using testutil::WriteFile;

// A file that cannot be opened gives an empty string and no error, so a dump that was never
// written reads as no variables.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the JSON form, for rules that the struct cannot show, such as which keys are left out.
std::string Encode(const ClusterStatus& s) {
  JsonWriter w(JsonMode::kHttp);
  s.ToJson(w);
  return w.Take();
}

// A plug-in that dumps its environment into $ENV_DUMP and answers a token,
// or fails with exit code 3 when $FAIL is set.
std::string WritePlugin(const std::string& dir) {
  // AFailingPluginIsTheStatusError looks for this file name in the error text, so the two must
  // change together. The script writes its dump before it tests FAIL, so a failing run can still
  // leave one.
  std::string path = dir + "/credential-plugin";
  WriteFile(path, R"(#!/bin/sh
[ -n "$ENV_DUMP" ] && env > "$ENV_DUMP"
[ -n "$FAIL" ] && { echo "no credentials for you" >&2; exit 3; }
cat <<EOF
{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"plugin-token-1"}}
EOF
)");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(GetClusterStatus, HealthyOverTlsWithAClientCertificate) {
  fake::FakeOptions opts;
  opts.tls = true;
  opts.auth = fake::AuthMode::kCert;
  opts.shape.nodes = 3;
  // The "eks" in this build string must not make the provider aws: the provider comes from the
  // address and context name, and the check below expects "other".
  opts.git_version = "v1.30.4-eks-a1b2c3";
  FakeCluster c(opts, "cert-cluster");
  auto first = c.access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->healthy) << first->error;
  EXPECT_EQ(first->name, "cert-cluster");
  // The version is major and minor with a dot between. The plus sign is part of the minor, so "1"
  // and "30+" give "1.30+".
  EXPECT_EQ(first->version, "1.30+");  // minor joined unchanged
  EXPECT_EQ(first->git_version, "v1.30.4-eks-a1b2c3");
  EXPECT_EQ(first->platform, "linux/amd64");
  EXPECT_EQ(first->node_count, 3);
  EXPECT_EQ(first->namespace_count, 4);
  // A local probe can finish within the same millisecond, so zero is a valid time.
  EXPECT_GE(first->response_time_ms, 0);
  // The provider does not depend on what was cached before: the first
  // probe (which built the configuration), a later one, and one after the
  // cluster's clients were forgotten all say the same.
  EXPECT_EQ(first->provider, "other");
  EXPECT_EQ(first->region, "");
  auto second = c.access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->healthy);
  EXPECT_EQ(second->provider, "other");
  c.access->RefreshClusterCache(c.context);
  EXPECT_EQ(c.access->GetClusterStatus(Context::Background(), c.context)->provider, "other");
}

TEST(GetClusterStatus, ZeroCountsAreHealthyAndLeftOutOfTheJson) {
  fake::FakeOptions opts;
  // Without default objects the server has no nodes and no namespaces. Both counts succeed with 0,
  // which must not be taken for a failure.
  opts.default_objects = false;
  FakeCluster c(opts);
  auto status = c.access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->healthy) << status->error;
  EXPECT_EQ(status->node_count, 0);
  EXPECT_EQ(status->namespace_count, 0);
  std::string json = Encode(*status);
  // Any key containing "Count" fails this, which covers the node and namespace counts with one
  // check. The response time is still written.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("Count")));
  EXPECT_THAT(json, HasSubstr(R"("responseTimeMs":)"));
}

TEST(GetClusterStatus, NothingListening) {
  halcyra::testing::TempHome home;
  int port = halcyra::testing::FreeLoopbackPort();
  WriteFile(home.path() + "/.kube/config",
            testutil::KubeconfigText({"gone"}, fmt::format("https://127.0.0.1:{}", port)));
  auto access = testutil::AccessFor(home.path());
  auto status = access->GetClusterStatus(Context::Background(), "gone");
  // A cluster that cannot be reached is not a failed call. The result holds a value, and the
  // trouble is told by healthy and error inside it.
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->healthy);
  EXPECT_EQ(status->error, fmt::format("Failed to get server version: Get \"https://127.0.0.1:{0}/version\": "
                                       "dial tcp 127.0.0.1:{0}: connect: connection refused",
                                       port));
  EXPECT_EQ(status->version, "");
  // The kubeconfig was read before the connection failed, so the address is known and the provider
  // can still be told.
  EXPECT_EQ(status->provider, "other");
}

TEST(GetClusterStatus, NoCountOutlivesAFailedProbe) {
  // The version fails at once while both counts are still waiting for their
  // answers: the probe must cancel them and wait for their tasks, which hold
  // the access object, before it returns.
  FakeCluster c;
  fake::Fault broken;
  broken.path_prefix = "/version";
  broken.status = 500;
  c.server.InjectFault(broken);
  // Version and counts run side by side. With both counts held for 2000 ms, the version's failure
  // arrives while they are pending.
  for (const char* path : {"/api/v1/nodes", "/api/v1/namespaces"}) {
    fake::Fault slow;
    slow.path_prefix = path;
    slow.latency_ms = 2000;
    c.server.InjectFault(slow);
  }
  auto status = c.access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(status);
  EXPECT_THAT(status->error, StartsWith("Failed to get server version: "));
  // Each running count holds its own reference to the access object. A use count of 1 means that
  // only the fixture's reference is left, so the tasks have ended and not merely been told to
  // stop.
  EXPECT_EQ(c.access.use_count(), 1) << "a count task is still running";
  // The bound equals the injected delay: a probe that sat out the counts would take at least 2000
  // ms.
  EXPECT_LT(status->response_time_ms, 2000) << "the counts were awaited, not cancelled";
}

TEST(GetClusterStatus, ClientAndCountFailures) {
  FakeCluster c;
  auto unknown = c.access->GetClusterStatus(Context::Background(), "ghost");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->healthy);
  EXPECT_EQ(unknown->error, "Failed to create client: context ghost not found in any kubeconfig");
  EXPECT_EQ(unknown->provider, "");  // no configuration, no address to tell it by

  // An id with the "vcluster:" prefix is not looked up as a kubeconfig context, so its error
  // differs from the one for "ghost".
  auto vcluster = c.access->GetClusterStatus(Context::Background(), "vcluster:host:ns:name");
  ASSERT_TRUE(vcluster);
  EXPECT_THAT(vcluster->error, StartsWith("Failed to create client: vcluster_not_ready: "));
  EXPECT_EQ(vcluster->provider, "");

  // A node failure still reports the version.
  fake::Fault forbidden;
  forbidden.path_prefix = "/api/v1/nodes";
  forbidden.status = 403;
  forbidden.message = "nodes is forbidden: User \"x\" cannot list resource \"nodes\"";
  c.server.InjectFault(forbidden);
  auto nodes = c.access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(nodes);
  EXPECT_FALSE(nodes->healthy);
  EXPECT_EQ(nodes->error, "Failed to list nodes: failed to count resources: " + forbidden.message);
  // The version request succeeded, so its result is kept beside the error, while the failed count
  // stays at 0.
  EXPECT_EQ(nodes->version, "1.32");
  EXPECT_EQ(nodes->node_count, 0);
  // Faults stay in force until cleared. Without this the next probe would still meet the node
  // failure and could report that one.
  c.server.ClearFaults();

  // The copy keeps status 403, so only the path and the message differ from the node case.
  fake::Fault ns_fault = forbidden;
  ns_fault.path_prefix = "/api/v1/namespaces";
  ns_fault.message = "namespaces is forbidden";
  c.server.InjectFault(ns_fault);
  auto namespaces = c.access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(namespaces);
  EXPECT_EQ(namespaces->error, "Failed to list namespaces: failed to count resources: namespaces is forbidden");
  c.server.ClearFaults();

  // Any mention of an SSO session, in any letter case, gets the fixed text.
  fake::Fault sso;
  sso.path_prefix = "/version";
  sso.status = 401;
  sso.message = "Error loading SSO Token: the SSO Session has expired";
  c.server.InjectFault(sso);
  auto expired = c.access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(expired);
  // The fixed text replaces the whole error, including the "Failed to get server version: " prefix
  // that other version failures keep.
  EXPECT_EQ(expired->error, "AWS SSO session expired or invalid");
}

TEST(GetClusterStatus, TheProbeDeadlineEndsSlowCounts) {
  ClusterClient::Timeouts timeouts;
  // The limit of 300 ms is far below the 5000 ms delay of the node list, so the deadline must
  // strike first.
  timeouts.status_probe = std::chrono::milliseconds(300);
  fake::FakeOptions opts;
  opts.tls = true;  // the version request gets a connection of its own
  FakeCluster c(opts, "slow", timeouts);
  fake::Fault slow;
  slow.path_prefix = "/api/v1/nodes";
  slow.latency_ms = 5000;
  c.server.InjectFault(slow);
  auto status = c.access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(status);
  EXPECT_THAT(status->error, StartsWith("Failed to list nodes: failed to count resources: "));
  EXPECT_THAT(status->error, HasSubstr("context deadline exceeded"));
  // The bound lies between the deadline and the delay: it leaves a slow machine ample time after
  // 300 ms but fails if the probe waits for the full 5000 ms.
  EXPECT_LT(status->response_time_ms, 4000);
}

// Shared setup for the plug-in tests: the server demands a token that the client can get only by
// running the script, and the script's dump shows which environment it was given.
class ExecPluginTest : public ::testing::Test {
 protected:
  fake::FakeOptions Options(std::vector<std::pair<std::string, std::string>> env) {
    fake::FakeOptions opts;
    opts.tls = true;
    opts.auth = fake::AuthMode::kExec;
    opts.exec_command = WritePlugin(dir.path());
    opts.exec_env = std::move(env);
    // This must be the very token the script prints, or the server would reject a plug-in that
    // worked.
    opts.tokens = {{"plugin-token-1", "plugin-user"}};
    return opts;
  }
  // Splits each line at its first "=", so "A=b=c" gives "A" the value "b=c". Lines without "=" are
  // skipped, and the first of two equal names wins.
  std::map<std::string, std::string> Dumped() const {
    std::map<std::string, std::string> vars;
    std::istringstream in(ReadAll(dump));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) vars.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return vars;
  }
  // Must stay declared before dump, whose initializer uses its path; members are built in order of
  // declaration.
  halcyra::testing::TempHome dir;
  std::string dump = dir.path() + "/env";
};

TEST_F(ExecPluginTest, HealthyAndThePluginSeesTheExtendedEnvironment) {
  // This object supplies the server, the kubeconfig and the context name. Its own access object is
  // not used for the probe.
  FakeCluster c(Options({{"ENV_DUMP", dump}}), "exec-cluster");
  // Rebuild the access object with a chosen process environment.
  ClusterClient::Options access_opts;
  // Two homes are in play: this one is where the kubeconfig is found, while HOME=/h in the process
  // environment gives the /h/... entries of the expected PATH.
  access_opts.home = c.home.path();
  access_opts.kubeconfig_env = "";
  access_opts.process_env = std::vector<std::string>{"PATH=/custom/bin:/usr/bin", "HOME=/h", "AWS_PROFILE=dev",
                                                     "AWS_REGION=", "CLOUDSDK_CONFIG=/h/gcloud"};
  auto access = ClusterClient::NewClient(access_opts);
  auto status = access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->healthy) << status->error;
  // Looking up a missing name in this map gives an empty string, so a plug-in that never ran shows
  // up as a failed comparison.
  auto vars = Dumped();
  // The process's own entries come first and keep their order. The extra directories follow, so
  // they cannot hide a program the user already has on the path.
  EXPECT_EQ(vars["PATH"],
            "/custom/bin:/usr/bin:/usr/local/bin:/opt/homebrew/bin:/snap/bin:/h/google-cloud-sdk/bin:/h/.local/bin:"
            "/usr/local/Caskroom/google-cloud-sdk/latest/google-cloud-sdk/bin:"
            "/opt/homebrew/Caskroom/google-cloud-sdk/latest/google-cloud-sdk/bin:"
            "/opt/homebrew/share/google-cloud-sdk/bin:/usr/local/share/google-cloud-sdk/bin:/opt/az/bin");
  EXPECT_EQ(vars["AWS_PROFILE"], "dev");
  EXPECT_EQ(vars["CLOUDSDK_CONFIG"], "/h/gcloud");
  EXPECT_EQ(ReadAll(c.kubeconfig).find("AWS_PROFILE"), std::string::npos) << "the kubeconfig was changed";
}

// A variable set in the kubeconfig's exec entry beats the process environment. PATH is then taken
// exactly as written, without the extra directories.
TEST_F(ExecPluginTest, KubeconfigEntriesWin) {
  // The script runs with this PATH, so it must include the directories where the shell finds env
  // and cat.
  FakeCluster c(Options({{"ENV_DUMP", dump}, {"PATH", "/usr/bin:/bin"}, {"AWS_PROFILE", "from-kubeconfig"}}));
  ClusterClient::Options access_opts;
  access_opts.home = c.home.path();
  access_opts.kubeconfig_env = "";
  access_opts.process_env = std::vector<std::string>{"PATH=/elsewhere", "AWS_PROFILE=dev"};
  auto status = ClusterClient::NewClient(access_opts)->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->healthy) << status->error;
  auto vars = Dumped();
  EXPECT_EQ(vars["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(vars["AWS_PROFILE"], "from-kubeconfig");
}

TEST_F(ExecPluginTest, AFailingPluginIsTheStatusError) {
  // With FAIL set the script exits with code 3 before it prints a credential, so no request can be
  // authenticated.
  FakeCluster c(Options({{"FAIL", "1"}}), "exec-broken");
  auto status = c.access->GetClusterStatus(Context::Background(), c.context);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->healthy);
  // The plug-in's failure surfaces through the version request that needed the token, so it
  // carries that request's prefix and not "Failed to create client: ".
  EXPECT_THAT(status->error, StartsWith("Failed to get server version: Get \""));
  EXPECT_THAT(status->error,
              HasSubstr("getting credentials: exec: executable " + dir.path() + "/credential-plugin failed with exit "
                        "code 3"));
}

}  // namespace
}  // namespace halcyra::k8s
