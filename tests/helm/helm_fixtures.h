// Helm release records of the shape the Helm tool stores, for tests that
// fill a fake API server: the JSON record of one revision and the Secret
// that keeps it, with the labels Helm's Secret storage sets.
#pragma once

#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "helm/release_record.h"

namespace halcyra::helm::testing {

namespace json = boost::json;

struct Revision {
  std::string name;
  std::string ns = "default";
  int64_t version = 1;
  std::string status = "deployed";
  std::string chart = "web";
  std::string chart_version = "1.0.0";
  std::string app_version = "2.0";
  json::value config = nullptr;  // user values; null leaves the key out
  json::object chart_values;
  std::string manifest;
  std::string label_version;  // the version label when it must lie
  json::object extra_labels;
};

inline json::object Record(const Revision& r) {
  json::object rec{
      {"name", r.name},
      {"info",
       json::object{{"first_deployed", "2026-01-02T03:04:05.123456789+01:00"},
                    {"last_deployed", fmt::format("2026-01-02T03:{:02}:05.5+01:00", r.version)},
                    {"deleted", ""},
                    {"description", "Install complete"},
                    {"status", r.status},
                    {"notes", "hello from " + r.name}}},
      {"chart", json::object{{"metadata", json::object{{"name", r.chart},
                                                         {"version", r.chart_version},
                                                         {"appVersion", r.app_version},
                                                         {"description", "a chart"},
                                                         {"apiVersion", "v2"}}},
                             {"lock", nullptr},
                             {"templates", json::array{}},
                             {"values", r.chart_values},
                             {"schema", nullptr},
                             {"files", nullptr}}},
      {"manifest", r.manifest},
      {"version", r.version},
      {"namespace", r.ns},
  };
  if (!r.config.is_null()) rec["config"] = r.config;
  return rec;
}

// The Secret as the API server hands it out (data base64-encoded once more).
inline json::object Secret(const Revision& r, const json::object* record = nullptr) {
  json::object labels{{"name", r.name},
                      {"owner", "helm"},
                      {"status", r.status},
                      {"version", r.label_version.empty() ? std::to_string(r.version) : r.label_version},
                      {"createdAt", "1767319445"}};
  for (const auto& kv : r.extra_labels) labels[kv.key()] = kv.value();
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"type", std::string(kSecretType)},
      {"metadata", json::object{{"name", ReleaseSecretName(r.name, r.version)},
                                {"namespace", r.ns},
                                {"labels", std::move(labels)}}},
      {"data", json::object{{"release", EncodeBase64(EncodeRelease(record ? *record : Record(r)))}}},
  };
}

inline json::object Namespace(const std::string& name) {
  return json::object{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", json::object{{"name", name}}}};
}

}  // namespace halcyra::helm::testing
