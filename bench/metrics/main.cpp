// bench_metrics: per-pod CPU series of 200 pods over 24 hours through the
// Prometheus provider (the fake API server's port-forward to Debian's real
// Prometheus, backfilled by promtool), at step 1m (about 288 000 points,
// some 5.5 MB of JSON) and at the default step of the range (15m), warm
// (detection cached, forward pooled) and cold (a new provider: discovery,
// pod choice, a new forward), beside curl of the same expression straight
// to the same Prometheus in the same run. Target: warm at most 1.25 times
// curl's time. Our client asks for gzip as HTTP clients do by default, so
// Prometheus compresses for us and not for plain curl: the row "curl
// --compressed" shows what that costs on its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cache/cache.h"
#include "common/process.h"
#include "common/time.h"
#include "fake_apiserver.h"
#include "k8s/cluster_client.h"
#include "metrics/prometheus.h"
#include "metrics/promql.h"
#include "support/prometheus_peer.h"

namespace halcyra {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kPods = 200;
constexpr int kRuns = 7;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// curl of the expression over the window ending now, straight to Prometheus.
double CurlMillis(const std::string& url, const std::string& expression, int64_t range_seconds, const std::string& step,
                  size_t* bytes, bool compressed = false) {
  int64_t end = Time::NowUTC().Unix();
  ProcessOptions opts;
  opts.argv = {"/usr/bin/curl", "-s", "-G", url + "/api/v1/query_range", "--data-urlencode", "query=" + expression,
               "--data-urlencode", "start=" + Time::FromUnix(end - range_seconds).Local().FormatRFC3339(),
               "--data-urlencode", "end=" + Time::FromUnix(end).Local().FormatRFC3339(), "--data-urlencode",
               "step=" + step};
  if (compressed) opts.argv.push_back("--compressed");
  auto start = Clock::now();
  auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(1)), opts);
  double ms = Millis(Clock::now() - start);
  if (!r || !r->Success()) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  if (bytes) *bytes = r->stdout_data.size();
  return ms;
}

int Run() {
  if (!testing::PrometheusPeer::Available()) {
    std::printf("bench_metrics: prometheus is not installed (scripts/install-deps.sh); skipped\n");
    return 0;
  }
  testing::PrometheusPeer peer(testing::PrometheusPeer::Options{kPods});
  if (auto err = peer.Start(); !err.empty()) {
    std::fprintf(stderr, "bench_metrics: %s\n", err.c_str());
    return 1;
  }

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
                   {"metadata", {{"name", "prometheus-operated"}, {"namespace", "monitoring"}}},
                   {"spec", {{"ports", json::array{json::object{{"name", "web"}, {"port", 9090}}}}}}});
  put(json::object{{"apiVersion", "v1"},
                   {"kind", "Pod"},
                   {"metadata", {{"name", "prometheus-main-0"}, {"namespace", "monitoring"}}},
                   {"spec", {{"containers", json::array{json::object{{"name", "p"}, {"image", "prom/prometheus"}}}}}},
                   {"status", {{"phase", "Running"}}}});
  server.SetPortForwardTarget("monitoring", "prometheus-main-0", 9090, "127.0.0.1:" + std::to_string(peer.port()));
  std::string home = peer.dir() + "/home";
  std::filesystem::create_directories(home + "/.kube");
  if (!server.WriteKubeconfig(home + "/.kube/config")) return 1;
  k8s::ClusterClient::Options copts;
  copts.home = home;
  copts.kubeconfig_env = "";
  auto access = k8s::ClusterClient::NewClient(std::move(copts));

  std::vector<std::string> pods;
  for (int i = 0; i < kPods; ++i) pods.push_back(fmt::format("bench-{:03d}", i));
  auto warm = metrics::PrometheusProvider::NewPrometheusProvider(
      access, cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0)));

  std::printf("%-34s %12s %12s %12s %8s\n", "per-pod CPU, 200 pods over 24h", "ours (ms)", "curl (ms)", "ratio",
              "points");
  for (const char* step : {"1m", "15m"}) {
    metrics::WorkloadMetricQuery q{pods, "bench", "cpu", "24h", step};
    std::string expression =
        metrics::PrometheusProvider::buildWorkloadPromQL("bench", metrics::PodPattern(pods), "cpu");
    size_t points = 0;
    auto once = [&](metrics::PrometheusProvider& p) {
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
    (void)once(*warm);  // detection and forward made, connection open
    std::vector<double> ours_warm, ours_cold, curl, curl_gzip;
    size_t bytes = 0;
    for (int i = 0; i < kRuns; ++i) {
      curl.push_back(CurlMillis(peer.url(), expression, 24 * 3600, step, &bytes));
      ours_warm.push_back(once(*warm));
      curl_gzip.push_back(CurlMillis(peer.url(), expression, 24 * 3600, step, nullptr, true));
    }
    // Cold: a new provider each time, and no forward left to join (the
    // cluster access object shares a forward by its id).
    for (int i = 0; i < kRuns; ++i) {
      if (auto pooled = warm->PoolEntry("fake")) (void)access->StopPortForward(pooled->port_forward.id);
      auto cold = metrics::PrometheusProvider::NewPrometheusProvider(
          access, cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0)));
      ours_cold.push_back(once(*cold));
      curl.push_back(CurlMillis(peer.url(), expression, 24 * 3600, step, nullptr));
      if (auto pooled = cold->PoolEntry("fake")) (void)access->StopPortForward(pooled->port_forward.id);
    }
    // The warm provider's forward was stopped: the next step starts it anew.
    warm = metrics::PrometheusProvider::NewPrometheusProvider(
        access, cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0)));
    double c = Median(curl);
    std::printf("step %-4s warm%25s %12.1f %12.1f %12.2f %8zu  (%.1f MB of JSON)\n", step, "", Median(ours_warm), c,
                Median(ours_warm) / c, points, bytes / 1e6);
    std::printf("step %-4s curl --compressed%13s %12.1f %12.1f %12.2f\n", step, "", Median(curl_gzip), c,
                Median(curl_gzip) / c);
    std::printf("step %-4s cold%25s %12.1f %12.1f %12.2f %8zu\n", step, "", Median(ours_cold), c,
                Median(ours_cold) / c, points);
  }
  std::printf("target: warm at most 1.25 times curl's time; cold adds discovery, the pod choice, a new forward and "
              "its 100 ms settling pause\n");
  return 0;
}

}  // namespace
}  // namespace halcyra

int main() { return halcyra::Run(); }
