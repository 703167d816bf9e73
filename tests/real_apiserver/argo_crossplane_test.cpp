// Argo CD and Crossplane on the real API server, with the definitions their
// own modules ship (tests/support/delivery-modules/fetch.sh): detection in
// each namespace case and for a user who may read nothing, the resource
// types, list rows and statistics and the tree of Applications made here,
// the topology over owner-linked workloads, destinations from cluster
// Secrets and a virtual cluster's kubeconfig Secret; then an XRD made with
// Crossplane's definition, small definitions for a claim, a composite and
// managed kinds (one named Policy), the check route and traces.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_fixtures.h"
#include "api/handler.h"
#include "argo/argo.h"
#include "argo/argo_fixtures.h"
#include "argo/destinations.h"
#include "argo/stats.h"
#include "argo/topology.h"
#include "argo/tree.h"
#include "cache/cache.h"
#include "common/json_writer.h"
#include "http/engine.h"
#include "k8s/cluster_client_util.h"
#include "kube/apimachinery/yaml_json.h"
#include "support/fake_argocd.h"
#include "support/real_apiserver.h"

namespace halcyra::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reads the whole file as bytes. One that cannot be opened gives empty text and no error, so a
// wrong path shows up only in what the caller does with it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The API server and home directory are shared by the suite, so objects and definitions made by
// one test are still there for the next; only the client access is made anew.
class RealDeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    REAL_APISERVER_OR_SKIP();
    if (!GetDeliveryModules().ok()) {
      // Missing modules skip the suite on a developer's machine but fail it in CI, where a skip
      // could go unnoticed.
      if (RunningInCi()) FAIL() << GetDeliveryModules().message;
      GTEST_SKIP() << "SKIPPED: " << GetDeliveryModules().message;
    }
    server_ = new RealApiServer();
    ASSERT_TRUE(server_->ok()) << server_->error();
    home_ = new TempHome();
  }
  // Both pointers are null when the suite was skipped, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    // A suite that skipped or failed in its setup leaves no usable server, and this stops each
    // test before it touches one. The null check comes before ok() for that reason.
    if (IsSkipped() || server_ == nullptr || !server_->ok()) GTEST_SKIP() << "no real API server or modules";
    access_ = k8s::testutil::AccessFor(home_->path(), server_->kubeconfig());
  }

  kube::DynamicClient Dynamic() { return *access_->GetDynamicClient("real"); }
  kube::TypedClient Typed() { return *access_->GetClientForCluster("real"); }
  // Finds the resource name for a kind by asking the server's discovery, which knows that Policy
  // is served as "policies".
  argo::ResourceResolver Resolver() { return argo::DiscoveryResolver(*access_->GetDiscoveryClient("real")); }

  // Creates (or leaves) an object; fails the test on any other error.
  void Create(const kube::GroupVersionResource& gvr, const std::string& ns, json::value obj) {
    auto rc = Dynamic().Resource(gvr);
    // An empty namespace means a cluster-scoped object, such as a namespace or a definition.
    auto r = ns.empty() ? rc.Create(Context::Background(), obj) : rc.Namespace(ns).Create(Context::Background(), obj);
    // An object left by an earlier test is accepted as it stands and is not updated, so names must
    // not be reused with other content.
    if (!r && r.error().message().find("already exists") == std::string::npos) {
      ADD_FAILURE() << "create " << gvr.resource << ": " << r.error().message();
    }
  }
  // The server assigns the uid on creation, so owners must exist before their dependents can refer
  // to them. A failed read is reported and gives "", for which Workload writes no owner reference.
  std::string Uid(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto got = Dynamic().Resource(gvr).Namespace(ns).Get(Context::Background(), name);
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::string(got->at("metadata").at("uid").as_string()) : "";
  }
  void CreateNamespace(const std::string& ns) { Create(kube::resources::kNamespaces, "", argo::testing::Namespace(ns)); }
  // Creates a definition and waits until it is Established (see
  // WaitEstablished: objects created earlier may fail).
  void CreateDefinition(const json::value& crd) {
    Create(kube::resources::kCustomResourceDefinitions, "", crd);
    std::string name(crd.at("metadata").at("name").as_string());
    auto established = WaitEstablished(Dynamic().Resource(kube::resources::kCustomResourceDefinitions), name);
    // A fatal failure leaves this method alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(established) << established.error().message();
  }
  // Every definition in a module file, then waits until the first is served.
  void InstallDefinitions(const std::string& path, const kube::GroupVersionResource& served) {
    auto docs = kube::YamlDocumentsToJson(ReadFile(path));
    ASSERT_TRUE(docs) << path << ": " << docs.error().message();
    for (auto& d : *docs) {
      // A YAML file may hold empty documents, for example after a last "---"; these are not
      // objects and are skipped.
      if (d.is_object()) {
        ASSERT_NO_FATAL_FAILURE(CreateDefinition(d));
      }
    }
    // Waits until a list call succeeds, since a definition can be accepted a little before its
    // resource is served. 200 tries 50 ms apart make about 10 seconds, plus the time of the calls.
    for (int i = 0; i < 200; ++i) {
      if (Dynamic().Resource(served).List(Context::Background())) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << served.resource << " never served";
  }
  // Like InstallDefinitions for one definition built in the test. It takes the object by value,
  // because operator[] needs one it may change.
  void InstallSmallDefinition(json::object crd) {
    std::string plural(crd["spec"].as_object()["names"].as_object()["plural"].as_string());
    std::string group(crd["spec"].as_object()["group"].as_string());
    ASSERT_NO_FATAL_FAILURE(CreateDefinition(crd));
    for (int i = 0; i < 200; ++i) {
      // The version is fixed, so the definition must serve "v1" or the wait runs out.
      if (Dynamic().Resource({group, "v1", plural}).List(Context::Background())) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << plural << " never served";
  }

  static RealApiServer* server_;
  static TempHome* home_;
  std::shared_ptr<k8s::ClusterClient> access_;
};
RealApiServer* RealDeliveryTest::server_ = nullptr;
TempHome* RealDeliveryTest::home_ = nullptr;

// Builds the smallest object of each kind used here that the server's validation accepts. Owner
// arguments are optional, and a kind without a branch below gets no spec.
json::object Workload(const std::string& api, const std::string& kind, const std::string& ns, const std::string& name,
                      const std::string& owner_kind = "", const std::string& owner_name = "",
                      const std::string& owner_uid = "", const std::string& owner_api = "apps/v1") {
  json::object meta{{"name", name}, {"namespace", ns}};
  // The uid decides: without it the owner's kind and name are ignored.
  if (!owner_uid.empty()) {
    meta["ownerReferences"] = json::array{
        json::object{{"apiVersion", owner_api}, {"kind", owner_kind}, {"name", owner_name}, {"uid", owner_uid}}};
  }
  json::object pod_spec{{"containers", json::array{json::object{{"name", "c"}, {"image", "busybox"}}}}};
  // The label equals the selector's value below. The API server refuses a Deployment or ReplicaSet
  // whose selector does not match its own template.
  json::object tmpl{{"metadata", json::object{{"labels", json::object{{"app", name}}}}}, {"spec", pod_spec}};
  json::object obj{{"apiVersion", api}, {"kind", kind}, {"metadata", meta}};
  if (kind == "Pod") {
    obj["spec"] = pod_spec;
  } else if (kind == "Deployment" || kind == "ReplicaSet") {
    obj["spec"] = json::object{{"replicas", 2}, {"selector", {{"matchLabels", {{"app", name}}}}}, {"template", tmpl}};
  } else if (kind == "Job") {
    // The default restart policy, Always, is refused for Jobs, so it must be set here and in the
    // CronJob's template.
    tmpl["spec"].as_object()["restartPolicy"] = "Never";
    obj["spec"] = json::object{{"template", tmpl}};
  } else if (kind == "CronJob") {
    tmpl["spec"].as_object()["restartPolicy"] = "Never";
    // A CronJob wraps a whole Job spec, so the pod template sits one level deeper than in a Job.
    obj["spec"] = json::object{{"schedule", "0 0 * * *"}, {"jobTemplate", {{"spec", {{"template", tmpl}}}}}};
  } else if (kind == "Service") {
    // There is no selector, so nothing ties the Service to pods; a Service of this type needs at
    // least one port.
    obj["spec"] = json::object{{"ports", json::array{json::object{{"port", 80}}}}};
  }
  return obj;
}

// The steps build on each other: each detection depends on what has been created up to that point,
// and the later parts use the namespaces and definitions made first.
TEST_F(RealDeliveryTest, ArgoCDDetectionListsTreeTopologyAndDestinations) {
  const std::string crds = GetDeliveryModules().argocd_dir + "/manifests/crds/";
  // The second user gets a home directory of its own, so the two sets of client settings stay
  // apart.
  auto restricted = k8s::testutil::AccessFor(home_->path() + "/r", server_->restricted_kubeconfig());
  // Detect takes each client as optional. A client that could not be made is passed as nullopt,
  // and does not end the detection here.
  auto detect_as = [](k8s::ClusterClient& a, const std::string& ctx) {
    auto t = a.GetClientForCluster(ctx);
    auto m = a.GetMetadataClient(ctx);
    auto d = a.GetDynamicClient(ctx);
    return argo::Detect(Context::Background(), t ? std::optional(*t) : std::nullopt,
                        m ? std::optional(*m) : std::nullopt, d ? std::optional(*d) : std::nullopt);
  };
  // Before any definition exists, the result equals a default Detection.
  EXPECT_EQ(detect_as(*access_, "real"), argo::Detection{});
  for (const auto& [f, plural] : std::vector<std::pair<std::string, std::string>>{
           {"application-crd.yaml", "applications"},
           {"applicationset-crd.yaml", "applicationsets"},
           {"appproject-crd.yaml", "appprojects"}}) {
    InstallDefinitions(crds + f, {"argoproj.io", "v1alpha1", plural});
  }
  // The context name is read from the restricted kubeconfig instead of being assumed to be "real".
  std::string restricted_ctx = restricted->ListClusters()->at(0).name;
  EXPECT_EQ(detect_as(*restricted, restricted_ctx), argo::Detection{}) << "a user who may read nothing sees nothing";
  // Definitions alone count as installed, but without a server Service there is no namespace or
  // service name to report.
  EXPECT_EQ(detect_as(*access_, "real"), (argo::Detection{.installed = true}));
  for (const char* ns : {"argocd", "argo-cd", "tools", "shop"}) CreateNamespace(ns);
  // Neither the namespace nor the Service has a usual name; the label app.kubernetes.io/name is
  // what gives it away.
  Create(kube::resources::kServices, "tools",
         argo::testing::Service("tools", "gitops-api", json::object{{"app.kubernetes.io/name", "argocd-server"}}));
  EXPECT_EQ(detect_as(*access_, "real"), (argo::Detection{true, "tools", true, "gitops-api"}));
  // A Service in "argo-cd" now wins over the labelled one in "tools". The namespace "argocd"
  // exists too but holds no such Service, so the name of a namespace is not enough.
  Create(kube::resources::kServices, "argo-cd", argo::testing::Service("argo-cd", "argocd-server"));
  EXPECT_EQ(detect_as(*access_, "real"), (argo::Detection{true, "argo-cd", true, "argocd-server"}));

  auto types = argo::ListResources(Context::Background(), Dynamic());
  ASSERT_TRUE(types);
  // One type for each of the three definitions installed above.
  EXPECT_EQ(types->size(), 3u);

  // Live objects of the shop, linked by owner references.
  using namespace kube::resources;
  Create(kDeployments, "shop", Workload("apps/v1", "Deployment", "shop", "web"));
  // The uid is read back after each owner is created, as the next level down has to carry it.
  std::string d = Uid(kDeployments, "shop", "web");
  Create(kReplicaSets, "shop", Workload("apps/v1", "ReplicaSet", "shop", "web-1", "Deployment", "web", d));
  std::string rs = Uid(kReplicaSets, "shop", "web-1");
  // Made in the order b, a; the topology must list them as a, b.
  for (const char* p : {"web-1-b", "web-1-a"}) Create(kPods, "shop", Workload("v1", "Pod", "shop", p, "ReplicaSet", "web-1", rs));
  Create(kServices, "shop", Workload("v1", "Service", "shop", "web"));
  // Endpoints carry no owner reference here. They belong to the Service through the shared name
  // "web", and the topology must place them by that.
  Create(kEndpoints, "shop", json::object{{"apiVersion", "v1"}, {"kind", "Endpoints"},
                                          {"metadata", {{"name", "web"}, {"namespace", "shop"}}}});
  Create(kCronJobs, "shop", Workload("batch/v1", "CronJob", "shop", "nightly"));
  std::string cj = Uid(kCronJobs, "shop", "nightly");
  // The owner is a CronJob, so the default owner version "apps/v1" is replaced.
  Create(kJobs, "shop", Workload("batch/v1", "Job", "shop", "nightly-1", "CronJob", "nightly", cj, "batch/v1"));
  std::string job = Uid(kJobs, "shop", "nightly-1");
  Create(kPods, "shop", Workload("v1", "Pod", "shop", "nightly-1-x", "Job", "nightly-1", job, "batch/v1"));

  // Applications, their status written as Argo CD writes it.
  auto app = [](const std::string& name, json::object dest, json::value status) {
    return argo::testing::Application(
        "argocd", name,
        json::object{{"project", "default"}, {"source", {{"repoURL", "https://git.example/shop"}, {"path", name}}},
                     {"destination", std::move(dest)}},
        std::move(status));
  };
  // Each entry tests one rule. The Service has no namespace and must take the destination's, and
  // the Deployment "gone" is listed without having been created. The running operation has a start
  // but no finish, so the last sync time must come from the history.
  json::value shop_status = json::parse(R"({
      "sync":{"status":"Synced","revision":"abc"},"health":{"status":"Healthy"},
      "resources":[{"group":"apps","version":"v1","kind":"Deployment","namespace":"shop","name":"web","status":"Synced"},
                   {"version":"v1","kind":"Service","name":"web"},
                   {"group":"batch","version":"v1","kind":"CronJob","namespace":"shop","name":"nightly"},
                   {"group":"apps","version":"v1","kind":"Deployment","namespace":"shop","name":"gone"}],
      "history":[{"id":1,"revision":"abc","deployedAt":"2026-01-01T00:00:00Z"}],
      "operationState":{"operation":{"sync":{}},"phase":"Running","startedAt":"2026-01-01T00:00:00Z"}})");
  Create(argo::kApplications, "argocd",
         app("shop", json::object{{"server", "https://kubernetes.default.svc"}, {"namespace", "shop"}}, shop_status));
  // The destination is given by name and not by server, and points away from this cluster.
  Create(argo::kApplications, "argocd",
         app("broken", json::object{{"name", "prod"}, {"namespace", "x"}},
             json::parse(R"({"sync":{"status":"OutOfSync"},"health":{"status":"Degraded"}})")));
  // No status at all, as for an Application its controller has not handled yet.
  Create(argo::kApplications, "argocd", app("fresh", json::object{{"server", "https://kubernetes.default.svc"}}, nullptr));

  auto rows = argo::ListApplicationsSummary(Context::Background(), Dynamic());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  argo::AppStats stats = argo::ComputeStats(*rows);
  // "fresh" has no status and counts as Unknown for both sync and health, so each map adds up to
  // the three rows.
  EXPECT_EQ(stats.by_sync, (std::map<std::string, int64_t>{{"OutOfSync", 1}, {"Synced", 1}, {"Unknown", 1}}));
  EXPECT_EQ(stats.by_health, (std::map<std::string, int64_t>{{"Degraded", 1}, {"Healthy", 1}, {"Unknown", 1}}));
  // Counted from the phase Running, which only "shop" has, although its sync status already says
  // Synced.
  EXPECT_EQ(stats.syncing, 1);
  // Only "broken" is listed: the Unknown health of "fresh" does not count as unhealthy.
  ASSERT_EQ(stats.top_unhealthy.size(), 1u);
  EXPECT_EQ(stats.top_unhealthy[0].name, "broken");
  for (const auto& r : *rows) {
    EXPECT_FALSE(r.created_at.empty());
    if (r.name == "shop") {
      EXPECT_EQ(r.last_synced_at, "2026-01-01T00:00:00Z");  // from the history: the operation runs
      EXPECT_EQ(r.last_sync_phase, "Running");
    }
  }

  auto tree = argo::BuildAppTree(Context::Background(), Dynamic(), Resolver(), "argocd", "shop");
  ASSERT_TRUE(tree) << tree.error().message();
  std::map<std::string, bool> exists;
  // The key includes the namespace, which shows that the Service without one was looked up in
  // "shop".
  for (const auto& r : *tree->resources) exists[r.kind + "/" + r.namespace_ + "/" + r.name] = r.exists;
  EXPECT_EQ(exists, (std::map<std::string, bool>{{"CronJob/shop/nightly", true},
                                                 {"Deployment/shop/gone", false},
                                                 {"Deployment/shop/web", true},
                                                 {"Service/shop/web", true}}));
  auto remote = argo::BuildAppTree(Context::Background(), Dynamic(), Resolver(), "argocd", "broken");
  ASSERT_TRUE(remote);
  // The objects of another cluster cannot be checked for existence here, so the list is unset,
  // which differs from an empty list.
  EXPECT_FALSE(remote->resources);

  // BuildTopology takes a pointer to the client, so the value returned by Dynamic() needs a
  // variable to live in.
  auto dynamic = Dynamic();
  auto topology = argo::BuildTopology(Context::Background(), &dynamic, Resolver(), &*tree);
  // Two things are checked: that the call succeeded, and that it returned a topology at all.
  ASSERT_TRUE(topology && *topology);
  JsonWriter w(JsonMode::kHttp);
  // Writes one string for each node, parents before children, with two spaces for each level. A
  // std::function is used because the lambda has to call itself.
  std::function<void(const argo::TopologyNode&, int)> walk = [&](const argo::TopologyNode& n, int depth) {
    w.String(fmt::format("{}{} {}{}", std::string(depth * 2, ' '), n.kind, n.name, n.exists ? "" : " (missing)"));
    for (const auto& c : n.children) walk(c, depth + 1);
  };
  w.BeginArray();
  for (const auto& n : **topology) walk(n, 0);
  w.EndArray();
  // The roots are ordered by kind, then name. The raw strings use the delimiter x because the text
  // contains a bracket followed by a quote, which would end a plain one.
  EXPECT_EQ(w.str(), R"x(["CronJob nightly","  Job nightly-1","    Pod nightly-1-x","Deployment gone (missing)",)x"
                     R"x("Deployment web","  ReplicaSet web-1","    Pod web-1-a","    Pod web-1-b","Service web","  Endpoints web"])x");

  // Destinations: Argo CD's cluster Secrets and a virtual cluster's Secret.
  CreateNamespace("team");
  std::string vc_kubeconfig =
      "apiVersion: v1\nkind: Config\nclusters:\n- name: vc\n  cluster:\n    server: https://vc1.team:443\n"
      "    certificate-authority-data: " + EncodeBase64("VC-CA") + "\ncontexts: []\nusers: []\n";
  Create(kSecrets, "team", argo::testing::Secret("team", "vc-vc1", json::object{{"config", vc_kubeconfig}}));
  // This label is what makes a Secret a cluster entry for Argo CD.
  const json::object cluster_label{{"argocd.argoproj.io/secret-type", "cluster"}};
  Create(kSecrets, "argocd", argo::testing::Secret("argocd", "c-vc", json::object{{"name", "vc1"}, {"server", "https://vc1.team"}}, cluster_label));
  Create(kSecrets, "argocd", argo::testing::Secret("argocd", "c-prod", json::object{{"name", "prod"}, {"server", "https://prod.example"}}, cluster_label));
  Create(kSecrets, "argocd", argo::testing::Secret("argocd", "c-self", json::object{{"name", "in-cluster"}, {"server", "https://kubernetes.default.svc"}}, cluster_label));
  // The last argument lists the known virtual clusters as namespace and name; for "vc1" in "team"
  // the kubeconfig is in the Secret "vc-vc1".
  auto [map, st] = argo::BuildDestinationMap(Context::Background(), Typed(), "argocd", {{"team", "vc1"}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(map.by_name.at("vc1").kind, "vcluster");
  EXPECT_EQ(map.by_name.at("vc1").vcluster, (argo::VClusterRef{"team", "vc1"}));
  // Neither this cluster's address nor a known virtual cluster, so it counts as external.
  EXPECT_EQ(map.by_name.at("prod").kind, "external");
  EXPECT_EQ(map.by_name.at("in-cluster").kind, "local");
  // The key carries the default port 443, while the entry keeps the address as the Secret wrote
  // it. Lookups by server therefore have to use the form with the port.
  EXPECT_EQ(map.by_server.at("https://vc1.team:443").server, "https://vc1.team");
}

TEST_F(RealDeliveryTest, CrossplaneCheckAndTraces) {
  const std::string dir = GetDeliveryModules().crossplane_dir + "/cluster/crds/";
  // Crossplane's own definition is needed so that the server accepts the XRD created next.
  InstallDefinitions(dir + "apiextensions.crossplane.io_compositeresourcedefinitions.yaml",
                     {"apiextensions.crossplane.io", "v1", "compositeresourcedefinitions"});
  // The XRD names the group and plural of the composite. The definition of xdatabases is made by
  // hand below and carries no mark of its own, so the check has to find it through this object.
  Create({"apiextensions.crossplane.io", "v1", "compositeresourcedefinitions"}, "",
         json::parse(R"({"apiVersion":"apiextensions.crossplane.io/v1","kind":"CompositeResourceDefinition",
             "metadata":{"name":"xdatabases.db.example.org"},
             "spec":{"group":"db.example.org","names":{"kind":"XDatabase","plural":"xdatabases"},
                     "versions":[{"name":"v1","served":true,"referenceable":true}]}})"));
  using argo::testing::Crd;
  InstallSmallDefinition(Crd("db.example.org", "databases", "Database", "Namespaced", {}, "v1"));
  InstallSmallDefinition(Crd("db.example.org", "xdatabases", "XDatabase", "Namespaced", {}, "v1"));
  // The label crossplane.io/managed on the definition marks the kind as managed. "Policy" is
  // chosen for its plural, which is not formed by adding an "s".
  InstallSmallDefinition(Crd("iam.example.org", "policies", "Policy", "Namespaced",
                             json::object{{"labels", json::object{{"crossplane.io/managed", "true"}}}}, "v1"));
  // Same shape as the others but without a mark or an XRD, as the counterexample for the check.
  InstallSmallDefinition(Crd("s3.example.org", "buckets", "Bucket", "Namespaced", {}, "v1"));
  InstallSmallDefinition(Crd("db.example.org", "links", "Link", "Namespaced", {}, "v1"));
  CreateNamespace("data");

  auto cache = cache::New(std::chrono::minutes(5), cache::Duration(0));
  // The handler is built from just the cluster access and a cache, and the routes run in an engine
  // within the test, without a listening server.
  auto handler = api::Handler::FromParts({.k8s = access_, .cache = cache});
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1"));
  auto check = [&](const std::string& gvk) {
    return api::testing::Serve(engine, "GET", "/api/v1/cluster/crossplane/check/" + gvk + "?cluster=real").body;
  };
  // This test installs no definition for providers, so the group name has to be enough.
  EXPECT_EQ(check("pkg.crossplane.io/v1/providers"), R"({"isCrossplane":true})");
  EXPECT_EQ(check("db.example.org/v1/xdatabases"), R"({"isCrossplane":true})");   // the XRD
  EXPECT_EQ(check("iam.example.org/v1/policies"), R"({"isCrossplane":true})");     // marked definition
  // The last part of the path may be a kind, as here, or a plural as in the lines above.
  EXPECT_EQ(check("s3.example.org/v1/Bucket"), R"({"isCrossplane":false})");
  // "_" stands for the core group, whose name is empty and could not be a path segment.
  EXPECT_EQ(check("_/v1/pods"), R"({"isCrossplane":false})");

  // The reference has no namespace, so a trace must look for the child in the namespace of its
  // parent.
  auto ref = [](const std::string& api, const std::string& kind, const std::string& name) {
    return json::object{{"apiVersion", api}, {"kind", kind}, {"name", name}};
  };
  auto obj = [](const std::string& api, const std::string& kind, const std::string& name, json::object spec,
                const char* conditions) {
    json::object o{{"apiVersion", api}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", "data"}}},
                   {"spec", std::move(spec)}};
    // Without conditions no status is written at all.
    if (conditions) o["status"] = json::object{{"conditions", json::parse(conditions)}};
    return o;
  };
  const kube::GroupVersionResource claims{"db.example.org", "v1", "databases"}, xrs{"db.example.org", "v1", "xdatabases"},
      policies{"iam.example.org", "v1", "policies"}, buckets{"s3.example.org", "v1", "buckets"},
      links{"db.example.org", "v1", "links"};
  // A claim points to its one composite through spec.resourceRef, with Ready listed before Synced.
  Create(claims, "data", obj("db.example.org/v1", "Database", "orders",
                             json::object{{"resourceRef", ref("db.example.org/v1", "XDatabase", "orders-x")}},
                             R"([{"type":"Ready","status":"True","reason":"Available"},{"type":"Synced","status":"True","reason":"ReconcileSuccess"}])"));
  // A composite lists its resources under spec.crossplane.resourceRefs. The third one is not
  // created. Synced comes before Ready here, the other way round from the claim.
  Create(xrs, "data", obj("db.example.org/v1", "XDatabase", "orders-x",
                          json::object{{"crossplane", {{"resourceRefs", json::array{
                              ref("iam.example.org/v1", "Policy", "read"), ref("s3.example.org/v1", "Bucket", "b1"),
                              ref("s3.example.org/v1", "Bucket", "missing")}}}}},
                          R"([{"type":"Synced","status":"True","reason":"ReconcileSuccess"},{"type":"Ready","status":"True","reason":"Available"}])"));
  // Both conditions are false, each with its own reason and message, to show which of the two is
  // reported.
  Create(policies, "data", obj("iam.example.org/v1", "Policy", "read", {},
                               R"([{"type":"Ready","status":"False","reason":"Creating","message":"wait"},{"type":"Synced","status":"False","reason":"ReconcileError","message":"boom"}])"));
  // b1 points back at the composite: the cycle is cut.
  Create(buckets, "data", obj("s3.example.org/v1", "Bucket", "b1",
                              json::object{{"resourceRef", ref("db.example.org/v1", "XDatabase", "orders-x")}},
                              R"([{"type":"Ready","status":"True"},{"type":"Synced","status":"False"}])"));
  // l0 to l12 each point to the next, and l12 to an l13 that does not exist. The chain is 12 steps
  // long, more than a trace follows.
  for (int i = 0; i < 13; ++i) {
    Create(links, "data", obj("db.example.org/v1", "Link", fmt::format("l{}", i),
                              json::object{{"resourceRef", ref("db.example.org/v1", "Link", fmt::format("l{}", i + 1))}},
                              R"([{"type":"Ready","status":"True"}])"));
  }

  auto trace = [&](const std::string& path) {
    api::testing::Reply r = api::testing::Serve(engine, "GET", "/api/v1/cluster/crossplane/trace/" + path + "?cluster=real");
    EXPECT_EQ(r.status, 200) << r.body;
    return api::testing::Json(r.body).at("trace");
  };
  json::value root = trace("db.example.org/v1/Database/data/orders");
  // The claim and its composite have the same two true conditions in opposite order. Each status
  // is the reason of the condition listed first: Available here, ReconcileSuccess below.
  EXPECT_EQ(root.at("status"), "Available");
  const json::value& xr = root.at("children").at(0);
  EXPECT_EQ(xr.at("name"), "orders-x");      // followed in the claim's namespace
  EXPECT_EQ(xr.at("status"), "ReconcileSuccess");
  const json::array& managed = xr.at("children").as_array();
  ASSERT_EQ(managed.size(), 2u) << xr;          // the missing bucket is left out
  // The composite refers to the Policy first, yet the Bucket comes first in the trace, so children
  // do not keep the order of the references.
  EXPECT_EQ(managed[0].at("kind"), "Bucket");
  // Synced is false and has no reason, so a word is supplied for it, even though Ready is true.
  EXPECT_EQ(managed[0].at("status"), "OutOfSync");
  EXPECT_FALSE(managed[0].as_object().contains("children")) << "the cycle back to the composite was followed";
  EXPECT_EQ(managed[1].at("kind"), "Policy");   // policies, through discovery
  // A failed Synced takes precedence over the failed Ready listed before it, and the message comes
  // from the same condition, "boom" and not "wait".
  EXPECT_EQ(managed[1].at("status"), "ReconcileError");
  EXPECT_EQ(managed[1].at("message"), "boom");

  // The path takes the plural here, where the trace above gave the kind.
  json::value chain = trace("db.example.org/v1/links/data/l0");
  int depth = 0;
  // Counts the steps down through first children until a node has no "children" key.
  for (const json::value* n = &chain; n->as_object().contains("children"); n = &n->at("children").at(0)) ++depth;
  // The data would allow 12 steps, so 10 is the limit of the trace and not the end of the chain:
  // l0 down to l10, 11 nodes.
  EXPECT_EQ(depth, 10);

  // A missing root fails the request, unlike a missing child, which is just left out of the trace.
  api::testing::Reply none = api::testing::Serve(engine, "GET", "/api/v1/cluster/crossplane/trace/db.example.org/v1/Database/data/none?cluster=real");
  EXPECT_EQ(none.status, 500);
  EXPECT_THAT(none.body, HasSubstr("failed to get resource: "));
}

}  // namespace
}  // namespace halcyra::testing
