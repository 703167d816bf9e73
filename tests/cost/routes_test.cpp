// The twelve cost routes through the real binary: the EKS shop and a GKE
// cluster on fake API servers, priced from a cache file written into the
// temporary HOME before start. Figures are the hand-worked ones; the
// stream is read off the wire chunk by chunk.
#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cost_fixture.h"
#include "support/backend_fixture.h"
#include "support/fake_price_lists.h"
#include "support/raw_connection.h"

namespace halcyra::cost {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// Drives the built backend over HTTP and checks status codes, reply bodies, cost figures and the
// order of streamed lines. Each test gets its own CostRoutes fixture, so its backend starts
// without cost answers left by another test. Plain routes go through Call, or through Data where a
// 200 reply with a "data" member is expected. The dashboard stream goes through ReadChunked, which
// fills a Stream from a raw connection so that the chunk borders stay visible.
struct Stream {
  std::string head;
  std::vector<std::string> chunks;
};

// The head and the chunk bodies of a chunked reply.
Stream ReadChunked(int port, const std::string& target) {
  testing::RawConnection conn(port);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so need a
  // void function.
  EXPECT_TRUE(conn.connected());
  conn.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Session-Secret: s3cret\r\n\r\n");
  // The marker is the zero-size chunk that ends a chunked body. Its leading CRLF closes the chunk
  // before it, or the head when the body has no chunks.
  std::string raw = conn.ReadUntil("\r\n0\r\n\r\n", 20s);
  Stream out;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  out.head = raw.substr(0, end);
  size_t pos = end + 4;
  while (pos < raw.size()) {
    size_t line = raw.find("\r\n", pos);
    if (line == std::string::npos) break;
    // Chunk sizes are hexadecimal: a size line of "1a" means 26 bytes of body.
    size_t size = std::stoul(raw.substr(pos, line - pos), nullptr, 16);
    if (size == 0) break;
    out.chunks.push_back(raw.substr(line + 2, size));
    // Steps over the CRLF after the size line, the body, and the CRLF closing the body. With line
    // at 100 and a size of 26, the next size line starts at 130.
    pos = line + 2 + size + 2;
  }
  return out;
}

class CostRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shop_.Start({}));
    ASSERT_TRUE(gke_.Start({}));
    AddShop(shop_);
    Put(gke_, NodeObject("g1", {{"cloud.google.com/gke-nodepool", "p"},
                                {"node.kubernetes.io/instance-type", "e2-standard-4"}}));
    std::filesystem::create_directories(home_.path() + "/.kube");
    std::string a = home_.path() + "/.kube/shop.yaml", b = home_.path() + "/.kube/gke.yaml";
    ASSERT_TRUE(shop_.WriteKubeconfig(a, "shop"));
    ASSERT_TRUE(gke_.WriteKubeconfig(b, "gke"));
    WriteShopPrices(home_.path() + "/.halcyra/pricing-cache");
    // The environment and home are handed over at start, so both servers, the kubeconfigs and the
    // price file have to be ready by now. The colon in KUBECONFIG joins two files, which gives one
    // backend the clusters "shop" and "gke".
    backend_ = std::make_unique<testing::Backend>(testing::Backend::Options{
        .env = {{"HALCYRA_SESSION_SECRET", "s3cret"},
                {"KUBECONFIG", a + ":" + b},
                {"HALCYRA_AWS_PRICING_URL", aws_.url()},
                {"HALCYRA_AZURE_PRICING_URL", azure_.url()}},
        .home = home_.path()});
    ASSERT_TRUE(backend_->Start()) << backend_->process().Stderr();
  }
  testing::HttpReply Call(const std::string& method, const std::string& target) {
    return backend_->Client().Request(method, target, {{"X-Session-Secret", "s3cret"}});
  }
  // The reply's "data" (status 200 expected).
  json::value Data(const std::string& target) {
    auto r = Call("GET", target);
    // A wrong status does not stop the helper. If the body then has no "data", at() throws, and
    // gtest reports that as a failure of the test.
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto v = json::parse(r.body);
    return v.as_object().at("data");
  }

  fake::FakeApiServer shop_, gke_;
  testing::TempHome home_;
  testing::FakeAwsPriceList aws_;
  testing::FakeAzureRetailPrices azure_;
  // Declared last so that it is destroyed first, while the fake servers and the home it was
  // started with still exist.
  std::unique_ptr<testing::Backend> backend_;
};

TEST_F(CostRoutes, ParametersAndStatuses) {
  // The pod in the resource path does not exist, yet the answer is 400 and not 404: the cluster
  // parameter is checked before the lookup.
  for (const auto& path : {"/dashboard", "/dashboard/stream", "/summary", "/nodes", "/pods", "/namespaces",
                           "/workloads", "/recommendations", "/resource/Pod/shop/x", "/pricing-debug"}) {
    SCOPED_TRACE(path);
    auto r = Call("GET", std::string("/api/v1/finops") + path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"cluster parameter required"})");
  }
  EXPECT_EQ(Call("POST", "/api/v1/finops/preload-pricing").status, 400);
  EXPECT_EQ(backend_->Client().Request("GET", "/api/v1/finops/pricing-status").status, 403) << "behind the session check";
  // This route answers without a cluster parameter. No cluster has been priced yet, so the count
  // of 1 comes from the price file.
  auto status = Data("/api/v1/finops/pricing-status");
  EXPECT_EQ(status.at("source"), "aws-api");
  EXPECT_EQ(status.at("instanceCount"), 1);

  struct Case {
    std::string path;
    int status;
    std::string error;  // for failures
  };
  // Kinds are matched by case, so "pod" is refused. A Pod needs its real namespace, while Node and
  // Namespace ignore that segment ("_", "x"). n2 is a real node but has no instance type, hence no
  // price and a 404.
  const Case cases[] = {
      {"Pod/shop/web-5d8f7c9b4-a", 200, ""},
      {"pod/shop/web-5d8f7c9b4-a", 400, "unsupported resource kind for cost calculation"},
      {"Pod/_/web-5d8f7c9b4-a", 404, "resource not found or has no cost data"},
      {"Node/_/n1", 200, ""},
      {"Node/anything/n2", 404, "resource not found or has no cost data"},
      {"Namespace/x/shop", 200, ""},
      {"Deployment/shop/web", 200, ""},
      {"Deployment/shop/nope", 404, "resource not found or has no cost data"},
      {"StatefulSet/shop/db", 200, ""},
      {"ReplicaSet/shop/db", 200, ""},
      {"DaemonSet/kube-system/agent", 200, ""},
      {"Service/shop/web", 400, "unsupported resource kind for cost calculation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Call("GET", "/api/v1/finops/resource/" + c.path + "?cluster=shop");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
    }
  }
  auto gke = Call("GET", "/api/v1/finops/summary?cluster=gke");
  EXPECT_EQ(gke.status, 500);
  EXPECT_EQ(gke.body, std::string(R"({"error":")") + std::string(kGCPNotSupported) + R"("})");
  // The reply is the same for a cluster that does not exist, so a 200 here says nothing about
  // whether prices were loaded.
  auto preload = Call("POST", "/api/v1/finops/preload-pricing?cluster=nowhere");
  EXPECT_EQ(preload.status, 200);
  EXPECT_EQ(preload.body, R"({"data":"preloading"})");
}

TEST_F(CostRoutes, HandWorkedFigures) {
  auto summaryReply = Call("GET", "/api/v1/finops/summary?cluster=shop");
  ASSERT_EQ(summaryReply.status, 200);
  // Comparing the raw text also pins the order of the fields. Both counts include what has no
  // cost: the unpriced node n2 and the unscheduled pod.
  EXPECT_TRUE(summaryReply.body.starts_with(
      R"({"data":{"cluster":"shop","provider":"AWS EKS","region":"us-east-1","nodeCount":2,"podCount":7,)"))
      << summaryReply.body;
  auto summary = json::parse(summaryReply.body).at_pointer("/data").as_object();
  // Node n1 at 1.0 an hour plus 0.1 for the control plane. to_number accepts integers as well as
  // fractions, so the way the figure is written does not matter.
  EXPECT_DOUBLE_EQ(summary.at("hourlyCost").to_number<double>(), 1.1);
  // The month costs 1.1 * 720 = 792. CPU is 75% idle with weight 0.7 and memory 50% idle with
  // weight 0.3, giving 0.525 + 0.15 = 0.675, and 792 * 0.675 = 534.6.
  EXPECT_DOUBLE_EQ(summary.at("idleCost").to_number<double>(), 534.6);
  EXPECT_DOUBLE_EQ(summary.at("idlePercentage").to_number<double>(), 67.5);
  EXPECT_DOUBLE_EQ(summary.at("cpuEfficiency").to_number<double>(), 25);
  EXPECT_FALSE(summary.contains("spotSavings"));
  const auto& breakdown = summary.at("breakdown").as_object();
  // The CPU and memory shares, 554.4 and 237.6, already add up to the full 792, so these 72 are
  // contained in them and not added on top.
  EXPECT_DOUBLE_EQ(breakdown.at("controlPlaneCost").to_number<double>(), 72);
  EXPECT_DOUBLE_EQ(breakdown.at("cpuCost").to_number<double>(), 1.1 * 0.7 * 24 * 30);
  EXPECT_DOUBLE_EQ(breakdown.at("memoryCost").to_number<double>(), 1.1 * 0.3 * 24 * 30);
  EXPECT_EQ(summary.at("trend"), json::parse(R"({"direction":"","changePercent":0,"previous":0,"current":0})"));
  const auto& info = summary.at("pricingInfo").as_object();
  EXPECT_EQ(info.at("nodesWithPricing"), 1);
  EXPECT_EQ(info.at("nodesMissingPrice"), 1);

  auto nodes = Data("/api/v1/finops/nodes?cluster=shop").as_array();
  ASSERT_EQ(nodes.size(), 1u);
  // Boost.JSON keeps integers and doubles as different kinds, so this comparison also requires the
  // figure to be written as 720 and not 720.0.
  EXPECT_EQ(nodes[0].at_pointer("/monthlyCost"), 720);
  EXPECT_EQ(nodes[0].at_pointer("/cpuRequested"), 1000);
  EXPECT_EQ(nodes[0].at_pointer("/memoryRequested"), 8 * kGiB);
  EXPECT_EQ(nodes[0].at_pointer("/podCount"), 6);

  auto pods = Data("/api/v1/finops/pods?cluster=shop&namespace=shop").as_array();
  ASSERT_EQ(pods.size(), 4u);
  // Rates come from the node price: 1.0 * 0.7 / 4 cores = 0.175 a core and 1.0 * 0.3 / 16 GiB =
  // 0.01875 a GiB. The pod comes to 0.1625 an hour, with no share of the control plane.
  EXPECT_DOUBLE_EQ(pods[0].at_pointer("/hourlyCost").to_number<double>(), 0.5 * 0.175 + 4 * 0.01875);
  EXPECT_EQ(pods[0].at_pointer("/ownerKind"), "Deployment");

  auto workloads = Data("/api/v1/finops/workloads?cluster=shop&namespace=shop").as_array();
  ASSERT_EQ(workloads.size(), 3u);
  EXPECT_EQ(workloads[0].at_pointer("/name"), "web");
  const auto& hpa = workloads[0].at_pointer("/hpa").as_object();
  EXPECT_EQ(hpa.at("minReplicas"), 1);
  EXPECT_EQ(hpa.at("maxReplicas"), 5);
  EXPECT_EQ(hpa.at("currentReplicas"), 2);
  // One replica costs 0.1625 * 720 = 117 a month. The bounds multiply that by 1 and by 5 replicas.
  EXPECT_DOUBLE_EQ(hpa.at("minMonthlyCost").to_number<double>(), 117);
  EXPECT_DOUBLE_EQ(hpa.at("maxMonthlyCost").to_number<double>(), 585);

  auto namespaces = Data("/api/v1/finops/namespaces?cluster=shop").as_array();
  ASSERT_EQ(namespaces.size(), 3u);
  EXPECT_EQ(namespaces[0].at_pointer("/namespace"), "shop");
  EXPECT_FALSE(namespaces[0].as_object().contains("topWorkloads"));

  auto recs = Data("/api/v1/finops/recommendations?cluster=shop").as_array();
  // Two for node n1 and one for each of the four pods without requests.
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].at_pointer("/recommendation"),
            "Node n1 has only 25% CPU utilization. Consider consolidating workloads.");
  EXPECT_EQ(recs[1].at_pointer("/recommendation"), "Node n1 could use Spot instances to save up to 60%.");
  // 60% of the node's 720 a month.
  EXPECT_DOUBLE_EQ(recs[1].at_pointer("/projectedSavings").to_number<double>(), 432);

  // Unlike the summary, the debug view answers 200 for this cluster and puts the refusal on each
  // node.
  auto debug = Data("/api/v1/finops/pricing-debug?cluster=gke");
  EXPECT_EQ(debug.at_pointer("/provider"), "GCP GKE");
  EXPECT_EQ(debug.at_pointer("/nodes/0/error"), "GCP pricing not supported");
}

TEST_F(CostRoutes, DashboardStreamLines) {
  auto types = [](const Stream& s) {
    std::vector<std::string> out;
    for (const auto& chunk : s.chunks) {
      EXPECT_EQ(chunk.find('\n'), chunk.size() - 1) << "one whole line per chunk: " << chunk;
      out.emplace_back(json::parse(chunk).at("type").as_string());
    }
    return out;
  };
  Stream fresh = ReadChunked(backend_->port(), "/api/v1/finops/dashboard/stream?cluster=shop");
  EXPECT_NE(fresh.head.find("Content-Type: application/x-ndjson"), std::string::npos) << fresh.head;
  EXPECT_NE(fresh.head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(fresh.head.find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_EQ(types(fresh), (std::vector<std::string>{"nodes", "summary", "namespaces", "done"}));
  EXPECT_EQ(fresh.chunks.back(), "{\"type\":\"done\",\"data\":null}\n");

  // The first stream filled the cache. A cached dashboard sends the summary ahead of the nodes, so
  // the changed order shows which path was taken.
  Stream cached = ReadChunked(backend_->port(), "/api/v1/finops/dashboard/stream?cluster=shop");
  EXPECT_EQ(types(cached), (std::vector<std::string>{"summary", "nodes", "namespaces", "done"}));

  // The failure travels as a line of the stream, and "done" still closes it, so a reader can rely
  // on that last line.
  Stream gke = ReadChunked(backend_->port(), "/api/v1/finops/dashboard/stream?cluster=gke");
  EXPECT_EQ(types(gke), (std::vector<std::string>{"error", "done"}));
  ASSERT_FALSE(gke.chunks.empty());
  EXPECT_EQ(json::parse(gke.chunks[0]).at("data").as_string(), kGCPNotSupported);

  // The dashboard carries the top workloads with their pods, which the namespaces route leaves
  // out.
  auto whole = Data("/api/v1/finops/dashboard?cluster=shop");
  EXPECT_EQ(whole.at_pointer("/namespaces/0/topWorkloads/0/pods").as_array().size(), 2u);
}

}  // namespace
}  // namespace halcyra::cost
