// bench_k8s_list_real: the list benchmark of bench_k8s_list against the real
// kube-apiserver (with etcd) instead of a loopback stub. bench/k8s_list_real.sh
// builds and starts the servers and passes the admin kubeconfig:
//
//   bench_k8s_list_real KUBECONFIG            creates the pods if missing,
//                                             then prints the figures
//   bench_k8s_list_real list KUBECONFIG [metadata]
//                                             one list as a whole process
//
// 10 000 pods are created through the API by our client, from 32 threads at
// once (no kubelet or scheduler: they stay Pending). Then the same list of
// every pod is timed as whole processes, spawn to exit, median of 5 runs:
// our client (full objects and metadata-only), kubectl get --raw (bytes
// only), kubectl get pods -A -o json (decodes), and curl of the same bytes
// (gzip asked for, as the others do; HTTP/2 where curl has it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "kube/rest/client.h"
#include "kube/apimachinery/errors.h"
#include "kube/clientcmd/kubeconfig.h"

// POSIX leaves this declaration to the program. Spawn reads it to hand the child a copy of our own
// environment.
extern char** environ;

namespace {

namespace json = boost::json;
using namespace halcyra;
using namespace halcyra::kube;
using Steady = std::chrono::steady_clock;

constexpr int kPods = 10000;
// Pods go round the namespaces by index, so 10 000 pods over 20 namespaces is 500 in each.
constexpr int kNamespaces = 20;
constexpr int kCreators = 32;
// Odd, so the median that Repeat picks is the time of a real run, with as many runs below it as
// above.
constexpr int kRuns = 5;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads one kB figure from the kernel's status file for this process. For "VmRSS" the line looks
// like "VmRSS:   5120 kB": the + 1 steps over the colon, atol skips the blanks and stops at " kB",
// giving 5120. A field that is not there gives 0.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return 0;
}

// Ends the process on any failure, so callers use the result unchecked. An error from loading the
// file is carried into `rest`, which lets one check report both steps.
std::shared_ptr<Client> Connect(const std::string& kubeconfig, bool unlimited) {
  auto cfg = LoadKubeconfigFile(kubeconfig);
  auto rest = cfg ? ClientConfigFor(*cfg, "") : Result<RestConfig>(std::unexpected(cfg.error()));
  if (!rest) {
    fmt::print(stderr, "{}\n", rest.error().message());
    std::exit(1);
  }
  // Creating 10 000 pods at the client's default 50 requests a second would
  // take minutes; the lists are single requests either way.
  if (unlimited) rest->qps = 0;
  auto client = Client::New(*rest);
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().message());
    std::exit(1);
  }
  return *client;
}

// A pod as a Deployment's replica is written: labels, an owner-like
// annotation, one container with ports, resources, env and probes.
json::object MakePod(int i) {
  // The app and hash both follow i % 350, so pods that share an app share a hash, 28 or 29 to each
  // pair. The suffix tells them apart: 7919 and 0xfffff have no common factor, so no two indexes
  // here give the same one. Pod 351 is svc-001-5f3c9e2a1c-a69b3. Names depend on the index alone,
  // which is what lets Populate run again over a half-filled cluster.
  std::string app = fmt::format("svc-{:03}", i % 350);
  std::string hash = fmt::format("{:010x}", 0x5f3c9e2a1bULL + i % 350);
  json::object container{
      {"name", "app"},
      {"image", fmt::format("123456789012.dkr.ecr.us-east-1.amazonaws.com/{}:v1.{}.{}", app, i % 20, i % 7)},
      {"ports", json::array{json::object{{"containerPort", 8080}, {"protocol", "TCP"}, {"name", "http"}}}},
      {"env", json::array{json::object{{"name", "APP"}, {"value", app}},
                          json::object{{"name", "POD_NAME"},
                                       {"valueFrom", json::object{{"fieldRef", json::object{{"fieldPath", "metadata.name"}}}}}}}},
      {"resources", json::object{{"limits", json::object{{"memory", "512Mi"}}},
                                 {"requests", json::object{{"cpu", "250m"}, {"memory", "256Mi"}}}}},
      {"readinessProbe", json::object{{"httpGet", json::object{{"path", "/healthz"}, {"port", 8080}}},
                                      {"periodSeconds", 10}}}};
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", json::object{{"name", fmt::format("{}-{}-{:05x}", app, hash, i * 7919 % 0xfffff)},
                                {"labels", json::object{{"app", app}, {"pod-template-hash", hash},
                                                        {"tier", i % 3 == 0 ? "frontend" : "backend"},
                                                        {"app.kubernetes.io/part-of", "shop"}}},
                                {"annotations", json::object{{"example.com/revision", std::to_string(i % 17)}}}}},
      {"spec", json::object{{"containers", json::array{container}}, {"serviceAccountName", "default"},
                            {"terminationGracePeriodSeconds", 30}}}};
}

// Takes a namespace number or a pod index alike: 1 and 4321 both give bench-01. A pod index has to
// map to the same namespace on every run, or a rerun would create the pod a second time elsewhere.
std::string Ns(int i) { return fmt::format("bench-{:02}", i % kNamespaces); }

// Makes the namespaces and pods that are not there yet; prints the rate.
void Populate(const std::string& kubeconfig) {
  auto client = Connect(kubeconfig, true);
  Context ctx = Context::Background();
  // Namespaces come first, since the API server refuses a pod whose namespace does not exist. One
  // left from an earlier run counts as made.
  for (int n = 0; n < kNamespaces; ++n) {
    auto made = client->Resource({"", "v1", "namespaces"})
                    .Create(ctx, json::object{{"apiVersion", "v1"}, {"kind", "Namespace"},
                                              {"metadata", json::object{{"name", Ns(n)}}}});
    if (!made && !IsAlreadyExists(made.error())) {
      fmt::print(stderr, "namespace: {}\n", made.error().message());
      std::exit(1);
    }
  }
  // Only the number of pods matters here, so metadata is enough. The list names no namespace and
  // so counts pods across the whole cluster.
  auto existing = client->MetadataResource({"", "v1", "pods"}).List(ctx);
  if (!existing) {
    fmt::print(stderr, "list: {}\n", existing.error().message());
    std::exit(1);
  }
  size_t have = existing->items().size();
  if (have >= static_cast<size_t>(kPods)) {
    fmt::print("{} pods are there already\n", have);
    return;
  }
  // `next` hands out the pod indexes: next++ returns the old value, so each index goes to exactly
  // one thread, and a thread stops once it draws kPods or more. When some pods exist already, all
  // indexes are still tried, and those answered "already exists" count neither as created nor as
  // failed.
  std::atomic<int> next{0}, created{0}, failed{0};
  auto start = Steady::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kCreators; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kPods; i = next++) {
        auto r = client->Resource({"", "v1", "pods"}).Namespace(Ns(i)).Create(ctx, MakePod(i));
        // Of the real failures only the first is printed, as failed++ yields 0 just once; the rest
        // show up in the total at the end.
        if (r) ++created;
        else if (!IsAlreadyExists(r.error()) && failed++ == 0) fmt::print(stderr, "create: {}\n", r.error().message());
      }
    });
  }
  // The threads hold references to this function's locals, so they must all end before it returns.
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  fmt::print("created {} pods in {:.1f} s from {} threads: {:.0f} creates/s{}\n", created.load(), secs, kCreators,
             created / secs, failed ? fmt::format(" ({} FAILED)", failed.load()) : "");
}

// Child mode: one list, printing "items peak_kb_over_baseline".
int RunList(const std::string& kubeconfig, bool metadata) {
  // Taken before the client exists, so the printed peak includes connecting as well as the list
  // itself. With 8 000 kB here and a high-water mark of 50 000 kB, the line reads "10000 42000".
  long baseline = StatusKb("VmRSS");
  auto client = Connect(kubeconfig, false);
  GroupVersionResource gvr{"", "v1", "pods"};
  auto resource = metadata ? client->MetadataResource(gvr) : client->Resource(gvr);
  auto list = resource.List(Context::Background());
  if (!list) {
    fmt::print(stderr, "{}\n", list.error().message());
    return 1;
  }
  fmt::print("{} {}\n", list->items().size(), StatusKb("VmHWM") - baseline);
  // _exit does not flush stdio, and output to a file is buffered, so without this the parent would
  // read an empty result.
  std::fflush(stdout);
  _exit(0);  // the list is not freed: a process that exits does not
}

// A status of -1 means the child did not start or was ended by a signal; otherwise it is the exit
// code.
struct ChildResult {
  double ms = 0;
  int status = -1;
  std::string out;
};

// Runs one child to its end. Its output goes to a file, not a pipe, so a child that prints a whole
// list cannot block on a full pipe while we only wait. The file name depends on our pid alone, so
// calls must not overlap.
ChildResult Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  std::string out_path = fmt::format("/tmp/bench_k8s_list_real.{}.out", getpid());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  // Pointers are taken only once env_store is complete: a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  ChildResult r;
  auto start = Steady::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Read before the output file is, so the figure covers spawn to exit and nothing of our own
  // work.
  r.ms = Ms(Steady::now() - start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  std::filesystem::remove(out_path);
  return r;
}

struct Timed {
  double ms = 0;
  std::string last_out;
  bool ok = true;
};

// A failed run clears `ok` but its time still enters the median, so callers have to show `ok`
// beside the figure. Sorted times of 410, 420, 430, 500 and 900 ms give times[2], 430: one slow
// run does not shift it.
Timed Repeat(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<double> times;
  Timed t;
  for (int i = 0; i < kRuns; ++i) {
    auto r = Spawn(argv, env);
    if (r.status != 0) t.ok = false;
    times.push_back(r.ms);
    t.last_out = r.out;
  }
  std::sort(times.begin(), times.end());
  t.ms = times[times.size() / 2];
  return t;
}

int RunAll(const std::string& self, const std::string& kubeconfig) {
  Populate(kubeconfig);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_k8s_list_real.{}", getpid());
  std::filesystem::create_directories(dir);
  std::vector<std::string> kenv = {"HOME=" + dir.string(), "KUBECONFIG=" + kubeconfig};
  // Asks for the client version only, which needs no server. If kubectl is not installed the
  // status is -1 and its rows are left out.
  bool have_kubectl = Spawn({"kubectl", "version", "--client"}).status == 0;

  // The bytes of the list, and curl's figure for them (the token goes in a
  // header file, not on the command line).
  auto client = Connect(kubeconfig, false);
  auto raw = client->DoRaw(Context::Background(), {.path = "/api/v1/pods"});
  if (!raw || raw->status != 200) {
    fmt::print(stderr, "list failed\n");
    return 1;
  }
  auto meta_raw = client->DoRaw(Context::Background(), {.path = "/api/v1/pods", .accept = std::string(kAcceptMetadataList)});
  // If this second fetch fails, the heading shows 0.0 MB and the run goes on; only the full list
  // is required.
  size_t meta_bytes = meta_raw ? meta_raw->body.size() : 0;
  const RestConfig& rc = client->config();
  std::string ca = (dir / "ca.crt").string();
  std::ofstream(ca) << rc.ca_data;
  std::string header = (dir / "auth.header").string();
  {
    // The inner block closes the stream, so the header is on disk before curl reads it.
    std::ofstream h(header);
    h << "Authorization: Bearer " << rc.bearer_token << "\n";
  }
  std::filesystem::permissions(header, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  fmt::print("\n== list of {} pods from the real kube-apiserver ({:.1f} MB JSON, {:.0f} bytes a pod; metadata-only "
             "{:.1f} MB)\n",
             kPods, raw->body.size() / 1e6, double(raw->body.size()) / kPods, meta_bytes / 1e6);
  for (bool metadata : {false, true}) {
    std::vector<std::string> ours = {self, "list", kubeconfig};
    if (metadata) ours.push_back("metadata");
    Timed mine = Repeat(ours);
    long items = 0, peak_kb = 0;
    // Parses the line RunList prints. Both values stay 0 if the child printed nothing.
    std::sscanf(mine.last_out.c_str(), "%ld %ld", &items, &peak_kb);
    std::string label = metadata ? "metadata-only" : "full objects";
    // --compressed: gzip, as our client and kubectl ask for it.
    std::vector<std::string> curl = {"curl", "-s", "--compressed", "--cacert", ca, "-H", "@" + header,
                                     "-o", (dir / "body").string()};
    // The same Accept value as the metadata fetch above, so curl downloads the short form too.
    if (metadata) curl.insert(curl.end(), {"-H", std::string("Accept: ") + std::string(kAcceptMetadataList)});
    curl.push_back(rc.host + "/api/v1/pods");
    Timed fetch = Repeat(curl);
    fmt::print("{:<14} our client (process): {:8.1f} ms  ({} items{}), peak memory {:.1f} MB\n", label, mine.ms, items,
               mine.ok ? "" : ", FAILED", peak_kb / 1024.0);
    // The ratios run in opposite directions. Ours at 300 ms and curl at 200 gives ours/curl =
    // 1.50, so we are slower; kubectl at 900 ms gives kubectl/ours = 3.00x, so we are faster.
    fmt::print("{:<14} curl of the same bytes: {:8.1f} ms   ours/curl = {:.2f}{}\n", "", fetch.ms, mine.ms / fetch.ms,
               fetch.ok ? "" : " (curl FAILED)");
    if (have_kubectl && !metadata) {
      Timed kubectl = Repeat({"kubectl", "get", "--raw", "/api/v1/pods", "--cache-dir", (dir / "cache").string()}, kenv);
      fmt::print("{:<14} kubectl get --raw (bytes only, no decoding): {:8.1f} ms   kubectl/ours = {:.2f}x{}\n", "",
                 kubectl.ms, kubectl.ms / mine.ms, kubectl.ok ? "" : " (FAILED)");
      // The cache folder outlives each process, so what one run stores there the next can reuse,
      // and it goes with `dir` at the end.
      Timed decoded = Repeat({"kubectl", "get", "pods", "-A", "-o", "json", "--cache-dir", (dir / "cache").string()}, kenv);
      fmt::print("{:<14} kubectl get pods -A -o json (decodes): {:8.1f} ms   kubectl/ours = {:.2f}x{}\n", "", decoded.ms,
                 decoded.ms / mine.ms, decoded.ok ? "" : " (FAILED)");
    }
  }
  // Also removes the header file that holds the token.
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Checked before the argument count, because RunAll starts this same program with "list". Any
  // third word other than "metadata" gives the full list.
  if (args.size() >= 2 && args[0] == "list") return RunList(args[1], args.size() > 2 && args[2] == "metadata");
  if (args.size() != 1) {
    fmt::print(stderr, "usage: {} KUBECONFIG   (bench/k8s_list_real.sh starts the servers)\n", argv[0]);
    return 2;
  }
  // The resolved absolute path lets the children start however this program was called, since a
  // name with a slash is not looked up in PATH.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  return RunAll(self, args[0]);
}
