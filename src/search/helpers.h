// Small readers shared by the kind documents, the listings of unwatched
// types and the watcher bridge: verbs and listability of one API resource
// record of a cluster's discovery, and the string tables of a row or of an
// object's metadata. Pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace halcyra::search {

// True when the record's "verbs" list holds `verb`.
bool HasVerb(const boost::json::object& record, std::string_view verb);

// A type that can be listed: no subresource (no "/" in its name), the "list"
// verb, neither the kind Event nor the name "events".
bool Listable(const boost::json::object& record);

// The text values of the object under `key` (other values left out); none
// when the key is missing or not an object.
std::optional<std::map<std::string, std::string>> StringTableAt(const boost::json::object& row,
                                                                std::string_view key);

}  // namespace halcyra::search
