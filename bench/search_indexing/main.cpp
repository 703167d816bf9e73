// bench_search_indexing: one listing run of the search service over a fake
// cluster of 50,000 objects in 20 types, each API request 20 ms late, beside
// the run's own floor (its page requests one after the other at the
// latency, its 25 ms pauses before each type and the token bucket's pace)
// and beside kubectl get of the same types (--chunk-size=500 -o name) on the
// same server; then an unchanged second run, which must write no document
// and no row. Before the first run every type is listed once outside the
// timing, so that the fake has rendered each object's text (a server-side
// cost the floor leaves out) and the connection is open.
//
//   bench_search_indexing [objects] [latency_ms]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/clock.h"
#include "common/process.h"
#include "db/database.h"
#include "fake_apiserver.h"
#include "k8s/cluster_client.h"
#include "search/service.h"

namespace {

using namespace halcyra;
namespace json = boost::json;
using Steady = std::chrono::steady_clock;

struct TypeSpec {
  const char* api_version;
  const char* kind;
  const char* group;
  const char* resource;
};

// Twenty namespaced types: the nine listed again after 30 s and eleven more.
constexpr TypeSpec kTypes[] = {
    {"v1", "Pod", "", "pods"},
    {"apps/v1", "Deployment", "apps", "deployments"},
    {"apps/v1", "ReplicaSet", "apps", "replicasets"},
    {"batch/v1", "Job", "batch", "jobs"},
    {"v1", "ConfigMap", "", "configmaps"},
    {"v1", "Secret", "", "secrets"},
    {"v1", "Service", "", "services"},
    {"v1", "Endpoints", "", "endpoints"},
    {"discovery.k8s.io/v1", "EndpointSlice", "discovery.k8s.io", "endpointslices"},
    {"v1", "ServiceAccount", "", "serviceaccounts"},
    {"v1", "PersistentVolumeClaim", "", "persistentvolumeclaims"},
    {"v1", "PodTemplate", "", "podtemplates"},
    {"v1", "ReplicationController", "", "replicationcontrollers"},
    {"v1", "ResourceQuota", "", "resourcequotas"},
    {"v1", "LimitRange", "", "limitranges"},
    {"apps/v1", "StatefulSet", "apps", "statefulsets"},
    {"apps/v1", "DaemonSet", "apps", "daemonsets"},
    {"apps/v1", "ControllerRevision", "apps", "controllerrevisions"},
    {"batch/v1", "CronJob", "batch", "cronjobs"},
    {"rbac.authorization.k8s.io/v1", "Role", "rbac.authorization.k8s.io", "roles"},
};
constexpr int kTypeCount = static_cast<int>(std::size(kTypes));

// "apps/v1" -> "v1"; "v1" stays.
std::string VersionOf(const TypeSpec& t) {
  const std::string gv = t.api_version;
  const auto slash = gv.find('/');
  return slash == std::string::npos ? gv : gv.substr(slash + 1);
}

// The fake's cluster access with discovery narrowed to the twenty types.
class TwentyTypes : public k8s::Interface {
 public:
  explicit TwentyTypes(std::shared_ptr<k8s::ClusterClient> real) : real_(std::move(real)) {}
  Result<k8s::ClusterStatus> GetClusterStatus(const Context& ctx, const std::string& cluster) override {
    return real_->GetClusterStatus(ctx, cluster);
  }
  Result<std::vector<k8s::ClusterInfo>> ListClusters() override { return real_->ListClusters(); }
  Result<kube::MetadataClient> GetBulkMetadataClient(const std::string& cluster) override {
    return real_->GetBulkMetadataClient(cluster);
  }
  std::string GetResourceName(const std::string& cluster, const std::string& group, const std::string& version,
                              const std::string& kind) override {
    return real_->GetResourceName(cluster, group, version, kind);
  }
  Result<json::value> ListAPIResources(const std::string&) override {
    json::array out;
    for (const auto& t : kTypes) {
      out.push_back(json::object{{"name", t.resource},
                                 {"kind", t.kind},
                                 {"group", t.group},
                                 {"version", VersionOf(t)},
                                 {"namespaced", true},
                                 {"verbs", json::array{"get", "list", "watch"}}});
    }
    return json::value(std::move(out));
  }

 private:
  std::shared_ptr<k8s::ClusterClient> real_;
};

// A fake clock that follows the steady clock (so that pauses and the bucket
// take real time) and can be moved ahead at once.
class FollowingClock {
 public:
  FollowingClock() : thread_([this] {
    auto last = Steady::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const auto now = Steady::now();
      clock.Advance(now - last);
      last = now;
    }
  }) {}
  ~FollowingClock() {
    stop_ = true;
    thread_.join();
  }
  FakeClock clock;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-search-indexing-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The run's floor: each type's pause, then its pages one after the other,
// each waiting for its token (100 a second, burst 25) and taking the latency.
double FloorMs(const std::vector<int>& pages_per_type, double latency_ms, double qps, double burst) {
  double t = 0, tokens = burst, last = 0;
  for (int pages : pages_per_type) {
    t += std::chrono::duration<double, std::milli>(search::Service::kTypePause).count();
    for (int p = 0; p < pages; ++p) {
      tokens = std::min(burst, tokens + (t - last) * qps / 1000);
      last = t;
      if (tokens < 1) {
        t += (1 - tokens) * 1000 / qps;
        tokens = 1;
        last = t;
      }
      tokens -= 1;
      t += latency_ms;
    }
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int latency_ms = argc > 2 ? std::atoi(argv[2]) : 20;
  const int per_type = objects / kTypeCount;

  TempFolder home_folder;
  const std::string& home = home_folder.path;
  fake::FakeApiServer server;
  fake::FakeOptions opts;
  opts.latency_ms = latency_ms;
  auto url = server.Start(opts);
  if (!url) {
    fmt::print(stderr, "fake API server: {}\n", url.error().message());
    return 1;
  }
  for (int ns = 0; ns < 10; ++ns) {
    (void)server.store().Put(json::object{{"apiVersion", "v1"},
                                          {"kind", "Namespace"},
                                          {"metadata", json::object{{"name", fmt::format("team-{}", ns)}}}});
  }
  for (const auto& t : kTypes) {
    for (int i = 0; i < per_type; ++i) {
      json::object meta{{"name", fmt::format("{}-{:05}", t.resource, i)},
                        {"namespace", fmt::format("team-{}", i % 10)},
                        {"labels", json::object{{"app", fmt::format("app-{}", i % 50)}, {"tier", "backend"}}}};
      auto put = server.store().Put(json::object{{"apiVersion", t.api_version}, {"kind", t.kind}, {"metadata", meta}});
      if (!put) {
        fmt::print(stderr, "cannot store a {}: {}\n", t.kind, put.error().message);
        return 1;
      }
    }
  }
  std::filesystem::create_directories(home + "/.kube");
  const std::string kubeconfig = home + "/.kube/config";
  if (!server.WriteKubeconfig(kubeconfig, "bench")) return 1;

  k8s::ClusterClient::Options access_opts;
  access_opts.home = home;
  auto access = std::make_shared<TwentyTypes>(k8s::ClusterClient::NewClient(std::move(access_opts)));
  auto store = db::Open(home);
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().message());
    return 1;
  }
  FollowingClock following;
  search::ServiceOptions service_opts;
  service_opts.clock = &following.clock;
  service_opts.warm_tier_dir = "";
  auto service = search::Service::NewService(access, nullptr, *store, nullptr, service_opts);
  while (!service->LoadDone()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // The fake renders an object's list text at its first listing and keeps
  // it: one listing of every type before the timing.
  {
    auto warm = access->GetBulkMetadataClient("bench");
    if (!warm) {
      fmt::print(stderr, "metadata client: {}\n", warm.error().message());
      return 1;
    }
    for (const auto& t : kTypes) {
      const kube::ResourceClient lister = warm->Resource({t.group, VersionOf(t), t.resource});
      kube::ListOptions lo;
      lo.limit = 500;
      do {
        auto page = lister.List(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), lo);
        if (!page) {
          fmt::print(stderr, "listing {}: {}\n", t.resource, page.error().message());
          return 1;
        }
        lo.continue_token = page->continue_token;
      } while (!lo.continue_token.empty());
    }
  }

  auto type_path = [](const TypeSpec& t) {
    const std::string group = t.group;
    return group.empty() ? fmt::format("/api/{}/{}", t.api_version, t.resource)
                         : fmt::format("/apis/{}/{}", t.api_version, t.resource);
  };
  std::vector<uint64_t> before;
  for (const auto& t : kTypes) before.push_back(server.RequestsTo(type_path(t)));

  // The first run.
  auto start = Steady::now();
  service->performSmartIndexing("bench");
  const double ours = Ms(Steady::now() - start);
  const auto status = service->GetAllIndexingStatuses().at("bench");
  const int docs = service->index().DocumentCount();
  std::vector<int> pages_per_type;
  uint64_t pages = 0;
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    pages_per_type.push_back(static_cast<int>(server.RequestsTo(type_path(kTypes[i])) - before[i]));
    pages += static_cast<uint64_t>(pages_per_type.back());
  }
  const double floor = FloorMs(pages_per_type, latency_ms, 100, 25);

  // kubectl of the same types.
  std::string names;
  for (const auto& t : kTypes) {
    if (!names.empty()) names += ",";
    names += std::string(t.resource) + (std::string(t.group).empty() ? "" : std::string(".") + t.group);
  }
  const char* path = std::getenv("PATH");
  ProcessOptions p;
  p.argv = {"/usr/bin/kubectl", "get", names, "-A", "--chunk-size=500", "-o", "name"};
  p.env = std::vector<std::string>{"HOME=" + home, "KUBECONFIG=" + kubeconfig,
                                   std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  double kubectl = 0;
  size_t kubectl_lines = 0;
  if (std::filesystem::exists(p.argv[0])) {
    (void)RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(5)), p);  // discovery cache
    start = Steady::now();
    auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(5)), p);
    kubectl = Ms(Steady::now() - start);
    if (!r || !r->Success()) {
      fmt::print(stderr, "kubectl failed: {}\n", r ? r->stderr_data : r.error().message());
      return 1;
    }
    kubectl_lines = static_cast<size_t>(std::count(r->stdout_data.begin(), r->stdout_data.end(), '\n'));
  }

  // Wait for the writer, then an unchanged second run (every type due).
  while (service->writerWaiting() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto written = service->writerStats();
  following.clock.Advance(std::chrono::seconds(301));
  start = Steady::now();
  service->performSmartIndexing("bench");
  const double second = Ms(Steady::now() - start);
  const size_t waiting = service->writerWaiting();
  const int docs_after = service->index().DocumentCount();
  service->Stop();
  const auto after = service->writerStats();

  fmt::print("first run: {} types, {} objects, {} documents, {} pages at {} ms ({} of {} types listed)\n", kTypeCount,
             per_type * kTypeCount, docs, pages, latency_ms, status.IndexedResources, status.TotalResources);
  fmt::print("first run ours {:9.1f} ms   floor {:9.1f} ms   ratio {:.2f} (target <= 1.2) {}\n", ours, floor,
             ours / floor, ours / floor <= 1.2 ? "ok" : "MISSED");
  if (kubectl > 0) {
    fmt::print("first run ours {:9.1f} ms   kubectl get --chunk-size=500 -o name {:9.1f} ms ({} names)   ratio {:.2f}\n",
               ours, kubectl, kubectl_lines, ours / kubectl);
  } else {
    fmt::print("kubectl not found: its figure is skipped\n");
  }
  const bool unchanged = waiting == 0 && after.rowsWritten == written.rowsWritten &&
                         after.rowsDeleted == written.rowsDeleted && docs_after == docs;
  fmt::print("second run (unchanged) {:.1f} ms: {} rows waiting, {} rows written, {} deleted, documents {} -> {} "
             "(target: none written) {}\n",
             second, waiting, after.rowsWritten - written.rowsWritten, after.rowsDeleted - written.rowsDeleted, docs,
             docs_after, unchanged ? "ok" : "MISSED");
  return 0;
}
