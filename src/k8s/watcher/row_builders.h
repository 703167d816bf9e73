// The row builders behind rows.h and the helpers they share; internal to
// the live-list folder (rows*.cpp). Builders read an object in unstructured
// form and never change it; a missing or mistyped part reads as absent.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "k8s/watcher/simplified_item.h"

namespace halcyra::watcher::rows {

namespace json = boost::json;

// What a builder is given: the object (an empty one when the listed value
// was not an object), the group, version and resource it was read as, and
// the storage its row is built in (every value of the row is made there).
struct Source {
  const json::object& object;
  std::string_view group;
  std::string_view version;
  std::string_view resource;
  json::storage_ptr storage;
};

// A row builder, registered by group and resource.
using Adapter = SimplifiedItem (*)(const Source& source);

// The builder of (group, resource): the registered one, else Generic.
Adapter AdapterFor(std::string_view group, std::string_view resource);

// `v` itself when it is an object, else an empty object.
const json::object& AsObject(const json::value& v);

// The object under `key` of `o`, or null when it is missing or not an object.
const json::object* ObjectAt(const json::object& o, std::string_view key);
const json::object* ObjectAt(const json::object* o, std::string_view key);
// The list under `key`, or null when it is missing or not a list.
const json::array* ArrayAt(const json::object* o, std::string_view key);
// The text under `key`, or "" when it is missing or not a text.
std::string_view StringAt(const json::object* o, std::string_view key);

// Puts `from[key]` into `row` under `as` (replacing what is there) when
// `from` holds the key, whatever its value; nothing when `from` is null.
void CopyAs(SimplifiedItem& row, const json::object* from, std::string_view key, std::string_view as);
inline void Copy(SimplifiedItem& row, const json::object* from, std::string_view key) {
  CopyAs(row, from, key, key);
}
void CopyAll(SimplifiedItem& row, const json::object* from, std::span<const std::string_view> keys);
// Puts `from[key]` into `row`, null when `from` lacks the key.
void CopyOrNull(SimplifiedItem& row, const json::object& from, std::string_view key);

// make(element) for each element of `list` that is an object, in order,
// in a list in `sp`.
template <class Make>
json::array EachObject(const json::array& list, const json::storage_ptr& sp, Make make) {
  json::array out(sp);
  out.reserve(list.size());
  for (const json::value& element : list) {
    if (const json::object* o = element.if_object()) out.emplace_back(make(*o));
  }
  return out;
}

// A new, empty row in `sp`, with room for the common keys and a few more.
SimplifiedItem NewRow(const json::storage_ptr& sp);

// The common keys of every registered builder's row.
SimplifiedItem BaseMeta(const Source& source);

// The fallback row: the common keys, then status.phase and status.conditions.
SimplifiedItem Generic(const Source& source);

// Fills `out` with only the revision annotation of `annotations`; false
// (and `out` untouched) when `annotations` lacks it.
inline constexpr std::string_view kRevisionAnnotation = "deployment.kubernetes.io/revision";
bool RevisionOnly(const json::object& annotations, json::object& out);

// Container statuses in compact form, one per element that is an object:
// `name` and `state` (null when missing), with `ready` (null when missing)
// and `restartCount` (only when present) when `full`.
json::array CompactStatuses(const json::array& statuses, bool full, const json::storage_ptr& sp);
// The sum of the elements' restartCount: integers as they are, a
// floating-point count truncated toward zero, anything else nothing.
int64_t RestartTotal(const json::array& statuses);
// One {name} per element that is an object (null when it has none).
json::array ContainerNames(const json::array& containers, const json::storage_ptr& sp);

// The builders of single kinds (rows_kinds.cpp).
SimplifiedItem Node(const Source&);
SimplifiedItem Namespace(const Source&);
SimplifiedItem Event(const Source&);
SimplifiedItem ServiceAccount(const Source&);
SimplifiedItem Lease(const Source&);
SimplifiedItem RuntimeClass(const Source&);
SimplifiedItem CertificateSigningRequest(const Source&);
SimplifiedItem ApiService(const Source&);
SimplifiedItem WebhookConfig(const Source&);
SimplifiedItem PodDisruptionBudget(const Source&);
SimplifiedItem PriorityClass(const Source&);
SimplifiedItem RoleBinding(const Source&);
SimplifiedItem Service(const Source&);
SimplifiedItem Endpoints(const Source&);
SimplifiedItem EndpointSlice(const Source&);
SimplifiedItem Ingress(const Source&);
SimplifiedItem IngressClass(const Source&);
SimplifiedItem Gateway(const Source&);
SimplifiedItem GatewayClass(const Source&);
SimplifiedItem RouteAdapter(const Source&);
SimplifiedItem Pod(const Source&);
SimplifiedItem PersistentVolume(const Source&);
SimplifiedItem PersistentVolumeClaim(const Source&);
SimplifiedItem StorageClass(const Source&);
SimplifiedItem ConfigMap(const Source&);
SimplifiedItem Secret(const Source&);
SimplifiedItem Replicated(const Source&);
SimplifiedItem DaemonSet(const Source&);
SimplifiedItem Job(const Source&);
SimplifiedItem CronJob(const Source&);
SimplifiedItem ArgoApplication(const Source&);
SimplifiedItem ArgoApplicationSet(const Source&);
SimplifiedItem ArgoAppProject(const Source&);

}  // namespace halcyra::watcher::rows
