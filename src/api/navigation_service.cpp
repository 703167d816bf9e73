/*
 * Keeps a visit history for each tab and converts its entries to and from JSON. A tab's entry list
 * and its index change together under one lock: adding cuts what lies ahead of the index, appends,
 * trims the oldest and points the index at the end, while back and forward shift the index alone.
 * Entries are decoded before they are passed in, so no request JSON is parsed under the lock.
 */
#include "api/navigation_service.h"

#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/binding.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

// Numbers as the client's decoder holds an untyped value: double precision.
json::value AsDecoded(const json::value& v) {
  // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992. Arrays
  // and objects are rebuilt recursively so that nested numbers change too; strings, booleans,
  // nulls and doubles are copied as they are.
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::array: {
      json::array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(AsDecoded(e));
      return out;
    }
    case json::kind::object: {
      json::object out;
      out.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) out[kv.key()] = AsDecoded(kv.value());
      return out;
    }
    default:
      return v;
  }
}

Error DecodeFailure(std::string text) { return Error(std::move(text), ErrorKind::kInvalid); }

// A resource type as the request gave it (keys matched exactly, unknown ones
// ignored, null leaves a field as it is); `where` names it in type failures.
Result<Resource> ResourceFromJson(const json::value& v, const std::string& where) {
  Resource r;
  int64_t count = 0;
  RecordReader reader(v, where);
  reader.String("name", r.name)
      .String("group", r.group)
      .String("version", r.version)
      .String("kind", r.kind)
      .Bool("namespaced", r.namespaced)
      .Int("count", count);
  if (auto st = reader.Done(); !st) return Fail(st.error());
  if (const auto* o = v.if_object()) {
    if (const auto* c = o->if_contains("count"); c && !c->is_null()) r.count = count;
  }
  return r;
}

}  // namespace

void NavigationEntry::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("timestamp", timestamp.FormatRFC3339Nano());
  w.Field("type", type);
  w.Field("path", path);
  if (resource) {
    w.Key("resource");
    resource->ToJson(w);
  }
  if (!item.is_null()) w.Field("item", item);
  w.EndObject();
}

Result<NavigationEntry> NavigationEntry::FromJson(const json::value& v, const std::string& where) {
  NavigationEntry e;
  std::string timestamp;
  RecordReader reader(v, where);
  reader.String("id", e.id).String("type", e.type).String("path", e.path);
  // The plain strings are settled first; timestamp, resource and item need their own handling and
  // are read from the object below.
  if (auto st = reader.Done(); !st) return Fail(st.error());
  const json::object* o = v.if_object();
  if (!o) return e;  // null: the zero entry
  // A missing or null timestamp leaves the default Time; only a value that is present can fail.
  if (const json::value* t = o->if_contains("timestamp"); t && !t->is_null()) {
    if (!t->is_string()) return Fail(DecodeFailure("Time.UnmarshalJSON: input is not a JSON string"));
    auto parsed = Time::ParseRFC3339(t->get_string());
    if (!parsed) {
      return Fail(DecodeFailure(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": "
                                            "not an RFC 3339 time",
                                            std::string_view(t->get_string()))));
    }
    e.timestamp = *parsed;
  }
  if (const json::value* r = o->if_contains("resource"); r && !r->is_null()) {
    // The path grows with the nesting: under "AddNavigationEntryRequest.entry" a bad field is
    // reported for "AddNavigationEntryRequest.entry.resource".
    auto resource = ResourceFromJson(*r, where + ".resource");
    if (!resource) return Fail(resource.error());
    e.resource = std::move(*resource);
  }
  if (const json::value* item = o->if_contains("item")) e.item = AsDecoded(*item);
  return e;
}

void NavigationService::AddEntry(const std::string& tab_id, const std::string& cluster_id, NavigationEntry entry) {
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing history untouched, so a later call's cluster id is ignored
  // until ClearHistory removes the tab.
  auto [it, created] = histories_.try_emplace(tab_id);
  TabHistory& h = it->second;
  if (created) h.cluster_id = cluster_id;
  // With entries A, B, C and index 0, this keeps A, and the push below gives A, D. A new tab has
  // index -1, so 0 < 0 fails and nothing is cut.
  if (h.index + 1 < static_cast<int>(h.entries.size())) h.entries.resize(static_cast<size_t>(h.index + 1));
  h.entries.push_back(std::move(entry));
  if (h.entries.size() > max_entries_) {
    // The oldest go first: 101 entries with a limit of 100 drop one from the front.
    h.entries.erase(h.entries.begin(), h.entries.begin() + static_cast<std::ptrdiff_t>(h.entries.size() - max_entries_));
  }
  // Set after trimming, because the erase shifts positions. With a limit of 0 the list ends empty
  // and the index returns to -1.
  h.index = static_cast<int>(h.entries.size()) - 1;
}

std::optional<TabHistory> NavigationService::GetHistory(const std::string& tab_id) const {
  std::shared_lock lock(mu_);
  auto it = histories_.find(tab_id);
  if (it == histories_.end()) return std::nullopt;
  return it->second;
}

std::optional<NavigationEntry> NavigationService::NavigateBack(const std::string& tab_id) {
  std::unique_lock lock(mu_);
  auto it = histories_.find(tab_id);
  // Index 0 is the oldest entry and -1 an empty list; neither has anything behind it. Using find
  // keeps a move on an unknown tab from creating a history.
  if (it == histories_.end() || it->second.index <= 0) return std::nullopt;
  TabHistory& h = it->second;
  --h.index;
  // The copy is made before the lock is released, so a concurrent add cannot invalidate the
  // reference being read.
  return h.entries[static_cast<size_t>(h.index)];
}

std::optional<NavigationEntry> NavigationService::NavigateForward(const std::string& tab_id) {
  std::unique_lock lock(mu_);
  auto it = histories_.find(tab_id);
  if (it == histories_.end()) return std::nullopt;
  TabHistory& h = it->second;
  // With three entries, index 2 gives 3 >= 3 and stays put, while index 1 moves to 2.
  if (h.index + 1 >= static_cast<int>(h.entries.size())) return std::nullopt;
  ++h.index;
  return h.entries[static_cast<size_t>(h.index)];
}

void NavigationService::ClearHistory(const std::string& tab_id) {
  std::unique_lock lock(mu_);
  histories_.erase(tab_id);
}

}  // namespace halcyra::api
