/*
 * Serializes the Helm records to JSON by streaming members into a JsonWriter, so the order of the
 * calls is the order of the keys. ReleaseDetail::ToJson opens one object, lets its Release write
 * members straight into it through WriteFields, and then appends chart metadata, hooks and
 * resources as nested values. Members without a condition are written even when empty.
 */
#include "helm/models.h"

namespace halcyra::helm {
namespace {

// Writes the key even for an empty list, as "[]"; callers that want the key left out test the list
// first.
void StringList(JsonWriter& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key);
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

}  // namespace

void Release::WriteFields(JsonWriter& w) const {
  w.Field("name", name);
  w.Field("namespace", namespace_);
  w.Field("revision", revision);
  w.Field("status", status);
  w.Field("chart", chart);
  w.Field("chartVersion", chart_version);
  w.Field("appVersion", app_version);
  w.Field("updated", updated.FormatRFC3339Nano());
  w.Field("description", description);
  if (!notes.empty()) w.Field("notes", notes);
  // An absent object and an empty one look the same to the reader: both leave the key out.
  if (values && !values->empty()) w.Field("values", boost::json::value(*values));
  if (!manifest.empty()) w.Field("manifest", manifest);
  if (!labels.empty()) {
    w.Key("labels");
    w.BeginObject();
    // The map iterates in key order, so equal labels give equal text.
    for (const auto& [k, v] : labels) w.Field(k, v);
    w.EndObject();
  }
}

void ChartMetadata::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  w.Field("version", version);
  w.Field("appVersion", app_version);
  w.Field("description", description);
  if (!home.empty()) w.Field("home", home);
  if (!icon.empty()) w.Field("icon", icon);
  if (!sources.empty()) StringList(w, "sources", sources);
  if (!keywords.empty()) StringList(w, "keywords", keywords);
  if (!maintainers.empty()) StringList(w, "maintainers", maintainers);
  w.EndObject();
}

void Hook::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  w.Field("kind", kind);
  w.Field("path", path);
  // Written even when empty, unlike the delete policies below.
  StringList(w, "events", events);
  w.Field("weight", weight);
  if (!delete_policies.empty()) StringList(w, "deletePolicies", delete_policies);
  w.EndObject();
}

void ManagedResource::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("kind", kind);
  w.Field("name", name);
  if (!namespace_.empty()) w.Field("namespace", namespace_);
  w.EndObject();
}

void ReleaseDetail::ToJson(JsonWriter& w) const {
  w.BeginObject();
  // Must come while the object is open, since WriteFields neither opens nor closes one.
  release.WriteFields(w);
  if (chart_metadata) {
    w.Key("chartMetadata");
    chart_metadata->ToJson(w);
  }
  if (!hooks.empty()) {
    w.Key("hooks");
    WriteList(w, hooks);
  }
  if (!resources.empty()) {
    w.Key("resources");
    WriteList(w, resources);
  }
  w.EndObject();
}

void HistoryEntry::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("revision", revision);
  w.Field("status", status);
  w.Field("chart", chart);
  w.Field("appVersion", app_version);
  w.Field("updated", updated.FormatRFC3339Nano());
  w.Field("description", description);
  w.EndObject();
}

}  // namespace halcyra::helm
