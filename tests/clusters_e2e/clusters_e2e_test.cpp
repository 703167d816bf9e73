// The real binary finds the user's clusters and reports their health, as
// the desktop shell sees it over HTTP: two fake API servers (TLS with a
// client certificate, TLS with an exec plug-in), an address where nothing
// listens and a plug-in that fails, named by KUBECONFIG, beside a ~/.kube
// folder full of decoys. A channel client on GET /api/v1/ws hears of the
// clusters that fail, and its presence is what lets the status manager probe.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"

namespace halcyra::testing {
namespace {

namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const Headers kSecret = {{"X-Session-Secret", "s3cret"}, {"Content-Type", "application/json"}};
// The channel's upgrade carries the secret in its query, as the shell's does.
const TestClientOptions kChannel = TestClientOptions::Target("/api/v1/ws?session_secret=s3cret");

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

// The channel message a failing cluster gives: a plain record in this key
// order, without the envelope's "timestamp".
std::string ClusterErrorText(const std::string& cluster, const std::string& code, const std::string& message,
                             const std::string& details) {
  json::object want;
  want["type"] = "cluster_error";
  want["cluster"] = cluster;
  want["errorCode"] = code;
  want["errorMessage"] = message;
  want["details"] = details;
  want["recoverable"] = true;
  return json::serialize(want);
}

TEST_F(ClustersEndToEnd, FailingClustersReachEveryChannelClientAsClusterErrors) {
  ASSERT_TRUE(StartBackend()) << backend->process().Stderr();
  auto client = backend->Client();
  TestClient first(backend->port(), kChannel);
  ASSERT_EQ(first.Connect(), 101);
  TestClient second(backend->port(), kChannel);
  ASSERT_EQ(second.Connect(), 101);

  struct Case {
    std::string cluster;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gamma-down", "connection_failed", "Unable to connect to the cluster. Please check if the cluster is reachable."},
      {"delta-badexec", "exec_failed",
       "Failed to execute authentication command. Please check your kubeconfig credentials."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    // A healthy cluster announces nothing: the next message is the failure's.
    EXPECT_EQ(GetJson(client, "/api/v1/cluster/status?cluster=alpha-cert").at("healthy"), true);
    auto status = GetJson(client, "/api/v1/cluster/status?cluster=" + c.cluster);
    ASSERT_EQ(status.at("healthy"), false) << status;
    const std::string error(status.at("error").as_string());
    for (TestClient* listener : {&first, &second}) {
      auto message = listener->ReadNonHeartbeat(10s);
      ASSERT_TRUE(message) << message.error().message();
      EXPECT_EQ(*message, ClusterErrorText(c.cluster, c.code, c.message, error));
    }
  }
  EXPECT_EQ(GetJson(client, "/api/v1/cluster/status?cluster=gamma-down").at("error").as_string(),
            fmt::format("Failed to get server version: Get \"https://127.0.0.1:{0}/version\": "
                        "dial tcp 127.0.0.1:{0}: connect: connection refused",
                        down_port));

  // Every query of an unhealthy cluster announces it again, forced or not;
  // the batch route announces nothing.
  auto batch = client.Request("POST", "/api/v1/clusters/status/batch", kSecret,
                              R"({"clusters":["gamma-down","delta-badexec"],"force":true})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(GetJson(client, "/api/v1/cluster/status?cluster=delta-badexec&force=true").at("healthy"), false);
  for (const std::string want : {"gamma-down", "delta-badexec"}) {
    auto message = first.ReadNonHeartbeat(10s);
    ASSERT_TRUE(message) << message.error().message();
    auto record = json::parse(*message);
    EXPECT_EQ(record.at("cluster").as_string(), want) << *message;
  }
}

// Polls `cond` until it holds (true) or `timeout` passes (false).
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; !cond();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The status manager as the binary runs it, seen from the API servers it
// probes: three plain-HTTP fakes, one cluster each, counting the /version
// requests that begin every probe. "a-steady" is healthy, "b-failing" answers
// 403 to /version, "c-mended" does so until the test clears its fault and
// forces a refresh.
class StatusManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a-steady", "b-failing", "c-mended"}) {
      auto& server = *servers.emplace_back(std::make_unique<fake::FakeApiServer>());
      fake::FakeOptions options;
      options.shape.nodes = 1;
      ASSERT_TRUE(server.Start(options));
      const std::string file = files.path() + "/" + name + ".yaml";
      ASSERT_TRUE(server.WriteKubeconfig(file, name));
      kubeconfig += (kubeconfig.empty() ? "" : ":") + file;
    }
    for (int i : {1, 2}) {
      auto fault = fake::Fault::ForErrorCode("forbidden", "/version");
      ASSERT_TRUE(fault);
      servers[i]->InjectFault(*fault);
    }
    backend = std::make_unique<Backend>(
        Backend::Options{.env = {{"HALCYRA_SESSION_SECRET", "s3cret"}, {"KUBECONFIG", kubeconfig}}, .home = {}});
    ASSERT_TRUE(backend->Start()) << backend->process().Stderr();
  }

  // Probes begun so far, per cluster in name order.
  std::vector<uint64_t> Probes() const {
    std::vector<uint64_t> counts;
    for (const auto& server : servers) counts.push_back(server->RequestsTo("/version"));
    return counts;
  }

  // What the status manager has stored, by the batch route's cachedOnly
  // form (which never probes).
  json::object Stored(HttpClient& client) {
    auto reply = client.Request("POST", "/api/v1/clusters/status/batch", kSecret,
                                R"({"clusters":["a-steady","b-failing","c-mended"],"cachedOnly":true})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).at("statuses").as_object();
  }

  // Polls the probe counts until `done` holds or `timeout` passes; every
  // sample is checked by `each`. Returns the last sample.
  std::vector<uint64_t> WaitProbes(const std::function<bool(const std::vector<uint64_t>&)>& done,
                                   std::chrono::seconds timeout,
                                   const std::function<void(const std::vector<uint64_t>&)>& each = nullptr) {
    std::vector<uint64_t> counts;
    Eventually(
        [&] {
          counts = Probes();
          if (each) each(counts);
          return done(counts);
        },
        timeout);
    return counts;
  }

  TempHome files;
  std::vector<std::unique_ptr<fake::FakeApiServer>> servers;  // a-steady, b-failing, c-mended
  std::string kubeconfig;
  std::unique_ptr<Backend> backend;
};

TEST_F(StatusManagerEndToEnd, ProbesOnlyWhileAChannelClientIsConnectedBacksOffAndResetsOnForce) {
  auto client = backend->Client();
  auto listed = client.Request("GET", "/api/v1/clusters", kSecret);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(json::parse(listed.body).at("clusters").as_array().size(), 3u) << listed.body;

  // Nobody listens: the manager's ticks do nothing.
  std::this_thread::sleep_for(5s);
  EXPECT_THAT(Probes(), ElementsAre(0, 0, 0));
  EXPECT_TRUE(Stored(client).empty());

  // A channel client that reads all the time (so it answers the channel's
  // pings, as a real one does): clusters never probed go first, one per
  // tick, in name order.
  TestClient listener(backend->port(), kChannel);
  ASSERT_EQ(listener.Connect(), 101);
  std::mutex heard_mu;
  std::vector<std::string> heard;  // guarded by heard_mu
  std::jthread reader([&] {
    while (auto message = listener.Read(120s)) {
      std::lock_guard lock(heard_mu);
      heard.push_back(std::move(*message));
    }
  });
  struct EndBackendFirst {  // ends the reader's connection before it is joined
    Backend& backend;
    ~EndBackendFirst() { backend.process().Signal(SIGKILL); }
  } end_backend_first{*backend};

  auto first = WaitProbes([](const auto& n) { return n[2] >= 1; }, 30s, [](const auto& n) {
    EXPECT_TRUE(n[1] == 0 || n[0] >= 1) << "b before a";
    EXPECT_TRUE(n[2] == 0 || n[1] >= 1) << "c before b";
  });
  ASSERT_THAT(first, ElementsAre(1, 1, 1));
  json::object stored;
  Eventually([&] { return (stored = Stored(client)).size() == 3; }, 10s);  // the last probe is stored
  ASSERT_EQ(stored.size(), 3u) << json::serialize(stored);
  EXPECT_EQ(stored.at("a-steady").at("healthy"), true);
  EXPECT_EQ(stored.at("a-steady").at("nodeCount"), 1);
  EXPECT_EQ(stored.at("b-failing").at("healthy"), false);
  EXPECT_EQ(std::string(stored.at("b-failing").at("error").as_string()),
            "Failed to get server version: pods is forbidden: User \"system:anonymous\" cannot list resource "
            "\"pods\" in API group \"\" at the cluster scope");
  // The plain status route answers from the same table without probing, and
  // announces the stored failure on the channel.
  auto b_status = client.Request("GET", "/api/v1/cluster/status?cluster=b-failing", kSecret);
  EXPECT_EQ(json::parse(b_status.body), stored.at("b-failing"));
  EXPECT_EQ(Probes()[1], 1u);
  const std::string announced =
      ClusterErrorText("b-failing", "forbidden", "Access denied. You may not have permission to access this cluster.",
                       std::string(stored.at("b-failing").at("error").as_string()));
  auto heard_it = [&] {
    std::lock_guard lock(heard_mu);
    return std::find(heard.begin(), heard.end(), announced) != heard.end();
  };
  EXPECT_TRUE(Eventually(heard_it, 10s)) << announced;

  // c-mended is mended and refreshed by force: probed at once on the
  // request, and the manager stores what that probe found.
  servers[2]->ClearFaults();
  auto forced = client.Request("GET", "/api/v1/cluster/status?cluster=c-mended&force=true", kSecret);
  EXPECT_EQ(json::parse(forced.body).at("healthy"), true) << forced.body;
  EXPECT_EQ(Probes()[2], 2u);
  EXPECT_EQ(Stored(client).at("c-mended").at("healthy"), true);

  // Healthy clusters come round again 30 s after their last probe began:
  // a-steady first, then c-mended (30 s after the forced probe, not after a
  // back-off), while b-failing waits out its back-off (60 s in all).
  auto later = WaitProbes([](const auto& n) { return n[2] >= 3; }, 50s);
  EXPECT_THAT(later, ElementsAre(2, 1, 3));
}

}  // namespace
}  // namespace halcyra::testing
