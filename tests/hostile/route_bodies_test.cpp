// Malformed JSON bodies against every route of the real binary that reads a
// body, with a reachable cluster behind it so that each route gets as far as
// its body: a body that is no JSON object (or none at all) is refused with a
// 4xx; null and an object followed by other bytes read as an empty object,
// as a JSON decoder reading one value does, and like an object of wrong or
// foreign keys get whatever answer the route gives; after all of them the
// process still runs.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "support/backend_fixture.h"

namespace halcyra::testing {
namespace {

std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(HostileRouteBodies, EveryBodyRouteRefusesWhatIsNoObject) {
  fake::FakeApiServer server;
  ASSERT_TRUE(server.Start({}));
  TempHome files;
  std::string kubeconfig = files.path() + "/fake.yaml";
  ASSERT_TRUE(server.WriteKubeconfig(kubeconfig, "fake"));
  Backend backend(Backend::Options{.env = {{"KUBECONFIG", kubeconfig}}});
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();

  struct Route {
    const char* method;
    const char* target;
    bool body_first = true;  // false: the route asks the cluster before it reads its body
  };
  const std::vector<Route> routes = {
      {"POST", "/api/v1/metrics/pods/default/web?cluster=fake"},
      {"PUT", "/api/v1/metrics/settings?cluster=fake"},
      {"POST", "/api/v1/cluster-groups"},
      {"PUT", "/api/v1/cluster-groups/order"},
      {"PUT", "/api/v1/cluster-groups/g1"},
      {"POST", "/api/v1/cluster-groups/assign"},
      {"POST", "/api/v1/cluster-aliases"},
      {"POST", "/api/v1/cluster/resources/apps/v1/Deployment/remove-finalizers?cluster=fake"},
      {"POST", "/api/v1/cluster/resources/apps/v1/Deployment/default/web/scale?cluster=fake"},
      {"POST", "/api/v1/cluster/resources/bulk-restart?cluster=fake"},
      {"POST", "/api/v1/cluster/batch-rollout-status?cluster=fake"},
      {"POST", "/api/v1/cluster/nodes/node-1/taint?cluster=fake"},
      {"POST", "/api/v1/cluster/nodes/node-1/drain?cluster=fake"},
      {"POST", "/api/v1/cluster/nodes/node-1/cordon?cluster=fake"},
      {"POST", "/api/v1/cluster/argo/applications/argocd/app/sync?cluster=fake", false},
      {"POST", "/api/v1/cluster/argo/applications/argocd/app/rollback?cluster=fake"},
      {"POST", "/api/v1/cluster/pods/default/web/portforward?cluster=fake"},
      {"POST", "/api/v1/cluster/services/default/web/portforward?cluster=fake"},
      {"POST", "/api/v1/cluster/vclusters/connect?cluster=fake"},
      {"POST", "/api/v1/detail-tab-state"},
      {"POST", "/api/v1/navigation/add/tab-1"},
      {"POST", "/api/v1/search/recent"},
      {"POST", "/api/v1/themes/apply"},
      {"POST", "/api/v1/themes/download"},
      {"POST", "/api/v1/helm/releases/default/web/rollback?cluster=fake"},
      {"POST", "/api/v1/helm/releases/default/web/upgrade?cluster=fake"},
      {"POST", "/api/v1/clusters/status/batch"},
      {"POST", "/api/v1/clusters/release"},
      {"POST", "/api/v1/cloud/aws/sso/activate"},
      {"POST", "/api/v1/cloud/aws/sso/session"},
      {"PUT", "/api/v1/cloud/aws/sso/session/label"},
      {"POST", "/api/v1/cloud/aws/sso/active-account"},
      {"POST", "/api/v1/cloud/gcp/service-account"},
      {"POST", "/api/v1/cloud/discover"},
      {"POST", "/api/v1/cloud/import"},
      {"POST", "/api/v1/cloud/import/batch"},
  };
  struct Body {
    const char* name;
    std::string text;
    bool refused;  // a 4xx from every route that reads its body first
  };
  const std::vector<Body> bodies = {
      {"empty", "", true},
      {"null", "null", false},
      {"array", "[1,2]", true},
      {"string", "\"text\"", true},
      {"truncated", "{\"name\":", true},
      {"trailing bytes", "{}x", false},
      {"invalid UTF-8", "{\"name\":\"\xff\xfe\"}", true},
      {"20 000 nested arrays", "{\"name\":" + Repeat("[", 20000) + Repeat("]", 20000) + "}", true},
      {"wrong types", R"({"name":["a"],"namespace":{},"replicas":1e400,"values":[[]],"items":"x","clusters":7,)"
                      R"("revision":-1,"taints":{"a":1},"order":[null],"metricType":false,"timeRange":{}})",
       false},
      {"foreign keys", R"({"\u0000":1,"__proto__":{},"":"","a":{"b":{"c":[1,2,3]}}})", false},
  };
  for (const auto& route : routes) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(fmt::format("{} {} with {}", route.method, route.target, body.name));
      auto reply =
          backend.Client().Request(route.method, route.target, {{"Content-Type", "application/json"}}, body.text);
      ASSERT_NE(reply.status, 0) << "no answer";
      if (body.refused && route.body_first) {
        EXPECT_GE(reply.status, 400) << reply.body;
        EXPECT_LT(reply.status, 500) << reply.body;
      }
    }
  }
  EXPECT_FALSE(backend.process().Wait(std::chrono::milliseconds(0)).has_value()) << backend.process().Stderr();
  EXPECT_EQ(backend.Client().Get("/api/v1/health").status, 200);
}

}  // namespace
}  // namespace halcyra::testing
