// Argo CD as the Kubernetes API shows it: whether it is installed and where
// its API server Service is (Detect), which of its resource types the
// cluster serves (ListResources), and one Application object
// (GetApplication). Nothing here keeps state; the routes cache the answers.
//
// Thread-safe: the functions share nothing but the clients they are given.
// Calls block; make them from worker threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "kube/rest/client.h"

namespace halcyra::argo {

inline constexpr std::string_view kGroup = "argoproj.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const kube::GroupVersionResource kApplications{"argoproj.io", "v1alpha1", "applications"};

// The answer of Detect.
struct Detection {
  bool installed = false;
  std::string namespace_;  // of the API server Service
  bool has_api = false;
  std::string server_name;  // the Service's name

  friend bool operator==(const Detection&, const Detection&) = default;
  void ToJson(JsonWriter& w) const;
};

// One Argo CD resource type.
struct Resource {
  std::string name;  // plural
  std::string group;
  std::string version;
  std::string kind;
  bool namespaced = true;

  friend bool operator==(const Resource&, const Resource&) = default;
  void ToJson(JsonWriter& w) const;
};

// Never fails: a probe that fails only leaves its flags unset. Absent
// clients skip their probes; without the metadata and the dynamic client
// nothing is installed. Bounded by 5 s inside `ctx`.
Detection Detect(const Context& ctx, const std::optional<kube::TypedClient>& typed,
                 const std::optional<kube::MetadataClient>& metadata,
                 const std::optional<kube::DynamicClient>& dynamic);

// The Argo CD types the cluster serves, in the order Application,
// ApplicationSet, AppProject. A type is left out only when its list fails
// as not found; "nil dynamic client" without a client.
Result<std::vector<Resource>> ListResources(const Context& ctx, const std::optional<kube::DynamicClient>& dynamic);

// The Application object, or the client's error unchanged.
Result<boost::json::value> GetApplication(const Context& ctx, const kube::DynamicClient& dynamic,
                                          const std::string& ns, const std::string& name);

// Whether the error text tells a missing resource type or object.
bool isNotFound(const Error* err);

}  // namespace halcyra::argo
