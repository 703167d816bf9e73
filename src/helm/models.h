// The Helm release records the backend hands out: the release summary
// (`Release`), its detail view (`ReleaseDetail` with `ChartMetadata`, `Hook`
// and `ManagedResource`) and one revision of its history (`HistoryEntry`).
// Each record lists its fields once, in its JSON order, in ToJson; keys that
// are "left out when empty" are written only when they hold something.
//
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/json_writer.h"
#include "common/time.h"

namespace halcyra::helm {

struct Release {
  std::string name;
  std::string namespace_;
  int64_t revision = 0;
  std::string status;
  std::string chart;
  std::string chart_version;
  std::string app_version;
  Time updated;  // the zero time without an info part
  std::string description;
  std::string notes;                          // detail view only
  std::optional<boost::json::object> values;  // detail view only
  std::string manifest;                       // detail view only
  std::map<std::string, std::string> labels;  // the Secret's labels less Helm's own

  friend bool operator==(const Release&, const Release&) = default;

  // The fields as members of an object that the caller opened (the detail
  // view puts its own after them).
  void WriteFields(JsonWriter& w) const;
  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    WriteFields(w);
    w.EndObject();
  }
};

struct ChartMetadata {
  std::string name;
  std::string version;
  std::string app_version;
  std::string description;
  std::string home;
  std::string icon;
  std::vector<std::string> sources;
  std::vector<std::string> keywords;
  std::vector<std::string> maintainers;  // names only
  void ToJson(JsonWriter& w) const;
};

struct Hook {
  std::string name;
  std::string kind;
  std::string path;
  std::vector<std::string> events;
  int64_t weight = 0;
  std::vector<std::string> delete_policies;
  void ToJson(JsonWriter& w) const;
};

struct ManagedResource {
  std::string kind;
  std::string name;
  std::string namespace_;
  friend bool operator==(const ManagedResource&, const ManagedResource&) = default;
  void ToJson(JsonWriter& w) const;
};

struct ReleaseDetail {
  Release release;
  std::optional<ChartMetadata> chart_metadata;
  std::vector<Hook> hooks;
  std::vector<ManagedResource> resources;
  void ToJson(JsonWriter& w) const;
};

struct HistoryEntry {
  int64_t revision = 0;
  std::string status;
  std::string chart;  // "NAME-VERSION"; empty without chart metadata
  std::string app_version;
  Time updated;
  std::string description;
  void ToJson(JsonWriter& w) const;
};

// A list of records as a JSON array ("[]" when empty).
template <typename T>
void WriteList(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& item : items) item.ToJson(w);
  w.EndArray();
}

}  // namespace halcyra::helm
