// bench_argo_topology: the Argo CD topology route, uncached, for an
// application of 200 resources over 2 000 live objects on the real
// kube-apiserver, beside kubectl reading the same objects in the same run:
//   kubectl get deploy,rs,pod,svc,endpoints,cronjob,job -n NS -o json
// bench/argo_topology.sh builds and starts the servers and passes the admin
// kubeconfig (context "real").
//
// The objects: 67 Deployments (one ReplicaSet of 3 Pods each), 67 Services
// (each with its Endpoints) and 66 CronJobs (2 Jobs of one Pod each) are the
// application's 200 resources; Pods without owners fill the namespace up to
// 2 000 objects. Both sides run 7 times; the medians are printed with their
// ratio (the route is timed in this process, kubectl as a whole process from
// spawn to exit).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/handler.h"
#include "cache/cache.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "k8s/cluster_client.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/rest/client.h"
#include "runtime/worker_pool.h"

// Measures one HTTP route inside this process against a kubectl child process that reads the same
// namespace. main builds a client from the kubeconfig, registers the Application type, lets
// Populate fill the namespace, and stores Populate's resource list as the Application's status. It
// then mounts the handler's routes on an engine and calls Serve directly, so no client socket is
// involved. The runs alternate between that route and SpawnMs, and the route's cache entry is
// deleted before each of its runs. Failures in setup, in a run or in kubectl mostly end the
// process through Die.
extern char** environ;

namespace {

namespace json = boost::json;
using namespace halcyra;
using Steady = std::chrono::steady_clock;

// The fixtures, the route's path, the cache key and kubectl's -n argument share this name.
// Populate takes the namespace's presence as the sign that the objects exist, so a change to the
// counts below takes effect once the namespace has been deleted.
constexpr const char* kNs = "argo-bench";
// These add up to the 200 resources listed in the Application: 67 + 67 + 66. The children that
// Populate makes for them are not in that list.
constexpr int kDeploymentCount = 67, kServiceCount = 67, kCronJobCount = 66;
constexpr int kObjects = 2000;
constexpr int kRuns = 7;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's run order survives the sort. With 7 runs the result is index 3,
// the true middle. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Being noreturn lets callers go on to use a result after their check without another branch. It
// uses exit status 1, which a calling script can test.
[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "argo_topology: {}\n", what);
  std::exit(1);
}

// The uid alone decides whether an owner reference is written; a kind or name without one is
// ignored. The app label repeats the object's name, which is what the Deployment and ReplicaSet
// selectors rely on when their pod templates are built from the same name.
json::object Meta(const std::string& name, const std::string& owner_kind = "", const std::string& owner_name = "",
                  const std::string& owner_uid = "", const std::string& owner_api = "apps/v1") {
  json::object m{{"name", name}, {"namespace", kNs}, {"labels", json::object{{"app", name}}}};
  if (!owner_uid.empty()) {
    m["ownerReferences"] = json::array{json::object{
        {"apiVersion", owner_api}, {"kind", owner_kind}, {"name", owner_name}, {"uid", owner_uid}}};
  }
  return m;
}

// Kubernetes defaults restartPolicy to Always, which it rejects in a Job's template, so job
// templates must set it explicitly.
json::object PodTemplate(const std::string& app, bool job = false) {
  json::object spec{{"containers", json::array{json::object{{"name", "c"}, {"image", "busybox"}}}}};
  if (job) spec["restartPolicy"] = "Never";
  return json::object{{"metadata", json::object{{"labels", json::object{{"app", app}}}}}, {"spec", spec}};
}

// Creates objects in the benchmark namespace and counts the successes. One Maker is shared by the
// parallel loops, hence the atomic counter; the count later decides how many filler Pods are
// needed.
class Maker {
 public:
  explicit Maker(std::shared_ptr<kube::Client> c) : client_(std::move(c)) {}
  std::string Create(const kube::GroupVersionResource& gvr, json::object obj) {
    auto r = client_->Resource(gvr).Namespace(kNs).Create(Context::Background(), obj);
    if (!r) Die("create " + gvr.resource + ": " + r.error().message());
    ++made_;
    // The apiserver assigns the uid, so it is known only from the reply. Children need it for
    // their owner references, which forces parents to be created first.
    return std::string(r->at("metadata").at("uid").as_string());
  }
  int made() const { return made_.load(); }

 private:
  std::shared_ptr<kube::Client> client_;
  std::atomic<int> made_{0};
};

// Borrows the spec from PodTemplate, so standalone Pods and templated ones run the same container.
// The default api value suits ReplicaSet owners; Pods of a Job must pass batch/v1.
json::object Pod(const std::string& name, const std::string& owner_kind = "", const std::string& owner = "",
                 const std::string& uid = "", const std::string& api = "apps/v1") {
  return json::object{{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", Meta(name, owner_kind, owner, uid, api)},
                      {"spec", PodTemplate(name).at("spec")}};
}

// Creates the objects unless the namespace is there already; returns the
// application's resources.
json::array Populate(std::shared_ptr<kube::Client> client) {
  using namespace kube::resources;
  // The list is built before the namespace check, so a repeated run that creates nothing still
  // returns the same 200 entries. The names must match those given to the objects further down.
  json::array resources;
  for (int i = 0; i < kDeploymentCount; ++i) {
    resources.push_back(json::object{{"group", "apps"}, {"version", "v1"}, {"kind", "Deployment"}, {"namespace", kNs},
                                     {"name", fmt::format("web-{}", i)}, {"status", "Synced"}});
  }
  for (int i = 0; i < kServiceCount; ++i) {
    resources.push_back(json::object{{"group", ""}, {"version", "v1"}, {"kind", "Service"}, {"namespace", kNs},
                                     {"name", fmt::format("svc-{}", i)}, {"status", "Synced"}});
  }
  for (int i = 0; i < kCronJobCount; ++i) {
    resources.push_back(json::object{{"group", "batch"}, {"version", "v1"}, {"kind", "CronJob"}, {"namespace", kNs},
                                     {"name", fmt::format("cron-{}", i)}, {"status", "Synced"}});
  }
  // A successful Get ends the function here and the existing objects are reused, which spares
  // later runs some 2 000 create calls.
  if (kube::TypedClient(client).Namespaces().Get(Context::Background(), kNs)) return resources;
  if (!kube::TypedClient(client).Namespaces().Create(
          Context::Background(), json::object{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}})) {
    Die("cannot create the namespace");
  }
  Maker m(client);
  (void)ParallelForIndex(Context::Background(), kDeploymentCount, 16, [&](size_t i) {
    std::string name = fmt::format("web-{}", i);
    // Each index builds one whole chain in order, Deployment, ReplicaSet, Pods, because each level
    // needs the uid returned by the one above. Separate chains share no objects and can run side
    // by side.
    std::string d = m.Create(kube::resources::kDeployments,
                             json::object{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", Meta(name)},
                                          {"spec", json::object{{"replicas", 3},
                                                                {"selector", {{"matchLabels", {{"app", name}}}}},
                                                                {"template", PodTemplate(name)}}}});
    std::string rs_name = name + "-rs";
    // The ReplicaSet is made here by hand with the Deployment's uid as owner, and its selector
    // repeats the Deployment's app label rather than its own name.
    std::string rs = m.Create(kReplicaSets, json::object{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"},
                                                         {"metadata", Meta(rs_name, "Deployment", name, d)},
                                                         {"spec", json::object{{"replicas", 3},
                                                                               {"selector", {{"matchLabels", {{"app", name}}}}},
                                                                               {"template", PodTemplate(name)}}}});
    // Three Pods match the replicas value of 3 above. For i = 4 they are named web-4-rs-0 to
    // web-4-rs-2.
    for (int p = 0; p < 3; ++p) m.Create(kPods, Pod(fmt::format("{}-{}", rs_name, p), "ReplicaSet", rs_name, rs));
  });
  (void)ParallelForIndex(Context::Background(), kServiceCount, 16, [&](size_t i) {
    std::string name = fmt::format("svc-{}", i);
    m.Create(kServices, json::object{{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", Meta(name)},
                                     {"spec", json::object{{"ports", json::array{json::object{{"port", 80}}}}}}});
    // Kubernetes pairs Endpoints with a Service by equal name and namespace, so this must reuse
    // the Service's name. It has no owner reference.
    m.Create(kEndpoints, json::object{{"apiVersion", "v1"}, {"kind", "Endpoints"}, {"metadata", Meta(name)}});
  });
  (void)ParallelForIndex(Context::Background(), kCronJobCount, 16, [&](size_t i) {
    std::string name = fmt::format("cron-{}", i);
    // The CronJob's jobTemplate and the two Jobs below use this same spec, so the Jobs look like
    // ones the CronJob would have started.
    json::object job_spec{{"template", PodTemplate(name, true)}};
    std::string cj = m.Create(kCronJobs, json::object{{"apiVersion", "batch/v1"}, {"kind", "CronJob"}, {"metadata", Meta(name)},
                                                      {"spec", json::object{{"schedule", "0 0 * * *"},
                                                                            {"jobTemplate", {{"spec", job_spec}}}}}});
    for (int j = 0; j < 2; ++j) {
      std::string job_name = fmt::format("{}-{}", name, j);
      // CronJob owners live in batch/v1, so the default apps/v1 of Meta has to be overridden here,
      // as it is for the Job's Pod.
      std::string job = m.Create(kJobs, json::object{{"apiVersion", "batch/v1"}, {"kind", "Job"},
                                                     {"metadata", Meta(job_name, "CronJob", name, cj, "batch/v1")},
                                                     {"spec", job_spec}});
      m.Create(kPods, Pod(job_name + "-pod", "Job", job_name, job, "batch/v1"));
    }
  });
  // Must come after the three loops, since it reads their total. They make 67 x 5 + 67 x 2 + 66 x
  // 5 = 799 objects, which leaves 1201 filler Pods. Raising the counts above 2 000 objects would
  // make this negative, and the cast below would turn it into a huge number.
  int fill = kObjects - m.made();
  (void)ParallelForIndex(Context::Background(), static_cast<size_t>(fill), 32,
                         [&](size_t i) { m.Create(kPods, Pod(fmt::format("filler-{}", i))); });
  fmt::print("argo_topology: made {} objects in {}\n", m.made(), kNs);
  return resources;
}

// Runs a command to its end and returns its wall time in milliseconds, with the size of its
// standard output in out_bytes. A command that cannot start or exits with a nonzero status ends
// the benchmark, so a failed run is not counted as a fast one.
double SpawnMs(const std::vector<std::string>& argv, size_t* out_bytes) {
  std::string out_path = fmt::format("/tmp/bench_argo_topology.{}.out", getpid());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to a file instead of a pipe, so the child can write megabytes of JSON without
  // waiting for this process to read. The pid in the name keeps concurrent benchmarks apart, and
  // truncation stops an older file from adding to the size.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // posix_spawn wants mutable pointers but does not write through them. They point into argv's
  // strings, which outlive the call, and the list must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Steady::now();
  pid_t pid = 0;
  // The p variant looks the program up in PATH, so a bare name such as kubectl works. It returns
  // an error number directly rather than setting errno.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) Die("cannot run " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Taken right after waitpid, so removing the file and reading its size stay outside the measured
  // time.
  double ms = Ms(Steady::now() - start);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(argv[0] + " failed");
  *out_bytes = std::filesystem::file_size(out_path);
  std::filesystem::remove(out_path);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: bench_argo_topology KUBECONFIG");
  std::string kubeconfig = argv[1];
  auto cfg = kube::LoadKubeconfigFile(kubeconfig);
  // Both branches have the same Result type, so a load error is carried along and the single check
  // below reports either failure.
  auto rest = cfg ? kube::ClientConfigFor(*cfg, "") : Result<kube::RestConfig>(std::unexpected(cfg.error()));
  if (!rest) Die(rest.error().message());
  rest->qps = 0;
  auto client = kube::Client::New(*rest);
  if (!client) Die(client.error().message());

  // The Application's type and the Application, made by us.
  json::object crd{{"apiVersion", "apiextensions.k8s.io/v1"}, {"kind", "CustomResourceDefinition"},
                   {"metadata", {{"name", "applications.argoproj.io"}}},
                   {"spec", {{"group", "argoproj.io"}, {"scope", "Namespaced"},
                             {"names", {{"plural", "applications"}, {"singular", "application"}, {"kind", "Application"}}},
                             {"versions", json::array{json::object{
                                              {"name", "v1alpha1"}, {"served", true}, {"storage", true},
                                              {"schema", {{"openAPIV3Schema", {{"type", "object"},
                                                                                {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};
  (void)(*client)->Resource(kube::resources::kCustomResourceDefinitions).Create(Context::Background(), crd);
  json::array resources = Populate(*client);
  // The type declares no status subresource, so the apiserver keeps the status sent in a plain
  // create. Its schema preserves unknown fields; without that, spec and status would be pruned.
  json::object app{{"apiVersion", "argoproj.io/v1alpha1"}, {"kind", "Application"},
                   {"metadata", {{"name", "bench"}, {"namespace", kNs}}},
                   {"spec", {{"destination", {{"server", "https://kubernetes.default.svc"}, {"namespace", kNs}}}}},
                   {"status", {{"resources", resources}}}};
  auto apps = (*client)->Resource({"argoproj.io", "v1alpha1", "applications"}).Namespace(kNs);
  // Ends as soon as the Application exists, whether from an earlier run or from this Create. The
  // bound is 100 tries with 100 ms between them, about 10 seconds of sleeping.
  for (int i = 0; i < 100 && !apps.Get(Context::Background(), "bench"); ++i) {
    if (apps.Create(Context::Background(), app)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the new type is not served yet
  }

  std::string home = fmt::format("/tmp/bench_argo_topology.{}", getpid());
  std::filesystem::create_directories(home);
  k8s::ClusterClient::Options opts;
  opts.home = home;
  opts.kubeconfig_env = kubeconfig;
  auto access = k8s::ClusterClient::NewClient(std::move(opts));
  // Entries live for five minutes by default, far longer than one pass of the loop, which is why
  // the route lambda has to delete its entry itself.
  auto cache = cache::New(std::chrono::minutes(5), cache::Duration(0));
  auto handler = api::Handler::FromParts({.k8s = access, .cache = cache});
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1"));
  std::string target = fmt::format("/api/v1/cluster/argo/applications/{}/bench/topology?cluster=real", kNs);

  // Runs the route once and returns its time and body size. The deleted key must stay the same as
  // the one the handler stores under, or later calls would time a cache hit.
  auto route = [&] {
    cache->Delete(fmt::format("argo-topology:real:{}:bench", kNs));
    http::RequestContext rc("GET", target, {}, "", "127.0.0.1:50000", Context::Background());
    // The request is built before the clock starts and the status is checked after it stops, so
    // the time covers Serve alone.
    auto start = Steady::now();
    engine.Serve(rc);
    double ms = Ms(Steady::now() - start);
    if (rc.status() != 200) Die(fmt::format("topology answered {}: {}", rc.status(), rc.response_body().substr(0, 300)));
    return std::pair(ms, rc.response_body().size());
  };
  auto warm = route();  // clients and connections made once, as in the running backend
  std::vector<double> ours, theirs;
  size_t our_bytes = warm.second, their_bytes = 0;
  // The two sides take turns, so a slow spell of the machine or the apiserver falls on both rather
  // than on one.
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(route().first);
    theirs.push_back(SpawnMs({"kubectl", "--kubeconfig", kubeconfig, "get", "deploy,rs,pod,svc,endpoints,cronjob,job",
                              "-n", kNs, "-o", "json"},
                             &their_bytes));
  }
  double o = Median(ours), t = Median(theirs);
  fmt::print("argo_topology: application of {} resources over {} live objects, median of {} runs\n",
             resources.size(), kObjects, kRuns);
  fmt::print("argo_topology: ours   topology route, uncached     {:8.1f} ms  ({} bytes)\n", o, our_bytes);
  fmt::print("argo_topology: anchor kubectl get ... -o json      {:8.1f} ms  ({} bytes)\n", t, their_bytes);
  // Below 1 the route is faster: 300 ms against 250 ms prints 1.20. The target is only printed and
  // does not affect the exit status.
  fmt::print("argo_topology: ratio ours/anchor {:.2f} (target: at most 1.5)\n", o / t);
  // The temporary home goes, but the namespace and the Application stay in the cluster for the
  // next run to reuse.
  std::filesystem::remove_all(home);
  return 0;
}
