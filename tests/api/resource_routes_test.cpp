// Category, list, detail and API-resource routes and the batch delete,
// finalizer and force-refresh routes against the fake API server: the rows
// of every category counted and uncounted, counts that fail, lists of a
// cluster that cannot be reached, what is cached and for whom, cleaned
// details, the batch routes' failure texts and the cache entries and topics
// they touch (kubectl checks the server saw the changes), and Crossplane
// counts arriving on a real channel connection.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api_fixtures.h"
#include "cache/cache.h"
#include "cache/invalidation.h"
#include "http/server.h"
#include "k8s/cluster_client_util.h"
#include "support/channel_client.h"
#include "support/eventually.h"
#include "websocket/server.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::Json;
using testing::Recorder;
using testing::Reply;
using testing::Serve;

// The fixture path starts at the source root, so the result doesn't depend on the directory the
// test is run from. Tests below count on what the server holds at the start: one deployment, two
// xdatabases and one xbucket are expected although no test puts them in, and a node is expected to
// be missing.
fake::FakeOptions ClusterOptions() {
  fake::FakeOptions opts;
  opts.fixtures_dir = std::string(HALCYRA_SOURCE_DIR) + "/tests/api/data/resources";
  return opts;
}

// One row of a list reply as "name group version kind namespaced[ count]".
std::string RowText(const json::value& row) {
  // A core resource has an empty group, which leaves two spaces in a row: "pods  v1 Pod ns". The
  // expected rows are written that way, and the custom list test uses the double space to
  // recognise a core resource. A missing field or one of the wrong type throws out of at() or
  // as_string() and so fails the test.
  std::string text = fmt::format("{} {} {} {} {}", row.at("name").as_string(), row.at("group").as_string(),
                                 row.at("version").as_string(), row.at("kind").as_string(),
                                 row.at("namespaced").as_bool() ? "ns" : "cluster");
  // The count is added when the key is present, whatever its value. "jobs batch v1 Job ns 0" is
  // therefore a row counted as zero, while "jobs batch v1 Job ns" is one that was not counted at
  // all.
  if (const json::value* count = row.as_object().if_contains("count")) text += fmt::format(" {}", count->as_int64());
  return text;
}

// Rows keep the order of the reply, so comparing the result with a vector or ElementsAre also
// checks the order the route lists them in.
std::vector<std::string> Rows(const Reply& r) {
  std::vector<std::string> rows;
  json::value body = Json(r.body);
  EXPECT_TRUE(body.as_object().contains("resources")) << r.body;
  // EXPECT_TRUE records the failure but goes on, and at("resources") would throw on an error body.
  // Returning the empty list lets the caller carry on to its own checks.
  if (!body.as_object().contains("resources")) return rows;
  for (const auto& row : body.at("resources").as_array()) rows.push_back(RowText(row));
  return rows;
}

// Requests run through the engine to a handler that shares its cache and invalidation bus with the
// test. A test can thus plant entries before a call, look at them afterwards, and read from the
// recorder which keys were announced. What happened on the cluster is checked apart from the
// handler, by kubectl or by the fake server's request counters.
class ResourceRoutes : public ::testing::Test {
 protected:
  ResourceRoutes() {
    // A second context whose server refuses connections.
    k8s::testutil::WriteFile(c.home.path() + "/.kube/down", k8s::testutil::KubeconfigText({"down"}));
    // Built in the constructor body and not in a member initializer, because the kubeconfig of the
    // "down" context has to be written into the same home first.
    access = k8s::testutil::AccessFor(c.home.path());
    // Subscribed before the handler exists, so no key announced through this bus can be missed.
    // Tests that expect an empty recorder rely on that.
    bus->Subscribe(&recorder);
    handler = Handler::FromParts({.k8s = access, .cache = cache, .invalidation_bus = bus});
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  // The bus was given the plain address of a member. Unsubscribing here, before members are
  // destroyed, keeps the bus from holding a pointer to a dead recorder while the handler and
  // others still share it.
  ~ResourceRoutes() override { bus->Unsubscribe(&recorder); }

  // The target is what follows /api/v1, query string included. The body stays empty for GET
  // requests and for the batch cases that test a missing body.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(engine, method, "/api/v1" + target, body);
  }
  // Suits the "resources:<cluster>:<category>" keys, whose entries are read as a vector of
  // Resource. Details and API-resource lists sit in the same cache but are read as json::value, so
  // tests ask for those directly.
  bool Cached(const std::string& key) { return cache->Get<std::vector<Resource>>(key).has_value(); }
  json::value ServerObject(const std::string& api_version, const std::string& kind, const std::string& ns,
                           const std::string& name) {
    // kubectl names a resource in a given group as kind.version.group, so api_version must be
    // passed as "v1.gateway.networking.k8s.io" and not in the manifest form
    // "gateway.networking.k8s.io/v1". With kind "gateway" this gives
    // "gateway.v1.gateway.networking.k8s.io". The core version "v1" has no group, and the bare
    // kind is enough.
    std::string what = api_version == "v1" ? kind : kind + "." + api_version;
    auto got = k8s::testutil::Kubectl(c.kubeconfig, c.home.path(), {"get", what, "-n", ns, name, "-o", "json"});
    EXPECT_TRUE(got) << got.error().message();
    // A failed kubectl call has already been recorded as a test failure; the null value returned
    // here makes a following at() throw instead of letting the test read made-up data.
    return got ? Json(*got) : json::value();
  }
  // Gives kubectl's "-o name" output, one "type/name" per line, or an empty string when nothing is
  // left. An empty ns leaves out "-n", as is done for cluster-scoped kinds such as GatewayClass.
  std::string KubectlNames(const std::string& what, const std::string& ns) {
    std::vector<std::string> args{"get", what, "-o", "name"};
    if (!ns.empty()) args.insert(args.end(), {"-n", ns});
    auto got = k8s::testutil::Kubectl(c.kubeconfig, c.home.path(), args);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : "";
  }

  // Declared first and so destroyed last: the fake server and its home directory outlive the
  // handler and the access object that use them. Keep the handler below the cache, bus and
  // recorder for the same reason.
  k8s::testutil::FakeCluster c{ClusterOptions()};
  std::shared_ptr<k8s::ClusterClient> access;
  std::shared_ptr<cache::Cache> cache = std::make_shared<cache::Cache>(5min, cache::Duration{});
  std::shared_ptr<cache::InvalidationBus> bus = std::make_shared<cache::InvalidationBus>();
  Recorder recorder;
  std::shared_ptr<Handler> handler;
  http::Engine engine;
};

// The bodies are compared as text, so the order of the categories and of the fields in them is
// part of what is checked. Both paths must give the same reply, and an empty cluster value is
// refused just like a missing one.
TEST_F(ResourceRoutes, CategoriesInTableOrderWithoutArgo) {
  for (const char* path : {"/cluster/categories", "/resources/categories"}) {
    SCOPED_TRACE(path);
    Reply r = Call("GET", std::string(path) + "?cluster=fake");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              R"({"categories":[{"id":"workloads","name":"Workloads"},{"id":"networking","name":"Networking"},)"
              R"({"id":"config","name":"Configuration"},{"id":"storage","name":"Storage"},)"
              R"({"id":"rbac","name":"RBAC"},{"id":"cluster","name":"Cluster"},)"
              R"({"id":"crossplane","name":"Crossplane"},{"id":"custom","name":"Custom Resources"}]})");
    Reply missing = Call("GET", std::string(path) + "?cluster=");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, R"({"error":"cluster parameter is required"})");
  }
}

// Asks for each built-in category through both list paths and compares the rows in order. The map
// sorts the categories by name, which doesn't matter here because each one is requested on its
// own.
TEST_F(ResourceRoutes, BuiltInRowsOfEveryCategoryUncounted) {
  // The 40 rows, as the shell lays them out.
  const std::map<std::string, std::vector<std::string>> want = {
      {"workloads",
       {"pods  v1 Pod ns", "deployments apps v1 Deployment ns", "statefulsets apps v1 StatefulSet ns",
        "daemonsets apps v1 DaemonSet ns", "jobs batch v1 Job ns", "cronjobs batch v1 CronJob ns"}},
      {"networking",
       {"services  v1 Service ns", "endpoints  v1 Endpoints ns", "ingresses networking.k8s.io v1 Ingress ns",
        "ingressclasses networking.k8s.io v1 IngressClass cluster",
        "gatewayclasses gateway.networking.k8s.io v1 GatewayClass cluster",
        "gateways gateway.networking.k8s.io v1 Gateway ns", "httproutes gateway.networking.k8s.io v1 HTTPRoute ns",
        "grpcroutes gateway.networking.k8s.io v1 GRPCRoute ns",
        "networkpolicies networking.k8s.io v1 NetworkPolicy ns",
        "endpointslices discovery.k8s.io v1 EndpointSlice ns"}},
      {"config",
       {"configmaps  v1 ConfigMap ns", "secrets  v1 Secret ns", "serviceaccounts  v1 ServiceAccount ns",
        "limitranges  v1 LimitRange ns", "resourcequotas  v1 ResourceQuota ns",
        "horizontalpodautoscalers autoscaling v2 HorizontalPodAutoscaler ns"}},
      {"storage",
       {"persistentvolumes  v1 PersistentVolume cluster", "persistentvolumeclaims  v1 PersistentVolumeClaim ns",
        "storageclasses storage.k8s.io v1 StorageClass cluster",
        "volumeattachments storage.k8s.io v1 VolumeAttachment cluster"}},
      {"rbac",
       {"roles rbac.authorization.k8s.io v1 Role ns", "rolebindings rbac.authorization.k8s.io v1 RoleBinding ns",
        "clusterroles rbac.authorization.k8s.io v1 ClusterRole cluster",
        "clusterrolebindings rbac.authorization.k8s.io v1 ClusterRoleBinding cluster"}},
      {"cluster",
       {"namespaces  v1 Namespace cluster", "nodes  v1 Node cluster",
        "priorityclasses scheduling.k8s.io v1 PriorityClass cluster",
        "runtimeclasses node.k8s.io v1 RuntimeClass cluster", "leases coordination.k8s.io v1 Lease ns",
        "certificatesigningrequests certificates.k8s.io v1 CertificateSigningRequest cluster",
        "apiservices apiregistration.k8s.io v1 APIService cluster",
        "mutatingwebhookconfigurations admissionregistration.k8s.io v1 MutatingWebhookConfiguration cluster",
        "validatingwebhookconfigurations admissionregistration.k8s.io v1 ValidatingWebhookConfiguration cluster",
        "poddisruptionbudgets policy v1 PodDisruptionBudget ns"}},
  };
  size_t total = 0;
  // Taken after the fixture is set up and compared after the last category. Equal numbers show
  // that the rows came from the built-in table without a single request to the fake server.
  uint64_t before = c.server.counters().requests;
  for (const auto& [category, rows] : want) {
    SCOPED_TRACE(category);
    for (const char* path : {"/cluster/resources", "/resources/list"}) {
      Reply r = Call("GET", fmt::format("{}?cluster=fake&category={}&skipCounts=true", path, category));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(Rows(r), rows);
    }
    total += rows.size();
    // The cache key has no mark for counted or uncounted. If an uncounted list were kept under
    // "resources:fake:workloads", a later request that wants counts would be answered from it with
    // rows that have none.
    EXPECT_FALSE(Cached("resources:fake:" + category));
  }
  // 6 workloads, 10 networking, 6 config, 4 storage, 4 rbac and 10 cluster rows make 40. A row
  // added to the table changes this sum as well as its category's list.
  EXPECT_EQ(total, 40u);
  EXPECT_EQ(c.server.counters().requests, before) << "an uncounted built-in list asked the cluster";

  // A category the table doesn't know is not an error: the reply is 200 with an empty array.
  // "argocd" gets the same answer, in line with its absence from the category list.
  for (const char* category : {"", "nonsense", "argocd"}) {
    SCOPED_TRACE(category);
    Reply r = Call("GET", fmt::format("/cluster/resources?cluster=fake&category={}&skipCounts=true", category));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"resources":[]})");
  }
}

// Pins that one failing count doesn't fail the list. The row stays in place with a 0, and in the
// reply it looks the same as a kind that really has no objects.
TEST_F(ResourceRoutes, CountedListsAreCachedAndAFailedCountIsZero) {
  // Four pods; the CronJob count fails.
  for (int i = 0; i < 4; ++i) {
    // The doubled braces are fmt's escape for literal ones; the single {} takes the number, giving
    // the pods p0 to p3 and so the expected count of 4.
    ASSERT_TRUE(c.server.store().Put(json::parse(fmt::format(
                                         R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"p{}",
                                         "namespace":"default"}},"spec":{{"containers":[{{"name":"a","image":"x"}}]}}}})",
                                         i))
                                         .as_object()));
  }
  // The prefix names cronjobs alone, so jobs in the same batch/v1 group are still counted normally
  // and their 0 is a real one.
  c.server.InjectFault({.path_prefix = "/apis/batch/v1/cronjobs", .status = 500, .message = "etcd is sad"});
  Reply r = Call("GET", "/cluster/resources?cluster=fake&category=workloads");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Rows(r), ElementsAre("pods  v1 Pod ns 4", "deployments apps v1 Deployment ns 1",
                                   "statefulsets apps v1 StatefulSet ns 0", "daemonsets apps v1 DaemonSet ns 0",
                                   "jobs batch v1 Job ns 0", "cronjobs batch v1 CronJob ns 0"));
  EXPECT_TRUE(Cached("resources:fake:workloads"));

  // Within its life the list is answered from the cache, failed count included.
  c.server.ClearFaults();
  // The fault is gone by now, so a recount would succeed and would show up as new requests. An
  // unchanged counter proves that the reply, with the 0 from the failed count, came from the
  // cache. The second path being used here also shows that both paths share the entry.
  uint64_t before = c.server.counters().requests;
  Reply again = Call("GET", "/resources/list?cluster=fake&category=workloads");
  EXPECT_EQ(again.body, r.body);
  EXPECT_EQ(c.server.counters().requests, before);

  // Only the exact text "true" skips counting.
  for (const char* skip : {"TRUE", "1", "yes", ""}) {
    // If one of these values did skip counting, its rows would lack the trailing numbers and the
    // body would differ from the counted one.
    SCOPED_TRACE(skip);
    Reply counted = Call("GET", fmt::format("/cluster/resources?cluster=fake&category=workloads&skipCounts={}", skip));
    EXPECT_EQ(counted.body, r.body);
  }

  // No category: an empty list, cached like any other.
  Reply none = Call("GET", "/cluster/resources?cluster=fake");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"resources":[]})");
  // The empty category leaves the key ending in a colon: "resources:fake:".
  EXPECT_TRUE(Cached("resources:fake:"));
  Reply argo = Call("GET", "/cluster/resources?cluster=fake&category=argocd");
  EXPECT_EQ(argo.body, R"({"resources":[]})");
}

// Covers how the custom category treats failure. The counted form answers 200 with an "error"
// field, the uncounted form answers 500, and in neither case may a failed result be cached, or the
// list would stay broken after the cluster recovers.
TEST_F(ResourceRoutes, CustomRowsAndAClusterThatCannotBeReached) {
  // Discovery failing on a reachable cluster: 200 with the error, nothing
  // kept; once mended, the list loads.
  c.server.InjectFault({.path_prefix = "/api", .status = 503, .message = "warming up"});
  Reply failing = Call("GET", "/cluster/resources?cluster=fake&category=custom");
  EXPECT_EQ(failing.status, 200);
  EXPECT_TRUE(Json(failing.body).as_object().contains("error")) << failing.body;
  EXPECT_FALSE(Cached("resources:fake:custom"));
  c.server.ClearFaults();

  Reply uncounted = Call("GET", "/cluster/resources?cluster=fake&category=custom&skipCounts=true");
  ASSERT_EQ(uncounted.status, 200) << uncounted.body;
  // Kept for two uses: the checks below on what may appear, and the comparison with the counted
  // reply further down, which must have the same rows in the same order.
  std::vector<std::string> rows = Rows(uncounted);
  EXPECT_THAT(rows, ::testing::Contains("xbuckets acme.io v1 XBucket ns"));
  EXPECT_THAT(rows, ::testing::Contains("replicasets apps v1 ReplicaSet ns"));  // served, not in the table
  EXPECT_THAT(rows, ::testing::Contains("events events.k8s.io v1 Event ns"));   // a built-in name, other group
  // These checks run over the whole list because a wrong row could turn up anywhere in it. The
  // double space in the first pattern stands for an empty group, and a "/" in a name marks a
  // subresource such as "deployments/scale".
  for (const auto& row : rows) {
    EXPECT_THAT(row, ::testing::Not(MatchesRegex("^[a-z]+  .*"))) << "a core resource";
    EXPECT_THAT(row, ::testing::Not(MatchesRegex("^deployments apps .*")));
    EXPECT_THAT(row, ::testing::Not(HasSubstr("/")));
    EXPECT_THAT(row, ::testing::Not(HasSubstr("gateway.networking.k8s.io")));  // both named by the table
  }
  // The uncounted list shares the API-resource entry.
  EXPECT_TRUE(cache->Get<json::value>("api-resources:fake").has_value());
  // The uncounted request leaves the API-resource entry behind but no finished list. The counted
  // request that follows has to build its own, and only then does the "resources:" key appear.
  EXPECT_FALSE(Cached("resources:fake:custom"));

  Reply counted = Call("GET", "/cluster/resources?cluster=fake&category=custom");
  ASSERT_EQ(counted.status, 200);
  EXPECT_EQ(Rows(counted), rows);  // the custom rows carry no count
  EXPECT_TRUE(Cached("resources:fake:custom"));

  // A cluster that cannot be reached: 200 with the error, nothing kept, and
  // the next request tries again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt matters: had the first failure been cached, it would be answered from
    // there and the Cached check would fail.
    SCOPED_TRACE(attempt);
    Reply down = Call("GET", "/cluster/resources?cluster=down&category=custom");
    EXPECT_EQ(down.status, 200);
    EXPECT_THAT(down.body, HasSubstr("connection refused")) << down.body;
    EXPECT_TRUE(Json(down.body).as_object().contains("error"));
    EXPECT_FALSE(Cached("resources:down:custom"));
  }
  // The uncounted forms answer 500.
  for (const char* category : {"custom", "crossplane"}) {
    SCOPED_TRACE(category);
    Reply down = Call("GET", fmt::format("/cluster/resources?cluster=down&category={}&skipCounts=true", category));
    EXPECT_EQ(down.status, 500);
    EXPECT_THAT(down.body, HasSubstr("connection refused"));
  }
}

// A definition gives one row per version, so xdatabases appears as v1 and v2. Both rows show 2
// because they count the same two objects, not two objects each. The rows are ordered by group,
// with acme.io before example.org, and then v1 before v2.
TEST_F(ResourceRoutes, CrossplaneRowsSortedAndCounted) {
  Reply r = Call("GET", "/cluster/resources?cluster=fake&category=crossplane");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Rows(r), ElementsAre("xbuckets acme.io v1 XBucket ns 1", "xdatabases example.org v1 XDatabase ns 2",
                                   "xdatabases example.org v2 XDatabase ns 2"));
  // Both lists share one definition listing.
  uint64_t listed = c.server.RequestsTo("/apis/apiextensions.crossplane.io");
  Reply uncounted = Call("GET", "/cluster/resources?cluster=fake&category=crossplane&skipCounts=true");
  EXPECT_THAT(Rows(uncounted), ElementsAre("xbuckets acme.io v1 XBucket ns", "xdatabases example.org v1 XDatabase ns",
                                           "xdatabases example.org v2 XDatabase ns"));
  EXPECT_EQ(c.server.RequestsTo("/apis/apiextensions.crossplane.io"), listed);
}

// The path is group, version, kind, namespace and name, with "_" for an empty group or namespace.
// The reply is the object without managedFields and the last-applied annotation, also inside the
// pod template of the deployment.
TEST_F(ResourceRoutes, DetailsAreCleanedAtEveryDepth) {
  Reply r = Call("GET", "/cluster/resource/apps/v1/Deployment/default/keeper?cluster=fake");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value obj = Json(r.body);
  const auto& meta = obj.at("metadata").as_object();
  EXPECT_FALSE(meta.contains("managedFields"));
  // The whole map is compared: the other annotation must survive, and nothing else may remain next
  // to it.
  EXPECT_EQ(meta.at("annotations"), (json::object{{"team", "blue"}}));
  const auto& template_meta = obj.at("spec").at("template").at("metadata").as_object();
  EXPECT_FALSE(template_meta.contains("managedFields")) << r.body;
  EXPECT_FALSE(template_meta.contains("annotations")) << r.body;  // only the last-applied one was there
  EXPECT_EQ(template_meta.at("labels").at("app"), "keeper");
  EXPECT_EQ(obj.at("spec").at("replicas"), 1);
  // Kept under the resource name the live lists invalidate by.
  EXPECT_TRUE(cache->Get<json::value>("detail:fake:apps:v1:deployments:default:keeper").has_value());

  // When removing the last-applied annotation leaves the map empty, the map goes too, so the key
  // itself must be missing rather than hold an empty object.
  Reply lonely = Call("GET", "/cluster/resource/_/v1/ConfigMap/default/lonely?cluster=fake");
  ASSERT_EQ(lonely.status, 200);
  EXPECT_FALSE(Json(lonely.body).at("metadata").as_object().contains("annotations")) << lonely.body;

  // A cluster-scoped object in the core group needs "_" twice. In the cache key both turn into
  // empty parts, which gives "detail:fake::v1:nodes::node-0" with two pairs of colons.
  Reply node = Call("GET", "/cluster/resource/_/v1/Node/_/node-0?cluster=fake");
  EXPECT_EQ(node.status, 404) << node.body;  // no nodes in this cluster
  EXPECT_EQ(node.body, R"({"error":"nodes \"node-0\" not found"})");
  ASSERT_TRUE(c.server.store().Put(json::parse(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-0"}})")
                                       .as_object()));
  // Exactly the same request as before the node was put in. If the 404 had been cached, this one
  // would still fail.
  node = Call("GET", "/cluster/resource/_/v1/Node/_/node-0?cluster=fake");
  EXPECT_EQ(node.status, 200) << node.body;  // a failure was not kept
  EXPECT_TRUE(cache->Get<json::value>("detail:fake::v1:nodes::node-0").has_value());

  struct Case {
    std::string target;
    int status;
    std::string error;  // a part of it
  };
  // Sorts the failures by status: a kind the server doesn't know is 404, a missing parameter is
  // 400, and an unknown or unreachable cluster is 500. Unlike the counted custom list, the detail
  // route doesn't wrap a refused connection in a 200.
  for (const auto& k : std::vector<Case>{
           {"/cluster/resource/nope.example.com/v1/Thing/default/x?cluster=fake", 404,
            "the server could not find the requested resource"},
           {"/cluster/resource/apps/v1/Deployment/default/keeper", 400, "cluster parameter is required"},
           {"/cluster/resource/apps/v1/Deployment/default/keeper?cluster=ghost", 500, "ghost"},
           {"/cluster/resource/apps/v1/Deployment/default/keeper?cluster=down", 500, "connection refused"},
       }) {
    SCOPED_TRACE(k.target);
    Reply got = Call("GET", k.target);
    EXPECT_EQ(got.status, k.status) << got.body;
    EXPECT_THAT(got.body, HasSubstr(k.error));
  }
}

// Runs the cleaning on its own, in place, on shapes a real object seldom has. Metadata is cleaned
// at any depth, through arrays as well; values of an unexpected type, such as the 7 among the
// items or a metadata that is text, are passed over unchanged. A managedFields outside metadata is
// ordinary data and stays.
TEST(CleanMetadataFields, EveryNestedObject) {
  struct Case {
    std::string name, in, want;
  };
  for (const auto& k : std::vector<Case>{
           {"list items", R"({"kind":"List","items":[{"metadata":{"name":"a","managedFields":[1]}},
              {"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"x","k":"v"}}}, 7]})",
            R"({"kind":"List","items":[{"metadata":{"name":"a"}},{"metadata":{"annotations":{"k":"v"}}},7]})"},
           {"deep", R"({"a":{"b":[{"c":{"metadata":{"managedFields":[],"annotations":
              {"kubectl.kubernetes.io/last-applied-configuration":"x"}}}}]}})",
            R"({"a":{"b":[{"c":{"metadata":{}}}]}})"},
           {"metadata not a map", R"({"metadata":"text","spec":{"metadata":{"managedFields":1}}})",
            R"({"metadata":"text","spec":{"metadata":{}}})"},
           {"annotations not a map", R"({"metadata":{"annotations":"x","managedFields":null}})",
            R"({"metadata":{"annotations":"x"}})"},
           {"other fields untouched", R"({"managedFields":1,"annotations":{}})", R"({"managedFields":1,"annotations":{}})"},
       }) {
    SCOPED_TRACE(k.name);
    json::object obj = Json(k.in).as_object();
    Handler::cleanMetadataFields(obj);
    // Parsed values are compared, not text, because the order of keys in an object has no meaning
    // in JSON and may differ after a removal.
    EXPECT_EQ(json::value(obj), Json(k.want)) << json::serialize(obj);
  }
}

// Nine entries go in and five come out in their original order. Dropped are deployments in apps
// (the table has that name and group), the core events (empty group), deployments/scale (a
// subresource) and the second widgets v1. Widgets v2 stays because the version is part of the
// identity, and pods in acme.io because a built-in name in another group is still custom.
TEST(FilterCustomResources, TheThreeRulesAndDuplicates) {
  json::value list = Json(R"([
    {"name":"deployments","group":"apps","version":"v1","kind":"Deployment","namespaced":true},
    {"name":"replicasets","group":"apps","version":"v1","kind":"ReplicaSet","namespaced":true},
    {"name":"events","group":"","version":"v1","kind":"Event","namespaced":true},
    {"name":"deployments/scale","group":"apps","version":"v1","kind":"Scale","namespaced":true},
    {"name":"widgets","group":"acme.io","version":"v1","kind":"Widget","namespaced":false},
    {"name":"widgets","group":"acme.io","version":"v1","kind":"Widget","namespaced":false},
    {"name":"widgets","group":"acme.io","version":"v2","kind":"Widget","namespaced":false},
    {"name":"events","group":"events.k8s.io","version":"v1","kind":"Event","namespaced":true},
    {"name":"pods","group":"acme.io","version":"v1","kind":"Pod","namespaced":true}])");
  std::vector<std::string> rows;
  for (const auto& r : Handler::filterCustomResources(list)) {
    EXPECT_FALSE(r.count.has_value());
    rows.push_back(fmt::format("{}/{}/{}", r.group, r.version, r.name));
  }
  EXPECT_THAT(rows, ElementsAre("apps/v1/replicasets", "acme.io/v1/widgets", "acme.io/v2/widgets",
                                "events.k8s.io/v1/events", "acme.io/v1/pods"));
  // A null list gives no rows and must not throw.
  EXPECT_THAT(Handler::filterCustomResources(json::value(nullptr)), IsEmpty());
}

TEST_F(ResourceRoutes, APIResourceListAndItsInvalidation) {
  Reply r = Call("GET", "/cluster/api-resources?cluster=fake");
  ASSERT_EQ(r.status, 200);
  json::value list = Json(r.body);
  ASSERT_TRUE(list.is_array()) << r.body.substr(0, 200);
  bool gateways = false;
  for (const auto& item : list.as_array()) {
    if (item.at("name") == "gateways") gateways = item.at("group") == "gateway.networking.k8s.io";
  }
  EXPECT_TRUE(gateways);
  // Used twice. Right below, the counter must still equal it, because the repeated request is
  // served from the cache. After the invalidation it must have grown, because the list has to be
  // fetched again.
  uint64_t before = c.server.counters().requests;
  EXPECT_EQ(Call("GET", "/cluster/api-resources?cluster=fake").body, r.body);
  EXPECT_EQ(c.server.counters().requests, before);

  EXPECT_EQ(Call("GET", "/cluster/api-resources").status, 400);
  Reply down = Call("GET", "/cluster/api-resources?cluster=down");
  EXPECT_EQ(down.status, 500);
  EXPECT_THAT(down.body, HasSubstr("connection refused"));

  // A planted entry for a cluster that is not otherwise used. It shows that invalidating "fake"
  // leaves other clusters alone, and later that leaving out the parameter clears them too.
  cache->Set("api-resources:other", json::value(nullptr), 5min);
  Reply one = Call("POST", "/cache/invalidate/api-resources?cluster=fake");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"message":"API resources cache invalidated for cluster fake"})");
  EXPECT_FALSE(cache->Get<json::value>("api-resources:fake"));
  EXPECT_TRUE(cache->Get<json::value>("api-resources:other"));
  (void)Call("GET", "/cluster/api-resources?cluster=fake");
  EXPECT_GT(c.server.counters().requests, before);  // loaded again

  Reply all = Call("POST", "/cache/invalidate/api-resources");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"({"message":"API resources cache invalidated for all clusters"})");
  EXPECT_FALSE(cache->Get<json::value>("api-resources:fake"));
  EXPECT_FALSE(cache->Get<json::value>("api-resources:other"));
}

// Runs the three batch routes through the same bad requests. Each case is a "METHOD path" string,
// an input body, the status and the exact reply text; an empty expected text means that only the
// status is checked.
TEST_F(ResourceRoutes, BatchRoutesRefuseBadRequests) {
  struct Case {
    std::string route, body;
    int status;
    std::string body_want;
  };
  const std::string del = "DELETE /cluster/resources/_/v1/Pod";
  const std::string fin = "POST /cluster/resources/_/v1/Pod/remove-finalizers";
  const std::string ref = "POST /cluster/resources/_/v1/Pod/force-refresh";
  std::vector<Case> cases;
  for (const auto& [route, empty] : std::vector<std::pair<std::string, std::string>>{
           {del, "no items to delete"}, {fin, "no items to process"}, {ref, "no items to process"}}) {
    // A missing, an empty and a null items field all count as "no items". An empty body is a
    // different matter: it fails as JSON and is reported as EOF.
    cases.push_back({route, "{}", 400, R"({"error":")" + empty + R"("})"});
    cases.push_back({route, R"({"items":[]})", 400, R"({"error":")" + empty + R"("})"});
    cases.push_back({route, R"({"items":null})", 400, R"({"error":")" + empty + R"("})"});
    cases.push_back({route, "", 400, R"({"error":"invalid request body: EOF"})"});
    // Type errors follow the wording of Go's encoding/json, naming the JSON type found and the
    // field with its Go type. Clients may see this text, so it is compared in full.
    cases.push_back({route, R"({"items":{}})", 400,
                     R"({"error":"invalid request body: json: cannot unmarshal object into field )"
                     R"(BatchResourceRequest.items of type []ResourceItem"})"});
    cases.push_back({route, R"({"items":[{"name":5}]})", 400,
                     R"({"error":"invalid request body: json: cannot unmarshal number 5 into field )"
                     R"(ResourceItem.name of type string"})"});
    // This case has a real item, so the body can't be the reason for the refusal and the empty
    // cluster value must be.
    cases.push_back({route + "?cluster=", R"({"items":[{"name":"a"}]})", 400,
                     R"({"error":"cluster parameter is required"})"});
    cases.push_back({route + "?cluster=ghost", R"({"items":[{"name":"a"}]})", 500, ""});
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.route + " " + k.body);
    std::string method = k.route.substr(0, k.route.find(' '));
    std::string target = k.route.substr(k.route.find(' ') + 1);
    // Cases that bring their own query keep it; the others get a valid cluster, so that what they
    // test is the body.
    if (target.find('?') == std::string::npos) target += "?cluster=fake";
    Reply r = Call(method, target, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (!k.body_want.empty()) {
      EXPECT_EQ(r.body, k.body_want);
    }
  }
  // A refused request may not announce anything, or live lists would be told of changes that did
  // not happen.
  EXPECT_THAT(recorder.Keys(), IsEmpty());
}

// A batch delete goes on past an item that fails. It answers 206 with the number deleted and one
// text for each failure, and it cleans up the cache for the items that were really deleted.
TEST_F(ResourceRoutes, DeleteTwoOfThreeAndOnlyMissingOnes) {
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(c.server.store().Put(json::parse(fmt::format(
        R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","namespace":"default"}},
            "spec":{{"containers":[{{"name":"c","image":"x"}}]}}}})", name)).as_object()));
  }
  // Old entries for the two pods that exist, for the one that doesn't, and for the dashboard.
  // After the delete the ghost's entry must still be there, since nothing about that object
  // changed.
  for (const char* key : {"detail:fake::v1:pods:default:a", "detail:fake::v1:pods:default:b",
                          "detail:fake::v1:pods:default:ghost", "dashboard:fake"}) {
    cache->Set(key, std::string("old"), 5min);
  }
  Reply r = Call("DELETE", "/cluster/resources/_/v1/Pod?cluster=fake",
                 R"({"items":[{"name":"a","namespace":"default"},{"name":"ghost","namespace":"default"},
                              {"name":"b","namespace":"default"}]})");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, R"({"deleted":2,"errors":["Failed to delete default/ghost: pods \"ghost\" not found"]})");
  EXPECT_FALSE(cache->Get<std::string>("detail:fake::v1:pods:default:a"));
  EXPECT_FALSE(cache->Get<std::string>("detail:fake::v1:pods:default:b"));
  EXPECT_TRUE(cache->Get<std::string>("detail:fake::v1:pods:default:ghost"));
  EXPECT_FALSE(cache->Get<std::string>("dashboard:fake"));
  // Two pods were deleted but the kind is announced once for the whole batch, with "*" in place of
  // the names.
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:fake::v1:pods:*"));
  // The line break is part of the pattern, so a pod whose name merely starts with "a" would not
  // match.
  EXPECT_THAT(KubectlNames("pods", "default"), ::testing::Not(HasSubstr("pod/a\n")));

  // Put back because the first delete removed it. This time both items fail, so the entry has to
  // survive.
  cache->Set("dashboard:fake", std::string("old"), 5min);
  Reply missing = Call("DELETE", "/cluster/resources/_/v1/Pod?cluster=fake",
                       R"({"items":[{"name":"a","namespace":"default"},{"name":"zz"}]})");
  // Even with nothing deleted the status is 206, not an error status. The item without a namespace
  // is reported as "/zz", with the part before the slash empty, and with the server's general
  // not-found text instead of one naming the pod.
  EXPECT_EQ(missing.status, 206);
  EXPECT_EQ(missing.body, R"({"deleted":0,"errors":["Failed to delete default/a: pods \"a\" not found",)"
                          R"("Failed to delete /zz: the server could not find the requested resource"]})");
  EXPECT_TRUE(cache->Get<std::string>("dashboard:fake"));
  // The recorder keeps what it has seen, so this is still the single key from the first delete;
  // the failed batch has added none.
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:fake::v1:pods:*"));
}

// All batch routes have to find the resource name for a kind by asking the cluster. A guessed
// plural would lead to a path the server doesn't serve and every item would fail.
TEST_F(ResourceRoutes, KindsWhosePluralIsNotTheEnglishOne) {
  // "Gateway" guessed would be "gatewaies", "GatewayClass" "gatewayclass".
  ASSERT_TRUE(c.server.store().Put(json::parse(R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"Gateway",
      "metadata":{"name":"edge","namespace":"default","finalizers":["example.com/hold"]}})").as_object()));
  ASSERT_TRUE(c.server.store().Put(json::parse(R"({"apiVersion":"gateway.networking.k8s.io/v1",
      "kind":"GatewayClass","metadata":{"name":"shared"}})").as_object()));
  const std::string items = R"({"items":[{"name":"edge","namespace":"default"}]})";

  Reply refreshed = Call("POST", "/cluster/resources/gateway.networking.k8s.io/v1/Gateway/force-refresh?cluster=fake",
                         items);
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.body, R"({"failed":0,"success":1,"total":1})");
  // The finalizer has to go before the delete further down: Kubernetes keeps a deleted object for
  // as long as it has finalizers, and the final check that no gateway is left would fail.
  Reply stripped = Call(
      "POST", "/cluster/resources/gateway.networking.k8s.io/v1/Gateway/remove-finalizers?cluster=fake", items);
  EXPECT_EQ(stripped.body, R"({"failed":0,"success":1,"total":1})");
  json::value edge = ServerObject("v1.gateway.networking.k8s.io", "gateway", "default", "edge");
  // The server may drop the field or keep an empty list; both mean that no finalizer is left.
  const json::value* finalizers = edge.at("metadata").as_object().if_contains("finalizers");
  EXPECT_TRUE(!finalizers || finalizers->as_array().empty()) << edge;
  // The stamp written by the refresh must still be there after the finalizer was removed, so the
  // second write didn't undo the first.
  EXPECT_TRUE(edge.at("metadata").at("annotations").as_object().contains("halcyra.dev/force-refreshed-at"));

  Reply gone = Call("DELETE", "/cluster/resources/gateway.networking.k8s.io/v1/Gateway?cluster=fake", items);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"x({"deleted":1,"message":"Successfully deleted 1 resource(s)"})x");
  Reply cls = Call("DELETE", "/cluster/resources/gateway.networking.k8s.io/v1/GatewayClass?cluster=fake",
                   R"({"items":[{"name":"shared"}]})");
  EXPECT_EQ(cls.status, 200) << cls.body;
  // Finalizer removal and delete each announce the kind once.
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:fake:gateway.networking.k8s.io:v1:gateways:*",
                                           "items:fake:gateway.networking.k8s.io:v1:gateways:*",
                                           "items:fake:gateway.networking.k8s.io:v1:gatewayclasses:*"));
  EXPECT_EQ(KubectlNames("gateways.gateway.networking.k8s.io", "default"), "");
  EXPECT_EQ(KubectlNames("gatewayclasses.gateway.networking.k8s.io", ""), "");
}

TEST_F(ResourceRoutes, FinalizersStrippedOnlyWhereThereAreAny) {
  ASSERT_TRUE(c.server.store().Put(json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"held","namespace":"default","finalizers":["a/b","c/d"]}})").as_object()));
  ASSERT_TRUE(c.server.store().Put(json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"free","namespace":"default"}})").as_object()));
  auto version_of = [](const json::value& obj) { return std::string(obj.at("metadata").at("resourceVersion").as_string()); };
  // The server gives an object a new resourceVersion on a write. Remembering the one of "free"
  // makes it possible to show later that the route left that object alone.
  std::string free_version = version_of(ServerObject("v1", "configmap", "default", "free"));
  cache->Set("dashboard:fake", std::string("old"), 5min);
  cache->Set("detail:fake::v1:configmaps:default:held", std::string("old"), 5min);

  Reply r = Call("POST", "/cluster/resources/_/v1/ConfigMap/remove-finalizers?cluster=fake",
                 R"({"items":[{"name":"held","namespace":"default"},{"name":"free","namespace":"default"},
                              {"name":"ghost","namespace":"default"}]})");
  // "free" had nothing to remove but still counts as a success, so the tally is 2 successes and 1
  // failure of 3. The one failure is enough to turn the status into 206.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, R"({"errors":["default/ghost: failed to get resource: configmaps \"ghost\" not found"],)"
                    R"("failed":1,"success":2,"total":3})");
  json::value held = ServerObject("v1", "configmap", "default", "held");
  const json::value* finalizers = held.at("metadata").as_object().if_contains("finalizers");
  EXPECT_TRUE(!finalizers || finalizers->as_array().empty()) << held;
  EXPECT_EQ(version_of(ServerObject("v1", "configmap", "default", "free")), free_version)
      << "an object without finalizers was written";
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:fake::v1:configmaps:*"));
  EXPECT_FALSE(cache->Get<std::string>("dashboard:fake"));
  EXPECT_TRUE(cache->Get<std::string>("detail:fake::v1:configmaps:default:held"));  // not this route's to drop

  Reply none = Call("POST", "/cluster/resources/_/v1/ConfigMap/remove-finalizers?cluster=fake",
                    R"({"items":[{"name":"ghost","namespace":"default"}]})");
  EXPECT_EQ(none.status, 206);
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:fake::v1:configmaps:*"));  // nothing new
}

// The stamp is an annotation, so the route has to create the map on an object without one and add
// to it on an object that has some. Writing a fresh map would lose "team" and "x".
TEST_F(ResourceRoutes, ForceRefreshStampsAndKeepsEveryOtherAnnotation) {
  ASSERT_TRUE(c.server.store().Put(json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"bare","namespace":"default"}})").as_object()));
  ASSERT_TRUE(c.server.store().Put(json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"noted","namespace":"default","annotations":{"team":"blue","x":"y"}}})").as_object()));
  cache->Set("dashboard:fake", std::string("old"), 5min);
  Reply r = Call("POST", "/cluster/resources/_/v1/ConfigMap/force-refresh?cluster=fake",
                 R"({"items":[{"name":"bare","namespace":"default"},{"name":"noted","namespace":"default"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"failed":0,"success":2,"total":2})");
  const std::string stamp = "halcyra.dev/force-refreshed-at";
  json::value bare = ServerObject("v1", "configmap", "default", "bare").at("metadata").at("annotations");
  ASSERT_EQ(bare.as_object().size(), 1u) << bare;
  // Checked by shape, since the time is that of the run: an RFC 3339 time to the second, with
  // either Z or a numeric offset.
  EXPECT_THAT(std::string(bare.at(stamp).as_string()),
              MatchesRegex(R"(20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](Z|[+-][0-9][0-9]:[0-9][0-9]))"));
  json::value noted = ServerObject("v1", "configmap", "default", "noted").at("metadata").at("annotations");
  // The two annotations that were there plus the stamp make 3.
  EXPECT_EQ(noted.as_object().size(), 3u) << noted;
  EXPECT_EQ(noted.at("team"), "blue");
  EXPECT_EQ(noted.at("x"), "y");
  // Its changes reach lists as watch events: nothing deleted or announced.
  EXPECT_TRUE(cache->Get<std::string>("dashboard:fake"));
  EXPECT_THAT(recorder.Keys(), IsEmpty());

  Reply partly = Call("POST", "/cluster/resources/_/v1/ConfigMap/force-refresh?cluster=fake",
                      R"({"items":[{"name":"bare","namespace":"default"},{"name":"ghost"}]})");
  EXPECT_EQ(partly.status, 206);
  EXPECT_EQ(partly.body, R"({"errors":["/ghost: failed to get resource: the server could not find the requested resource"],)"
                         R"("failed":1,"success":1,"total":2})");
  // The fault is limited to PUT, so reading the object still works and the failure falls on the
  // write. That is what separates "failed to update resource" here from "failed to get resource"
  // above.
  c.server.InjectFault({.path_prefix = "/api/v1/namespaces/default/configmaps/bare", .method = "PUT",
                        .status = 409, .message = "the object has been modified"});
  Reply conflict = Call("POST", "/cluster/resources/_/v1/ConfigMap/force-refresh?cluster=fake",
                        R"({"items":[{"name":"bare","namespace":"default"}]})");
  EXPECT_EQ(conflict.status, 206);
  EXPECT_THAT(conflict.body, HasSubstr("default/bare: failed to update resource: the object has been modified"));
}

// ----- Crossplane counts over the channel

// Counts that take a while and record how many run at once; every count
// call fails once `stuck` is set, after waiting for its context to end.
class SlowCounts : public testing::NoCluster {
 public:
  // 25 definitions are more than two full rounds at 10 a time, so a missing limit would show. The
  // numbers are padded to two digits so that sorting by text keeps K02 before K10.
  Result<std::vector<json::object>> GetCrossplaneXRDs(const std::string&) override {
    std::vector<json::object> xrds;
    for (int i = 0; i < 25; ++i) {
      xrds.push_back(json::object{{"group", "g.io"}, {"version", "v1"}, {"kind", fmt::format("K{:02}", i)},
                                  {"plural", fmt::format("k{:02}s", i)}, {"namespaced", true}});
    }
    return xrds;
  }
  Result<int64_t> GetResourceCount(const Context& ctx, const std::string&,
                                   const kube::GroupVersionResource& gvr) override {
    // Raised on entry and lowered on both ways out, so running is the number of calls inside this
    // method at that moment.
    int now = ++running;
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, and
    // the loop ends once this thread has stored its number or another has stored one at least as
    // high.
    for (int seen = max_running.load(); now > seen && !max_running.compare_exchange_weak(seen, now);) {
    }
    ++calls;
    // Simulates a cluster that doesn't answer: the call comes back once its context has ended, so
    // a count started without a cancellable context would hang here.
    if (stuck) {
      ctx.Wait();
      --running;
      return Fail(ctx.Err()->message());
    }
    // Long enough for calls started together to overlap; without it they could finish one after
    // another and the maximum would not reach the limit.
    std::this_thread::sleep_for(20ms);
    --running;
    // The length of the resource name serves as a count the test can predict: "k00s" has four
    // characters, hence the expected row ending in 4.
    return static_cast<int64_t>(gvr.resource.size());
  }

  // Atomic because the counting threads change them while the test thread reads them or sets
  // stuck.
  std::atomic<int> running{0}, max_running{0}, calls{0};
  std::atomic<bool> stuck{false};
};

TEST(ResourceCounts, TenAtATimeAndNoPublisherOutlivesTheHandler) {
  auto counts = std::make_shared<SlowCounts>();
  auto cache = std::make_shared<cache::Cache>(5min, cache::Duration{});
  auto handler = Handler::FromParts({.k8s = counts, .cache = cache});
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1"));

  Reply counted = Serve(engine, "GET", "/api/v1/cluster/resources?cluster=c&category=crossplane");
  ASSERT_EQ(counted.status, 200);
  EXPECT_EQ(counts->calls, 25);
  // Equality checks both sides: more than 10 would break the limit, and fewer would mean that the
  // counts don't really run in parallel.
  EXPECT_EQ(counts->max_running, 10);
  EXPECT_THAT(Rows(counted)[0], ::testing::StrEq("k00s g.io v1 K00 ns 4"));

  // Without a hub the uncounted list starts no count publisher.
  counts->calls = 0;
  Reply uncounted = Serve(engine, "GET", "/api/v1/cluster/resources?cluster=c&category=crossplane&skipCounts=true");
  ASSERT_EQ(uncounted.status, 200);
  handler.reset();  // waits for any background task
  EXPECT_EQ(counts->calls, 0);

  // With one, the publisher outlives the request, 10 at a time, until the
  // handler's shutdown ends its counts.
  auto channel = websocket::Server::NewServer();
  // A new handler needs a new engine, since the routes on the first one were registered by the
  // handler that has just been released. The hub is set before any request, because the uncounted
  // list starts its publisher only when there is one.
  handler = Handler::FromParts({.k8s = counts, .cache = cache});
  handler->SetWSHub(channel->Hub());
  http::Engine engine2;
  handler->RegisterRoutes(engine2.Group("/api/v1"));
  // The counted request earlier left 10 here; without the reset the check after the shutdown would
  // pass on the old value.
  counts->max_running = 0;
  counts->stuck = true;
  Reply published = Serve(engine2, "GET", "/api/v1/cluster/resources?cluster=c&category=crossplane&skipCounts=true");
  ASSERT_EQ(published.status, 200);
  // The reply has already arrived while ten counts hang, which shows that the publisher works in
  // the background and doesn't hold up the request.
  EXPECT_TRUE(halcyra::testing::Eventually([&] { return counts->running == 10; }, 5s));
  auto t0 = std::chrono::steady_clock::now();
  // Must end the context of the hanging counts and wait for them. Without the cancel it would
  // block on calls that don't return by themselves; without the wait, running could still be above
  // 0 in the next check.
  handler->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(counts->running, 0);
  EXPECT_EQ(counts->max_running, 10);
  // 10 calls were hanging when the shutdown came. The other 15 still run, but with a context that
  // has ended, so their wait returns immediately and the total is again 25.
  EXPECT_EQ(counts->calls, 25);  // the rows after the cancel fail at once
  EXPECT_TRUE(channel->Shutdown(Context::WithTimeout(Context::Background(), 10s)));
}

// Takes a count all the way: an uncounted list request starts the publisher, which sends one
// message per row through the hub to a client on a real connection.
TEST(CrossplaneCounts, ArriveAsChannelMessages) {
  k8s::testutil::FakeCluster c{ClusterOptions()};
  auto channel = websocket::Server::NewServer();
  // A counts topic is no items topic: its subscriptions never reach a
  // live-list service.
  channel->SetupDefaultHandlers(nullptr);
  auto cache = std::make_shared<cache::Cache>(5min, cache::Duration{});
  auto handler = Handler::FromParts({.k8s = c.access, .cache = cache});
  handler->SetWSHub(channel->Hub());
  http::Engine engine;
  engine.Group("/api/v1/ws").GET("", [channel](http::RequestContext& rc) { channel->ServeHTTP(rc); });
  handler->RegisterRoutes(engine.Group("/api/v1"));
  http::Server server(engine);
  // Port 0 lets the system pick a free one, so parallel test runs don't collide; the client asks
  // the server for the number.
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  // Serve blocks until the server is shut down, so it needs a thread of its own, which is joined
  // at the end.
  std::thread serving([&] { (void)server.Serve(); });

  halcyra::testing::TestClient client(server.port());
  ASSERT_EQ(client.Connect(), 101);
  ASSERT_TRUE(client.Write(R"({"type":"subscribe","payload":{"topic":"counts:fake"}})"));
  // The subscribe message is handled on the server's side some time after the write. Asking for
  // the list before the hub knows the topic could lose the counts for this client.
  ASSERT_TRUE(halcyra::testing::Eventually([&] { return channel->Hub()->HasSubscribers("counts:fake"); }, 5s));

  // Sent straight to the engine, not over the socket; the handler and hub behind it are the same
  // ones that the connected client uses.
  Reply r = Serve(engine, "GET", "/api/v1/cluster/resources?cluster=fake&category=crossplane&skipCounts=true");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("count")));
  // Counts run in parallel and may arrive in any order, so they are collected and then compared.
  // It has to be a multiset because the two versions of xdatabases give identical text, which a
  // set would merge into one.
  std::multiset<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto text = client.ReadNonHeartbeat(10s);
    ASSERT_TRUE(text) << text.error().message();
    json::value m = Json(*text);
    EXPECT_EQ(m.at("type"), "count");
    EXPECT_EQ(m.at("channel"), "counts");
    EXPECT_EQ(m.at("topic"), "counts:fake");
    EXPECT_TRUE(m.as_object().contains("timestamp"));
    got.insert(fmt::format("{} {} {}", m.at("group").as_string(), m.at("resource").as_string(),
                           m.at("count").as_int64()));
  }
  // Both versions of xdatabases are counted (the same objects).
  EXPECT_EQ(got, (std::multiset<std::string>{"acme.io xbuckets 1", "example.org xdatabases 2",
                                             "example.org xdatabases 2"}));

  // A count that fails is sent as 0.
  c.server.InjectFault({.path_prefix = "/apis/acme.io", .status = 500});
  cache->Delete("crossplane-xrds:fake");
  (void)Serve(engine, "GET", "/api/v1/cluster/resources?cluster=fake&category=crossplane&skipCounts=true");
  got.clear();
  for (int i = 0; i < 3; ++i) {
    auto text = client.ReadNonHeartbeat(10s);
    ASSERT_TRUE(text) << text.error().message();
    json::value m = Json(*text);
    got.insert(fmt::format("{} {}", m.at("resource").as_string(), m.at("count").as_int64()));
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"xbuckets 0", "xdatabases 2", "xdatabases 2"}));

  // The handler goes first, so that no publisher is left sending into a hub that is closing. The
  // client then drops its connection, and the channel and the server shut down. The join comes
  // last because the thread ends once Serve has returned.
  handler->Shutdown();
  client.Drop();
  EXPECT_TRUE(channel->Shutdown(Context::WithTimeout(Context::Background(), 10s)));
  EXPECT_TRUE(server.Shutdown(Context::WithTimeout(Context::Background(), 10s)));
  serving.join();
}

}  // namespace
}  // namespace halcyra::api
