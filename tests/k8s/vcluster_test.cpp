// Virtual clusters: ids, phases, the tunnel's port and configuration (the
// refused credential forms among them), discovery on a fake host, and the
// supervisor end to end: a fake host serves the virtual cluster's workload,
// Service, pods and Secret "vc-NAME", and the pod's port forwards to a
// second fake API server whose certificate names the in-cluster host. Then
// connect and reconnect, the statuses on the way, requests during an outage,
// the edge cases of a host (a table), the sleeps of back-off and readiness
// (a stepping clock), idle stop, disconnect and shutdown, and the queues of
// 8 and 32 that drop what a slow subscriber cannot take.
#include "k8s/vcluster.h"

#include <unistd.h>

#include <algorithm>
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
#include "vcluster_fixture.h"
#include "common/base64.h"
#include "fake_apiserver.h"
#include "k8s/cluster_client.h"
#include "k8s/vcluster_supervisor.h"
#include "kube/clientcmd/kubeconfig.h"
#include "support/eventually.h"
#include "support/loopback_socket.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;
using fake::AuthMode;
using fake::FakeApiServer;
using fake::FakeOptions;
using halcyra::testing::Eventually;
using testutil::FastSettings;
using testutil::Labels;
using testutil::SecretKubeconfig;
using testutil::VcNamespaces;
using testutil::UntilOk;
using testutil::VClusterFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ----- pure pieces

TEST(VClusterIdTest, SplitsAtTheLastTwoColons) {
  // An absent want marks an id that must be refused. Once the prefix is off, the rest needs at
  // least two colons, and it is cut at the last two because a context name may hold colons itself,
  // as the ARN row does. "vcluster:::" leaves "::" and gives three empty parts, while "vcluster::"
  // leaves ":" and is refused.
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
    // Only an id that parses can be rebuilt. The round trip must give back the same text, empty
    // parts and colons in the host included, since the id serves as the key under which a
    // supervisor is looked up.
    if (c.want) {
      EXPECT_EQ(MakeVClusterID(c.want->host, c.want->namespace_, c.want->name), c.id);
    }
  }
}

TEST(VClusterIdTest, PhaseFromReadyCounts) {
  // No ready replica means Pending, some but not all means Progressing, and all means Ready. The
  // 0/0 row guards the edge: the counts are equal there, yet a workload scaled to zero must not
  // count as ready.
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
  // The names are spread over two containers, "metrics" in the first and "https" in the second, so
  // that a named target port is found only if the search goes past the first container.
  json::value pod = json::parse(R"({"spec":{"containers":[
      {"name":"syncer","ports":[{"name":"metrics","containerPort":9100}]},
      {"name":"api","ports":[{"name":"http","containerPort":8080},{"name":"https","containerPort":8443}]}]}})");
  // The wanted number is the port to forward to on the pod, not the Service's own. A Service port
  // is picked first, then its targetPort is resolved: 443 with target 6443 gives 6443, and target
  // "https" gives 8443 from the second container. Without a targetPort, or with a name no
  // container declares, the Service port's number is used as it is.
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

TEST(TunnelRestConfigTest, PointsThroughTheTunnelUnderTheSecretsName) {
  // The client dials loopback, but the certificate names the in-cluster host, so the name to
  // verify has to travel apart from the address. It comes from the server URL's host, unless the
  // kubeconfig has a tls-server-name, which then wins.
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
    // The kubeconfig carries the authority in base64, so the plain text here shows that it was
    // decoded on the way.
    EXPECT_EQ(config->ca_data, "CA PEM");
    EXPECT_EQ(config->bearer_token, "abc");
    EXPECT_FALSE(config->insecure_skip_tls_verify);
    // The kubeconfig above sets no request limits, so these two numbers have to be filled in by
    // TunnelRestConfig itself.
    EXPECT_EQ(config->qps, 50);
    EXPECT_EQ(config->burst, 100);
  }
}

TEST(TunnelRestConfigTest, RefusesWhatIsNotEmbeddedData) {
  // Each row adds one field that would make the connection depend on something outside the Secret:
  // a command to run, a file on this machine or a proxy. The whole configuration must be refused
  // with the entry named; dropping the field quietly would not pass. The wanted texts are
  // prefixes, so wording after them may change.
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
  // The bracket is never closed, so the text fails as YAML before any field is looked at, and the
  // error has a prefix of its own that tells it from a refused field.
  auto broken = TunnelRestConfig("clusters: [", 1);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("parse kubeconfig: "));
}

// ----- a host with virtual clusters

TEST(VClusterListTest, FindsStatefulSetsAndDeploymentsSorted) {
  VClusterFixture f;
  {
    // A host without virtual clusters is a success with an empty list, not an error.
    auto empty = f.access->ListVClusters("host");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
  }
  f.PutWorkload("StatefulSet", "team-b", "vc2", 1, 3);
  f.PutWorkload("StatefulSet", "team-a", "shared", 2, 2);
  f.PutWorkload("Deployment", "team-a", "shared", 0, 1);  // the StatefulSet wins
  f.PutWorkload("Deployment", "team-a", "alpha", 0, 0);
  f.PutWorkload("Deployment", "team-a-x", "a", 1, 1);
  // The order is by namespace first and by name within it. Comparing joined "namespace/name"
  // strings would break this, because '-' sorts before '/' and "team-a-x/a" would come ahead of
  // "team-a/alpha".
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
  // What is left is the three Deployments: vc2 existed only as a StatefulSet and is gone. "shared"
  // is now described by its Deployment with 0 of 1 ready, so it turns from Ready to Pending.
  EXPECT_EQ(deployments_only->size(), 3u);
  EXPECT_EQ((*deployments_only)[1], (VClusterInfo{"shared", "team-a", "Pending", false}));
  // This adds to the first fault, which has to be still in force: only with both lists failing
  // does the call return an error, and that error names both causes.
  f.host.InjectFault({.path_prefix = "/apis/apps/v1/deployments", .status = 500});
  auto none = f.access->ListVClusters("host");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), StartsWith("list vclusters: sts="));
  EXPECT_THAT(none.error().message(), HasSubstr(" deploy="));

  auto unknown = f.access->ListVClusters("nowhere");
  ASSERT_FALSE(unknown);
  // The prefix shows that the call stops at finding a client for the context, before the lists
  // that are failing by now could matter.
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
  // VcNamespaces asks the second API server directly at its own URL, without the tunnel, so equal
  // lists show that the id leads to that server.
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
  // Different addresses mean that a caller who changes its configuration cannot alter the one
  // another caller holds.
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
  // The jsonpath output is the names joined by single spaces. Splitting keeps their order, so the
  // comparison below also requires kubectl and the backend to list them alike.
  for (auto part : std::views::split(*kubectl, ' ')) seen.emplace_back(part.begin(), part.end());
  EXPECT_EQ(seen, *namespaces);

  // Disconnect ends the tunnel and forgets the id.
  auto pf_id = fmt::format("host-team-a-vc1-0-8443");
  // The forward's id is made of the context, the namespace, the pod and the pod's port: "host",
  // "team-a", "vc1-0" and 8443. Finding it here first gives the check after the disconnect its
  // meaning.
  EXPECT_TRUE(f.access->GetPortForward(pf_id));
  EXPECT_TRUE(f.access->DisconnectVCluster(conn->id));
  EXPECT_FALSE(f.access->GetVClusterSupervisor(conn->id));
  EXPECT_FALSE(f.access->GetPortForward(pf_id));
}

TEST(VClusterConnectTest, AWrongCertificateNameFailsVerification) {
  VClusterSettings settings = FastSettings();
  // The connect waits longer than a readiness attempt may last (1500 ms against 300 ms), so that
  // an attempt can give up and leave its probe error as the status detail before the connect
  // itself times out with that detail in its message.
  settings.connect_wait = 1500ms;
  settings.ready_limit = 300ms;
  VClusterFixture f(settings);
  f.AddVCluster("team-a", "vc1");
  // This replaces the Secret that AddVCluster wrote. Only the server's host changes; authority,
  // token and port forward stay good, so the check of the certificate's name is the step that
  // fails.
  f.PutSecret("team-a", "vc1", f.VcKubeconfig("impostor.team-a"));
  auto conn = f.access->ConnectVCluster("host", "team-a", "vc1");
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(),
              StartsWith("vcluster_not_ready: timeout waiting for vcluster vcluster:host:team-a:vc1 to be healthy: "
                         "vcluster not ready: vcluster apiserver probe failed: "));
  EXPECT_THAT(conn.error().message(), HasSubstr("x509: certificate is valid for"));
}

// The statuses of `queue` until one has `detail` (and state), or `timeout`.
std::vector<VClusterStatus> ReadUntil(VClusterStatusQueue& queue, const std::string& state,
                                      const std::string& detail, std::chrono::milliseconds timeout) {
  // Everything read is returned, also when the time runs out, and the result may be empty. A
  // caller must therefore check that it is not empty and that its last entry is the one it wanted.
  // What was read is gone from the queue.
  std::vector<VClusterStatus> seen;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Short slices let the loop look at its own deadline again while no status arrives.
    auto status = queue.PopFor(Context::Background(), 50ms);
    if (!status) continue;
    seen.push_back(*status);
    if (status->state == state && status->detail == detail) break;
  }
  return seen;
}

std::string Describe(const std::vector<VClusterStatus>& statuses) {
  std::string out;
  // The {:?} form prints the detail in quotes, so that an empty one still shows in a failure
  // message.
  for (const auto& s : statuses) out += fmt::format("[{} gen={} {:?}] ", s.state, s.generation, s.detail);
  return out;
}

TEST(VClusterTunnelTest, HealsAfterTheTargetRefusesAndAcceptsAgain) {
  VClusterSettings settings = FastSettings();
  // This is also how long a request waits for a lost tunnel, which the outage step below measures.
  // One second may be too short for the first connect on a slow machine, hence the retries around
  // it.
  settings.connect_wait = 1s;
  VClusterFixture f(settings);
  f.AddVCluster("team-a", "vc1");
  // Subscribing comes before the connect, since the checks at the end need the very first status,
  // "connecting" with generation 0.
  auto [sub, statuses] = f.access->SubscribeVClusterStatus();
  auto conn = UntilOk([&] { return f.access->ConnectVCluster("host", "team-a", "vc1"); });
  ASSERT_TRUE(conn) << conn.error().message();
  // Kept until after the tunnel has healed, where its client is compared with the new one.
  auto before = f.access->GetDynamicClient(conn->id);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_TRUE(f.access->ListNamespaces(conn->id));

  // The target refuses: open streams end, new ones fail.
  ASSERT_TRUE(f.vc.SetRefuseConnections(true));
  f.host.DropStreams();
  auto lost = ReadUntil(*statuses, "reconnecting", "tunnel lost", 10s);
  ASSERT_FALSE(lost.empty());
  // ReadUntil also returns when its time is up, so the last status has to be looked at before
  // going on.
  ASSERT_EQ(lost.back().detail, "tunnel lost") << Describe(lost);

  // A request during the outage waits for the tunnel, then fails.
  auto start = std::chrono::steady_clock::now();
  auto during = f.access->ListNamespaces(conn->id);
  ASSERT_FALSE(during);
  // (the request's own deadline and the wait's time-out are equal: either
  // may end it)
  EXPECT_THAT(during.error().message(), StartsWith("vcluster_not_ready: "));
  // The bound lies 100 ms below the connect_wait of 1 s to leave room for timer slack. A failure
  // at once, without waiting for the tunnel, would not pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  // It accepts again: a new tunnel, a new generation, fresh clients.
  ASSERT_TRUE(f.vc.SetRefuseConnections(false));
  auto healed = ReadUntil(*statuses, "healthy", "", 15s);
  ASSERT_FALSE(healed.empty());
  ASSERT_EQ(healed.back().state, "healthy") << Describe(healed);
  auto after_ns = f.access->ListNamespaces(conn->id);
  ASSERT_TRUE(after_ns) << after_ns.error().message();
  EXPECT_EQ(*after_ns, VcNamespaces(f.vc));
  auto after = f.access->GetDynamicClient(conn->id);
  ASSERT_TRUE(after);
  EXPECT_NE(&after->client(), &before->client());

  // The path there: connecting, healthy, a failing probe, the loss, then
  // healthy again one generation later; generations never fall.
  std::vector<VClusterStatus> all = lost;
  // Both parts come from one queue, and statuses sent during the failing request were held in it
  // meanwhile. Joined, they give the whole sequence without a gap.
  all.insert(all.end(), healed.begin(), healed.end());
  // Five is the shortest path: connecting, healthy, failing probe, tunnel lost, healthy. Failed
  // attempts during the outage may add more before the last one, which is why only the first four
  // and the last are checked by position.
  ASSERT_GE(all.size(), 5u) << Describe(all);
  EXPECT_EQ(all[0].state, "connecting");
  EXPECT_EQ(all[0].generation, 0u);
  EXPECT_EQ(all[1].state, "healthy");
  EXPECT_EQ(all[1].generation, 1u);
  EXPECT_EQ(all[1].local_port, conn->local_port);
  EXPECT_EQ(all[2].state, "reconnecting");
  EXPECT_EQ(all[2].detail, "health probe failing");
  EXPECT_EQ(all[3].detail, "tunnel lost");
  // The generation goes up when a tunnel becomes healthy: 0 before the first, 1 for the first and
  // 2 for the second. Attempts that failed in between must not raise it.
  EXPECT_EQ(all.back().generation, 2u);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].generation, all[i - 1].generation) << Describe(all);
  f.access->UnsubscribeVClusterStatus(sub);
  // Statuses left over from the healing are taken out first, as the Pop below would return one of
  // them instead of reporting the end of the queue.
  while (statuses->TryPop()) {
  }
  EXPECT_FALSE(statuses->Pop(Context::Background()));  // closed
}

TEST(VClusterTunnelTest, HostFixturesThatKeepTheTunnelDown) {
  // Each row starts from a whole virtual cluster and breaks one thing in it. The detail is the
  // supervisor's last status, which the connect's time-out message has to carry, so a user learns
  // the cause and not just that time ran out.
  struct Case {
    std::string name;
    std::function<void(VClusterFixture&)> spoil;
    std::string want_detail;
  } cases[] = {
      {"no Secret",
       [](VClusterFixture& f) {
         // A failed ASSERT here leaves only the lambda, not the test, so the case would go on with
         // the Secret still there and fail at the connect.
         ASSERT_TRUE(f.host.store().Delete(*f.host.store().Find("", "v1", "secrets"), "team-a", "vc-vc1", {}));
       },
       "vc-vc1 secret not found"},
      {"Secret without config", [](VClusterFixture& f) { f.PutSecret("team-a", "vc1", std::nullopt); },
       "vc-vc1 secret missing config"},
      {"Secret with an empty config", [](VClusterFixture& f) { f.PutSecret("team-a", "vc1", ""); },
       "vc-vc1 secret missing config"},
      {"Service without a selector",
       [](VClusterFixture& f) {
         // The Service is replaced by one that still has port 443, so the absent selector is the
         // only thing that stops the search for a pod.
         f.Put({{"apiVersion", "v1"},
                {"kind", "Service"},
                {"metadata", {{"name", "vc1"}, {"namespace", "team-a"}}},
                {"spec", {{"ports", json::array{{{"port", 443}}}}}}});
       },
       "resolve pod: service vc1 has no selector"},
      {"Service without ports",
       [](VClusterFixture& f) {
         f.Put({{"apiVersion", "v1"},
                {"kind", "Service"},
                {"metadata", {{"name", "vc1"}, {"namespace", "team-a"}}},
                {"spec", {{"selector", Labels("vc1")}}}});
       },
       "resolve pod: service vc1 has no ports"},
      {"pod not Running", [](VClusterFixture& f) { f.PutPod("team-a", "vc1-0", "vc1", "Pending", true); },
       "resolve pod: no ready pods for vcluster vc1"},
      {"pod Running but not Ready", [](VClusterFixture& f) { f.PutPod("team-a", "vc1-0", "vc1", "Running", false); },
       "resolve pod: no ready pods for vcluster vc1"},
      {"exec plug-in in the kubeconfig",
       [](VClusterFixture& f) {
         // Were the command ever run, it would create the file "owned" in the temporary home; the
         // check at the end of the loop looks for exactly that file.
         f.PutSecret("team-a", "vc1",
                     f.VcKubeconfig("vc1.team-a", fmt::format("    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                                                              "      command: /bin/touch\n      args: [{}/owned]\n",
                                                              f.home.path())));
       },
       "build rest config: user \"my-vcluster\": exec credential plug-ins are not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VClusterSettings settings = FastSettings();
    // Long enough for several attempts, whose back-off in these settings is 20 to 100 ms, and
    // short enough to keep a table of failing connects quick.
    settings.connect_wait = 400ms;
    VClusterFixture f(settings);
    f.AddVCluster("team-a", "vc1");
    c.spoil(f);
    auto conn = f.access->ConnectVCluster("host", "team-a", "vc1");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(),
              "vcluster_not_ready: timeout waiting for vcluster vcluster:host:team-a:vc1 to be healthy: " +
                  c.want_detail);
    // The supervisor keeps trying; a forward opened by an attempt is stopped.
    auto supervisor = f.access->GetVClusterSupervisor("vcluster:host:team-a:vc1");
    ASSERT_TRUE(supervisor);
    // A connect that times out gives up only its own wait. The supervisor stays registered, so the
    // tunnel can still come up once the host is repaired.
    EXPECT_EQ(supervisor->Status().state, "reconnecting");
    // This polls because an attempt may be under way at this moment with its forward open for a
    // short while.
    EXPECT_TRUE(Eventually([&] { return !f.access->GetPortForward("host-team-a-vc1-0-8443"); }, 2s));
    EXPECT_FALSE(std::filesystem::exists(f.home.path() + "/owned"));
  }
}

// A clock that moves only by the sleeps asked of it: the first `free` end at
// once (their lengths recorded); later ones wait for their context.
class StepClock : public Clock {
 public:
  explicit StepClock(size_t free) : free_(free) {}
  // Wall time stands still; only the steady time below moves.
  Time Now() const override { return Time::FromUnix(1700000000); }
  SteadyTime SteadyNow() const override {
    std::lock_guard lock(mu_);
    return SteadyTime() + now_;
  }
  // A time already reached returns at once and is not recorded. Otherwise a free sleep is recorded
  // and the clock jumps by its length: asked for 500 ms from now, the call returns immediately and
  // SteadyNow is 500 ms later. Once the free sleeps are used up the call blocks until its context
  // ends and returns that context's error.
  Status WaitUntil(const Context& ctx, SteadyTime when) override {
    {
      std::lock_guard lock(mu_);
      auto d = when - (SteadyTime() + now_);
      if (d <= Duration::zero()) return {};
      // The number of recorded sleeps is also the number of free ones used, so no separate counter
      // is needed.
      if (sleeps_.size() < free_) {
        sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        now_ += d;
        cv_.notify_all();
        return {};
      }
    }
    // The lock's scope has ended above. Waiting with it held would block SteadyNow and Sleeps in
    // other threads for as long as the context lives.
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  bool WaitForSleeps(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting too, so sleeps recorded before this call count and
    // no wake-up is missed.
    return cv_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; });
  }

 private:
  const size_t free_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Duration now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST(VClusterTunnelTest, BackOffDoublesToFifteenSeconds) {
  // Seven free sleeps let seven back-offs pass in no real time. The eighth wait blocks, which
  // freezes the supervisor in a known place for the checks below.
  StepClock clock(7);
  VClusterSettings settings;  // the real waits, on a stepping clock
  settings.clock = &clock;
  VClusterFixture f(settings);
  f.AddVCluster("team-a", "vc1");
  // Without a config the attempt fails once the Secret is read, before any readiness probe, so the
  // recorded sleeps are back-offs alone.
  f.PutSecret("team-a", "vc1", std::nullopt);
  // Built directly and not through a connect, so that the test itself decides when it starts and
  // stops.
  VClusterSupervisor supervisor(*f.access, "vcluster:host:team-a:vc1", "host", "team-a", "vc1", settings);
  supervisor.Start();
  supervisor.Start();  // one task
  ASSERT_TRUE(clock.WaitForSleeps(7, 20s));
  // The seventh sleep is recorded before the eighth attempt has sent its request, so the count
  // needs a moment to reach 8.
  ASSERT_TRUE(Eventually([&] { return f.host.RequestsTo("/api/v1/namespaces/team-a/secrets/vc-vc1") == 8; }, 5s));
  // Each wait doubles the one before until the cap: after 8 s would come 16 s, which is cut to 15
  // s and stays there.
  EXPECT_THAT(clock.Sleeps(), ElementsAre(500ms, 1s, 2s, 4s, 8s, 15s, 15s));
  EXPECT_EQ(supervisor.Status().detail, "vc-vc1 secret missing config");
  supervisor.Stop();  // ends the back-off wait at once
  EXPECT_TRUE(supervisor.Finished());
  // Seven failed attempts slept; the eighth was waiting out its back-off.
  EXPECT_EQ(f.host.RequestsTo("/api/v1/namespaces/team-a/secrets/vc-vc1"), 8u);
}

TEST(VClusterTunnelTest, ReadinessProbeSleepsThenGivesUp) {
  // More free sleeps than the probe needs, so that it ends by its own limit and never by blocking
  // in the clock.
  StepClock clock(100);
  VClusterSettings settings;
  settings.clock = &clock;
  // Binding a listener and closing it yields a port number where a connection is refused, so each
  // probe fails fast and no certificate or token is needed.
  int port = 0;
  ::close(halcyra::testing::ListenLoopback(&port));  // nothing listens there any more
  kube::RestConfig config{.host = fmt::format("https://127.0.0.1:{}", port)};
  auto ready = WaitForVClusterReady(config, settings, nullptr);
  ASSERT_FALSE(ready);
  EXPECT_THAT(ready.error().message(), StartsWith("vcluster apiserver probe failed: "));
  EXPECT_THAT(ready.error().message(), HasSubstr("connection refused"));
  // The delay doubles from 200 ms and is held at 1600 ms from the fourth sleep on. The ten sleeps
  // add up to 12.6 s of clock time, and requests add nothing, as this clock moves only by sleeps.
  EXPECT_THAT(clock.Sleeps(), ElementsAre(200ms, 400ms, 800ms, 1600ms, 1600ms, 1600ms, 1600ms, 1600ms, 1600ms,
                                          1600ms));
}

TEST(VClusterSupervisorTest, StatesQueuesAndWaits) {
  VClusterFixture f;
  // It is not started, so no task of its own changes the state and each status in the queues comes
  // from a call in this test.
  VClusterSupervisor supervisor(*f.access, "vcluster:host:ns:vc", "host", "ns", "vc", FastSettings());
  auto [sub, queue] = supervisor.Subscribe();
  // The same state and detail twice send one status.
  supervisor.SetState("reconnecting", "d1");
  supervisor.SetState("reconnecting", "d1");
  // A subscriber that never reads keeps its first 8.
  for (int i = 2; i <= 20; ++i) supervisor.SetState("reconnecting", fmt::format("d{}", i));
  auto [late_sub, late] = supervisor.Subscribe();
  std::vector<std::string> details;
  while (auto s = queue->TryPop()) details.push_back(s->state + ":" + s->detail);
  // The current status, "connecting", was queued on subscribing and takes the first of the 8
  // places. That leaves room for d1 to d7, so d8 to d20 are dropped; the repeated d1 took no
  // place.
  EXPECT_THAT(details, ElementsAre("connecting:", "reconnecting:d1", "reconnecting:d2", "reconnecting:d3",
                                   "reconnecting:d4", "reconnecting:d5", "reconnecting:d6", "reconnecting:d7"));
  // A new subscriber gets the current status at once.
  auto first = late->TryPop();
  ASSERT_TRUE(first);
  // The latest state is kept apart from the queues: d20 arrives here although the full queue above
  // had to drop it.
  EXPECT_EQ(first->detail, "d20");

  // Not healthy: one poll, then the time-out with the detail.
  auto start = std::chrono::steady_clock::now();
  // Even with no time to wait, one poll interval of 10 ms goes by before the time-out is reported,
  // which the lower bound below checks.
  auto wait = supervisor.WaitHealthy(Context::Background(), 0ms);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().message(), "timeout waiting for vcluster vcluster:host:ns:vc to be healthy: d20");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  // The context had ended before the call, so its error comes back instead of the time-out
  // message, and the 10 s are not waited out.
  auto gone = supervisor.WaitHealthy(cancelled, 10s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "context canceled");

  supervisor.Unsubscribe(sub);
  supervisor.Unsubscribe(sub);  // unknown now: nothing
  EXPECT_FALSE(queue->Pop(Context::Background()));  // closed
  // Stopped before it started: it never starts, and its queues close.
  supervisor.Stop();
  supervisor.Start();
  // No task ever ran, yet it must count as finished; otherwise someone waiting for its end would
  // wait for ever.
  EXPECT_TRUE(supervisor.Finished());
  while (late->TryPop()) {
  }
  EXPECT_FALSE(late->Pop(Context::Background()));
}

TEST(VClusterTunnelTest, RequestsStartTunnelsOnlyForListedVClustersAndIdleOnesStop) {
  VClusterSettings settings = FastSettings();
  // Each single request gives up after this time, so the first one is retried while the tunnel is
  // still opening.
  settings.connect_wait = 300ms;
  settings.idle_stop = 300ms;
  VClusterFixture f(settings);
  f.AddVCluster("team-a", "vc1");

  // A request names a listed virtual cluster nobody connected: its tunnel opens.
  auto listed = UntilOk([&] { return f.access->ListNamespaces("vcluster:host:team-a:vc1"); });
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(f.access->GetVClusterSupervisor("vcluster:host:team-a:vc1"));

  // One the host does not list starts nothing.
  auto ghost = f.access->ListNamespaces("vcluster:host:team-a:ghost");
  ASSERT_FALSE(ghost);
  // The host's list is consulted before a tunnel is started, so the answer names the absent
  // virtual cluster instead of a time-out, and no supervisor is left behind for a mistyped id.
  EXPECT_EQ(ghost.error().message(), "vcluster_not_ready: no vcluster team-a/ghost on host host");
  EXPECT_FALSE(f.access->GetVClusterSupervisor("vcluster:host:team-a:ghost"));
  // One colon short of a full id. It fails as malformed, without the vcluster_not_ready prefix
  // that would suggest waiting for a tunnel.
  auto malformed = f.access->GetDynamicClient("vcluster:host:only");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "invalid vcluster id vcluster:host:only");

  // A connect starts one whatever the host lists; never healthy and
  // unused, it stops by itself. A healthy one stays.
  auto never = f.access->ConnectVCluster("host", "team-z", "never");
  ASSERT_FALSE(never);
  EXPECT_THAT(never.error().message(), HasSubstr("vc-never secret not found"));
  ASSERT_TRUE(f.access->GetVClusterSupervisor("vcluster:host:team-z:never"));
  // Looking a supervisor up must not count as using it, or this polling would itself keep it from
  // going idle.
  EXPECT_TRUE(Eventually([&] { return !f.access->GetVClusterSupervisor("vcluster:host:team-z:never"); }, 5s));
  // Longer than the idle limit of 300 ms, so vc1 has certainly gone unused past it and stays only
  // because it is healthy.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(f.access->GetVClusterSupervisor("vcluster:host:team-a:vc1"));
}

TEST(VClusterTunnelTest, DisconnectAndShutdownEndEveryTunnel) {
  VClusterFixture f;
  // Nothing to stop: both return at once.
  EXPECT_TRUE(f.access->DisconnectVCluster("vcluster:host:team-a:never-connected"));
  f.access->ShutdownVClusters();

  f.AddVCluster("team-a", "vc1");
  f.AddVCluster("team-b", "vc2");
  auto [sub, statuses] = f.access->SubscribeVClusterStatus();
  auto one = f.access->ConnectVCluster("host", "team-a", "vc1");
  auto two = f.access->ConnectVCluster("host", "team-b", "vc2");
  ASSERT_TRUE(one && two);
  // Both pods forward to the same fake API server, so different ports show that each virtual
  // cluster has a tunnel of its own.
  EXPECT_NE(one->local_port, two->local_port);
  // Held past the shutdown, so that the old supervisor can still be examined when the client has
  // forgotten it, and told apart from its successor at the end.
  auto supervisor = f.access->GetVClusterSupervisor(one->id);
  ASSERT_TRUE(supervisor);
  auto [own_sub, own] = supervisor->Subscribe();

  f.access->ShutdownVClusters();
  EXPECT_FALSE(f.access->GetVClusterSupervisor(one->id));
  EXPECT_FALSE(f.access->GetVClusterSupervisor(two->id));
  EXPECT_FALSE(f.access->GetPortForward("host-team-a-vc1-0-8443"));
  EXPECT_FALSE(f.access->GetPortForward("host-team-b-vc2-0-8443"));
  EXPECT_TRUE(supervisor->Finished());
  // Each healthy tunnel said it was lost; the supervisor's queues closed.
  std::vector<std::string> lost;
  // TryPop does not wait, so both losses must have reached this queue by the time
  // ShutdownVClusters returns.
  while (auto s = statuses->TryPop()) {
    if (s->detail == "tunnel lost") lost.push_back(s->id);
  }
  // The order in which the two tunnels end is not fixed.
  std::sort(lost.begin(), lost.end());
  EXPECT_THAT(lost, ElementsAre(one->id, two->id));
  std::optional<VClusterStatus> last;
  while (auto s = own->Pop(Context::Background())) last = s;
  // The loop above uses a waiting Pop and ends only because the stopped supervisor closed its
  // queue; the last status before that has to be the loss, with the port back at 0.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->detail, "tunnel lost");
  EXPECT_EQ(last->local_port, 0);

  // A later use of the id makes a new supervisor.
  auto again = f.access->ConnectVCluster("host", "team-a", "vc1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(f.access->GetVClusterSupervisor(one->id), supervisor);
}

TEST(VClusterTunnelTest, ASubscriberThatNeverReadsKeepsItsFirst32Statuses) {
  // No health probe while the test sets states: a slow probe's own status
  // would take a place in the queues.
  VClusterSettings settings = FastSettings();
  // An hour is far beyond the length of the test, so after the connect no periodic probe falls
  // into it.
  settings.health_interval = 1h;
  VClusterFixture f(settings);
  f.AddVCluster("team-a", "vc1");
  auto conn = UntilOk([&] { return f.access->ConnectVCluster("host", "team-a", "vc1"); });
  ASSERT_TRUE(conn) << conn.error().message();
  auto [idle_sub, idle] = f.access->SubscribeVClusterStatus();
  auto [reader_sub, reader] = f.access->SubscribeVClusterStatus();
  auto supervisor = f.access->GetVClusterSupervisor(conn->id);
  ASSERT_TRUE(supervisor);
  // Statuses of the connection may still be on their way through the relay:
  // a marker behind them empties both queues of them first.
  supervisor->SetState("reconnecting", "marker");
  // The idle queue is read up to the marker as well, so that it is empty and d1 is the first
  // status to take a place in it.
  for (auto* queue : {reader.get(), idle.get()}) {
    auto seen = ReadUntil(*queue, "reconnecting", "marker", 5s);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().detail, "marker") << Describe(seen);
  }
  for (int i = 1; i <= 40; ++i) {
    std::string detail = fmt::format("d{}", i);
    // The detail differs each time, since an unchanged state and detail would send nothing and the
    // read below would time out.
    supervisor->SetState("reconnecting", detail);
    // One at a time through the relay, so that only the idle queue fills.
    auto seen = ReadUntil(*reader, "reconnecting", detail, 5s);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().detail, detail);
  }
  std::vector<std::string> kept;
  while (auto s = idle->TryPop()) kept.push_back(s->detail);
  // Of the 40 statuses sent, d1 to d32 fill the queue and d33 to d40 are dropped: a full queue
  // refuses the new ones and does not push out the old.
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), "d1");
  EXPECT_EQ(kept.back(), "d32");
  f.access->UnsubscribeVClusterStatus(idle_sub);
  f.access->UnsubscribeVClusterStatus(reader_sub);
  f.access->UnsubscribeVClusterStatus(reader_sub);  // unknown now: nothing
}

}  // namespace
}  // namespace halcyra::k8s
