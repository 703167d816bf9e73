// Argo CD's views over the fake API server: detection in each namespace
// case, the resource types, the tree's live checks, the topology's owner
// links, the destination map, and how few requests the reads take (the
// resolver's group-versions, many names read by one list).
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "argo/argo.h"
#include "argo/destinations.h"
#include "argo/stats.h"
#include "argo/topology.h"
#include "argo/tree.h"
#include "argo_fixtures.h"
#include "common/json_writer.h"
#include "k8s/cluster_client_util.h"
#include "kube/apimachinery/errors.h"
#include "runtime/worker_pool.h"

namespace halcyra::argo {
namespace {

namespace json = boost::json;
using namespace argo::testing;

// Writes a value through its own ToJson in HTTP mode, so the tests compare whole strings. That
// pins the field order, which fields are left out when empty, and the difference between null and
// [], none of which a field-by-field comparison would show.
template <typename T>
std::string Encode(const T& v) {
  JsonWriter w(JsonMode::kHttp);
  v.ToJson(w);
  return w.Take();
}

// GoogleTest builds a new fixture for each test, so the stored objects, injected faults and
// request counters of one test don't reach the next. Within a test they do accumulate: a request
// count is therefore either taken as a difference from an earlier reading or made where nothing
// has yet touched that path.
class ArgoClusterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper, not the calling test. The test is marked failed
  // but runs on without the object, so read the first failure before the ones that follow it.
  void Put(json::object obj) {
    auto r = c.server.store().Put(std::move(obj));
    ASSERT_TRUE(r) << r.error().message;
  }
  // Passing false leaves the ApplicationSet definition out, as in a cluster that has only part of
  // Argo CD's types.
  void InstallCrds(bool application_sets = true) {
    Put(Crd("argoproj.io", "applications", "Application"));
    if (application_sets) Put(Crd("argoproj.io", "applicationsets", "ApplicationSet"));
    Put(Crd("argoproj.io", "appprojects", "AppProject"));
  }
  // This and the next helpers dereference the result unchecked, so they rely on the fixture's
  // access knowing the cluster under the name "fake".
  kube::DynamicClient Dynamic() { return *c.access->GetDynamicClient("fake"); }
  kube::TypedClient Typed() { return *c.access->GetClientForCluster("fake"); }
  kube::MetadataClient Metadata() { return *c.access->GetMetadataClient("fake"); }
  // Each call makes a resolver with its own memory of discovery answers. A test that counts
  // requests must keep one in a variable; calling this again starts from nothing and asks the
  // server again.
  ResourceResolver Resolver() { return DiscoveryResolver(*c.access->GetDiscoveryClient("fake")); }
  Detection DetectAll() { return Detect(Context::Background(), Typed(), Metadata(), Dynamic()); }

  k8s::testutil::FakeCluster c;
};

TEST_F(ArgoClusterTest, DetectionInEachNamespaceCase) {
  // No definition: the CRD read answers not found, no Application list.
  EXPECT_EQ(DetectAll(), Detection{});
  // The definition is read under /apis/apiextensions.k8s.io, so it isn't counted here. Zero shows
  // that a definition that is not found settles the matter, with no further try at listing
  // Applications.
  EXPECT_EQ(c.server.RequestsTo("/apis/argoproj.io"), 0u);
  EXPECT_EQ(Detect(Context::Background(), Typed(), std::nullopt, std::nullopt), Detection{});

  InstallCrds();
  EXPECT_EQ(DetectAll(), (Detection{.installed = true}));  // no server Service visible
  // The metadata client alone is enough to learn that Argo CD is installed. Without a typed client
  // no Service can be looked up, so the namespace and server fields keep their defaults.
  EXPECT_EQ(Detect(Context::Background(), std::nullopt, Metadata(), std::nullopt), (Detection{.installed = true}));

  for (const char* ns : {"argo", "argo-cd", "tools"}) Put(Namespace(ns));
  // The Services are added from the weakest match to the strongest, and none is removed. One with
  // another name is found by its label in "tools"; "argocd-server" in "argo" then displaces it,
  // and the one in "argo-cd" displaces that. Adding them in the reverse order would leave the
  // answer unchanged from the first step and prove nothing about precedence.
  Put(Service("tools", "my-argo-server", json::object{{"app.kubernetes.io/name", "argocd-server"}}));
  EXPECT_EQ(DetectAll(), (Detection{true, "tools", true, "my-argo-server"}));
  Put(Service("argo", "argocd-server"));
  EXPECT_EQ(DetectAll(), (Detection{true, "argo", true, "argocd-server"}));
  Put(Service("argo-cd", "argocd-server"));
  EXPECT_EQ(DetectAll(), (Detection{true, "argo-cd", true, "argocd-server"}));
  EXPECT_EQ(Encode(DetectAll()), R"({"installed":true,"namespace":"argo-cd","hasApi":true,"serverName":"argocd-server"})");

  // The CRD read refused: the Application list decides.
  c.server.InjectFault({.path_prefix = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/applications.argoproj.io",
                        .status = 403});
  // The fault sets no count and goes on answering 403 for both calls here. The first still has a
  // dynamic client and learns from the Application list that the type is served. The second has
  // nothing else to ask, so a refusal alone counts as not installed; had the fault been used up,
  // it would have read the definition and said installed.
  EXPECT_TRUE(Detect(Context::Background(), std::nullopt, Metadata(), Dynamic()).installed);
  EXPECT_FALSE(Detect(Context::Background(), std::nullopt, Metadata(), std::nullopt).installed);
}

TEST_F(ArgoClusterTest, ResourceTypesLeaveOutOnlyWhatIsNotFound) {
  // A missing client is an error with a fixed text, unlike in detection, where missing clients
  // merely give an empty answer.
  EXPECT_EQ(ListResources(Context::Background(), std::nullopt).error().message(), "nil dynamic client");
  InstallCrds(false);
  auto names = [&] {
    std::vector<std::string> out;
    auto rows = ListResources(Context::Background(), Dynamic());
    for (const auto& r : *rows) out.push_back(r.kind);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Application", "AppProject"}));
  // ApplicationSet still has no definition in the store; only the answer to its list changes from
  // not found to forbidden. The kind now appears, because a refusal doesn't show that a type is
  // absent. It also takes its place between the other two, so the rows follow a fixed order.
  c.server.InjectFault({.path_prefix = "/apis/argoproj.io/v1alpha1/applicationsets", .status = 403});
  EXPECT_EQ(names(), (std::vector<std::string>{"Application", "ApplicationSet", "AppProject"}));
  EXPECT_EQ(Encode((*ListResources(Context::Background(), Dynamic()))[0]),
            R"({"name":"applications","group":"argoproj.io","version":"v1alpha1","kind":"Application","namespaced":true})");
}

TEST_F(ArgoClusterTest, SummaryListAndTreeWithLiveChecks) {
  InstallCrds();
  for (const char* ns : {"argocd", "apps"}) Put(Namespace(ns));
  Put(Object("apps/v1", "Deployment", "apps", "web", "u-web"));
  Put(Object("v1", "Pod", "apps", "loose", "u-pod", json::object{{"status", json::object{{"phase", "Running"}}}}));
  // Each entry is a case of its own: a full one that is live, a Pod without a namespace, a
  // cluster-scoped Namespace, a name that is gone, a name that exists only in another namespace,
  // and a value that isn't an object. The last isn't dropped: it becomes a row with empty fields
  // and exists false, so six entries give six rows.
  const char* resources = R"([
      {"group":"apps","version":"v1","kind":"Deployment","namespace":"apps","name":"web","status":"Synced",
       "health":{"status":"Healthy","message":"ok"}},
      {"version":"v1","kind":"Pod","name":"loose"},
      {"version":"v1","kind":"Namespace","name":"apps"},
      {"group":"apps","version":"v1","kind":"Deployment","namespace":"apps","name":"gone"},
      {"group":"apps","version":"v1","kind":"Deployment","namespace":"other","name":"web"},
      "junk"])";
  json::object local_spec{{"project", "default"},
                          {"source", json::object{{"repoURL", "https://git"}, {"path", "web"}}},
                          {"destination", json::object{{"server", "https://kubernetes.default.svc"}, {"namespace", "apps"}}}};
  // The status is deliberately uneven. Of the three conditions only the one with a type survives,
  // with an empty message filled in. There is no operation record, so the last sync time is taken
  // from the history entry's deployedAt and the phase is given as Succeeded. With no health in the
  // status, the tree's health is empty.
  Put(Application("argocd", "web", local_spec,
                  json::object{{"resources", json::parse(resources)},
                               {"sync", json::object{{"status", "Synced"}}},
                               {"conditions", json::parse(R"([{"type":"Warn"},{"message":"no type"},2])")},
                               {"history", json::parse(R"([{"id":1,"deployedAt":"2026-01-01T00:00:00Z"}])")}},
                  json::object{{"annotations", json::object{{"argocd.argoproj.io/refresh", ""}}}}));
  // Same resources, but the destination is a cluster known by name, "prod". The Deployment "web"
  // and the Pod "loose" do exist in the cluster being read, so a live check made there by mistake
  // would mark them as existing; the loop over this tree further down catches that.
  json::object remote_spec = local_spec;
  remote_spec["destination"] = json::object{{"name", "prod"}, {"namespace", "apps"}};
  Put(Application("argocd", "remote", remote_spec, json::object{{"resources", json::parse(resources)}}));
  Put(Application("argocd", "empty", local_spec, json::object{{"resources", json::array{}}}));
  Put(Application("argocd", "bare", local_spec));

  auto tree = BuildAppTree(Context::Background(), Dynamic(), Resolver(), "argocd", "web");
  ASSERT_TRUE(tree) << tree.error().message();
  // Rows come out sorted, not in the order reported: kind goes before group, which is why the
  // Deployments of "apps" stand ahead of the core group's Namespace and Pod. The Pod's namespace
  // was filled in from the destination and its status from the live phase, while the Namespace
  // keeps no namespace.
  EXPECT_EQ(Encode(*tree),
            R"({"name":"web","namespace":"argocd","project":"default","syncStatus":"Synced","health":"","repoUrl":"https://git","path":"web",)"
            R"("destServer":"https://kubernetes.default.svc","destNamespace":"apps","resources":[)"
            R"({"group":"","version":"","kind":"","name":"","exists":false},)"
            R"({"group":"apps","version":"v1","kind":"Deployment","namespace":"apps","name":"gone","exists":false},)"
            R"({"group":"apps","version":"v1","kind":"Deployment","namespace":"apps","name":"web","health":"Healthy","syncStatus":"Synced","message":"ok","exists":true},)"
            R"({"group":"apps","version":"v1","kind":"Deployment","namespace":"other","name":"web","exists":false},)"
            R"({"group":"","version":"v1","kind":"Namespace","name":"apps","exists":true},)"
            R"({"group":"","version":"v1","kind":"Pod","namespace":"apps","name":"loose","status":"Running","exists":true}],)"
            R"("conditions":[{"type":"Warn","message":""}],"history":[{"id":1,"deployedAt":"2026-01-01T00:00:00Z"}],)"
            R"("lastSyncedAt":"2026-01-01T00:00:00Z","lastSyncPhase":"Succeeded","refreshRequested":true})");

  auto remote = BuildAppTree(Context::Background(), Dynamic(), Resolver(), "argocd", "remote");
  ASSERT_TRUE(remote);
  for (const auto& r : *remote->resources) EXPECT_FALSE(r.exists) << r.kind << " " << r.name;
  // Without a resolver the plural rule names the resource and every kind
  // counts as namespaced: the Namespace is looked for inside "apps".
  auto plain = BuildAppTree(Context::Background(), Dynamic(), {}, "argocd", "web");
  ASSERT_TRUE(plain);
  // The two are the Deployment "web" and the Pod "loose". With the resolver there were three; the
  // Namespace is the one lost, since looking for it inside a namespace finds nothing.
  EXPECT_EQ(std::count_if(plain->resources->begin(), plain->resources->end(), [](auto& r) { return r.exists; }), 2);

  // An empty resource list and an absent one stay distinct in the JSON: "empty" has an array in
  // its status and gives [], while "bare" has no status at all and gives null.
  EXPECT_NE(Encode(*BuildAppTree(Context::Background(), Dynamic(), Resolver(), "argocd", "empty")).find(R"("resources":[])"),
            std::string::npos);
  EXPECT_NE(Encode(*BuildAppTree(Context::Background(), Dynamic(), Resolver(), "argocd", "bare")).find(R"("resources":null)"),
            std::string::npos);
  auto missing = BuildAppTree(Context::Background(), Dynamic(), Resolver(), "argocd", "nope");
  ASSERT_FALSE(missing);
  // The API server's own message is passed on without a prefix.
  EXPECT_EQ(missing.error().message(), R"(applications.argoproj.io "nope" not found)");

  auto rows = ListApplicationsSummary(Context::Background(), Dynamic());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 4u);
}

// The objects form chains through the owner uid given as the last argument: d1 to rs1 to p1 and
// p2, d1 straight to p3, and c1 to j1 to p4. The Endpoints object has no owner and is tied to its
// Service by the shared name. The Pods of "web-1" are stored with b before a, so their order in
// the output shows that children are sorted.
TEST_F(ArgoClusterTest, TopologyFollowsOwnersFromOneListPerKind) {
  InstallCrds();
  Put(Namespace("apps"));
  auto status = [](int replicas, int ready) {
    return json::object{{"status", json::object{{"replicas", replicas}, {"readyReplicas", ready}}}};
  };
  Put(Object("apps/v1", "Deployment", "apps", "web", "d1", status(2, 2)));
  Put(Object("apps/v1", "ReplicaSet", "apps", "web-1", "rs1", status(2, 2), "d1"));
  Put(Object("v1", "Pod", "apps", "web-1-b", "p2", json::object{{"status", json::object{{"phase", "Running"}}}}, "rs1"));
  Put(Object("v1", "Pod", "apps", "web-1-a", "p1", json::object{{"status", json::object{{"phase", "Pending"}}}}, "rs1"));
  Put(Object("v1", "Pod", "apps", "web-direct", "p3", {}, "d1"));
  Put(Object("v1", "Service", "apps", "web", "s1", json::object{{"spec", json::object{{"ports", json::array{}}}}}));
  Put(Object("v1", "Endpoints", "apps", "web", "e1"));
  Put(Object("batch/v1", "CronJob", "apps", "nightly", "c1"));
  Put(Object("batch/v1", "Job", "apps", "nightly-1", "j1", json::object{{"status", json::object{{"succeeded", 1}}}}, "c1"));
  Put(Object("v1", "Pod", "apps", "nightly-1-x", "p4", json::object{{"status", json::object{{"phase", "Succeeded"}}}}, "j1"));
  Put(Object("v1", "ConfigMap", "apps", "settings", "cm1"));

  AppSummary summary;
  summary.dest_namespace = "apps";
  // The roots carry no namespace, so the destination's must be used to find them. The last one
  // claims to exist although nothing in the store backs it; the result has to say false, which
  // shows that the flag is worked out from the live read and not copied.
  summary.resources = std::vector<ResourceNode>{
      {.group = "apps", .version = "v1", .kind = "Deployment", .name = "web", .health = "Healthy", .sync_status = "Synced"},
      {.version = "v1", .kind = "Service", .name = "web"},
      {.group = "batch", .version = "v1", .kind = "CronJob", .name = "nightly"},
      {.version = "v1", .kind = "ConfigMap", .name = "settings", .health = "Healthy"},
      {.group = "example.io", .version = "v1", .kind = "Unknown", .name = "x", .exists = true},
  };
  auto dynamic = Dynamic();
  uint64_t before = c.server.counters().requests;
  auto topology = BuildTopology(Context::Background(), &dynamic, Resolver(), &summary);
  // Two layers are tested: the outer one tells whether the call failed, the inner one whether
  // there is a topology at all. A null summary is a success with the inner layer empty.
  ASSERT_TRUE(topology && *topology);
  std::string got;
  JsonWriter w(JsonMode::kHttp);
  w.BeginArray();
  for (const auto& n : **topology) n.ToJson(w);
  w.EndArray();
  // Sync status stays on the root that the summary gave it to, and health there comes from the
  // summary too. Children get health from their own live status: 2/2 ready replicas, a succeeded
  // Job and a Succeeded Pod are Healthy, a Pending Pod is Progressing, and so is a Running Pod
  // whose status holds nothing but the phase. A Pod with no status gets no health.
  EXPECT_EQ(w.str(),
            R"([{"group":"","version":"v1","kind":"ConfigMap","namespace":"apps","name":"settings","uid":"cm1","health":"Healthy","exists":true},)"
            R"({"group":"batch","version":"v1","kind":"CronJob","namespace":"apps","name":"nightly","uid":"c1","exists":true,"children":[)"
            R"({"group":"batch","version":"v1","kind":"Job","namespace":"apps","name":"nightly-1","uid":"j1","health":"Healthy","exists":true,"children":[)"
            R"({"group":"","version":"v1","kind":"Pod","namespace":"apps","name":"nightly-1-x","uid":"p4","phase":"Succeeded","health":"Healthy","exists":true}]}]},)"
            R"({"group":"apps","version":"v1","kind":"Deployment","namespace":"apps","name":"web","uid":"d1","health":"Healthy","syncStatus":"Synced","ready":"2/2","exists":true,"children":[)"
            R"({"group":"","version":"v1","kind":"Pod","namespace":"apps","name":"web-direct","uid":"p3","exists":true},)"
            R"({"group":"apps","version":"v1","kind":"ReplicaSet","namespace":"apps","name":"web-1","uid":"rs1","health":"Healthy","ready":"2/2","exists":true,"children":[)"
            R"({"group":"","version":"v1","kind":"Pod","namespace":"apps","name":"web-1-a","uid":"p1","phase":"Pending","health":"Progressing","exists":true},)"
            R"({"group":"","version":"v1","kind":"Pod","namespace":"apps","name":"web-1-b","uid":"p2","phase":"Running","health":"Progressing","exists":true}]}]},)"
            R"({"group":"","version":"v1","kind":"Service","namespace":"apps","name":"web","uid":"s1","exists":true,"children":[)"
            R"({"group":"","version":"v1","kind":"Endpoints","namespace":"apps","name":"web","uid":"e1","exists":true}]},)"
            R"({"group":"example.io","version":"v1","kind":"Unknown","namespace":"apps","name":"x","exists":false}])");
  // One list per child kind (Endpoints, ReplicaSet, Pod, Job), Gets only
  // for roots no list holds, and discovery.
  EXPECT_EQ(c.server.RequestsTo("/api/v1/namespaces/apps/pods"), 1u);
  EXPECT_LT(c.server.counters().requests - before, 20u);

  // Without a resolver: the summary as it is; no summary: null.
  auto plain = BuildTopology(Context::Background(), &dynamic, {}, &summary);
  ASSERT_TRUE(plain && *plain);
  // Nothing is sorted or checked on this path, so the Deployment stays first as in the summary,
  // and the unknown kind keeps the exists flag it came with.
  EXPECT_EQ((**plain)[0].kind, "Deployment");
  EXPECT_TRUE((**plain)[4].exists);
  EXPECT_FALSE(*BuildTopology(Context::Background(), &dynamic, Resolver(), nullptr));
  AppSummary none;
  // A summary without resources gives an empty topology, not an absent one, so callers can tell it
  // from having no summary.
  EXPECT_TRUE((*BuildTopology(Context::Background(), &dynamic, Resolver(), &none))->empty());
}

// Builds the smallest kubeconfig these tests need: one cluster, one context and a user without
// credentials. The CA is any text, base64-encoded as the format demands; it only has to equal or
// differ from the CA in a cluster secret, so it needn't be a real certificate.
std::string KubeconfigWith(const std::string& server, const std::string& ca) {
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: vc\n  cluster:\n    server: " + server +
         "\n    certificate-authority-data: " + EncodeBase64(ca) +
         "\ncontexts:\n- name: vc\n  context:\n    cluster: vc\n    user: vc\nusers:\n- name: vc\n  user: {}\n";
}

TEST_F(ArgoClusterTest, DestinationsFromClusterSecretsAndVirtualClusters) {
  for (const char* ns : {"argocd", "vc-team", "vc-other"}) Put(Namespace(ns));
  const json::object cluster_label{{"argocd.argoproj.io/secret-type", "cluster"}};
  // A virtual cluster's kubeconfig is found in its own namespace, in a secret named "vc-" plus the
  // cluster's name: "team1" in "vc-team" gives "vc-team1". The two have different servers and CAs,
  // so a match tells which one was meant.
  Put(Secret("vc-team", "vc-team1", json::object{{"config", KubeconfigWith("https://team1.vc:443/", "CA-ONE")}}));
  Put(Secret("vc-other", "vc-other1", json::object{{"config", KubeconfigWith("https://other1.vc", "CA-TWO")}}));
  auto add = [&](const std::string& secret, json::object data) {
    Put(Secret("argocd", secret, std::move(data), cluster_label));
  };
  // For https, port 443 is the default, so this address is the in-cluster one and the entry is
  // local. The same host on 6443 is a different address and counts as external. A secret with only
  // a name is local and appears by name alone; one with neither name nor server is left out of
  // both maps.
  add("a-local", json::object{{"name", "in"}, {"server", "https://kubernetes.default.svc:443"}});
  add("b-local-port", json::object{{"name", "port"}, {"server", "https://kubernetes.default.svc:6443"}});
  add("c-name-only", json::object{{"name", "named"}});
  add("d-nothing", json::object{{"config", "{}"}});
  // This server matches no virtual cluster; only the CA does, equal to team1's after decoding.
  add("e-by-ca", json::object{{"name", "by-ca"}, {"server", "https://elsewhere:9443"},
                              {"config", R"({"tlsClientConfig":{"caData":")" + EncodeBase64("CA-ONE") + R"("}})"}});
  add("f-by-server", json::object{{"name", "by-server"}, {"server", "https://other1.vc:443/"}, {"config", "not json"}});
  add("g-external", json::object{{"name", "far"}, {"server", "https://far.example"}});
  Put(Secret("argocd", "h-unlabelled", json::object{{"name", "ignored"}, {"server", "https://x"}}));

  // The third entry has no kubeconfig secret. It must be passed over without failing the whole map
  // or hiding the other cluster of the same namespace.
  std::vector<VClusterEntry> vcs{{"vc-team", "team1"}, {"vc-other", "other1"}, {"vc-team", "no-secret"}};
  auto [map, st] = BuildDestinationMap(Context::Background(), Typed(), "", vcs);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Encode(map),
            R"({"byName":{"by-ca":{"kind":"vcluster","server":"https://elsewhere:9443","name":"by-ca","vcluster":{"namespace":"vc-team","name":"team1"}},)"
            R"("by-server":{"kind":"vcluster","server":"https://other1.vc:443/","name":"by-server","vcluster":{"namespace":"vc-other","name":"other1"}},)"
            R"("far":{"kind":"external","server":"https://far.example","name":"far"},)"
            R"("in":{"kind":"local","server":"https://kubernetes.default.svc:443","name":"in"},)"
            R"("named":{"kind":"local","name":"named"},)"
            R"("port":{"kind":"external","server":"https://kubernetes.default.svc:6443","name":"port"}},)"
            R"("byServer":{"https://elsewhere:9443":{"kind":"vcluster","server":"https://elsewhere:9443","name":"by-ca","vcluster":{"namespace":"vc-team","name":"team1"}},)"
            R"("https://far.example:443":{"kind":"external","server":"https://far.example","name":"far"},)"
            R"("https://kubernetes.default.svc:443":{"kind":"local","server":"https://kubernetes.default.svc:443","name":"in"},)"
            R"("https://kubernetes.default.svc:6443":{"kind":"external","server":"https://kubernetes.default.svc:6443","name":"port"},)"
            R"("https://other1.vc:443":{"kind":"vcluster","server":"https://other1.vc:443/","name":"by-server","vcluster":{"namespace":"vc-other","name":"other1"}}}})");

  // No virtual clusters handed in: nothing is one.
  auto [plain, st2] = BuildDestinationMap(Context::Background(), Typed(), "argocd", {});
  ASSERT_TRUE(st2);
  for (const auto& [k, d] : plain.by_name) EXPECT_NE(d.kind, "vcluster") << k;

  c.server.InjectFault({.path_prefix = "/api/v1/namespaces/argocd/secrets", .status = 403});
  auto [failed, st3] = BuildDestinationMap(Context::Background(), Typed(), "argocd", vcs);
  ASSERT_FALSE(st3);
  EXPECT_TRUE(st3.error().message().starts_with("list argo cluster secrets: ")) << st3.error().message();
  // A failed list gives empty maps with the error, so a caller never sees part of an answer.
  EXPECT_TRUE(failed.by_name.empty() && failed.by_server.empty());
}

TEST_F(ArgoClusterTest, DiscoveryResolverAsksOncePerGroupVersion) {
  auto resolver = Resolver();
  // Read after the resolver is made, so the differences below count only what resolving costs. The
  // same starting point serves both checks: 1 after the first resolver, 2 once another has asked.
  const uint64_t before = c.server.RequestsTo("/apis/apps/v1");
  // Twenty callers at once, then more kinds of the same group-version.
  (void)ParallelForIndex(Context::Background(), 20, 20, [&](size_t) {
    auto r = resolver("apps", "v1", "Deployment");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "deployments");
  });
  // A different kind, but answered from the same group-version document, so the request count must
  // not move.
  EXPECT_EQ(resolver("apps", "v1", "ReplicaSet")->name, "replicasets");
  EXPECT_EQ(c.server.RequestsTo("/apis/apps/v1") - before, 1u);
  // Another resolver (another request) asks again.
  EXPECT_TRUE(Resolver()("apps", "v1", "StatefulSet")->namespaced);
  EXPECT_EQ(c.server.RequestsTo("/apis/apps/v1") - before, 2u);

  // A failed answer is returned, not remembered.
  c.server.InjectFault({.path_prefix = "/apis/batch/v1", .status = 503, .times = 1});
  // The fault is good for one request. The second call succeeds only because it really asks again;
  // a remembered failure would make one passing 503 last as long as the resolver.
  EXPECT_FALSE(resolver("batch", "v1", "Job"));
  auto job = resolver("batch", "v1", "Job");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->name, "jobs");
}

// An object read as its uid, a failure as its kind and text.
std::string Answer(const Result<json::value>& got) {
  // Turns either outcome into a string, so a batched read can be compared with a single Get by
  // equality. The uid tells objects apart even when their names are equal in different namespaces.
  if (got) return "uid " + std::string(got->at("metadata").at("uid").as_string());
  return (kube::IsNotFound(got.error()) ? "not found: " : "error: ") + got.error().message();
}

// Twelve Deployments in "apps", named so that a list stands for their
// Gets; one in "other"; the Namespace "apps" read without a namespace.
TEST_F(ArgoClusterTest, ManyNamesOfOneNamespaceComeFromOneList) {
  for (const char* ns : {"apps", "other"}) Put(Namespace(ns));
  for (int i = 0; i < 12; ++i) Put(Object("apps/v1", "Deployment", "apps", "d-" + std::to_string(i), "u" + std::to_string(i)));
  Put(Object("apps/v1", "Deployment", "other", "x", "ux"));
  const kube::GroupVersionResource deployments{"apps", "v1", "deployments"};
  std::vector<LiveObjects::Ref> refs;
  // Only d-0 to d-10 are asked for, which with "gone" makes twelve names in "apps". Deployment
  // d-11 exists but is held back, to show later whether a name outside the request is answered
  // from the list already read.
  for (int i = 0; i < 11; ++i) refs.push_back({deployments, "apps", "d-" + std::to_string(i)});
  refs.push_back({deployments, "apps", "gone"});
  refs.push_back({deployments, "other", "x"});
  refs.push_back({{"", "v1", "namespaces"}, "", "apps"});
  refs.push_back({deployments, "", "d-0"});  // a namespaced kind named without a namespace: not found

  // What single Gets answer, ref by ref.
  auto dynamic = Dynamic();
  std::vector<std::string> by_get;
  // The expected answers are taken from single Gets instead of being written by hand, so the
  // batched read has to give the same objects and the same error texts, including those for names
  // a list simply doesn't contain.
  for (const auto& r : refs) {
    auto rc = dynamic.Resource(r.gvr);
    auto got = r.namespace_.empty() ? rc.Get(Context::Background(), r.name)
                                    : rc.Namespace(r.namespace_).Get(Context::Background(), r.name);
    by_get.push_back(Answer(got));
  }
  ASSERT_EQ(by_get[11], R"(not found: deployments.apps "gone" not found)");

  struct Case {
    const char* name;
    std::optional<fake::Fault> fault;  // on the "apps" collection, once
    // With a good list it is 1, and the missing name needs no Get of its own. With a refused list
    // it is 1 + 12 = 13, one Get for each name. The fault's path is also a prefix of those Gets,
    // so it must be limited to one use; otherwise they would be refused too.
    uint64_t requests_to_apps;   // list and Gets under /apis/apps/v1/namespaces/apps/deployments
  };
  for (const auto& tc : std::vector<Case>{
           {"one list answers the twelve names", std::nullopt, 1},
           {"a refused list falls back to the Gets",
            fake::Fault{.path_prefix = "/apis/apps/v1/namespaces/apps/deployments", .status = 403, .times = 1}, 13},
       }) {
    SCOPED_TRACE(tc.name);
    if (tc.fault) c.server.InjectFault(*tc.fault);
    // A new reader for each case, since one that had already read the objects would answer the
    // second case without any request.
    LiveObjects live(Dynamic());
    const uint64_t before = c.server.RequestsTo("/apis/apps/v1/namespaces/apps/deployments");
    auto got = live.Read(Context::Background(), refs, 10);
    // One answer for each ref, in the order of the refs, failures included; the loop below pairs
    // them by index.
    ASSERT_EQ(got.size(), refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
      EXPECT_EQ(Answer(got[i]), by_get[i]) << refs[i].namespace_ << "/" << refs[i].name;
    }
    EXPECT_EQ(c.server.RequestsTo("/apis/apps/v1/namespaces/apps/deployments") - before, tc.requests_to_apps);
    // Read again, and a name that was not asked for: nothing new is asked
    // after a list; after the Gets only the new name is.
    const uint64_t after = c.server.RequestsTo("/apis/apps/v1/namespaces/apps/deployments");
    (void)live.Read(Context::Background(), refs, 10);
    auto d11 = live.Get(Context::Background(), {deployments, "apps", "d-11"});
    ASSERT_TRUE(d11);
    EXPECT_EQ(d11->at("metadata").at("uid").as_string(), "u11");
    EXPECT_EQ(c.server.RequestsTo("/apis/apps/v1/namespaces/apps/deployments") - after, tc.fault ? 1u : 0u);
  }
}

// The topology route's path: the tree and the topology share one
// LiveObjects, so the roots the tree read are not read again, and an
// application of many resources costs a handful of requests.
TEST_F(ArgoClusterTest, TreeAndTopologyOfManyResourcesReadEachKindOnce) {
  InstallCrds();
  for (const char* ns : {"argocd", "apps"}) Put(Namespace(ns));
  json::array resources;
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    Put(Object("apps/v1", "Deployment", "apps", "web-" + n, "d" + n,
               json::object{{"status", json::object{{"replicas", 1}, {"readyReplicas", 1}}}}));
    Put(Object("v1", "Pod", "apps", "web-" + n + "-p", "p" + n, json::object{{"status", json::object{{"phase", "Running"}}}},
               "d" + n));
    Put(Object("v1", "Service", "apps", "svc-" + n, "s" + n));
    resources.push_back(json::object{{"group", "apps"}, {"version", "v1"}, {"kind", "Deployment"}, {"namespace", "apps"},
                                     {"name", "web-" + n}});
    // Services reported without a namespace: looked for in the destination's.
    resources.push_back(json::object{{"version", "v1"}, {"kind", "Service"}, {"name", "svc-" + n}});
  }
  resources.push_back(json::object{{"group", "apps"}, {"version", "v1"}, {"kind", "Deployment"}, {"namespace", "apps"},
                                   {"name", "gone"}});
  json::object spec{{"destination", json::object{{"server", "https://kubernetes.default.svc"}, {"namespace", "apps"}}}};
  Put(Application("argocd", "big", spec, json::object{{"resources", resources}}));

  auto dynamic = Dynamic();
  auto resolver = Resolver();
  // The clients and the resolver are made before this reading, and the same resolver goes to both
  // calls below. With one each, discovery would be asked twice for the same group-versions and the
  // total would exceed 8.
  const uint64_t before = c.server.counters().requests;
  LiveObjects shared(dynamic);
  auto summary = BuildAppTree(Context::Background(), dynamic, resolver, "argocd", "big", &shared);
  ASSERT_TRUE(summary) << summary.error().message();
  // The reader filled by the tree is handed on, so the roots cost nothing more here. No root is a
  // CronJob, so no Job list is needed either: 1 + 2 + 2 + 3 = 8.
  auto topology = BuildTopology(Context::Background(), &dynamic, resolver, &*summary, &shared);
  ASSERT_TRUE(topology && *topology);
  // The Application, two group-versions, the Deployments' and Services'
  // lists, then the Endpoints', ReplicaSets' and Pods' lists.
  EXPECT_EQ(c.server.counters().requests - before, 8u);

  // Twelve Deployments, twelve Services and the one that is gone. Children hang under their roots
  // and don't add to the topology's count.
  ASSERT_EQ(summary->resources->size(), 25u);
  ASSERT_EQ((*topology)->size(), 25u);
  // Tree and topology list the roots in the same order, so index i stands for the same resource in
  // both.
  for (size_t i = 0; i < 25; ++i) {
    const ResourceNode& r = (*summary->resources)[i];
    const TopologyNode& t = (**topology)[i];
    SCOPED_TRACE(r.kind + " " + r.name);
    EXPECT_EQ(r.namespace_, "apps");
    EXPECT_EQ(r.exists, r.name != "gone");
    EXPECT_EQ(t.exists, r.exists);
    if (t.kind == "Deployment" && t.exists) {
      EXPECT_EQ(t.ready, "1/1");
      // Exactly one child, and its own: names such as "web-1" and "web-10" share a prefix, so a
      // link made by name prefix instead of owner uid would give "web-1" more than one Pod.
      ASSERT_EQ(t.children.size(), 1u);
      EXPECT_EQ(t.children[0].name, t.name + "-p");
    }
  }
  // Built on their own (no shared reads, the Part's path for the tree route
  // and a topology called alone), the answers are the same.
  auto alone = BuildAppTree(Context::Background(), dynamic, Resolver(), "argocd", "big");
  ASSERT_TRUE(alone);
  // Sharing a reader may only save requests, never change the answer. Comparing the encoded text
  // covers every field that is written out.
  EXPECT_EQ(Encode(*alone), Encode(*summary));
  auto topology_alone = BuildTopology(Context::Background(), &dynamic, Resolver(), &*alone);
  // The nodes are written one after another without an enclosing array. Both sides are written the
  // same way, so the strings can still be compared.
  JsonWriter a(JsonMode::kHttp), b(JsonMode::kHttp);
  for (const auto& n : **topology_alone) n.ToJson(a);
  for (const auto& n : **topology) n.ToJson(b);
  EXPECT_EQ(a.str(), b.str());
}


}  // namespace
}  // namespace halcyra::argo
