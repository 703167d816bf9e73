// bench_helm_list: the all-namespace Helm release listing on the real
// kube-apiserver, beside `helm list -A` on the same server in the same run.
// bench/helm_list.sh builds and starts the server, makes one release of
// three revisions with the real helm CLI, and passes:
//
//   bench_helm_list KUBECONFIG HELM    clones the helm-made records into 2000
//                                      releases of 3 revisions in 100
//                                      namespaces (once), then prints figures
//   bench_helm_list list KUBECONFIG    one listing as a whole process
//
// Figures, median of 5 runs each: our listing as a whole process (spawn to
// exit, as helm is timed) and in-process; helm list -A -o json --max 10000
// (spawn to exit); and the "helm" stream's time from subscribe to its first
// batch and to its closing message, in-process over the channel's hub.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "helm/release_record.h"
#include "helm/service.h"
#include "k8s/cluster_client.h"
#include "kube/apimachinery/errors.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/rest/client.h"
#include "websocket/handlers/helm_handler.h"
#include "websocket/server.h"

extern char** environ;

namespace {

namespace json = boost::json;
using namespace halcyra;
using Steady = std::chrono::steady_clock;

constexpr int kReleases = 2000;
constexpr int kNamespaces = 100;
constexpr int kRevisions = 3;
constexpr int kCreators = 32;
constexpr int kRuns = 5;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "bench_helm_list: {}\n", what);
  std::exit(1);
}

std::shared_ptr<kube::Client> Connect(const std::string& kubeconfig) {
  auto cfg = kube::LoadKubeconfigFile(kubeconfig);
  if (!cfg) Die(cfg.error().message());
  auto rest = kube::ClientConfigFor(*cfg, "");
  if (!rest) Die(rest.error().message());
  rest->qps = 0;  // creating 6000 Secrets at 50 a second would take minutes
  auto client = kube::Client::New(*rest);
  if (!client) Die(client.error().message());
  return *client;
}

// A home holding only KUBECONFIG's file, for the cluster access object.
std::shared_ptr<k8s::ClusterClient> Access(const std::string& kubeconfig) {
  k8s::ClusterClient::Options opts;
  std::string home = std::filesystem::temp_directory_path() / "bench_helm_list_home";
  std::filesystem::create_directories(home);
  opts.home = home;
  opts.kubeconfig_env = kubeconfig;
  return k8s::ClusterClient::NewClient(std::move(opts));
}

// Spawn to exit of one command with stdout to /dev/null; its exit status.
std::pair<double, int> TimeProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Steady::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) Die("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto took = Ms(Steady::now() - t0);
  posix_spawn_file_actions_destroy(&fa);
  return {took, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The helm-made Secrets of release "template" in "default": revisions 1..3.
std::vector<json::object> TemplateSecrets(kube::Client& client) {
  kube::ListOptions opts;
  opts.label_selector = "name=template,owner=helm";
  auto list = client.Resource(kube::resources::kSecrets).Namespace("default").List(Context::Background(), opts);
  if (!list) Die(list.error().message());
  std::vector<json::object> out(kRevisions);
  for (const auto& item : list->items()) {
    auto rev = helm::ReadStoredRevision(item);
    if (rev && rev->version >= 1 && rev->version <= kRevisions) out[rev->version - 1] = item.as_object();
  }
  for (const auto& s : out) {
    if (s.empty()) Die("the helm-made template release needs revisions 1 to 3");
  }
  return out;
}

// Revision `t` of the template as release `name` in `ns`: the record's name
// and namespace rewritten, the Secret's name, namespace and labels too.
json::object Clone(const json::object& secret, const std::string& name, const std::string& ns) {
  auto rev = helm::ReadStoredRevision(secret);
  auto record = rev->Decode();
  if (!record) Die(record.error().message());
  record->json()["name"] = name;
  record->json()["namespace"] = ns;
  json::object labels;
  for (const auto& [k, v] : rev->labels) labels[k] = v;
  labels["name"] = name;
  json::object meta{{"name", helm::ReleaseSecretName(name, rev->version)}, {"namespace", ns}, {"labels", labels}};
  return json::object{{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"type", std::string(helm::kSecretType)},
                      {"metadata", std::move(meta)},
                      {"data", json::object{{"release", EncodeBase64(helm::EncodeRelease(record->json()))}}}};
}

void Populate(kube::Client& client) {
  auto ns_client = client.Resource(kube::resources::kNamespaces);
  auto probe = ns_client.Get(Context::Background(), "helm-bench-99");
  if (probe) {
    kube::ListOptions opts;
    opts.label_selector = "owner=helm";
    auto existing = client.Resource(kube::resources::kSecrets).List(Context::Background(), opts);
    if (existing && existing->items().size() >= size_t(kReleases * kRevisions)) return;
  }
  auto templates = TemplateSecrets(client);
  for (int n = 0; n < kNamespaces; ++n) {
    json::object ns{{"apiVersion", "v1"},
                    {"kind", "Namespace"},
                    {"metadata", json::object{{"name", fmt::format("helm-bench-{}", n)}}}};
    auto made = ns_client.Create(Context::Background(), json::value(ns));
    if (!made && !kube::IsAlreadyExists(made.error())) Die(made.error().message());
  }
  auto t0 = Steady::now();
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> creators;
  for (int w = 0; w < kCreators; ++w) {
    creators.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kReleases;) {
        std::string ns = fmt::format("helm-bench-{}", i % kNamespaces);
        std::string name = fmt::format("rel-{:04}", i);
        for (const auto& t : templates) {
          auto made = client.Resource(kube::resources::kSecrets).Namespace(ns).Create(Context::Background(),
                                                                                      json::value(Clone(t, name, ns)));
          if (!made && !kube::IsAlreadyExists(made.error())) ++failed;
        }
      }
    });
  }
  for (auto& t : creators) t.join();
  if (failed > 0) Die(fmt::format("{} Secrets could not be created", failed.load()));
  fmt::print("helm_list: cloned {} releases x {} revisions into {} namespaces in {:.0f} ms\n", kReleases, kRevisions,
             kNamespaces, Ms(Steady::now() - t0));
}

// A subscriber that keeps only when its first message and the closing
// message arrived.
class TimingConnection final : public websocket::core::Connection {
 public:
  TimingConnection() : websocket::core::Connection("bench", {}) {}
  ~TimingConnection() override = default;
  void AsyncRead(ReadCallback) override {}
  void Abort() override {}
  std::optional<Steady::time_point> first, closing;
  std::mutex mu;

 protected:
  void OnQueued() override {
    while (auto next = PopQueued()) {
      std::lock_guard lock(mu);
      if (!first) first = Steady::now();
      if (!closing && next->find("\"done\":true") != std::string::npos) closing = Steady::now();
    }
  }
  void OnCloseRequested() override {
    DropQueued();
    FinishClose();
  }
};

int ListOnce(const std::string& kubeconfig) {
  helm::Service service(Access(kubeconfig));
  auto releases = service.ListReleases(Context::Background(), "real", "", true);
  if (!releases) Die(releases.error().message());
  return releases->size() == size_t(kReleases) + 1 ? 0 : 2;  // the clones and the template
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "list") return ListOnce(argv[2]);
  if (argc != 3) Die("usage: bench_helm_list KUBECONFIG HELM | list KUBECONFIG");
  std::string kubeconfig = argv[1], helm_bin = argv[2];
  auto client = Connect(kubeconfig);
  Populate(*client);

  std::vector<double> ours_process, ours_inproc, theirs;
  for (int run = 0; run < kRuns; ++run) {
    auto [ms, status] = TimeProcess({"/proc/self/exe", "list", kubeconfig});
    if (status != 0) Die(fmt::format("our listing ended with {}", status));
    ours_process.push_back(ms);
    auto [helm_ms, helm_status] =
        TimeProcess({helm_bin, "--kubeconfig", kubeconfig, "list", "-A", "-o", "json", "--max", "10000"});
    if (helm_status != 0) Die("helm list failed");
    theirs.push_back(helm_ms);
  }
  auto service = std::make_shared<helm::Service>(Access(kubeconfig));
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Steady::now();
    auto releases = service->ListReleases(Context::Background(), "real", "", true);
    if (!releases) Die(releases.error().message());
    ours_inproc.push_back(Ms(Steady::now() - t0));
  }

  // The stream: a fresh handler per run, the time to the first batch and to
  // the closing message at the one subscriber.
  std::vector<double> first_batch, closing;
  for (int run = 0; run < kRuns; ++run) {
    auto server = websocket::Server::NewServer();
    auto handler = websocket::handlers::HelmHandler::NewHelmHandler(
        std::make_shared<helm::Service>(Access(kubeconfig)), server->Hub());
    auto conn = std::make_shared<TimingConnection>();
    auto t0 = Steady::now();
    auto msg = websocket::core::DecodeIncomingMessage(R"({"type":"helm","payload":{"action":"subscribe","cluster":"real"}})");
    if (!msg || !handler->HandleMessage(Context::Background(), conn, *msg)) Die("subscribe failed");
    for (;;) {
      {
        std::lock_guard lock(conn->mu);
        if (conn->closing) break;
      }
      if (Steady::now() - t0 > std::chrono::seconds(120)) Die("the stream did not close in 120 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    first_batch.push_back(Ms(*conn->first - t0));
    closing.push_back(Ms(*conn->closing - t0));
    (void)server->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  }

  double ours = Median(ours_process), anchor = Median(theirs);
  fmt::print("helm_list: {} releases x {} revisions in {} namespaces, median of {} runs\n", kReleases, kRevisions,
             kNamespaces, kRuns);
  fmt::print("helm_list: ours, whole process      {:8.1f} ms\n", ours);
  fmt::print("helm_list: ours, in-process         {:8.1f} ms\n", Median(ours_inproc));
  fmt::print("helm_list: helm list -A (anchor)    {:8.1f} ms\n", anchor);
  fmt::print("helm_list: ratio ours/helm          {:8.2f} (whole process; below 1 is faster)\n", ours / anchor);
  fmt::print("helm_list: stream, first batch      {:8.1f} ms\n", Median(first_batch));
  fmt::print("helm_list: stream, closing message  {:8.1f} ms\n", Median(closing));
  return 0;
}
