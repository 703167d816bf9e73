// bench_cost_dashboard: the cost dashboard (GET /api/v1/finops/dashboard)
// of a cluster of 500 nodes, 10 000 pods and 2 000 Deployments on the fake
// API server with 20 ms added to every request, priced from a cache file:
// cold (cost answers dropped before each run), warm (from the cache) and as
// a stream (time to the "nodes" line and to "done"). Beside it, in the same
// run and on the same server: `kubectl get nodes,pods,namespaces -A -o
// json`, and the floor, curl of the same three lists plus a bare parse of
// each. Each figure is the median of the runs. Targets: cold at least 3
// times faster than kubectl and within 2 times the floor.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cache/cache.h"
#include "common/gzip.h"
#include "common/process.h"
#include "cost/service/handler.h"
#include "fake_apiserver.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "k8s/cluster_client.h"

namespace {

using namespace halcyra;
using Steady = std::chrono::steady_clock;
constexpr int kRuns = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MsSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-cost-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Records when the first "nodes" line and the "done" line were written.
struct TimingSink : http::ResponseSink {
  Steady::time_point start;
  double nodes_ms = -1;
  double done_ms = -1;
  Status BeginStream(int, const std::vector<std::pair<std::string, std::string>>&) override { return {}; }
  Status WriteChunk(std::string_view data) override {
    if (nodes_ms < 0 && data.starts_with(R"({"type":"nodes")")) nodes_ms = MsSince(start);
    if (data.starts_with(R"({"type":"done")")) done_ms = MsSince(start);
    return {};
  }
};

}  // namespace

int main() {
  TempFolder home_folder;
  const std::string& home = home_folder.path;
  fake::FakeApiServer server;
  fake::FakeOptions opts;
  opts.shape.namespaces = 20;
  opts.shape.nodes = 500;
  opts.shape.pods = 10000;
  opts.shape.replicas = 5;  // 2000 Deployments
  opts.shape.log_lines = 0;
  opts.shape.metrics = false;
  opts.latency_ms = 20;
  auto url = server.Start(opts);
  if (!url) {
    fmt::print(stderr, "fake API server: {}\n", url.error().message());
    return 1;
  }
  std::filesystem::create_directories(home + "/.kube");
  const std::string kubeconfig = home + "/.kube/config";
  if (!server.WriteKubeconfig(kubeconfig, "bench")) return 1;

  // The generated nodes are m5.large without a region label: AWS EC2 in
  // us-east-1.
  const std::string prices = home + "/pricing-cache";
  std::filesystem::create_directories(prices);
  {
    auto e = std::make_shared<cost::InstancePricing>();
    e->instanceType = "m5.large";
    e->region = "us-east-1";
    e->onDemandPrice = 0.096;
    e->cpuCores = 2;
    e->memoryGB = 8;
    auto rates = cost::SplitHourlyRate(0.096, 2, 8);
    e->cpuHourlyRate = rates.cpu;
    e->memoryHourlyRate = rates.memory;
    Time now = Time::NowLocal();
    e->lastUpdated = now;
    cost::PricingTable table{{cost::PriceKey("us-east-1", "m5.large"), e}};
    std::ofstream(prices + "/aws-us-east-1.json.gz", std::ios::binary)
        << Gzip(cost::EncodePricingCache("us-east-1", now, table));
  }

  k8s::ClusterClient::Options access_opts;
  access_opts.home = home;
  auto access = k8s::ClusterClient::NewClient(std::move(access_opts));
  auto cache = cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0));
  cost::PricingSettings settings;
  settings.cache_dir = prices;
  settings.aws_url = "http://127.0.0.1:1";  // never asked: the region is in the file
  settings.azure_url = "http://127.0.0.1:1";
  auto handler = cost::NewHandler(cost::Service::NewService(access, cache, settings));
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1/finops"));

  auto dashboard = [&](bool cold) -> double {
    if (cold) cache->Invalidate("finops:*");
    http::RequestContext rc("GET", "/api/v1/finops/dashboard?cluster=bench", {}, "", "127.0.0.1:1",
                            Context::Background());
    auto start = Steady::now();
    engine.Serve(rc);
    double ms = MsSince(start);
    if (rc.status() != 200 || rc.response_body().find(R"("nodesWithPricing":500)") == std::string::npos) {
      fmt::print(stderr, "dashboard answered {}: {}\n", rc.status(), rc.response_body().substr(0, 300));
      std::exit(1);
    }
    return ms;
  };
  auto stream = [&]() -> std::pair<double, double> {
    cache->Invalidate("finops:*");
    TimingSink sink;
    http::RequestContext rc("GET", "/api/v1/finops/dashboard/stream?cluster=bench", {}, "", "127.0.0.1:1",
                            Context::Background());
    rc.SetSink(&sink);
    sink.start = Steady::now();
    engine.Serve(rc);
    if (sink.nodes_ms < 0 || sink.done_ms < 0) {
      fmt::print(stderr, "stream ended without its lines\n");
      std::exit(1);
    }
    return {sink.nodes_ms, sink.done_ms};
  };
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{"HOME=" + home, "KUBECONFIG=" + kubeconfig,
                               std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  auto run = [&](std::vector<std::string> argv) -> double {
    ProcessOptions p;
    p.argv = std::move(argv);
    p.env = env;
    auto start = Steady::now();
    auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(5)), p);
    double ms = MsSince(start);
    if (!r || !r->Success()) {
      fmt::print(stderr, "{} failed: {}\n", p.argv[0], r ? r->stderr_data : r.error().message());
      std::exit(1);
    }
    return ms;
  };
  auto kubectl = [&] { return run({"/usr/bin/kubectl", "get", "nodes,pods,namespaces", "-A", "-o", "json"}); };
  // The floor: the three lists fetched by one curl, then parsed.
  const std::vector<std::string> lists{"/api/v1/nodes", "/api/v1/pods", "/api/v1/namespaces"};
  auto floor = [&] {
    auto start = Steady::now();
    std::vector<std::string> argv{"/usr/bin/curl", "-sf"};
    for (size_t i = 0; i < lists.size(); ++i) {
      argv.push_back(*url + lists[i]);
      argv.push_back("-o");
      argv.push_back(home + fmt::format("/list-{}.json", i));
    }
    (void)run(argv);
    for (size_t i = 0; i < lists.size(); ++i) {
      std::ifstream in(home + fmt::format("/list-{}.json", i), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      boost::json::value v = boost::json::parse(text.str());
      if (!v.is_object()) std::exit(1);
    }
    return MsSince(start);
  };

  // One warm-up of each (connections, kubectl's discovery cache).
  (void)dashboard(true);
  (void)kubectl();
  (void)floor();
  std::vector<double> cold, warm, to_nodes, to_done, theirs, floors;
  for (int i = 0; i < kRuns; ++i) {
    cold.push_back(dashboard(true));
    warm.push_back(dashboard(false));
    auto [n, d] = stream();
    to_nodes.push_back(n);
    to_done.push_back(d);
    theirs.push_back(kubectl());
    floors.push_back(floor());
  }
  const double c = Median(cold), w = Median(warm), k = Median(theirs), f = Median(floors);
  fmt::print("cost dashboard, 500 nodes, 10000 pods, 2000 workloads, 20 ms per request:\n");
  fmt::print("  cold:                                        {:.1f} ms\n", c);
  fmt::print("  warm (cached):                               {:.1f} ms\n", w);
  fmt::print("  stream, to the nodes line / to done:         {:.1f} / {:.1f} ms\n", Median(to_nodes),
             Median(to_done));
  fmt::print("kubectl get nodes,pods,namespaces -A -o json:  {:.1f} ms\n", k);
  fmt::print("floor (curl of the three lists + parse):       {:.1f} ms\n", f);
  fmt::print("ratio kubectl / cold: {:.2f} (target >= 3); cold / floor: {:.2f} (target <= 2)\n", k / c, c / f);
  return 0;
}
