// Objects for the Argo CD and Crossplane tests: minimal custom resource
// definitions, Argo CD Applications and the live objects of a small app.
#pragma once

#include <string>

#include <boost/json.hpp>

#include "common/base64.h"

namespace halcyra::argo::testing {

namespace json = boost::json;

// Builds Kubernetes objects as JSON values ready to be put into a fake API server's store. Each
// function returns a new object and shares no state with the others. Those that take extra fields
// lay them over the defaults key by key, so a caller's key wins and a nested object is replaced
// whole, not merged.
inline json::object Crd(const std::string& group, const std::string& plural, const std::string& kind,
                        const std::string& scope = "Namespaced", json::object metadata_extra = {},
                        const std::string& version = "v1alpha1") {
  // Kubernetes requires this name to be plural, dot, group: "widgets" in "example.org" gives
  // "widgets.example.org".
  json::object metadata{{"name", plural + "." + group}};
  for (const auto& kv : metadata_extra) metadata[kv.key()] = kv.value();
  json::object schema{{"openAPIV3Schema", json::object{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}};
  // The only version must be both served and the storage version, since a definition needs exactly
  // one of the latter.
  json::object v{{"name", version}, {"served", true}, {"storage", true}, {"schema", schema}};
  // Drops the last character, "widgets" to "widget", so it suits plurals formed with a plain s.
  std::string singular = plural.substr(0, plural.size() - 1);
  return json::object{{"apiVersion", "apiextensions.k8s.io/v1"},
                      {"kind", "CustomResourceDefinition"},
                      {"metadata", metadata},
                      {"spec", json::object{{"group", group},
                                            {"scope", scope},
                                            {"names", json::object{{"plural", plural}, {"singular", singular}, {"kind", kind}}},
                                            {"versions", json::array{v}}}}};
}

inline json::object Application(const std::string& ns, const std::string& name, json::object spec,
                                json::value status = nullptr, json::object metadata_extra = {}) {
  json::object metadata{{"name", name}, {"namespace", ns}};
  for (const auto& kv : metadata_extra) metadata[kv.key()] = kv.value();
  json::object app{{"apiVersion", "argoproj.io/v1alpha1"}, {"kind", "Application"}, {"metadata", metadata},
                   {"spec", std::move(spec)}};
  // A null status, the default, leaves the key out instead of storing a JSON null.
  if (!status.is_null()) app["status"] = std::move(status);
  return app;
}

inline json::object Object(const std::string& api_version, const std::string& kind, const std::string& ns,
                           const std::string& name, const std::string& uid, json::object extra = {},
                           const std::string& owner_uid = "") {
  json::object metadata{{"name", name}, {"uid", uid}};
  if (!ns.empty()) metadata["namespace"] = ns;
  // Only the owner's uid varies; the reference's apiVersion, kind and name are fixed, so a test
  // can link objects by uid alone.
  if (!owner_uid.empty()) {
    metadata["ownerReferences"] = json::array{json::object{
        {"apiVersion", "v1"}, {"kind", "Owner"}, {"name", "owner"}, {"uid", owner_uid}}};
  }
  json::object obj{{"apiVersion", api_version}, {"kind", kind}, {"metadata", metadata}};
  // This runs last, so an extra "metadata" would discard the uid, namespace and owner set above.
  for (const auto& kv : extra) obj[kv.key()] = kv.value();
  return obj;
}

inline json::object Secret(const std::string& ns, const std::string& name, json::object data_text,
                           json::object labels = {}) {
  json::object data;
  // Callers pass plain text and the stored form is base64, "a" becoming "YQ==". A value that is
  // not a string makes as_string throw.
  for (const auto& kv : data_text) data[kv.key()] = EncodeBase64(kv.value().as_string());
  return json::object{{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", json::object{{"name", name}, {"namespace", ns}, {"labels", labels}}},
                      {"data", data}};
}

inline json::object Namespace(const std::string& name) {
  return json::object{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", json::object{{"name", name}}}};
}

inline json::object Service(const std::string& ns, const std::string& name, json::object labels = {}) {
  // The port's name matters: a service proxy path can pick it by name, as in
  // "https:argocd-server:https".
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Service"},
      {"metadata", json::object{{"name", name}, {"namespace", ns}, {"labels", labels}}},
      {"spec", json::object{{"ports", json::array{json::object{{"name", "https"}, {"port", 443}}}}}}};
}

}  // namespace halcyra::argo::testing
