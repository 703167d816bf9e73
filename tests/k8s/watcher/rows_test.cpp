// List rows: the common keys, the builder chosen by group and resource, the
// generic fallback, the typed Pod row and its presimplified list, and the
// minimal rows of quick first pages (built from objects and cut from rows).
// The rows of every kind from real manifests are in rows_kinds_test.cpp.
#include "k8s/watcher/rows.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace halcyra::watcher {
namespace {

namespace json = boost::json;

// Malformed text makes json::parse throw, so a typo in a literal ends the test with an exception
// instead of comparing against a half-read value. The result lives in default storage, apart from
// the arenas used below.
json::value J(std::string_view text) { return json::parse(text); }
// Wraps a row so that it can be compared with a parsed document. Equality of JSON objects ignores
// the order of keys, so comparisons made through this helper say nothing about order; the
// MinimalRowOf test checks that separately.
json::value AsValue(const SimplifiedItem& row) { return json::value(row); }

// One input and the complete row it must give. Because the whole row is compared, a key too many
// fails a case just as a missing key or a wrong value does.
struct RowCase {
  std::string name;
  std::string group, resource;
  std::string object;    // JSON
  std::string expected;  // the whole row, JSON
};

// Builds each object through Simplify with the version fixed at "v1". The checks are EXPECT and
// not ASSERT, so one failing case does not hide those after it, and the trace names the case that
// failed.
void ExpectRows(const std::vector<RowCase>& cases) {
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsValue(Simplify(J(c.object), c.group, "v1", c.resource)), J(c.expected));
  }
}

// Simplify copies what it finds without normalizing it: the creation time keeps its +02:00 offset,
// where the typed row further down turns it into UTC. The rules for gaps differ by key: a null
// name is dropped, null labels stay null, a missing kind becomes the resource name and a missing
// apiVersion an empty text. Input that is no object still gets a row, and the builder still
// follows from the arguments, which is why the array passed as configmaps ends with a dataCount of
// 0.
TEST(Simplify, CommonKeys) {
  ExpectRows({
      {"identity, times, maps and lists copied as they are", "example.com", "widgets",
       R"({"kind":"Widget","apiVersion":"example.com/v1","metadata":{"name":"w","namespace":"ns","uid":"u1",
           "creationTimestamp":"2024-05-01T10:00:00+02:00","deletionTimestamp":"2024-05-02T00:00:00Z",
           "labels":{"a":"1"},"annotations":{"n":"x"},"ownerReferences":[{"kind":"Thing","name":"t"}],
           "resourceVersion":"42","generation":3},"spec":{"size":1}})",
       R"({"name":"w","namespace":"ns","uid":"u1","creationTimestamp":"2024-05-01T10:00:00+02:00",
           "deletionTimestamp":"2024-05-02T00:00:00Z","labels":{"a":"1"},"annotations":{"n":"x"},
           "ownerReferences":[{"kind":"Thing","name":"t"}],"resourceVersion":"42","kind":"Widget",
           "apiVersion":"example.com/v1"})"},
      {"null name left out, null labels copied as null", "example.com", "widgets",
       R"({"kind":"Widget","apiVersion":"v1","metadata":{"name":null,"labels":null}})",
       R"({"labels":null,"kind":"Widget","apiVersion":"v1"})"},
      {"missing kind: the resource name; missing apiVersion: empty", "", "pods", R"({"metadata":{"name":"p"}})",
       R"({"name":"p","kind":"pods","apiVersion":""})"},
      {"neither metadata nor status", "example.com", "widgets", R"({})", R"({"kind":"widgets","apiVersion":""})"},
      {"mistyped parts skipped", "example.com", "widgets",
       R"({"kind":7,"apiVersion":["v1"],"metadata":{"name":"w","resourceVersion":12},"status":"Ready"})",
       R"({"name":"w","kind":"widgets","apiVersion":""})"},
      {"empty resource version left out", "example.com", "widgets",
       R"({"kind":"Widget","apiVersion":"v1","metadata":{"name":"w","resourceVersion":""}})",
       R"({"name":"w","kind":"Widget","apiVersion":"v1"})"},
      {"metadata that is not an object", "example.com", "widgets", R"({"metadata":"w","kind":"Widget"})",
       R"({"kind":"Widget","apiVersion":""})"},
      {"not an object at all", "", "configmaps", R"([1,2])", R"({"kind":"configmaps","apiVersion":"","dataCount":0})"},
  });
}

TEST(Simplify, BuilderByGroupAndResource) {
  // The phase here serves as a marker: the generic row copies status.phase and the replicated row
  // does not, so "Odd" in a result tells which builder ran. The two replica counts differ so that
  // a swap shows: spec.replicas 3 becomes replicas, status.replicas 2 becomes statusReplicas.
  const std::string deployment =
      R"({"kind":"Deployment","apiVersion":"apps/v1","metadata":{"name":"d"},
          "spec":{"replicas":3},"status":{"replicas":2,"phase":"Odd"}})";
  ExpectRows({
      {"apps deployments: the replicated row", "apps", "deployments", deployment,
       R"({"name":"d","kind":"Deployment","apiVersion":"apps/v1","statusReplicas":2,"replicas":3})"},
      {"the same resource name in another group: generic", "example.com", "deployments", deployment,
       R"({"name":"d","kind":"Deployment","apiVersion":"apps/v1","phase":"Odd"})"},
      {"generic: phase and conditions when status holds them", "example.com", "widgets",
       R"({"kind":"W","status":{"phase":"Ready","conditions":[{"type":"Ok"}],"other":1}})",
       R"({"kind":"W","apiVersion":"","phase":"Ready","conditions":[{"type":"Ok"}]})"},
      {"roles are generic", "rbac.authorization.k8s.io", "roles",
       R"({"kind":"Role","rules":[{"verbs":["get"]}],"status":{"phase":"x"}})",
       R"({"kind":"Role","apiVersion":"","phase":"x"})"},
      {"network policies are generic", "networking.k8s.io", "networkpolicies",
       R"({"kind":"NetworkPolicy","spec":{"podSelector":{}}})", R"({"kind":"NetworkPolicy","apiVersion":""})"},
  });
  // The version takes no part in the choice.
  for (std::string version : {"v1", "v1beta2", ""}) {
    SCOPED_TRACE(version);
    // The generic row of this same object has no statusReplicas, as the second case above shows,
    // so finding the key is enough to prove that the apps builder was chosen.
    EXPECT_TRUE(Simplify(J(deployment), "apps", version, "deployments").contains("statusReplicas"));
  }
}

// Every registry key reaches its builder: one key of the kind's own that no
// other builder sets, from an object that holds the fields of every kind.
TEST(Simplify, EveryRegistryKey) {
  // Since one object feeds all the cases, a key missing from a row points to the wrong builder and
  // not to missing input. Only the presence of keys is checked, so the values need not make sense
  // together; handler, for one, stands both in spec and at the top level.
  const json::value everything = J(R"({
    "metadata":{"name":"x","annotations":{"deployment.kubernetes.io/revision":"4"}},
    "spec":{"taints":[],"holderIdentity":"h","signerName":"s","service":{},"minAvailable":1,"ingressClassName":"c",
            "controller":"k","gatewayClassName":"g","controllerName":"cn","hostnames":["a"],
            "persistentVolumeReclaimPolicy":"Retain","volumeName":"v","sessionAffinity":"None","selector":{},
            "completions":1,"schedule":"* * * * *","containers":[{"name":"c"}],"project":"p","description":"d",
            "handler":"runc"},
    "status":{"nodeInfo":{},"disruptionsAllowed":1,"numberReady":1,"startTime":"t","lastScheduleTime":"t",
              "readyReplicas":1,"containerStatuses":[],"sync":{"status":"Synced"},"phase":"Active",
              "conditions":[]},
    "involvedObject":{},"secrets":[],"webhooks":[],"value":1,"subjects":[],"roleRef":{},"subsets":[],
    "addressType":"IPv4","provisioner":"p","type":"Opaque","handler":"top"})");
  // A case passes only if its row has `key` and lacks `absent`. The second check catches a kind
  // that falls through to the generic row, or to a builder that happens to set the same key.
  struct KeyCase {
    std::string group, resource, key;
    // The object has status.conditions, and the generic row copies it even when it is an empty
    // list, so its absence rules that row out. Cases for which this default does not fit name
    // another key instead.
    std::string absent = "conditions";  // a key the generic row would have
  };
  // Roles, cluster roles and network policies have no builder of their own, so they turn the check
  // round: they expect the generic conditions and exclude roleRef, which tells a role from its
  // binding. The same resource name can stand under two groups, as events does, and each pair
  // needs its own case.
  const std::vector<KeyCase> cases = {
      {"argoproj.io", "applications", "healthStatus", "description"},
      {"argoproj.io", "applicationsets", "phase", "healthStatus"},
      {"argoproj.io", "appprojects", "description"},
      {"", "nodes", "nodeInfo", "phase"},
      {"", "namespaces", "phase"},
      {"", "events", "involvedObject"},
      {"events.k8s.io", "events", "involvedObject"},
      {"", "serviceaccounts", "secrets"},
      {"coordination.k8s.io", "leases", "holderIdentity"},
      {"node.k8s.io", "runtimeclasses", "handler"},
      {"certificates.k8s.io", "certificatesigningrequests", "signerName", "phase"},
      {"apiregistration.k8s.io", "apiservices", "service", "phase"},
      {"admissionregistration.k8s.io", "mutatingwebhookconfigurations", "webhooks"},
      {"admissionregistration.k8s.io", "validatingwebhookconfigurations", "webhooks"},
      {"policy", "poddisruptionbudgets", "disruptionsAllowed"},
      {"scheduling.k8s.io", "priorityclasses", "value"},
      {"rbac.authorization.k8s.io", "roles", "conditions", "roleRef"},
      {"rbac.authorization.k8s.io", "clusterroles", "conditions", "roleRef"},
      {"rbac.authorization.k8s.io", "rolebindings", "roleRef"},
      {"rbac.authorization.k8s.io", "clusterrolebindings", "roleRef"},
      {"", "services", "sessionAffinity", "phase"},
      {"", "endpoints", "subsets"},
      {"discovery.k8s.io", "endpointslices", "addressType"},
      {"networking.k8s.io", "ingresses", "ingressClassName"},
      {"networking.k8s.io", "ingressclasses", "controller"},
      {"networking.k8s.io", "networkpolicies", "conditions", "roleRef"},
      {"gateway.networking.k8s.io", "gateways", "gatewayClassName", "phase"},
      {"gateway.networking.k8s.io", "gatewayclasses", "controllerName", "phase"},
      {"gateway.networking.k8s.io", "httproutes", "hostnames"},
      {"gateway.networking.k8s.io", "grpcroutes", "hostnames"},
      {"", "pods", "restarts", "nodeInfo"},
      {"", "persistentvolumes", "persistentVolumeReclaimPolicy"},
      {"", "persistentvolumeclaims", "volumeName"},
      {"storage.k8s.io", "storageclasses", "provisioner"},
      {"", "configmaps", "dataCount"},
      {"", "secrets", "type"},
      {"apps", "deployments", "readyReplicas", "phase"},
      {"apps", "replicasets", "readyReplicas", "phase"},
      {"apps", "statefulsets", "readyReplicas", "phase"},
      {"apps", "daemonsets", "numberReady", "phase"},
      {"batch", "jobs", "startTime", "phase"},
      {"batch", "cronjobs", "lastScheduleTime"},
  };
  // The number is kept by hand. Adding or removing a case means changing it too, so a case cannot
  // drop out of the table by accident.
  ASSERT_EQ(cases.size(), 42u);
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.group + "/" + c.resource);
    SimplifiedItem row = Simplify(everything, c.group, "v1", c.resource);
    // The serialized row is printed only when the check fails, and shows which builder's keys came
    // out instead.
    EXPECT_TRUE(row.contains(c.key)) << json::serialize(row);
    EXPECT_FALSE(row.contains(c.absent)) << json::serialize(row);
  }
  // Outside the registry: the generic row.
  EXPECT_EQ(AsValue(Simplify(everything, "example.com", "v1", "gadgets")),
            J(R"({"name":"x","annotations":{"deployment.kubernetes.io/revision":"4"},"kind":"gadgets",
                  "apiVersion":"","phase":"Active","conditions":[]})"));
}

TEST(Simplify, RowsOwnTheirValues) {
  // A row outlives the list page it was built from and the rows built after
  // it on the same thread (they share one scratch arena while built).
  std::vector<std::unique_ptr<SimplifiedItem>> rows;
  // This object has neither ready nor restartCount. The unstructured row then gives ready as null,
  // leaves restartCount out of the container and still reports a sum of 0 in restarts. The typed
  // row would have filled in false and 0.
  const json::value expected = J(R"({"name":"p0","labels":{"app":"web"},"kind":"pods","apiVersion":"",
      "containerStatuses":[{"name":"c","state":{"running":{}},"ready":null}],"restarts":0})");
  {
    // Declared outside the loop, so the memory of all three pages stays valid until the block ends
    // and is then released at once. A row still pointing into it would be caught by the reads
    // after the block.
    json::monotonic_resource arena;
    for (int i = 0; i < 3; ++i) {
      json::value page = json::parse(
          R"({"metadata":{"name":"p)" + std::to_string(i) + R"(","labels":{"app":"web"}},
              "status":{"containerStatuses":[{"name":"c","state":{"running":{}}}]}})",
          &arena);
      // Rows are held by pointer so that growth of the vector moves only the pointers. The row
      // objects stay where they were built and keep their storage, which is what the test is
      // about.
      rows.push_back(std::make_unique<SimplifiedItem>(Simplify(page, "", "v1", "pods")));
      // A row that shared the page's resource would be left dangling with it, so the storage is
      // compared directly as well as by reading values later.
      EXPECT_NE(rows.back()->storage().get(), &arena);
    }
    // Typed and minimal rows, and a cut, take the same scratch arena.
    json::value pod = json::parse(R"({"metadata":{"name":"other"}})", &arena);
    // The optional is dereferenced without a check. That holds because the kind is kPod and the
    // input is an object; SimplifyTyped returns nothing for other kinds or for a null value.
    rows.push_back(std::make_unique<SimplifiedItem>(*SimplifyTyped(TypedKind::kPod, pod, "", "v1", "pods")));
    rows.push_back(std::make_unique<SimplifiedItem>(SimplifyUnstructuredMinimal(pod, "", "v1", "pods")));
    // Cuts the row pushed just before. The argument is evaluated before push_back changes the
    // vector, so rows.back() is still the minimal row here.
    rows.push_back(std::make_unique<SimplifiedItem>(MinimalRowOf(*rows.back())));
  }  // the page's arena is gone
  // The first row is the one compared in full because the most rows were built after it: had it
  // kept pointers into the scratch arena, the later builds would have had the chance to overwrite
  // them.
  EXPECT_EQ(json::value(*rows[0]), expected);
  EXPECT_EQ(rows[2]->at("name"), "p2");
  EXPECT_EQ(rows[3]->at("name"), "other");
  // Assigning a row to one of other storage copies it there.
  SimplifiedItem assigned;
  // The right side is a temporary, but its memory cannot simply be taken over, because the two
  // objects use different resources. The contents are copied into the storage that `assigned` was
  // created with.
  assigned = Simplify(J(R"({"metadata":{"name":"a"}})"), "", "v1", "pods");
  // A default storage_ptr refers to the default resource, so equal pointers mean that the target
  // kept its own storage and did not adopt the row's.
  EXPECT_EQ(assigned.storage().get(), json::storage_ptr().get());
  EXPECT_EQ(assigned.at("name"), "a");
}

TEST(Simplify, RowsMayBeCopiedOnAnyThread) {
  // A copy of a row takes the row's memory resource: copies made at once on
  // several threads (an encoder, the search feed) must neither race in it
  // nor leave their memory in the row.
  const SimplifiedItem row =
      Simplify(J(R"({"metadata":{"name":"p","labels":{"a":"b","c":"d"}},"status":{"phase":"Running",
                     "containerStatuses":[{"name":"c","restartCount":1,"state":{"running":{}}}]}})"),
               "", "v1", "pods");
  // Copied into default storage on purpose and before any thread starts: comparing against it then
  // takes nothing from the row's resource, so the only shared use of that resource is the copying
  // under test.
  const json::value expected(row, json::storage_ptr());
  std::vector<std::thread> threads;
  // The threads only count, and the main thread asserts once they are done. The counter is atomic
  // because all eight may increment it at the same time.
  std::atomic<int> mismatches{0};
  // Eight threads of 500 rounds make 4000 copies of the row, which overlap enough to give a race
  // in the resource a fair chance to show, above all under a thread sanitizer.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        json::value copy(row);  // in the row's storage
        // Copies the labels once more from the fresh copy, so that a nested object is allocated
        // and freed in each round too. The input has the labels a and c, hence the expected size
        // of 2.
        json::object nested = copy.at("labels").as_object();
        if (copy != expected || nested.size() != 2) ++mismatches;
      }
    });
  }
  // All threads must have ended before the counter and the row are read. The row is also a local
  // that they use by reference, so it may not go out of scope earlier.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // All the copies have been destroyed by now. If freeing them had touched memory that belongs to
  // the row, its values would no longer match.
  EXPECT_EQ(json::value(row), expected);
}

// CompactRow has to detach a row from the storage of the list around it, so that keeping one row
// does not keep the memory of the whole list.
TEST(CompactRow, TakesARowOutOfItsList) {
  json::value pod = J(R"({"metadata":{"name":"p","labels":{"a":"b"}},"status":{"phase":"Running"}})");
  json::value list = J(R"({"metadata":{"resourceVersion":"1"}})");
  // The same pod goes in twice, so both rows can be checked against one expected value.
  list.as_object()["items"] = json::array{pod, pod};
  std::optional<json::value> presimplified = TypedList(TypedKind::kPod, list, "", "v1", "pods");
  ASSERT_TRUE(presimplified);
  std::vector<std::unique_ptr<SimplifiedItem>> rows;
  for (const json::value& item : presimplified->at("items").as_array()) {
    // The argument is an item that already is a row, since TypedList has simplified it. CompactRow
    // only rehouses it and must not change its contents.
    rows.push_back(std::make_unique<SimplifiedItem>(CompactRow(item.as_object())));
    EXPECT_NE(rows.back()->storage().get(), item.storage().get());
  }
  // Has to be copied before the reset below and into default storage, or the expected value would
  // vanish together with the list.
  const json::value first(presimplified->at("items").at(0), json::storage_ptr());
  presimplified.reset();  // the list and its arena are gone
  for (const auto& row : rows) EXPECT_EQ(json::value(*row), first);
}

// A row of `n` entries: keys of every length from 1 up, text values of 0 to
// 40 characters (inline and on the heap), numbers, and a nested object and
// array every few entries.
json::object ShapedRow(int n) {
  json::object row;
  for (int i = 0; i < n; ++i) {
    // The length runs through 1 to 13 and the letter through a to z. The index is appended so that
    // keys never repeat and the row really has n entries: i = 0 gives "a0", i = 13 gives "n13",
    // and i = 25 gives thirteen times z followed by 25.
    std::string key(1 + i % 13, static_cast<char>('a' + i % 26));
    key += std::to_string(i);
    switch (i % 4) {
      // Index 0 gives an empty text and index 40 the longest one, 40 characters, so a row of 41
      // entries or more has both ends of the range.
      case 0: row[key] = std::string(i % 41, 'x'); break;
      case 1: row[key] = i * 1.5; break;
      // The inner text has 17 to 25 characters, and its key carries the index as well, so nested
      // keys and values need copying just as those at the top do.
      case 2: row[key] = json::object{{"k" + std::to_string(i), std::string(17 + i % 9, 'y')}, {"n", i}}; break;
      // The empty array and the empty object are there because a container without elements is an
      // edge case for code that lays out or copies nested values.
      default: row[key] = json::array{std::string(i % 29, 'z'), i, json::array{}, json::object{}}; break;
    }
  }
  return row;
}

// Each size goes through the same steps: compact, copy on another thread, change the copy, destroy
// the row, compare. The order matters, since the copy is changed while the row still exists and
// read when it no longer does.
TEST(CompactRow, EveryShapeKeepsItsValuesAndCopiesOutliveTheRow) {
  struct Case {
    const char* name;
    int entries;
  } cases[] = {
      {"empty", 0},
      {"one text", 1},
      {"a typical row", 40},
      {"larger than a scratch block", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object source = ShapedRow(c.entries);
    auto row = std::make_unique<SimplifiedItem>(CompactRow(source));
    EXPECT_EQ(*row, source);
    // A copy taken later, on another thread, in the row's memory resource:
    // its memory is its own, so it may grow and outlive the row.
    std::optional<SimplifiedItem> copy;
    // The thread is joined at once, so nothing runs in parallel here. What counts is that the copy
    // is made on a thread other than the one that built the row, and that the row's storage is
    // passed explicitly.
    std::thread([&] { copy.emplace(*row, row->storage()); }).join();
    // Erases up to three entries and adds a long text, so that the copy both frees and allocates.
    // An empty row loses nothing and only gains the new key; a row of one entry loses that one.
    auto change = [](SimplifiedItem& o) {
      std::vector<std::string> first;
      for (const auto& kv : o) {
        // The keys are saved as strings before anything is erased, because erasing invalidates the
        // iterators of the loop and the key views taken from them.
        if (first.size() < 3) first.emplace_back(kv.key());
      }
      for (const auto& key : first) o.erase(key);
      o["added"] = std::string(100, 'w');
    };
    change(*copy);
    row.reset();
    // The same change is applied to the untouched source. It picks keys by position, so the final
    // comparison also requires that the compacted row starts with the same three keys as the
    // source.
    SimplifiedItem expected = source;
    change(expected);
    EXPECT_EQ(*copy, expected);
  }
}

// Holds the inputs on which the typed row differs from a plain copy: a time with an offset, a time
// with a fraction of a second, an empty priorityClassName, a container status without ready or
// state, and images that rows do not carry.
const char* const kTypedPod = R"({
  "kind":"Pod","apiVersion":"v1",
  "metadata":{"name":"web-1","namespace":"shop","uid":"u-1","resourceVersion":"77",
              "creationTimestamp":"2024-03-01T12:00:00+02:00","deletionTimestamp":"2024-03-02T08:30:15.250Z",
              "labels":{"app":"web"},"annotations":{"note":"x"},
              "ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web","uid":"rs"}]},
  "spec":{"nodeName":"n1","serviceAccountName":"sa","priorityClassName":"",
          "containers":[{"name":"app","image":"nginx"},{"name":"side"}]},
  "status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}],
            "containerStatuses":[{"name":"app","ready":true,"restartCount":2,"state":{"running":{"startedAt":"t"}},"image":"nginx"},
                                 {"name":"side","restartCount":3}],
            "initContainerStatuses":[{"name":"init","ready":false,"restartCount":0,"state":{"terminated":{"exitCode":0}}}]}})";

TEST(SimplifyTyped, PodRow) {
  std::optional<SimplifiedItem> row = SimplifyTyped(TypedKind::kPod, J(kTypedPod), "", "v1", "pods");
  // Has to be an ASSERT: going on would dereference an empty optional.
  ASSERT_TRUE(row);
  EXPECT_EQ(AsValue(*row), J(R"({
    "name":"web-1","uid":"u-1","apiVersion":"v1","namespace":"shop",
    "creationTimestamp":"2024-03-01T10:00:00Z","deletionTimestamp":"2024-03-02T08:30:15Z",
    "labels":{"app":"web"},"annotations":{"note":"x"},
    "ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web","uid":"rs"}],
    "resourceVersion":"77","kind":"Pod","phase":"Running","conditions":[{"type":"Ready","status":"True"}],
    "containerStatuses":[{"name":"app","state":{"running":{"startedAt":"t"}},"ready":true,"restartCount":2},
                         {"name":"side","state":{},"ready":false,"restartCount":3}],
    "restarts":5,
    "initContainerStatuses":[{"name":"init","state":{"terminated":{"exitCode":0}},"ready":false,"restartCount":0}],
    "containers":[{"name":"app"},{"name":"side"}],"nodeName":"n1","serviceAccountName":"sa"})"));
}

TEST(SimplifyTyped, EmptyValuesLeftOut) {
  struct Case {
    std::string name, object, expected;
  };
  // Only name, uid and apiVersion stay when empty; kind falls back to the resource name, and other
  // empty values lose their key. The year 1 time counts as unset, just like null. An empty
  // containerStatuses also takes restarts with it, while one entry with an unreadable count gives
  // a restarts of 0. Wrong types are handled value by value: of the labels, the number under a is
  // dropped and b is kept.
  const std::vector<Case> cases = {
      {"a bare pod keeps name, uid and apiVersion", R"({"metadata":{}})",
       R"({"name":"","uid":"","apiVersion":"","kind":"pods"})"},
      {"empty texts, maps and lists", R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","namespace":"",
           "labels":{},"annotations":{},"ownerReferences":[],"resourceVersion":""},
           "spec":{"containers":[],"nodeName":""},"status":{"phase":"","conditions":[],"containerStatuses":[],
           "initContainerStatuses":[]}})",
       R"({"name":"p","uid":"","apiVersion":"v1","kind":"Pod"})"},
      {"unset and zero times", R"({"metadata":{"name":"p","creationTimestamp":null,
           "deletionTimestamp":"0001-01-01T00:00:00Z"}})",
       R"({"name":"p","uid":"","apiVersion":"","kind":"pods"})"},
      {"values of the wrong type read as unset", R"({"metadata":{"name":5,"labels":{"a":1,"b":"2"}},
           "status":{"phase":3,"containerStatuses":[{"name":"c","ready":"yes","restartCount":"4","state":"up"}]}})",
       R"({"name":"","uid":"","apiVersion":"","labels":{"b":"2"},"kind":"pods",
           "containerStatuses":[{"name":"c","state":{},"ready":false,"restartCount":0}],"restarts":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SimplifiedItem> row = SimplifyTyped(TypedKind::kPod, J(c.object), "", "v1", "pods");
    ASSERT_TRUE(row);
    EXPECT_EQ(AsValue(*row), J(c.expected));
  }
}

// Both the group and the resource decide: pods of another group and services of the core group are
// kOther, and for that kind SimplifyTyped returns nothing, even for JSON that would make a valid
// pod.
TEST(SimplifyTyped, OnlyTypedPods) {
  EXPECT_EQ(TypedKindOf("", "pods"), TypedKind::kPod);
  EXPECT_EQ(TypedKindOf("example.com", "pods"), TypedKind::kOther);
  EXPECT_EQ(TypedKindOf("", "services"), TypedKind::kOther);
  // The same JSON read through the dynamic client is unstructured.
  EXPECT_FALSE(SimplifyTyped(TypedKind::kOther, J(kTypedPod), "", "v1", "pods"));
  // A null value gives no row at all, whereas Simplify above still makes a row from input that is
  // not an object.
  EXPECT_FALSE(SimplifyTyped(TypedKind::kPod, json::value(), "", "v1", "pods"));
}

TEST(TypedList, PresimplifiedPodList) {
  const json::value pod = J(kTypedPod);
  json::value list = J(R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"900","continue":"c2"}})");
  // The number between the two pods is skipped without failing the list, so the result can have
  // fewer items than the input.
  list.as_object()["items"] = json::array{pod, 7, pod};
  std::optional<json::value> out = TypedList(TypedKind::kPod, list, "", "v1", "pods");
  ASSERT_TRUE(out);
  EXPECT_TRUE(IsPresimplified(*out));
  EXPECT_EQ(out->at("metadata"), J(R"({"resourceVersion":"900","continue":"c2"})"));
  const json::array& items = out->at("items").as_array();
  ASSERT_EQ(items.size(), 2u);  // the item that is no object is left out
  // Each item must equal the row that SimplifyTyped builds from the same pod, so the list and
  // single objects cannot drift apart in form.
  EXPECT_EQ(items[0], AsValue(*SimplifyTyped(TypedKind::kPod, pod, "", "v1", "pods")));
  // The list's own kind and apiVersion are not carried over.
  EXPECT_EQ(out->as_object().size(), 3u);  // marker, metadata, items

  std::optional<json::value> empty =
      TypedList(TypedKind::kPod, J(R"({"metadata":{"resourceVersion":"5"},"items":[]})"), "", "v1", "pods");
  ASSERT_TRUE(empty);
  // A missing continue token comes out as an empty text and not as a missing key, and a list
  // without items is still marked, so an empty result is also recognized as presimplified.
  EXPECT_EQ(*empty, J(R"({"__halcyra_presimplified":true,"metadata":{"resourceVersion":"5","continue":""},
                          "items":[]})"));
  EXPECT_FALSE(TypedList(TypedKind::kOther, list, "", "v1", "services"));
}

TEST(IsPresimplified, OnlyTheBooleanTrue) {
  struct Case {
    std::string list;
    bool expected;
  };
  // The marker must be the boolean itself: the text "true" does not count. A list that is not an
  // object gives false and does not throw.
  for (const Case& c : std::vector<Case>{{R"({"__halcyra_presimplified":true})", true},
                                         {R"({"__halcyra_presimplified":"true"})", false},
                                         {R"({"__halcyra_presimplified":false})", false},
                                         {R"({"kind":"PodList","items":[]})", false},
                                         {R"([true])", false}}) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(IsPresimplified(J(c.list)), c.expected);
  }
}

// The cut works on a finished row, so values are taken as they stand there, with the times already
// in UTC. Labels, annotations, owner references, conditions, nodeName and serviceAccountName go,
// while the container lists and restarts stay.
TEST(MinimalRowOf, KeepsTheMinimalKeys) {
  SimplifiedItem full = *SimplifyTyped(TypedKind::kPod, J(kTypedPod), "", "v1", "pods");
  EXPECT_EQ(AsValue(MinimalRowOf(full)), J(R"({
    "name":"web-1","namespace":"shop","uid":"u-1","creationTimestamp":"2024-03-01T10:00:00Z",
    "deletionTimestamp":"2024-03-02T08:30:15Z","resourceVersion":"77","kind":"Pod","apiVersion":"v1",
    "phase":"Running",
    "containerStatuses":[{"name":"app","state":{"running":{"startedAt":"t"}},"ready":true,"restartCount":2},
                         {"name":"side","state":{},"ready":false,"restartCount":3}],
    "restarts":5,
    "initContainerStatuses":[{"name":"init","state":{"terminated":{"exitCode":0}},"ready":false,"restartCount":0}],
    "containers":[{"name":"app"},{"name":"side"}]})"));
  // In the order of kMinimalItemKeys.
  std::vector<std::string> keys;
  // Comparing objects ignores order, so the first and the last key are read from the iteration
  // itself.
  for (const auto& entry : MinimalRowOf(full)) keys.emplace_back(entry.key());
  EXPECT_EQ(keys.front(), "name");
  EXPECT_EQ(keys.back(), "containers");

  // A key missing from the full row stays missing in the cut: there is no namespace here, neither
  // null nor empty. The empty uid is kept because the typed row has it.
  SimplifiedItem bare = *SimplifyTyped(TypedKind::kPod, J(R"({"metadata":{"name":"p"}})"), "", "v1", "pods");
  EXPECT_EQ(AsValue(MinimalRowOf(bare)), J(R"({"name":"p","uid":"","kind":"pods","apiVersion":""})"));
}

// Rows built straight from an object mark gaps differently from Simplify: with metadata present, a
// missing namespace, uid or creationTimestamp is null, a missing resourceVersion is empty, and a
// missing kind is empty instead of the resource name.
TEST(SimplifyUnstructuredMinimal, ByResource) {
  struct Case {
    std::string name, group, resource, object, expected;
  };
  // The pod case shows that init containers stay out of the sum: restarts is 1 + 2 = 3, though the
  // init container has 4. The pod form depends on the resource name alone and leaves out labels
  // and conditions. Elsewhere phase and conditions appear, null if need be, once the object has a
  // status, and not at all without one. Of the annotations only the deployment revision survives,
  // and without metadata just resourceVersion, kind and apiVersion remain.
  const std::vector<Case> cases = {
      {"pod", "", "pods",
       R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","namespace":"ns","uid":"u","creationTimestamp":"t",
           "resourceVersion":"9","labels":{"a":"b"},"annotations":{"deployment.kubernetes.io/revision":"1"}},
           "spec":{"containers":[{"name":"c1","image":"i"},{"image":"j"}],"nodeName":"n"},
           "status":{"conditions":[],"containerStatuses":[{"name":"c1","ready":true,"restartCount":1,"state":{}},
                                                           {"name":"c2","restartCount":2}],
                     "initContainerStatuses":[{"name":"i1","ready":true,"restartCount":4,"state":{"waiting":{}}}]}})",
       R"({"name":"p","namespace":"ns","uid":"u","creationTimestamp":"t","resourceVersion":"9","kind":"Pod",
           "apiVersion":"v1","phase":null,
           "containerStatuses":[{"name":"c1","state":{},"ready":true,"restartCount":1},
                                {"name":"c2","state":null,"ready":null,"restartCount":2}],
           "restarts":3,"initContainerStatuses":[{"name":"i1","state":{"waiting":{}}}],
           "containers":[{"name":"c1"},{"name":null}]})"},
      {"pods of any group take the pod form", "metrics.k8s.io", "pods",
       R"({"metadata":{"name":"p","labels":{"a":"b"}},"status":{"conditions":[]}})",
       R"({"name":"p","namespace":null,"uid":null,"creationTimestamp":null,"resourceVersion":"","kind":"",
           "apiVersion":"","phase":null})"},
      {"a close name takes the other form", "", "pod",
       R"({"metadata":{"name":"p"},"status":{"phase":"Running"}})",
       R"({"name":"p","namespace":null,"uid":null,"creationTimestamp":null,"resourceVersion":"","kind":"",
           "apiVersion":"","phase":"Running","conditions":null})"},
      {"deployment", "apps", "deployments",
       R"({"kind":"Deployment","apiVersion":"apps/v1","metadata":{"name":"d","namespace":"ns","uid":"u",
           "creationTimestamp":"t","labels":{"app":"d"},
           "annotations":{"deployment.kubernetes.io/revision":"3","other":"x"}},
           "spec":{"replicas":3,"selector":{}},"status":{"replicas":2,"readyReplicas":1,"updatedReplicas":1}})",
       R"({"name":"d","namespace":"ns","uid":"u","creationTimestamp":"t","resourceVersion":"","kind":"Deployment",
           "apiVersion":"apps/v1","labels":{"app":"d"},"annotations":{"deployment.kubernetes.io/revision":"3"},
           "phase":null,"conditions":null,"readyReplicas":1,"updatedReplicas":1,"statusReplicas":2,
           "replicas":3})"},
      {"without the revision annotation no annotations", "apps", "deployments",
       R"({"metadata":{"name":"d","annotations":{"other":"x"}}})",
       R"({"name":"d","namespace":null,"uid":null,"creationTimestamp":null,"resourceVersion":"","kind":"",
           "apiVersion":""})"},
      {"service: clusterIP, type and ports, not selector", "", "services",
       R"({"kind":"Service","metadata":{"name":"s","namespace":"ns"},
           "spec":{"clusterIP":"10.0.0.1","type":"ClusterIP","ports":[{"port":80}],"selector":{"app":"a"}},
           "status":{"loadBalancer":{}}})",
       R"({"name":"s","namespace":"ns","uid":null,"creationTimestamp":null,"resourceVersion":"","kind":"Service",
           "apiVersion":"","phase":null,"conditions":null,"clusterIP":"10.0.0.1","type":"ClusterIP",
           "ports":[{"port":80}]})"},
      {"daemonset counts and node name", "apps", "daemonsets",
       R"({"metadata":{"name":"ds","deletionTimestamp":"d"},"spec":{"nodeName":"n"},
           "status":{"desiredNumberScheduled":3,"currentNumberScheduled":3,"numberReady":2,
                     "updatedNumberScheduled":1,"numberAvailable":2}})",
       R"({"name":"ds","namespace":null,"uid":null,"creationTimestamp":null,"deletionTimestamp":"d",
           "resourceVersion":"","kind":"","apiVersion":"","phase":null,"conditions":null,
           "desiredNumberScheduled":3,"currentNumberScheduled":3,"numberReady":2,"updatedNumberScheduled":1,
           "numberAvailable":2,"nodeName":"n"})"},
      {"secret type, no data", "", "secrets",
       R"({"kind":"Secret","metadata":{"name":"s"},"type":"Opaque","data":{"k":"dg=="}})",
       R"({"name":"s","namespace":null,"uid":null,"creationTimestamp":null,"resourceVersion":"","kind":"Secret",
           "apiVersion":"","type":"Opaque"})"},
      {"event fields; no kind stays empty", "", "events",
       R"({"metadata":{"name":"e","namespace":"ns"},"involvedObject":{"kind":"Pod","name":"p"},"reason":"Pulled",
           "message":"m","type":"Normal","count":2,"source":{"component":"kubelet"},"firstTimestamp":"f",
           "lastTimestamp":"l","eventTime":null})",
       R"({"name":"e","namespace":"ns","uid":null,"creationTimestamp":null,"resourceVersion":"","kind":"",
           "apiVersion":"","involvedObject":{"kind":"Pod","name":"p"},"source":{"component":"kubelet"},
           "message":"m","reason":"Pulled","type":"Normal","count":2,"firstTimestamp":"f","lastTimestamp":"l",
           "eventTime":null})"},
      {"no metadata", "", "configmaps", R"({"kind":"ConfigMap","data":{"a":"1"}})",
       R"({"resourceVersion":"","kind":"ConfigMap","apiVersion":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsValue(SimplifyUnstructuredMinimal(J(c.object), c.group, "v1", c.resource)), J(c.expected));
  }
}

// The two forms of one node's row differ in this key, so code that reads both has to accept a null
// namespace as well as a missing one.
TEST(SimplifyUnstructuredMinimal, ClusterScopedNamespaceIsNullOnlyThere) {
  const json::value node = J(R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"n1","uid":"u"}})");
  // at() throws when the key is missing, so this check demands that namespace is present and null,
  // not merely that it has no value.
  EXPECT_TRUE(SimplifyUnstructuredMinimal(node, "", "v1", "nodes").at("namespace").is_null());
  EXPECT_FALSE(Simplify(node, "", "v1", "nodes").contains("namespace"));
}

}  // namespace
}  // namespace halcyra::watcher
