// Pods read through the typed client: their rows are built straight from
// the record, as the typed record holds it. Fields keep their record types
// (a text, a flag, a count; a value of another type reads as the type's
// zero), empty values are left out (but `name`, `uid` and `apiVersion`),
// and times are written in UTC with whole seconds and "Z". Only the
// conditions, the owner references and each container state are carried
// in their API JSON form, which is the form the server sent them in.
#include <boost/json/monotonic_resource.hpp>

#include "common/time.h"
#include "k8s/watcher/row_arena.h"
#include "k8s/watcher/row_builders.h"
#include "k8s/watcher/rows.h"

namespace halcyra::watcher {
namespace rows {
namespace {

bool BoolAt(const json::object* o, std::string_view key) {
  const json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_bool() && v->get_bool();
}

int64_t IntAt(const json::object* o, std::string_view key) {
  const json::value* v = o ? o->if_contains(key) : nullptr;
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  return 0;
}

void PutNonEmpty(SimplifiedItem& row, std::string_view key, std::string_view text) {
  if (!text.empty()) row[key] = text;
}

// A time of the record in UTC, whole seconds; nothing for an unset (or
// unreadable) time.
void PutTime(SimplifiedItem& row, std::string_view key, const json::object* metadata) {
  std::string_view text = StringAt(metadata, key);
  if (text.empty()) return;
  std::optional<Time> t = Time::ParseRFC3339(text);
  if (!t || t->IsZero()) return;
  row[key] = t->UTC().FormatRFC3339();
}

// A fresh object of the text entries of a string map, when it has any.
void PutStringMap(SimplifiedItem& row, std::string_view key, const json::object* metadata) {
  const json::object* entries = ObjectAt(metadata, key);
  if (!entries || entries->empty()) return;
  json::object copy(row.storage());
  copy.reserve(entries->size());
  for (const json::key_value_pair& entry : *entries) {
    if (entry.value().is_string()) copy.emplace(entry.key(), entry.value());
  }
  if (!copy.empty()) row[key] = std::move(copy);
}

// The elements that are objects, when there is at least one.
void PutObjectList(SimplifiedItem& row, std::string_view key, const json::array* from) {
  if (!from) return;
  const json::storage_ptr& sp = row.storage();
  json::array copy = EachObject(*from, sp, [&sp](const json::object& o) { return json::object(o, sp); });
  if (!copy.empty()) row[key] = std::move(copy);
}

// Compact statuses as the typed record holds them: all four keys, always.
json::array CompactTypedStatuses(const json::array& statuses, int64_t* total, const json::storage_ptr& sp) {
  return EachObject(statuses, sp, [total, &sp](const json::object& status) {
    json::object compact(sp);
    compact.reserve(4);
    compact["name"] = StringAt(&status, "name");
    const json::object* state = ObjectAt(status, "state");
    if (state) {
      compact["state"] = *state;
    } else {
      compact["state"] = json::object();
    }
    compact["ready"] = BoolAt(&status, "ready");
    int64_t restarts = IntAt(&status, "restartCount");
    compact["restartCount"] = restarts;
    // Wraps, as 64-bit sums do elsewhere, instead of overflowing.
    if (total) *total = static_cast<int64_t>(static_cast<uint64_t>(*total) + static_cast<uint64_t>(restarts));
    return compact;
  });
}

// The typed Pod row of `pod`, built in `sp`.
SimplifiedItem TypedPodRow(const json::object& pod, std::string_view resource, const json::storage_ptr& sp) {
  SimplifiedItem row = NewRow(sp);
  const json::object* metadata = ObjectAt(pod, "metadata");
  row["name"] = StringAt(metadata, "name");
  row["uid"] = StringAt(metadata, "uid");
  row["apiVersion"] = StringAt(&pod, "apiVersion");
  PutNonEmpty(row, "namespace", StringAt(metadata, "namespace"));
  PutTime(row, "creationTimestamp", metadata);
  PutTime(row, "deletionTimestamp", metadata);
  PutStringMap(row, "labels", metadata);
  PutStringMap(row, "annotations", metadata);
  PutObjectList(row, "ownerReferences", ArrayAt(metadata, "ownerReferences"));
  PutNonEmpty(row, "resourceVersion", StringAt(metadata, "resourceVersion"));
  std::string_view kind = StringAt(&pod, "kind");
  PutNonEmpty(row, "kind", kind.empty() ? resource : kind);

  const json::object* status = ObjectAt(pod, "status");
  PutNonEmpty(row, "phase", StringAt(status, "phase"));
  PutObjectList(row, "conditions", ArrayAt(status, "conditions"));
  if (const json::array* statuses = ArrayAt(status, "containerStatuses")) {
    int64_t total = 0;
    json::array compact = CompactTypedStatuses(*statuses, &total, sp);
    if (!compact.empty()) {
      row["containerStatuses"] = std::move(compact);
      row["restarts"] = total;
    }
  }
  if (const json::array* init = ArrayAt(status, "initContainerStatuses")) {
    json::array compact = CompactTypedStatuses(*init, nullptr, sp);
    if (!compact.empty()) row["initContainerStatuses"] = std::move(compact);
  }

  const json::object* spec = ObjectAt(pod, "spec");
  if (const json::array* containers = ArrayAt(spec, "containers")) {
    json::array names = EachObject(*containers, sp, [&sp](const json::object& container) {
      json::object named(sp);
      named["name"] = StringAt(&container, "name");
      return named;
    });
    if (!names.empty()) row["containers"] = std::move(names);
  }
  PutNonEmpty(row, "nodeName", StringAt(spec, "nodeName"));
  PutNonEmpty(row, "serviceAccountName", StringAt(spec, "serviceAccountName"));
  PutNonEmpty(row, "priorityClassName", StringAt(spec, "priorityClassName"));
  return row;
}

}  // namespace
}  // namespace rows

TypedKind TypedKindOf(std::string_view group, std::string_view resource) {
  return group.empty() && resource == "pods" ? TypedKind::kPod : TypedKind::kOther;
}

std::optional<SimplifiedItem> SimplifyTyped(TypedKind kind, const boost::json::value& object, std::string_view,
                                            std::string_view, std::string_view resource) {
  const boost::json::object* pod = object.if_object();
  if (kind != TypedKind::kPod || !pod) return std::nullopt;
  rows::RowArena& scratch = rows::Scratch();
  return rows::Compact(rows::TypedPodRow(*pod, resource, boost::json::storage_ptr(&scratch)), scratch);
}

std::optional<boost::json::value> TypedList(TypedKind kind, const boost::json::value& list, std::string_view,
                                            std::string_view, std::string_view resource) {
  if (kind != TypedKind::kPod) return std::nullopt;
  const boost::json::object& top = rows::AsObject(list);
  const boost::json::object* metadata = rows::ObjectAt(top, "metadata");
  // The whole list, rows included, in one arena of its own (see CompactRow).
  boost::json::value list_out(boost::json::make_shared_resource<boost::json::monotonic_resource>());
  boost::json::object& out = list_out.emplace_object();
  out.reserve(3);  // no rehash: the references below stay valid
  const boost::json::storage_ptr& sp = out.storage();
  out[kPresimplifiedKey] = true;
  boost::json::object& page = out["metadata"].emplace_object();
  page["resourceVersion"] = rows::StringAt(metadata, "resourceVersion");
  page["continue"] = rows::StringAt(metadata, "continue");
  boost::json::array& items = out["items"].emplace_array();
  if (const boost::json::array* pods = rows::ArrayAt(&top, "items")) {
    items.reserve(pods->size());
    for (const boost::json::value& pod : *pods) {
      if (const boost::json::object* record = pod.if_object()) {
        items.emplace_back(rows::TypedPodRow(*record, resource, sp));
      }
    }
  }
  return list_out;
}

}  // namespace halcyra::watcher
