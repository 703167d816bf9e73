// Interface: the operations of the cluster access object that the rest of
// the process calls, so that callers can be tested against a double. The one
// implementation is the process's cluster access object; operations are
// added here as their callers appear.
//
// Implementations are thread-safe: any operation may be called from any
// thread at any time. Calls block (they reach clusters): make them from
// worker threads, never from an I/O thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "k8s/actions.h"
#include "kube/rest/client.h"
#include "kube/rest/discovery.h"
#include "k8s/portforward_manager.h"
#include "k8s/vcluster.h"
#include "kube/transport/rest_config.h"

namespace halcyra::k8s {

// One cluster: a kubeconfig context and the file whose context defines it.
struct ClusterInfo {
  std::string name;
  std::string kubeconfig;  // absolute path

  friend bool operator==(const ClusterInfo&, const ClusterInfo&) = default;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("name", name);
    w.Field("kubeconfig", kubeconfig);
    w.EndObject();
  }
};

// The health of one cluster as one probe found it. Keys "name", "healthy"
// and "responseTimeMs" are always written; the others only when non-empty or
// non-zero.
struct ClusterStatus {
  std::string name;
  bool healthy = false;
  std::string error;  // the first failure of the probe
  std::string version;
  std::string platform;
  std::string git_version;
  int64_t response_time_ms = 0;
  int64_t node_count = 0;
  int64_t namespace_count = 0;
  std::string provider;  // "aws", "gcp", "azure" or "other"
  std::string region;

  friend bool operator==(const ClusterStatus&, const ClusterStatus&) = default;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("name", name);
    w.Field("healthy", healthy);
    if (!error.empty()) w.Field("error", error);
    if (!version.empty()) w.Field("version", version);
    if (!platform.empty()) w.Field("platform", platform);
    if (!git_version.empty()) w.Field("gitVersion", git_version);
    w.Field("responseTimeMs", response_time_ms);
    if (node_count != 0) w.Field("nodeCount", node_count);
    if (namespace_count != 0) w.Field("namespaceCount", namespace_count);
    if (!provider.empty()) w.Field("provider", provider);
    if (!region.empty()) w.Field("region", region);
    w.EndObject();
  }
};

// The typed client set of a cluster together with the REST configuration it
// was built from (shared, never changed after it was stored).
struct ClientAndConfig {
  kube::TypedClient client;
  std::shared_ptr<const kube::RestConfig> config;
};

class Interface {
 public:
  virtual ~Interface() = default;

  // Probes the cluster's API server: version, node and namespace counts,
  // provider. Never fails for a cluster that cannot be reached: that is a
  // status with healthy false and the failure in `error`. `ctx` ends the
  // probe early (its status then reports the context's error).
  virtual Result<ClusterStatus> GetClusterStatus(const Context& ctx, const std::string& cluster) = 0;

  // Every context of the discovered kubeconfig files, sorted by name.
  virtual Result<std::vector<ClusterInfo>> ListClusters() = 0;

  // The operations below have bodies that fail with "not implemented" (or
  // answer the empty value), so that a test double overrides only what its
  // test calls. The cluster access object overrides every one of them.

  // Forgets the cached configuration and clients of `cluster`; with an empty
  // name, discovers the kubeconfig files again and forgets everything.
  virtual void RefreshClusterCache(const std::string& cluster) { (void)cluster; }

  // The per-cluster clients, built on first use and then shared. Errors are
  // never cached. The interactive dynamic client and the bulk metadata
  // client have connection pools of their own.
  virtual Result<kube::TypedClient> GetClientForCluster(const std::string& cluster) { return NotImplemented(cluster); }
  virtual Result<kube::DynamicClient> GetDynamicClient(const std::string& cluster) { return NotImplemented(cluster); }
  virtual Result<kube::DynamicClient> GetInteractiveDynamicClient(const std::string& cluster) {
    return NotImplemented(cluster);
  }
  virtual Result<kube::MetadataClient> GetMetadataClient(const std::string& cluster) { return NotImplemented(cluster); }
  virtual Result<kube::MetadataClient> GetBulkMetadataClient(const std::string& cluster) {
    return NotImplemented(cluster);
  }
  virtual Result<kube::DiscoveryClient> GetDiscoveryClient(const std::string& cluster) { return NotImplemented(cluster); }
  virtual Result<ClientAndConfig> GetClientAndConfig(const std::string& cluster) { return NotImplemented(cluster); }

  // The API resources the server offers (subresources left out), each in the
  // APIResource JSON form with "group" and "version" filled in, as an array;
  // null when nothing was found. Partial discovery is a success.
  virtual Result<boost::json::value> ListAPIResources(const std::string& cluster) { return NotImplemented(cluster); }
  // The resource name of a kind (or resource name) in one group-version, by
  // asking the server. Fails with the discovery error or
  // "resource not found for kind KIND in GROUPVERSION".
  virtual Result<std::string> ResolveKindToResource(const std::string& cluster, const std::string& group,
                                                    const std::string& version, const std::string& kind) {
    (void)group, (void)version, (void)kind;
    return NotImplemented(cluster);
  }
  // ResolveKindToResource, remembered per cluster, group, version and kind;
  // never fails (an unanswered kind gets its English plural, remembered too).
  virtual std::string GetResourceName(const std::string& cluster, const std::string& group,
                                      const std::string& version, const std::string& kind) {
    (void)cluster, (void)group, (void)version, (void)kind;
    return "";
  }

  // The namespace names in the server's order (5 s deadline).
  virtual Result<std::vector<std::string>> ListNamespaces(const std::string& cluster) {
    return NotImplemented(cluster);
  }
  // The number of objects of a resource in all namespaces, as cheaply as
  // the server allows (deadline: `ctx` shortened to 10 s).
  virtual Result<int64_t> GetResourceCount(const Context& ctx, const std::string& cluster,
                                           const kube::GroupVersionResource& gvr) {
    (void)ctx, (void)gvr;
    return NotImplemented(cluster);
  }
  // Creates `obj` (cluster-scoped when `ns` is empty); the stored object.
  virtual Result<boost::json::value> CreateResource(const Context& ctx, const std::string& cluster,
                                                    const kube::GroupVersionResource& gvr, const std::string& ns,
                                                    const std::string& name, const boost::json::value& obj) {
    (void)ctx, (void)gvr, (void)ns, (void)name, (void)obj;
    return NotImplemented(cluster);
  }
  // Replaces `obj`, creating it when it does not exist; the stored object.
  virtual Result<boost::json::value> UpdateResource(const Context& ctx, const std::string& cluster,
                                                    const kube::GroupVersionResource& gvr, const std::string& ns,
                                                    const std::string& name, const boost::json::value& obj) {
    (void)ctx, (void)gvr, (void)ns, (void)name, (void)obj;
    return NotImplemented(cluster);
  }

  // The log of one container in one piece: the first container when
  // `container` is empty; the last 1000 lines when `tail_lines` is empty,
  // that many when it is a positive number, else the whole log.
  virtual Result<std::string> GetPodLogs(const Context& ctx, const std::string& cluster, const std::string& ns,
                                         const std::string& pod, const std::string& container,
                                         const std::string& tail_lines) {
    (void)ctx, (void)ns, (void)pod, (void)container, (void)tail_lines;
    return NotImplemented(cluster);
  }
  // One entry {"group","version","kind","plural","namespaced"} per version
  // of every Crossplane composite resource definition; empty without
  // Crossplane.
  virtual Result<std::vector<boost::json::object>> GetCrossplaneXRDs(const std::string& cluster) {
    return NotImplemented(cluster);
  }
  // Whether the group, version and kind (or plural) belong to Crossplane;
  // every failure answers false.
  virtual bool IsCrossplaneResource(const std::string& cluster, const std::string& group,
                                    const std::string& version, const std::string& kind) {
    (void)cluster, (void)group, (void)version, (void)kind;
    return false;
  }

  // ----- workload actions. Each reads the object, changes it in memory and
  // writes it back whole under `ctx` (no patch, no retry: a concurrent
  // change fails with the server's conflict). The kind may be a kind or a
  // resource name; it is resolved with GetResourceName.

  // Sets spec.replicas. Texts: "failed to get dynamic client: %w", "failed
  // to get resource: %w", "failed to get spec" (no spec map), "failed to
  // update resource: %w".
  virtual Status ScaleResource(const Context& ctx, const std::string& cluster, const std::string& group,
                               const std::string& version, const std::string& kind, const std::string& ns,
                               const std::string& name, int32_t replicas) {
    (void)ctx, (void)group, (void)version, (void)kind, (void)ns, (void)name, (void)replicas;
    return NotImplemented(cluster);
  }
  // Stamps spec.template.metadata.annotations["kubectl.kubernetes.io/
  // restartedAt"] with the local time (RFC 3339, seconds). Texts as
  // ScaleResource, and "failed to get template" (no spec.template map).
  virtual Status RestartResource(const Context& ctx, const std::string& cluster, const std::string& group,
                                 const std::string& version, const std::string& kind, const std::string& ns,
                                 const std::string& name) {
    (void)ctx, (void)group, (void)version, (void)kind, (void)ns, (void)name;
    return NotImplemented(cluster);
  }
  // Creates a Job "NAME-manual-UNIXSECONDS" (cut to 63 characters, no
  // trailing "-") from the CronJob's job template, owned by the CronJob;
  // the stored Job's name. Texts: "failed to get client: %w", "failed to
  // get cronjob: %w", "failed to create job: %w".
  virtual Result<std::string> TriggerCronJob(const Context& ctx, const std::string& cluster, const std::string& ns,
                                             const std::string& name) {
    (void)ctx, (void)ns, (void)name;
    return NotImplemented(cluster);
  }

  // ----- rollout progress. `kind` is the plural resource name in any
  // letter case: deployments, statefulsets, daemonsets or replicasets; any
  // other fails "rollout status not supported for resource kind: KIND".
  virtual Result<RolloutStatus> GetRolloutStatus(const Context& ctx, const std::string& cluster,
                                                 const std::string& group, const std::string& version,
                                                 const std::string& kind, const std::string& ns,
                                                 const std::string& name) {
    (void)ctx, (void)group, (void)version, (void)kind, (void)ns, (void)name;
    return NotImplemented(cluster);
  }
  // One answer per request, in request order, at most 5 reads at once.
  virtual std::vector<BatchRolloutStatus> GetBatchRolloutStatus(const Context& ctx, const std::string& cluster,
                                                                const std::vector<RolloutStatusRequest>& items) {
    (void)ctx, (void)cluster, (void)items;
    return {};
  }

  // ----- node operations: read the node, change spec.taints or
  // spec.unschedulable, write it back whole. Texts: "failed to get client:
  // %w", "failed to get node: %w", "failed to update node: %w".

  // Replaces the first taint with `key` (value, effect, no time added), or
  // appends one.
  virtual Status TaintNode(const Context& ctx, const std::string& cluster, const std::string& node,
                           const std::string& key, const std::string& value, const std::string& effect) {
    (void)ctx, (void)node, (void)key, (void)value, (void)effect;
    return NotImplemented(cluster);
  }
  // Drops every taint with `key`; writes the node back also when none had it.
  virtual Status RemoveTaint(const Context& ctx, const std::string& cluster, const std::string& node,
                             const std::string& key) {
    (void)ctx, (void)node, (void)key;
    return NotImplemented(cluster);
  }
  virtual Status CordonNode(const Context& ctx, const std::string& cluster, const std::string& node,
                            bool unschedulable) {
    (void)ctx, (void)node, (void)unschedulable;
    return NotImplemented(cluster);
  }
  // Cordons the node, then deletes its pods one by one (plain deletes with
  // `grace_period_seconds`), sparing kube-system pods, DaemonSet pods when
  // `ignore_daemonsets`, and pods with emptyDir volumes unless
  // `delete_empty_dir`. Deletion failures are listed, not returned. Texts:
  // "failed to cordon node: %w", "failed to list pods: %w".
  virtual Result<DrainResult> DrainNode(const Context& ctx, const std::string& cluster, const std::string& node,
                                        bool ignore_daemonsets, bool delete_empty_dir,
                                        int64_t grace_period_seconds) {
    (void)ctx, (void)node, (void)ignore_daemonsets, (void)delete_empty_dir, (void)grace_period_seconds;
    return NotImplemented(cluster);
  }

  // ----- pod port-forwards (PortForwardManager)

  virtual Result<PortForward> CreatePortForward(const std::string& cluster, const std::string& ns,
                                                const std::string& pod, int remote_port) {
    (void)ns, (void)pod, (void)remote_port;
    return NotImplemented(cluster);
  }
  // Never fails.
  virtual Status StopPortForward(const std::string& id) {
    (void)id;
    return {};
  }
  virtual std::optional<PortForward> GetPortForward(const std::string& id) {
    (void)id;
    return std::nullopt;
  }

  // ----- virtual clusters (a virtual-cluster id is accepted wherever a
  // cluster name is)

  // The virtual clusters that run on `host`, sorted by namespace, then name.
  virtual Result<std::vector<VClusterInfo>> ListVClusters(const std::string& host) { return NotImplemented(host); }
  // Opens (or joins) the tunnel and waits until it is healthy; every tunnel
  // failure reads "vcluster_not_ready: ...".
  virtual Result<VClusterConnection> ConnectVCluster(const std::string& host, const std::string& ns,
                                                     const std::string& name) {
    (void)ns, (void)name;
    return NotImplemented(host);
  }
  // Closes the tunnel and forgets the virtual cluster's clients. Never fails.
  virtual Status DisconnectVCluster(const std::string& id) {
    (void)id;
    return {};
  }

 protected:
  static std::unexpected<Error> NotImplemented(const std::string& cluster) {
    return Fail("not implemented for cluster " + cluster);
  }
};

}  // namespace halcyra::k8s
