// Service: the cost analysis of a cluster. It lists nodes, pods, namespaces
// and autoscalers through the cluster access object, prices each node by
// its instance type and region through the pricing front, and prices pods
// by what they request at their node's rates, rolled up into namespaces
// and workloads; on top of those the summary, the dashboard (whole or piece
// by piece), recommendations and a pricing debug view.
//
// The cluster's provider and default region come from its first node's
// labels. Every lookup names that provider to the front, so clusters of
// different clouds priced at once each get their own list; within one
// computation each distinct instance type and region is asked once. AWS
// prices never wait for a download: a region not loaded yet leaves its
// nodes unpriced and starts a background load, after which every "finops:"
// cache key is dropped.
//
// Answers are cached (get-or-compute) under "finops:<kind>:<cluster>" (and
// ":<namespace>" for pods and workloads); failures are never cached.
//
// Thread-safe; one per process. Background preloads end with the service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "cache/cache.h"
#include "common/context.h"
#include "common/error.h"
#include "cost/pricing/hybrid_pricing.h"
#include "cost/service/types.h"
#include "k8s/interface.h"
#include "runtime/task_threads.h"

namespace halcyra::cost {

// The hourly price of a cluster's control plane.
inline constexpr double kControlPlaneCost = 0.1;

// Provider names detected from node labels.
inline constexpr std::string_view kProviderEKS = "AWS EKS";
inline constexpr std::string_view kProviderEC2 = "AWS EC2";
inline constexpr std::string_view kProviderAKS = "Azure AKS";
inline constexpr std::string_view kProviderGKE = "GCP GKE";
inline constexpr std::string_view kProviderUnknown = "Unknown";

inline constexpr std::string_view kGCPNotSupported =
    "GCP pricing not yet supported. AWS and Azure clusters are fully supported";

// The field selector of every pod list: pods still holding their requests.
inline constexpr std::string_view kActivePodsSelector = "status.phase!=Succeeded,status.phase!=Failed";

// What the cost service reads of one node.
struct NodeInfo {
  std::string name;
  Labels labels;
  int64_t cpuCapacity = 0;  // millicores
  int64_t memoryCapacity = 0;  // bytes
  int64_t cpuAllocatable = 0;
  int64_t memoryAllocatable = 0;

  static NodeInfo FromObject(const boost::json::value& node);
  // The "topology.kubernetes.io/region" label, else the failure-domain one,
  // else `defaultRegion`.
  std::string Region(const std::string& defaultRegion) const;
  // "node.kubernetes.io/instance-type", else the "beta." one, else "".
  std::string InstanceType() const;
  // Decided by the first of the five spot labels present.
  bool IsSpot() const;
};

// What the cost service reads of one pod: sums over its regular containers.
struct PodInfo {
  std::string name;
  std::string namespace_;
  std::string nodeName;
  std::string phase;
  Time createdAt;
  Labels labels;
  std::string ownerKind;
  std::string ownerName;
  int64_t cpuRequest = 0;  // millicores
  int64_t cpuLimit = 0;
  int64_t memoryRequest = 0;  // bytes
  int64_t memoryLimit = 0;

  static PodInfo FromObject(const boost::json::value& pod);
};

// The (kind, name) of a pod's workload from its owner references: the
// first controller reference; a ReplicaSet whose name holds a "-" becomes
// the Deployment named without its last "-" part. Empty without one.
std::pair<std::string, std::string> getOwner(const boost::json::value& ownerReferences);

// Provider and default region from the first node's labels.
std::pair<std::string, std::string> detectProviderAndRegion(const std::vector<NodeInfo>& nodes);
// A provider name that holds "GCP" or "GKE".
bool IsGoogleProvider(std::string_view provider);

// Efficiency of summed requests against summed limits (percent; 0 without
// a limit) and their mean when either is above 0.
struct Efficiency {
  double cpu = 0;
  double memory = 0;
  double overall = 0;
};
Efficiency RequestEfficiency(int64_t cpuRequest, int64_t cpuLimit, int64_t memoryRequest, int64_t memoryLimit);

// The recommendations of the node and pod cost lists (node rules first).
std::vector<CostRecommendation> RecommendationsFor(const std::vector<NodeCost>* nodes,
                                                   const std::vector<PodCost>* pods);

// The summary figures of a priced node list.
ClusterCostSummary SummarizeCosts(const std::vector<NodeCost>& nodes);

class Service {
 public:
  // `send(type, data)`: one piece of the dashboard, its data already JSON
  // (HTTP mode).
  using ChunkSender = std::function<void(std::string_view type, std::string_view data)>;

  // The pricing front is built here (its sources read their cache files).
  Service(std::shared_ptr<k8s::Interface> access, std::shared_ptr<cache::Cache> cache,
          PricingSettings settings = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  static std::shared_ptr<Service> NewService(std::shared_ptr<k8s::Interface> access,
                                             std::shared_ptr<cache::Cache> cache, PricingSettings settings = {});

  HybridPricingProvider& pricing() { return *pricing_; }

  // Lists one page of 10 nodes and starts loads of their regions' prices.
  // Errors: the client's or the list's, unchanged.
  Status PreloadPricing(const Context& ctx, const std::string& cluster);
  // PreloadPricing on a task of the service, bounded by the service's life
  // only (not by any request); its outcome is logged.
  void StartPreload(const std::string& cluster);

  // Sorted by monthly cost, highest first.
  Result<std::shared_ptr<const std::vector<NodeCost>>> GetNodeCosts(const Context& ctx, const std::string& cluster);
  // An empty namespace means all namespaces.
  Result<std::shared_ptr<const std::vector<PodCost>>> GetPodCosts(const Context& ctx, const std::string& cluster,
                                                                   const std::string& ns);
  Result<std::shared_ptr<const std::vector<NamespaceCost>>> GetNamespaceCosts(const Context& ctx,
                                                                              const std::string& cluster);
  Result<std::shared_ptr<const std::vector<WorkloadCost>>> GetWorkloadCosts(const Context& ctx,
                                                                            const std::string& cluster,
                                                                            const std::string& ns);
  // A summary with no priced node of a cluster that has nodes is never
  // served from the cache: it is computed again and not stored.
  Result<std::shared_ptr<const ClusterCostSummary>> GetClusterCostSummary(const Context& ctx,
                                                                          const std::string& cluster);
  Result<std::shared_ptr<const Dashboard>> GetDashboard(const Context& ctx, const std::string& cluster);
  // Computed here: "nodes", "summary", "namespaces" as each is ready; from
  // the cache (or another request's computation): "summary", "nodes",
  // "namespaces".
  Status StreamDashboard(const Context& ctx, const std::string& cluster, const ChunkSender& send);
  // Never fails. A list computed while the node or pod list failed is
  // answered but not cached.
  std::shared_ptr<const std::vector<CostRecommendation>> GetCostRecommendations(const Context& ctx,
                                                                                const std::string& cluster);
  // Not cached. Errors: "failed to get client: %w", "failed to list nodes: %w".
  Result<PricingDebugInfo> GetPricingDebug(const Context& ctx, const std::string& cluster);

 private:
  class Pricer;

  Result<Dashboard> calculateDashboard(const Context& ctx, const std::string& cluster, const ChunkSender* send);
  Result<ClusterCostSummary> calculateClusterCostSummary(const Context& ctx, const std::string& cluster);
  Result<std::vector<NodeCost>> fetchNodeCosts(const Context& ctx, const std::string& cluster);
  Result<std::vector<PodCost>> fetchPodCosts(const Context& ctx, const std::string& cluster, const std::string& ns);
  Result<std::vector<NamespaceCost>> fetchNamespaceCosts(const Context& ctx, const std::string& cluster);
  Result<std::vector<WorkloadCost>> fetchWorkloadCosts(const Context& ctx, const std::string& cluster,
                                                       const std::string& ns);
  // Autoscaler ranges under namespace + "/" + scale target name.
  struct HPARange {
    int64_t minReplicas = 1;  // 1 when unset
    int64_t maxReplicas = 0;
  };
  std::map<std::string, HPARange> fetchHPAs(const Context& ctx, const std::string& cluster, const std::string& ns);
  // The list and whether both lists underneath were had.
  std::pair<std::vector<CostRecommendation>, bool> generateRecommendations(const Context& ctx,
                                                                          const std::string& cluster);

  // Hands the nodes' regions to the front; a load that ends drops every
  // "finops:" key.
  void ensurePricing(const std::string& provider, const std::vector<NodeInfo>& nodes, const std::string& defaultRegion);
  std::vector<NodeCost> calculateNodeCosts(Pricer& pricer, const std::vector<NodeInfo>& nodes,
                                           const std::vector<PodInfo>& pods);
  ClusterCostSummary Summarize(const std::vector<NodeCost>& costs, const std::string& cluster,
                               const std::string& provider, const std::string& region, size_t nodeCount,
                               size_t podCount, size_t namespaceCount);

  std::shared_ptr<k8s::Interface> access_;
  std::shared_ptr<cache::Cache> cache_;
  std::unique_ptr<HybridPricingProvider> pricing_;
  Context life_;  // cancelled by the destructor: ends running preloads
  TaskThreads preloads_;
};

}  // namespace halcyra::cost
