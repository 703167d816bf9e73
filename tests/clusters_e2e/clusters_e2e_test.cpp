// The real binary finds the user's clusters and reports their health, as
// the desktop shell sees it over HTTP: two fake API servers (TLS with a
// client certificate, TLS with an exec plug-in), an address where nothing
// listens and a plug-in that fails, named by KUBECONFIG, beside a ~/.kube
// folder full of decoys.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "support/backend_fixture.h"

namespace halcyra::testing {
namespace {

namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Headers kSecret = {{"X-Session-Secret", "s3cret"}, {"Content-Type", "application/json"}};

void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Rename(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class ClustersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string plugin = files.path() + "/plugin";
    WriteFile(plugin, R"(#!/bin/sh
[ -n "$FAIL" ] && { echo "token expired" >&2; exit 1; }
echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"plugin-token-1"}}'
)",
              true);

    fake::FakeOptions cert;
    cert.tls = true;
    cert.auth = fake::AuthMode::kCert;
    cert.shape.nodes = 3;
    ASSERT_TRUE(cert_server.Start(cert));
    fake::FakeOptions exec;
    exec.tls = true;
    exec.auth = fake::AuthMode::kExec;
    exec.exec_command = plugin;
    exec.tokens = {{"plugin-token-1", "plugin-user"}};
    exec.shape.nodes = 1;
    exec.shape.namespaces = 2;
    ASSERT_TRUE(exec_server.Start(exec));

    cert_file = files.path() + "/cert.yaml";
    exec_file = files.path() + "/exec.yaml";
    down_file = files.path() + "/down.yaml";
    ASSERT_TRUE(cert_server.WriteKubeconfig(cert_file, "alpha-cert"));
    ASSERT_TRUE(exec_server.WriteKubeconfig(exec_file, "beta-exec"));
    // The plug-in fails for this context, whose file also reaches no server
    // for another.
    std::string failing = Rename(exec_server.KubeconfigText("delta-badexec"), "interactiveMode: Never",
                                 "env:\n      - name: FAIL\n        value: \"1\"\n      interactiveMode: Never");
    down_port = FreeLoopbackPort();
    WriteFile(down_file, failing);
    WriteFile(files.path() + "/gone.yaml",
              fmt::format("apiVersion: v1\nkind: Config\nclusters:\n- name: gone\n  cluster:\n    server: "
                          "https://127.0.0.1:{}\n    insecure-skip-tls-verify: true\ncontexts:\n- name: "
                          "gamma-down\n  context:\n    cluster: gone\n    user: nobody\nusers:\n- name: nobody\n  "
                          "user: {{}}\n",
                          down_port));

    // ~/.kube: one real file and decoys that the filter must skip.
    const std::string kube = home.path() + "/.kube/";
    WriteFile(kube + "work", cert_server.KubeconfigText("epsilon-home"));
    for (const char* decoy : {"config.bak", "work.swp", "kubens", "kubectx", ".hidden", "old.tmp"}) {
      WriteFile(kube + decoy, cert_server.KubeconfigText(std::string("decoy-") + decoy));
    }
    WriteFile(kube + "cache/discovery/config", cert_server.KubeconfigText("decoy-cache"));
    WriteFile(kube + "notes.txt", "remember the milk\n");
    WriteFile(kube + "config", cert_server.KubeconfigText("kube-config"));  // taken on its own merits
  }

  bool StartBackend() {
    backend = std::make_unique<Backend>(Backend::Options{
        .env = {{"HALCYRA_SESSION_SECRET", "s3cret"},
                {"KUBECONFIG", fmt::format("{}:{}: {} :{}", cert_file, exec_file, down_file,
                                           files.path() + "/gone.yaml")}},
        .home = home.path()});
    return backend->Start();
  }

  json::value GetJson(HttpClient& client, const std::string& target, int want_status = 200) {
    auto reply = client.Request("GET", target, kSecret);
    EXPECT_EQ(reply.status, want_status) << target << ": " << reply.body;
    return json::parse(reply.body);
  }

  TempHome home;
  TempHome files;
  fake::FakeApiServer cert_server;
  fake::FakeApiServer exec_server;
  std::string cert_file, exec_file, down_file;
  int down_port = 0;
  std::unique_ptr<Backend> backend;
};

std::vector<std::string> Names(const json::value& reply) {
  std::vector<std::string> names;
  for (const auto& c : reply.at("clusters").as_array()) names.emplace_back(c.at("name").as_string());
  return names;
}

TEST_F(ClustersEndToEnd, ListStatusesAndNamespaces) {
  ASSERT_TRUE(StartBackend()) << backend->process().Stderr();
  auto client = backend->Client();
  EXPECT_EQ(client.Get("/api/v1/clusters").status, 403);  // behind the session secret

  auto list = GetJson(client, "/api/v1/clusters");
  EXPECT_THAT(Names(list),
              ElementsAre("alpha-cert", "beta-exec", "delta-badexec", "epsilon-home", "gamma-down",
                          "kube-config"));
  std::map<std::string, std::string> files_by_name;
  for (const auto& c : list.at("clusters").as_array()) {
    files_by_name[std::string(c.at("name").as_string())] = c.at("kubeconfig").as_string();
  }
  EXPECT_EQ(files_by_name["alpha-cert"], cert_file);
  EXPECT_EQ(files_by_name["kube-config"], home.path() + "/.kube/config");
  EXPECT_EQ(files_by_name["epsilon-home"], home.path() + "/.kube/work");

  struct Want {
    std::string cluster;
    bool healthy;
    int64_t nodes;
    int64_t namespaces;
  };
  for (const auto& w : std::vector<Want>{{"alpha-cert", true, 3, 4}, {"beta-exec", true, 1, 6}}) {
    auto status = GetJson(client, "/api/v1/cluster/status?cluster=" + w.cluster);
    EXPECT_EQ(status.at("healthy"), true) << status;
    EXPECT_EQ(status.at("name").as_string(), w.cluster);
    EXPECT_EQ(status.at("version"), "1.32");
    EXPECT_EQ(status.at("gitVersion"), "v1.32.0");
    EXPECT_EQ(status.at("nodeCount"), w.nodes);
    EXPECT_EQ(status.at("namespaceCount"), w.namespaces);
    EXPECT_FALSE(status.as_object().contains("error"));
    // A forced query rebuilds the cluster's clients and probes again.
    auto forced = GetJson(client, "/api/v1/cluster/status?cluster=" + w.cluster + "&force=true");
    EXPECT_EQ(forced.at("healthy"), true) << forced;
  }

  auto down = GetJson(client, "/api/v1/cluster/status?cluster=gamma-down");
  EXPECT_EQ(down.at("healthy"), false);
  EXPECT_EQ(down.at("error").as_string(), fmt::format("Failed to get server version: Get \"https://127.0.0.1:{0}/version\": "
                                          "dial tcp 127.0.0.1:{0}: connect: connection refused",
                                          down_port));
  auto badexec = GetJson(client, "/api/v1/cluster/status?cluster=delta-badexec");
  EXPECT_EQ(badexec.at("healthy"), false);
  EXPECT_THAT(std::string(badexec.at("error").as_string()),
              HasSubstr("getting credentials: exec: executable " + files.path() +
                        "/plugin failed with exit code 1"));

  // Batch: every cluster at once, probed again.
  auto batch = client.Request(
      "POST", "/api/v1/clusters/status/batch", kSecret,
      R"({"clusters":["alpha-cert","beta-exec","gamma-down","delta-badexec","epsilon-home","nobody"],"force":true})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  auto statuses = json::parse(batch.body).at("statuses").as_object();
  EXPECT_EQ(statuses.size(), 6u);
  EXPECT_EQ(statuses.at("epsilon-home").at("healthy"), true);
  EXPECT_EQ(statuses.at("gamma-down").at("healthy"), false);
  EXPECT_EQ(statuses.at("nobody").at("error"), "Failed to create client: context nobody not found in any kubeconfig");

  auto namespaces = GetJson(client, "/api/v1/cluster/namespaces?cluster=beta-exec");
  ASSERT_EQ(namespaces.at("namespaces").as_array().size(), 6u);
  EXPECT_THAT(namespaces.at("namespaces").as_array(), ::testing::Contains(json::value("default")));
  auto unreachable = GetJson(client, "/api/v1/cluster/namespaces?cluster=gamma-down");
  EXPECT_THAT(std::string(unreachable.at("error").as_string()),
              HasSubstr("failed to list namespaces: Get \"https://127.0.0.1:"));
  EXPECT_EQ(GetJson(client, "/api/v1/cluster/namespaces", 400).at("error"), "cluster parameter is required");
}

TEST_F(ClustersEndToEnd, EditedKubeconfigsShowAfterARefreshWithoutRestart) {
  ASSERT_TRUE(StartBackend()) << backend->process().Stderr();
  auto client = backend->Client();
  ASSERT_THAT(Names(GetJson(client, "/api/v1/clusters")), ::testing::Contains("alpha-cert"));

  // One context removed, one added, one new file in ~/.kube.
  WriteFile(cert_file, Rename(ReadFile(cert_file), "alpha-cert", "alpha-renamed"));
  WriteFile(home.path() + "/.kube/later", exec_server.KubeconfigText("zeta-later"));
  auto refreshed = client.Request("POST", "/api/v1/clusters/refresh", kSecret);
  ASSERT_EQ(refreshed.status, 200);
  auto names = Names(json::parse(refreshed.body));
  EXPECT_THAT(names, ElementsAre("alpha-renamed", "beta-exec", "delta-badexec", "epsilon-home",
                                 "gamma-down", "kube-config", "zeta-later"));
  EXPECT_EQ(Names(GetJson(client, "/api/v1/clusters")), names);
  auto status = GetJson(client, "/api/v1/cluster/status?cluster=alpha-renamed");
  EXPECT_EQ(status.at("healthy"), true) << status;
  auto old = GetJson(client, "/api/v1/cluster/status?cluster=alpha-cert&force=true");
  EXPECT_EQ(old.at("error"), "Failed to create client: context alpha-cert not found in any kubeconfig");
}

}  // namespace
}  // namespace halcyra::testing
