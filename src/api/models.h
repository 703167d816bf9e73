// Records shared by several resource routes: `Resource`, one resource type
// of a list (also the optional resource of a navigation entry).
//
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "common/json_writer.h"

namespace halcyra::api {

struct Resource {
  std::string name;  // plural resource name ("deployments")
  std::string group;  // empty for the core group; always written
  std::string version;
  std::string kind;
  bool namespaced = false;
  std::optional<int64_t> count;  // left out when not counted

  friend bool operator==(const Resource&, const Resource&) = default;

  // Keys in declared order; "count" only when set.
  void ToJson(JsonWriter& w) const;
  // Decodes a request value (keys matched exactly, unknown ones ignored,
  // null leaves a field as it is); `where` names the field in type failures.
  static Result<Resource> FromJson(const boost::json::value& v, const std::string& where);
};

}  // namespace halcyra::api
