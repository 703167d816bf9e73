// The registry of row builders, the common keys, the generic row and the
// shared helpers of rows*.cpp.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "k8s/watcher/row_arena.h"
#include "k8s/watcher/row_builders.h"
#include "k8s/watcher/rows.h"

namespace halcyra::watcher {
namespace rows {

namespace {

// The views point at string literals and the adapter is a plain function pointer, which lets the
// whole table be a compile-time constant.
struct Entry {
  std::string_view group;
  std::string_view resource;
  Adapter adapter;
};

// The group decides and the resource breaks ties: {"", "services"} comes before {"apps",
// "daemonsets"} because an empty group sorts first. The adapter takes no part, so a lookup can
// probe with a null one.
constexpr bool Before(const Entry& a, const Entry& b) {
  return std::tie(a.group, a.resource) < std::tie(b.group, b.resource);
}

// Sorted by group, then resource (checked below): looked up by binary search.
constexpr Entry kRegistry[] = {
    {"", "configmaps", ConfigMap},
    {"", "endpoints", Endpoints},
    {"", "events", Event},
    {"", "namespaces", Namespace},
    {"", "nodes", Node},
    {"", "persistentvolumeclaims", PersistentVolumeClaim},
    {"", "persistentvolumes", PersistentVolume},
    {"", "pods", Pod},
    {"", "secrets", Secret},
    {"", "serviceaccounts", ServiceAccount},
    {"", "services", Service},
    {"admissionregistration.k8s.io", "mutatingwebhookconfigurations", WebhookConfig},
    {"admissionregistration.k8s.io", "validatingwebhookconfigurations", WebhookConfig},
    {"apiregistration.k8s.io", "apiservices", ApiService},
    {"apps", "daemonsets", DaemonSet},
    {"apps", "deployments", Replicated},
    {"apps", "replicasets", Replicated},
    {"apps", "statefulsets", Replicated},
    {"argoproj.io", "applications", ArgoApplication},
    {"argoproj.io", "applicationsets", ArgoApplicationSet},
    {"argoproj.io", "appprojects", ArgoAppProject},
    {"batch", "cronjobs", CronJob},
    {"batch", "jobs", Job},
    {"certificates.k8s.io", "certificatesigningrequests", CertificateSigningRequest},
    {"coordination.k8s.io", "leases", Lease},
    {"discovery.k8s.io", "endpointslices", EndpointSlice},
    {"events.k8s.io", "events", Event},
    {"gateway.networking.k8s.io", "gatewayclasses", GatewayClass},
    {"gateway.networking.k8s.io", "gateways", Gateway},
    {"gateway.networking.k8s.io", "grpcroutes", RouteAdapter},
    {"gateway.networking.k8s.io", "httproutes", RouteAdapter},
    {"networking.k8s.io", "ingressclasses", IngressClass},
    {"networking.k8s.io", "ingresses", Ingress},
    {"networking.k8s.io", "networkpolicies", Generic},
    {"node.k8s.io", "runtimeclasses", RuntimeClass},
    {"policy", "poddisruptionbudgets", PodDisruptionBudget},
    {"rbac.authorization.k8s.io", "clusterrolebindings", RoleBinding},
    {"rbac.authorization.k8s.io", "clusterroles", Generic},
    {"rbac.authorization.k8s.io", "rolebindings", RoleBinding},
    {"rbac.authorization.k8s.io", "roles", Generic},
    {"scheduling.k8s.io", "priorityclasses", PriorityClass},
    {"storage.k8s.io", "storageclasses", StorageClass},
};
// Adding or removing an entry means changing this number as well, or the build stops.
static_assert(std::size(kRegistry) == 42);
// Sortedness alone would let equal neighbours through. The second test looks for a pair whose
// first entry is not strictly before the next, so a duplicate (group, resource) fails the build
// too.
static_assert(std::ranges::is_sorted(kRegistry, Before) &&
              std::ranges::adjacent_find(kRegistry, [](const Entry& a, const Entry& b) { return !Before(a, b); }) ==
                  std::end(kRegistry));

// Lives until the program ends, so a Source can keep a reference to it; its initialization is
// thread-safe.
const json::object& EmptyObject() {
  static const json::object empty;
  return empty;
}

}  // namespace

Adapter AdapterFor(std::string_view group, std::string_view resource) {
  const Entry probe{group, resource, nullptr};
  // The search gives the first entry not before the probe, which need not be a match: ("apps",
  // "pods") lands on ("apps", "replicasets"). Hence the check of the end and of both names before
  // the adapter is used.
  const Entry* it = std::lower_bound(std::begin(kRegistry), std::end(kRegistry), probe, Before);
  if (it != std::end(kRegistry) && it->group == group && it->resource == resource) return it->adapter;
  return Generic;
}

const json::object* ObjectAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

const json::object* ObjectAt(const json::object* o, std::string_view key) { return o ? ObjectAt(*o, key) : nullptr; }

const json::array* ArrayAt(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return v ? v->if_array() : nullptr;
}

// The view points into the object's own string and is valid only while that string lives
// unchanged. Callers cannot tell a missing key, a wrong type and an empty text apart.
std::string_view StringAt(const json::object* o, std::string_view key) {
  if (!o) return {};
  const json::value* v = o->if_contains(key);
  const json::string* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

void CopyAs(SimplifiedItem& row, const json::object* from, std::string_view key, std::string_view as) {
  if (!from) return;
  // Assigning to the slot inside the row copies the value into the row's storage. An explicit JSON
  // null is copied like any other value.
  if (const json::value* v = from->if_contains(key)) row[as] = *v;
}

void CopyAll(SimplifiedItem& row, const json::object* from, std::span<const std::string_view> keys) {
  if (!from) return;
  for (std::string_view key : keys) Copy(row, from, key);
}

void CopyOrNull(SimplifiedItem& row, const json::object& from, std::string_view key) {
  const json::value* v = from.if_contains(key);
  // Assigned, not built by `?:`: a copy made first would take the source's
  // storage and be copied a second time into the row's.
  if (v) {
    row[key] = *v;
  } else {
    row[key] = nullptr;
  }
}

SimplifiedItem NewRow(const json::storage_ptr& sp) {
  SimplifiedItem row(sp);
  // A scratch arena takes nothing back before its reset, so every growth would leave an old table
  // behind; up to 24 keys fit without one.
  row.reserve(24);
  return row;
}

SimplifiedItem BaseMeta(const Source& source) {
  SimplifiedItem row = NewRow(source.storage);
  const json::object* metadata = ObjectAt(source.object, "metadata");
  if (metadata) {
    for (std::string_view key : {"name", "namespace", "uid", "creationTimestamp", "deletionTimestamp"}) {
      const json::value* v = metadata->if_contains(key);
      // An explicit null counts as missing for these five keys, whereas the loop below keeps it:
      // "deletionTimestamp": null adds no key, "labels": null adds a null one.
      if (v && !v->is_null()) row[key] = *v;
    }
    for (std::string_view key : {"labels", "annotations", "ownerReferences"}) Copy(row, metadata, key);
  }
  if (std::string_view rv = StringAt(metadata, "resourceVersion"); !rv.empty()) row["resourceVersion"] = rv;
  if (std::string_view kind = StringAt(&source.object, "kind"); !kind.empty()) {
    row["kind"] = kind;
  } else if (!source.resource.empty()) {
    // An object without a kind gets the plural resource name instead, such as "pods".
    row["kind"] = source.resource;
  }
  // Written in every row, as "" when the object has none; it is not rebuilt from the source's
  // group and version.
  row["apiVersion"] = StringAt(&source.object, "apiVersion");
  return row;
}

SimplifiedItem Generic(const Source& source) {
  SimplifiedItem row = BaseMeta(source);
  const json::object* status = ObjectAt(source.object, "status");
  Copy(row, status, "phase");
  Copy(row, status, "conditions");
  return row;
}

bool RevisionOnly(const json::object& annotations, json::object& out) {
  const json::value* revision = annotations.if_contains(kRevisionAnnotation);
  if (!revision) return false;
  // Cleared only once the annotation is found, which keeps `out` untouched on failure. `out` must
  // not be `annotations` itself, since clearing would destroy the value `revision` points to.
  out.clear();
  out[kRevisionAnnotation] = *revision;
  return true;
}

json::array CompactStatuses(const json::array& statuses, bool full, const json::storage_ptr& sp) {
  return EachObject(statuses, sp, [full, &sp](const json::object& status) {
    // Built in the same storage as the list, so the finished object is moved into it rather than
    // copied.
    json::object compact(sp);
    compact.reserve(4);
    CopyOrNull(compact, status, "name");
    CopyOrNull(compact, status, "state");
    if (full) {
      CopyOrNull(compact, status, "ready");
      Copy(compact, &status, "restartCount");
    }
    return compact;
  });
}

int64_t RestartTotal(const json::array& statuses) {
  // Summed without overflow traps: wraps as 64-bit integers do elsewhere.
  uint64_t total = 0;
  for (const json::value& element : statuses) {
    const json::object* status = element.if_object();
    const json::value* count = status ? status->if_contains("restartCount") : nullptr;
    if (!count) continue;
    if (count->is_int64()) {
      // Negative counts work through wrapping: -1 becomes 2^64 - 1, and adding that to 5 gives 4.
      total += static_cast<uint64_t>(count->get_int64());
    } else if (count->is_uint64()) {
      total += count->get_uint64();
    } else if (count->is_double()) {
      // A count beyond the 64-bit range (or NaN) has no integer to add.
      double d = std::trunc(count->get_double());
      // Both bounds lie just inside the signed 64-bit range, so the cast is defined, and NaN fails
      // either comparison. The step through int64_t keeps negatives defined as well: 2.9 adds 2,
      // -2.9 takes 2 away.
      if (d > -9.2e18 && d < 9.2e18) total += static_cast<uint64_t>(static_cast<int64_t>(d));
    }
  }
  return static_cast<int64_t>(total);
}

json::array ContainerNames(const json::array& containers, const json::storage_ptr& sp) {
  return EachObject(containers, sp, [&sp](const json::object& container) {
    json::object named(sp);
    CopyOrNull(named, container, "name");
    return named;
  });
}

const json::object& AsObject(const json::value& v) {
  // The result refers into `v`, which must outlive every use of it.
  const json::object* o = v.if_object();
  return o ? *o : EmptyObject();
}

}  // namespace rows

SimplifiedItem Simplify(const boost::json::value& object, std::string_view group, std::string_view version,
                        std::string_view resource) {
  // Taking the scratch arena resets it, so `object` must not live there, and no adapter may call
  // Scratch() again while its row is being built.
  rows::RowArena& scratch = rows::Scratch();
  const rows::Source source{rows::AsObject(object), group, version, resource, boost::json::storage_ptr(&scratch)};
  // The built row is a temporary that lasts until the full expression ends, so it is still alive
  // while Compact copies it. The returned row holds nothing from the arena.
  return rows::Compact(rows::AdapterFor(group, resource)(source), scratch);
}

bool IsPresimplified(const boost::json::value& list) {
  const boost::json::object* top = list.if_object();
  const boost::json::value* marker = top ? top->if_contains(kPresimplifiedKey) : nullptr;
  // Only a JSON true counts; the text "true" or the number 1 does not.
  return marker && marker->is_bool() && marker->get_bool();
}

SimplifiedItem MinimalRowOf(const boost::json::object& row) {
  // The reset happens before `row` is read, so `row` must not have been built in this thread's
  // arena.
  rows::RowArena& scratch = rows::Scratch();
  SimplifiedItem minimal{boost::json::storage_ptr(&scratch)};
  // Room for every minimal key, so the table never grows while it is filled.
  minimal.reserve(kMinimalItemKeys.size());
  for (std::string_view key : kMinimalItemKeys) {
    if (const boost::json::value* v = row.if_contains(key)) minimal[key] = *v;
  }
  return rows::Compact(minimal, scratch);
}

// The arena serves only for the trial copy that measures the row. It is reset first, so `row` must
// live elsewhere.
SimplifiedItem CompactRow(const boost::json::object& row) { return rows::Compact(row, rows::Scratch()); }

}  // namespace halcyra::watcher
