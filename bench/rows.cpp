// bench_rows: the cost of list rows for a full Pod list sync, next to a bare
// JSON parse of the same list in the same run.
//
//   typed     TypedList, then CompactRow of each of its rows (how the
//             typed lister hands a Pod list to the sync, and the sync keeps
//             the rows)
//   each      SimplifyTyped of every item (typed rows without the list)
//   simplify  Simplify of every item (the unstructured path, also the one
//             of every watch event)
//   minimal   SimplifyUnstructuredMinimal of every item
//   anchor    boost::json::parse of the list's bytes into one arena, as the
//             client reads a list page
//
// Pods are shaped like a real cluster's (managed fields, volumes,
// tolerations, probes, conditions, two containers), about 4 KiB of JSON
// each. Each time is the best of `rounds` runs, the rows' destruction
// included. Last, the heap the rows of Simplify hold (malloc's count of
// bytes in use) per row, against the row's JSON.
//
// Usage: bench_rows [rounds]   (default 5; lists of 1000, 10000, 50000 pods)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "k8s/watcher/rows.h"

namespace json = boost::json;
using halcyra::watcher::Simplify;
using halcyra::watcher::SimplifyTyped;
using halcyra::watcher::SimplifyUnstructuredMinimal;
using halcyra::watcher::TypedKind;
using halcyra::watcher::TypedList;

namespace {

// Reads the monotonic clock, so a change of the system time during a run cannot bend a result. The
// value counts from an arbitrary start and means something only as a difference of two calls.
double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Builds one pod's JSON from its index alone, with no random part, so a list of a given length has
// the same bytes in each run. Doubled braces are fmt's escape for literal ones, and the line
// breaks of the raw string fall between JSON tokens, where they count as whitespace.
std::string Pod(int i) {
  // Three consecutive indexes share one rs value: pods 6, 7 and 8 get rs 2 and the names web-2-6,
  // web-2-7 and web-2-8. Namespaces repeat after 40 pods.
  const int ns = i % 40, rs = i / 3;
  return fmt::format(R"({{"metadata":{{"name":"web-{rs}-{i}","generateName":"web-{rs}-","namespace":"ns-{ns}",
"uid":"5f0c6a7e-{i:08d}-4a1b-9c2d-1e2f3a4b5c6d","resourceVersion":"{rv}","creationTimestamp":"2024-02-01T08:{m:02d}:00Z",
"labels":{{"app":"web-{rs}","pod-template-hash":"7d9f8c6b5","tier":"frontend","version":"v2"}},
"annotations":{{"kubectl.kubernetes.io/restartedAt":"2024-01-31T10:00:00Z","prometheus.io/scrape":"true"}},
"ownerReferences":[{{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-{rs}-7d9f8c6b5",
"uid":"0a1b2c3d-{rs:08d}-4e5f-8a9b-0c1d2e3f4a5b","controller":true,"blockOwnerDeletion":true}}],
"managedFields":[{{"manager":"kube-controller-manager","operation":"Update","apiVersion":"v1",
"time":"2024-02-01T08:00:00Z","fieldsType":"FieldsV1","fieldsV1":{{"f:metadata":{{"f:generateName":{{}},
"f:labels":{{".":{{}},"f:app":{{}},"f:pod-template-hash":{{}}}},"f:ownerReferences":{{".":{{}}}}}},
"f:spec":{{"f:containers":{{"k:{{\"name\":\"app\"}}":{{".":{{}},"f:image":{{}},"f:name":{{}}}}}}}}}}}},
{{"manager":"kubelet","operation":"Update","apiVersion":"v1","time":"2024-02-01T08:00:05Z","fieldsType":"FieldsV1",
"fieldsV1":{{"f:status":{{"f:conditions":{{}},"f:containerStatuses":{{}},"f:phase":{{}},"f:podIP":{{}}}}}},
"subresource":"status"}}]}},
"spec":{{"volumes":[{{"name":"kube-api-access-{i}","projected":{{"sources":[{{"serviceAccountToken":{{"expirationSeconds":3607,
"path":"token"}}}},{{"configMap":{{"name":"kube-root-ca.crt","items":[{{"key":"ca.crt","path":"ca.crt"}}]}}}}],
"defaultMode":420}}}}],
"containers":[{{"name":"app","image":"registry.example.com/shop/web:2.14.1","ports":[{{"containerPort":8080,"protocol":"TCP"}}],
"env":[{{"name":"MODE","value":"production"}},{{"name":"POD_NAME","valueFrom":{{"fieldRef":{{"fieldPath":"metadata.name"}}}}}}],
"resources":{{"limits":{{"cpu":"500m","memory":"512Mi"}},"requests":{{"cpu":"100m","memory":"128Mi"}}}},
"volumeMounts":[{{"name":"kube-api-access-{i}","readOnly":true,"mountPath":"/var/run/secrets/kubernetes.io/serviceaccount"}}],
"livenessProbe":{{"httpGet":{{"path":"/healthz","port":8080,"scheme":"HTTP"}},"periodSeconds":10,"timeoutSeconds":1,
"successThreshold":1,"failureThreshold":3}},"terminationMessagePath":"/dev/termination-log",
"terminationMessagePolicy":"File","imagePullPolicy":"IfNotPresent"}},
{{"name":"sidecar","image":"registry.example.com/mesh/proxy:1.20","resources":{{}},"imagePullPolicy":"IfNotPresent"}}],
"restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst","serviceAccountName":"default",
"serviceAccount":"default","nodeName":"worker-{node}","securityContext":{{}},"schedulerName":"default-scheduler",
"tolerations":[{{"key":"node.kubernetes.io/not-ready","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}},
{{"key":"node.kubernetes.io/unreachable","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}}],
"priority":0,"enableServiceLinks":true,"preemptionPolicy":"PreemptLowerPriority"}},
"status":{{"phase":"Running","conditions":[{{"type":"Initialized","status":"True","lastProbeTime":null,
"lastTransitionTime":"2024-02-01T08:00:01Z"}},{{"type":"Ready","status":"True","lastProbeTime":null,
"lastTransitionTime":"2024-02-01T08:00:05Z"}},{{"type":"ContainersReady","status":"True","lastProbeTime":null,
"lastTransitionTime":"2024-02-01T08:00:05Z"}},{{"type":"PodScheduled","status":"True","lastProbeTime":null,
"lastTransitionTime":"2024-02-01T08:00:00Z"}}],"hostIP":"192.168.{h}.{l}","podIP":"10.244.{h}.{l}",
"podIPs":[{{"ip":"10.244.{h}.{l}"}}],"startTime":"2024-02-01T08:00:00Z",
"containerStatuses":[{{"name":"app","state":{{"running":{{"startedAt":"2024-02-01T08:00:04Z"}}}},"lastState":{{}},
"ready":true,"restartCount":{restarts},"image":"registry.example.com/shop/web:2.14.1",
"imageID":"registry.example.com/shop/web@sha256:4b6f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b",
"containerID":"containerd://8c1d{i:08d}e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c","started":true}},
{{"name":"sidecar","state":{{"running":{{"startedAt":"2024-02-01T08:00:04Z"}}}},"lastState":{{}},"ready":true,
"restartCount":0,"image":"registry.example.com/mesh/proxy:1.20","imageID":"registry.example.com/mesh/proxy@sha256:9f",
"containerID":"containerd://1a{i:08d}","started":true}}],"qosClass":"Burstable"}}}})",
                     fmt::arg("i", i), fmt::arg("rs", rs), fmt::arg("ns", ns), fmt::arg("rv", 100000 + i),
                     fmt::arg("m", i % 60), fmt::arg("node", i % 50), fmt::arg("h", i / 250 % 250),
                     fmt::arg("l", i % 250), fmt::arg("restarts", i % 7));
}

std::string PodList(int pods) {
  std::string text = R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"999999"},"items":[)";
  for (int i = 0; i < pods; ++i) {
    // The comma goes before each item except the first, so the array has no trailing comma, which
    // the parser would reject. A count of 0 gives an empty items array.
    if (i) text += ',';
    text += Pod(i);
  }
  text += "]}";
  return text;
}

// The caller's storage decides where the nodes live. A storage_ptr made from a plain resource
// pointer does not own it, so the arena must outlive the returned value.
json::value Parse(const std::string& text, json::storage_ptr sp) {
  json::parse_options opts;
  // Boost.JSON refuses input nested deeper than 32 levels by default; this lifts that limit far
  // above what a list of these pods needs.
  opts.max_depth = 10000;
  return json::parse(text, std::move(sp), opts);
}

// Takes the minimum because other activity on the machine can only add time to a run. The start
// value 1e18 is above any real time and would be returned unchanged for zero rounds, which main
// rules out.
template <class F>
double Best(int rounds, F run) {
  double best = 1e18;
  for (int r = 0; r < rounds; ++r) {
    double start = NowMs();
    // What the callable creates locally is also destroyed before it returns, which is how freeing
    // the rows gets into the measured time.
    run();
    best = std::min(best, NowMs() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max lifts that to 1, so "x", "0" and "-3" each
  // mean one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The column widths here repeat those of the row format further down; change both together or
  // the table loses its alignment.
  fmt::print("{:>7} {:>9} {:>9} | {:>9} {:>5} | {:>9} {:>5} | {:>9} {:>5} | {:>9} {:>5} | {:>6} {:>6} {:>5}\n",
             "pods", "JSON MiB", "parse ms", "typed ms", "ratio", "each ms", "ratio", "simplify", "ratio",
             "minimal", "ratio", "row B", "JSON B", "ratio");
  for (int pods : {1000, 10000, 50000}) {
    const std::string text = PodList(pods);
    // Collects the row counts of the timed runs. It is read after them, so the compiler cannot
    // treat the work as unused and drop it.
    size_t sink = 0;
    // A fresh arena in each round makes the parse pay for its memory again. It is declared before
    // the list so that it is destroyed after it.
    const double parse = Best(rounds, [&] {
      json::monotonic_resource arena;
      json::value list = Parse(text, &arena);
      sink += list.at("items").as_array().size();
    });
    // A second, untimed parse gives the input shared by the measurements below. The items
    // reference points into it, so arena and list have to stay alive to the end of this iteration.
    json::monotonic_resource arena;
    const json::value list = Parse(text, &arena);
    const json::array& items = list.at("items").as_array();
    // Two steps are timed as one: the reduced list is built, then a compact row is made from each
    // of its items. The reduced list is still alive while the rows are copied out, and its
    // destruction counts too.
    const double typed = Best(rounds, [&] {
      std::optional<json::value> presimplified = TypedList(TypedKind::kPod, list, "", "v1", "pods");
      std::vector<halcyra::watcher::SimplifiedItem> rows;
      // Reserving first keeps vector growth, and the moving of rows that comes with it, out of the
      // time; the other variants do the same.
      rows.reserve(items.size());
      for (const json::value& row : presimplified->at("items").as_array()) {
        rows.push_back(halcyra::watcher::CompactRow(row.as_object()));
      }
      sink += rows.size();
    });
    // Calls the typed path pod by pod, so the difference from the figure above shows what the
    // intermediate list costs or saves.
    const double typed_each = Best(rounds, [&] {
      std::vector<halcyra::watcher::SimplifiedItem> rows;
      rows.reserve(items.size());
      for (const json::value& pod : items) rows.push_back(*SimplifyTyped(TypedKind::kPod, pod, "", "v1", "pods"));
      sink += rows.size();
    });
    const double simplify = Best(rounds, [&] {
      std::vector<halcyra::watcher::SimplifiedItem> rows;
      rows.reserve(items.size());
      for (const json::value& pod : items) rows.push_back(Simplify(pod, "", "v1", "pods"));
      sink += rows.size();
    });
    const double minimal = Best(rounds, [&] {
      std::vector<halcyra::watcher::SimplifiedItem> rows;
      rows.reserve(items.size());
      for (const json::value& pod : items) rows.push_back(SimplifyUnstructuredMinimal(pod, "", "v1", "pods"));
      sink += rows.size();
    });
    // Heap the rows of the whole list hold, against their JSON.
    size_t held = 0, row_json = 0;
    {
      const size_t before = mallinfo2().uordblks;
      std::vector<halcyra::watcher::SimplifiedItem> rows;
      rows.reserve(items.size());
      // The reading is taken after the reserve, so the vector's own buffer is left out and the
      // difference below counts only what the rows allocate themselves.
      const size_t reserved = mallinfo2().uordblks;
      for (const json::value& pod : items) rows.push_back(Simplify(pod, "", "v1", "pods"));
      // Read before the serialization that follows, whose temporary strings would otherwise
      // disturb the count.
      held = mallinfo2().uordblks - reserved;
      (void)before;
      for (const auto& row : rows) row_json += json::serialize(row).size();
    }
    fmt::print(
        "{:>7} {:>9.1f} {:>9.1f} | {:>9.1f} {:>5.2f} | {:>9.1f} {:>5.2f} | {:>9.1f} {:>5.2f} | {:>9.1f} {:>5.2f} | "
        "{:>6.0f} {:>6.0f} {:>5.2f}\n",
        pods, text.size() / 1048576.0, parse, typed, typed / parse, typed_each, typed_each / parse, simplify,
        simplify / parse, minimal, minimal / parse, double(held) / pods, double(row_json) / pods,
        double(held) / row_json);
    // With 5 rounds of 1000 pods, five measurements that each yield one row per pod bring the sum
    // to 25000, so a zero here means that nothing was built.
    if (sink == 0) std::abort();
  }
  fmt::print(
      "ratio: time to build the rows of every pod / time to parse the list's JSON; row B: heap a row holds / "
      "JSON B: the row's JSON (lower is better)\n");
  return 0;
}
