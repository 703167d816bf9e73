// Tracer: one Crossplane object and the objects its references lead to (a
// claim to its composite resource, a composite to the resources it is
// composed of), as a tree with a status word, ready and synced flags and a
// few Crossplane metadata per node.
//
// References are followed without trusting them: an object already on the
// current path is not followed again (a cycle ends there), the tree stops
// 10 levels below the root and at 500 nodes in all. A reference's resource
// name comes from the resolver (the cluster's discovery) when it answers,
// else from the kind plus "s"; each kind is resolved once a trace.
//
// One tracer per trace request. The references of one object are read 10
// at a time on the shared pool (each nested level has its own 10); the
// dynamic client and the resolver are called from several threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "kube/rest/client.h"

namespace halcyra::crossplane {

inline constexpr int kMaxTraceDepth = 10;
inline constexpr int kMaxTraceNodes = 500;

struct ResourceNode {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string namespace_;
  std::string status;
  bool ready = false;
  bool synced = false;
  std::string message;
  std::vector<ResourceNode> children;
  boost::json::object metadata;  // written with its keys sorted

  void ToJson(JsonWriter& w) const;
};

// (group, version, kind) -> the plural resource name, or an error.
using KindResolver = std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>;

class Tracer {
 public:
  explicit Tracer(kube::DynamicClient dynamicClient, KindResolver resolver = {})
      : dynamicClient_(std::move(dynamicClient)), resolver_(std::move(resolver)) {}

  // The root node; fails only when the root cannot be read ("failed to get
  // resource: %w"). An empty namespace reads a cluster-scoped object.
  Result<ResourceNode> Trace(const Context& ctx, const std::string& group, const std::string& version,
                             const std::string& resource, const std::string& ns, const std::string& name);

 private:
  ResourceNode buildResourceNode(const Context& ctx, const boost::json::object& obj,
                                 const std::vector<std::string>& path, int depth);
  std::vector<ResourceNode> findRelatedResources(const Context& ctx, const boost::json::object& obj,
                                                 const std::vector<std::string>& path, int depth);

  // The resolver's answer for a group, version and kind, asked once a trace.
  std::string ResourceFor(const std::string& group, const std::string& version, const std::string& kind);

  kube::DynamicClient dynamicClient_;
  KindResolver resolver_;
  std::atomic<int> nodes_{0};
  std::mutex mu_;  // guards resolved_
  std::map<std::string, std::string> resolved_;
};

// Fills status, ready, synced, message and metadata's compositeResource.
void extractStatus(const boost::json::object& obj, ResourceNode& node);
// Fills generation, the Crossplane labels and annotations, providerConfigRef.
void extractMetadata(const boost::json::object& obj, ResourceNode& node);

}  // namespace halcyra::crossplane
