/*
 * Computes what clusters cost by joining node and pod lists with hourly instance prices. A
 * computation lists the objects, takes provider and region from the first node, asks for the price
 * lists of the regions in use, and prices nodes and pods through a Pricer of its own. Pod costs
 * are then rolled up into namespaces and workloads, node costs into the summary. Results sit in a
 * shared cache under "finops" keys for 30 to 300 seconds and are dropped together when new prices
 * call for it. Failed or cut-short computations return errors so that they are not stored as
 * answers.
 */
#include "cost/service/service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json_fields.h"
#include "kube/apimachinery/quantity.h"
#include "kube/rest/client.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"

namespace halcyra::cost {

namespace json = boost::json;
using namespace json_fields;

namespace {

// Lifetimes add up where one result is built from another: workloads (30 s) use the cached pods
// (30 s) and can show data 60 s old, namespaces 90 s.
constexpr auto kDashboardTTL = std::chrono::seconds(60);
constexpr auto kSummaryTTL = std::chrono::seconds(60);
constexpr auto kNodesTTL = std::chrono::seconds(60);
constexpr auto kNamespacesTTL = std::chrono::seconds(60);
constexpr auto kPodsTTL = std::chrono::seconds(30);
constexpr auto kWorkloadsTTL = std::chrono::seconds(30);
constexpr auto kRecommendationsTTL = std::chrono::seconds(300);
// Enough to tell the provider, which is read from the first node alone. Regions that appear only
// on nodes beyond this page are asked for by later computations.
constexpr int64_t kPreloadPageSize = 10;

const kube::GroupVersionResource kHPAs{"autoscaling", "v2", "horizontalpodautoscalers"};

constexpr std::string_view kRegionLabel = "topology.kubernetes.io/region";
constexpr std::string_view kOldRegionLabel = "failure-domain.beta.kubernetes.io/region";
constexpr std::string_view kInstanceTypeLabel = "node.kubernetes.io/instance-type";
constexpr std::string_view kOldInstanceTypeLabel = "beta.kubernetes.io/instance-type";

// The leading "finops" is what the pattern in ensurePricing matches; a key built without it would
// survive a price change.
std::string Key(std::string_view kind, const std::string& cluster) { return cache::BuildKey("finops", kind, cluster); }
std::string Key(std::string_view kind, const std::string& cluster, const std::string& ns) {
  return cache::BuildKey("finops", kind, cluster, ns);
}

// Returns a pointer into `labels`, valid as long as the map is unchanged. A label that is present
// but empty gives a non-null pointer, which matters to callers that test only for presence.
const std::string* Label(const Labels& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? nullptr : &it->second;
}

// The label's value when present and not empty.
const std::string* NonEmptyLabel(const Labels& labels, std::string_view key) {
  const std::string* v = Label(labels, key);
  return v && !v->empty() ? v : nullptr;
}

// Values that are not strings are skipped, and metadata without labels gives an empty map.
Labels ReadLabels(const json::object* metadata) {
  Labels out;
  if (const json::object* labels = Map(metadata, "labels")) {
    for (const auto& [k, v] : *labels) {
      if (v.is_string()) out.emplace(std::string(k), std::string(v.get_string()));
    }
  }
  return out;
}

// A quantity entry of a resource list: millicores or whole units, rounded
// up; absent or unreadable counts 0.
int64_t QuantityOf(const json::object* list, std::string_view key, bool milli) {
  const json::value* v = list ? list->if_contains(key) : nullptr;
  if (!v) return 0;
  std::string text;
  // Quantities may come as strings or as plain numbers. A number is turned back into text so that
  // both take the same parser: a cpu of 2 becomes "2" and then 2000 millicores.
  if (v->is_string()) {
    text = std::string(v->get_string());
  } else if (v->is_int64() || v->is_uint64() || v->is_double()) {
    text = json::serialize(*v);
  } else {
    return 0;
  }
  auto q = kube::Quantity::Parse(text);
  if (!q) return 0;
  // For example "250m" of cpu gives 250, and "1Gi" of memory gives 1073741824 bytes.
  return milli ? q->MilliValue() : q->Value();
}

// A `limit` of 0 asks for all nodes. With a limit only the first page is read, so the result may
// be a part of the cluster.
Result<std::vector<NodeInfo>> ListNodes(const Context& ctx, const kube::TypedClient& client, int64_t limit = 0) {
  kube::ListOptions opts;
  opts.limit = limit;
  auto list = client.Nodes().List(ctx, opts);
  if (!list) return Fail(list.error());
  std::vector<NodeInfo> nodes;
  nodes.reserve(list->items().size());
  for (const auto& item : list->items()) nodes.push_back(NodeInfo::FromObject(item));
  return nodes;
}

// An empty `ns` means all namespaces. The field selector lets the API server do the filtering, so
// pods it excludes are not transferred.
Result<std::vector<PodInfo>> ListActivePods(const Context& ctx, const kube::TypedClient& client,
                                            const std::string& ns) {
  kube::ListOptions opts;
  opts.field_selector = std::string(kActivePodsSelector);
  auto list = client.Pods(ns).List(ctx, opts);
  if (!list) return Fail(list.error());
  std::vector<PodInfo> pods;
  pods.reserve(list->items().size());
  for (const auto& item : list->items()) pods.push_back(PodInfo::FromObject(item));
  return pods;
}

Result<size_t> CountNamespaces(const Context& ctx, const kube::TypedClient& client) {
  auto list = client.Namespaces().List(ctx);
  if (!list) return Fail(list.error());
  return list->items().size();
}

// The sort is stable, so items of equal cost, such as several pods costing 0, keep their listed
// order and do not jump about between requests.
template <class T>
void SortByMonthlyCost(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.monthlyCost > b.monthlyCost; });
}

// Request and limit sums and the three costs of a pod added to a roll-up.
template <class T>
void AddPod(T& into, const PodCost& pod) {
  into.cpuRequest += pod.cpuRequest;
  into.cpuLimit += pod.cpuLimit;
  into.memoryRequest += pod.memoryRequest;
  into.memoryLimit += pod.memoryLimit;
  into.hourlyCost += pod.hourlyCost;
  into.dailyCost += pod.dailyCost;
  into.monthlyCost += pod.monthlyCost;
}

// Call it once all pods are added. The ratios come from the sums, so a large pod weighs more than
// a small one, unlike in an average of the pods' own ratios.
template <class T>
void SetEfficiency(T& into) {
  Efficiency e = RequestEfficiency(into.cpuRequest, into.cpuLimit, into.memoryRequest, into.memoryLimit);
  into.cpuEfficiency = e.cpu;
  into.memoryEfficiency = e.memory;
  into.overallEfficiency = e.overall;
}

std::vector<NamespaceCost> RollUpNamespaces(const std::vector<PodCost>& pods) {
  std::vector<NamespaceCost> out;
  // Maps a name to a position in `out`. Pointers would not do, as they break when the vector
  // grows.
  std::unordered_map<std::string, size_t> index;
  for (const auto& pod : pods) {
    // `out.size()` is the position a new namespace is about to take. If the name is known, emplace
    // ignores it and returns the old position.
    auto [it, fresh] = index.emplace(pod.namespace_, out.size());
    if (fresh) out.push_back(NamespaceCost{.namespace_ = pod.namespace_});
    NamespaceCost& ns = out[it->second];
    ns.podCount++;
    AddPod(ns, pod);
  }
  for (auto& ns : out) SetEfficiency(ns);
  SortByMonthlyCost(out);
  return out;
}

// Pods owned by a workload (not a Node) grouped by namespace/kind/name;
// with `keepPods` each workload also lists its pods in the given order.
std::vector<WorkloadCost> RollUpWorkloads(const std::vector<PodCost>& pods, bool keepPods) {
  std::vector<WorkloadCost> out;
  std::unordered_map<std::string, size_t> index;
  for (const auto& pod : pods) {
    // Pods without a controller, and those owned by their Node (static pods), belong to no
    // workload. They still count in the namespace totals.
    if (pod.ownerKind.empty() || pod.ownerKind == "Node") continue;
    // The kind is in the key so that a StatefulSet and a Deployment of the same name stay apart.
    auto [it, fresh] = index.emplace(pod.namespace_ + "/" + pod.ownerKind + "/" + pod.ownerName, out.size());
    if (fresh) out.push_back(WorkloadCost{.kind = pod.ownerKind, .name = pod.ownerName, .namespace_ = pod.namespace_});
    WorkloadCost& w = out[it->second];
    w.replicas++;
    AddPod(w, pod);
    if (keepPods) w.pods.push_back(pod);
  }
  // The result is not sorted; both callers do that once they have finished with the entries.
  for (auto& w : out) SetEfficiency(w);
  return out;
}

// A pod is charged for its requests, not its limits or its use. With 500 millicores at 0.0336 and
// 2 GiB at 0.0036 it costs 0.0168 + 0.0072 = 0.024 per hour, 0.576 per day and 17.28 per month of
// 30 days.
PodCost PricePod(const PodInfo& pod, double cpuRate, double memRate) {
  PodCost c;
  c.podName = pod.name;
  c.namespace_ = pod.namespace_;
  c.nodeName = pod.nodeName;
  c.ownerKind = pod.ownerKind;
  c.ownerName = pod.ownerName;
  c.cpuRequest = pod.cpuRequest;
  c.cpuLimit = pod.cpuLimit;
  c.memoryRequest = pod.memoryRequest;
  c.memoryLimit = pod.memoryLimit;
  // Millicores are divided by 1000 to give cores, and ldexp with -30 divides bytes by 2^30 to give
  // GiB, the units of the two rates.
  c.hourlyCost = static_cast<double>(pod.cpuRequest) / 1000 * cpuRate +
                 std::ldexp(static_cast<double>(pod.memoryRequest), -30) * memRate;
  c.dailyCost = c.hourlyCost * 24;
  c.monthlyCost = c.dailyCost * 30;
  c.status = pod.phase;
  c.createdAt = pod.createdAt;
  c.labels = pod.labels;
  return c;
}

std::string EncodeList(const auto& items) {
  JsonWriter w(JsonMode::kHttp);
  WriteList(w, items);
  return w.Take();
}

std::string EncodeRecord(const auto& record) {
  JsonWriter w(JsonMode::kHttp);
  record.ToJson(w);
  return w.Take();
}

// Marks a recommendation list that must not be stored.
constexpr std::string_view kUncachedRecommendations = "finops: recommendations computed while a list failed";

}  // namespace

// ----- reading nodes and pods

NodeInfo NodeInfo::FromObject(const json::value& node) {
  // A missing part yields a null object that the helpers pass along, so an incomplete node gives
  // empty text and zeros, not an error. CPU figures are in millicores, memory in bytes.
  const json::object* obj = node.if_object();
  const json::object* metadata = Map(obj, "metadata");
  const json::object* status = Map(obj, "status");
  const json::object* capacity = Map(status, "capacity");
  const json::object* allocatable = Map(status, "allocatable");
  NodeInfo n;
  n.name = Text(metadata, "name");
  n.labels = ReadLabels(metadata);
  n.cpuCapacity = QuantityOf(capacity, "cpu", true);
  n.memoryCapacity = QuantityOf(capacity, "memory", false);
  n.cpuAllocatable = QuantityOf(allocatable, "cpu", true);
  n.memoryAllocatable = QuantityOf(allocatable, "memory", false);
  return n;
}

// The current label goes before the deprecated one. A label that is present is used even when its
// value is empty; the default applies only when both are absent.
std::string NodeInfo::Region(const std::string& defaultRegion) const {
  if (const std::string* v = Label(labels, kRegionLabel)) return *v;
  if (const std::string* v = Label(labels, kOldRegionLabel)) return *v;
  return defaultRegion;
}

std::string NodeInfo::InstanceType() const {
  if (const std::string* v = Label(labels, kInstanceTypeLabel)) return *v;
  if (const std::string* v = Label(labels, kOldInstanceTypeLabel)) return *v;
  return "";
}

// The first label in the table that the node carries decides, and later ones are not looked at: a
// "capacityType" of "ON_DEMAND" gives false at once. Comparison is case-sensitive.
bool NodeInfo::IsSpot() const {
  struct Rule {
    std::string_view label;
    std::string_view value;  // empty: any value
  };
  static constexpr std::array<Rule, 5> kRules{{
      {"node.kubernetes.io/lifecycle", "spot"},
      {"eks.amazonaws.com/capacityType", "SPOT"},
      {"karpenter.sh/capacity-type", "spot"},
      {"cloud.google.com/gke-preemptible", ""},
      {"kubernetes.azure.com/scalesetpriority", "spot"},
  }};
  for (const auto& rule : kRules) {
    if (const std::string* v = Label(labels, rule.label)) return rule.value.empty() || *v == rule.value;
  }
  return false;
}

PodInfo PodInfo::FromObject(const json::value& pod) {
  const json::object* obj = pod.if_object();
  const json::object* metadata = Map(obj, "metadata");
  const json::object* spec = Map(obj, "spec");
  PodInfo p;
  p.name = Text(metadata, "name");
  p.namespace_ = Text(metadata, "namespace");
  p.nodeName = Text(spec, "nodeName");
  p.phase = Text(Map(obj, "status"), "phase");
  // A missing or unreadable timestamp leaves `createdAt` at its default and does not fail the pod.
  if (auto t = Time::ParseRFC3339(Text(metadata, "creationTimestamp"))) p.createdAt = t->Local();
  p.labels = ReadLabels(metadata);
  if (const json::value* refs = metadata ? metadata->if_contains("ownerReferences") : nullptr) {
    std::tie(p.ownerKind, p.ownerName) = getOwner(*refs);
  }
  if (const json::array* containers = List(spec, "containers")) {
    // Sums over the regular containers; init containers are not read. A container without a limit
    // adds 0, so 250m and 100m requested with one limit of 500m give 350 against 500.
    for (const auto& c : *containers) {
      const json::object* resources = Map(c.if_object(), "resources");
      const json::object* requests = Map(resources, "requests");
      const json::object* limits = Map(resources, "limits");
      p.cpuRequest += QuantityOf(requests, "cpu", true);
      p.memoryRequest += QuantityOf(requests, "memory", false);
      p.cpuLimit += QuantityOf(limits, "cpu", true);
      p.memoryLimit += QuantityOf(limits, "memory", false);
    }
  }
  return p;
}

std::pair<std::string, std::string> getOwner(const json::value& ownerReferences) {
  const json::array* refs = ownerReferences.if_array();
  if (!refs) return {};
  for (const auto& ref : *refs) {
    const json::object* r = ref.if_object();
    // A pod may list several owners, but only the one marked as controller manages it.
    if (!True(r, "controller")) continue;
    std::string kind = Text(r, "kind");
    std::string name = Text(r, "name");
    // A Deployment names its ReplicaSets by adding a hash, so cutting at the last dash leads back
    // to it: "my-web-7d9f" becomes Deployment "my-web". A name without a dash stays a ReplicaSet.
    if (kind == "ReplicaSet") {
      if (size_t dash = name.rfind('-'); dash != std::string::npos) return {"Deployment", name.substr(0, dash)};
    }
    return {kind, name};
  }
  return {};
}

// Only the first node is examined, so a cluster of mixed origin is classed by whichever node is
// listed first. With no nodes the answer is the unknown provider in "us-east-1".
std::pair<std::string, std::string> detectProviderAndRegion(const std::vector<NodeInfo>& nodes) {
  if (nodes.empty()) return {std::string(kProviderUnknown), "us-east-1"};
  const Labels& labels = nodes.front().labels;
  // Takes the first of `keys` with a value that is not empty, else the provider's own fallback
  // region.
  auto region = [&](std::initializer_list<std::string_view> keys, std::string fallback) {
    for (auto key : keys) {
      if (const std::string* v = NonEmptyLabel(labels, key)) return *v;
    }
    return fallback;
  };
  // Labels set by managed services are tested before instance types, so a managed cluster is not
  // mistaken for plain EC2 because of its machine names.
  if (Label(labels, "eks.amazonaws.com/nodegroup")) {
    return {std::string(kProviderEKS), region({kRegionLabel, kOldRegionLabel}, "us-east-1")};
  }
  if (Label(labels, "cloud.google.com/gke-nodepool")) {
    return {std::string(kProviderGKE), region({kRegionLabel}, "us-central1")};
  }
  if (Label(labels, "kubernetes.azure.com/cluster")) {
    return {std::string(kProviderAKS), region({kRegionLabel}, "eastus")};
  }
  if (const std::string* type = Label(labels, kInstanceTypeLabel)) {
    // "m6" has no dot so that it also covers variants such as "m6i.large" and "m6g.large". Other
    // families fall through to the unknown provider.
    for (std::string_view prefix : {"t2.", "t3.", "m5.", "m6", "c5.", "r5."}) {
      if (type->starts_with(prefix)) return {std::string(kProviderEC2), region({kRegionLabel}, "us-east-1")};
    }
  }
  return {std::string(kProviderUnknown), "us-east-1"};
}

// Matches part of the name, case-sensitively, so longer provider names that contain "GCP" or "GKE"
// count too.
bool IsGoogleProvider(std::string_view provider) {
  return provider.find("GCP") != std::string_view::npos || provider.find("GKE") != std::string_view::npos;
}

// Results are percentages. A side without a limit stays 0 and still counts in the average: 500 of
// 1000 millicores with no memory limit gives 50, 0 and an overall 25.
Efficiency RequestEfficiency(int64_t cpuRequest, int64_t cpuLimit, int64_t memoryRequest, int64_t memoryLimit) {
  Efficiency e;
  if (cpuLimit > 0) e.cpu = static_cast<double>(cpuRequest) / static_cast<double>(cpuLimit) * 100;
  if (memoryLimit > 0) e.memory = static_cast<double>(memoryRequest) / static_cast<double>(memoryLimit) * 100;
  if (e.cpu > 0 || e.memory > 0) e.overall = (e.cpu + e.memory) * 0.5;
  return e;
}

// A null list means that it could not be computed; advice from the other list is still given. One
// node can yield two entries, as the low-use and spot checks are independent.
std::vector<CostRecommendation> RecommendationsFor(const std::vector<NodeCost>* nodes,
                                                   const std::vector<PodCost>* pods) {
  std::vector<CostRecommendation> out;
  if (nodes) {
    for (const auto& n : *nodes) {
      // Nodes without any CPU requests are skipped here, and a zero allocatable would make the
      // division meaningless.
      if (n.cpuRequested > 0 && n.cpuAllocatable > 0) {
        double ratio = static_cast<double>(n.cpuRequested) / static_cast<double>(n.cpuAllocatable);
        // The ratio is requested over allocatable CPU, not measured load: 900 of 3920 millicores
        // is 0.23 and is reported as 23%.
        if (ratio < 0.3) {
          out.push_back(CostRecommendation{
              .type = "underutilized-node",
              .resource = n.nodeName,
              .currentCost = n.monthlyCost,
              .projectedSavings = n.monthlyCost * 0.5,
              .recommendation = fmt::format(
                  "Node {} has only {:.0f}% CPU utilization. Consider consolidating workloads.", n.nodeName,
                  ratio * 100),
              .priority = "medium"});
        }
      }
      if (!n.isSpot) {
        out.push_back(CostRecommendation{
            .type = "spot-candidate",
            .resource = n.nodeName,
            .currentCost = n.monthlyCost,
            .projectedSavings = n.monthlyCost * 0.6,
            .recommendation = fmt::format("Node {} could use Spot instances to save up to 60%.", n.nodeName),
            .priority = "low"});
      }
    }
  }
  if (pods) {
    for (const auto& p : *pods) {
      // One request, for CPU or memory, is enough to be left alone. A pod that gets past this line
      // costs 0 in PricePod, so no cost or savings are filled in.
      if (p.cpuRequest != 0 || p.memoryRequest != 0) continue;
      out.push_back(CostRecommendation{
          .type = "no-resource-requests",
          .resource = p.namespace_ + "/" + p.podName,
          .namespace_ = p.namespace_,
          .recommendation =
              "Pod has no resource requests defined. Define requests for better scheduling and cost allocation.",
          .priority = "high"});
    }
  }
  return out;
}

// The input holds priced nodes only, so capacity, requests and cost all cover the same nodes and
// the ratios stay consistent when some prices are missing.
ClusterCostSummary SummarizeCosts(const std::vector<NodeCost>& nodes) {
  ClusterCostSummary s;
  double nodeHourly = 0;
  double spotHourly = 0;
  for (const auto& n : nodes) {
    s.totalCpu += n.cpuAllocatable;
    s.totalMemory += n.memoryAllocatable;
    s.requestedCpu += n.cpuRequested;
    s.requestedMemory += n.memoryRequested;
    nodeHourly += n.hourlyCost;
    if (n.isSpot) spotHourly += n.hourlyCost * 0.6;
  }
  const double cpuTotal = static_cast<double>(s.totalCpu);
  const double memTotal = static_cast<double>(s.totalMemory);
  const double cpuRequested = static_cast<double>(s.requestedCpu);
  const double memRequested = static_cast<double>(s.requestedMemory);
  // The guards keep both percentages at 0 when there are no priced nodes, where the division would
  // give NaN.
  if (s.totalCpu > 0) s.cpuEfficiency = cpuRequested / cpuTotal * 100;
  if (s.totalMemory > 0) s.memoryEfficiency = memRequested / memTotal * 100;
  s.overallEfficiency = (s.cpuEfficiency + s.memoryEfficiency) * 0.5;

  // The control plane is charged once per cluster, so a cluster with no priced nodes still shows a
  // cost.
  const double h = kControlPlaneCost + nodeHourly;
  s.hourlyCost = h;
  s.dailyCost = h * 24;
  s.monthlyCost = s.dailyCost * 30;
  s.projectedMonthlyCost = s.monthlyCost;

  double idle = 0;
  if (s.totalCpu > 0 && s.totalMemory > 0 && h > 0) {
    // Weighs the unrequested part of CPU by 0.7 and of memory by 0.3. With h = 1, a quarter of the
    // CPU and half the memory requested, idle is 0.525 + 0.15 = 0.675, or 67.5%.
    idle = (1 - cpuRequested / cpuTotal) * h * 0.7 + (1 - memRequested / memTotal) * h * 0.3;
    // Requests summed on a node can exceed its allocatable amount, which would turn idle cost
    // negative.
    if (idle < 0) idle = 0;
    s.idlePercentage = idle / h * 100;
  }
  s.idleCost = idle * 24 * 30;
  s.spotSavings = spotHourly * 24 * 30;

  // The parts overlap: `cpuCost` and `memoryCost` split the whole of `computeCost`, which already
  // includes the control plane. Adding all four would count money twice.
  s.breakdown.computeCost = s.monthlyCost;
  s.breakdown.cpuCost = h * 0.7 * 24 * 30;
  s.breakdown.memoryCost = h * 0.3 * 24 * 30;
  s.breakdown.controlPlaneCost = kControlPlaneCost * 24 * 30;
  s.pricingInfo.nodesWithPricing = static_cast<int64_t>(nodes.size());
  return s;
}

// ----- one computation's price lookups

// Asks the front once per instance type and region, for one provider, under
// the computation's context (which bounds an Azure fetch).
class Service::Pricer {
 public:
  // Keeps references to the front and the context, so a Pricer must not outlive the computation
  // that made it.
  Pricer(HybridPricingProvider& front, const Context& ctx, std::string provider, std::string defaultRegion)
      : front_(front), ctx_(ctx), provider_(std::move(provider)), defaultRegion_(std::move(defaultRegion)) {}

  const std::string& provider() const { return provider_; }
  const std::string& defaultRegion() const { return defaultRegion_; }

  // getPricing: a Google provider prices nothing.
  const Result<std::shared_ptr<const InstancePricing>>& Get(const std::string& instanceType,
                                                            const std::string& region) {
    // Failures are remembered as well, so a type without a price is asked for once, and node and
    // pod costs of one computation rest on the same answer.
    auto key = std::make_pair(instanceType, region);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    Result<std::shared_ptr<const InstancePricing>> r =
        IsGoogleProvider(provider_) ? Fail("GCP pricing not supported")
                                    : front_.GetInstancePricingCached(provider_, instanceType, region, &ctx_);
    // The reference stays valid while later lookups add entries, because a std::map does not move
    // its elements.
    return memo_.emplace(std::move(key), std::move(r)).first->second;
  }

  struct Rates {
    double cpu = 0;
    double mem = 0;
  };
  // calculateNodeRates: the rates of every priced node, by node name.
  std::unordered_map<std::string, Rates> NodeRates(const std::vector<NodeInfo>& nodes) {
    // Nodes without a price are left out of the map. The rates come straight from the price
    // record, with no adjustment for spot nodes.
    std::unordered_map<std::string, Rates> out;
    for (const auto& node : nodes) {
      const auto& price = Get(node.InstanceType(), node.Region(defaultRegion_));
      if (!price) {
        logger::Logf("[FinOps] No pricing for node {}: {}", node.name, price.error().message());
        continue;
      }
      out[node.name] = Rates{(*price)->cpuHourlyRate, (*price)->memoryHourlyRate};
    }
    return out;
  }

  std::vector<PodCost> PricePods(const std::vector<PodInfo>& pods, const std::unordered_map<std::string, Rates>& rates) {
    std::vector<PodCost> out;
    out.reserve(pods.size());
    for (const auto& pod : pods) {
      Rates r;
      // Pods not yet scheduled, or on a node without a price, keep zero rates. They appear in the
      // list with cost 0 and are not dropped.
      if (auto it = rates.find(pod.nodeName); !pod.nodeName.empty() && it != rates.end()) r = it->second;
      out.push_back(PricePod(pod, r.cpu, r.mem));
    }
    SortByMonthlyCost(out);
    return out;
  }

 private:
  HybridPricingProvider& front_;
  const Context& ctx_;
  const std::string provider_;
  const std::string defaultRegion_;
  std::map<std::pair<std::string, std::string>, Result<std::shared_ptr<const InstancePricing>>> memo_;
};

// ----- the service

Service::Service(std::shared_ptr<k8s::Interface> access, std::shared_ptr<cache::Cache> cache,
                 PricingSettings settings)
    : access_(std::move(access)),
      cache_(std::move(cache)),
      pricing_(std::make_unique<HybridPricingProvider>(std::move(settings))),
      life_(Context::WithCancel(Context::Background())),
      preloads_(TaskGuardTexts{"[PANIC] FinOps preload: %v", "panic in FinOps preload: %v"}) {}

Service::~Service() {
  // Cancel before joining: a running preload works under this context, and without the cancel the
  // join would wait for it to run its full course.
  life_.Cancel();
  preloads_.JoinAll();
}

std::shared_ptr<Service> Service::NewService(std::shared_ptr<k8s::Interface> access,
                                             std::shared_ptr<cache::Cache> cache, PricingSettings settings) {
  return std::make_shared<Service>(std::move(access), std::move(cache), std::move(settings));
}

// Collects each region once, in the order first seen, so a hundred nodes in two regions ask for
// two. Runs ahead of the price lookups in each computation.
void Service::ensurePricing(const std::string& provider, const std::vector<NodeInfo>& nodes,
                            const std::string& defaultRegion) {
  std::vector<std::string> regions;
  for (const auto& node : nodes) {
    std::string region = node.Region(defaultRegion);
    if (std::find(regions.begin(), regions.end(), region) == regions.end()) regions.push_back(std::move(region));
  }
  // The callback drops cached results of all clusters, as they may lack prices that have now
  // arrived. It holds the cache by shared pointer and not `this`, so it does not depend on the
  // service's lifetime.
  pricing_->EnsureRegions(provider, regions, [cache = cache_] { cache->Invalidate("finops:*"); });
}

Status Service::PreloadPricing(const Context& ctx, const std::string& cluster) {
  auto client = access_->GetClientForCluster(cluster);
  if (!client) return Fail(client.error());
  auto nodes = ListNodes(ctx, *client, kPreloadPageSize);
  if (!nodes) return Fail(nodes.error());
  // With no nodes the provider would come out as unknown, and setting that on the front would
  // serve nobody.
  if (nodes->empty()) return {};
  auto [provider, region] = detectProviderAndRegion(*nodes);
  // Google clusters are not priced, so there is nothing to load, and the front's provider is left
  // unchanged.
  if (IsGoogleProvider(provider)) return {};
  pricing_->SetProvider(provider);
  ensurePricing(provider, *nodes, region);
  return {};
}

void Service::StartPreload(const std::string& cluster) {
  // Uses the service's own context, because the request's ends with its reply. The bare `this` is
  // sound since the destructor joins these tasks before the members go.
  preloads_.Start([this, cluster] {
    if (auto st = PreloadPricing(life_, cluster); !st) {
      logger::Logf("[FinOps] Pricing preload for cluster {} failed: {}", cluster, st.error().message());
    }
  });
}

// Sums pod requests per node first, then prices the nodes one by one, so the work grows with nodes
// plus pods and not with their product.
std::vector<NodeCost> Service::calculateNodeCosts(Pricer& pricer, const std::vector<NodeInfo>& nodes,
                                                  const std::vector<PodInfo>& pods) {
  struct Requested {
    int64_t cpu = 0;
    int64_t memory = 0;
    int64_t pods = 0;
  };
  std::unordered_map<std::string, Requested> byNode;
  for (const auto& pod : pods) {
    // Pods waiting to be scheduled take up no node's capacity.
    if (pod.nodeName.empty()) continue;
    Requested& r = byNode[pod.nodeName];
    r.cpu += pod.cpuRequest;
    r.memory += pod.memoryRequest;
    r.pods++;
  }
  std::vector<NodeCost> out;
  for (const auto& node : nodes) {
    std::string instanceType = node.InstanceType();
    std::string region = node.Region(pricer.defaultRegion());
    bool spot = node.IsSpot();
    // A node without a type or a price is dropped from the result. Summarize finds out how many
    // are missing by comparing with the full node count.
    if (instanceType.empty()) {
      logger::Logf("[FinOps] Node {} has no instance type label", node.name);
      continue;
    }
    const auto& price = pricer.Get(instanceType, region);
    if (!price) {
      logger::Logf("[FinOps] No pricing for node {}: {}", node.name, price.error().message());
      continue;
    }
    NodeCost c;
    c.nodeName = node.name;
    c.instanceType = std::move(instanceType);
    c.region = std::move(region);
    c.provider = pricer.provider();
    // A spot node is charged the spot price only if the record has one; 0 means unknown and falls
    // back to the on-demand price.
    c.hourlyCost = spot && (*price)->spotPrice > 0 ? (*price)->spotPrice : (*price)->onDemandPrice;
    c.dailyCost = c.hourlyCost * 24;
    c.monthlyCost = c.dailyCost * 30;
    // A node with no active pods is not in the map and keeps its default figures.
    if (auto it = byNode.find(node.name); it != byNode.end()) {
      c.cpuRequested = it->second.cpu;
      c.memoryRequested = it->second.memory;
      c.podCount = it->second.pods;
    }
    c.cpuCapacity = node.cpuCapacity;
    c.memoryCapacity = node.memoryCapacity;
    c.cpuAllocatable = node.cpuAllocatable;
    c.memoryAllocatable = node.memoryAllocatable;
    c.isSpot = spot;
    c.labels = node.labels;
    out.push_back(std::move(c));
  }
  SortByMonthlyCost(out);
  return out;
}

ClusterCostSummary Service::Summarize(const std::vector<NodeCost>& costs, const std::string& cluster,
                                      const std::string& provider, const std::string& region, size_t nodeCount,
                                      size_t podCount, size_t namespaceCount) {
  // SummarizeCosts counts the priced nodes and `nodeCount` is all of them: with 10 nodes and 8
  // costs, 2 are reported as missing a price.
  ClusterCostSummary s = SummarizeCosts(costs);
  s.cluster = cluster;
  s.provider = provider;
  s.region = region;
  s.nodeCount = static_cast<int64_t>(nodeCount);
  s.podCount = static_cast<int64_t>(podCount);
  s.namespaceCount = static_cast<int64_t>(namespaceCount);
  s.pricingInfo.status = pricing_->GetStatus(provider);
  s.pricingInfo.nodesMissingPrice = static_cast<int64_t>(nodeCount) - s.pricingInfo.nodesWithPricing;
  s.lastUpdated = Time::NowLocal();
  return s;
}

// ----- node costs

Result<std::vector<NodeCost>> Service::fetchNodeCosts(const Context& ctx, const std::string& cluster) {
  auto client = access_->GetClientForCluster(cluster);
  if (!client) return Fail(client.error());
  auto nodes = ListNodes(ctx, *client);
  if (!nodes) return Fail(nodes.error());
  auto pods = ListActivePods(ctx, *client, "");
  if (!pods) return Fail(pods.error());
  // A Google cluster is not refused here. Each lookup fails, so the outcome is an empty list and
  // not an error, unlike in the summary and the dashboard.
  auto [provider, region] = detectProviderAndRegion(*nodes);
  ensurePricing(provider, *nodes, region);
  Pricer pricer(*pricing_, ctx, provider, region);
  auto costs = calculateNodeCosts(pricer, *nodes, *pods);
  if (auto err = ctx.Err()) return Fail(*err);  // an Azure fetch cut short: not an answer to keep
  return costs;
}

Result<std::shared_ptr<const std::vector<NodeCost>>> Service::GetNodeCosts(const Context& ctx,
                                                                           const std::string& cluster) {
  // The computation runs only when no stored list can be used.
  return cache_->GetOrSet(Key("nodes", cluster), kNodesTTL, [&] { return fetchNodeCosts(ctx, cluster); });
}

// ----- pod, namespace and workload costs

Result<std::vector<PodCost>> Service::fetchPodCosts(const Context& ctx, const std::string& cluster,
                                                    const std::string& ns) {
  auto client = access_->GetClientForCluster(cluster);
  if (!client) return Fail(client.error());
  auto pods = ListActivePods(ctx, *client, ns);
  if (!pods) return Fail(pods.error());
  // All nodes are needed even for one namespace, since a pod is priced at the rates of the node it
  // runs on.
  auto nodes = ListNodes(ctx, *client);
  if (!nodes) return Fail(nodes.error());
  auto [provider, region] = detectProviderAndRegion(*nodes);
  ensurePricing(provider, *nodes, region);
  Pricer pricer(*pricing_, ctx, provider, region);
  auto costs = pricer.PricePods(*pods, pricer.NodeRates(*nodes));
  // Cancellation may have made price lookups fail, which would show as pods costing 0; the check
  // keeps such a list from being stored.
  if (auto err = ctx.Err()) return Fail(*err);
  return costs;
}

Result<std::shared_ptr<const std::vector<PodCost>>> Service::GetPodCosts(const Context& ctx,
                                                                         const std::string& cluster,
                                                                         const std::string& ns) {
  return cache_->GetOrSet(Key("pods", cluster, ns), kPodsTTL, [&] { return fetchPodCosts(ctx, cluster, ns); });
}

Result<std::vector<NamespaceCost>> Service::fetchNamespaceCosts(const Context& ctx, const std::string& cluster) {
  // Goes through the cached pod list, so namespaces, recommendations and an unfiltered pod request
  // share one computation.
  auto pods = GetPodCosts(ctx, cluster, "");
  if (!pods) return Fail(pods.error());
  return RollUpNamespaces(**pods);
}

Result<std::shared_ptr<const std::vector<NamespaceCost>>> Service::GetNamespaceCosts(const Context& ctx,
                                                                                     const std::string& cluster) {
  return cache_->GetOrSet(Key("namespaces", cluster), kNamespacesTTL,
                          [&] { return fetchNamespaceCosts(ctx, cluster); });
}

// Autoscaler data is an extra. If it cannot be read the map is empty, and workloads are shown
// without a range instead of failing.
std::map<std::string, Service::HPARange> Service::fetchHPAs(const Context& ctx, const std::string& cluster,
                                                            const std::string& ns) {
  std::map<std::string, HPARange> out;
  auto client = access_->GetClientForCluster(cluster);
  if (!client) return out;
  auto list = client->client().Resource(kHPAs).Namespace(ns).List(ctx);
  if (!list) return out;
  for (const auto& item : list->items()) {
    const json::object* obj = item.if_object();
    const json::object* spec = Map(obj, "spec");
    HPARange range;
    // "minReplicas" is optional in Kubernetes, so when it is absent or null the default of
    // HPARange stands.
    if (const json::value* min = spec ? spec->if_contains("minReplicas") : nullptr; min && !min->is_null()) {
      range.minReplicas = Int(spec, "minReplicas");
    }
    range.maxReplicas = Int(spec, "maxReplicas");
    // Must have the same form as the key looked up in fetchWorkloadCosts, "namespace/name".
    std::string key = Text(Map(obj, "metadata"), "namespace") + "/" + Text(Map(spec, "scaleTargetRef"), "name");
    out[key] = range;
  }
  return out;
}

Result<std::vector<WorkloadCost>> Service::fetchWorkloadCosts(const Context& ctx, const std::string& cluster,
                                                              const std::string& ns) {
  auto pods = GetPodCosts(ctx, cluster, ns);
  if (!pods) return Fail(pods.error());
  auto hpas = fetchHPAs(ctx, cluster, ns);
  std::vector<WorkloadCost> out = RollUpWorkloads(**pods, false);
  for (auto& w : out) {
    auto it = hpas.find(w.namespace_ + "/" + w.name);
    if (it == hpas.end()) continue;
    // `replicas` is at least 1, as a workload exists only through its pods. At 30 per month for 3
    // replicas each costs 10, so a range of 2 to 10 gives 20 to 100.
    double perReplica = w.monthlyCost / static_cast<double>(w.replicas);
    w.hpa = HPAInfo{.minReplicas = it->second.minReplicas,
                    .maxReplicas = it->second.maxReplicas,
                    .currentReplicas = w.replicas,
                    .minMonthlyCost = static_cast<double>(it->second.minReplicas) * perReplica,
                    .maxMonthlyCost = static_cast<double>(it->second.maxReplicas) * perReplica};
  }
  SortByMonthlyCost(out);
  return out;
}

Result<std::shared_ptr<const std::vector<WorkloadCost>>> Service::GetWorkloadCosts(const Context& ctx,
                                                                                   const std::string& cluster,
                                                                                   const std::string& ns) {
  return cache_->GetOrSet(Key("workloads", cluster, ns), kWorkloadsTTL,
                          [&] { return fetchWorkloadCosts(ctx, cluster, ns); });
}

// ----- summary and dashboard

Result<ClusterCostSummary> Service::calculateClusterCostSummary(const Context& ctx, const std::string& cluster) {
  // Errors are wrapped with the step that failed, as this text reaches the client.
  auto client = access_->GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrap("failed to get client", client.error()));
  auto nodes = ListNodes(ctx, *client);
  if (!nodes) return Fail(Error::Wrap("failed to list nodes", nodes.error()));
  auto [provider, region] = detectProviderAndRegion(*nodes);
  // Refused before pods and namespaces are listed, and before the front's provider is changed.
  if (IsGoogleProvider(provider)) return Fail(std::string(kGCPNotSupported));
  auto pods = ListActivePods(ctx, *client, "");
  if (!pods) return Fail(Error::Wrap("failed to list pods", pods.error()));
  auto namespaces = CountNamespaces(ctx, *client);
  if (!namespaces) return Fail(Error::Wrap("failed to list namespaces", namespaces.error()));
  pricing_->SetProvider(provider);
  ensurePricing(provider, *nodes, region);
  Pricer pricer(*pricing_, ctx, provider, region);
  auto costs = calculateNodeCosts(pricer, *nodes, *pods);
  if (auto err = ctx.Err()) return Fail(*err);
  return Summarize(costs, cluster, provider, region, nodes->size(), pods->size(), *namespaces);
}

Result<std::shared_ptr<const ClusterCostSummary>> Service::GetClusterCostSummary(const Context& ctx,
                                                                                 const std::string& cluster) {
  std::string key = Key("summary", cluster);
  auto summary = cache_->GetOrSet(key, kSummaryTTL, [&] { return calculateClusterCostSummary(ctx, cluster); });
  if (!summary) return summary;
  // Nodes but no prices usually means that the price list was not there yet. The stored summary is
  // dropped and computed afresh once; the new one is returned without being stored, so later
  // requests try again.
  if ((*summary)->pricingInfo.nodesWithPricing == 0 && (*summary)->nodeCount > 0) {
    cache_->Delete(key);
    auto again = calculateClusterCostSummary(ctx, cluster);
    if (!again) return Fail(again.error());
    return std::make_shared<const ClusterCostSummary>(std::move(*again));
  }
  return summary;
}

// With `send` set, each section goes out as soon as it is ready; with null the work is the same
// but silent. Both ways give the same Dashboard to store.
Result<Dashboard> Service::calculateDashboard(const Context& ctx, const std::string& cluster,
                                              const ChunkSender* send) {
  auto client = access_->GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrap("failed to get client", client.error()));

  // Each of the three tasks below writes only its own variable, so no lock is needed. The starting
  // values are placeholders that the tasks replace.
  Result<std::vector<NodeInfo>> nodes = std::vector<NodeInfo>{};
  Result<std::vector<PodInfo>> pods = std::vector<PodInfo>{};
  Result<size_t> namespaces = size_t{0};
  (void)ParallelForIndex(Context::Background(), 3, 3, [&](size_t i) {
    // The lists themselves run under `ctx`, so a cancelled request ends them and shows as their
    // error.
    switch (i) {
      case 0: nodes = ListNodes(ctx, *client); break;
      case 1: pods = ListActivePods(ctx, *client, ""); break;
      default: namespaces = CountNamespaces(ctx, *client); break;
    }
  });
  // If several lists failed, the error reported is the first in this fixed order, whichever task
  // finished first.
  if (!nodes) return Fail(nodes.error());
  if (!pods) return Fail(pods.error());
  if (!namespaces) return Fail(namespaces.error());

  auto [provider, region] = detectProviderAndRegion(*nodes);
  if (IsGoogleProvider(provider)) return Fail(std::string(kGCPNotSupported));
  pricing_->SetProvider(provider);
  ensurePricing(provider, *nodes, region);
  Pricer pricer(*pricing_, ctx, provider, region);

  Dashboard d;
  d.nodes = calculateNodeCosts(pricer, *nodes, *pods);
  // Sent before the pods are priced, so the client can draw the nodes early.
  if (send) (*send)("nodes", EncodeList(d.nodes));

  // Uses the same Pricer as the nodes above, so prices already looked up are not asked for again.
  std::vector<PodCost> podCosts = pricer.PricePods(*pods, pricer.NodeRates(*nodes));
  d.summary = Summarize(d.nodes, cluster, provider, region, nodes->size(), pods->size(), *namespaces);
  if (send) (*send)("summary", EncodeRecord(d.summary));

  d.namespaces = RollUpNamespaces(podCosts);
  // Points into `d.namespaces`, which must not grow or be reordered while the map is in use. The
  // loop below changes only what is inside the entries.
  std::unordered_map<std::string, NamespaceCost*> byName;
  for (auto& ns : d.namespaces) byName[ns.namespace_] = &ns;
  for (auto& w : RollUpWorkloads(podCosts, true)) {
    if (auto it = byName.find(w.namespace_); it != byName.end()) it->second->topWorkloads.push_back(std::move(w));
  }
  // Sorting waits until all workloads are handed out, since they arrive in the order of their
  // first pod.
  for (auto& ns : d.namespaces) SortByMonthlyCost(ns.topWorkloads);
  if (send) (*send)("namespaces", EncodeList(d.namespaces));
  // Sections may already be with the client at this point; the error keeps the result out of the
  // cache and ends the stream with an "error" line.
  if (auto err = ctx.Err()) return Fail(*err);
  return d;
}

Result<std::shared_ptr<const Dashboard>> Service::GetDashboard(const Context& ctx, const std::string& cluster) {
  return cache_->GetOrSet(Key("dashboard", cluster), kDashboardTTL,
                          [&] { return calculateDashboard(ctx, cluster, nullptr); });
}

Status Service::StreamDashboard(const Context& ctx, const std::string& cluster, const ChunkSender& send) {
  // Tells whether this call did the computing. If so, the sections were sent along the way and
  // must not be sent twice.
  bool ran = false;
  auto d = cache_->GetOrSet(Key("dashboard", cluster), kDashboardTTL, [&] {
    ran = true;
    return calculateDashboard(ctx, cluster, &send);
  });
  if (!d) return Fail(d.error());
  // The answer came from the cache, so the stored sections are sent now. Here "summary" goes
  // before "nodes", the reverse of a fresh run, so clients must go by the type and not by the
  // order.
  if (!ran) {
    send("summary", EncodeRecord((*d)->summary));
    send("nodes", EncodeList((*d)->nodes));
    send("namespaces", EncodeList((*d)->namespaces));
  }
  return {};
}

// ----- recommendations and the debug view

std::pair<std::vector<CostRecommendation>, bool> Service::generateRecommendations(const Context& ctx,
                                                                                 const std::string& cluster) {
  // Both lists come through their caches, and a failure of one is logged but does not stop the
  // other.
  auto nodes = GetNodeCosts(ctx, cluster);
  if (!nodes) logger::Logf("[FinOps] Recommendations without nodes of {}: {}", cluster, nodes.error().message());
  auto pods = GetPodCosts(ctx, cluster, "");
  if (!pods) logger::Logf("[FinOps] Recommendations without pods of {}: {}", cluster, pods.error().message());
  // The second value is false when either list failed, which tells the caller not to store the
  // result.
  return {RecommendationsFor(nodes ? nodes->get() : nullptr, pods ? pods->get() : nullptr), nodes && pods};
}

std::shared_ptr<const std::vector<CostRecommendation>> Service::GetCostRecommendations(const Context& ctx,
                                                                                       const std::string& cluster) {
  // A list made while a list underneath failed is handed out past the cache
  // (as an error the cache does not keep), so the next request computes anew.
  std::shared_ptr<const std::vector<CostRecommendation>> partial;
  auto r = cache_->GetOrSet(Key("recommendations", cluster), kRecommendationsTTL,
                            [&]() -> Result<std::vector<CostRecommendation>> {
                              // `complete` decides between a normal value, which is stored for 300
                              // seconds, and the error path that leaves the list in `partial`.
                              auto [list, complete] = generateRecommendations(ctx, cluster);
                              if (complete) return list;
                              partial = std::make_shared<const std::vector<CostRecommendation>>(std::move(list));
                              return Fail(std::string(kUncachedRecommendations));
                            });
  if (r) return *r;
  // Set only if the function above ran in this call, so the list was made for this very request.
  if (partial) return partial;
  // Another request's computation was partial (or failed): ours, uncached.
  return std::make_shared<const std::vector<CostRecommendation>>(generateRecommendations(ctx, cluster).first);
}

Result<PricingDebugInfo> Service::GetPricingDebug(const Context& ctx, const std::string& cluster) {
  auto client = access_->GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrap("failed to get client", client.error()));
  auto nodes = ListNodes(ctx, *client);
  if (!nodes) return Fail(Error::Wrap("failed to list nodes", nodes.error()));
  auto [provider, region] = detectProviderAndRegion(*nodes);
  // Nothing here is cached, so the view shows the present state. Google clusters are not refused;
  // their nodes each carry the error text from the Pricer.
  ensurePricing(provider, *nodes, region);
  Pricer pricer(*pricing_, ctx, provider, region);
  PricingDebugInfo info;
  info.provider = provider;
  info.region = region;
  for (const auto& node : *nodes) {
    NodeDebugInfo d{.name = node.name, .instanceType = node.InstanceType(), .region = node.Region(region)};
    // A node without a type is not looked up, which gives a clearer message than a failed search
    // for an empty name.
    if (d.instanceType.empty()) {
      d.error = "no instance type label found";
    } else if (const auto& price = pricer.Get(d.instanceType, d.region); price) {
      d.hasPricing = true;
    } else {
      d.error = price.error().message();
    }
    info.nodes.push_back(std::move(d));
  }
  // Read after the lookups, so the status can reflect a fetch that they caused.
  info.pricingStatus = pricing_->GetStatus(provider);
  return info;
}

}  // namespace halcyra::cost
