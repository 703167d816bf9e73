// bench_yaml_create: a 1000-document YAML create through our route beside
// `kubectl create -f` of the same documents, on the same API server, in one
// run. Both are timed as whole processes from spawn to exit: ours is curl
// posting the file to the backend's POST /api/v1/cluster/resources (the
// backend already running, its client to the cluster warm), theirs is
// kubectl with its discovery cache warm. Each side creates its own copy of
// the documents in a namespace of its own per run (first document), so
// every run creates 1000 new objects; the figure is the median of the runs.
//
// The backend's client to a cluster keeps the fixed client-side limit of 50
// requests a second (bursts of 100), so 1000 creates take at least 18 s
// whatever the route does; kubectl sends as fast as the server answers. A
// third figure shows the route itself: the same handler in this process
// over a client of the same configuration with that limit lifted.
//
// The API server is the fake-apiserver program of this build folder
// (FAKE_APISERVER overrides); the backend is HALCYRA_BINARY.
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../tests/support/backend_process.h"
#include "api/handler.h"
#include "common/process.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "k8s/cluster_client.h"
#include "kube/rest/client.h"

namespace {

using namespace halcyra;
using halcyra::testing::BackendProcess;
using Steady = std::chrono::steady_clock;

constexpr int kDocuments = 1000;
constexpr int kRuns = 3;

// One namespace and 999 objects in it, of four kinds.
std::string Documents(const std::string& ns) {
  std::string out = fmt::format("apiVersion: v1\nkind: Namespace\nmetadata:\n  name: {}\n", ns);
  for (int i = 1; i < kDocuments; ++i) {
    out += "---\n";
    switch (i % 4) {
      case 0:
        out += fmt::format(
            "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings-{0}\n  namespace: {1}\n  labels:\n"
            "    app: shop\n    tier: \"{2}\"\ndata:\n  LOG_LEVEL: info\n  RETRIES: \"3\"\n  config.yaml: |\n"
            "    server:\n      port: 8080\n      timeout: 30s\n",
            i, ns, i % 3);
        break;
      case 1:
        out += fmt::format(
            "apiVersion: v1\nkind: Secret\nmetadata:\n  name: token-{0}\n  namespace: {1}\ntype: Opaque\n"
            "data:\n  token: c2VjcmV0LXRva2VuLXZhbHVl\n  user: YWRtaW4=\n",
            i, ns);
        break;
      case 2:
        out += fmt::format(
            "apiVersion: v1\nkind: Service\nmetadata:\n  name: svc-{0}\n  namespace: {1}\nspec:\n  selector:\n"
            "    app: svc-{0}\n  ports:\n  - name: http\n    port: 80\n    targetPort: 8080\n",
            i, ns);
        break;
      default:
        out += fmt::format(
            "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: sa-{0}\n  namespace: {1}\n"
            "  annotations:\n    owner: team-{2}\n",
            i, ns, i % 7);
        break;
    }
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a program to its end; the wall time in ms, or a negative number
// (after printing why) when it failed.
double TimedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& expect_in_stdout) {
  ProcessOptions opts;
  opts.argv = argv;
  opts.env = env;
  auto start = Steady::now();
  auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(5)), opts);
  double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  if (!r || !r->Success() || r->stdout_data.find(expect_in_stdout) == std::string::npos) {
    fmt::print("  {} failed: {}{}\n", argv[0], r ? r->stderr_data : r.error().message(),
               r ? r->stdout_data.substr(0, 300) : "");
    return -1;
  }
  return ms;
}

// Creates through one client of its own (no client-side limit); every
// other operation is the default one.
class UnlimitedCreates : public k8s::Interface {
 public:
  explicit UnlimitedCreates(std::shared_ptr<kube::Client> client) : client_(std::move(client)) {}
  Result<k8s::ClusterStatus> GetClusterStatus(const Context&, const std::string&) override { return Fail("unused"); }
  Result<std::vector<k8s::ClusterInfo>> ListClusters() override { return Fail("unused"); }
  Result<boost::json::value> CreateResource(const Context& ctx, const std::string&,
                                            const kube::GroupVersionResource& gvr, const std::string& ns,
                                            const std::string&, const boost::json::value& obj) override {
    kube::ResourceClient resource = client_->Resource(gvr);
    return (ns.empty() ? resource : resource.Namespace(ns)).Create(ctx, obj);
  }

 private:
  std::shared_ptr<kube::Client> client_;
};

// The route in this process over a client without the limit; ms, or -1.
double InProcessUnlimited(const std::string& home, const std::string& file_text) {
  k8s::ClusterClient::Options opts;
  opts.home = home;
  opts.kubeconfig_env = "";
  auto access = k8s::ClusterClient::NewClient(std::move(opts));
  auto base = access->GetClientAndConfig("fake");
  if (!base) return -1;
  kube::RestConfig config = *base->config;
  config.qps = 0;  // no client-side limit
  auto client = kube::Client::New(config);
  if (!client) return -1;
  auto handler = api::Handler::FromParts({.k8s = std::make_shared<UnlimitedCreates>(*client)});
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1"));
  auto start = Steady::now();
  http::RequestContext rc("POST", "/api/v1/cluster/resources?cluster=fake", {}, file_text, "127.0.0.1:50000",
                          Context::Background());
  engine.Serve(rc);
  double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  if (rc.status() != 201) {
    fmt::print("  in-process create failed: {} {}\n", rc.status(), rc.response_body().substr(0, 300));
    return -1;
  }
  return ms;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string fake_program = std::getenv("FAKE_APISERVER") ? std::getenv("FAKE_APISERVER")
                             : (fs::path(HALCYRA_BINARY).parent_path() / "fake-apiserver").string();
  auto kubectl = LookPath("kubectl");
  auto curl = LookPath("curl");
  if (!kubectl || !curl || access(fake_program.c_str(), X_OK) != 0) {
    fmt::print("yaml_create: skipped (needs kubectl, curl and {})\n", fake_program);
    return 0;
  }
  halcyra::testing::TempHome home;
  fs::create_directories(home.path() + "/.kube");
  const std::string kubeconfig = home.path() + "/.kube/config";

  BackendProcess fake({.program = fake_program, .args = {"--kubeconfig-out", kubeconfig}, .pipe_stdin = false});
  if (!fake.Start() || !fake.FirstLine()) {
    fmt::print("yaml_create: the fake API server did not start: {}\n", fake.Stderr());
    return 1;
  }
  BackendProcess backend({.program = HALCYRA_BINARY, .env = {{"HOME", home.path()}, {"PORT", "0"}, {"KUBECONFIG", ""}}});
  auto port_line = backend.Start() ? backend.FirstLine() : std::nullopt;
  int port = port_line ? BackendProcess::ParsePortLine(*port_line) : 0;
  if (port == 0) {
    fmt::print("yaml_create: the backend did not start: {}\n", backend.Stderr());
    return 1;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/cluster/resources?cluster=fake", port);
  const char* path_env = std::getenv("PATH");
  const std::vector<std::string> env{"HOME=" + home.path(), "KUBECONFIG=" + kubeconfig,
                                     "KUBECACHEDIR=" + home.path() + "/kcache",
                                     std::string("PATH=") + (path_env ? path_env : "/usr/bin:/bin")};
  auto ours = [&](const std::string& file) {
    return TimedRun({*curl, "-sS", "--fail-with-body", "-X", "POST", "-H", "Content-Type: application/yaml",
                     "--data-binary", "@" + file, url},
                    env, "\"count\":");
  };
  auto theirs = [&](const std::string& file) {
    return TimedRun({*kubectl, "create", "-f", file}, env, " created");
  };

  // Warm both: our backend's client to the cluster, kubectl's discovery cache.
  std::ofstream(home.path() + "/warm.yaml") << "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: warm-ours\n---\n"
                                               "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: w\n"
                                               "  namespace: warm-ours\n";
  std::ofstream(home.path() + "/warm-k.yaml") << "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: warm-kubectl\n";
  if (ours(home.path() + "/warm.yaml") < 0 || theirs(home.path() + "/warm-k.yaml") < 0) return 1;

  std::vector<double> our_ms, their_ms, unlimited_ms;
  size_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::string a = fmt::format("{}/ours-{}.yaml", home.path(), run), b = fmt::format("{}/kubectl-{}.yaml", home.path(), run);
    std::string text_a = Documents(fmt::format("ours-{}", run)), text_b = Documents(fmt::format("kubectl-{}", run));
    bytes = text_a.size();
    std::ofstream(a) << text_a;
    std::ofstream(b) << text_b;
    double x = ours(a), y = theirs(b);
    double z = InProcessUnlimited(home.path(), Documents(fmt::format("unlimited-{}", run)));
    if (x < 0 || y < 0 || z < 0) return 1;
    our_ms.push_back(x);
    their_ms.push_back(y);
    unlimited_ms.push_back(z);
    fmt::print("  run {}: ours {:.1f} ms, kubectl {:.1f} ms, route without the client limit {:.1f} ms\n", run + 1, x,
               y, z);
  }
  double x = Median(our_ms), y = Median(their_ms), z = Median(unlimited_ms);
  fmt::print("== {}-document YAML create ({} KiB), median of {} runs\n", kDocuments, bytes / 1024, kRuns);
  fmt::print("ours   (POST /api/v1/cluster/resources, curl)  {:8.1f} ms  ({:.0f} objects/s)\n", x, kDocuments * 1000 / x);
  fmt::print("kubectl create -f                              {:8.1f} ms  ({:.0f} objects/s)\n", y, kDocuments * 1000 / y);
  fmt::print("ratio ours / kubectl                           {:8.2f}  (target: at most 1; bound by the 50/s client limit)\n",
             x / y);
  fmt::print("route in process, client limit lifted          {:8.1f} ms  ({:.0f} objects/s), ratio to kubectl {:.2f}\n",
             z, kDocuments * 1000 / z, z / y);
  backend.Signal(SIGTERM);
  backend.Wait();
  fake.Signal(SIGTERM);
  fake.Wait();
  return 0;
}
