// Namespaces, resource counts, create and update, pod logs and the
// Crossplane queries of the cluster access object, against the fake API
// server (and, for create and update, checked with the real kubectl).
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_client_util.h"
#include "k8s/cluster_client.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeCluster;

// The single data entry is named "key" because the kubectl checks read it back through
// {.data.key}.
json::value ConfigMap(const std::string& ns, const std::string& name, const std::string& value) {
  return json::object{{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", json::object{{"name", name}, {"namespace", ns}}},
                      {"data", json::object{{"key", value}}}};
}

TEST(ListNamespaces, InTheServersOrder) {
  FakeCluster c;
  auto names = c.access->ListNamespaces(c.context);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_THAT(*names, ElementsAre("default", "kube-node-lease", "kube-public", "kube-system"));

  // Without its default objects the server has no namespaces, and that must be an empty list with
  // success rather than an error.
  fake::FakeOptions none;
  none.default_objects = false;
  FakeCluster empty(none);
  auto nothing = empty.access->ListNamespaces(empty.context);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_TRUE(nothing->empty());
}

TEST(ListNamespaces, Failures) {
  FakeCluster c;
  // The context lookup fails before a request is made, so the message lacks the "failed to list
  // namespaces" prefix that the refused connection gets below.
  auto unknown = c.access->ListNamespaces("other");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "context other not found in any kubeconfig");  // unwrapped

  ASSERT_TRUE(c.server.SetRefuseConnections(true));
  auto refused = c.access->ListNamespaces(c.context);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("failed to list namespaces: Get \""));
  EXPECT_THAT(refused.error().message(), HasSubstr("connect: connection refused"));
}

TEST(GetResourceCount, EveryBranchOfTheCount) {
  fake::FakeOptions opts;
  // Large enough to tell the branches apart: a count that trusted a one-item page would give 1,
  // and one that added the page to a full second list would give 43.
  opts.shape.nodes = 42;
  FakeCluster c(opts);
  const std::string nodes_path = "/api/v1/nodes";
  struct Case {
    std::string name;
    fake::ListZeroMode mode;
    bool omit_remaining;
    kube::GroupVersionResource gvr;
    int64_t want;
    uint64_t requests;  // lists sent
  };
  for (const auto& k : std::vector<Case>{
           // One item and the remaining count: 1 + 41.
           {"remaining count", fake::ListZeroMode::kHonorLimit, false, kube::resources::kNodes, 42, 1},
           // The server ignored the limit and answered in one piece.
           {"limit ignored", fake::ListZeroMode::kIgnoreLimit, false, kube::resources::kNodes, 42, 1},
           // A continue token without a remaining count: list everything.
           {"second list", fake::ListZeroMode::kHonorLimit, true, kube::resources::kNodes, 42, 2},
           // Nothing there: no second request.
           {"empty", fake::ListZeroMode::kHonorLimit, true, kube::resources::kPersistentVolumes, 0, 1},
       }) {
    SCOPED_TRACE(k.name);
    c.server.SetListZeroMode(k.mode);
    c.server.SetOmitRemainingItemCount(k.omit_remaining);
    // The counter is read per path, so requests the client makes elsewhere can't disturb the
    // expected number of lists.
    std::string path = k.gvr == kube::resources::kNodes ? nodes_path : "/api/v1/persistentvolumes";
    // All cases share one server and its counters keep growing, so only the difference from this
    // value belongs to the current case.
    uint64_t before = c.server.RequestsTo(path);
    auto count = c.access->GetResourceCount(Context::Background(), c.context, k.gvr);
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, k.want);
    EXPECT_EQ(c.server.RequestsTo(path) - before, k.requests);
  }
}

TEST(GetResourceCount, TheDeadlineBoundsBothListsAndFailures) {
  ClusterClient::Timeouts timeouts;
  // The caller's background context has no deadline of its own, so the timeout seen below can come
  // only from this setting. 200 ms against a delay of 3000 ms leaves a wide margin.
  timeouts.resource_count = std::chrono::milliseconds(200);
  FakeCluster c({}, "fake", timeouts);
  fake::Fault slow;
  slow.path_prefix = "/api/v1/namespaces";
  slow.latency_ms = 3000;
  c.server.InjectFault(slow);
  auto count = c.access->GetResourceCount(Context::Background(), c.context, kube::resources::kNamespaces);
  ASSERT_FALSE(count);
  EXPECT_THAT(count.error().message(), StartsWith("failed to count resources: "));
  EXPECT_THAT(count.error().message(), HasSubstr("context deadline exceeded"));
  c.server.ClearFaults();

  // The lookup error is passed on without the "failed to count resources" prefix, as it is for
  // namespaces.
  auto unknown = c.access->GetResourceCount(Context::Background(), "other", kube::resources::kNodes);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "context other not found in any kubeconfig");
}

TEST(CreateAndUpdate, ReachTheServerAndKubectlSeesThem) {
  FakeCluster c;
  const auto& cms = kube::resources::kConfigMaps;
  auto created = c.access->CreateResource(Context::Background(), c.context, cms, "default", "settings",
                                          ConfigMap("default", "settings", "one"));
  ASSERT_TRUE(created) << created.error().message();
  // The version is assigned by the server, so a value here shows that the returned object is the
  // stored one and not an echo of the input. The update below relies on it.
  EXPECT_FALSE(created->at("metadata").at("resourceVersion").as_string().empty());
  // kubectl reads through the same kubeconfig but with its own client, so the check doesn't depend
  // on the code under test.
  auto seen = testutil::Kubectl(c.kubeconfig, c.home.path(),
                                {"get", "configmap", "settings", "-n", "default", "-o", "jsonpath={.data.key}"});
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(*seen, "one");

  // A second create is refused by the server.
  auto again = c.access->CreateResource(Context::Background(), c.context, cms, "default", "settings",
                                        ConfigMap("default", "settings", "one"));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), StartsWith("failed to create resource: "));
  EXPECT_TRUE(kube::IsAlreadyExists(again.error()));

  // Update replaces the object; with a stale resourceVersion it conflicts.
  json::value changed = *created;
  changed.at("data").as_object()["key"] = "two";
  auto updated = c.access->UpdateResource(Context::Background(), c.context, cms, "default", "settings", changed);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->at("data").at("key"), "two");
  auto stale = c.access->UpdateResource(Context::Background(), c.context, cms, "default", "settings", changed);
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().message(), StartsWith("failed to update resource: "));
  EXPECT_TRUE(kube::IsConflict(stale.error()));

  // Update of a missing object creates it.
  auto made = c.access->UpdateResource(Context::Background(), c.context, cms, "kube-public", "fresh",
                                       ConfigMap("kube-public", "fresh", "new"));
  ASSERT_TRUE(made) << made.error().message();
  seen = testutil::Kubectl(c.kubeconfig, c.home.path(), {"get", "configmaps", "-A", "-o", "name"});
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_THAT(*seen, HasSubstr("configmap/fresh"));
  EXPECT_THAT(*seen, HasSubstr("configmap/settings"));
  seen = testutil::Kubectl(c.kubeconfig, c.home.path(),
                           {"get", "configmap", "settings", "-n", "default", "-o", "jsonpath={.data.key}"});
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "two");
}

TEST(CreateAndUpdate, Failures) {
  FakeCluster c;
  const auto& cms = kube::resources::kConfigMaps;
  // Missing, then refused: the create's error is reported.
  auto bad = ConfigMap("nowhere", "x", "v");
  auto refused = c.access->UpdateResource(Context::Background(), c.context, cms, "nowhere", "x", bad);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("failed to create resource: "));
  EXPECT_THAT(refused.error().message(), HasSubstr("nowhere"));

  // An empty namespace addresses the cluster-scoped handle, whatever the kind.
  auto unscoped = c.access->CreateResource(Context::Background(), c.context, cms, "", "x", ConfigMap("", "x", "v"));
  ASSERT_FALSE(unscoped);
  EXPECT_THAT(unscoped.error().message(), StartsWith("failed to create resource: "));
  auto ns = c.access->CreateResource(Context::Background(), c.context, kube::resources::kNamespaces, "", "team-a",
                                     json::object{{"apiVersion", "v1"},
                                                  {"kind", "Namespace"},
                                                  {"metadata", json::object{{"name", "team-a"}}}});
  ASSERT_TRUE(ns) << ns.error().message();

  auto no_client = c.access->CreateResource(Context::Background(), "ghost", cms, "default", "x", bad);
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().message(),
            "failed to get dynamic client for cluster ghost: context ghost not found in any kubeconfig");
  auto no_client2 = c.access->UpdateResource(Context::Background(), "ghost", cms, "default", "x", bad);
  ASSERT_FALSE(no_client2);
  // Both calls get their client first, so a bad context gives the same text whichever operation
  // was asked for.
  EXPECT_EQ(no_client2.error().message(), no_client.error().message());
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Both ends are included, so Lines(201, 1200) is 1000 lines, and each line ends with a newline as
// log text does.
std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("line {}\n", i);
  return out;
}

TEST(GetPodLogs, TailLinesAndContainers) {
  fake::FakeOptions opts;
  // The pod demo/two-containers is not created in this test; the fixtures have to supply it, with
  // its containers, before logs can be attached.
  opts.fixtures_dir = fake::DefaultFixturesDir();
  FakeCluster c(opts);
  // 1200 lines exceed the default tail of 1000, so a default that was not applied would show up as
  // a longer text.
  c.server.AppendLog("demo", "two-containers", "app", Lines(1, 1200));
  c.server.AppendLog("demo", "two-containers", "sidecar", "sidecar says hi\n");
  auto logs = [&](const std::string& container, const std::string& tail) {
    return c.access->GetPodLogs(Context::Background(), c.context, "demo", "two-containers", container, tail);
  };
  struct Case {
    std::string tail;
    std::string want;
  };
  // An empty tail means the last 1000 lines, 201 to 1200, and "50" means 1151 to 1200. Zero, a
  // negative number, text, a number with trailing text and one too large for 64 bits all drop the
  // limit and return the whole log instead of failing.
  for (const auto& k : std::vector<Case>{{"", Lines(201, 1200)},
                                         {"50", Lines(1151, 1200)},
                                         {"0", Lines(1, 1200)},
                                         {"-5", Lines(1, 1200)},
                                         {"ten", Lines(1, 1200)},
                                         {"5x", Lines(1, 1200)},
                                         {"99999999999999999999", Lines(1, 1200)}}) {
    auto text = logs("", k.tail);  // no container: the first one, app
    ASSERT_TRUE(text) << k.tail << ": " << text.error().message();
    EXPECT_EQ(*text, k.want) << "tail " << k.tail;
  }
  auto sidecar = logs("sidecar", "");
  ASSERT_TRUE(sidecar) << sidecar.error().message();
  EXPECT_EQ(*sidecar, "sidecar says hi\n");

  // The pod is found here and the log request itself fails, while an unknown pod below fails one
  // step earlier. The prefix tells a caller which of the two steps went wrong.
  auto no_container = logs("nope", "");
  ASSERT_FALSE(no_container);
  EXPECT_THAT(no_container.error().message(), StartsWith("failed to get pod logs: "));
  auto no_pod = c.access->GetPodLogs(Context::Background(), c.context, "demo", "ghost", "", "");
  ASSERT_FALSE(no_pod);
  EXPECT_THAT(no_pod.error().message(), StartsWith("failed to get pod: "));
  EXPECT_TRUE(kube::IsNotFound(no_pod.error()));
  auto no_cluster = c.access->GetPodLogs(Context::Background(), "ghost", "demo", "two-containers", "", "");
  ASSERT_FALSE(no_cluster);
  EXPECT_EQ(no_cluster.error().message(),
            "failed to get client for cluster ghost: context ghost not found in any kubeconfig");
}

// Kubernetes requires the name of a definition to be the plural, a dot and the group, so it is
// derived here. IsCrossplaneResource looks definitions up by such names, as in widgets.acme.io.
json::value Crd(const std::string& group, const std::string& plural, const std::string& kind, const std::string& scope,
                json::object metadata_extra = {}) {
  json::object metadata{{"name", plural + "." + group}};
  // Extra metadata is merged after the name, so a "name" key passed in would replace the derived
  // one.
  for (const auto& kv : metadata_extra) metadata[kv.key()] = kv.value();
  // Keeping unknown fields lets objects of the new type hold any spec without listing its fields
  // here; otherwise the server could drop what Xrd() puts there.
  json::object schema{{"openAPIV3Schema", json::object{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}};
  json::object version{{"name", "v1"}, {"served", true}, {"storage", true}, {"schema", schema}};
  json::object names{{"plural", plural}, {"singular", Lower(kind)}, {"kind", kind}};
  json::object spec{{"group", group}, {"scope", scope}, {"names", names}, {"versions", json::array{version}}};
  return json::object{{"apiVersion", "apiextensions.k8s.io/v1"},
                      {"kind", "CustomResourceDefinition"},
                      {"metadata", metadata},
                      {"spec", spec}};
}

// The spec is taken as given, so tests can pass incomplete definitions on purpose.
json::value Xrd(const std::string& name, json::object spec) {
  return json::object{{"apiVersion", "apiextensions.crossplane.io/v1"},
                      {"kind", "CompositeResourceDefinition"},
                      {"metadata", json::object{{"name", name}}},
                      {"spec", std::move(spec)}};
}

TEST(Crossplane, DefinitionsAndTheResourceCheck) {
  FakeCluster c;
  // ASSERT_TRUE leaves only this lambda, not the test, and it needs a void return to compile.
  // After a failed creation the test therefore runs on, and later checks can fail as a
  // consequence.
  auto create = [&](const kube::GroupVersionResource& gvr, const json::value& obj) {
    auto r = c.access->CreateResource(Context::Background(), c.context, gvr, "", "", obj);
    ASSERT_TRUE(r) << r.error().message();
  };
  // Without Crossplane: an empty list, no error.
  auto none = c.access->GetCrossplaneXRDs(c.context);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(c.access->IsCrossplaneResource(c.context, "example.org", "v1", "things"));

  // This makes the server know the type of the definitions created next, so it has to come first.
  // Before it, the list above has no such resource to read.
  create(kube::resources::kCustomResourceDefinitions,
         Crd("apiextensions.crossplane.io", "compositeresourcedefinitions", "CompositeResourceDefinition", "Cluster"));
  const kube::GroupVersionResource xrds{"apiextensions.crossplane.io", "v1", "compositeresourcedefinitions"};
  // Three version entries give two results: v2 is listed although it is not served, and "junk" is
  // skipped because it is not an object.
  create(xrds, Xrd("xdatabases.example.org",
                   json::object{{"group", "example.org"},
                                {"names", json::object{{"kind", "XDatabase"}, {"plural", "xdatabases"}}},
                                {"versions", json::array{json::object{{"name", "v1"}, {"served", true}},
                                                         json::object{{"name", "v2"}, {"served", false}}, "junk"}}}));
  // Without a plural there is no resource name to report, so this definition adds nothing and the
  // list stays at two entries.
  create(xrds, Xrd("xnoplural.example.org",
                   json::object{{"group", "example.org"},
                                {"names", json::object{{"kind", "XNoPlural"}}},
                                {"versions", json::array{json::object{{"name", "v1"}}}}}));
  auto list = c.access->GetCrossplaneXRDs(c.context);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Each version becomes its own flat entry that repeats the group, kind and plural.
    // "namespaced" is true although the spec says nothing about scope.
    EXPECT_EQ((*list)[i],
              (json::object{{"group", "example.org"},
                            {"version", i == 0 ? "v1" : "v2"},
                            {"kind", "XDatabase"},
                            {"plural", "xdatabases"},
                            {"namespaced", true}}));
  }

  // Definitions of other tools that Crossplane manages or annotates.
  create(kube::resources::kCustomResourceDefinitions,
         Crd("acme.io", "widgets", "Widget", "Namespaced",
             json::object{{"labels", json::object{{"crossplane.io/managed", ""}}}}));
  // The match is on part of an annotation key, so a vendor's own prefix around crossplane.io is
  // enough. In the label above the value is empty, which shows that the key alone decides.
  create(kube::resources::kCustomResourceDefinitions,
         Crd("vendor.io", "gears", "Gear", "Namespaced",
             json::object{{"annotations", json::object{{"meta.vendor.crossplane.io/owner", "x"}}}}));
  create(kube::resources::kCustomResourceDefinitions,
         Crd("rules.io", "policies", "Policy", "Namespaced",
             json::object{{"labels", json::object{{"crossplane.io/managed", "true"}}}}));
  create(kube::resources::kCustomResourceDefinitions, Crd("plain.io", "boxes", "Box", "Namespaced"));

  // The total over all paths is used here, since the groups ending in .crossplane.io must be
  // recognised from their name with no request of any kind.
  uint64_t before = c.server.counters().requests;
  EXPECT_TRUE(c.access->IsCrossplaneResource(c.context, "pkg.crossplane.io", "v1", "providers"));
  EXPECT_TRUE(c.access->IsCrossplaneResource(c.context, "secrets.crossplane.io", "v1", "x"));
  EXPECT_EQ(c.server.counters().requests, before) << "a Crossplane group asked the cluster";

  struct Case {
    std::string group, version, kind;
    bool want;
  };
  // The third column may be a kind or a plural: it is lowercased and given an "s" if it has none,
  // so Widget and widgets both reach widgets.acme.io. Irregular plurals miss: Policy becomes
  // policys, so the labelled policies.rules.io is not found. For XRD entries the version must
  // match too, hence v2 is true and v3 false.
  for (const auto& k : std::vector<Case>{
           {"example.org", "v2", "xdatabases", true},  // an XRD entry
           {"example.org", "v3", "xdatabases", false},
           {"acme.io", "v1", "Widget", true},          // widgets.acme.io, labelled
           {"acme.io", "v1", "widgets", true},
           {"vendor.io", "v1", "Gear", true},          // a key that contains crossplane.io
           {"rules.io", "v1", "Policy", false},        // asks for policys.rules.io
           {"plain.io", "v1", "Box", false},           // boxs.plain.io does not exist
           {"plain.io", "v1", "boxes", false},         // exists, but neither label nor annotation
       }) {
    EXPECT_EQ(c.access->IsCrossplaneResource(c.context, k.group, k.version, k.kind), k.want)
        << k.group << "/" << k.version << " " << k.kind;
  }

  // The check returns a plain bool, so an unknown context reads as false; GetCrossplaneXRDs
  // reports the same condition as an error.
  EXPECT_FALSE(c.access->IsCrossplaneResource("ghost", "acme.io", "v1", "Widget"));
  auto ghost = c.access->GetCrossplaneXRDs("ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "failed to get dynamic client: context ghost not found in any kubeconfig");
  fake::Fault broken;
  // The prefix covers the XRD list but not the ordinary definitions under apiextensions.k8s.io, so
  // only the first of the two lookups breaks.
  broken.path_prefix = "/apis/apiextensions.crossplane.io/";
  broken.status = 500;
  broken.message = "etcd is sad";
  c.server.InjectFault(broken);
  auto failed = c.access->GetCrossplaneXRDs(c.context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to list XRDs: etcd is sad");
  // This version is in the XRD list while the list can be read. With the list failing, the
  // definition lookup is all that remains, and no xdatabases.example.org definition was created,
  // so the answer turns to false without an error.
  EXPECT_FALSE(c.access->IsCrossplaneResource(c.context, "example.org", "v1", "xdatabases"));
}

}  // namespace
}  // namespace halcyra::k8s
