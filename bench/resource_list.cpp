// A warm cached resource list under load, next to the health route of the
// same backend process in the same run.
//
//   bench_resource_list [seconds-per-load-run]
//
// The backend binary reaches a fake-apiserver program ($FAKE_APISERVER, else
// the build's) holding 300 pods, 100 deployments and 3 nodes. One counted
// request fills the list's cache entry (120 s); then 8 keep-alive
// connections drive GET /api/v1/health and GET /api/v1/cluster/resources
// (category "workloads", answered from the cache), one after the other,
// twice each. Targets: the list route at least 0.5 of the health route's
// requests per second, its p99 within 2x of health's.
#include <cstdio>
#include <filesystem>
#include <string>

#include "backend_load.h"

namespace {

namespace fs = std::filesystem;
using backend_load::Child;
using backend_load::Load;
using backend_load::LoadResult;

constexpr const char* kList = "/api/v1/cluster/resources?cluster=fake&category=workloads";
// Another cached route of the same engine (60 s), on the handler threads too.
constexpr const char* kClusters = "/api/v1/clusters";

std::string FakeProgram() {
  if (const char* p = std::getenv("FAKE_APISERVER"); p != nullptr && *p != 0) return p;
  return (fs::path(HALCYRA_BINARY).parent_path().parent_path() / "fake-apiserver").string();
}

void Print(const char* name, const LoadResult& r) {
  std::printf("  %-28s %9.0f req/s  p50 %7.1f us  p99 %7.1f us\n", name, r.rps, r.p50_us, r.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  char home_tmpl[] = "/tmp/halcyra-bench-XXXXXX";
  std::string home = mkdtemp(home_tmpl);
  std::string kubeconfig = home + "/fake.yaml";
  pid_t fake = -1;
  if (backend_load::StartWithFirstLine({FakeProgram(), "--kubeconfig-out", kubeconfig, "--context", "fake", "--pods",
                                        "300", "--nodes", "3"},
                                       fake)
          .empty()) {
    std::fprintf(stderr, "resource_list: fake-apiserver (%s) did not start\n", FakeProgram().c_str());
    return 1;
  }
  Child backend;
  if (!backend.Start({HALCYRA_BINARY}, {"HOME=" + home, "PORT=0", "KUBECONFIG=" + kubeconfig})) {
    std::fprintf(stderr, "resource_list: backend did not start\n");
    return 1;
  }
  backend_load::Reply first = backend_load::Get(backend.port, kList);  // counts and fills the cache
  if (first.status != 200 || first.body.find(R"("name":"pods")") == std::string::npos) {
    std::fprintf(stderr, "resource_list: the first list answered %d %s\n", first.status, first.body.c_str());
    return 1;
  }
  std::printf("first (counted) list request: %.1f ms, %zu bytes\n", first.ms, first.body.size());

  LoadResult health, list, clusters;
  Load(backend.port, 0.5);  // warm-up
  Load(backend.port, 0.5, kList);
  Load(backend.port, 0.5, kClusters);
  for (int round = 0; round < 2; ++round) {
    LoadResult h = Load(backend.port, seconds);
    LoadResult l = Load(backend.port, seconds, kList);
    LoadResult c = Load(backend.port, seconds, kClusters);
    if (h.rps > health.rps) health = h;
    if (l.rps > list.rps) list = l;
    if (c.rps > clusters.rps) clusters = c;
  }
  backend.Stop();
  ::kill(fake, SIGTERM);
  int status = 0;
  ::waitpid(fake, &status, 0);

  std::printf("8 keep-alive connections, %.0f s per run, best of 2:\n", seconds);
  Print("GET /api/v1/health", health);
  Print("GET cluster/resources (warm)", list);
  Print("GET /api/v1/clusters (warm)", clusters);
  std::printf("  ratio req/s %.2f (target >= 0.50), p99 %.2fx of health's (target <= 2)\n", list.rps / health.rps,
              list.p99_us / health.p99_us);
  fs::remove_all(home);
  return 0;
}
