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
// A virtual-cluster id ("vcluster:" + host + ":" + namespace + ":" + name,
// k8s/vcluster.h) is accepted wherever a cluster name is: its clients are
// built on the tunnel of its supervisor (k8s/vcluster_supervisor.h), which a
// request starts, for a virtual cluster its host lists, or joins, waiting
// for the tunnel up to `connect_wait`. Failures then read "vcluster_not_ready:
// ..." (or "invalid vcluster id ..." for an id that cannot be split). The
// supervisors' statuses are relayed to the status subscribers (one relay
// thread per supervisor, ended with it).
//
// Locks: `mu_` guards the configuration and client tables, the kubeconfig
// list and the supervisor table; `context_index_mu_` guards the context
// index and is taken after `mu_` when both are held; `resource_name_mu_`
// guards the kind-to-resource answers and is never held with another lock;
// `vcluster_status_mu_` guards the status subscribers and is held only to
// copy or change them. Nobody holds `mu_` or `resource_name_mu_` while
// stopping a supervisor. Building a configuration or a client, stamping and
// parsing files, and every request run with no lock held.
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
#include "k8s/vcluster.h"
#include "k8s/vcluster_supervisor.h"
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
    VClusterSettings vcluster;
  };

  // Empty tables; the kubeconfig list filled by discovery. Cannot fail.
  static std::shared_ptr<ClusterClient> NewClient();
  static std::shared_ptr<ClusterClient> NewClient(Options options);

  // Stops every virtual-cluster supervisor.
  ~ClusterClient() override;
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

  // ----- virtual clusters (vcluster.cpp)

  // The StatefulSets, then the Deployments, labelled "app=vcluster" on
  // `host` (one `list_timeout` for both; a StatefulSet wins its namespace
  // and name), sorted by namespace, then name. Texts: "get client: %w",
  // "list vclusters: sts=%v deploy=%v" (only when both lists fail).
  Result<std::vector<VClusterInfo>> ListVClusters(const std::string& host) override;
  // Starts or joins the supervisor of the virtual cluster and waits up to
  // `connect_wait` for its tunnel: "vcluster_not_ready: %w" around the
  // supervisor's time-out.
  Result<VClusterConnection> ConnectVCluster(const std::string& host, const std::string& ns,
                                             const std::string& name) override;
  // Removes the supervisor and the id's clients, stops the supervisor (no
  // lock held), then drops the id's resource names. Never fails, also for an
  // id never connected.
  Status DisconnectVCluster(const std::string& id) override;

  // Asks every supervisor to stop, then waits for all of them.
  void ShutdownVClusters();
  std::shared_ptr<VClusterSupervisor> GetVClusterSupervisor(const std::string& id) const;
  // A queue of 32 that receives the statuses of every supervisor; a full
  // queue misses statuses.
  std::pair<uint64_t, std::shared_ptr<VClusterStatusQueue>> SubscribeVClusterStatus();
  // Removes and closes that queue; an unknown id changes nothing.
  void UnsubscribeVClusterStatus(uint64_t subscriber);
  // Drops the id's entries of the seven client tables (supervisor and
  // resource names stay), so the next request builds clients on the
  // supervisor's current tunnel.
  void EvictVClusterCaches(const std::string& id);
  // The REST configuration of a virtual cluster's tunnel, starting or joining
  // its supervisor (a new one only for a virtual cluster that its host's
  // ListVClusters lists) and waiting up to `connect_wait` (on `ctx` too).
  // Texts: "invalid vcluster id %s", "vcluster_not_ready: %w".
  Result<std::shared_ptr<const kube::RestConfig>> EnsureVClusterAlive(const std::string& id);

  // ----- outside Interface

  // The kubeconfig files found by the last discovery.
  std::vector<std::string> Kubeconfigs() const;
  // The file that defines `context`, empty when no listed file does.
  std::string FindKubeconfigForContext(const std::string& context);

 private:
  friend class VClusterSupervisor;
  struct VClusterEntry;
  // A virtual cluster's tunnel as a request found it: its configuration and
  // the supervisor's generation read before it.
  struct VClusterAccess {
    std::shared_ptr<VClusterSupervisor> supervisor;
    std::shared_ptr<const kube::RestConfig> config;
    uint64_t generation = 0;
  };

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
  // With `still_current` (virtual clusters) the first store wins, and a
  // value is stored only while it returns true (checked under mu_), so a
  // client built on a tunnel that went meanwhile is not kept.
  template <class V>
  Result<V> GetOrCreate(Table<V>& table, const std::string& cluster, const std::function<Result<V>()>& create,
                        const std::function<bool()>& still_current = {});
  // The client of `cluster` in `table`, over a REST client in connection
  // pool `pool`; for a virtual cluster, on its current tunnel.
  template <class V>
  Result<V> ClientFor(Table<V>& table, const std::string& cluster, std::string_view pool);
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

  // Virtual clusters (vcluster.cpp).
  Result<VClusterAccess> VClusterAlive(const std::string& id);
  // The supervisor of the id, made, attached to the relay and started when
  // there is none; marks a use either way.
  std::shared_ptr<VClusterSupervisor> GetOrCreateSupervisor(const std::string& id, const VClusterRef& ref);
  void AttachStatusBroadcast(VClusterEntry& entry);
  void BroadcastVClusterStatus(const VClusterStatus& status);
  // Stops the entry's supervisor and joins its relay. REQUIRES: no lock held.
  static void StopEntry(VClusterEntry& entry);
  // Removes a supervisor that never became healthy and has not been used for
  // `idle_stop` from the table, as a disconnect does; false when it is no
  // longer due (or no longer in the table). Called by its own task, which
  // then ends.
  bool RetireIdleVCluster(const VClusterSupervisor& supervisor);
  // The seven tables under mu_, then the resource names under
  // resource_name_mu_ (never both).
  void InvalidateVClusterCaches(const std::string& id);
  void DropResourceNames(const std::string& cluster);
  // Entries retired by their own task that have ended, taken out of
  // `retired_vclusters_`. REQUIRES: mu_ held for writing.
  std::vector<std::shared_ptr<VClusterEntry>> TakeFinishedLocked();

  // Guarded by mu_: the supervisors, and those retired by their task but
  // not joined yet.
  std::map<std::string, std::shared_ptr<VClusterEntry>> vcluster_supervisors_;
  std::vector<std::shared_ptr<VClusterEntry>> retired_vclusters_;

  SharedMutex vcluster_status_mu_;  // guards the two fields below
  std::map<uint64_t, std::shared_ptr<VClusterStatusQueue>> vcluster_status_subs_;
  uint64_t vcluster_status_sub_id_ = 0;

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
