/*
 * Makes a metrics history with known slopes and serves it from a real Prometheus: the series go to
 * a text file, promtool turns that into storage blocks, and the server is then started on the same
 * data folder. The server picks its own port, so Start reads it from the log and then polls the
 * readiness address. Each step needs the one before it, and the first failure ends Start with its
 * text.
 */
#include "support/prometheus_peer.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "common/context.h"
#include "common/process.h"

namespace halcyra::testing {

namespace {

// With a sample every 60 s and both ends included, 93600 s make 1561 samples per series.
constexpr int64_t kSpanSeconds = 26 * 3600;
constexpr int64_t kStepSeconds = 60;

// One series: labels and value = offset + rate * (t - first).
struct Series {
  std::string name;
  std::string labels;
  double rate;
  // The value at the first sample; with a rate of 0 the series stays there.
  double constant;
};

// At 0.5 per second from 0, the first three values are 0, 30 and 60, and the last is 46800. The
// closing "# EOF" is left to the caller, since it may stand only once.
void WriteSeries(std::ofstream& out, const Series& s, int64_t first, int64_t last) {
  for (int64_t t = first; t <= last; t += kStepSeconds) {
    double v = s.constant + s.rate * static_cast<double>(t - first);
    out << s.name << '{' << s.labels << "} " << fmt::format("{}", v) << ' ' << t << '\n';
  }
}

}  // namespace

bool PrometheusPeer::Available() {
  return ::access("/usr/bin/prometheus", X_OK) == 0 && ::access("/usr/bin/promtool", X_OK) == 0;
}

PrometheusPeer::PrometheusPeer(Options options) : options_(options), temp_(std::make_unique<TempHome>()) {
  dir_ = temp_->path();
}

PrometheusPeer::~PrometheusPeer() {
  // Null when Start failed before the launch or was not called.
  if (process_) {
    process_->Signal(SIGTERM);
    if (!process_->Wait(std::chrono::seconds(10))) process_->Signal(SIGKILL);
  }
}

std::string PrometheusPeer::Start() {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Integer division drops the seconds, so 1000 becomes 960 and no sample lies in the future.
  end_ = now / 60 * 60;
  int64_t first = end_ - kSpanSeconds;
  std::vector<Series> series;
  auto web = [](const std::string& pod, const std::string& container) {
    return fmt::format(R"(container="{}",instance="node-a",namespace="shop",pod="{}")", container, pod);
  };
  series.push_back({"container_cpu_usage_seconds_total", web("web-1", "app"), 0.5, 0});
  series.push_back({"container_cpu_usage_seconds_total", web("web-1", "POD"), 10, 0});
  // Taken as a regular expression, "web.1" matches all three pod names, and the "app" rates would
  // add up to 1.5 instead of 0.25.
  series.push_back({"container_cpu_usage_seconds_total", web("web.1", "app"), 0.25, 0});
  series.push_back({"container_cpu_usage_seconds_total", web("webx1", "app"), 0.75, 0});
  series.push_back({"container_memory_usage_bytes", web("web-1", "app"), 0, 268435456});
  for (const char* name : {"container_fs_reads_bytes_total", "container_fs_writes_bytes_total",
                           "container_network_receive_bytes_total", "container_network_transmit_bytes_total"}) {
    series.push_back({name, web("web-1", "app"), 10240, 0});
  }
  for (int i = 0; i < options_.bench_pods; ++i) {
    series.push_back({"container_cpu_usage_seconds_total",
                      fmt::format(R"(container="app",instance="node-b",namespace="bench",pod="bench-{:03d}")", i),
                      0.001 * (i + 1), 0});
  }
  std::string data_file = dir_ + "/series.om";
  {
    // The inner block closes the file, so that promtool finds it written in full.
    std::ofstream out(data_file);
    for (const auto& s : series) WriteSeries(out, s, first, end_);
    out << "# EOF\n";
  }
  std::string tsdb = dir_ + "/data";
  ProcessOptions backfill;
  backfill.argv = {"/usr/bin/promtool", "tsdb", "create-blocks-from", "openmetrics", data_file, tsdb};
  auto filled = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(5)), backfill);
  if (!filled) return "promtool: " + filled.error().message();
  if (!filled->Success()) return "promtool failed: " + filled->stderr_data + filled->stdout_data;
  {
    // No scrape jobs are configured, so no scraped samples mix with the backfilled ones.
    std::ofstream config(dir_ + "/prometheus.yml");
    config << "global:\n  scrape_interval: 15s\n";
  }
  BackendProcess::Options opts;
  opts.program = "/usr/bin/prometheus";
  opts.args = {"--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + tsdb,
               "--storage.tsdb.retention.time=30d", "--web.listen-address=127.0.0.1:0"};
  if (!options_.route_prefix.empty()) opts.args.push_back("--web.route-prefix=" + options_.route_prefix);
  opts.pipe_stdin = false;
  process_ = std::make_unique<BackendProcess>(opts);
  if (!process_->Start()) return "prometheus did not start";
  static const std::regex kListening(R"(msg="Listening on" address=127\.0\.0\.1:(\d+))");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (port_ == 0) {
    std::smatch m;
    std::string log = process_->Stderr();
    if (std::regex_search(log, m, kListening)) {
      port_ = std::stoi(m[1]);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return "prometheus printed no listening line: " + log;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  while (true) {
    ProcessOptions probe;
    // The body is thrown away and only the status code printed, so "200" is the whole output once
    // the server is ready. A failed curl just means another round until the deadline.
    probe.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url() + options_.route_prefix + "/-/ready"};
    auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), probe);
    if (r && r->stdout_data == "200") return "";
    if (std::chrono::steady_clock::now() > deadline) return "prometheus never got ready: " + process_->Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace halcyra::testing
