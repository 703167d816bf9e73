// bench_dashboard: the one-shot cluster dashboard (GET
// /api/v1/cluster/dashboard, computed afresh each run: no cache) of a
// cluster of 10 000 pods, 500 nodes and 2 000 Deployments, beside
// `kubectl get pods,nodes,deploy,sts,ds -A -o json` on the same fake API
// server in the same run. The dashboard makes more requests than kubectl
// (events, Jobs, claims, Services, three counts, discovery, the version)
// but its five big lists run at once; kubectl lists the five kinds one
// after another. Each figure is the median of the runs; the target is a
// ratio of at most 1.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handler.h"
#include "common/process.h"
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

}  // namespace

// A temporary HOME, removed at the end.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-dashboard-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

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
  auto url = server.Start(opts);
  if (!url) {
    fmt::print(stderr, "fake API server: {}\n", url.error().message());
    return 1;
  }
  std::filesystem::create_directories(home + "/.kube");
  const std::string kubeconfig = home + "/.kube/config";
  if (!server.WriteKubeconfig(kubeconfig, "bench")) return 1;

  k8s::ClusterClient::Options access_opts;
  access_opts.home = home;
  auto access = k8s::ClusterClient::NewClient(std::move(access_opts));
  auto handler = api::Handler::FromParts({.k8s = access});
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1"));

  auto dashboard = [&]() -> double {
    http::RequestContext rc("GET", "/api/v1/cluster/dashboard?cluster=bench", {}, "", "127.0.0.1:1",
                            Context::Background());
    auto start = Steady::now();
    engine.Serve(rc);
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (rc.status() != 200) {
      fmt::print(stderr, "dashboard answered {}: {}\n", rc.status(), rc.response_body().substr(0, 200));
      std::exit(1);
    }
    return ms;
  };
  const char* path = std::getenv("PATH");
  auto kubectl = [&]() -> double {
    ProcessOptions p;
    p.argv = {"/usr/bin/kubectl", "get", "pods,nodes,deploy,sts,ds", "-A", "-o", "json"};
    p.env = std::vector<std::string>{"HOME=" + home, "KUBECONFIG=" + kubeconfig,
                                     std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    auto start = Steady::now();
    auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(5)), p);
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (!r || !r->Success()) {
      fmt::print(stderr, "kubectl failed: {}\n", r ? r->stderr_data : r.error().message());
      std::exit(1);
    }
    return ms;
  };

  // One warm-up of each (connections, kubectl's discovery cache).
  (void)dashboard();
  (void)kubectl();
  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(dashboard());
    theirs.push_back(kubectl());
  }
  const double o = Median(ours), t = Median(theirs);
  fmt::print("dashboard one-shot (10000 pods, 500 nodes, 2000 deployments): {:.1f} ms\n", o);
  fmt::print("kubectl get pods,nodes,deploy,sts,ds -A -o json:             {:.1f} ms\n", t);
  fmt::print("ratio (ours / kubectl): {:.2f} (target <= 1)\n", o / t);
  return 0;
}
