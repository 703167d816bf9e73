// What belongs to a workload and what uses a service account: the pods a
// Deployment, ReplicaSet, StatefulSet or DaemonSet selects (one summary row
// each), and the role bindings, cluster role bindings and pods that name a
// service account. Both read the cluster on every request with a
// background context and write their replies themselves (no fault capture).
#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/handler.h"
#include "common/json_fields.h"
#include "common/strings.h"
#include "common/time.h"
#include "http/request_context.h"
#include "kube/apimachinery/labels.h"
#include "kube/apimachinery/quantity.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

using json_fields::List;
using json_fields::Map;
using json_fields::Text;

// Running totals over the containers of one pod. Both start at zero, so a pod that declares no
// amounts reports 0, not null.
struct Sums {
  int64_t cpu_millis = 0;
  int64_t memory_bytes = 0;
};

// Adds one container's cpu and memory of `resources.<which>`, each
// quantity rounded up to a whole millicore or byte.
void AddQuantities(Sums& sums, const json::object* container, std::string_view which) {
  const json::object* amounts = Map(Map(container, "resources"), which);
  if (!amounts) return;
  // The presence check makes sure a missing key adds nothing, whatever parsing an empty text
  // gives. A quantity that fails to parse is skipped without an error. Containers with "250m" and
  // "1" bring the sum to 1250.
  if (auto q = kube::Quantity::Parse(Text(amounts, "cpu")); q && amounts->contains("cpu")) {
    sums.cpu_millis += q->MilliValue();
  }
  // Handled apart from cpu, so a container that sets only one of the two still counts for that
  // one. "64Mi" adds 67108864.
  if (auto q = kube::Quantity::Parse(Text(amounts, "memory")); q && amounts->contains("memory")) {
    sums.memory_bytes += q->Value();
  }
}

// Flattens one pod into the summary that GetWorkloadPods returns. Every key is written even when
// its source is absent, so clients can rely on the shape of the row.
json::object PodRow(const json::value& pod) {
  const json::object* obj = pod.if_object();
  const json::object* meta = Map(obj, "metadata");
  const json::object* spec = Map(obj, "spec");
  const json::object* status = Map(obj, "status");

  json::array containers;
  // Filled from spec.containers alone: init containers add neither a name nor an amount.
  Sums limits, requests;
  if (const json::array* list = List(spec, "containers")) {
    for (const auto& c : *list) {
      containers.emplace_back(Text(c.if_object(), "name"));
      AddQuantities(limits, c.if_object(), "limits");
      AddQuantities(requests, c.if_object(), "requests");
    }
  }
  // Readiness is the pod's own "Ready" condition, whose status is the text "True" and not a
  // boolean. "False", "Unknown" or no conditions at all leave it false.
  bool ready = false;
  if (const json::array* conditions = List(status, "conditions")) {
    for (const auto& c : *conditions) {
      if (Text(c.if_object(), "type") == "Ready" && Text(c.if_object(), "status") == "True") ready = true;
    }
  }
  // Summed over the containers: counts of 2 and 3 give 5. An entry without an integer count is
  // passed over.
  int32_t restarts = 0;
  if (const json::array* statuses = List(status, "containerStatuses")) {
    for (const auto& s : *statuses) {
      const json::value* n = s.is_object() ? s.get_object().if_contains("restartCount") : nullptr;
      if (n && n->is_int64()) restarts += static_cast<int32_t>(n->get_int64());
    }
  }
  // A point in time in UTC, as the API writes it; null when absent.
  json::value age = nullptr;
  // Despite the key it fills, this is the creation time and not a duration. A timestamp that does
  // not parse leaves null too.
  if (auto t = Time::ParseRFC3339(Text(meta, "creationTimestamp"))) age = t->UTC().FormatRFC3339();

  return json::object{
      {"name", Text(meta, "name")},
      {"status", Text(status, "phase")},
      {"node", Text(spec, "nodeName")},
      {"containers", std::move(containers)},
      {"ready", ready},
      {"restarts", restarts},
      {"age", std::move(age)},
      {"resourceLimits", json::object{{"cpu", limits.cpu_millis}, {"memory", limits.memory_bytes}}},
      {"resourceRequests", json::object{{"cpu", requests.cpu_millis}, {"memory", requests.memory_bytes}}},
  };
}

// Whether a binding names the account as a subject. `namespace_optional`:
// a subject without a namespace matches too (role bindings).
bool NamesAccount(const json::value& binding, const std::string& ns, const std::string& name,
                  bool namespace_optional) {
  // A binding without subjects names nobody. Otherwise one matching subject is enough, whatever
  // the others are.
  const json::array* subjects = List(binding.if_object(), "subjects");
  if (!subjects) return false;
  for (const auto& s : *subjects) {
    const json::object* subject = s.if_object();
    if (!subject || Text(subject, "kind") != "ServiceAccount" || Text(subject, "name") != name) continue;
    const json::value* subject_ns = subject->if_contains("namespace");
    // A missing namespace settles the matter only when it is optional; if not, the loop goes on,
    // because a later subject may still match. For account "build" in "ci", a subject without a
    // namespace matches in a role binding but not in a cluster role binding.
    if (!subject_ns || subject_ns->is_null()) {
      if (namespace_optional) return true;
      continue;
    }
    if (subject_ns->is_string() && subject_ns->get_string() == ns) return true;
  }
  return false;
}

void WriteJson(http::RequestContext& rc, const json::object& body) { rc.RawJSON(200, EncodeJson(body)); }

}  // namespace

// Goes from the workload to its selector and from there to the pods, so the workload must be read
// before any pod is listed.
void Handler::GetWorkloadPods(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string kind = rc.Param("kind"), ns = rc.Param("namespace"), name = rc.Param("name");
  if (kind.empty() || ns.empty() || name.empty()) {
    return WriteErrorReply(rc, 400, "kind, namespace, and name are required");
  }
  auto client = k8s_->GetClientForCluster(*cluster);
  if (!client) return WriteErrorReply(rc, 500, "Failed to get client: " + client.error().message());

  const std::string lower = ToLower(kind);
  // Stays empty unless one of the four kinds matches, which is how an unsupported kind is told
  // apart below. The comparison uses the lower-cased text, so "Deployment" and "deployment" are
  // the same.
  std::optional<kube::ResourceClient> workloads;
  if (lower == "deployment") workloads = client->Deployments(ns);
  if (lower == "replicaset") workloads = client->ReplicaSets(ns);
  if (lower == "statefulset") workloads = client->StatefulSets(ns);
  if (lower == "daemonset") workloads = client->DaemonSets(ns);
  if (!workloads) return WriteErrorReply(rc, 400, "Unsupported workload kind: " + kind);
  const Context ctx = Context::Background();
  // Any failure here answers 500, including a workload that does not exist.
  auto workload = workloads->Get(ctx, name);
  if (!workload) {
    return WriteErrorReply(rc, 500, fmt::format("Failed to get {}: {}", lower, workload.error().message()));
  }

  const json::object* spec = Map(workload->if_object(), "spec");
  kube::ListOptions opts;
  // Pods are matched by label within the namespace, not by owner reference. During a rollout a
  // Deployment therefore shows pods of its old and new ReplicaSets together.
  opts.label_selector = kube::FormatLabelSelector(spec ? spec->if_contains("selector") : nullptr);
  auto pods = client->Pods(ns).List(ctx, opts);
  if (!pods) return WriteErrorReply(rc, 500, "Failed to list pods: " + pods.error().message());

  json::array rows;
  rows.reserve(pods->items().size());
  for (const auto& pod : pods->items()) rows.push_back(PodRow(pod));
  // Taken before the rows are moved into the reply, since the array can't be relied on for its
  // size afterwards.
  const size_t count = rows.size();
  WriteJson(rc, json::object{{"pods", std::move(rows)}, {"count", count}});
}

// Uses two clients: the dynamic one for the bindings, the typed one for the pods. Failing to get
// either ends the request, while a failed list only leaves its part of the reply empty.
void Handler::GetServiceAccountAssociatedResources(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string ns = rc.Param("namespace"), name = rc.Param("name");
  if (ns.empty() || name.empty()) return WriteErrorReply(rc, 400, "namespace and name are required");
  auto typed = k8s_->GetClientForCluster(*cluster);
  if (!typed) return WriteErrorReply(rc, 500, "Failed to get client: " + typed.error().message());
  auto dynamic = k8s_->GetDynamicClient(*cluster);
  if (!dynamic) return WriteErrorReply(rc, 500, "Failed to get dynamic client: " + dynamic.error().message());

  const Context ctx = Context::Background();
  // Bindings as the dynamic client hands them out: each with its apiVersion
  // and kind. A failed list stays empty.
  auto bindings = [&](const char* resource, const char* kind, const std::string& in_ns, bool namespace_optional) {
    json::array kept;
    kube::ResourceClient rc_bindings = dynamic->Resource({"rbac.authorization.k8s.io", "v1", resource});
    // An empty namespace leaves the resource unscoped, as cluster role bindings need.
    if (!in_ns.empty()) rc_bindings = rc_bindings.Namespace(in_ns);
    auto list = rc_bindings.List(ctx);
    if (!list) return kept;
    for (auto& item : list->items()) {
      if (!NamesAccount(item, ns, name, namespace_optional)) continue;
      if (auto* o = item.if_object()) {
        // Filled in only when absent, so values sent by the server are kept.
        if (!o->contains("apiVersion")) (*o)["apiVersion"] = "rbac.authorization.k8s.io/v1";
        if (!o->contains("kind")) (*o)["kind"] = kind;
      }
      kept.push_back(item);
    }
    return kept;
  };
  // Only the account's own namespace is searched, so a role binding elsewhere that names the
  // account is not listed.
  json::array role_bindings = bindings("rolebindings", "RoleBinding", ns, true);
  // A cluster role binding has no namespace of its own to fall back on, so its subject must state
  // one.
  json::array cluster_role_bindings = bindings("clusterrolebindings", "ClusterRoleBinding", "", false);

  json::array pods;
  // Whole pod objects are returned here, not summary rows. A failed list still answers 200 with an
  // empty array, which looks the same as no pods.
  if (auto list = typed->Pods(ns).List(ctx)) {
    for (const auto& pod : list->items()) {
      if (Text(Map(pod.if_object(), "spec"), "serviceAccountName") == name) pods.push_back(pod);
    }
  }
  WriteJson(rc, json::object{{"roleBindings", std::move(role_bindings)},
                             {"clusterRoleBindings", std::move(cluster_role_bindings)},
                             {"pods", std::move(pods)}});
}

}  // namespace halcyra::api
