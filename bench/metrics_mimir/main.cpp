// bench_metrics_mimir: per-pod CPU series of 200 pods over 24 hours at step
// 1m (about 288 000 points) through the Mimir provider: the fake API
// server's port-forward to the Mimir stand-in of the tests, which passes
// the tenant's queries to Debian's real Prometheus under "/prometheus",
// backfilled by promtool. Warm (detection cached, forward pooled) and cold
// (a new provider: candidate list, pod lookup, a new forward and its 100 ms
// settling pause), beside curl of the same expression through the same
// stand-in with the same tenant header, in the same run. Target: warm at
// most 1.25 times curl's time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cache/cache.h"
#include "common/process.h"
#include "common/time.h"
#include "fake_apiserver.h"
#include "k8s/cluster_client.h"
#include "metrics/mimir.h"
#include "metrics/promql.h"
#include "support/mimir_stand_in.h"
#include "support/prometheus_peer.h"

namespace halcyra {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kPods = 200;
constexpr int kRuns = 7;
constexpr int64_t kRange = 24 * 3600;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// curl of the expression over the window ending now, through the stand-in
// with the tenant header.
double CurlMillis(int door, const std::string& expression, size_t* bytes) {
  int64_t end = Time::NowUTC().Unix();
  ProcessOptions opts;
  opts.argv = {"/usr/bin/curl", "-s", "-G", fmt::format("http://127.0.0.1:{}/prometheus/api/v1/query_range", door),
               "-H", "X-Scope-OrgID: bench", "--data-urlencode", "query=" + expression, "--data-urlencode",
               fmt::format("start={}", end - kRange), "--data-urlencode", fmt::format("end={}", end),
               "--data-urlencode", "step=1m"};
  auto start = Clock::now();
  auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(1)), opts);
  double ms = Millis(Clock::now() - start);
  if (!r || !r->Success() || r->stdout_data.find("\"success\"") == std::string::npos) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  if (bytes) *bytes = r->stdout_data.size();
  return ms;
}

int Run() {
  if (!testing::PrometheusPeer::Available()) {
    std::printf("bench_metrics_mimir: prometheus is not installed (scripts/install-deps.sh); skipped\n");
    return 0;
  }
  testing::PrometheusPeer::Options peer_options;
  peer_options.bench_pods = kPods;
  peer_options.route_prefix = "/prometheus";
  testing::PrometheusPeer peer(peer_options);
  if (auto err = peer.Start(); !err.empty()) {
    std::fprintf(stderr, "bench_metrics_mimir: %s\n", err.c_str());
    return 1;
  }
  testing::MimirStandIn mimir({{"bench", peer.port()}}, {"bench"});
  int door = mimir.AddDoor();

  fake::FakeApiServer server;
  if (auto url = server.Start({}); !url) {
    std::fprintf(stderr, "fake API server: %s\n", url.error().message().c_str());
    return 1;
  }
  auto put = [&](json::object obj) {
    if (!server.store().Put(std::move(obj))) std::exit(1);
  };
  put(json::object{{"apiVersion", "v1"},
                   {"kind", "Service"},
                   {"metadata", {{"name", "mimir-gateway"}, {"namespace", "mimir"}}},
                   {"spec",
                    {{"ports", json::array{json::object{{"name", "http"}, {"port", 80}, {"targetPort", 8080}}}},
                     {"selector", {{"app", "mimir-gateway"}}}}}});
  put(json::object{{"apiVersion", "v1"},
                   {"kind", "Pod"},
                   {"metadata", {{"name", "mimir-gateway-0"}, {"namespace", "mimir"}, {"labels", {{"app", "mimir-gateway"}}}}},
                   {"spec", {{"containers", json::array{json::object{{"name", "nginx"}, {"image", "nginx"}}}}}},
                   {"status", {{"phase", "Running"}}}});
  server.SetPortForwardTarget("mimir", "mimir-gateway-0", 8080, "127.0.0.1:" + std::to_string(door));
  std::string home = peer.dir() + "/home";
  std::filesystem::create_directories(home + "/.kube");
  if (!server.WriteKubeconfig(home + "/.kube/config")) return 1;
  k8s::ClusterClient::Options copts;
  copts.home = home;
  copts.kubeconfig_env = "";
  auto access = k8s::ClusterClient::NewClient(std::move(copts));

  auto provider = [&] {
    auto p = metrics::MimirProvider::NewMimirProvider(access,
                                                      cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0)));
    p->SetTenantLookup([](const std::string&) { return std::string("bench"); });
    return p;
  };
  std::vector<std::string> pods;
  for (int i = 0; i < kPods; ++i) pods.push_back(fmt::format("bench-{:03d}", i));
  metrics::WorkloadMetricQuery q{pods, "bench", "cpu", "24h", "1m"};
  std::string expression = metrics::MimirProvider::buildWorkloadPromQuery("bench", metrics::PodPattern(pods), "cpu");
  size_t points = 0;
  auto once = [&](metrics::MimirProvider& p) {
    auto start = Clock::now();
    auto r = p.QueryWorkloadMetrics(Context::Background(), "fake", q);
    double ms = Millis(Clock::now() - start);
    if (!r || r->pods.size() != size_t(kPods)) {
      std::fprintf(stderr, "query failed: %s\n", r ? "pods missing" : r.error().message().c_str());
      std::exit(1);
    }
    points = 0;
    for (const auto& [name, s] : r->pods) points += s.values.size();
    return ms;
  };
  auto stop_forward = [&](metrics::MimirProvider& p) {
    if (auto pooled = p.PoolEntry("mimir-fake-mimir-mimir-gateway")) (void)access->StopPortForward(pooled->port_forward.id);
  };

  auto warm = provider();
  (void)once(*warm);  // detection and forward made, connection open
  std::vector<double> ours_warm, ours_cold, curl;
  size_t bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    curl.push_back(CurlMillis(door, expression, &bytes));
    ours_warm.push_back(once(*warm));
  }
  // Cold: a new provider each time, and no forward left to join (the
  // cluster access object shares a forward by its id).
  stop_forward(*warm);
  for (int i = 0; i < kRuns; ++i) {
    auto cold = provider();
    ours_cold.push_back(once(*cold));
    curl.push_back(CurlMillis(door, expression, nullptr));
    stop_forward(*cold);
  }
  double c = Median(curl);
  std::printf("%-40s %10s %10s %8s %8s\n", "per-pod CPU, 200 pods, 24h at 1m", "ours (ms)", "curl (ms)", "ratio",
              "points");
  std::printf("%-40s %10.1f %10.1f %8.2f %8zu  (%.1f MB of JSON)\n", "mimir, warm", Median(ours_warm), c,
              Median(ours_warm) / c, points, bytes / 1e6);
  std::printf("%-40s %10.1f %10.1f %8.2f %8zu\n", "mimir, cold", Median(ours_cold), c, Median(ours_cold) / c, points);
  std::printf("target: warm at most 1.25 times curl's time; cold adds the candidate list, the pod lookup, a new "
              "forward and its 100 ms settling pause\n");
  return 0;
}

}  // namespace
}  // namespace halcyra

int main() { return halcyra::Run(); }
