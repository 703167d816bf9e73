// The Prometheus installation on the fake API server, its readiness poll
// on the test clock: the namespace and the six objects in order, success
// once the Deployment reports a ready replica (set through the fake's
// status route), a second run changing nothing, kubectl seeing the objects;
// a failure naming what was created, what existed and what failed when the
// RBAC objects are refused and no replica gets ready; the cached detection
// dropped; the manifests' resources; the scrape configuration checked by
// promtool 2.45 (built from the Prometheus Go module into the test cache by
// tests/support/promtool/build.sh; Debian's promtool lacks Kubernetes
// discovery).
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/process.h"
#include "metrics/prometheus.h"
#include "metrics_fixture.h"
#include "support/backend_process.h"

namespace halcyra::metrics {
namespace {

using namespace halcyra::metrics::fixture;
using namespace std::chrono_literals;

constexpr const char* kNs = "halcyra-monitoring";
constexpr const char* kDeploymentPath = "/apis/apps/v1/namespaces/halcyra-monitoring/deployments/prometheus";

class PrometheusInstallTest : public ::testing::Test {
 protected:
  PrometheusInstallTest() {
    PrometheusProvider::Options options;
    options.clock = &clock;
    options.background_tasks = false;
    provider = PrometheusProvider::NewPrometheusProvider(cluster.access, cache, options);
  }
  // The resourceVersion of each object an installation makes, namespace
  // first, in creation order (0: missing).
  std::vector<int64_t> Versions() {
    auto client = cluster.access->GetDynamicClient("fake");
    EXPECT_TRUE(client);
    std::vector<std::pair<kube::GroupVersionResource, std::string>> objects{
        {{"", "v1", "namespaces"}, ""}};
    for (const auto& m : PrometheusProvider::generateManifests(kNs)) {
      std::string kind(m.at("kind").as_string());
      objects.emplace_back(PrometheusProvider::getGVRForManifest(m), kind.starts_with("Cluster") ? "" : kNs);
    }
    std::vector<std::string> names{kNs};
    for (const auto& m : PrometheusProvider::generateManifests(kNs)) names.emplace_back(m.at("metadata").at("name").as_string());
    std::vector<int64_t> out;
    for (size_t i = 0; i < objects.size(); ++i) {
      auto resource = client->Resource(objects[i].first);
      if (!objects[i].second.empty()) resource = resource.Namespace(objects[i].second);
      auto got = resource.Get(Context::Background(), names[i]);
      out.push_back(got ? std::stoll(std::string(got->at("metadata").at("resourceVersion").as_string())) : 0);
    }
    return out;
  }
  Status MarkReady() {
    auto client = cluster.access->GetClientForCluster("fake");
    if (!client) return Fail(client.error());
    auto patched = client->Deployments(kNs).Patch(Context::Background(), "prometheus", kube::PatchType::kMerge,
                                                  R"({"status":{"readyReplicas":1,"replicas":1}})", {}, "status");
    if (!patched) return Fail(patched.error());
    return {};
  }

  k8s::testutil::FakeCluster cluster;
  FakeClock clock;
  std::shared_ptr<cache::Cache> cache = NewCache();
  std::shared_ptr<PrometheusProvider> provider;
};

TEST_F(PrometheusInstallTest, CreatesInOrderWaitsForAReadyReplicaAndASecondRunChangesNothing) {
  cache->Set("prometheus-info:fake", ProviderInfo::NotFound("prometheus"), 30min);
  cache->Set("prometheus-info:other", ProviderInfo::NotFound("prometheus"), 30min);
  cache->Set("mimir-info:fake", ProviderInfo::NotFound("mimir"), 30min);
  std::vector<int64_t> versions;  // as created, before the status changes
  auto st = InstallOnTheTestClock(*provider, clock, "fake", kNs, [&](int wait) {
    if (wait == 1) versions = Versions();
    if (wait == 3) {
      EXPECT_TRUE(MarkReady());  // ready after the third wait
    }
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(cluster.server.RequestsTo(kDeploymentPath), 1u + 3u + 1u);  // our read, three polls, the status patch
  ASSERT_EQ(versions.size(), 7u);
  for (size_t i = 1; i < versions.size(); ++i) EXPECT_LT(versions[i - 1], versions[i]) << "object " << i;
  EXPECT_FALSE(cache->Get<ProviderInfo>("prometheus-info:fake"));
  EXPECT_TRUE(cache->Get<ProviderInfo>("prometheus-info:other"));
  EXPECT_TRUE(cache->Get<ProviderInfo>("mimir-info:fake"));

  auto deployment = cluster.access->GetClientForCluster("fake")->Deployments(kNs).Get(Context::Background(), "prometheus");
  ASSERT_TRUE(deployment);
  auto& container = deployment->at("spec").at("template").at("spec").at("containers").at(0);
  EXPECT_EQ(container.at("image"), "prom/prometheus:v2.45.0");
  EXPECT_EQ(deployment->at("spec").at("template").at("spec").at("serviceAccountName"), "prometheus");

  // A second run finds everything there (the deployment already ready).
  auto before = Versions();
  auto again = InstallOnTheTestClock(*provider, clock, "fake", kNs);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Versions(), before);

  auto listed = k8s::testutil::Kubectl(cluster.kubeconfig, cluster.home.path(),
                                       {"get", "serviceaccount,configmap,deployment,service", "-n", kNs, "-o", "name"});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed,
            "serviceaccount/prometheus\nconfigmap/prometheus-config\ndeployment.apps/prometheus\nservice/prometheus\n");
  auto rbac = k8s::testutil::Kubectl(cluster.kubeconfig, cluster.home.path(),
                                     {"get", "clusterrole/prometheus-halcyra", "clusterrolebinding/prometheus-halcyra", "-o",
                                      "jsonpath={.items[*].metadata.name}"});
  ASSERT_TRUE(rbac) << rbac.error().message();
  EXPECT_EQ(*rbac, "prometheus-halcyra prometheus-halcyra");
}

TEST_F(PrometheusInstallTest, RefusedRbacAndNoReadyReplicaFailNamingWhatWasCreated) {
  fake::Fault refused;
  refused.path_prefix = "/apis/rbac.authorization.k8s.io/v1/clusterrole";
  refused.method = "POST";
  refused.status = 403;
  cluster.server.InjectFault(refused);
  cache->Set("prometheus-info:fake", ProviderInfo::NotFound("prometheus"), 30min);
  auto st = InstallOnTheTestClock(*provider, clock, "fake", "mon");
  ASSERT_FALSE(st);
  EXPECT_EQ(cluster.server.RequestsTo("/apis/apps/v1/namespaces/mon/deployments/prometheus"), 24u);
  const std::string& message = st.error().message();
  EXPECT_TRUE(message.starts_with("prometheus installation in namespace mon is incomplete: created: Namespace/mon, "
                                  "ServiceAccount/prometheus, ConfigMap/prometheus-config, Deployment/prometheus, "
                                  "Service/prometheus; already existed: none; failed: ClusterRole/prometheus-halcyra ("))
      << message;
  EXPECT_NE(message.find("ClusterRoleBinding/prometheus-halcyra ("), std::string::npos) << message;
  EXPECT_NE(message.find("Deployment/prometheus had no ready replica after 24 polls of 5 s"), std::string::npos);
  EXPECT_NE(message.find("delete ClusterRole/prometheus-halcyra and ClusterRoleBinding/prometheus-halcyra"),
            std::string::npos);
  EXPECT_FALSE(cache->Get<ProviderInfo>("prometheus-info:fake"));  // dropped all the same

  // The namespace exists now: a second run does not make it again, and the
  // objects that are there count as existing.
  cluster.server.ClearFaults();
  auto again = InstallOnTheTestClock(*provider, clock, "fake", "mon", [&](int wait) {
    if (wait == 1) {
      auto client = cluster.access->GetClientForCluster("fake");
      ASSERT_TRUE(client->Deployments("mon").Patch(Context::Background(), "prometheus", kube::PatchType::kMerge,
                                                   R"({"status":{"readyReplicas":1}})", {}, "status"));
    }
  });
  ASSERT_TRUE(again) << again.error().message();
}

TEST(PrometheusManifestTest, ResourcesOfManifests) {
  struct Case {
    const char* api_version;
    const char* kind;
    kube::GroupVersionResource gvr;
  };
  const Case cases[] = {
      {"v1", "Service", {"", "v1", "services"}},
      {"apps/v1", "Deployment", {"apps", "v1", "deployments"}},
      {"rbac.authorization.k8s.io/v1", "ClusterRoleBinding", {"rbac.authorization.k8s.io", "v1", "clusterrolebindings"}},
      {"policy/v1", "PodDisruptionBudget", {"policy", "v1", "poddisruptionbudgets"}},
      {"v1", "Secret", {"", "v1", "secrets"}},
      {"a/b/c", "Widget", {"", "a", "widgets"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto gvr = PrometheusProvider::getGVRForManifest(boost::json::object{{"apiVersion", c.api_version}, {"kind", c.kind}});
    EXPECT_EQ(gvr.group, c.gvr.group);
    EXPECT_EQ(gvr.version, c.gvr.version);
    EXPECT_EQ(gvr.resource, c.gvr.resource);
  }
  std::vector<std::string> kinds;
  for (const auto& m : PrometheusProvider::generateManifests("x")) kinds.emplace_back(m.at("kind").as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"ServiceAccount", "ClusterRole", "ClusterRoleBinding", "ConfigMap",
                                             "Deployment", "Service"}));
}

// promtool from the test cache, once a process; empty with the reason when
// it cannot be had.
const std::pair<std::string, std::string>& Promtool() {
  static const std::pair<std::string, std::string> found = [] {
    halcyra::testing::BackendProcess build(
        {.program = "/bin/bash",
         .args = {std::string(HALCYRA_SOURCE_DIR) + "/tests/support/promtool/build.sh"},
         .pipe_stdin = false});
    if (!build.Start()) return std::pair<std::string, std::string>{"", "cannot run build.sh"};
    int status = build.Wait(std::chrono::minutes(20)).value_or(-1);
    std::string out = build.Stdout();
    auto at = out.rfind("PROMTOOL=");
    if (status != 0 || at == std::string::npos) return std::pair<std::string, std::string>{"", out + build.Stderr()};
    std::string path = out.substr(at + 9);
    path.erase(path.find_last_not_of("\n") + 1);
    return std::pair<std::string, std::string>{path, ""};
  }();
  return found;
}

TEST(PrometheusManifestTest, ScrapeConfigPassesPromtool) {
  const auto& [promtool, why] = Promtool();
  if (promtool.empty()) GTEST_SKIP() << "SKIPPED: promtool v0.45.0 could not be built: " << why;
  halcyra::testing::TempHome scratch;
  // promtool checks that the two service-account files exist.
  std::string config = PrometheusProvider::PrometheusScrapeConfig();
  std::string dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  ASSERT_NE(config.find(dir + "/ca.crt"), std::string::npos);
  ASSERT_NE(config.find(dir + "/token"), std::string::npos);
  for (size_t at; (at = config.find(dir)) != std::string::npos;) config.replace(at, dir.size(), scratch.path());
  std::ofstream(scratch.path() + "/ca.crt") << "scratch\n";
  std::ofstream(scratch.path() + "/token") << "scratch\n";
  std::ofstream(scratch.path() + "/prometheus.yml") << config;
  ProcessOptions opts;
  opts.argv = {promtool, "check", "config", scratch.path() + "/prometheus.yml"};
  auto r = RunProcess(Context::WithTimeout(Context::Background(), 60s), opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success()) << r->stdout_data << r->stderr_data;
  EXPECT_NE(r->stdout_data.find("SUCCESS"), std::string::npos) << r->stdout_data;
  // The ConfigMap carries exactly this text (with the real paths).
  EXPECT_EQ(PrometheusProvider::generateManifests("x")[3].at("data").at("prometheus.yml").as_string(),
            PrometheusProvider::PrometheusScrapeConfig());
}

}  // namespace
}  // namespace halcyra::metrics
