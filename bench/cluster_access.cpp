// bench_cluster_access: the cluster access object.
//
//   1. ListClusters with 500 contexts over 50 kubeconfig files: cold (the
//      first call of a new access object: stat, parse every file) and warm
//      (nothing changed: one stat per file), against
//      `kubectl config get-contexts` over the same files, as a process.
//   2. A batch status of 200 clusters (POST /clusters/status/batch through
//      the route, no status manager, a fresh cache each run) against fake
//      API servers (TLS) that add 20 ms to every request. 20 probes run at
//      once, so the floor is about 10 x one probe.
//   3. The status manager's first round (every cluster has a status) over
//      40 contexts of which 4 hang (a listener that takes connections and
//      never answers), against the same round with the 4 removed. One probe
//      starts per 2 s tick, so the anchor is about 70 s; the hanging ones
//      may cost their own 15 s deadline, not the others'.
//   4. GetResourceName of a remembered answer (Google Benchmark).
//
// The fakes are the standalone fake-apiserver program of the build folder
// (or $FAKE_APISERVER); without it part 2 is skipped.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/cluster_list_handlers.h"
#include "backend_load.h"
#include "api/handler.h"
#include "cluster/status_manager.h"
#include "cache/cache.h"
#include "common/base64.h"
#include "common/process.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "k8s/cluster_client.h"
#include "kube/clientcmd/kubeconfig.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace halcyra;
using Steady = std::chrono::steady_clock;

constexpr int kFiles = 50;
constexpr int kContextsPerFile = 10;
constexpr int kBatchClusters = 200;
constexpr int kFakeServers = 10;
constexpr int kLatencyMs = 20;
constexpr int kRuns = 7;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this process (all threads), in ms.
double CpuMs() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A kubeconfig shaped like a cloud CLI's: per context a cluster with CA
// data and a user with an exec plug-in.
std::string RealisticKubeconfig(int file) {
  std::string ca = EncodeBase64(std::string(1100, 'C'));  // about the size of a real CA bundle
  std::string out = "apiVersion: v1\nkind: Config\npreferences: {}\nclusters:\n";
  for (int i = 0; i < kContextsPerFile; ++i) {
    out += fmt::format("- name: cluster-{0:02}-{1}\n  cluster:\n    server: https://10.{0}.{1}.1:6443\n"
                       "    certificate-authority-data: {2}\n",
                       file, i, ca);
  }
  out += "contexts:\n";
  for (int i = 0; i < kContextsPerFile; ++i) {
    out += fmt::format("- name: ctx-{0:02}-{1}\n  context:\n    cluster: cluster-{0:02}-{1}\n    user: user-{0:02}-{1}\n"
                       "    namespace: team-{1}\n",
                       file, i);
  }
  out += "current-context: ctx-" + fmt::format("{:02}", file) + "-0\nusers:\n";
  for (int i = 0; i < kContextsPerFile; ++i) {
    out += fmt::format("- name: user-{0:02}-{1}\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
                       "      command: aws\n      args: [eks, get-token, --cluster-name, c{0}{1}, --region, us-east-1]\n"
                       "      env:\n      - name: AWS_PROFILE\n        value: prod\n      interactiveMode: IfAvailable\n",
                       file, i);
  }
  return out;
}

std::shared_ptr<k8s::ClusterClient> Access(const std::string& env, const std::string& home) {
  k8s::ClusterClient::Options opts;
  opts.kubeconfig_env = env;
  opts.home = home;
  return k8s::ClusterClient::NewClient(std::move(opts));
}

void ListClustersFigures(const std::string& dir) {
  fs::create_directories(dir + "/lists");
  std::string env;
  for (int f = 0; f < kFiles; ++f) {
    std::string path = fmt::format("{}/lists/kubeconfig-{:02}", dir, f);
    Write(path, RealisticKubeconfig(f));
    env += (f ? ":" : "") + path;
  }
  std::string empty_home = dir + "/home-lists";
  fs::create_directories(empty_home);

  std::vector<double> discover, cold;
  size_t found = 0;
  for (int r = 0; r < kRuns; ++r) {
    auto start = Steady::now();
    auto access = Access(env, empty_home);
    auto made = Steady::now();
    auto clusters = access->ListClusters();
    auto done = Steady::now();
    found = clusters->size();
    discover.push_back(Ms(made - start));
    cold.push_back(Ms(done - made));
  }
  auto access = Access(env, empty_home);
  (void)access->ListClusters();
  constexpr int kWarm = 2000;
  auto start = Steady::now();
  for (int i = 0; i < kWarm; ++i) benchmark::DoNotOptimize(access->ListClusters());
  double warm_us = Ms(Steady::now() - start) * 1000 / kWarm;

  fmt::print("ListClusters, {} contexts over {} files ({} listed)\n", kFiles * kContextsPerFile, kFiles, found);
  fmt::print("  discovery (NewClient: sniff {} files)  {:8.2f} ms\n", kFiles, Median(discover));
  fmt::print("  cold (first ListClusters: parse all)   {:8.2f} ms\n", Median(cold));
  fmt::print("  warm (nothing changed: stat only)      {:8.1f} us\n", warm_us);

  ProcessOptions kubectl;
  kubectl.argv = {"kubectl", "config", "get-contexts"};
  kubectl.env = std::vector<std::string>{"KUBECONFIG=" + env, "HOME=" + empty_home,
                                         std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "")};
  std::vector<double> kubectl_ms;
  size_t lines = 0;
  for (int r = 0; r < kRuns; ++r) {
    auto t = Steady::now();
    auto result = RunProcess(Context::Background(), kubectl);
    if (!result || !result->Success()) {
      fmt::print("  kubectl config get-contexts: not run ({})\n",
                 result ? result->stderr_data : result.error().message());
      return;
    }
    kubectl_ms.push_back(Ms(Steady::now() - t));
    lines = static_cast<size_t>(std::count(result->stdout_data.begin(), result->stdout_data.end(), '\n'));
  }
  fmt::print("  kubectl config get-contexts (process)  {:8.2f} ms  ({} lines)\n", Median(kubectl_ms), lines);
}

// A fake-apiserver process.
struct FakeProcess {
  pid_t pid = -1;
  std::string url;
  std::string kubeconfig;

  ~FakeProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

bool StartFake(const std::string& program, const std::string& kubeconfig, FakeProcess& fake) {
  fake.url = backend_load::StartWithFirstLine({program, "--kubeconfig-out", kubeconfig, "--tls", "--latency",
                                               std::to_string(kLatencyMs), "--nodes", "3"},
                                              fake.pid);
  fake.kubeconfig = kubeconfig;
  return !fake.url.empty();
}

// One POST of the batch route, in-process.
double RunBatch(const std::shared_ptr<k8s::ClusterClient>& access, const std::vector<std::string>& names,
                int* healthy) {
  auto cache = cache::New(std::chrono::minutes(5), cache::Duration(0));  // fresh: every status is probed
  auto handler = api::Handler::FromParts({.k8s = access, .cache = cache});
  api::ClusterListHandlers routes({handler, access, cache, nullptr});
  http::Engine engine;
  routes.RegisterRoutes(engine.Group("/api/v1"));
  json::array list;
  for (const auto& n : names) list.push_back(json::string(n));
  http::RequestContext rc("POST", "/api/v1/clusters/status/batch", {},
                          json::serialize(json::object{{"clusters", list}}), "127.0.0.1:1", Context::Background());
  auto start = Steady::now();
  engine.Serve(rc);
  double ms = Ms(Steady::now() - start);
  *healthy = 0;
  auto reply = json::parse(rc.response_body());
  for (const auto& [name, status] : reply.at("statuses").as_object()) {
    if (status.is_object() && status.at("healthy").as_bool()) ++*healthy;
  }
  return ms;
}

// The fake-apiserver program: $FAKE_APISERVER, else the build's own.
std::string FakeProgram() {
  if (const char* p = std::getenv("FAKE_APISERVER"); p != nullptr && *p != 0) return p;
  return (fs::path(HALCYRA_BINARY).parent_path() / "fake-apiserver").string();
}

void BatchStatusFigures(const std::string& dir) {
  const std::string program = FakeProgram();
  if (!fs::exists(program)) {
    fmt::print("Batch status: skipped, no fake-apiserver at {}\n", program);
    return;
  }
  fs::create_directories(dir + "/batch");
  std::vector<FakeProcess> fakes(kFakeServers);
  for (int i = 0; i < kFakeServers; ++i) {
    if (!StartFake(program, fmt::format("{}/batch/fake-{}.yaml", dir, i), fakes[i])) {
      fmt::print("Batch status: skipped, fake-apiserver did not start\n");
      return;
    }
  }
  // 200 clusters, 20 per server. The fake refuses tokens it did not make,
  // so the contexts of one server share one identity and connection pool
  // (real clusters would each have their own: more TLS handshakes cold).
  std::string env;
  std::vector<std::string> names;
  for (int i = 0; i < kFakeServers; ++i) {
    auto kc = kube::LoadKubeconfigFile(fakes[i].kubeconfig);
    if (!kc || kc->clusters.empty()) {
      fmt::print("Batch status: skipped, unreadable kubeconfig of fake {}\n", i);
      return;
    }
    const auto& cluster = kc->clusters.begin()->second;
    std::string out = "apiVersion: v1\nkind: Config\nclusters:\n";
    out += fmt::format("- name: fake\n  cluster:\n    server: {}\n    certificate-authority-data: {}\n", cluster.server,
                       EncodeBase64(cluster.certificate_authority_data));
    std::string contexts = "contexts:\n", users = "users:\n";
    for (int j = 0; j < kBatchClusters / kFakeServers; ++j) {
      std::string name = fmt::format("batch-{:02}-{:02}", i, j);
      names.push_back(name);
      contexts += fmt::format("- name: {0}\n  context:\n    cluster: fake\n    user: {0}\n", name);
      users += fmt::format("- name: {0}\n  user: {{}}\n", name);
    }
    std::string path = fmt::format("{}/batch/clusters-{}.yaml", dir, i);
    Write(path, out + contexts + users);
    env += (i ? ":" : "") + path;
  }
  std::string home = dir + "/home-batch";
  fs::create_directories(home);
  auto access = Access(env, home);

  int healthy = 0;
  double cold = RunBatch(access, names, &healthy);
  int cold_healthy = healthy;
  std::vector<double> warm;
  for (int r = 0; r < 5; ++r) warm.push_back(RunBatch(access, names, &healthy));
  if (auto sample = access->GetClusterStatus(Context::Background(), names[0]); sample && !sample->healthy) {
    fmt::print("  (a probe failed: {})\n", sample->error);
  }
  std::vector<double> probe;
  double cpu_before = CpuMs();
  for (int r = 0; r < 15; ++r) {
    auto t = Steady::now();
    (void)access->GetClusterStatus(Context::Background(), names[r % names.size()]);
    probe.push_back(Ms(Steady::now() - t));
  }
  double cpu_per_probe = (CpuMs() - cpu_before) / 15;
  double one = Median(probe);
  // One round: 20 probes at once, on 20 threads.
  std::vector<double> round;
  for (int r = 0; r < 5; ++r) {
    auto t = Steady::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] { (void)access->GetClusterStatus(Context::Background(), names[i * 10]); });
    }
    for (auto& th : threads) th.join();
    round.push_back(Ms(Steady::now() - t));
  }
  fmt::print("Batch status, {} clusters on {} fake servers (+{} ms per request), 20 at a time\n", kBatchClusters,
             kFakeServers, kLatencyMs);
  fmt::print("  one probe (warm clients)               {:8.1f} ms  -> floor 10 x probe = {:.0f} ms\n", one, 10 * one);
  fmt::print("  CPU of this process per probe          {:8.2f} ms\n", cpu_per_probe);
  fmt::print("  20 probes at once (one round)          {:8.1f} ms\n", Median(round));
  for (int width : {1, 2, 5, 10}) {
    std::vector<double> w;
    for (int r = 0; r < 5; ++r) {
      auto t = Steady::now();
      std::vector<std::thread> threads;
      for (int i = 0; i < width; ++i) {
        threads.emplace_back([&, i] { (void)access->GetClusterStatus(Context::Background(), names[i * 20]); });
      }
      for (auto& th : threads) th.join();
      w.push_back(Ms(Steady::now() - t));
    }
    fmt::print("  {:2} probes at once, one per server      {:8.1f} ms\n", width, Median(w));
  }
  fmt::print("  batch, cold (clients, TLS handshakes)  {:8.1f} ms  ({} healthy)\n", cold, cold_healthy);
  fmt::print("  batch, warm clients (median of 5)      {:8.1f} ms  ({} healthy)\n", Median(warm), healthy);
}

// A kubeconfig of `contexts` (name -> server; "" for the hanging address)
// over the fakes' servers, with no credentials.
std::string RoundKubeconfig(const std::vector<std::pair<std::string, std::string>>& contexts,
                            const std::vector<std::pair<std::string, std::string>>& servers) {
  std::string out = "apiVersion: v1\nkind: Config\nclusters:\n";
  for (const auto& [name, server_and_ca] : servers) out += server_and_ca;
  out += "contexts:\n";
  for (const auto& [name, cluster] : contexts) {
    out += fmt::format("- name: {0}\n  context:\n    cluster: {1}\n    user: nobody\n", name, cluster);
  }
  return out + "users:\n- name: nobody\n  user: {}\n";
}

// Seconds from Start until every listed cluster has a status.
double FirstRound(const std::string& kubeconfig, const std::string& home, size_t clusters) {
  auto access = Access(kubeconfig, home);
  auto manager = cluster::StatusManager::NewStatusManager(access);
  auto start = Steady::now();
  manager->Start(Context::Background());
  while (manager->GetAllStatuses().size() < clusters && Steady::now() - start < std::chrono::minutes(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double seconds = Ms(Steady::now() - start) / 1000;
  manager->Stop();
  return seconds;
}

void StatusRoundFigures(const std::string& dir) {
  const std::string program = FakeProgram();
  if (!fs::exists(program)) {
    fmt::print("Status round: skipped, no fake-apiserver at {}\n", program);
    return;
  }
  fs::create_directories(dir + "/round");
  constexpr int kServers = 4;
  std::vector<FakeProcess> fakes(kServers);
  std::vector<std::pair<std::string, std::string>> servers;
  for (int i = 0; i < kServers; ++i) {
    if (!StartFake(program, fmt::format("{}/round/fake-{}.yaml", dir, i), fakes[i])) {
      fmt::print("Status round: skipped, fake-apiserver did not start\n");
      return;
    }
    auto kc = kube::LoadKubeconfigFile(fakes[i].kubeconfig);
    if (!kc || kc->clusters.empty()) return;
    const auto& cluster = kc->clusters.begin()->second;
    servers.emplace_back(fmt::format("fake-{}", i),
                         fmt::format("- name: fake-{}\n  cluster:\n    server: {}\n    certificate-authority-data: {}\n", i,
                                     cluster.server, EncodeBase64(cluster.certificate_authority_data)));
  }
  // Takes connections into its backlog and never reads them: every request
  // to it waits for the probe's deadline.
  int hang = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(hang, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(hang, 128) != 0 ||
      ::getsockname(hang, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fmt::print("Status round: skipped, no listener\n");
    return;
  }
  servers.emplace_back("hang", fmt::format("- name: hang\n  cluster:\n    server: http://127.0.0.1:{}\n",
                                           ntohs(addr.sin_port)));
  constexpr int kContexts = 40;
  std::vector<std::pair<std::string, std::string>> all, without;
  for (int i = 0; i < kContexts; ++i) {
    bool hangs = i % 10 == 5;  // positions 5, 15, 25 and 35 of the name order
    std::string name = fmt::format("round-{:02}", i);
    all.emplace_back(name, hangs ? "hang" : fmt::format("fake-{}", i % kServers));
    if (!hangs) without.push_back(all.back());
  }
  Write(dir + "/round/all.yaml", RoundKubeconfig(all, servers));
  Write(dir + "/round/without.yaml", RoundKubeconfig(without, servers));
  fs::create_directories(dir + "/home-round");
  double anchor = FirstRound(dir + "/round/without.yaml", dir + "/home-round", without.size());
  double ours = FirstRound(dir + "/round/all.yaml", dir + "/home-round", all.size());
  ::close(hang);
  fmt::print("Status manager, first round (every cluster has a status), 2 s tick\n");
  fmt::print("  {} contexts, 4 of them hanging         {:8.1f} s\n", all.size(), ours);
  fmt::print("  the same {} without the hanging ones   {:8.1f} s  (anchor)\n", without.size(), anchor);
  fmt::print("  ratio                                  {:8.2f}  (target 1.5 or less)\n", ours / anchor);
}

std::shared_ptr<k8s::ClusterClient> g_resource_access;

void BM_GetResourceNameCached(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_resource_access->GetResourceName("prod-eu", "apps", "v1", "Deployment"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/bench-cluster-access-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;

  ListClustersFigures(dir);
  std::fflush(stdout);
  BatchStatusFigures(dir);
  std::fflush(stdout);
  StatusRoundFigures(dir);
  std::fflush(stdout);

  // A remembered answer: the cluster does not answer, so the plural is
  // resolved once and then served from the map.
  fs::create_directories(dir + "/home-names");
  Write(dir + "/names.yaml", "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: "
                             "https://127.0.0.1:1\ncontexts:\n- name: prod-eu\n  context:\n    cluster: c\n    user: "
                             "u\nusers:\n- name: u\n  user: {}\n");
  g_resource_access = Access(dir + "/names.yaml", dir + "/home-names");
  fmt::print("GetResourceName (first call, cluster unreachable): {}\n",
             g_resource_access->GetResourceName("prod-eu", "apps", "v1", "Deployment"));
  benchmark::RegisterBenchmark("GetResourceName/cached", BM_GetResourceNameCached)->Threads(1)->Threads(8);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_resource_access.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
