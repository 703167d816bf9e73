// The cost service against the real kube-apiserver: the shop's objects
// created there (pods bound by spec.nodeName at creation, node capacities
// and pod phases written through the status subresource, which nothing
// overwrites without a kubelet) give the same node, pod and workload
// figures as the same objects on the fake. The server's own status.phase
// field selector and autoscaler defaults hold the fake to account.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "cost/cost_fixture.h"
#include "support/fake_price_lists.h"
#include "support/real_apiserver.h"

namespace halcyra::cost {
namespace {

using namespace fixture;

const kube::GroupVersionResource kHPAs{"autoscaling", "v2", "horizontalpodautoscalers"};

// What both servers must agree on, one line per record (creation times
// and labels left out).
std::vector<std::string> Figures(Service& service, const std::string& cluster) {
  std::vector<std::string> out;
  Context ctx = Context::Background();
  auto nodes = service.GetNodeCosts(ctx, cluster);
  EXPECT_TRUE(nodes) << nodes.error().message();
  if (nodes) {
    for (const auto& n : **nodes) {
      out.push_back(fmt::format("node {} {} {} {} {} {} {}", n.nodeName, n.hourlyCost, n.cpuAllocatable,
                                n.memoryAllocatable, n.cpuRequested, n.memoryRequested, n.podCount));
    }
  }
  auto pods = service.GetPodCosts(ctx, cluster, "");
  EXPECT_TRUE(pods) << pods.error().message();
  if (pods) {
    std::vector<std::string> lines;
    for (const auto& p : **pods) {
      lines.push_back(fmt::format("pod {}/{} {} {} {} {} {} {} {}", p.namespace_, p.podName, p.nodeName, p.ownerKind,
                                  p.ownerName, p.cpuRequest, p.memoryRequest, p.hourlyCost, p.status));
    }
    std::sort(lines.begin(), lines.end());
    out.insert(out.end(), lines.begin(), lines.end());
  }
  auto workloads = service.GetWorkloadCosts(ctx, cluster, "");
  EXPECT_TRUE(workloads) << workloads.error().message();
  if (workloads) {
    std::vector<std::string> lines;
    for (const auto& w : **workloads) {
      lines.push_back(fmt::format("workload {}/{}/{} {} {} {}", w.namespace_, w.kind, w.name, w.replicas,
                                  w.monthlyCost,
                                  w.hpa ? fmt::format("{}-{}", w.hpa->minReplicas, w.hpa->maxReplicas) : "-"));
    }
    std::sort(lines.begin(), lines.end());
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

// Creates `obj` through the client; nodes and pods then get their status.
void Create(const kube::TypedClient& client, const json::object& obj) {
  Context ctx = Context::Background();
  const std::string kind(obj.at("kind").as_string());
  const json::object& metadata = obj.at("metadata").as_object();
  std::string ns = metadata.contains("namespace") ? std::string(metadata.at("namespace").as_string()) : "";
  std::string name(metadata.at("name").as_string());
  kube::ResourceClient resource = kind == "Node"        ? client.Nodes()
                                  : kind == "Namespace" ? client.Namespaces()
                                  : kind == "Pod"       ? client.Pods(ns)
                                                        : client.client().Resource(kHPAs).Namespace(ns);
  auto created = resource.Create(ctx, obj);
  if (kind == "Namespace" && !created) return;  // kube-system is there already
  ASSERT_TRUE(created) << name << ": " << created.error().message();
  if (kind != "Node" && kind != "Pod") return;
  json::value stored = *created;
  stored.as_object()["status"] = obj.at("status");
  auto updated = resource.Update(ctx, stored, "status");
  ASSERT_TRUE(updated) << name << " status: " << updated.error().message();
}

TEST(RealCost, SameFiguresAsTheFake) {
  REAL_APISERVER_OR_SKIP();
  testing::RealApiServer real;
  ASSERT_TRUE(real.ok()) << real.error();
  testing::TempHome home;
  k8s::ClusterClient::Options o;
  o.home = home.path();
  o.kubeconfig_env = real.kubeconfig();
  auto realAccess = k8s::ClusterClient::NewClient(std::move(o));
  auto client = realAccess->GetClientForCluster("real");
  ASSERT_TRUE(client) << client.error().message();
  for (const auto& obj : ShopObjects(true)) Create(*client, obj);

  k8s::testutil::FakeCluster fake;
  for (auto& obj : ShopObjects(true)) Put(fake.server, std::move(obj));

  testing::TempHome folder;
  testing::FakeAwsPriceList aws;
  testing::FakeAzureRetailPrices azure;
  WriteShopPrices(folder.path());
  auto make = [&](std::shared_ptr<k8s::Interface> access) {
    PricingSettings settings;
    settings.aws_url = aws.url();
    settings.azure_url = azure.url();
    settings.cache_dir = folder.path();
    return Service::NewService(std::move(access), NewCache(), settings);
  };
  auto onReal = make(realAccess);
  auto onFake = make(fake.access);
  std::vector<std::string> realFigures = Figures(*onReal, "real");
  EXPECT_EQ(realFigures, Figures(*onFake, "fake"));
  ASSERT_FALSE(realFigures.empty());
  EXPECT_EQ(realFigures.front(), "node n1 1 4000 17179869184 1000 8589934592 6");
  // Pending, Running, no Succeeded or Failed; the autoscaler without a
  // minimum reads 1, as the server defaults it.
  auto web = std::find_if(realFigures.begin(), realFigures.end(),
                          [](const std::string& l) { return l.starts_with("workload shop/Deployment/web 2 "); });
  ASSERT_NE(web, realFigures.end()) << fmt::format("{}", fmt::join(realFigures, "\n"));
  EXPECT_TRUE(web->ends_with(" 1-5")) << *web;
}

}  // namespace
}  // namespace halcyra::cost
