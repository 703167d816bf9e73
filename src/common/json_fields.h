// Reads of decoded JSON objects that tolerate what is missing: each takes an
// object that may be null and gives null, empty text, 0 or false where the
// key is absent or holds another kind of value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "common/json_reader.h"

namespace halcyra::json_fields {

inline const boost::json::object* Map(const boost::json::value* v) { return v ? v->if_object() : nullptr; }
inline const boost::json::object* Map(const boost::json::object* o, std::string_view key) {
  return o ? Map(o->if_contains(key)) : nullptr;
}
inline const boost::json::array* List(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = o ? o->if_contains(key) : nullptr;
  return v ? v->if_array() : nullptr;
}
inline std::string Text(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
inline int64_t Int(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = o ? o->if_contains(key) : nullptr;
  int64_t out = 0;
  if (v && JsonToInt(*v, out)) return out;
  return 0;
}
inline bool True(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_bool() && v->get_bool();
}

}  // namespace halcyra::json_fields
