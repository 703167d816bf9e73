// Applier: the objects of rendered release manifests put on a cluster the
// way Helm's Kubernetes client puts them, for rollback, uninstall and
// upgrade.
//
//   - Build: a manifest split into its documents (manifest.h), each mapped
//     to its resource by the server's discovery; a namespaced object that
//     names no namespace goes to the release's namespace (the namespace
//     `helm -n NS` gives it), a cluster-scoped one loses any it names.
//   - Update (old objects, new objects): each new object, in order, is
//     created when the server does not have it, else patched from the fetched
//     live JSON and the two manifests (apply_patch.h): the three-way
//     strategic merge patch for built-in kinds, with the OpenAPI v3 schema of
//     its group-version, and the two-way JSON merge patch for the others; an
//     object the old manifest lacks is patched against its live state. A
//     failed create (or read) stops the update; failed patches are gathered
//     and joined by " && ". Then every old object the new manifest lacks is
//     deleted (background propagation) unless the live object is annotated
//     helm.sh/resource-policy: keep.
//   - Delete: background deletion, a missing object is no failure.
//   - Wait: Helm's readiness rules (Deployments through their newest
//     ReplicaSet, StatefulSets, DaemonSets, ReplicaSets and
//     ReplicationControllers with their pods, Pods, PVCs, Services with a
//     cluster IP and LoadBalancers with an ingress, Jobs when asked,
//     CustomResourceDefinitions established), checked at once and then every
//     poll interval until all are ready or the time-out ("context deadline
//     exceeded"); a non-retryable API error ends the wait with that error.
//   - WatchUntilReady (hooks): Jobs until complete ("job %s failed: %s"),
//     Pods until succeeded ("pod %s failed"); "timed out waiting for the
//     condition" after the time-out.
//   - Ownership (SetOwnership, CheckOwnership): Helm's label
//     app.kubernetes.io/managed-by=Helm and annotations
//     meta.helm.sh/release-name and meta.helm.sh/release-namespace.
//
// Objects stay raw JSON: nothing is decoded into our own types and written
// back. Thread-compatible: one Applier per action.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/context.h"
#include "common/error.h"
#include "helm/apply_patch.h"
#include "kube/rest/client.h"

namespace halcyra::helm {

inline constexpr std::string_view kResourcePolicyAnnotation = "helm.sh/resource-policy";
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kReleaseNameAnnotation = "meta.helm.sh/release-name";
inline constexpr std::string_view kReleaseNamespaceAnnotation = "meta.helm.sh/release-namespace";
inline constexpr std::string_view kWaitTimedOut = "timed out waiting for the condition";

// One object of a manifest with its resource.
struct Resource {
  std::string group, version, kind;
  std::string resource;  // plural
  bool namespaced = false;
  std::string name, namespace_;
  boost::json::object object;  // as rendered, with its namespace set

  kube::GroupVersionResource Gvr() const { return {group, version, resource}; }
  // Helm's text for an object: KIND "NAME" in namespace "NS".
  std::string Describe() const;
  bool SameObject(const Resource& other) const {
    return group == other.group && kind == other.kind && name == other.name && namespace_ == other.namespace_;
  }
};
using ResourceList = std::vector<Resource>;

struct ApplyResult {
  ResourceList created, updated, deleted;
};

// OpenAPI v3 documents of the servers seen, by server and document URL (the
// URL carries the content's hash, so a document never goes stale). Shared
// by the actions of a process; thread-safe.
class SchemaCache {
 public:
  std::shared_ptr<const SchemaDocument> Find(const std::string& key) const;
  void Store(const std::string& key, std::shared_ptr<const SchemaDocument> doc);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const SchemaDocument>> docs_;
};

struct ApplierOptions {
  std::chrono::milliseconds poll{2000};  // readiness and deletion checks
};

class Applier {
 public:
  Applier(kube::TypedClient client, std::string release_namespace, std::shared_ptr<SchemaCache> schemas,
          ApplierOptions options = {});

  Result<ResourceList> Build(const Context& ctx, std::string_view manifest);
  Result<ApplyResult> Update(const Context& ctx, const ResourceList& original, const ResourceList& target);
  Status Create(const Context& ctx, const ResourceList& resources);
  // Every failure, in order; empty when all went (or were gone already).
  std::vector<Error> Delete(const Context& ctx, const ResourceList& resources);

  Status Wait(const ResourceList& resources, std::chrono::milliseconds timeout, bool check_jobs = false);
  Status WaitForDelete(const ResourceList& resources, std::chrono::milliseconds timeout);
  Status WatchUntilReady(const ResourceList& resources, std::chrono::milliseconds timeout);

  // The objects of `resources` that exist, each checked to belong to the
  // release ("%s exists and cannot be imported into the current release:
  // %s"), for the install of new objects.
  Result<ResourceList> ExistingResourceConflict(const Context& ctx, const ResourceList& resources,
                                                const std::string& release, const std::string& ns);

  kube::ResourceClient ClientFor(const Resource& r) const;

 private:
  struct Mapping {
    std::string resource;
    bool namespaced = false;
  };
  Result<Mapping> MapKind(const Context& ctx, const std::string& group_version, const std::string& kind);
  Status LoadDiscovery(const Context& ctx);
  Result<PatchSchema> SchemaFor(const Context& ctx, const Resource& r);
  Result<boost::json::object> PatchFor(const Context& ctx, const Resource& target, const boost::json::object& baseline,
                                       const boost::json::object& live, kube::PatchType& type);
  Result<bool> IsReady(const Context& ctx, const Resource& r, bool check_jobs);
  Result<bool> PodsReady(const Context& ctx, const std::string& ns, const boost::json::object& selector);

  kube::TypedClient client_;
  std::string release_namespace_;
  std::shared_ptr<SchemaCache> schemas_;
  ApplierOptions options_;
  bool discovered_ = false;
  std::map<std::string, Mapping> mappings_;  // "group/version|Kind"
  std::optional<boost::json::object> openapi_index_;
  std::map<std::string, std::shared_ptr<const SchemaDocument>> docs_;  // by group-version
};

// Sets Helm's ownership label and annotations on every object.
void SetOwnership(ResourceList& resources, const std::string& release, const std::string& ns);

// Helm's check that a live object belongs to the release: "invalid ownership
// metadata; label validation error: ...; annotation validation error: ...".
Status CheckOwnership(const boost::json::object& live, const std::string& release, const std::string& ns);

// Whether the kind's group is one of Kubernetes' own (strategic merge
// patches), rather than a custom resource (JSON merge patches).
bool IsBuiltInGroup(std::string_view group);

}  // namespace halcyra::helm
