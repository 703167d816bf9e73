// Rendering each corpus chart (the chart `helm create` makes, the function
// family charts of the tests, two of Helm's own test charts) beside the real
// `helm template --is-upgrade` of the same chart in the same run. helm's
// start-up (the median of `helm version`, run as often) is taken off the median
// its figure, so both sides count the rendering alone; our figure includes
// coalescing the values and the schema check, as helm's does.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/context.h"
#include "common/process.h"
#include "helm/render/render.h"
#include "support/helm/chart_dir.h"

#ifndef HALCYRA_SOURCE_DIR
#define HALCYRA_SOURCE_DIR "."
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace halcyra;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::string> HelmEnv(const std::string& home) {
  return {"HOME=" + home, "KUBECONFIG=" + home + "/none", "HELM_CACHE_HOME=" + home + "/c",
          "HELM_CONFIG_HOME=" + home + "/g", "HELM_DATA_HOME=" + home + "/d", "PATH=/usr/bin:/bin"};
}

// Median wall time of `runs` runs of the command; -1 when it fails.
double TimeCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto r = RunProcess(Context::Background(), ProcessOptions{.argv = argv, .env = env});
    if (!r || !r->Success()) {
      fmt::print(stderr, "{} failed: {}\n", argv[1], r ? r->stderr_data : r.error().message());
      return -1;
    }
    times.push_back(Ms(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string helm = argc > 1 ? argv[1] : "/var/cache/halcyra-test/bin/helm-v3.22.0";
  std::string source = argc > 2 ? argv[2] : HALCYRA_SOURCE_DIR;
  if (!fs::exists(helm)) {
    fmt::print("helm_render: SKIPPED: no helm at {}\n", helm);
    return 0;
  }
  std::string home = fs::temp_directory_path() / fmt::format("helm_render.{}", ::getpid());
  fs::create_directories(home);
  auto env = HelmEnv(home);
  if (TimeCommand({helm, "create", home + "/mychart"}, env, 1) < 0) return 1;

  const std::string testcharts = "/var/cache/halcyra-test/go/mod/helm.sh/helm/v3@v3.22.0/cmd/helm/testdata/testcharts";
  struct Item {
    std::string name;
    fs::path dir;
  };
  std::vector<Item> corpus = {{"helm create", home + "/mychart"},
                              {"functions", fs::path(source) / "tests/helm/charts/functions"},
                              {"yaml", fs::path(source) / "tests/helm/charts/yaml"}};
  for (const char* family : {"regex", "semver", "encoding", "dates"}) {
    corpus.push_back({family, fs::path(source) / "tests/helm/charts" / family});
  }
  // Crossplane's chart, from the module tests/support/delivery-modules/fetch.sh
  // downloads into the test cache.
  const fs::path crossplane =
      "/var/cache/halcyra-test/go/mod/github.com/crossplane/crossplane/v2@v2.4.3/cluster/charts/crossplane";
  if (fs::exists(crossplane)) corpus.push_back({"crossplane", crossplane});
  for (const char* c : {"chart-with-schema", "object-order"}) {
    if (fs::exists(fs::path(testcharts) / c)) corpus.push_back({c, fs::path(testcharts) / c});
  }

  constexpr int kHelmRuns = 31;
  constexpr int kOurRuns = 200;
  double version = TimeCommand({helm, "version"}, env, kHelmRuns);
  if (version < 0) return 1;
  fmt::print("helm start-up (helm version): {:.2f} ms, median of {}; helm ms = median template - start-up; ours: mean of {}\n", version, kHelmRuns, kOurRuns);
  fmt::print("{:<20} {:>12} {:>12} {:>16} {:>8}\n", "chart", "ours ms", "helm ms", "(template ms)", "ratio");
  int status = 0;
  for (const auto& item : corpus) {
    auto chart = helm::testing::LoadChartDir(item.dir);
    if (!chart) {
      fmt::print("{}: cannot load: {}\n", item.name, chart.error().message());
      status = 1;
      continue;
    }
    helm::render::Capabilities caps;
    caps.kube_version = "v1.34.4";
    caps.kube_minor = "34";
    helm::render::ReleaseOptions opts{.name = "web", .ns = "apps", .revision = 1, .is_upgrade = true};
    size_t bytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < kOurRuns; ++i) {
      auto r = helm::render::RenderChart(*chart, helm::render::CoalesceValues(*chart, helm::tmpl::Value(helm::tmpl::Map{})),
                                         opts, caps);
      if (!r) {
        fmt::print("{}: render failed: {}\n", item.name, r.error().message());
        status = 1;
        break;
      }
      bytes = r->manifest.size();
    }
    double ours = Ms(Clock::now() - start) / kOurRuns;
    double tmpl = TimeCommand({helm, "template", "web", item.dir.string(), "--namespace", "apps", "--is-upgrade",
                               "--kube-version", "v1.34.4"},
                              env, kHelmRuns);
    if (tmpl < 0) {
      status = 1;
      continue;
    }
    double theirs = std::max(tmpl - version, 0.001);
    fmt::print("{:<20} {:>12.3f} {:>12.3f} {:>16.2f} {:>8.3f}   ({} manifest bytes)\n", item.name, ours, theirs, tmpl,
               ours / theirs, bytes);
  }
  fs::remove_all(home);
  return status;
}
