// ClusterClient: the one cluster access object of the process.
//
// It finds the user's kubeconfig files, maps every context to the file that
// defines it (each context is one cluster, named by the context), and for
// each cluster builds on first use a REST configuration and six kinds of API
// clients (typed, dynamic, interactive dynamic, metadata-only, bulk
// metadata-only, discovery), kept until RefreshClusterCache forgets them, the
// file that defines the cluster changes, or the cluster leaves the files. On
// top of that it answers the cluster operations of `Interface`: discovery
// and kind resolution, the health probe, namespaces, counts, create and
// update, pod logs, the Crossplane queries, the workload actions (scale,
// restart, CronJob trigger, rollout progress) and the node operations.
//
// The interactive dynamic client and the bulk metadata client use
// connection pools of their own ("interactive", "bulk-metadata"); all other
// clients of a cluster share the "default" pool. Requests are JSON (the
// Kubernetes client layer speaks no protobuf).
//
// Virtual-cluster ids ("vcluster:" + host + ":" + namespace + ":" + name)
// are recognised but no tunnel is started for them yet: every operation
// fails for them with "vcluster_not_ready: ..." (or "invalid vcluster id
// ..." for an id that cannot be split).
//
// Locks: `mu_` guards the configuration and client tables and the
// kubeconfig list; `context_index_mu_` guards the context index and is
// taken after `mu_` when both are held; `resource_name_mu_` guards the
// kind-to-resource answers and is never held with another lock. Building a
// configuration or a client, stamping and parsing files, and every request
// run with no lock held.
//
// Thread-safe: every operation may be called from any worker thread (never
// from an I/O thread: calls block). Lifetime: one per process, made by
// NewClient and shared (std::shared_ptr); tasks it starts keep it alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "kube/rest/client.h"
#include "kube/rest/discovery.h"
#include "k8s/interface.h"
#include "k8s/portforward_manager.h"
#include "kube/transport/rest_config.h"
#include "kube/transport/transport.h"

namespace halcyra::k8s {

// ----- kubeconfig discovery (pure helpers, exposed for tests)

// The pieces of a KUBECONFIG value: split on ";" when it holds one, else on
// ":"; each piece trimmed of white space; empty pieces dropped.
std::vector<std::string> SplitKubeconfigEnv(std::string_view value);

// True when the first read of at most 1024 bytes of the file holds
// "clusters:", "contexts:" or "current-context:".
bool LooksLikeKubeconfig(const std::string& path);

// The kubeconfig files, in order, without duplicates: the KUBECONFIG pieces,
// then the files of `home`/.kube that pass the name filter, each only when it
// is an examinable regular file (links followed) that looks like a
// kubeconfig; `home`/.kube/config only when nothing else qualified (then
// without the sniff). An empty `home` skips the .kube folder.
std::vector<std::string> DiscoverKubeconfigs(std::string_view kubeconfig_env, const std::string& home);

// Modification time in Unix nanoseconds, or -1 when the file cannot be
// examined.
int64_t ModificationStamp(const std::string& path);

using StampMap = std::map<std::string, int64_t>;
// Same number of entries, and every path of `old_stamps` in `new_stamps`
// with the same stamp.
bool StampsEqual(const StampMap& old_stamps, const StampMap& new_stamps);

// ----- provider detection

struct CloudProvider {
  std::string provider;  // "aws", "gcp", "azure" or "other"
  std::string region;    // empty when the rules find none

  friend bool operator==(const CloudProvider&, const CloudProvider&) = default;
};

// The cloud provider and region of a cluster from its API server address
// (`host`, as in the REST configuration) and its context name. Pure.
CloudProvider DetectCloudProvider(std::string_view host, std::string_view context);

// ----- virtual-cluster ids

inline constexpr std::string_view kVClusterPrefix = "vcluster:";
bool IsVClusterID(std::string_view cluster);

class ClusterClient : public Interface, public std::enable_shared_from_this<ClusterClient> {
 public:
  // Deadlines of the operations; tests shorten them.
  struct Timeouts {
    std::chrono::milliseconds list_namespaces{5000};
    std::chrono::milliseconds resource_count{10000};
    std::chrono::milliseconds status_probe{15000};
    std::chrono::milliseconds list_api_resources{60000};
    std::chrono::milliseconds crossplane_list{10000};
    std::chrono::milliseconds crossplane_crd_read{5000};
    // How long a port-forward create waits for readiness.
    std::chrono::milliseconds port_forward_ready{10000};
  };

  struct Options {
    // The KUBECONFIG value; empty optional: the process's environment.
    std::optional<std::string> kubeconfig_env;
    // The home folder whose .kube folder is scanned; empty optional: HomeDir().
    std::optional<std::string> home;
    // The environment given to exec plug-ins before extension ("NAME=value");
    // empty optional: this process's environment.
    std::optional<std::vector<std::string>> process_env;
    kube::CurlEngine* engine = nullptr;  // null: the shared engine
    Timeouts timeouts;
  };

  // Empty tables; the kubeconfig list filled by discovery. Cannot fail.
  static std::shared_ptr<ClusterClient> NewClient();
  static std::shared_ptr<ClusterClient> NewClient(Options options);

  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  // ----- Interface

  Result<std::vector<ClusterInfo>> ListClusters() override;
  void RefreshClusterCache(const std::string& cluster) override;

  Result<kube::TypedClient> GetClientForCluster(const std::string& cluster) override;
  Result<kube::DynamicClient> GetDynamicClient(const std::string& cluster) override;
  Result<kube::DynamicClient> GetInteractiveDynamicClient(const std::string& cluster) override;
  Result<kube::MetadataClient> GetMetadataClient(const std::string& cluster) override;
  Result<kube::MetadataClient> GetBulkMetadataClient(const std::string& cluster) override;
  Result<kube::DiscoveryClient> GetDiscoveryClient(const std::string& cluster) override;
  Result<ClientAndConfig> GetClientAndConfig(const std::string& cluster) override;

  Result<boost::json::value> ListAPIResources(const std::string& cluster) override;
  Result<std::string> ResolveKindToResource(const std::string& cluster, const std::string& group,
                                            const std::string& version, const std::string& kind) override;
  std::string GetResourceName(const std::string& cluster, const std::string& group, const std::string& version,
                              const std::string& kind) override;

  Result<ClusterStatus> GetClusterStatus(const Context& ctx, const std::string& cluster) override;

  Result<std::vector<std::string>> ListNamespaces(const std::string& cluster) override;
  Result<int64_t> GetResourceCount(const Context& ctx, const std::string& cluster,
                                   const kube::GroupVersionResource& gvr) override;
  Result<boost::json::value> CreateResource(const Context& ctx, const std::string& cluster,
                                            const kube::GroupVersionResource& gvr, const std::string& ns,
                                            const std::string& name, const boost::json::value& obj) override;
  Result<boost::json::value> UpdateResource(const Context& ctx, const std::string& cluster,
                                            const kube::GroupVersionResource& gvr, const std::string& ns,
                                            const std::string& name, const boost::json::value& obj) override;

  Result<std::string> GetPodLogs(const Context& ctx, const std::string& cluster, const std::string& ns,
                                 const std::string& pod, const std::string& container,
                                 const std::string& tail_lines) override;
  Result<std::vector<boost::json::object>> GetCrossplaneXRDs(const std::string& cluster) override;
  bool IsCrossplaneResource(const std::string& cluster, const std::string& group, const std::string& version,
                            const std::string& kind) override;

  Status ScaleResource(const Context& ctx, const std::string& cluster, const std::string& group,
                       const std::string& version, const std::string& kind, const std::string& ns,
                       const std::string& name, int32_t replicas) override;
  Status RestartResource(const Context& ctx, const std::string& cluster, const std::string& group,
                         const std::string& version, const std::string& kind, const std::string& ns,
                         const std::string& name) override;
  Result<std::string> TriggerCronJob(const Context& ctx, const std::string& cluster, const std::string& ns,
                                     const std::string& name) override;
  Result<RolloutStatus> GetRolloutStatus(const Context& ctx, const std::string& cluster, const std::string& group,
                                         const std::string& version, const std::string& kind, const std::string& ns,
                                         const std::string& name) override;
  std::vector<BatchRolloutStatus> GetBatchRolloutStatus(const Context& ctx, const std::string& cluster,
                                                        const std::vector<RolloutStatusRequest>& items) override;

  Status TaintNode(const Context& ctx, const std::string& cluster, const std::string& node, const std::string& key,
                   const std::string& value, const std::string& effect) override;
  Status RemoveTaint(const Context& ctx, const std::string& cluster, const std::string& node,
                     const std::string& key) override;
  Status CordonNode(const Context& ctx, const std::string& cluster, const std::string& node,
                    bool unschedulable) override;
  Result<DrainResult> DrainNode(const Context& ctx, const std::string& cluster, const std::string& node,
                                bool ignore_daemonsets, bool delete_empty_dir, int64_t grace_period_seconds) override;

  Result<PortForward> CreatePortForward(const std::string& cluster, const std::string& ns, const std::string& pod,
                                        int remote_port) override {
    return port_forwards_->CreatePortForward(cluster, ns, pod, remote_port);
  }
  Status StopPortForward(const std::string& id) override { return port_forwards_->StopPortForward(id); }
  std::optional<PortForward> GetPortForward(const std::string& id) override {
    return port_forwards_->GetPortForward(id);
  }

  // ----- outside Interface

  // The kubeconfig files found by the last discovery.
  std::vector<std::string> Kubeconfigs() const;
  // The file that defines `context`, empty when no listed file does.
  std::string FindKubeconfigForContext(const std::string& context);

 private:
  explicit ClusterClient(Options options);

  // A per-cluster table of shared values.
  template <class V>
  using Table = std::unordered_map<std::string, V>;
  using ContextIndex = std::map<std::string, std::string>;

  std::vector<std::string> Discover() const;
  std::shared_ptr<const ContextIndex> ContextToKubeconfigIndex();
  void InvalidateContextIndex();
  // Drops the tables' entries of clusters whose defining file changed or
  // that no file defines any more. Takes mu_.
  void ForgetChangedClusters(const ContextIndex& old_index, const StampMap& old_stamps, const ContextIndex& index,
                             const StampMap& stamps);
  void EraseClusterLocked(const std::string& cluster);  // REQUIRES: mu_ held for writing

  Result<std::shared_ptr<const kube::RestConfig>> GetConfigForCluster(const std::string& cluster);
  Result<std::shared_ptr<const kube::RestConfig>> BuildConfig(const std::string& cluster);
  // Looks `cluster` up in `table`, else builds with `create` (no lock held)
  // and stores the result; errors are not stored.
  template <class V>
  Result<V> GetOrCreate(Table<V>& table, const std::string& cluster, const std::function<Result<V>()>& create);
  // A REST client over the cluster's configuration in connection pool `pool`.
  Result<std::shared_ptr<kube::Client>> NewRestClient(const kube::RestConfig& config, std::string_view pool) const;
  Result<std::shared_ptr<kube::Client>> RestClientFor(const std::string& cluster, std::string_view pool);

  // The dynamic handle of a workload (kind resolved with GetResourceName)
  // and the object read through it. Texts: "failed to get dynamic client:
  // %w", "failed to get resource: %w".
  Result<std::pair<kube::ResourceClient, boost::json::value>> ReadWorkload(const Context& ctx, const std::string& cluster,
                                                                     const std::string& group,
                                                                     const std::string& version,
                                                                     const std::string& kind, const std::string& ns,
                                                                     const std::string& name);
  // The node as JSON ("failed to get node: %w").
  static Result<boost::json::value> ReadNode(const Context& ctx, const kube::TypedClient& client, const std::string& node);
  // Reads the node, runs `edit` on it and writes it back whole; a refused
  // write fails with `refused` and the cause.
  Status EditNode(const Context& ctx, const std::string& cluster, const std::string& node,
                  const std::function<void(boost::json::value&)>& edit, std::string_view refused);

  const Options options_;

  mutable SharedMutex mu_;  // guards the seven tables below and kubeconfigs_
  Table<std::shared_ptr<const kube::RestConfig>> configs_;
  Table<kube::TypedClient> clients_;
  Table<kube::DynamicClient> dynamic_;
  Table<kube::DynamicClient> interactive_;
  Table<kube::MetadataClient> metadata_;
  Table<kube::MetadataClient> bulk_metadata_;
  Table<kube::DiscoveryClient> discovery_;
  std::vector<std::string> kubeconfigs_;

  SharedMutex resource_name_mu_;  // guards resource_name_cache_
  std::unordered_map<std::string, std::string> resource_name_cache_;

  SharedMutex context_index_mu_;  // guards the two fields below
  std::shared_ptr<const ContextIndex> context_index_;  // null: not built
  StampMap context_index_stamp_;

  // Last, so that its forwards stop before the tables go.
  std::unique_ptr<PortForwardManager> port_forwards_;
};

// ----- pure pieces of the workload actions (exposed for tests)

// "CRONJOB-manual-SECONDS" cut to 63 characters, without a trailing "-".
std::string ManualJobName(std::string_view cronjob, int64_t unix_seconds);
// The rollout summary of a workload object; a DaemonSet's scheduled-pod
// counts stand for the replica counts.
RolloutStatus RolloutStatusOf(const boost::json::value& obj, bool daemonset);

// The process's cluster access object (ClusterClient::NewClient()).
std::shared_ptr<ClusterClient> NewClient();

}  // namespace halcyra::k8s
