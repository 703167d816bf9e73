// bench_vcluster_tunnel: a virtual cluster reached through its tunnel.
//
//   bench_vcluster_tunnel [LISTS] [OUTAGES] [KUBECONFIG]
//                                  (default 300 lists, 3 outages, no KUBECONFIG)
//
// Two fake API servers run as programs of their own (the fake-apiserver of
// the build folder): the virtual cluster's (TLS, token, a certificate that
// names vc1.team-a, 50 generated namespaces) and a host that serves the
// virtual cluster's StatefulSet, Service, pod and Secret "vc-vc1", whose
// pod's port forwards to the first. One cluster access object reaches both
// by kubeconfig: the host, and the virtual cluster's server directly.
//
// Figures:
//   1. a namespace list through the tunnel (the id "vcluster:host:team-a:vc1")
//      beside the same list straight to the same API server, alternating
//      (in a turning order, after an untimed list that wakes the client)
//      (paced below the clients' rate limit), medians of LISTS each, and
//      their ratio (target: within 1.5x); beside them the same list through
//      two plain TCP relays in a row, the floor of any two-hop tunnel here;
//   1b. with KUBECONFIG (a real kube-apiserver's, whose certificate names
//      kubernetes.default.svc; bench/vcluster_tunnel.sh starts one when the
//      test cache can build it), the same pair against that server, behind
//      a second virtual cluster of the host (team-b/vc2, its pod's port
//      forwarded to the server): a virtual cluster's API server is a real
//      one, which spends time of its own on every list, where the fake
//      answers from a cached text;
//   2. after an outage (the virtual cluster's server refuses connections for
//      10 s and the host's open streams drop), the time from the server's
//      return to the tunnel being healthy again, with the real waits of the
//      supervisor (4 s health probes, the readiness probe's 200 ms to 1.6 s
//      sleeps), beside a cold connect of the same tunnel in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/process.h"
#include "k8s/cluster_client.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/transport/transport.h"
#include "support/loopback.h"

namespace {

using namespace halcyra;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kOutageMs = 10000;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A fake-apiserver program run until the object goes; ready once its
// kubeconfig can be read.
class Fake {
 public:
  Fake(const std::string& program, std::vector<std::string> args, const std::string& kubeconfig,
       const std::string& context)
      : kubeconfig_(kubeconfig) {
    ProcessOptions opts;
    opts.argv = {program, "--kubeconfig-out", kubeconfig, "--context", context};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    thread_ = std::thread([this, opts] { (void)RunProcess(ctx_, opts); });
  }
  ~Fake() {
    ctx_.Cancel();
    thread_.join();
  }
  Result<kube::RestConfig> Config(const std::string& context) {
    for (auto end = Steady::now() + std::chrono::seconds(30); Steady::now() < end;
         std::this_thread::sleep_for(milliseconds(20))) {
      auto loaded = kube::LoadKubeconfigFile(kubeconfig_);
      if (!loaded || !loaded->FindContext(context)) continue;
      return kube::ClientConfigFor(*loaded, context);
    }
    return Failf("{} was not written", kubeconfig_);
  }

 private:
  std::string kubeconfig_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::thread thread_;
};

// POST to an admin route of a fake.
Status Admin(const kube::RestConfig& config, const std::string& path) {
  auto transport = kube::ClusterTransport::New(config);
  if (!transport) return Fail(transport.error());
  kube::HttpRequest req;
  req.method = "POST";
  req.url = path;
  auto answer = (*transport)->Do(Context::Background(), req);
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) return Failf("{} answered {}: {}", path, answer->status, answer->body);
  return {};
}

// The host's objects of the virtual cluster NS/NAME whose Secret's
// kubeconfig names `server_host` (the name its certificate holds) and the
// credentials of `vc`.
std::string HostObjects(const kube::RestConfig& vc, const std::string& ns, const std::string& name,
                        const std::string& server_host) {
  std::string kubeconfig = fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: vc
  cluster: {{server: "https://{}:443", certificate-authority-data: {}}}
users:
- name: vc
  user: {{token: {}}}
contexts:
- name: vc
  context: {{cluster: vc, user: vc}}
current-context: vc
)",
                                       server_host, EncodeBase64(vc.ca_data), vc.bearer_token);
  return fmt::format(R"(apiVersion: v1
kind: Namespace
metadata: {{name: {0}}}
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {{name: {1}, namespace: {0}, labels: {{app: vcluster}}}}
spec: {{replicas: 1, selector: {{matchLabels: {{app: vcluster, release: {1}}}}}}}
status: {{replicas: 1, readyReplicas: 1}}
---
apiVersion: v1
kind: Service
metadata: {{name: {1}, namespace: {0}}}
spec: {{selector: {{app: vcluster, release: {1}}}, ports: [{{name: https, port: 443, targetPort: 8443}}]}}
---
apiVersion: v1
kind: Pod
metadata: {{name: {1}-0, namespace: {0}, labels: {{app: vcluster, release: {1}}}}}
spec: {{containers: [{{name: syncer, image: vcluster}}]}}
status: {{phase: Running, conditions: [{{type: Ready, status: "True"}}]}}
---
apiVersion: v1
kind: Secret
metadata: {{name: vc-{1}, namespace: {0}}}
data: {{config: {2}}}
)",
                     ns, name, EncodeBase64(kubeconfig));
}

// Namespace lists of `paths` (cluster names), alternating, in a turning
// order, after an untimed list that wakes the client, paced below the
// clients' rate limit: LISTS timed ones of each after 20 untimed rounds.
struct Lists {
  std::map<std::string, std::vector<double>> ms;
  size_t names = 0;
};
Result<Lists> Alternate(k8s::ClusterClient& access, const std::vector<std::string>& paths, int lists) {
  Lists out;
  for (int i = 0; i < lists + 20; ++i) {
    // The first request after the pause pays for waking the client's
    // threads (some hundred microseconds): an untimed one takes that, and
    // the order turns each round so no path is always first.
    (void)access.ListNamespaces(paths[1]);
    for (size_t k = 0; k < paths.size(); ++k) {
      const std::string& cluster = paths[(i + k) % paths.size()];
      auto start = Steady::now();
      auto list = access.ListNamespaces(cluster);
      double ms = Ms(Steady::now() - start);
      if (!list) return Failf("list {}: {}", cluster, list.error().message());
      out.names = list->size();
      if (i >= 20) out.ms[cluster].push_back(ms);  // 20 warm up
    }
    // Below the clients' 50 requests a second (the direct one gets two a
    // round), so that their rate limiter never holds a list back.
    std::this_thread::sleep_for(milliseconds(45));
  }
  return out;
}

int Run(int lists, int outages, const std::string& real_kubeconfig) {
  // $FAKE_APISERVER, else the build folder's own (beside the backend binary).
  std::string program = (fs::path(HALCYRA_BINARY).parent_path() / "fake-apiserver").string();
  if (const char* p = std::getenv("FAKE_APISERVER"); p != nullptr && *p != 0) program = p;
  if (!fs::exists(program)) {
    fmt::print(stderr, "vcluster_tunnel: {} is missing (build the fake-apiserver target)\n", program);
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("bench-vcluster-{}", ::getpid());
  fs::create_directories(dir / "fixtures");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};

  Fake vc_server(program, {"--tls", "--auth", "token", "--server-name", "vc1.team-a", "--namespaces", "50"},
                 (dir / "vc.yaml").string(), "direct");
  auto vc = vc_server.Config("direct");
  if (!vc) return fmt::print(stderr, "vc: {}\n", vc.error().message()), 1;
  std::ofstream(dir / "fixtures" / "vc.yaml") << HostObjects(*vc, "team-a", "vc1", "vc1.team-a");
  // The real server, when given: 50 namespaces more, like the fake's, and
  // a second virtual cluster in front of it.
  std::optional<kube::RestConfig> real;
  if (!real_kubeconfig.empty()) {
    auto loaded = kube::LoadKubeconfigFile(real_kubeconfig);
    if (!loaded) return fmt::print(stderr, "{}: {}\n", real_kubeconfig, loaded.error().message()), 1;
    auto config = kube::ClientConfigFor(*loaded, "real");
    if (!config) return fmt::print(stderr, "real: {}\n", config.error().message()), 1;
    real = *config;
    auto transport = kube::ClusterTransport::New(*real);
    if (!transport) return fmt::print(stderr, "real: {}\n", transport.error().message()), 1;
    for (int i = 0; i < 50; ++i) {
      kube::HttpRequest req;
      req.method = "POST";
      req.url = real->host + "/api/v1/namespaces";
      req.headers.Add("Content-Type", "application/json");
      req.body = fmt::format(R"({{"apiVersion":"v1","kind":"Namespace","metadata":{{"name":"bench-{:02d}"}}}})", i);
      auto answer = (*transport)->Do(Context::Background(), req);
      if (!answer || (answer->status != 201 && answer->status != 409)) {
        return fmt::print(stderr, "real: create namespace: {}\n",
                          answer ? answer->body : answer.error().message()), 1;
      }
    }
    std::ofstream(dir / "fixtures" / "vc2.yaml") << HostObjects(*real, "team-b", "vc2", "kubernetes.default.svc");
  }
  Fake host_server(program, {"--fixtures", (dir / "fixtures").string()}, (dir / "host.yaml").string(), "host");
  auto host = host_server.Config("host");
  if (!host) return fmt::print(stderr, "host: {}\n", host.error().message()), 1;
  auto vc_port = vc->host.substr(vc->host.rfind(':') + 1);
  if (auto st = Admin(*host, host->host + "/_fake/portforward?namespace=team-a&pod=vc1-0&port=8443&target=127.0.0.1:" +
                                 vc_port);
      !st) {
    return fmt::print(stderr, "{}\n", st.error().message()), 1;
  }
  if (real) {
    auto real_port = real->host.substr(real->host.rfind(':') + 1);
    if (auto st = Admin(*host, host->host + "/_fake/portforward?namespace=team-b&pod=vc2-0&port=8443&target=127.0.0.1:" +
                                   real_port);
        !st) {
      return fmt::print(stderr, "{}\n", st.error().message()), 1;
    }
  }

  // The same server behind two plain relays, under its certificate's name.
  bench::TwoPlainRelays relays(std::atoi(vc_port.c_str()));
  std::ofstream(dir / "relayed.yaml") << fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: relayed
  cluster: {{server: "https://127.0.0.1:{}", tls-server-name: vc1.team-a, certificate-authority-data: {}}}
users:
- name: relayed
  user: {{token: {}}}
contexts:
- name: relayed
  context: {{cluster: relayed, user: relayed}}
)",
                                                      relays.port(), EncodeBase64(vc->ca_data), vc->bearer_token);

  k8s::ClusterClient::Options opts;
  opts.kubeconfig_env = (dir / "host.yaml").string() + ":" + (dir / "vc.yaml").string() + ":" +
                        (dir / "relayed.yaml").string() + (real ? ":" + real_kubeconfig : "");
  opts.home = dir.string();
  auto access = k8s::ClusterClient::NewClient(std::move(opts));
  const std::string id = "vcluster:host:team-a:vc1";

  auto cold = Steady::now();
  auto conn = access->ConnectVCluster("host", "team-a", "vc1");
  double cold_ms = Ms(Steady::now() - cold);
  if (!conn) return fmt::print(stderr, "connect: {}\n", conn.error().message()), 1;

  // 1. The same list, through the tunnel and straight, alternating.
  auto fake_lists = Alternate(*access, {id, "direct", "relayed"}, lists);
  if (!fake_lists) return fmt::print(stderr, "{}\n", fake_lists.error().message()), 1;
  double t = Median(fake_lists->ms[id]), d = Median(fake_lists->ms["direct"]), r = Median(fake_lists->ms["relayed"]);
  fmt::print("Namespace list ({} namespaces, median of {}): tunnel {:.3f} ms, direct {:.3f} ms, ratio {:.2f} "
             "(target <= 1.5)\n",
             fake_lists->names, lists, t, d, t / d);
  fmt::print("  the floor of two relaying hops: two plain TCP relays {:.3f} ms, ratio to direct {:.2f}; "
             "tunnel to relays {:.2f}\n",
             r, r / d, t / r);

  // 1b. The same against the real server.
  if (real) {
    const std::string real_id = "vcluster:host:team-b:vc2";
    auto connected = access->ConnectVCluster("host", "team-b", "vc2");
    if (!connected) return fmt::print(stderr, "connect vc2: {}\n", connected.error().message()), 1;
    auto real_lists = Alternate(*access, {real_id, "real"}, lists);
    if (!real_lists) return fmt::print(stderr, "{}\n", real_lists.error().message()), 1;
    double rt = Median(real_lists->ms[real_id]), rd = Median(real_lists->ms["real"]);
    fmt::print("The same on a real kube-apiserver ({} namespaces, median of {}): tunnel {:.3f} ms, direct {:.3f} ms, "
               "ratio {:.2f} (target <= 1.5)\n",
               real_lists->names, lists, rt, rd, rt / rd);
    (void)access->DisconnectVCluster(real_id);
  }

  // 2. Outages: from the server's return to a healthy tunnel.
  auto [sub, statuses] = access->SubscribeVClusterStatus();
  std::vector<double> recoveries;
  for (int round = 0; round < outages; ++round) {
    uint64_t generation = access->GetVClusterSupervisor(id)->Generation();
    if (auto st = Admin(*vc, fmt::format("{}/_fake/refuse?ms={}", vc->host, kOutageMs)); !st) {
      return fmt::print(stderr, "{}\n", st.error().message()), 1;
    }
    auto returns = Steady::now() + milliseconds(kOutageMs);
    if (auto st = Admin(*host, host->host + "/_fake/streams/drop"); !st) {
      return fmt::print(stderr, "{}\n", st.error().message()), 1;
    }
    std::optional<Steady::time_point> healthy;
    while (!healthy && Steady::now() < returns + std::chrono::seconds(60)) {
      auto status = statuses->PopFor(Context::Background(), milliseconds(100));
      if (status && status->state == "healthy" && status->generation > generation) healthy = Steady::now();
    }
    if (!healthy) return fmt::print(stderr, "the tunnel did not heal\n"), 1;
    recoveries.push_back(Ms(*healthy - returns));
  }
  access->UnsubscribeVClusterStatus(sub);
  if (!recoveries.empty()) {
    double healed = Median(recoveries);
    fmt::print("Recovery after a {} s outage (median of {}): {:.0f} ms from the server's return to healthy, "
               "cold connect {:.0f} ms, ratio {:.2f}\n",
               kOutageMs / 1000, outages, healed, cold_ms, healed / cold_ms);
  }
  access->ShutdownVClusters();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int lists = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  int outages = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;
  return Run(lists, outages, argc > 3 ? argv[3] : "");
}
