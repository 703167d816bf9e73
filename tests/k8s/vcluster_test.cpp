// Virtual clusters: ids, phases, the tunnel's port and configuration (the
// refused credential forms among them), discovery on a fake host, and the
// supervisor end to end: a fake host serves the virtual cluster's workload,
// Service, pods and Secret "vc-NAME", and the pod's port forwards to a
// second fake API server whose certificate names the in-cluster host. Then
// connect and reconnect, the statuses on the way, requests during an outage,
// the edge cases of a host (a table), the sleeps of back-off and readiness
// (a stepping clock), idle stop, disconnect and shutdown.
#include "k8s/vcluster.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ranges>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_client_util.h"
#include "common/base64.h"
#include "fake_apiserver.h"
#include "k8s/cluster_client.h"
#include "k8s/vcluster_supervisor.h"
#include "kube/clientcmd/kubeconfig.h"
#include "support/eventually.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;
using fake::AuthMode;
using fake::FakeApiServer;
using fake::FakeOptions;
using halcyra::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ----- pure pieces

TEST(VClusterIdTest, SplitsAtTheLastTwoColons) {
  struct Case {
    std::string id;
    std::optional<VClusterRef> want;
  } cases[] = {
      {"vcluster:host:ns:name", VClusterRef{"host", "ns", "name"}},
      {"vcluster:arn:aws:eks:eu-west-1:1234:cluster/prod:team-a:vc1",
       VClusterRef{"arn:aws:eks:eu-west-1:1234:cluster/prod", "team-a", "vc1"}},
      {"vcluster:::", VClusterRef{"", "", ""}},
      {"vcluster:host::", VClusterRef{"host", "", ""}},
      {"vcluster:", std::nullopt},
      {"vcluster:host", std::nullopt},
      {"vcluster:host:ns", std::nullopt},
      {"vcluster::", std::nullopt},
      {"host:ns:name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ParseVClusterID(c.id), c.want);
    if (c.want) {
      EXPECT_EQ(MakeVClusterID(c.want->host, c.want->namespace_, c.want->name), c.id);
    }
  }
}

TEST(VClusterIdTest, PhaseFromReadyCounts) {
  struct Case {
    int64_t ready, replicas;
    std::string phase;
    bool is_ready;
  } cases[] = {{0, 1, "Pending", false}, {1, 3, "Progressing", false}, {2, 2, "Ready", true}, {0, 0, "Pending", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{}", c.ready, c.replicas));
    auto info = VClusterInfoFromCounts("vc", "ns", c.ready, c.replicas);
    EXPECT_EQ(info.phase, c.phase);
    EXPECT_EQ(info.ready, c.is_ready);
  }
}

TEST(VClusterPodPortTest, ChoosesTheServicePortAndThePodPort) {
  json::value pod = json::parse(R"({"spec":{"containers":[
      {"name":"syncer","ports":[{"name":"metrics","containerPort":9100}]},
      {"name":"api","ports":[{"name":"http","containerPort":8080},{"name":"https","containerPort":8443}]}]}})");
  struct Case {
    std::string name, ports;
    std::optional<int> want;
  } cases[] = {
      {"https by name over http", R"([{"name":"http","port":80},{"name":"https","port":8443}])", 8443},
      {"443 by number", R"([{"name":"a","port":8080},{"name":"b","port":443}])", 443},
      {"a single other port", R"([{"name":"metrics","port":9090}])", 9090},
      {"numeric target port", R"([{"name":"https","port":443,"targetPort":6443}])", 6443},
      {"named target port a container declares", R"([{"name":"https","port":443,"targetPort":"https"}])", 8443},
      {"the first container port of the name", R"([{"port":443,"targetPort":"metrics"}])", 9100},
      {"named target port no container declares", R"([{"name":"https","port":443,"targetPort":"api"}])", 443},
      {"no ports", R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value service = json::parse(R"({"spec":{"ports":)" + c.ports + "}}");
    EXPECT_EQ(ChooseVClusterPodPort(service, pod), c.want);
  }
}

// A kubeconfig as a virtual cluster's Secret holds it, with `user` and
// `cluster_extra` lines added to its entries.
std::string SecretKubeconfig(const std::string& server, const std::string& ca_pem, const std::string& user,
                             const std::string& cluster_extra = "") {
  return fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: my-vcluster
  cluster:
    server: {}
    certificate-authority-data: {}
{}users:
- name: my-vcluster
  user:
{}contexts:
- name: my-vcluster
  context:
    cluster: my-vcluster
    user: my-vcluster
current-context: my-vcluster
)",
                     server, EncodeBase64(ca_pem), cluster_extra, user);
}

TEST(TunnelRestConfigTest, PointsThroughTheTunnelUnderTheSecretsName) {
  struct Case {
    std::string name, cluster_extra, want_server_name;
  } cases[] = {
      {"the server's host name", "", "vc1.team-a"},
      {"a TLS server name of its own", "    tls-server-name: kubernetes.default.svc\n", "kubernetes.default.svc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = TunnelRestConfig(
        SecretKubeconfig("https://vc1.team-a:443", "CA PEM", "    token: abc\n", c.cluster_extra), 41234);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->host, "https://127.0.0.1:41234");
    EXPECT_EQ(config->tls_server_name, c.want_server_name);
    EXPECT_EQ(config->ca_data, "CA PEM");
    EXPECT_EQ(config->bearer_token, "abc");
    EXPECT_FALSE(config->insecure_skip_tls_verify);
    EXPECT_EQ(config->qps, 50);
    EXPECT_EQ(config->burst, 100);
  }
}

TEST(TunnelRestConfigTest, RefusesWhatIsNotEmbeddedData) {
  struct Case {
    std::string name, user, cluster_extra, want;
  } cases[] = {
      {"exec plug-in",
       "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: /bin/touch\n      args: [/tmp/owned]\n",
       "", "build rest config: user \"my-vcluster\": exec credential plug-ins are not accepted"},
      {"auth provider", "    auth-provider:\n      name: oidc\n", "",
       "build rest config: user \"my-vcluster\": auth providers are not accepted"},
      {"token file", "    tokenFile: /etc/shadow\n", "", "build rest config: user \"my-vcluster\": token files"},
      {"client certificate file", "    client-certificate: /home/u/.ssh/cert\n    client-key: /home/u/.ssh/key\n", "",
       "build rest config: user \"my-vcluster\": client certificate and key files"},
      {"certificate authority file", "    token: abc\n", "    certificate-authority: /etc/ssl/ca.pem\n",
       "build rest config: cluster \"my-vcluster\": certificate-authority files"},
      {"proxy", "    token: abc\n", "    proxy-url: http://attacker.example:3128\n",
       "build rest config: cluster \"my-vcluster\": proxy-url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = TunnelRestConfig(SecretKubeconfig("https://vc1.team-a:443", "CA", c.user, c.cluster_extra), 1);
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error().message(), StartsWith(c.want));
  }
  auto broken = TunnelRestConfig("clusters: [", 1);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("parse kubeconfig: "));
}

// ----- a host with virtual clusters

// Short waits for every setting, so that tests run in milliseconds.
VClusterSettings FastSettings() {
  VClusterSettings s;
  s.list_timeout = 5s;
  s.connect_wait = 8s;
  s.step_timeout = 5s;
  s.ready_limit = 1500ms;
  s.ready_request_timeout = 500ms;
  s.ready_first_delay = 20ms;
  s.ready_delay_cap = 100ms;
  s.backoff_initial = 20ms;
  s.backoff_max = 100ms;
  s.health_interval = 100ms;
  s.health_request_timeout = 500ms;
  s.wait_poll = 10ms;
  return s;
}

json::object Labels(const std::string& name) { return {{"app", "vcluster"}, {"release", name}}; }

// A fake host cluster ("host") and the fake API server of its virtual
// clusters, whose certificate names NAME.NAMESPACE of the ones added here.
struct VClusterFixture {
  explicit VClusterFixture(VClusterSettings settings = FastSettings(), std::vector<std::string> vc_names = {}) {
    auto host_url = host.Start({});
    EXPECT_TRUE(host_url) << host_url.error().message();
    vc_names.push_back("vc1.team-a");
    vc_names.push_back("vc2.team-b");
    auto vc_url = vc.Start({.tls = true, .auth = AuthMode::kToken, .server_names = vc_names});
    EXPECT_TRUE(vc_url) << vc_url.error().message();
    std::filesystem::create_directories(home.path() + "/.kube");
    EXPECT_TRUE(host.WriteKubeconfig(home.path() + "/.kube/config", "host"));
    ClusterClient::Options opts;
    opts.home = home.path();
    opts.kubeconfig_env = "";
    opts.timeouts.port_forward_ready = 5s;
    opts.vcluster = settings;
    access = ClusterClient::NewClient(std::move(opts));
  }

  void Put(json::object obj) {
    auto put = host.store().Put(std::move(obj));
    ASSERT_TRUE(put) << put.error().message;
  }
  void PutWorkload(const std::string& kind, const std::string& ns, const std::string& name, int ready,
                   int replicas) {
    Put({{"apiVersion", "apps/v1"},
         {"kind", kind},
         {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", "vcluster"}}}}},
         {"spec", {{"replicas", replicas}, {"selector", {{"matchLabels", Labels(name)}}}}},
         {"status", {{"replicas", replicas}, {"readyReplicas", ready}}}});
  }
  void PutService(const std::string& ns, const std::string& name, json::value ports,
                  json::object selector = {}) {
    Put({{"apiVersion", "v1"},
         {"kind", "Service"},
         {"metadata", {{"name", name}, {"namespace", ns}}},
         {"spec", {{"selector", selector.empty() && ports.is_array() ? Labels(name) : selector}, {"ports", ports}}}});
  }
  void PutPod(const std::string& ns, const std::string& name, const std::string& owner, const std::string& phase,
              bool ready) {
    Put({{"apiVersion", "v1"},
         {"kind", "Pod"},
         {"metadata", {{"name", name}, {"namespace", ns}, {"labels", Labels(owner)}}},
         {"spec",
          {{"containers", json::array{{{"name", "syncer"},
                                       {"image", "vcluster"},
                                       {"ports", json::array{{{"name", "https"}, {"containerPort", 8443}}}}}}}}},
         {"status",
          {{"phase", phase},
           {"conditions", json::array{{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}}}});
  }
  void PutSecret(const std::string& ns, const std::string& name, std::optional<std::string> config) {
    json::object data;
    if (config) data["config"] = EncodeBase64(*config);
    Put({{"apiVersion", "v1"},
         {"kind", "Secret"},
         {"metadata", {{"name", "vc-" + name}, {"namespace", ns}}},
         {"data", data}});
  }
  std::string VcKubeconfig(const std::string& server_host, const std::string& user = "") const {
    return SecretKubeconfig(fmt::format("https://{}:443", server_host), vc.ca_pem(),
                            user.empty() ? fmt::format("    token: {}\n", vc.token()) : user);
  }
  // A whole virtual cluster `name` in `ns`: StatefulSet, Service, a ready
  // pod whose port 8443 reaches the virtual cluster's API server, Secret.
  void AddVCluster(const std::string& ns, const std::string& name) {
    PutWorkload("StatefulSet", ns, name, 1, 1);
    PutService(ns, name, json::array{{{"name", "https"}, {"port", 443}, {"targetPort", 8443}}});
    PutPod(ns, name + "-0", name, "Running", true);
    host.SetPortForwardTarget(ns, name + "-0", 8443, fmt::format("127.0.0.1:{}", vc.port()));
    PutSecret(ns, name, VcKubeconfig(name + "." + ns));
  }

  FakeApiServer host;
  FakeApiServer vc;
  halcyra::testing::TempHome home;
  std::shared_ptr<ClusterClient> access;
};

std::vector<std::string> VcNamespaces(FakeApiServer& vc) {
  auto client = kube::Client::New(kube::RestConfig{.host = vc.url(), .ca_data = vc.ca_pem(), .bearer_token = vc.token()});
  EXPECT_TRUE(client);
  auto list = kube::TypedClient(*client).Namespaces().List(Context::Background());
  EXPECT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& ns : list->items()) names.emplace_back(ns.at("metadata").at("name").as_string());
  return names;
}

TEST(VClusterListTest, FindsStatefulSetsAndDeploymentsSorted) {
  VClusterFixture f;
  {
    auto empty = f.access->ListVClusters("host");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
  }
  f.PutWorkload("StatefulSet", "team-b", "vc2", 1, 3);
  f.PutWorkload("StatefulSet", "team-a", "shared", 2, 2);
  f.PutWorkload("Deployment", "team-a", "shared", 0, 1);  // the StatefulSet wins
  f.PutWorkload("Deployment", "team-a", "alpha", 0, 0);
  f.PutWorkload("Deployment", "team-a-x", "a", 1, 1);
  auto got = f.access->ListVClusters("host");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(VClusterInfo{"alpha", "team-a", "Pending", false},
                                VClusterInfo{"shared", "team-a", "Ready", true},
                                VClusterInfo{"a", "team-a-x", "Ready", true},
                                VClusterInfo{"vc2", "team-b", "Progressing", false}));

  // One list failing leaves the other; both failing is the error.
  f.host.InjectFault({.path_prefix = "/apis/apps/v1/statefulsets", .status = 500});
  auto deployments_only = f.access->ListVClusters("host");
  ASSERT_TRUE(deployments_only) << deployments_only.error().message();
  EXPECT_EQ(deployments_only->size(), 3u);
  EXPECT_EQ((*deployments_only)[1], (VClusterInfo{"shared", "team-a", "Pending", false}));
  f.host.InjectFault({.path_prefix = "/apis/apps/v1/deployments", .status = 500});
  auto none = f.access->ListVClusters("host");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), StartsWith("list vclusters: sts="));
  EXPECT_THAT(none.error().message(), HasSubstr(" deploy="));

  auto unknown = f.access->ListVClusters("nowhere");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "get client: context nowhere not found in any kubeconfig");
}

TEST(VClusterConnectTest, ConnectsAndServesTheVirtualClusterByItsId) {
  VClusterFixture f;
  f.AddVCluster("team-a", "vc1");
  auto conn = f.access->ConnectVCluster("host", "team-a", "vc1");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->id, "vcluster:host:team-a:vc1");
  EXPECT_GT(conn->local_port, 0);

  // The virtual cluster's namespaces through the id, not the host's.
  f.vc.store().Put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "only-in-vc"}}}});
  auto namespaces = f.access->ListNamespaces(conn->id);
  ASSERT_TRUE(namespaces) << namespaces.error().message();
  EXPECT_EQ(*namespaces, VcNamespaces(f.vc));
  EXPECT_THAT(*namespaces, ::testing::Contains("only-in-vc"));

  // A second connect returns at once with the same port.
  auto start = std::chrono::steady_clock::now();
  auto again = f.access->ConnectVCluster("host", "team-a", "vc1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->local_port, conn->local_port);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Each virtual-cluster configuration is a copy.
  auto first = f.access->GetClientAndConfig(conn->id);
  auto second = f.access->GetClientAndConfig(conn->id);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->config.get(), second->config.get());
  EXPECT_EQ(first->config->host, fmt::format("https://127.0.0.1:{}", conn->local_port));
  EXPECT_EQ(first->config->tls_server_name, "vc1.team-a");

  // kubectl through the tunnel's port under the same server name.
  std::string kubeconfig = f.home.path() + "/tunnel.yaml";
  testutil::WriteFile(kubeconfig, fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: t
  cluster:
    server: https://127.0.0.1:{}
    tls-server-name: vc1.team-a
    certificate-authority-data: {}
users:
- name: t
  user:
    token: {}
contexts:
- name: t
  context: {{cluster: t, user: t}}
current-context: t
)",
                                              conn->local_port, EncodeBase64(f.vc.ca_pem()), f.vc.token()));
  auto kubectl = testutil::Kubectl(kubeconfig, f.home.path(),
                                   {"get", "namespaces", "-o", "jsonpath={.items[*].metadata.name}"});
  ASSERT_TRUE(kubectl) << kubectl.error().message();
  std::vector<std::string> seen;
  for (auto part : std::views::split(*kubectl, ' ')) seen.emplace_back(part.begin(), part.end());
  EXPECT_EQ(seen, *namespaces);

  // Disconnect ends the tunnel and forgets the id.
  auto pf_id = fmt::format("host-team-a-vc1-0-8443");
  EXPECT_TRUE(f.access->GetPortForward(pf_id));
  EXPECT_TRUE(f.access->DisconnectVCluster(conn->id));
  EXPECT_FALSE(f.access->GetVClusterSupervisor(conn->id));
  EXPECT_FALSE(f.access->GetPortForward(pf_id));
}

TEST(VClusterConnectTest, AWrongCertificateNameFailsVerification) {
  VClusterSettings settings = FastSettings();
  settings.connect_wait = 1500ms;
  settings.ready_limit = 300ms;
  VClusterFixture f(settings);
  f.AddVCluster("team-a", "vc1");
  f.PutSecret("team-a", "vc1", f.VcKubeconfig("impostor.team-a"));
  auto conn = f.access->ConnectVCluster("host", "team-a", "vc1");
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(),
              StartsWith("vcluster_not_ready: timeout waiting for vcluster vcluster:host:team-a:vc1 to be healthy: "
                         "vcluster not ready: vcluster apiserver probe failed: "));
  EXPECT_THAT(conn.error().message(), HasSubstr("x509: certificate is valid for"));
}

}  // namespace
}  // namespace halcyra::k8s
