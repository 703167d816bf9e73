/*
 * Streams the cost records as JSON through one shared writer. A ToJson method opens an object,
 * writes its keys and closes it, so a parent writes a key and then passes the same writer to a
 * nested record or to WriteList for the value. The helpers in the unnamed namespace add groups of
 * keys that several records share, and expect the caller's object to be open. Amounts, counts and
 * ratios are written as stored, so they must be filled in before ToJson runs.
 */
#include "cost/service/types.h"

namespace halcyra::cost {

namespace {

// Adds the key and its object together or adds nothing, so the caller needs no test of its own.
// Labels is a std::map, so the names come out sorted and equal label sets give the same text.
void WriteLabels(JsonWriter& w, const Labels& labels) {
  if (labels.empty()) return;
  w.Key("labels");
  w.BeginObject();
  for (const auto& [k, v] : labels) w.Field(k, v);
  w.EndObject();
}

// Adds three keys to the object already open and opens none itself. The arguments share one type,
// so a swapped pair still compiles and puts an amount under the wrong key: keep hourly, daily,
// monthly.
void WriteCosts(JsonWriter& w, double hourly, double daily, double monthly) {
  w.Field("hourlyCost", hourly);
  w.Field("dailyCost", daily);
  w.Field("monthlyCost", monthly);
}

// The order is CPU request, CPU limit, memory request, memory limit, again with nothing in the
// types to catch a swap. Zeros are written too: 250, 0, 1024, 0 gives "cpuRequest" 250 and
// "cpuLimit" 0.
void WriteRequestsAndLimits(JsonWriter& w, int64_t cpu_request, int64_t cpu_limit, int64_t memory_request,
                            int64_t memory_limit) {
  w.Field("cpuRequest", cpu_request);
  w.Field("cpuLimit", cpu_limit);
  w.Field("memoryRequest", memory_request);
  w.Field("memoryLimit", memory_limit);
}

void WriteEfficiencies(JsonWriter& w, double cpu, double memory, double overall) {
  w.Field("cpuEfficiency", cpu);
  w.Field("memoryEfficiency", memory);
  w.Field("overallEfficiency", overall);
}

}  // namespace

void NodeCost::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("nodeName", nodeName);
  w.Field("instanceType", instanceType);
  w.Field("region", region);
  w.Field("provider", provider);
  WriteCosts(w, hourlyCost, dailyCost, monthlyCost);
  w.Field("cpuCapacity", cpuCapacity);
  w.Field("memoryCapacity", memoryCapacity);
  w.Field("cpuAllocatable", cpuAllocatable);
  w.Field("memoryAllocatable", memoryAllocatable);
  w.Field("cpuRequested", cpuRequested);
  w.Field("memoryRequested", memoryRequested);
  // A missing key and a usage of 0 look the same to the client, while the requested amounts above
  // appear even at 0.
  if (cpuUsed != 0) w.Field("cpuUsed", cpuUsed);
  if (memoryUsed != 0) w.Field("memoryUsed", memoryUsed);
  w.Field("podCount", podCount);
  w.Field("isSpot", isSpot);
  WriteLabels(w, labels);
  w.EndObject();
}

void PodCost::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("podName", podName);
  w.Field("namespace", namespace_);
  w.Field("nodeName", nodeName);
  // Kind and name are tested separately, so one can appear without the other.
  if (!ownerKind.empty()) w.Field("ownerKind", ownerKind);
  if (!ownerName.empty()) w.Field("ownerName", ownerName);
  WriteRequestsAndLimits(w, cpuRequest, cpuLimit, memoryRequest, memoryLimit);
  if (cpuUsed != 0) w.Field("cpuUsed", cpuUsed);
  if (memoryUsed != 0) w.Field("memoryUsed", memoryUsed);
  WriteCosts(w, hourlyCost, dailyCost, monthlyCost);
  WriteEfficiencies(w, cpuEfficiency, memoryEfficiency, overallEfficiency);
  w.Field("status", status);
  w.Field("createdAt", createdAt.FormatRFC3339Nano());
  WriteLabels(w, labels);
  w.EndObject();
}

void HPAInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("minReplicas", minReplicas);
  w.Field("maxReplicas", maxReplicas);
  w.Field("currentReplicas", currentReplicas);
  w.Field("minMonthlyCost", minMonthlyCost);
  w.Field("maxMonthlyCost", maxMonthlyCost);
  w.EndObject();
}

void WorkloadCost::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("kind", kind);
  w.Field("name", name);
  w.Field("namespace", namespace_);
  w.Field("replicas", replicas);
  WriteRequestsAndLimits(w, cpuRequest, cpuLimit, memoryRequest, memoryLimit);
  WriteCosts(w, hourlyCost, dailyCost, monthlyCost);
  WriteEfficiencies(w, cpuEfficiency, memoryEfficiency, overallEfficiency);
  // The key stays inside the test with its list, because a key without a value would break the
  // JSON. An empty list gives no "pods" key rather than [].
  if (!pods.empty()) {
    w.Key("pods");
    WriteList(w, pods);
  }
  // Tests presence, not content: an HPAInfo holding only zeros is still written.
  if (hpa) {
    w.Key("hpa");
    hpa->ToJson(w);
  }
  w.EndObject();
}

void NamespaceCost::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("namespace", namespace_);
  w.Field("podCount", podCount);
  WriteRequestsAndLimits(w, cpuRequest, cpuLimit, memoryRequest, memoryLimit);
  WriteCosts(w, hourlyCost, dailyCost, monthlyCost);
  WriteEfficiencies(w, cpuEfficiency, memoryEfficiency, overallEfficiency);
  // Each workload written here goes through WorkloadCost::ToJson, so its own "pods" and "hpa" are
  // nested in turn when it has them.
  if (!topWorkloads.empty()) {
    w.Key("topWorkloads");
    WriteList(w, topWorkloads);
  }
  w.EndObject();
}

void CostBreakdown::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("computeCost", computeCost);
  w.Field("cpuCost", cpuCost);
  w.Field("memoryCost", memoryCost);
  w.Field("storageCost", storageCost);
  w.Field("networkCost", networkCost);
  w.Field("controlPlaneCost", controlPlaneCost);
  w.EndObject();
}

void CostTrend::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("direction", direction);
  w.Field("changePercent", changePercent);
  w.Field("previous", previous);
  w.Field("current", current);
  w.EndObject();
}

// Copies the fields of status one by one to sit beside the node counts, in one flat object. A
// field added to PricingStatus does not show up here until a line is added for it.
void PricingInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("source", status.source);
  w.Field("lastUpdated", status.lastUpdated.FormatRFC3339Nano());
  w.Field("instanceCount", status.instanceCount);
  w.Field("isAvailable", status.isAvailable);
  if (!status.error.empty()) w.Field("error", status.error);
  w.Field("nodesWithPricing", nodesWithPricing);
  w.Field("nodesMissingPrice", nodesMissingPrice);
  w.EndObject();
}

void ClusterCostSummary::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("cluster", cluster);
  w.Field("provider", provider);
  w.Field("region", region);
  w.Field("nodeCount", nodeCount);
  w.Field("podCount", podCount);
  w.Field("namespaceCount", namespaceCount);
  w.Field("totalCpu", totalCpu);
  w.Field("totalMemory", totalMemory);
  w.Field("usedCpu", usedCpu);
  w.Field("usedMemory", usedMemory);
  w.Field("requestedCpu", requestedCpu);
  w.Field("requestedMemory", requestedMemory);
  WriteCosts(w, hourlyCost, dailyCost, monthlyCost);
  w.Field("projectedMonthlyCost", projectedMonthlyCost);
  WriteEfficiencies(w, cpuEfficiency, memoryEfficiency, overallEfficiency);
  w.Field("idleCost", idleCost);
  w.Field("idlePercentage", idlePercentage);
  // Only an exact 0 is left out; a negative amount would still be written.
  if (spotSavings != 0) w.Field("spotSavings", spotSavings);
  // These three are plain members, not optionals, so their objects are present even when they hold
  // nothing but defaults.
  w.Key("breakdown");
  breakdown.ToJson(w);
  w.Key("trend");
  trend.ToJson(w);
  w.Key("pricingInfo");
  pricingInfo.ToJson(w);
  w.Field("lastUpdated", lastUpdated.FormatRFC3339Nano());
  w.EndObject();
}

// Both lists are written without an empty test, so a dashboard with no nodes has "nodes": [],
// unlike "pods" or "topWorkloads", which disappear.
void Dashboard::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("summary");
  summary.ToJson(w);
  w.Key("nodes");
  WriteList(w, nodes);
  w.Key("namespaces");
  WriteList(w, namespaces);
  w.EndObject();
}

void CostRecommendation::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("type", type);
  w.Field("resource", resource);
  w.Field("namespace", namespace_);
  w.Field("currentCost", currentCost);
  w.Field("projectedSavings", projectedSavings);
  w.Field("recommendation", recommendation);
  w.Field("priority", priority);
  w.EndObject();
}

void NodeDebugInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  w.Field("instanceType", instanceType);
  w.Field("region", region);
  w.Field("hasPricing", hasPricing);
  // Depends on the error text alone, not on hasPricing, so a client should read the two
  // separately.
  if (!error.empty()) w.Field("error", error);
  w.EndObject();
}

// Here the status is nested under its own key and written by its own ToJson, not flattened as in
// PricingInfo.
void PricingDebugInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("provider", provider);
  w.Field("region", region);
  w.Key("nodes");
  WriteList(w, nodes);
  w.Key("pricingStatus");
  pricingStatus.ToJson(w);
  w.EndObject();
}

}  // namespace halcyra::cost
