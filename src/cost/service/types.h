// The cost records the cost service answers and the routes send inside
// {"data": ...}: node, pod, namespace and workload costs, the cluster
// summary, the dashboard, recommendations and the pricing debug view.
//
// Money is US dollars, rates per hour; a day is 24 hours, a month 30 days.
// CPU is in millicores and memory in bytes. Every record writes its JSON
// keys in declared order; the optional ones are left out as noted. Plain
// values, thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/time.h"
#include "cost/pricing/pricing.h"

namespace halcyra::cost {

using Labels = std::map<std::string, std::string>;

// "labels" left out when empty; "cpuUsed" and "memoryUsed" when 0.
struct NodeCost {
  std::string nodeName;
  std::string instanceType;
  std::string region;
  std::string provider;
  double hourlyCost = 0;
  double dailyCost = 0;
  double monthlyCost = 0;
  int64_t cpuCapacity = 0;
  int64_t memoryCapacity = 0;
  int64_t cpuAllocatable = 0;
  int64_t memoryAllocatable = 0;
  int64_t cpuRequested = 0;
  int64_t memoryRequested = 0;
  int64_t cpuUsed = 0;
  int64_t memoryUsed = 0;
  int64_t podCount = 0;
  bool isSpot = false;
  Labels labels;

  void ToJson(JsonWriter& w) const;
};

// "ownerKind", "ownerName" and "labels" left out when empty, "cpuUsed" and
// "memoryUsed" when 0. "createdAt" in the process's local zone.
struct PodCost {
  std::string podName;
  std::string namespace_;
  std::string nodeName;
  std::string ownerKind;
  std::string ownerName;
  int64_t cpuRequest = 0;
  int64_t cpuLimit = 0;
  int64_t memoryRequest = 0;
  int64_t memoryLimit = 0;
  int64_t cpuUsed = 0;
  int64_t memoryUsed = 0;
  double hourlyCost = 0;
  double dailyCost = 0;
  double monthlyCost = 0;
  double cpuEfficiency = 0;
  double memoryEfficiency = 0;
  double overallEfficiency = 0;
  std::string status;
  Time createdAt;
  Labels labels;

  void ToJson(JsonWriter& w) const;
};

struct HPAInfo {
  int64_t minReplicas = 0;
  int64_t maxReplicas = 0;
  int64_t currentReplicas = 0;
  double minMonthlyCost = 0;
  double maxMonthlyCost = 0;

  void ToJson(JsonWriter& w) const;
};

// "pods" left out when empty, "hpa" when absent; no vertical autoscaler
// data is gathered, so "vpa" is never written.
struct WorkloadCost {
  std::string kind;
  std::string name;
  std::string namespace_;
  int64_t replicas = 0;
  int64_t cpuRequest = 0;
  int64_t cpuLimit = 0;
  int64_t memoryRequest = 0;
  int64_t memoryLimit = 0;
  double hourlyCost = 0;
  double dailyCost = 0;
  double monthlyCost = 0;
  double cpuEfficiency = 0;
  double memoryEfficiency = 0;
  double overallEfficiency = 0;
  std::vector<PodCost> pods;  // the dashboard's only
  std::optional<HPAInfo> hpa;

  void ToJson(JsonWriter& w) const;
};

// "topWorkloads" left out when empty (only the dashboard fills it).
struct NamespaceCost {
  std::string namespace_;
  int64_t podCount = 0;
  int64_t cpuRequest = 0;
  int64_t cpuLimit = 0;
  int64_t memoryRequest = 0;
  int64_t memoryLimit = 0;
  double hourlyCost = 0;
  double dailyCost = 0;
  double monthlyCost = 0;
  double cpuEfficiency = 0;
  double memoryEfficiency = 0;
  double overallEfficiency = 0;
  std::vector<WorkloadCost> topWorkloads;

  void ToJson(JsonWriter& w) const;
};

// Monthly amounts.
struct CostBreakdown {
  double computeCost = 0;
  double cpuCost = 0;
  double memoryCost = 0;
  double storageCost = 0;
  double networkCost = 0;
  double controlPlaneCost = 0;

  void ToJson(JsonWriter& w) const;
};

// Never computed: written as an empty direction and zeros, no datapoints.
struct CostTrend {
  std::string direction;
  double changePercent = 0;
  double previous = 0;
  double current = 0;

  void ToJson(JsonWriter& w) const;
};

// The price source's state plus the cluster's priced and unpriced nodes.
struct PricingInfo {
  PricingStatus status;
  int64_t nodesWithPricing = 0;
  int64_t nodesMissingPrice = 0;

  void ToJson(JsonWriter& w) const;
};

// "spotSavings" left out when 0.
struct ClusterCostSummary {
  std::string cluster;
  std::string provider;
  std::string region;
  int64_t nodeCount = 0;
  int64_t podCount = 0;
  int64_t namespaceCount = 0;
  int64_t totalCpu = 0;
  int64_t totalMemory = 0;
  int64_t usedCpu = 0;
  int64_t usedMemory = 0;
  int64_t requestedCpu = 0;
  int64_t requestedMemory = 0;
  double hourlyCost = 0;
  double dailyCost = 0;
  double monthlyCost = 0;
  double projectedMonthlyCost = 0;
  double cpuEfficiency = 0;
  double memoryEfficiency = 0;
  double overallEfficiency = 0;
  double idleCost = 0;
  double idlePercentage = 0;
  double spotSavings = 0;
  CostBreakdown breakdown;
  CostTrend trend;
  PricingInfo pricingInfo;
  Time lastUpdated;

  void ToJson(JsonWriter& w) const;
};

struct Dashboard {
  ClusterCostSummary summary;
  std::vector<NodeCost> nodes;
  std::vector<NamespaceCost> namespaces;

  void ToJson(JsonWriter& w) const;
};

// "details" is never set, so never written.
struct CostRecommendation {
  std::string type;
  std::string resource;
  std::string namespace_;
  double currentCost = 0;
  double projectedSavings = 0;
  std::string recommendation;
  std::string priority;

  void ToJson(JsonWriter& w) const;
};

// "error" left out when empty.
struct NodeDebugInfo {
  std::string name;
  std::string instanceType;
  std::string region;
  bool hasPricing = false;
  std::string error;

  void ToJson(JsonWriter& w) const;
};

struct PricingDebugInfo {
  std::string provider;
  std::string region;
  std::vector<NodeDebugInfo> nodes;
  PricingStatus pricingStatus;

  void ToJson(JsonWriter& w) const;
};

// A list of records as a JSON array.
template <class T>
void WriteList(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& item : items) item.ToJson(w);
  w.EndArray();
}

}  // namespace halcyra::cost
