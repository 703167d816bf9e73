// The cost service over fake clusters, priced from cache files in a
// temporary pricing folder: provider and spot detection, owners, the node,
// pod, namespace and workload figures worked out by hand, the summary and
// dashboard stream, recommendations, the debug view, the loading path, and
// two clouds priced at once.
#include "cost/service/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cost_fixture.h"
#include "kube/apimachinery/quantity.h"
#include "support/eventually.h"
#include "support/fake_price_lists.h"
#include "support/offer_file.h"

namespace halcyra::cost {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// Checks the cost code at two levels. Detection, SummarizeCosts and RecommendationsFor are pure
// functions fed with hand-built nodes and pods, where WithLabels supplies nodes that differ in
// labels alone. The other tests put objects on a FakeCluster, write price files into a
// PricedService's folder and then call Make, so that the service finds both from the start. They
// also look into the cache that PricedService shares with the service, because when an answer is
// kept or dropped matters as much as its figures.
NodeInfo WithLabels(std::map<std::string, std::string> labels) {
  NodeInfo n;
  n.name = "n";
  n.labels = std::move(labels);
  return n;
}

TEST(CostDetection, ProviderAndRegionFromTheFirstNode) {
  // Each entry of nodes is the label map of one node, in list order.
  struct Case {
    std::string name;
    std::vector<std::map<std::string, std::string>> nodes;
    std::string provider, region;
  };
  // Detection skips an empty region label and goes on to the next one. Without a usable label the
  // default depends on the provider: us-central1 for GKE, eastus for AKS, us-east-1 otherwise. A
  // node with no provider label can still count as EC2 by its instance type, as m6i.large does,
  // but only through the stable label and not the beta one.
  const Case cases[] = {
      {"no node", {}, "Unknown", "us-east-1"},
      {"EKS with region", {{{"eks.amazonaws.com/nodegroup", "a"}, {"topology.kubernetes.io/region", "eu-west-1"}}},
       "AWS EKS", "eu-west-1"},
      {"EKS empty region falls to failure-domain",
       {{{"eks.amazonaws.com/nodegroup", "a"},
         {"topology.kubernetes.io/region", ""},
         {"failure-domain.beta.kubernetes.io/region", "us-west-2"}}},
       "AWS EKS", "us-west-2"},
      {"EKS without regions", {{{"eks.amazonaws.com/nodegroup", "a"}}}, "AWS EKS", "us-east-1"},
      {"EKS before AKS", {{{"eks.amazonaws.com/nodegroup", "a"}, {"kubernetes.azure.com/cluster", "c"}}}, "AWS EKS",
       "us-east-1"},
      {"GKE skips failure-domain",
       {{{"cloud.google.com/gke-nodepool", "p"}, {"failure-domain.beta.kubernetes.io/region", "europe-west1"}}},
       "GCP GKE", "us-central1"},
      {"AKS", {{{"kubernetes.azure.com/cluster", "c"}, {"topology.kubernetes.io/region", "westeurope"}}}, "Azure AKS",
       "westeurope"},
      {"AKS without region", {{{"kubernetes.azure.com/cluster", "c"}}}, "Azure AKS", "eastus"},
      {"bare EC2 m6 without dot", {{{"node.kubernetes.io/instance-type", "m6i.large"}}}, "AWS EC2", "us-east-1"},
      {"m7i is unknown", {{{"node.kubernetes.io/instance-type", "m7i.large"}}}, "Unknown", "us-east-1"},
      {"beta instance type not tested", {{{"beta.kubernetes.io/instance-type", "m5.large"}}}, "Unknown", "us-east-1"},
      {"only the first node counts", {{}, {{"eks.amazonaws.com/nodegroup", "a"}}}, "Unknown", "us-east-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodeInfo> nodes;
    for (const auto& l : c.nodes) nodes.push_back(WithLabels(l));
    auto [provider, region] = detectProviderAndRegion(nodes);
    EXPECT_EQ(provider, c.provider);
    EXPECT_EQ(region, c.region);
  }
  // Each node's own region: topology, then failure-domain (even empty), then the default.
  EXPECT_EQ(WithLabels({{"topology.kubernetes.io/region", ""}}).Region("d"), "");
  // Region() on a node is laxer than the detection above: there an empty topology label is
  // skipped, here it is returned as it stands.
  EXPECT_EQ(WithLabels({{"failure-domain.beta.kubernetes.io/region", "x"}}).Region("d"), "x");
  EXPECT_EQ(WithLabels({}).Region("d"), "d");
  // The beta label does give the instance type, although detection does not use it to recognise
  // EC2.
  EXPECT_EQ(WithLabels({{"beta.kubernetes.io/instance-type", "t3.small"}}).InstanceType(), "t3.small");
}

TEST(CostDetection, SpotByTheFirstLabelPresent) {
  struct Case {
    std::map<std::string, std::string> labels;
    bool spot;
  };
  // The first label present decides, even when its value says no: lifecycle "normal" hides the
  // Karpenter "spot". First means the order of the checks and not of the map, where the Karpenter
  // key sorts ahead. Values are matched by case, "SPOT" for EKS and "spot" for the others, while
  // the GKE label counts by its presence, even with "false".
  const Case cases[] = {
      {{}, false},
      {{{"node.kubernetes.io/lifecycle", "spot"}}, true},
      {{{"node.kubernetes.io/lifecycle", "normal"}, {"karpenter.sh/capacity-type", "spot"}}, false},
      {{{"eks.amazonaws.com/capacityType", "SPOT"}}, true},
      {{{"eks.amazonaws.com/capacityType", "spot"}}, false},
      {{{"karpenter.sh/capacity-type", "spot"}}, true},
      {{{"cloud.google.com/gke-preemptible", "false"}}, true},
      {{{"kubernetes.azure.com/scalesetpriority", "spot"}}, true},
      {{{"kubernetes.azure.com/scalesetpriority", "Spot"}}, false},
  };
  for (const auto& c : cases) {
    // begin() of an empty map must not be dereferenced, so the case without labels gets a name of
    // its own.
    SCOPED_TRACE(c.labels.empty() ? "none" : c.labels.begin()->first);
    EXPECT_EQ(WithLabels(c.labels).IsSpot(), c.spot);
  }
}

TEST(CostDetection, OwnerOfControllerReferences) {
  struct Case {
    std::string refs;
    std::string kind, name;
  };
  // A ReplicaSet name is cut at its last dash to get the Deployment: "my-app-7f9c" gives "my-app".
  // Without a dash there is nothing to cut and the ReplicaSet itself stays the owner. References
  // not marked as controller are passed over, wherever they stand in the list.
  const Case cases[] = {
      {R"([])", "", ""},
      {R"([{"kind":"ReplicaSet","name":"web-5d8f7c9b4","controller":true}])", "Deployment", "web"},
      {R"([{"kind":"ReplicaSet","name":"my-app-7f9c","controller":true}])", "Deployment", "my-app"},
      {R"([{"kind":"ReplicaSet","name":"single","controller":true}])", "ReplicaSet", "single"},
      {R"([{"kind":"StatefulSet","name":"db","controller":true}])", "StatefulSet", "db"},
      {R"([{"kind":"Node","name":"n1","controller":true}])", "Node", "n1"},
      {R"([{"kind":"ConfigMap","name":"x"},{"kind":"DaemonSet","name":"ds","controller":false},
          {"kind":"DaemonSet","name":"agent","controller":true}])",
       "DaemonSet", "agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refs);
    auto [kind, name] = getOwner(json::parse(c.refs));
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(name, c.name);
  }
}

TEST(CostFigures, SummaryOfHandWorkedNodes) {
  // 4 cores and 16 GiB allocatable, 1000m and 8 GiB requested, 1.0 an hour
  // (H = 1.1 with the control plane).
  NodeCost idle{.nodeName = "a", .hourlyCost = 1.0, .cpuAllocatable = 4000, .memoryAllocatable = 16 * kGiB,
                .cpuRequested = 1000, .memoryRequested = 8 * kGiB};
  ClusterCostSummary s = SummarizeCosts({idle});
  EXPECT_DOUBLE_EQ(s.hourlyCost, 1.1);
  EXPECT_DOUBLE_EQ(s.dailyCost, 1.1 * 24);
  EXPECT_DOUBLE_EQ(s.monthlyCost, 1.1 * 24 * 30);
  // Idle is 0.7 * 75% CPU + 0.3 * 50% memory = 67.5%, taken from the whole 792 a month, control
  // plane included.
  EXPECT_DOUBLE_EQ(s.idleCost, 534.6);
  EXPECT_DOUBLE_EQ(s.idlePercentage, 67.5);
  EXPECT_DOUBLE_EQ(s.cpuEfficiency, 25);
  EXPECT_DOUBLE_EQ(s.memoryEfficiency, 50);
  // The plain mean of 25 and 50. The 0.7 and 0.3 weights of the idle share are not used here.
  EXPECT_DOUBLE_EQ(s.overallEfficiency, 37.5);
  EXPECT_DOUBLE_EQ(s.breakdown.controlPlaneCost, 72);
  EXPECT_DOUBLE_EQ(s.breakdown.cpuCost, 1.1 * 0.7 * 24 * 30);
  EXPECT_DOUBLE_EQ(s.breakdown.memoryCost, 1.1 * 0.3 * 24 * 30);
  EXPECT_EQ(s.spotSavings, 0);

  // monthlyCost is left unset, so the saving has to come from the hourly price: 0.2 * 24 * 30 =
  // 144, and 60% of that is 86.4.
  NodeCost spot{.nodeName = "s", .hourlyCost = 0.2, .isSpot = true};
  EXPECT_DOUBLE_EQ(SummarizeCosts({spot}).spotSavings, 86.4);

  // Without nodes there is no capacity to divide by. The ratios must come out as 0, while the
  // control plane still costs 0.1 an hour.
  ClusterCostSummary none = SummarizeCosts({});
  EXPECT_EQ(none.hourlyCost, 0.1);
  EXPECT_EQ(none.idleCost, 0);
  EXPECT_EQ(none.cpuEfficiency, 0);
  EXPECT_DOUBLE_EQ(none.breakdown.controlPlaneCost, 72);
}

TEST(CostFigures, RecommendationRules) {
  // An empty firstMessage means that the text is not checked for this case.
  struct Case {
    std::string name;
    NodeCost node;
    std::vector<std::string> types;
    std::string firstMessage;
  };
  // A node is underutilized when its requested share of CPU is above 0 and below 0.3: 1000 of 4000
  // qualifies, exactly 300 of 1000 does not, nor does a node with nothing requested. The
  // percentage is rounded half to even, so 125 of 1000, or 12.5%, is shown as 12%. A node that is
  // already spot gets no spot advice.
  const Case cases[] = {
      {"a quarter used", {.nodeName = "a", .monthlyCost = 100, .cpuAllocatable = 4000, .cpuRequested = 1000},
       {"underutilized-node", "spot-candidate"},
       "Node a has only 25% CPU utilization. Consider consolidating workloads."},
      {"exactly 0.3", {.nodeName = "b", .monthlyCost = 100, .cpuAllocatable = 1000, .cpuRequested = 300},
       {"spot-candidate"}, "Node b could use Spot instances to save up to 60%."},
      {"nothing requested", {.nodeName = "c", .monthlyCost = 100, .cpuAllocatable = 64000}, {"spot-candidate"}, ""},
      {"half rounds to even", {.nodeName = "d", .monthlyCost = 100, .cpuAllocatable = 1000, .cpuRequested = 125},
       {"underutilized-node", "spot-candidate"},
       "Node d has only 12% CPU utilization. Consider consolidating workloads."},
      {"spot node", {.nodeName = "e", .monthlyCost = 100, .cpuAllocatable = 1000, .cpuRequested = 900, .isSpot = true},
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodeCost> nodes{c.node};
    // A null pointer leaves out the rules for that kind, so node and pod rules can be tested
    // apart.
    auto recs = RecommendationsFor(&nodes, nullptr);
    std::vector<std::string> types;
    for (const auto& r : recs) types.push_back(r.type);
    EXPECT_EQ(types, c.types);
    if (!c.firstMessage.empty()) {
      EXPECT_EQ(recs.front().recommendation, c.firstMessage);
    }
    for (const auto& r : recs) {
      EXPECT_EQ(r.currentCost, 100);
      // Both savings are shares of a monthly cost of 100: half for consolidating, 60% for moving
      // to Spot.
      EXPECT_DOUBLE_EQ(r.projectedSavings, r.type == "underutilized-node" ? 50 : 60);
      EXPECT_EQ(r.priority, r.type == "underutilized-node" ? "medium" : "low");
    }
  }
  // The rule looks at requests alone and fires when CPU and memory are both missing. A limit does
  // not stand in for a request, and a memory request by itself is enough to stay off the list.
  std::vector<PodCost> pods{{.podName = "limits-only", .namespace_ = "ns", .cpuLimit = 100},
                            {.podName = "memory-only", .namespace_ = "ns", .memoryRequest = kGiB}};
  auto recs = RecommendationsFor(nullptr, &pods);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, "no-resource-requests");
  EXPECT_EQ(recs[0].resource, "ns/limits-only");
  EXPECT_EQ(recs[0].namespace_, "ns");
  EXPECT_EQ(recs[0].priority, "high");
  EXPECT_EQ(recs[0].recommendation,
            "Pod has no resource requests defined. Define requests for better scheduling and cost allocation.");
}

// A cost service whose price lists are loopback fakes and whose pricing
// folder is a temporary one.
struct PricedService {
  testing::TempHome folder;
  testing::FakeAwsPriceList aws;
  testing::FakeAzureRetailPrices azure;
  // Handed to the service by Make, so a test can see which keys it stored and can invalidate them
  // between calls.
  std::shared_ptr<cache::Cache> cache = NewCache();
  std::string dir() const { return folder.path() + "/pricing-cache"; }

  std::shared_ptr<Service> Make(std::shared_ptr<k8s::Interface> access) {
    // A size that the price files do not hold is asked for at these URLs, so the fakes can count
    // or hold back such requests.
    PricingSettings settings;
    settings.aws_url = aws.url();
    settings.azure_url = azure.url();
    settings.cache_dir = dir();
    return Service::NewService(std::move(access), cache, settings);
  }
};

class CostServiceTest : public ::testing::Test {
 protected:
  // The price files are written before Make, so the service has them from its first question on.
  void SetUp() override {
    AddShop(cluster.server);
    WriteShopPrices(priced.dir());
    service = priced.Make(cluster.access);
  }
  k8s::testutil::FakeCluster cluster;
  PricedService priced;
  // Declared after the cluster and the price fakes, so the fixture lets go of the service before
  // they are destroyed.
  std::shared_ptr<Service> service;
  const Context ctx = Context::Background();
};

TEST_F(CostServiceTest, NodeAndPodFigures) {
  auto nodes = service->GetNodeCosts(ctx, "fake");
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ((*nodes)->size(), 1u);  // n2 has no instance type
  const NodeCost& n = (*nodes)->front();
  EXPECT_EQ(n.nodeName, "n1");
  EXPECT_EQ(n.provider, "AWS EKS");
  EXPECT_EQ(n.region, "us-east-1");
  EXPECT_EQ(n.hourlyCost, 1.0);
  EXPECT_EQ(n.dailyCost, 24);
  EXPECT_EQ(n.monthlyCost, 720);
  EXPECT_EQ(n.cpuAllocatable, 4000);
  EXPECT_EQ(n.memoryCapacity, 16 * kGiB);
  // The two web pods request 500m and 4 GiB each. The queued pod asks for 2000m but sits on no
  // node, so it is missing from this sum and from podCount.
  EXPECT_EQ(n.cpuRequested, 1000);
  EXPECT_EQ(n.memoryRequested, 8 * kGiB);
  EXPECT_EQ(n.podCount, 6);  // two web, db-0, db-cache, kube-proxy, agent
  EXPECT_FALSE(n.isSpot);

  auto pods = service->GetPodCosts(ctx, "fake", "");
  ASSERT_TRUE(pods) << pods.error().message();
  // Pods without a cost stay in the list. Nodes without a price, such as n2, are dropped from
  // theirs.
  ASSERT_EQ((*pods)->size(), 7u);
  const PodCost& web = (*pods)->front();
  EXPECT_EQ(web.ownerKind, "Deployment");
  EXPECT_EQ(web.ownerName, "web");
  // A pod pays 0.7 of the node price by its cores and 0.3 by its memory: 0.5 * (0.7 / 4) + 4 *
  // (0.3 / 16) = 0.1625 an hour.
  EXPECT_DOUBLE_EQ(web.hourlyCost, 0.5 * 0.175 + 4 * 0.01875);
  EXPECT_DOUBLE_EQ(web.monthlyCost, web.hourlyCost * 24 * 30);
  EXPECT_EQ(web.cpuLimit, 1000);
  EXPECT_EQ(web.memoryLimit, 8 * kGiB);
  for (const auto& p : **pods) {
    if (p.podName.starts_with("web-")) continue;
    SCOPED_TRACE(p.podName);
    EXPECT_EQ(p.hourlyCost, 0);  // no requests, or not scheduled
    if (p.podName == "queued") {
      EXPECT_EQ(p.nodeName, "");
      EXPECT_EQ(p.cpuRequest, 2000);
    }
  }
  auto shop = service->GetPodCosts(ctx, "fake", "shop");
  ASSERT_TRUE(shop);
  EXPECT_EQ((*shop)->size(), 4u);
  // The key ends with the namespace filter, left blank for all namespaces, so a filtered list
  // never answers for the full one.
  EXPECT_TRUE(priced.cache->Get<std::vector<PodCost>>("finops:pods:fake:"));
  EXPECT_TRUE(priced.cache->Get<std::vector<PodCost>>("finops:pods:fake:shop"));
}

TEST_F(CostServiceTest, NamespaceAndWorkloadRollUps) {
  auto namespaces = service->GetNamespaceCosts(ctx, "fake");
  ASSERT_TRUE(namespaces) << namespaces.error().message();
  std::vector<std::string> names;
  for (const auto& ns : **namespaces) names.push_back(ns.namespace_);
  ASSERT_EQ(names.front(), "shop");
  EXPECT_EQ(names.size(), 3u);  // "empty" has no pod
  const NamespaceCost& shop = (*namespaces)->front();
  EXPECT_EQ(shop.podCount, 4);
  // Two web pods at 0.1625 * 720 = 117 each. The other pods of the namespace have no requests and
  // so cost nothing.
  EXPECT_DOUBLE_EQ(shop.monthlyCost, 234);
  EXPECT_EQ(shop.cpuLimit, 3000);
  // For namespaces and workloads, efficiency is requests over limits, not over what a node can
  // allocate. 1000m requested against limits of 3000m gives 33.3%, and 8 GiB against 16 GiB gives
  // 50%.
  EXPECT_DOUBLE_EQ(shop.cpuEfficiency, 1000.0 / 3000 * 100);
  EXPECT_DOUBLE_EQ(shop.memoryEfficiency, 50);

  auto workloads = service->GetWorkloadCosts(ctx, "fake", "");
  ASSERT_TRUE(workloads) << workloads.error().message();
  std::map<std::string, const WorkloadCost*> byKey;
  // The pointers lead into the vector owned by workloads, so byKey must not outlive it.
  for (const auto& w : **workloads) byKey[w.kind + "/" + w.name] = &w;
  EXPECT_EQ(byKey.size(), 4u);  // no Node, no bare pod
  ASSERT_TRUE(byKey.count("Deployment/web"));
  const WorkloadCost& web = *byKey["Deployment/web"];
  EXPECT_EQ((*workloads)->front().name, "web");
  EXPECT_EQ(web.replicas, 2);
  EXPECT_DOUBLE_EQ(web.overallEfficiency, 50);
  ASSERT_TRUE(web.hpa);
  EXPECT_EQ(web.hpa->minReplicas, 1);
  EXPECT_EQ(web.hpa->maxReplicas, 5);
  EXPECT_EQ(web.hpa->currentReplicas, 2);
  // The bounds scale the cost of one replica: 234 / 2 = 117 a month, times 1 and times 5.
  EXPECT_DOUBLE_EQ(web.hpa->minMonthlyCost, 117);
  EXPECT_DOUBLE_EQ(web.hpa->maxMonthlyCost, 585);
  // One autoscaler targets the name "db" whatever the kind.
  for (auto key : {"StatefulSet/db", "ReplicaSet/db"}) {
    SCOPED_TRACE(key);
    // operator[] on a missing key would insert a null pointer, so the key is checked before it is
    // used.
    ASSERT_TRUE(byKey.count(key));
    ASSERT_TRUE(byKey[key]->hpa);
    EXPECT_EQ(byKey[key]->hpa->minReplicas, 2);
    EXPECT_EQ(byKey[key]->hpa->maxReplicas, 4);
  }
  ASSERT_TRUE(byKey.count("DaemonSet/agent"));
  EXPECT_FALSE(byKey["DaemonSet/agent"]->hpa);
  JsonWriter w;
  web.ToJson(w);
  // Parts that a workload does not have are left out of the JSON altogether and not written as
  // null. Pods are filled in for the dashboard, not for this list.
  EXPECT_EQ(w.str().find("\"pods\""), std::string::npos);
  EXPECT_EQ(w.str().find("\"vpa\""), std::string::npos);
}

TEST_F(CostServiceTest, SummaryDashboardAndStreamOrder) {
  auto s = service->GetClusterCostSummary(ctx, "fake");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->nodeCount, 2);
  EXPECT_EQ((*s)->podCount, 7);
  // Namespaces are counted from the cluster and not from the pods, so "empty" counts here although
  // it has no costs. The test sets a lower bound and does not rule out others.
  EXPECT_GE((*s)->namespaceCount, 4);
  EXPECT_DOUBLE_EQ((*s)->hourlyCost, 1.1);
  EXPECT_DOUBLE_EQ((*s)->idleCost, 534.6);
  EXPECT_DOUBLE_EQ((*s)->idlePercentage, 67.5);
  EXPECT_EQ((*s)->pricingInfo.nodesWithPricing, 1);
  EXPECT_EQ((*s)->pricingInfo.nodesMissingPrice, 1);
  EXPECT_EQ((*s)->pricingInfo.status.source, "aws-api");

  std::vector<std::string> types;
  std::string namespacesLine;
  Service::ChunkSender send = [&](std::string_view type, std::string_view data) {
    // Both arguments are views, so what the test wants to look at later is copied into strings.
    types.emplace_back(type);
    if (type == "namespaces") namespacesLine = std::string(data);
  };
  ASSERT_TRUE(service->StreamDashboard(ctx, "fake", send));
  // The summary fetched above does not turn this into a cached run: the lines still come in the
  // computed order, nodes first. The sender sees no "done" either, since that line is added by the
  // route.
  EXPECT_EQ(types, (std::vector<std::string>{"nodes", "summary", "namespaces"}));
  auto parsed = json::parse(namespacesLine);
  const auto& shop = parsed.as_array().at(0).as_object();
  EXPECT_EQ(shop.at("namespace"), "shop");
  const auto& top = shop.at("topWorkloads").as_array();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].as_object().at("name"), "web");
  EXPECT_EQ(top[0].as_object().at("pods").as_array().size(), 2u);
  EXPECT_FALSE(top[0].as_object().contains("hpa"));  // no autoscaler lookup here

  // The sender appends to the same vector, so it is emptied before the second run. That run is
  // answered from the cache and starts with the summary.
  types.clear();
  ASSERT_TRUE(service->StreamDashboard(ctx, "fake", send));
  EXPECT_EQ(types, (std::vector<std::string>{"summary", "nodes", "namespaces"}));
  auto d = service->GetDashboard(ctx, "fake");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->nodes.size(), 1u);
}

TEST_F(CostServiceTest, AStreamWhoseClientLeavesEndsItsListsAndCachesNothing) {
  // The pod list never answers until the fault goes: only the stream's own
  // context can end it.
  fake::Fault stall;
  stall.path_prefix = "/api/v1/pods";
  stall.action = fake::Fault::Action::kStall;
  cluster.server.InjectFault(stall);
  struct ClearFaults {
    fake::FakeApiServer& server;
    ~ClearFaults() { server.ClearFaults(); }
  } clear{cluster.server};

  // A context of its own, so that cancelling it leaves the fixture's ctx usable for the second
  // stream.
  Context request = Context::WithCancel(Context::Background());
  std::vector<std::string> types;
  std::mutex mu;
  // The stream blocks on the stalled pod list, so it runs on another thread while this one plays
  // the client that leaves.
  auto done = std::async(std::launch::async, [&] {
    return service->StreamDashboard(request, "fake", [&](std::string_view type, std::string_view) {
      // The sender is called off the test's thread, and the vector is read here after the cancel.
      std::lock_guard lock(mu);
      types.emplace_back(type);
    });
  });
  // Gives the stream time to get as far as the stalled list. Without the wait the cancel could
  // arrive before any list was asked for.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the stalled list held the stream";
  request.Cancel();  // the client went away
  // The fault is still in place, so an end within this time can only come from the cancelled
  // context.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the cancelled stream kept waiting for its lists";
  EXPECT_FALSE(done.get());
  {
    std::lock_guard lock(mu);
    // Namespace figures need the pods, which never arrived, so this line must not have been sent,
    // not even with partial figures.
    EXPECT_EQ(std::count(types.begin(), types.end(), "namespaces"), 0);
  }

  // Nothing of the cut-short run was kept: with the pods answering again the
  // next stream computes every line afresh, in the computed order.
  cluster.server.ClearFaults();
  // No lock is needed any more: get() has returned, so the first stream is over.
  types.clear();
  ASSERT_TRUE(service->StreamDashboard(ctx, "fake", [&](std::string_view type, std::string_view) {
    types.emplace_back(type);
  }));
  // A cached dashboard would have started with "summary". "nodes" in front shows that the
  // cancelled run left none behind.
  EXPECT_EQ(types, (std::vector<std::string>{"nodes", "summary", "namespaces"}));
}

TEST_F(CostServiceTest, RecommendationsAndDebugView) {
  auto recs = service->GetCostRecommendations(ctx, "fake");
  std::vector<std::string> lines;
  for (const auto& r : *recs) lines.push_back(r.type + " " + r.resource);
  // The set below is built from lines.begin() + 2, which needs at least two entries, so the size
  // is asserted first. The queued pod is not among the six, because it does have a CPU request.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "underutilized-node n1");
  EXPECT_EQ(lines[1], "spot-candidate n1");
  std::set<std::string> podRules(lines.begin() + 2, lines.end());  // equal costs: no defined order
  EXPECT_EQ(podRules, (std::set<std::string>{"no-resource-requests shop/db-0", "no-resource-requests shop/db-cache",
                                             "no-resource-requests kube-system/kube-proxy-n1",
                                             "no-resource-requests kube-system/agent-x"}));
  EXPECT_EQ(recs->front().recommendation, "Node n1 has only 25% CPU utilization. Consider consolidating workloads.");

  auto debug = service->GetPricingDebug(ctx, "fake");
  ASSERT_TRUE(debug) << debug.error().message();
  EXPECT_EQ(debug->provider, "AWS EKS");
  // The debug view lists every node, priced or not, so the one that GetNodeCosts drops shows up
  // here with its reason.
  ASSERT_EQ(debug->nodes.size(), 2u);
  EXPECT_TRUE(debug->nodes[0].hasPricing);
  EXPECT_EQ(debug->nodes[1].error, "no instance type label found");
  EXPECT_EQ(debug->pricingStatus.instanceCount, 1);
}

// "  cpu   1500m (37%)  2 (50%)" of describe's "Allocated resources:"
// table, or "cpu: 4" of its "Capacity:" block: the first quantity after
// the resource name within the section.
std::string DescribeValue(const std::string& text, const std::string& section, const std::string& resource) {
  // The leading newline makes the heading match at the start of a line and not in the middle of
  // some other text.
  size_t at = text.find("\n" + section);
  if (at == std::string::npos) return "";
  std::istringstream lines(text.substr(at + section.size() + 1));
  std::string line;
  // The first line read is what follows the heading, usually empty, and it must not end the
  // search. After that, the first line without an indent belongs to the next section and stops it.
  // From "  cpu   1500m (37%)" the result is "1500m", the request and not the limit.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, value;
    words >> first >> value;
    if (first == resource || first == resource + ":") return value;
    if (!line.empty() && line[0] != ' ') break;
  }
  return "";
}

TEST(CostKubectl, NodeRequestsAndCapacityAsDescribeShowsThem) {
  k8s::testutil::FakeCluster cluster;
  Put(cluster.server, NodeObject("n1", EKSLabels("m5.xlarge"), "3500m", "15Gi"));
  Container a{{{"cpu", "250m"}, {"memory", "1536Mi"}}, {{"cpu", "1"}}};
  Container b{{{"cpu", "1"}, {"memory", "1Gi"}}, {}};
  // p1 has two containers, whose requests add up to 1250m and 2560Mi. Its init container requests
  // nothing and so adds nothing.
  Put(cluster.server, PodObject({.name = "p1", .node = "n1", .containers = {a, b}, .initContainers = {Container{}}}));
  // p2 is still Pending but already has its node, so its 250m count. p3 has Succeeded and no
  // longer holds anything, so its whole core must stay out.
  Put(cluster.server, PodObject({.name = "p2", .node = "n1", .phase = "Pending", .containers = {a}}));
  Put(cluster.server, PodObject({.name = "p3", .node = "n1", .phase = "Succeeded", .containers = {b}}));
  PricedService priced;
  WriteShopPrices(priced.dir());
  auto service = priced.Make(cluster.access);
  auto nodes = service->GetNodeCosts(Context::Background(), "fake");
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ((*nodes)->size(), 1u);
  const NodeCost& n = (*nodes)->front();

  auto described = k8s::testutil::Kubectl(cluster.kubeconfig, cluster.home.path(), {"describe", "node", "n1"});
  ASSERT_TRUE(described) << described.error().message();
  // kubectl prints quantities in units of its choice, such as "1500m" or "4Gi", so they are parsed
  // into the service's millicores and bytes and not compared as text.
  auto milli = [](const std::string& q) { return kube::Quantity::Parse(q).value().MilliValue(); };
  auto bytes = [](const std::string& q) { return kube::Quantity::Parse(q).value().Value(); };
  EXPECT_EQ(n.cpuRequested, milli(DescribeValue(*described, "Allocated resources:", "cpu"))) << *described;
  EXPECT_EQ(n.memoryRequested, bytes(DescribeValue(*described, "Allocated resources:", "memory")));
  EXPECT_EQ(n.cpuCapacity, milli(DescribeValue(*described, "Capacity:", "cpu")));
  EXPECT_EQ(n.memoryAllocatable, bytes(DescribeValue(*described, "Allocatable:", "memory")));
  // 1250m + 250m. The fixed figure keeps the test from passing when both sides agree on a wrong
  // sum.
  EXPECT_EQ(n.cpuRequested, 1500);
}

TEST(CostGoogle, PricesNothingAndRefusesTheSummary) {
  k8s::testutil::FakeCluster cluster;
  Put(cluster.server, NodeObject("g1", {{"cloud.google.com/gke-nodepool", "p"},
                                        {"node.kubernetes.io/instance-type", "e2-standard-4"}}));
  Put(cluster.server, PodObject({.name = "p", .node = "g1", .containers = {{{{"cpu", "1"}}, {}}}}));
  PricedService priced;
  auto service = priced.Make(cluster.access);
  Context ctx = Context::Background();
  auto nodes = service->GetNodeCosts(ctx, "fake");
  ASSERT_TRUE(nodes);
  // An unsupported provider is no error at this level: the node list is merely empty, and pods are
  // listed at a cost of 0. The refusal comes with the summary and the dashboard.
  EXPECT_TRUE((*nodes)->empty());
  auto pods = service->GetPodCosts(ctx, "fake", "");
  ASSERT_TRUE(pods);
  ASSERT_EQ((*pods)->size(), 1u);
  EXPECT_EQ((*pods)->front().hourlyCost, 0);
  for (auto r : {service->GetClusterCostSummary(ctx, "fake").error().message(),
                 service->GetDashboard(ctx, "fake").error().message()}) {
    EXPECT_EQ(r, kGCPNotSupported);
  }
  std::vector<std::string> types;
  auto st = service->StreamDashboard(ctx, "fake", [&](std::string_view t, std::string_view) { types.emplace_back(t); });
  ASSERT_FALSE(st);
  // The failure is returned before any line goes out, so a caller can still choose how to report
  // it.
  EXPECT_TRUE(types.empty());
  auto debug = service->GetPricingDebug(ctx, "fake");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->nodes.at(0).error, "GCP pricing not supported");
  auto recs = service->GetCostRecommendations(ctx, "fake");
  ASSERT_EQ(recs->size(), 0u);  // the pod has a request; no node is priced
  // Preloading reports success although there is nothing to load for this provider.
  EXPECT_TRUE(service->PreloadPricing(ctx, "fake"));
}

TEST(CostLoading, RegionLoadDropsTheCostAnswers) {
  k8s::testutil::FakeCluster cluster;
  Put(cluster.server, NodeObject("n1", EKSLabels("m5.large")));
  PricedService priced;
  testing::OfferProduct product{.sku = "SKU1", .instanceType = "m5.large", .vcpu = "\"2\"", .memory = "\"8 GiB\"",
                                .onDemandUSD = {"0.0960000000"}};
  priced.aws.SetOffer("us-east-1", testing::OfferFile({product}));
  // Held back before the service exists, so the price list cannot arrive until the answers without
  // prices have been checked.
  priced.aws.Hold();
  auto service = priced.Make(cluster.access);
  Context ctx = Context::Background();

  // The call answers while the load is still running. Every node counts as missing a price, and
  // only the control plane's 0.1 is left.
  auto s = service->GetClusterCostSummary(ctx, "fake");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->pricingInfo.nodesWithPricing, 0);
  EXPECT_EQ((*s)->pricingInfo.nodesMissingPrice, (*s)->nodeCount);
  EXPECT_DOUBLE_EQ((*s)->hourlyCost, 0.1);
  EXPECT_FALSE(priced.cache->Get<ClusterCostSummary>("finops:summary:fake")) << "a summary without prices is not kept";
  auto nodes = service->GetNodeCosts(ctx, "fake");
  ASSERT_TRUE(nodes);
  EXPECT_TRUE((*nodes)->empty());
  // Unlike the summary, the empty node list is kept. It would go on hiding the prices unless the
  // finished load removed it, which is what the wait below checks.
  EXPECT_TRUE(priced.cache->Get<std::vector<NodeCost>>("finops:nodes:fake"));

  priced.aws.Release();
  // The load finishes in the background, so the key's disappearance is polled for. Asking for the
  // nodes sooner could return the old empty list.
  ASSERT_TRUE(testing::Eventually([&] { return !priced.cache->Get<std::vector<NodeCost>>("finops:nodes:fake"); }, 10s));
  nodes = service->GetNodeCosts(ctx, "fake");
  ASSERT_TRUE(nodes);
  ASSERT_EQ((*nodes)->size(), 1u);
  EXPECT_DOUBLE_EQ((*nodes)->front().hourlyCost, 0.096);
}

// Two clusters behind one access object, by name.
class TwoClusters : public k8s::Interface {
 public:
  std::map<std::string, std::shared_ptr<k8s::Interface>> clusters;
  // The test needs nothing but clients from this object, so the status is a plain error and the
  // cluster list is empty.
  Result<k8s::ClusterStatus> GetClusterStatus(const Context&, const std::string& c) override { return NotImplemented(c); }
  Result<std::vector<k8s::ClusterInfo>> ListClusters() override { return std::vector<k8s::ClusterInfo>{}; }
  Result<kube::TypedClient> GetClientForCluster(const std::string& c) override {
    // Each fake cluster knows itself as "fake", so the outer name picks the cluster and is then
    // replaced. at() throws for a name that was not set up.
    return clusters.at(c)->GetClientForCluster("fake");
  }
};

TEST(CostClouds, EachClusterPricedFromItsOwnList) {
  k8s::testutil::FakeCluster eks, aks;
  for (int i = 0; i < 3; ++i) {
    Put(eks.server, NodeObject("e" + std::to_string(i), EKSLabels("m5.xlarge")));
    Put(aks.server, NodeObject("a" + std::to_string(i), AKSLabels("Standard_D4s_v3")));
  }
  PricedService priced;
  // The two prices differ, so a node priced from the other cloud's list is caught by its figure
  // alone.
  WritePriceFile(priced.dir(), "aws-us-east-1.json.gz", "us-east-1", {{"m5.xlarge", "us-east-1", 1.0, 4, 16}});
  WritePriceFile(priced.dir(), "azure-pricing.json.gz", "azure", {{"Standard_D4s_v3", "eastus", 0.5, 4, 16}}, true);
  auto access = std::make_shared<TwoClusters>();
  access->clusters = {{"aws", eks.access}, {"azure", aks.access}};
  auto service = priced.Make(access);

  // Counted from several threads, so it is atomic. The threads only count, and the one check is
  // made on the test's thread at the end.
  std::atomic<int> wrong{0};
  for (int round = 0; round < 10; ++round) {
    // Without this, rounds after the first would be answered from the cache and the two
    // computations would no longer run side by side.
    priced.cache->Invalidate("finops:*");
    std::vector<std::thread> threads;
    for (auto [cluster, price] : {std::pair{"aws", 1.0}, std::pair{"azure", 0.5}}) {
      // cluster and price are captured by value, because the loop variables are gone before the
      // thread is done. The rest outlives the join and is taken by reference.
      threads.emplace_back([&, cluster, price] {
        auto d = service->GetDashboard(Context::Background(), cluster);
        if (!d || (*d)->nodes.size() != 3) {
          wrong++;
          return;
        }
        for (const auto& n : (*d)->nodes) {
          // An exact comparison is fine here, as 1.0 and 0.5 both have an exact binary form.
          if (n.hourlyCost != price) wrong++;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(priced.azure.requests().empty()) << "the Azure price came from its file";
}

TEST(CostClouds, OneAzureFetchPerSizeAndRegionOfAComputation) {
  k8s::testutil::FakeCluster aks;
  // Five nodes of one size in one region, so a lookup for each node would show up as five
  // requests.
  for (int i = 0; i < 5; ++i) Put(aks.server, NodeObject("a" + std::to_string(i), AKSLabels("Standard_E2s_v3")));
  PricedService priced;  // no file: the size is fetched, and the fake has no price for it
  auto service = priced.Make(aks.access);
  auto nodes = service->GetNodeCosts(Context::Background(), "fake");
  ASSERT_TRUE(nodes) << nodes.error().message();
  EXPECT_TRUE((*nodes)->empty());
  // The failed lookup is remembered within one computation, so the other four nodes reuse its
  // outcome.
  EXPECT_EQ(priced.azure.requests().size(), 1u);
  auto debug = service->GetPricingDebug(Context::Background(), "fake");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->nodes.at(4).error, "no pricing data found for Standard_E2s_v3 in eastus");
  EXPECT_EQ(debug->pricingStatus.source, "azure-api");
  // One more request, not five and not none: a miss is not carried over to the next computation.
  EXPECT_EQ(priced.azure.requests().size(), 2u);
}

TEST(CostRecommendations, AnUnreachableClusterIsAskedAgain) {
  k8s::testutil::FakeCluster cluster;
  Put(cluster.server, NodeObject("n1", EKSLabels("m5.xlarge")));
  Put(cluster.server, PodObject({.name = "bare", .node = "n1", .containers = {{}}}));
  PricedService priced;
  WritePriceFile(priced.dir(), "aws-us-east-1.json.gz", "us-east-1", {{"m5.xlarge", "us-east-1", 1.0, 4, 16}});
  auto service = priced.Make(cluster.access);
  Context ctx = Context::Background();
  ASSERT_TRUE(cluster.server.SetRefuseConnections(true));
  // An unreachable cluster gives an empty list and no error, which looks the same as a cluster
  // with nothing to recommend.
  EXPECT_TRUE(service->GetCostRecommendations(ctx, "fake")->empty());
  // Were that empty list kept, the cluster would seem to have no advice even after it came back.
  EXPECT_FALSE(priced.cache->Get<std::vector<CostRecommendation>>("finops:recommendations:fake"));
  ASSERT_TRUE(cluster.server.SetRefuseConnections(false));
  auto recs = service->GetCostRecommendations(ctx, "fake");
  // n1 has no CPU requested at all, so it is not reported as underutilized and only the Spot
  // advice remains for it.
  ASSERT_EQ(recs->size(), 2u);  // spot-candidate n1, no-resource-requests default/bare
  EXPECT_TRUE(priced.cache->Get<std::vector<CostRecommendation>>("finops:recommendations:fake"));
}

}  // namespace
}  // namespace halcyra::cost
