// The resource API's category, list, detail and batch routes on both
// servers, through the handler object and the cluster access object over
// each server's kubeconfig: every built-in row's count equals what kubectl
// lists, details lose the managed fields and the last-applied annotation the
// real server and kubectl put there, missing objects and types answer 404,
// and deletes, finalizer removal and force refresh (a Gateway among them)
// are what kubectl sees afterwards.
#include <thread>

#include <gmock/gmock.h>

#include "api/handler.h"
#include "cache/cache.h"
#include "common/strings.h"
#include "access_object_test.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "k8s/cluster_client.h"
#include "kube/apimachinery/errors.h"
#include "support/real_apiserver.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;
using ::testing::HasSubstr;

// Each test drives the handler inside the test program: Call builds a request for the cluster
// under test, the engine routes it to the handler set up in SetUp, and the status and body come
// back as a Reply. Objects are put on the server through Resource or kubectl, not through these
// routes, so the answers can be held against a second view of the same server. The Gateway
// definitions have to be installed before a Gateway is created. The body stays text, since several
// checks compare it character by character.
struct Reply {
  int status = 0;
  std::string body;
};

// gtest builds a new fixture object for each test, so the cache, handler and engine start fresh.
// Objects on the server outlive a fixture object, which is why each test takes a namespace of its
// own.
class ResourceApiTest : public AccessObjectTest {
 protected:
  void SetUp() override {
    AccessObjectTest::SetUp();
    // A failed ASSERT or a skip in the base SetUp returns from that function alone, so it has to
    // be looked for here; without this line the handler would be built over an access object that
    // may not exist.
    if (HasFatalFailure() || IsSkipped()) return;
    handler = api::Handler::FromParts({.k8s = access, .cache = cache});
    // The prefix has to agree with the one Call puts in front of its path.
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }

  // The cluster parameter comes first in the query string, so query is either empty or starts with
  // an ampersand, and path carries no question mark: "/resources/list" with "&skipCounts=true"
  // becomes /api/v1/resources/list?cluster=NAME&skipCounts=true. Nothing is escaped here. Status
  // and body are read as soon as Serve returns, so the answer has to be complete by then.
  Reply Call(const std::string& method, const std::string& path, const std::string& query = "",
             const std::string& body = "") {
    std::string target = "/api/v1" + path + "?cluster=" + cluster + query;
    http::RequestContext rc(method, target, {}, body, "127.0.0.1:50000", Context::Background());
    engine.Serve(rc);
    return Reply{rc.status(), rc.response_body()};
  }

  // Names kubectl lists (all namespaces), or none when the type is not served.
  std::vector<std::string> KubectlNames(const std::string& what, const std::string& ns = "") {
    std::vector<std::string> args{"get", what, "-o", "name"};
    // kubectl accepts -A for cluster-scoped types too, so a caller need not know the scope of the
    // type it asks for.
    if (ns.empty()) {
      args.push_back("-A");
    } else {
      args.insert(args.end(), {"-n", ns});
    }
    CommandResult r = Kubectl(args);
    // kubectl exits non-zero for a type the server does not have; the row for such a type is then
    // expected to count 0.
    if (r.status != 0) return {};
    std::vector<std::string> names;
    // Each name ends in a newline and only text before one is taken: "configmap/a\nconfigmap/b\n"
    // gives two names, empty output none.
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
      names.push_back(r.out.substr(at, end - at));
    }
    return names;
  }

  // Returns with both definitions served and the access object's resolved kinds dropped. It can
  // run again on the same server, because a definition that exists already is accepted. Its
  // ASSERTs leave only this function, so the caller wraps it in ASSERT_NO_FATAL_FAILURE.
  void InstallGatewayCrds() {
    auto crds = Resource(resources::kCustomResourceDefinitions);
    for (auto [plural, kind, scope] : {std::tuple{"gateways", "Gateway", "Namespaced"},
                                       std::tuple{"gatewayclasses", "GatewayClass", "Cluster"}}) {
      // Doubled braces are fmt's way to write a single one; fields 0 to 3 are the plural, the
      // kind, the scope and the lower-cased kind as singular. The name must be plural.group, here
      // gateways.gateway.networking.k8s.io in the first round. Groups under k8s.io are protected,
      // and the API server wants the api-approved annotation on their definitions.
      auto made = crds.Create(ctx(), Obj(fmt::format(R"({{"apiVersion":"apiextensions.k8s.io/v1",
        "kind":"CustomResourceDefinition","metadata":{{"name":"{0}.gateway.networking.k8s.io",
          "annotations":{{"api-approved.kubernetes.io":"https://github.com/kubernetes-sigs/gateway-api/pull/1538"}}}},
        "spec":{{"group":"gateway.networking.k8s.io","scope":"{2}",
          "names":{{"plural":"{0}","singular":"{3}","kind":"{1}"}},
          "versions":[{{"name":"v1","served":true,"storage":true,
            "schema":{{"openAPIV3Schema":{{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}}}}]}}}})",
                                                     plural, kind, scope, ToLower(kind))));
      ASSERT_TRUE(made || kube::IsAlreadyExists(made.error())) << made.error().message();
      // A Gateway is created right after this (see WaitEstablished).
      auto established = testing::WaitEstablished(crds, std::string(plural) + ".gateway.networking.k8s.io");
      ASSERT_TRUE(established) << established.error().message();
      auto served = Resource({"gateway.networking.k8s.io", "v1", plural});
      // The new type may answer a little after its definition is established. The list is tried up
      // to 200 times with 50 ms between, about ten seconds; running out is not reported here but
      // shows at the next use of the type.
      for (int i = 0; i < 200 && !served.List(ctx()); ++i) std::this_thread::sleep_for(50ms);
    }
    access->RefreshClusterCache(cluster);  // kinds resolved before the definitions existed are forgotten
  }

  // Members are destroyed in reverse order: the engine with its routes first, then the fixture's
  // hold on the handler, then the one on the cache.
  std::shared_ptr<cache::Cache> cache = std::make_shared<cache::Cache>(std::chrono::minutes(5), cache::Duration{});
  std::shared_ptr<api::Handler> handler;
  http::Engine engine;
};

// No expected count is written down. kubectl is asked right after the route has answered, so the
// test holds whatever the server contained before, provided nothing changes between the two.
TEST_P(ResourceApiTest, EveryBuiltInCountIsWhatKubectlLists) {
  std::string ns = Namespace("counts");
  // With three ConfigMaps of its own the test has a row whose count cannot be 0.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Resource(resources::kConfigMaps, ns)
                    .Create(ctx(), Obj(fmt::format(R"({{"apiVersion":"v1","kind":"ConfigMap",
                      "metadata":{{"name":"c{}"}}}})", i))));
  }
  for (const char* category : {"workloads", "networking", "config", "storage", "rbac", "cluster"}) {
    SCOPED_TRACE(category);
    Reply r = Call("GET", "/cluster/resources", std::string("&category=") + category);
    ASSERT_EQ(r.status, 200) << r.body;
    json::value body = ParseJson(r.body);
    for (const auto& row : body.at("resources").as_array()) {
      // kubectl takes the bare plural for the core group and plural.group for the others: pods,
      // but deployments.apps. The group is needed where two groups share a plural, as with events.
      std::string what = Str(row, "group").empty() ? Str(row, "name") : Str(row, "name") + "." + Str(row, "group");
      SCOPED_TRACE(what);
      ASSERT_TRUE(row.as_object().contains("count"));
      EXPECT_EQ(row.at("count").as_int64(), static_cast<int64_t>(KubectlNames(what).size()));
    }
  }
  // Uncounted rows carry no count and ask the server nothing.
  Reply uncounted = Call("GET", "/resources/list", "&category=config&skipCounts=true");
  // The key is looked for in the whole text, so one counted row would be enough to fail.
  EXPECT_THAT(uncounted.body, ::testing::Not(HasSubstr("\"count\"")));
  // Custom rows: what discovery serves that the table does not name.
  Reply custom = Call("GET", "/cluster/resources", "&category=custom&skipCounts=true");
  ASSERT_EQ(custom.status, 200);
  // These are text matches, so they fix the order of the keys as well. ReplicaSets have no row in
  // the table and belong here; Deployments have one and must not show up twice.
  EXPECT_THAT(custom.body, HasSubstr(R"({"name":"replicasets","group":"apps","version":"v1","kind":"ReplicaSet")"));
  EXPECT_THAT(custom.body, ::testing::Not(HasSubstr(R"("name":"deployments","group":"apps")")));
  Reply crossplane = Call("GET", "/cluster/resources", "&category=crossplane");
  EXPECT_EQ(crossplane.body, R"({"resources":[]})");  // no Crossplane on either server
}

// The last-applied annotation sits in two places: kubectl apply puts it on the Deployment, and the
// manifest itself puts it in the pod template. The stored object is read first, because its
// absence from the route's answer proves something only if the server really holds it.
TEST_P(ResourceApiTest, DetailsWithoutManagedFieldsOrLastApplied) {
  std::string ns = Namespace("details");
  std::string file = WriteFile("deploy.yaml", R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  annotations: {team: blue}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata:
      labels: {app: web}
      annotations:
        kubectl.kubernetes.io/last-applied-configuration: '{}'
    spec:
      containers: [{name: app, image: nginx:1}]
)");
  CommandResult applied = Kubectl({"apply", "-n", ns, "-f", file});
  ASSERT_EQ(applied.status, 0) << applied.err;
  // What the server holds has both.
  auto stored = Resource(resources::kDeployments, ns).Get(ctx(), "web");
  ASSERT_TRUE(stored);
  // KnownFakeDifference is false against the real server, so this check runs there alone.
  if (!KnownFakeDifference("the fake records no managedFields")) {
    ASSERT_TRUE(At(*stored, "metadata").as_object().contains("managedFields"));
  }
  ASSERT_TRUE(At(*stored, "metadata.annotations").as_object().contains(
      "kubectl.kubernetes.io/last-applied-configuration"));

  Reply r = Call("GET", "/cluster/resource/apps/v1/Deployment/" + ns + "/web");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value obj = ParseJson(r.body);
  EXPECT_FALSE(At(obj, "metadata").as_object().contains("managedFields"));
  // Compared as a whole: the team annotation has to survive, and nothing may be left beside it.
  EXPECT_EQ(At(obj, "metadata.annotations"), Obj(R"({"team":"blue"})"));
  // The last-applied entry was the template's only annotation, so the emptied map has to go too,
  // not stay behind as {}.
  EXPECT_FALSE(At(obj, "spec.template.metadata").as_object().contains("annotations")) << r.body;
  // The same uid shows that the answer is the stored object.
  EXPECT_EQ(Str(obj, "metadata.uid"), Str(*stored, "metadata.uid"));

  // An underscore fills a path segment that has no value: first the core group, then the namespace
  // of a cluster-scoped object.
  Reply ns_detail = Call("GET", "/cluster/resource/_/v1/Namespace/_/" + ns);
  EXPECT_EQ(ns_detail.status, 200) << ns_detail.body;
  EXPECT_FALSE(At(ParseJson(ns_detail.body), "metadata").as_object().contains("managedFields"));

  // Here the type resolves and the object is missing, so the message names deployments.apps. The
  // next request fails earlier, at a group the server does not have, and gets the general message.
  Reply missing = Call("GET", "/cluster/resource/apps/v1/Deployment/" + ns + "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"deployments.apps \"nope\" not found"})");
  Reply no_type = Call("GET", "/cluster/resource/nope.example.com/v1/Thing/" + ns + "/x");
  EXPECT_EQ(no_type.status, 404);
  EXPECT_THAT(no_type.body, HasSubstr("the server could not find the requested resource"));

  Reply list = Call("GET", "/cluster/api-resources");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(R"("kind":"Deployment")"));
  EXPECT_TRUE(ParseJson(list.body).is_array());
}

// The held ConfigMap is never deleted while the Gateway is, so removing finalizers is tried on an
// object that then stays and on one that then disappears.
TEST_P(ResourceApiTest, DeletesFinalizersAndForceRefreshAsKubectlSeesThem) {
  ASSERT_NO_FATAL_FAILURE(InstallGatewayCrds());
  std::string ns = Namespace("batch");
  for (const char* name : {"a", "b", "held"}) {
    json::value cm = Obj(fmt::format(R"({{"apiVersion":"v1","kind":"ConfigMap","metadata":{{"name":"{}"}}}})", name));
    // A finalizer stays until somebody removes it, and here that is left to the remove-finalizers
    // route.
    if (std::string(name) == "held") cm.as_object()["metadata"].as_object()["finalizers"] = json::array{"example.com/hold"};
    ASSERT_TRUE(Resource(resources::kConfigMaps, ns).Create(ctx(), cm));
  }
  ASSERT_TRUE(Resource({"gateway.networking.k8s.io", "v1", "gateways"}, ns)
                  .Create(ctx(), Obj(R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"Gateway",
                    "metadata":{"name":"edge","finalizers":["example.com/hold"]}})")));

  // The missing ghost stands between a and b, so the deletion of b shows that the batch goes on
  // after a failure. Two deleted and one error make the status 206 instead of 200.
  Reply deleted = Call("DELETE", "/cluster/resources/_/v1/ConfigMap", "",
                       fmt::format(R"({{"items":[{{"name":"a","namespace":"{0}"}},{{"name":"ghost","namespace":"{0}"}},
                                   {{"name":"b","namespace":"{0}"}}]}})", ns));
  EXPECT_EQ(deleted.status, 206);
  EXPECT_EQ(deleted.body, fmt::format(R"({{"deleted":2,"errors":["Failed to delete {}/ghost: configmaps \"ghost\" not found"]}})", ns));
  std::vector<std::string> left = KubectlNames("configmaps", ns);
  std::erase(left, "configmap/kube-root-ca.crt");  // published by a controller where one runs
  EXPECT_EQ(left, std::vector<std::string>{"configmap/held"});

  // Stamp, then strip the finalizers of the held objects.
  const std::string held = fmt::format(R"({{"items":[{{"name":"held","namespace":"{}"}}]}})", ns);
  const std::string edge = fmt::format(R"({{"items":[{{"name":"edge","namespace":"{}"}}]}})", ns);
  EXPECT_EQ(Call("POST", "/cluster/resources/_/v1/ConfigMap/force-refresh", "", held).body,
            R"({"failed":0,"success":1,"total":1})");
  EXPECT_EQ(Call("POST", "/cluster/resources/gateway.networking.k8s.io/v1/Gateway/force-refresh", "", edge).body,
            R"({"failed":0,"success":1,"total":1})");
  // The dot in halcyra.dev is escaped, since jsonpath would take it for a step into a nested
  // field.
  CommandResult stamp = Kubectl({"get", "configmap", "held", "-n", ns, "-o",
                                 R"(jsonpath={.metadata.annotations.halcyra\.dev/force-refreshed-at})"});
  EXPECT_EQ(stamp.status, 0) << stamp.err;
  // The zone is either Z or an offset such as +02:00, and the pattern takes both.
  EXPECT_THAT(stamp.out, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[-+][0-9:]{5})"));

  // A delete leaves objects with finalizers in place, marked for deletion.
  EXPECT_EQ(Call("DELETE", "/cluster/resources/gateway.networking.k8s.io/v1/Gateway", "", edge).status, 200);
  auto marked = Resource({"gateway.networking.k8s.io", "v1", "gateways"}, ns).Get(ctx(), "edge");
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_TRUE(At(*marked, "metadata").as_object().contains("deletionTimestamp"));

  EXPECT_EQ(Call("POST", "/cluster/resources/_/v1/ConfigMap/remove-finalizers", "", held).body,
            R"({"failed":0,"success":1,"total":1})");
  EXPECT_EQ(Call("POST", "/cluster/resources/gateway.networking.k8s.io/v1/Gateway/remove-finalizers", "", edge).body,
            R"({"failed":0,"success":1,"total":1})");
  CommandResult finalizers = Kubectl({"get", "configmap", "held", "-n", ns, "-o", "jsonpath={.metadata.finalizers}"});
  // jsonpath prints nothing for an absent field, and a failed command may print nothing either, so
  // the exit status is checked before the empty output counts.
  EXPECT_EQ(finalizers.status, 0) << finalizers.err;
  EXPECT_EQ(finalizers.out, "");
  // The marked Gateway goes once its last finalizer is gone.
  EXPECT_EQ(KubectlNames("gateways.gateway.networking.k8s.io", ns), std::vector<std::string>{});

  // The Gateway is gone, so its item fails at the read: 1 failed, 0 succeeded, 1 in total. The
  // errors key, absent from the full successes above, appears with it.
  Reply twice = Call("POST", "/cluster/resources/gateway.networking.k8s.io/v1/Gateway/remove-finalizers", "", edge);
  EXPECT_EQ(twice.status, 206);
  EXPECT_EQ(twice.body, fmt::format(R"({{"errors":["{}/edge: failed to get resource: gateways.gateway.networking.k8s.io )"
                                    R"(\"edge\" not found"],"failed":1,"success":0,"total":1}})",
                                    ns));
}

CONFORMANCE_TARGETS(ResourceApiTest);

}  // namespace
}  // namespace halcyra::conformance
