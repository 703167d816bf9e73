// The records of the resource browser: a category of resource types, and one
// resource type (with its object count when counted). Shared by the category
// and list routes, the navigation history and the Argo CD list.
//
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"

namespace halcyra::api {

// One offered category: `id` is the value of the list route's "category"
// query parameter, `name` its display name.
struct Category {
  std::string id;
  std::string name;

  friend bool operator==(const Category&, const Category&) = default;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("id", id);
    w.Field("name", name);
    w.EndObject();
  }
};

// One resource type. "group" is always written (empty for the core group);
// "count" only when the type was counted (0 also when the count failed).
struct Resource {
  std::string name;  // plural resource name, "deployments"
  std::string group;
  std::string version;
  std::string kind;  // "Deployment"
  bool namespaced = false;
  std::optional<int64_t> count;

  friend bool operator==(const Resource&, const Resource&) = default;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("name", name);
    w.Field("group", group);
    w.Field("version", version);
    w.Field("kind", kind);
    w.Field("namespaced", namespaced);
    if (count) w.Field("count", *count);
    w.EndObject();
  }
};

// {"resources": [...]}; an empty list is [].
inline void WriteResourceList(JsonWriter& w, const std::vector<Resource>& resources) {
  w.BeginObject();
  w.Key("resources");
  w.BeginArray();
  for (const auto& r : resources) r.ToJson(w);
  w.EndArray();
  w.EndObject();
}

}  // namespace halcyra::api
