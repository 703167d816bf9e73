#include "k8s/watcher/row_bridge.h"

#include <array>
#include <memory>

#include <boost/json.hpp>

namespace halcyra::watcher {
namespace {

constexpr std::string_view kPresimplified = "__halcyra_presimplified";
constexpr std::array<std::string_view, 13> kMinimalKeys = {
    "name",       "namespace", "uid",        "creationTimestamp",     "deletionTimestamp",
    "resourceVersion", "kind", "apiVersion", "phase",                 "containerStatuses",
    "restarts",   "initContainerStatuses",   "containers"};

const boost::json::value* Find(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// Identity, timestamps, labels and annotations of any object.
SimplifiedItem CommonRow(const boost::json::value& object, const ListedResource& r) {
  SimplifiedItem row;
  const auto* obj = object.if_object();
  if (obj) {
    if (const auto* meta = Find(*obj, "metadata"); meta && meta->is_object()) {
      const auto& m = meta->get_object();
      for (std::string_view key : {"name", "namespace", "uid", "creationTimestamp", "deletionTimestamp"}) {
        if (const auto* v = Find(m, key); v && !v->is_null()) row[key] = *v;
      }
      for (std::string_view key : {"labels", "annotations", "ownerReferences"}) {
        if (const auto* v = Find(m, key)) row[key] = *v;
      }
      if (const auto* v = Find(m, "resourceVersion"); v && v->is_string() && !v->get_string().empty()) {
        row["resourceVersion"] = *v;
      }
    }
  }
  const boost::json::value* kind = obj ? Find(*obj, "kind") : nullptr;
  if (kind && kind->is_string() && !kind->get_string().empty()) {
    row["kind"] = *kind;
  } else if (!r.resource.empty()) {
    row["kind"] = r.resource;
  }
  const boost::json::value* api = obj ? Find(*obj, "apiVersion") : nullptr;
  row["apiVersion"] = api && api->is_string() ? api->get_string() : boost::json::string();
  if (obj) {
    if (const auto* status = Find(*obj, "status"); status && status->is_object()) {
      if (const auto* phase = Find(status->get_object(), "phase")) row["phase"] = *phase;
    }
  }
  return row;
}

}  // namespace

ItemRef FullRow(const boost::json::value& object, const ListedResource& r) {
  return std::make_shared<const SimplifiedItem>(CommonRow(object, r));
}

ItemRef TypedPodRow(const boost::json::value& pod, const ListedResource& r) {
  return std::make_shared<const SimplifiedItem>(CommonRow(pod, r));
}

ItemRef MinimalRow(const boost::json::value& object, const ListedResource& r) {
  return CutMinimalRow(CommonRow(object, r));
}

ItemRef CutMinimalRow(const SimplifiedItem& row) {
  auto out = std::make_shared<SimplifiedItem>();
  for (std::string_view key : kMinimalKeys) {
    if (const auto* v = Find(row, key)) (*out)[key] = *v;
  }
  return out;
}

boost::json::value PresimplifiedPodList(const boost::json::value& list, const ListedResource& r) {
  boost::json::object out;
  out[kPresimplified] = true;
  boost::json::object meta{{"resourceVersion", ""}, {"continue", ""}};
  boost::json::array items;
  if (const auto* l = list.if_object()) {
    if (const auto* m = Find(*l, "metadata"); m && m->is_object()) {
      for (std::string_view key : {"resourceVersion", "continue"}) {
        if (const auto* v = Find(m->get_object(), key); v && v->is_string()) meta[key] = *v;
      }
    }
    if (const auto* arr = Find(*l, "items"); arr && arr->is_array()) {
      items.reserve(arr->get_array().size());
      for (const auto& item : arr->get_array()) {
        if (item.is_object()) items.emplace_back(CommonRow(item, r));
      }
    }
  }
  out["metadata"] = std::move(meta);
  out["items"] = std::move(items);
  return out;
}

bool ListIsPresimplified(const boost::json::value& list) {
  const auto* l = list.if_object();
  if (!l) return false;
  const auto* marker = Find(*l, kPresimplified);
  return marker && marker->is_bool() && marker->get_bool();
}

}  // namespace halcyra::watcher
