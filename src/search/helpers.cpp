/*
 * Reads loosely typed JSON records without throwing on their shape: a missing key or a value of
 * another type gives false or no table.
 */
#include "search/helpers.h"

#include "search/event_handler.h"

namespace halcyra::search {

namespace json = boost::json;

bool HasVerb(const json::object& record, std::string_view verb) {
  auto it = record.find("verbs");
  if (it == record.end() || !it->value().is_array()) return false;
  for (const auto& v : it->value().get_array()) {
    if (v.is_string() && v.get_string() == verb) return true;
  }
  return false;
}

// "pods/log" fails on its slash; a record without a name reads as "" and is judged by its verbs
// and kind alone.
bool Listable(const json::object& record) {
  const std::string name = StringField(record, "name");
  return name.find('/') == std::string::npos && HasVerb(record, "list") && StringField(record, "kind") != "Event" &&
         name != "events";
}

// An object without text values gives an empty map, not nullopt: {"a":"x","b":1} yields only a,
// {"b":1} yields an empty table.
std::optional<std::map<std::string, std::string>> StringTableAt(const json::object& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || !it->value().is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : it->value().get_object()) {
    if (v.is_string()) out.emplace(std::string(k), std::string(v.get_string()));
  }
  return out;
}

}  // namespace halcyra::search
