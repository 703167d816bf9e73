// Shared pieces of the cost tests: node and pod objects for the fake API
// server, price cache files written into a temporary pricing folder, and
// a cost service over a fake cluster.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cache/cache.h"
#include "common/gzip.h"
#include "common/strings.h"
#include "cost/pricing/pricing.h"
#include "cost/service/service.h"
#include "k8s/cluster_client_util.h"

namespace halcyra::cost::fixture {

namespace json = boost::json;

// The shift is done on an int64_t, so a product such as 4 * kGiB (4294967296) stays 64-bit and
// does not overflow a 32-bit int.
inline constexpr int64_t kGiB = int64_t{1} << 30;

// Serves for labels and also for the requests and limits of a container. An empty map gives an
// empty object, not a missing key, so callers that want the key absent test for empty first, as
// Containers and PodObject do.
inline json::object LabelsObject(const std::map<std::string, std::string>& labels) {
  json::object out;
  for (const auto& [k, v] : labels) out[k] = v;
  return out;
}

// A node with the same capacity and allocatable ("cpu" and "memory" texts).
inline json::object NodeObject(const std::string& name, const std::map<std::string, std::string>& labels,
                               const std::string& cpu = "4", const std::string& memory = "16Gi") {
  // Built once and copied into both capacity and allocatable, so the two agree in a node made
  // here. The pod limit is fixed at 110.
  json::object resources{{"cpu", cpu}, {"memory", memory}, {"pods", "110"}};
  return json::object{{"apiVersion", "v1"},
                      {"kind", "Node"},
                      {"metadata", {{"name", name}, {"labels", LabelsObject(labels)}}},
                      {"status", {{"capacity", resources}, {"allocatable", resources}}}};
}

// Amounts are Kubernetes quantity texts such as "500m" or "4Gi", keyed by resource name. A default
// Container{} stands for a container that states no requests and no limits.
struct Container {
  std::map<std::string, std::string> requests;
  std::map<std::string, std::string> limits;
};

// Names are the prefix and a running index, so two containers under "c" become c0 and c1. The
// index restarts in each call, and the different prefixes PodObject passes keep names apart within
// one pod.
inline json::array Containers(const std::vector<Container>& cs, const std::string& prefix) {
  json::array out;
  int i = 0;
  for (const auto& c : cs) {
    json::object resources;
    // Requests and limits are left out when empty, so a test can tell "not stated" from "stated as
    // zero". The resources object itself is still written, as {}.
    if (!c.requests.empty()) resources["requests"] = LabelsObject(c.requests);
    if (!c.limits.empty()) resources["limits"] = LabelsObject(c.limits);
    out.push_back(json::object{
        {"name", prefix + std::to_string(i++)}, {"image", "busybox"}, {"resources", std::move(resources)}});
  }
  return out;
}

// With two values given, as in {"ReplicaSet", "db"}, controller keeps its default of true.
struct Owner {
  std::string kind, name;
  bool controller = true;
};

// Callers fill this with designated initializers, which C++ accepts only in declaration order.
// Moving a field, or putting a new one in the wrong place, breaks calls such as those in
// ShopObjects.
struct PodSpec {
  std::string ns = "default";
  std::string name;
  std::string node;  // empty: not scheduled
  std::string phase = "Running";
  std::vector<Container> containers;
  std::vector<Container> initContainers;
  std::vector<Container> ephemeralContainers;
  std::vector<Owner> owners;
  std::map<std::string, std::string> labels;
};

// Optional parts (labels, owners, node name, init and ephemeral containers) appear in the object
// only when the spec has them. The containers list is written even when empty, and the status
// holds just the phase.
inline json::object PodObject(const PodSpec& p) {
  json::object metadata{{"name", p.name}, {"namespace", p.ns}};
  if (!p.labels.empty()) metadata["labels"] = LabelsObject(p.labels);
  if (!p.owners.empty()) {
    json::array refs;
    for (const auto& o : p.owners) {
      // The uid comes from the owner's name alone. Pods under the same owner therefore share it,
      // but so do owners of different kinds with one name: StatefulSet db and ReplicaSet db both
      // give "uid-db".
      refs.push_back(json::object{{"apiVersion", "apps/v1"},
                                  {"kind", o.kind},
                                  {"name", o.name},
                                  {"uid", "uid-" + o.name},
                                  {"controller", o.controller}});
    }
    metadata["ownerReferences"] = std::move(refs);
  }
  json::object spec{{"containers", Containers(p.containers, "c")}};
  if (!p.node.empty()) spec["nodeName"] = p.node;
  if (!p.initContainers.empty()) spec["initContainers"] = Containers(p.initContainers, "init");
  if (!p.ephemeralContainers.empty()) spec["ephemeralContainers"] = Containers(p.ephemeralContainers, "debug");
  return json::object{{"apiVersion", "v1"},
                      {"kind", "Pod"},
                      {"metadata", std::move(metadata)},
                      {"spec", std::move(spec)},
                      {"status", {{"phase", p.phase}}}};
}

inline json::object NamespaceObject(const std::string& name) {
  return json::object{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
}

// An autoscaling/v2 autoscaler; minReplicas left out when 0.
inline json::object HPAObject(const std::string& ns, const std::string& name, const std::string& targetKind,
                              const std::string& targetName, int64_t minReplicas, int64_t maxReplicas) {
  json::object spec{{"scaleTargetRef", {{"apiVersion", "apps/v1"}, {"kind", targetKind}, {"name", targetName}}},
                    {"maxReplicas", maxReplicas}};
  // The field is optional in Kubernetes, which takes 1 when it is absent. Leaving it out lets a
  // reader meet the absent case, as the shop's web autoscaler does.
  if (minReplicas > 0) spec["minReplicas"] = minReplicas;
  return json::object{{"apiVersion", "autoscaling/v2"},
                      {"kind", "HorizontalPodAutoscaler"},
                      {"metadata", {{"name", name}, {"namespace", ns}}},
                      {"spec", std::move(spec)}};
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this function. The
// caller goes on, so after a failed object AddShop still puts the rest, and the test is marked
// failed.
inline void Put(fake::FakeApiServer& server, json::object obj) {
  auto r = server.store().Put(std::move(obj));
  ASSERT_TRUE(r) << r.error().message;
}

// Rows are written by position, as in WriteShopPrices, so the field order matters. Values left off
// the end stay 0; the shop's row has no spot price that way.
struct Price {
  std::string instanceType;
  std::string region;
  double onDemand = 0;
  int64_t cores = 0;
  double memoryGB = 0;
  double spot = 0;
};

// One price cache file (`file`, e.g. "aws-us-east-1.json.gz" or
// "azure-pricing.json.gz"), saved now, rates split by the price list's
// rule (`azure`: 0.7 and 0.3).
inline void WritePriceFile(const std::string& dir, const std::string& file, const std::string& region,
                           const std::vector<Price>& prices, bool azure = false) {
  PricingTable table;
  // One time stamps both the entries and the file. It is the current time because the cache reader
  // drops files that have grown too old, so a fixed date would stop working one day.
  Time now = Time::NowLocal();
  for (const auto& p : prices) {
    auto e = std::make_shared<InstancePricing>();
    e->instanceType = p.instanceType;
    e->region = p.region;
    e->onDemandPrice = p.onDemand;
    e->spotPrice = p.spot;
    e->cpuCores = p.cores;
    e->memoryGB = p.memoryGB;
    // SplitHourlyRate picks the shares from the GiB per core, while the azure form keeps 0.7 and
    // 0.3 at any ratio. For 1.00 an hour, 4 cores and 32 GiB, the first gives 0.125 and 0.015625,
    // the second 0.175 and 0.009375.
    HourlyRates r = azure ? RatesForShares(p.onDemand, p.cores, p.memoryGB, 0.7, 0.3)
                          : SplitHourlyRate(p.onDemand, p.cores, p.memoryGB);
    e->cpuHourlyRate = r.cpu;
    e->memoryHourlyRate = r.memory;
    e->lastUpdated = now;
    // The key uses the row's own region, not the region argument, which goes into the file's
    // header. A later row with the same region and type replaces the earlier one.
    table[PriceKey(p.region, p.instanceType)] = e;
  }
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so a reader opened after the call
  // finds the file complete. Binary mode keeps the gzip bytes from being changed on platforms that
  // translate line ends.
  std::ofstream(dir + "/" + file, std::ios::binary) << Gzip(EncodePricingCache(region, now, table));
}

inline std::shared_ptr<cache::Cache> NewCache() { return cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0)); }

// EKS node labels in `region`.
inline std::map<std::string, std::string> EKSLabels(const std::string& type, const std::string& region = "us-east-1") {
  return {{"eks.amazonaws.com/nodegroup", "ng-1"},
          {"node.kubernetes.io/instance-type", type},
          {"topology.kubernetes.io/region", region}};
}

// Same type and region keys as EKSLabels; only the cloud's own label differs.
inline std::map<std::string, std::string> AKSLabels(const std::string& type, const std::string& region = "eastus") {
  return {{"kubernetes.azure.com/cluster", "rg-aks"},
          {"node.kubernetes.io/instance-type", type},
          {"topology.kubernetes.io/region", region}};
}

// The EKS shop (priced by WriteShopPrices): n1 (m5.xlarge at 1.00: 0.175 a
// core-hour, 0.01875 a GiB-hour) carries two web pods of 500m and 4 GiB
// each; n2 has no instance type. Init, ephemeral, Succeeded and Failed
// containers never count. `real`: as a real server takes them at creation
// (no ephemeral containers; no limits-only container, whose requests it
// would default to the limits).
inline std::vector<json::object> ShopObjects(bool real = false) {
  std::vector<json::object> out;
  // The default 4 cores and 16Gi of NodeObject match the shop's price row, so node size and price
  // list agree.
  out.push_back(NodeObject("n1", EKSLabels("m5.xlarge")));
  out.push_back(NodeObject("n2", {{"eks.amazonaws.com/nodegroup", "ng-1"}}));
  for (auto ns : {"shop", "batch", "kube-system", "empty"}) out.push_back(NamespaceObject(ns));
  // At n1's rates the requests of one web pod come to 0.5 * 0.175 + 4 * 0.01875 = 0.1625 an hour,
  // 0.325 for the two. The limits are twice the requests, so a mix-up of the two shows in the
  // result.
  Container web{{{"cpu", "500m"}, {"memory", "4Gi"}}, {{"cpu", "1"}, {"memory", "8Gi"}}};
  // Used where the container must not add to a running cost: init, ephemeral, finished and
  // unscheduled. Counted by mistake, one would add 2 * 0.175 + 8 * 0.01875 = 0.5 an hour, too much
  // to overlook.
  Container heavy{{{"cpu", "2"}, {"memory", "8Gi"}}, {}};
  std::vector<Container> debug;
  if (!real) debug.push_back(heavy);
  // No ReplicaSet or Deployment object is in the list, so the tie to the Deployment "web" that the
  // autoscaler targets has to come from the owner's name or the label.
  for (auto name : {"web-5d8f7c9b4-a", "web-5d8f7c9b4-b"}) {
    out.push_back(PodObject({.ns = "shop", .name = name, .node = "n1", .containers = {web}, .initContainers = {heavy},
                             .ephemeralContainers = debug, .owners = {{"ReplicaSet", "web-5d8f7c9b4"}},
                             .labels = {{"app", "web"}}}));
  }
  // Both share the web pods' owner, so a finished pod counted by mistake would land in the web
  // workload. The phase is lowered because Kubernetes names must be lower case.
  for (auto phase : {"Succeeded", "Failed"}) {
    out.push_back(PodObject({.ns = "shop", .name = std::string("old-") + ToLower(phase), .node = "n1",
                             .phase = phase, .containers = {heavy}, .owners = {{"ReplicaSet", "web-5d8f7c9b4"}}}));
  }
  Container limitsOnly{{}, {{"cpu", "1"}}};
  out.push_back(PodObject({.ns = "shop", .name = "db-0", .node = "n1", .containers = {real ? Container{} : limitsOnly},
                           .owners = {{"StatefulSet", "db"}}}));
  // A ReplicaSet called db beside the StatefulSet db, in one namespace: grouping by name without
  // the kind would merge the two.
  out.push_back(PodObject({.ns = "shop", .name = "db-cache", .node = "n1", .containers = {Container{}},
                           .owners = {{"ReplicaSet", "db"}}}));
  // No node is given, so PodObject leaves out nodeName and the pod has requests but no place to be
  // priced.
  out.push_back(PodObject({.ns = "batch", .name = "queued", .phase = "Pending", .containers = {heavy}}));
  out.push_back(PodObject({.ns = "kube-system", .name = "kube-proxy-n1", .node = "n1", .containers = {Container{}},
                           .owners = {{"Node", "n1"}}}));
  out.push_back(PodObject({.ns = "kube-system", .name = "agent-x", .node = "n1", .containers = {Container{}},
                           .owners = {{"DaemonSet", "agent"}}}));
  // The pair covers both forms: web has no minReplicas (0 leaves it out), db has a range of 2 to
  // 4.
  out.push_back(HPAObject("shop", "web", "Deployment", "web", 0, 5));
  out.push_back(HPAObject("shop", "db", "StatefulSet", "db", 2, 4));
  return out;
}

inline void AddShop(fake::FakeApiServer& s) {
  for (auto& obj : ShopObjects()) Put(s, std::move(obj));
}

// The shop's one price: m5.xlarge in us-east-1, 1.00 an hour, 4 cores, 16 GiB.
inline void WriteShopPrices(const std::string& dir) {
  WritePriceFile(dir, "aws-us-east-1.json.gz", "us-east-1", {{"m5.xlarge", "us-east-1", 1.0, 4, 16}});
}

}  // namespace halcyra::cost::fixture
