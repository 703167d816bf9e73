// Workload pods and service-account associations against the fake API
// server: the pods each workload kind selects (kind in any letter case,
// the plural and other kinds refused), each row's readiness, restarts and
// summed limits and requests, the failures with their texts; the bindings
// and pods that name an account, lists the caller may not read left empty.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api_fixtures.h"
#include "k8s/cluster_client_util.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Json;
using testing::Reply;
using testing::Serve;

json::object Object(const std::string& text) { return Json(text).as_object(); }

// Builds a workload whose selector is inserted as raw JSON, so a row can pass matchLabels,
// matchExpressions or an empty object. The template's labels are app=web whatever the selector
// says; the pods a test expects follow from the selector.
json::object Workload(const std::string& kind, const std::string& name, const std::string& selector) {
  std::string api = kind == "ReplicaSet" || kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet"
                        ? "apps/v1"
                        : "v1";
  // Doubled braces are literal ones for fmt, and each single pair takes an argument, in the order
  // api, kind, name, selector.
  return Object(fmt::format(R"({{"apiVersion":"{}","kind":"{}","metadata":{{"name":"{}","namespace":"shop"}},
      "spec":{{"selector":{},"serviceName":"x","template":{{"metadata":{{"labels":{{"app":"web"}}}},
      "spec":{{"containers":[{{"name":"c","image":"nginx"}}]}}}}}}}})",
                            api, kind, name, selector));
}

class WorkloadRoutes : public ::testing::Test {
 protected:
  // Stores one workload for each selector case and four pods. Two pods in "shop" carry app=web and
  // one app=db; web-elsewhere has the same label and account as web-a but lives in "default", so
  // it would appear in a result if a route forgot the namespace.
  WorkloadRoutes() {
    auto& store = c.server.store();
    for (const auto& obj : {
             Object(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})"),
             Workload("Deployment", "web", R"({"matchLabels":{"app":"web"}})"),
             Workload("StatefulSet", "db", R"({"matchExpressions":[{"key":"app","operator":"In","values":["db"]}]})"),
             Workload("DaemonSet", "agent", R"({"matchLabels":{"app":"agent"}})"),
             Workload("ReplicaSet", "web-1", R"({"matchLabels":{"app":"web","tier":"front"}})"),
             Workload("Deployment", "everything", "{}"),
             Workload("Deployment", "bad", R"({"matchExpressions":[{"key":"app","operator":"Sometimes"}]})"),
             Workload("Deployment", "lonely", R"({"matchLabels":{"app":"nobody"}})"),
             Object(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-a","namespace":"shop",
                 "labels":{"app":"web","tier":"front"},"creationTimestamp":"2026-02-01T10:00:00Z"},
                 "spec":{"nodeName":"n1","serviceAccountName":"app",
                   "initContainers":[{"name":"init","image":"x","resources":{"limits":{"cpu":"4"}}}],
                   "containers":[{"name":"main","image":"x","resources":{"limits":{"cpu":"500m","memory":"128Mi"},
                                                                         "requests":{"cpu":"100m","memory":"1.5Mi"}}},
                                 {"name":"side","image":"x","resources":{"limits":{"cpu":"1"},
                                                                         "requests":{"cpu":"0.1m"}}}]},
                 "status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}],
                   "initContainerStatuses":[{"name":"init","restartCount":7}],
                   "containerStatuses":[{"name":"main","restartCount":2},{"name":"side","restartCount":3}]}})"),
             Object(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-b","namespace":"shop",
                 "labels":{"app":"web"},"creationTimestamp":"2026-02-01T11:00:00Z"},
                 "spec":{"containers":[{"name":"main","image":"x"}]},
                 "status":{"phase":"Pending","conditions":[{"type":"Ready","status":"False"}]}})"),
             Object(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"db-0","namespace":"shop",
                 "labels":{"app":"db"}},"spec":{"serviceAccountName":"","containers":[{"name":"db","image":"x"}]},
                 "status":{"phase":"Running"}})"),
             Object(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-elsewhere","namespace":"default",
                 "labels":{"app":"web"}},"spec":{"serviceAccountName":"app","containers":[{"name":"m","image":"x"}]}})"),
         }) {
      // EXPECT and not ASSERT, because ASSERT returns from the function with a statement a
      // constructor does not allow. The object is printed so that a refused one can be told from
      // the others.
      auto put = store.Put(obj);
      EXPECT_TRUE(put) << json::serialize(obj);
    }
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  Reply Call(const std::string& target) { return Serve(engine, "GET", "/api/v1" + target); }
  // Keeps the order of the reply, so comparing the result checks the order of the rows too. A
  // reply without "pods" throws out of at() and fails the test.
  std::vector<std::string> PodNames(const Reply& r) {
    std::vector<std::string> names;
    json::value v = Json(r.body);
    for (const auto& p : v.at("pods").as_array()) names.emplace_back(p.at("name").as_string());
    return names;
  }

  // Must stay above handler: members are initialised in the order they are declared, and the
  // handler's initialiser reads c.access.
  k8s::testutil::FakeCluster c;
  std::shared_ptr<Handler> handler = Handler::FromParts({.k8s = c.access});
  http::Engine engine;
};

TEST_F(WorkloadRoutes, PodRows) {
  Reply r = Call("/cluster/workloads/deployment/shop/web/pods?cluster=fake");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = Json(r.body);
  EXPECT_EQ(v.at("count"), 2);
  ASSERT_EQ(v.at("pods").as_array().size(), 2u);
  // The rows are read by position, so this relies on web-a coming before web-b.
  json::value a = v.at("pods").at(0), b = v.at("pods").at(1);
  // CPU is in thousandths of a core and memory in bytes. Limits: 500m + 1 core = 1500, and 128Mi =
  // 128 * 1048576 = 134217728. Requests: 100m + 0.1m is rounded up to 101, and 1.5Mi = 1572864.
  // Restarts are 2 + 3 = 5. The init container is left out throughout: with it the limit would be
  // 5500, the restarts 12 and "init" would be among the containers.
  EXPECT_EQ(a, Json(R"({"name":"web-a","status":"Running","node":"n1","containers":["main","side"],"ready":true,
      "restarts":5,"age":"2026-02-01T10:00:00Z","resourceLimits":{"cpu":1500,"memory":134217728},
      "resourceRequests":{"cpu":101,"memory":1572864}})"));
  // This pod has no node, no resources and no container statuses. The keys are still there with an
  // empty string and zeros, so a client need not test for missing fields.
  EXPECT_EQ(b, Json(R"({"name":"web-b","status":"Pending","node":"","containers":["main"],"ready":false,
      "restarts":0,"age":"2026-02-01T11:00:00Z","resourceLimits":{"cpu":0,"memory":0},
      "resourceRequests":{"cpu":0,"memory":0}})"));
}

TEST_F(WorkloadRoutes, KindsAndFailures) {
  testing::LogCapture log;  // these routes write their replies themselves: no fault is captured
  struct Case {
    std::string path;
    int status;
    std::vector<std::string> pods;  // or the error text (prefix) in [0]
  };
  // The kind is matched in any letter case, but a refusal quotes it as it was written in the path,
  // hence "Job" with its capital. The web-1 row needs both labels and so drops web-b, which lacks
  // tier=front. An empty selector is an error here and does not list the whole namespace.
  for (const auto& k : std::vector<Case>{
           {"DEPLOYMENT/shop/web", 200, {"web-a", "web-b"}},
           {"Deployment/shop/web", 200, {"web-a", "web-b"}},
           {"statefulset/shop/db", 200, {"db-0"}},
           {"daemonset/shop/agent", 200, {}},
           {"replicaset/shop/web-1", 200, {"web-a"}},  // both labels
           {"deployment/shop/lonely", 200, {}},
           {"deployments/shop/web", 400, {"Unsupported workload kind: deployments"}},
           {"Job/shop/web", 400, {"Unsupported workload kind: Job"}},
           {"deployment/shop/gone", 500, {"Failed to get deployment: "}},
           {"statefulset/shop/gone", 500, {"Failed to get statefulset: "}},
           {"deployment/_/web", 500, {"Failed to get deployment: "}},  // "_" is a namespace name here
           {"deployment/shop/everything", 500, {"Failed to list pods: "}},  // "<none>" goes to the server
           {"deployment/shop/bad", 500, {"Failed to list pods: "}},         // so does "<error>"
       }) {
    SCOPED_TRACE(k.path);
    Reply r = Call("/cluster/workloads/" + k.path + "/pods?cluster=fake");
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 200) {
      EXPECT_EQ(PodNames(r), k.pods);
      // The count must agree with the number of rows, which is zero for the workloads whose
      // selector finds nothing.
      EXPECT_EQ(Json(r.body).at("count"), static_cast<int64_t>(k.pods.size()));
    } else {
      // Only the start is compared: what follows is the detail of the failed call, and the prefix
      // tells which step failed, getting the workload or listing its pods.
      EXPECT_THAT(std::string(Json(r.body).at("error").as_string()), StartsWith(k.pods.at(0)));
    }
  }
  // The raw text shows that no match gives an empty array and not null, which parsing and counting
  // would not tell as plainly.
  EXPECT_EQ(Call("/cluster/workloads/daemonset/shop/agent/pods?cluster=fake").body, R"({"count":0,"pods":[]})");
  EXPECT_EQ(Call("/cluster/workloads/deployment/shop/web/pods").status, 400);
  // Both the kind and the cluster are wrong on purpose. The kind alone would give 400, so the 500
  // tells which of the two is looked at first.
  Reply unknown = Call("/cluster/workloads/Job/shop/web/pods?cluster=nope");
  EXPECT_EQ(unknown.status, 500);  // the client comes before the kind
  EXPECT_THAT(std::string(Json(unknown.body).at("error").as_string()), StartsWith("Failed to get client: "));
  EXPECT_THAT(log.Faults(), ::testing::IsEmpty());
}

TEST_F(WorkloadRoutes, ServiceAccountAssociations) {
  auto& store = c.server.store();
  for (const auto& obj : {
           // The five bindings cover how a subject can name the account. rb-ns gives the
           // namespace; rb-bare leaves it out; rb-user has a User of the same name and an account
           // "app" of another namespace, neither of which counts. crb and crb-bare repeat the
           // first two cases for bindings that have no namespace of their own.
           Object(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{"name":"rb-ns",
               "namespace":"shop"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"r"},
               "subjects":[{"kind":"User","name":"bob"},{"kind":"ServiceAccount","name":"app","namespace":"shop"}]})"),
           Object(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{"name":"rb-bare",
               "namespace":"shop"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"r"},
               "subjects":[{"kind":"ServiceAccount","name":"app"}]})"),
           Object(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{"name":"rb-user",
               "namespace":"shop"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"r"},
               "subjects":[{"kind":"User","name":"app"},{"kind":"ServiceAccount","name":"app","namespace":"other"}]})"),
           Object(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding","metadata":{"name":"crb",
               "namespace":""},"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"view"},
               "subjects":[{"kind":"ServiceAccount","name":"app","namespace":"shop"}]})"),
           Object(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding","metadata":{"name":"crb-bare"},
               "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"view"},
               "subjects":[{"kind":"ServiceAccount","name":"app"}]})"),
       }) {
    auto put = store.Put(obj);
    EXPECT_TRUE(put) << json::serialize(obj);
  }
  auto names = [](const json::value& list) {
    std::vector<std::string> out;
    for (const auto& o : list.as_array()) out.emplace_back(o.at("metadata").at("name").as_string());
    return out;
  };
  Reply r = Call("/cluster/serviceaccount/shop/app/associated?cluster=fake");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = Json(r.body);
  // rb-bare is included because a subject without a namespace is taken to be in that of its
  // RoleBinding, "shop". It comes first although it was stored second, so the rows are not in the
  // order they were added.
  EXPECT_THAT(names(v.at("roleBindings")), ElementsAre("rb-bare", "rb-ns"));
  // crb-bare is missing: a ClusterRoleBinding has no namespace to lend to a subject that names
  // none, so that subject matches no account.
  EXPECT_THAT(names(v.at("clusterRoleBindings")), ElementsAre("crb"));
  // web-elsewhere runs under an account called "app" as well, but the one in "default", so it does
  // not belong to shop/app.
  EXPECT_THAT(names(v.at("pods")), ElementsAre("web-a"));
  // Items of a Kubernetes list usually arrive without kind and apiVersion. A client that opens a
  // row needs both, so they must be present in the reply.
  EXPECT_EQ(v.at("roleBindings").at(0).at("kind"), "RoleBinding");
  EXPECT_EQ(v.at("clusterRoleBindings").at(0).at("apiVersion"), "rbac.authorization.k8s.io/v1");
  // The pods here are whole objects with metadata and spec, unlike the flat rows of the workload
  // route.
  EXPECT_EQ(v.at("pods").at(0).at("spec").at("nodeName"), "n1");

  // An empty serviceAccountName matches no account, "default" included.
  Reply def = Call("/cluster/serviceaccount/shop/default/associated?cluster=fake");
  // The pod db-0 has an empty account name and web-b has none at all. Kubernetes would run both as
  // "default", but the route compares the field as it is stored and finds nothing.
  EXPECT_EQ(def.body, R"({"clusterRoleBindings":[],"pods":[],"roleBindings":[]})");

  // A list the caller may not read stays empty; the reply is still 200.
  fake::Fault forbidden;
  // The prefix covers the cluster-wide bindings alone. Role bindings are listed under the
  // namespace's path in the same API group, so that list still succeeds and shows that one refusal
  // does not empty the others.
  forbidden.path_prefix = "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings";
  forbidden.status = 403;
  c.server.InjectFault(forbidden);
  Reply partial = Call("/cluster/serviceaccount/shop/app/associated?cluster=fake");
  ASSERT_EQ(partial.status, 200);
  json::value p = Json(partial.body);
  EXPECT_THAT(names(p.at("roleBindings")), ElementsAre("rb-bare", "rb-ns"));
  EXPECT_TRUE(p.at("clusterRoleBindings").as_array().empty());

  EXPECT_EQ(Call("/cluster/serviceaccount/shop/app/associated").status, 400);
  // Started here and not at the top, so that it covers the unknown cluster and not the refused
  // list above.
  testing::LogCapture log;
  Reply unknown = Call("/cluster/serviceaccount/shop/app/associated?cluster=nope");
  EXPECT_EQ(unknown.status, 500);
  // A missing client is a failure of the whole request, unlike a refused list: without it none of
  // the three lists could be read.
  EXPECT_THAT(std::string(Json(unknown.body).at("error").as_string()), StartsWith("Failed to get client: "));
  EXPECT_THAT(log.Faults(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace halcyra::api
