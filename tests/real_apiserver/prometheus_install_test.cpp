// The Prometheus installation against the real kube-apiserver (RBAC on, no
// kubelet or controllers, so no replica ever gets ready), its readiness
// poll on the test clock: the admin's run creates the namespace and all six
// objects (the real server validates every manifest) and then fails naming
// them; a user with only a namespaced Role gets 403 for the two cluster-wide
// RBAC objects and a failure naming what was created and what failed.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "k8s/cluster_client_util.h"
#include "metrics/metrics_fixture.h"
#include "metrics/prometheus.h"
#include "support/real_apiserver.h"

namespace halcyra::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The suite shares one API server, while InstallAs gives each install its own home, clock, cache
// and provider. Objects one test creates therefore stay visible to the next, which is why the two
// tests install into different namespaces.
class RealPrometheusInstallTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this function alone and leaves server_ pointing at the server that
  // failed. SetUp therefore asks ok() again before each test.
  static void SetUpTestSuite() {
    REAL_APISERVER_OR_SKIP();
    server_ = new RealApiServer();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (IsSkipped() || server_ == nullptr || !server_->ok()) GTEST_SKIP() << "no real API server (see above)";
  }
  // Installs as the user of `kubeconfig` and hands back the provider's status. `clock` is declared
  // before the provider because the options carry a pointer to it, so it is destroyed after the
  // provider.
  Status InstallAs(const std::string& kubeconfig, const std::string& ns) {
    TempHome home;
    auto access = k8s::testutil::AccessFor(home.path(), kubeconfig);
    FakeClock clock;
    metrics::PrometheusProvider::Options options;
    options.clock = &clock;
    options.background_tasks = false;
    auto provider = metrics::PrometheusProvider::NewPrometheusProvider(access, metrics::fixture::NewCache(), options);
    return metrics::fixture::InstallOnTheTestClock(*provider, clock, "real", ns);
  }
  // An empty `ns` leaves the resource at cluster scope, as a Namespace needs. ASSERT_TRUE needs a
  // function returning void, and a failure ends this helper, not the calling test.
  static void Create(const kube::DynamicClient& client, const kube::GroupVersionResource& gvr, const std::string& ns,
                     json::object obj) {
    auto resource = client.Resource(gvr);
    if (!ns.empty()) resource = resource.Namespace(ns);
    auto made = resource.Create(Context::Background(), obj);
    ASSERT_TRUE(made) << made.error().message();
  }

  static RealApiServer* server_;
};
RealApiServer* RealPrometheusInstallTest::server_ = nullptr;

TEST_F(RealPrometheusInstallTest, AdminCreatesEverythingAndFailsForWantOfAReadyReplica) {
  auto st = InstallAs(server_->kubeconfig(), "mon-admin");
  ASSERT_FALSE(st);
  // 24 polls of 5 s are 120 s on the fake clock, so the test does not sit through two minutes. The
  // check covers the start of the message, which may go on after it.
  EXPECT_TRUE(st.error().message().starts_with(
      "prometheus installation in namespace mon-admin is incomplete: created: Namespace/mon-admin, "
      "ServiceAccount/prometheus, ClusterRole/prometheus-halcyra, ClusterRoleBinding/prometheus-halcyra, "
      "ConfigMap/prometheus-config, Deployment/prometheus, Service/prometheus; already existed: none; failed: none; "
      "Deployment/prometheus had no ready replica after 24 polls of 5 s"))
      << st.error().message();
}

TEST_F(RealPrometheusInstallTest, ANamespacedRoleGets403ForTheClusterWideObjects) {
  TempHome home;
  auto admin = k8s::testutil::AccessFor(home.path(), server_->kubeconfig());
  auto client = admin->GetDynamicClient("real");
  ASSERT_TRUE(client) << client.error().message();
  Create(*client, {"", "v1", "namespaces"}, "", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "mon-r"}}}});
  // With get and create alone, the install has to manage without update, patch or list. A Role can
  // allow getting its own namespace by name, because the API server counts such a request as
  // inside that namespace.
  json::array verbs{"get", "create"};
  json::array rules{
      json::object{{"apiGroups", json::array{""}},
                   {"resources", json::array{"namespaces", "serviceaccounts", "configmaps", "services"}},
                   {"verbs", verbs}},
      json::object{{"apiGroups", json::array{"apps"}}, {"resources", json::array{"deployments"}}, {"verbs", verbs}}};
  Create(*client, {"rbac.authorization.k8s.io", "v1", "roles"}, "mon-r",
         {{"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "Role"},
          {"metadata", {{"name", "installer"}, {"namespace", "mon-r"}}},
          {"rules", rules}});
  // The subject's name must match the user of the restricted kubeconfig, which the 403 text below
  // shows as "restricted".
  Create(*client, {"rbac.authorization.k8s.io", "v1", "rolebindings"}, "mon-r",
         {{"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "RoleBinding"},
          {"metadata", {{"name", "installer"}, {"namespace", "mon-r"}}},
          {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "installer"}}},
          {"subjects", json::array{json::object{{"kind", "User"}, {"name", "restricted"}, {"apiGroup", "rbac.authorization.k8s.io"}}}}});

  auto st = InstallAs(server_->restricted_kubeconfig(), "mon-r");
  ASSERT_FALSE(st);
  const std::string& message = st.error().message();
  // The refused ClusterRole does not stop the run: the ConfigMap, Deployment and Service that
  // follow it in the admin's order are still created. The prefix ends at the bracket, where the
  // server's own text begins.
  EXPECT_TRUE(message.starts_with("prometheus installation in namespace mon-r is incomplete: created: "
                                  "ServiceAccount/prometheus, ConfigMap/prometheus-config, Deployment/prometheus, "
                                  "Service/prometheus; already existed: none; failed: ClusterRole/prometheus-halcyra ("))
      << message;
  EXPECT_NE(message.find(R"(clusterroles.rbac.authorization.k8s.io is forbidden: User "restricted" cannot create)"),
            std::string::npos)
      << message;
  // The prefix above reaches just the first failure, so the second object is looked for
  // separately.
  EXPECT_NE(message.find("ClusterRoleBinding/prometheus-halcyra ("), std::string::npos) << message;
  EXPECT_NE(message.find("delete ClusterRole/prometheus-halcyra and ClusterRoleBinding/prometheus-halcyra"),
            std::string::npos);
}

}  // namespace
}  // namespace halcyra::testing
