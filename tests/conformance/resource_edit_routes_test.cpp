// The YAML, schema, workload-pod and service-account routes on both
// servers (nothing here needs a kubelet): a multi-document create with one
// document that exists already and one the server's decoder refuses (a
// YAML 1.1 boolean as a ConfigMap value), update falling back to create
// and a stale update refused, the template of a CRD the server stores (and
// the answer when the definition is in neither version), the pods a
// Deployment selects as the server lists them, and the bindings and pods
// that name an account.
#include <gmock/gmock.h>

#include "access_object_test.h"
#include "api/handler.h"
#include "http/engine.h"
#include "http/request_context.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test puts its starting objects on the server, sends requests through the engine with Call,
// and reads the parsed answer by dotted path with Str and At. Where a route creates or reports an
// object, the result is held against kubectl or a direct read of the same server. The handler is
// built from the access object alone, with no cache given. SetUp has to register the routes before
// Call can reach them.
class ResourceEditRoutesTest : public AccessObjectTest {
 protected:
  void SetUp() override {
    AccessObjectTest::SetUp();
    // An ASSERT or skip in the base SetUp ends only that function, so the outcome is checked
    // before the access object is used.
    if (HasFatalFailure() || IsSkipped()) return;
    handler = api::Handler::FromParts({.k8s = access});
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }

  struct Reply {
    int status = 0;
    // Null when the answer is not JSON, because ParseJson does not throw. Str then finds an empty
    // string, while at() throws on it.
    json::value body;
  };
  // The path may bring a query of its own; the cluster is joined to it with an ampersand, or with
  // a question mark when there is none.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string target = "/api/v1" + path + (path.find('?') == std::string::npos ? "?" : "&") + "cluster=" + cluster;
    http::RequestContext rc(method, target, {}, body, "127.0.0.1:50000", Context::Background());
    engine.Serve(rc);
    return Reply{rc.status(), ParseJson(rc.response_body())};
  }

  std::shared_ptr<api::Handler> handler;
  http::Engine engine;
};

// The create and the updates share one namespace but no object names, so the outcome of the first
// half does not reach the second.
TEST_P(ResourceEditRoutesTest, CreateFromYamlAndUpdateFallingBackToCreate) {
  std::string ns = Namespace("yaml");
  // Five documents: settings, app, one with only a comment, settings again, and flags. The empty
  // one yields neither an object nor an error but still counts, so the errors below name documents
  // 4 and 5. The first carries a uid and a resourceVersion; the API server refuses to create an
  // object with a resourceVersion set, so the route has to take it out.
  std::string body = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n  namespace: " + ns +
                     "\n  uid: 0b6c1c1e-1111-2222-3333-444455556666\n  resourceVersion: \"4711\"\ndata:\n  on: \"yes\"\n"
                     "---\napiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: app\n  namespace: " + ns +
                     "\n---\n# nothing here\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n"
                     "  namespace: " + ns + "\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: flags\n"
                     "  namespace: " + ns + "\ndata:\n  enabled: yes\n";
  Reply r = Call("POST", "/cluster/resources", body);
  // Two documents succeed and two fail, which makes the status 206: a failing document does not
  // stop those after it.
  ASSERT_EQ(r.status, 206) << json::serialize(r.body);
  ASSERT_EQ(r.body.at("created").as_array().size(), 2u);
  EXPECT_EQ(Str(r.body, "created.0.data.true"), "yes");  // YAML 1.1: the plain key "on" is the boolean true
  // The server assigns its own uid; the one in the text must not come through.
  EXPECT_NE(Str(r.body, "created.0.metadata.uid"), "0b6c1c1e-1111-2222-3333-444455556666");
  ASSERT_EQ(r.body.at("errors").as_array().size(), 2u);
  std::string error(r.body.at("errors").at(0).as_string());
  EXPECT_THAT(error, StartsWith("document 4 (ConfigMap/settings): failed to create resource: "));
  EXPECT_THAT(error, HasSubstr("configmaps \"settings\" already exists"));
  // A YAML 1.1 boolean where the server wants a text: refused by its decoder.
  EXPECT_EQ(Str(r.body, "errors.1"),
            "document 5 (ConfigMap/flags): failed to create resource: ConfigMap in version \"v1\" cannot be handled "
            "as a ConfigMap: json: cannot unmarshal bool into Go struct field ConfigMap.data of type string");

  // What succeeded stays on the server although later documents failed; nothing is rolled back.
  // The names are printed in the order they were asked for.
  CommandResult got = Kubectl({"get", "-n", ns, "configmap/settings", "serviceaccount/app", "-o", "name"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "configmap/settings\nserviceaccount/app\n");

  std::string late = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: late\n  namespace: " + ns + "\ndata:\n  k: v\n";
  // No object named late exists yet, so this PUT has to end in a create. The resourceVersion it
  // returns is the base for the update that follows.
  Reply created = Call("PUT", "/cluster/resources", late);
  ASSERT_EQ(created.status, 200) << json::serialize(created.body);
  std::string version = Str(created.body, "metadata.resourceVersion");
  std::string changed = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: late\n  namespace: " + ns +
                        "\n  resourceVersion: \"" + version + "\"\ndata:\n  k: changed\n";
  Reply updated = Call("PUT", "/cluster/resources", changed);
  ASSERT_EQ(updated.status, 200) << json::serialize(updated.body);
  EXPECT_EQ(Str(updated.body, "data.k"), "changed");
  // The same text still carries the version from before the last update, which has moved the
  // object on, so the server reports a conflict. The object exists, so falling back to create does
  // not apply, and the route answers 500 with the server's reason inside.
  Reply stale = Call("PUT", "/cluster/resources", changed);
  EXPECT_EQ(stale.status, 500);
  EXPECT_THAT(Str(stale.body, "error"), StartsWith("failed to update resource: failed to update resource: "));
  EXPECT_THAT(Str(stale.body, "error"), HasSubstr("the object has been modified"));
}

TEST_P(ResourceEditRoutesTest, TemplateOfAStoredDefinition) {
  // Definitions are cluster-wide, so no namespace can keep them apart; the process id in the group
  // does that for runs sharing a server.
  const std::string group = "tmpl" + std::to_string(::getpid()) + ".example.com";
  // The schema holds one property of each sort the template treats differently: a required
  // integer, an optional enum, an array of objects with a required field, and a map with free
  // keys.
  json::value crd = Obj(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
      "metadata":{"name":"gizmos.)" + group + R"("},
      "spec":{"group":")" + group + R"(","scope":"Namespaced",
        "names":{"kind":"Gizmo","plural":"gizmos","singular":"gizmo","listKind":"GizmoList"},
        "versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":{"type":"object",
          "properties":{"spec":{"type":"object","required":["size"],"properties":{
            "size":{"type":"integer"},"mode":{"type":"string","enum":["fast","slow"]},
            "ports":{"type":"array","items":{"type":"object","required":["port"],
              "properties":{"port":{"type":"integer"},"name":{"type":"string"}}}},
            "labels":{"type":"object","additionalProperties":{"type":"string"}}}}}}}}]}})");
  auto stored = Resource(resources::kCustomResourceDefinitions).Create(ctx(), crd);
  ASSERT_TRUE(stored) << stored.error().message();
  // There is no wait for the definition to be established, because the answer is built from the
  // stored definition and not from objects of its kind.
  Reply r = Call("GET", "/cluster/resource-schema/" + group + "/v1/Gizmo");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  // Properties come in alphabetical order: labels, mode, ports, size. Required size is a live
  // line, and its integer type is shown as number. Optional mode is commented out with its first
  // enum value, fast, as the sample. The map and the array keep their key above a commented
  // example, in which the optional name has a second comment sign and the required port does not.
  EXPECT_EQ(Str(r.body, "template"),
            "apiVersion: " + group + "/v1\nkind: Gizmo\nmetadata:\n  name: <Fill here>\nspec:\n  labels:\n"
            "    # <key>: <value - string>  # Additional properties\n  # mode: fast  # Options: fast, slow\n"
            "  ports:\n    # - # Array item\n    #   # name: <Fill here - string>\n"
            "    #   port: <Fill here - required number>\n  size: <Fill here - required number>\n");
  EXPECT_EQ(Str(r.body, "schema.metadata.name"), "gizmos." + group);

  // Deployment is a type the server has, but a built-in one without a stored definition, so this
  // is a 404 as well.
  Reply missing = Call("GET", "/cluster/resource-schema/apps/v1/Deployment");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Str(missing.body, "error"), "CRD not found: the server could not find the requested resource");
}

// The three pods are chosen so that the two questions have different answers: web-a and web-b
// carry the Deployment's label, while other and web-a name the account.
TEST_P(ResourceEditRoutesTest, WorkloadPodsAndServiceAccountAssociations) {
  std::string ns = Namespace("workload");
  ASSERT_TRUE(Resource(resources::kDeployments, ns)
                  .Create(ctx(), Obj(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web"},
      "spec":{"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
      "spec":{"containers":[{"name":"c","image":"nginx"}]}}}})")));
  for (const auto& [name, app, sa] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"web-a", "web", "app"}, {"web-b", "web", ""}, {"other", "db", "app"}}) {
    // An empty account leaves the field out altogether, so web-b is created without naming one.
    json::value pod = Obj(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
                          R"(","labels":{"app":")" + app + R"("}},"spec":{)" +
                          (sa.empty() ? std::string() : R"("serviceAccountName":")" + sa + R"(",)") +
                          R"("containers":[{"name":"main","image":"nginx","resources":{"limits":{"cpu":"250m",
                          "memory":"64Mi"}}},{"name":"side","image":"busybox","resources":{"limits":{"cpu":"1"}}}]}})");
    ASSERT_TRUE(Resource(resources::kPods, ns).Create(ctx(), pod));
  }
  Reply pods = Call("GET", "/cluster/workloads/Deployment/" + ns + "/web/pods");
  ASSERT_EQ(pods.status, 200) << json::serialize(pods.body);
  // web-a and web-b match app=web, other is labelled db. The 2 also rests on no controller adding
  // pods for the Deployment, whose replicas default to 1.
  EXPECT_EQ(pods.body.at("count"), 2);
  EXPECT_EQ(Str(pods.body, "pods.0.name"), "web-a");
  // The row shows the pod as the server keeps it (the real server, with no
  // kubelet, leaves it Pending; the fake plays the kubelet).
  auto pod = Resource(resources::kPods, ns).Get(ctx(), "web-a");
  ASSERT_TRUE(pod) << pod.error().message();
  EXPECT_EQ(Str(pods.body, "pods.0.status"), Str(*pod, "status.phase"));
  // A pod without conditions counts as not ready: At gives null, if_array a null pointer, and the
  // loop is passed over.
  bool ready = false;
  if (const auto* conditions = At(*pod, "status.conditions").if_array()) {
    for (const auto& c : *conditions) ready = ready || (Str(c, "type") == "Ready" && Str(c, "status") == "True");
  }
  EXPECT_EQ(At(pods.body, "pods.0.ready"), ready);
  // Limits are summed over the containers. CPU is in millicores, 250 + 1000 = 1250; memory is in
  // bytes, 64 * 1024 * 1024 = 67108864, from main alone because side sets none.
  EXPECT_EQ(At(pods.body, "pods.0.resourceLimits"), Obj(R"({"cpu":1250,"memory":67108864})"));
  EXPECT_EQ(At(pods.body, "pods.0.containers"), ParseJson(R"(["main","side"])"));

  const std::string rbac = R"("roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"view"})";
  // In a RoleBinding the account's namespace may be left out and is then the binding's own, so the
  // route has to match a subject without one.
  ASSERT_TRUE(Resource({"rbac.authorization.k8s.io", "v1", "rolebindings"}, ns)
                  .Create(ctx(), Obj(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding",
      "metadata":{"name":"rb"},)" + rbac + R"(,"subjects":[{"kind":"ServiceAccount","name":"app"}]})")));
  // A ClusterRoleBinding belongs to no namespace, so the test's unique namespace goes into its
  // name, and its subject has to spell the namespace out.
  const std::string crb = "crb-" + ns;
  ASSERT_TRUE(Resource({"rbac.authorization.k8s.io", "v1", "clusterrolebindings"})
                  .Create(ctx(), Obj(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding",
      "metadata":{"name":")" + crb + R"("},)" + rbac +
                                     R"(,"subjects":[{"kind":"ServiceAccount","name":"app","namespace":")" + ns +
                                     R"("}]})")));
  Reply sa = Call("GET", "/cluster/serviceaccount/" + ns + "/app/associated");
  ASSERT_EQ(sa.status, 200) << json::serialize(sa.body);
  EXPECT_EQ(sa.body.at("roleBindings").as_array().size(), 1u);
  // The items of a built-in type's list carry no kind of their own, so the route has to fill it
  // in.
  EXPECT_EQ(Str(sa.body, "roleBindings.0.kind"), "RoleBinding");
  ASSERT_EQ(sa.body.at("clusterRoleBindings").as_array().size(), 1u);
  EXPECT_EQ(Str(sa.body, "clusterRoleBindings.0.metadata.name"), crb);
  std::vector<std::string> names;
  for (const auto& p : sa.body.at("pods").as_array()) names.push_back(Str(p, "metadata.name"));
  // Pods are matched by account alone: other is here though the Deployment does not select it, and
  // web-b is missing though it does.
  EXPECT_THAT(names, ElementsAre("other", "web-a"));
}

CONFORMANCE_TARGETS(ResourceEditRoutesTest);

}  // namespace
}  // namespace halcyra::conformance
