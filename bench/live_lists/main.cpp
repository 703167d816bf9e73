// bench_live_lists: the live-list service against kubectl and the floor, in
// one run, on the fake API server (in this process) with 20 ms latency on
// every request.
//
//   1. Subscribe to the pods of a cluster of 1k, 10k and 50k pods: time to
//      the first "bulk_list" and to "sync_complete" (every page encoded as
//      the channel encodes it), beside `kubectl get pods -A --chunk-size=500
//      -o json` and the floor: curl of the bytes our full list reads
//      (?resourceVersion=0) plus a bare Boost.JSON parse of them.
//   2. Item-cache memory per 10k rows (heap growth while the rows are built
//      and cached) beside the rows' JSON size.
//   3. Sustained events: 100 channel subscribers of the backend binary while
//      the API server changes 1000 pods a second; events delivered per
//      subscriber per second beside the changes the server made.
//
// Each timing is the median of several runs; kubectl and curl are timed as
// whole processes from spawn to exit. `bench_live_lists memory` runs the
// second part alone.
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/process.h"
#include "fake_apiserver.h"
#include "k8s/cluster_client.h"
#include "k8s/watcher/item_cache.h"
#include "k8s/watcher/messages.h"
#include "k8s/watcher/row_bridge.h"
#include "k8s/watcher/rows.h"
#include "k8s/watcher/service.h"
#include "support/backend_process.h"
#include "support/channel_client.h"

namespace {

namespace json = boost::json;
using namespace halcyra;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 3;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time of a shell command, or a negative value when it failed.
double TimeShell(const std::string& command, const std::vector<std::string>& env) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", command};
  o.env = env;
  auto start = Steady::now();
  auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(5)), o);
  double ms = Ms(Steady::now() - start);
  if (!r || !r->Success()) return -1;
  return ms;
}

// Times the first page and sync_complete of one topic; encodes every page
// and message as the channel does.
class TimingBroadcaster final : public watcher::Broadcaster {
 public:
  explicit TimingBroadcaster(Steady::time_point start) : start_(start) {}
  Status Broadcast(const std::string&, watcher::MessagePtr m) override {
    bytes_ += watcher::EncodeWireMap(m->GetData()).size();
    if (m->Type() == "sync_complete") {
      std::lock_guard lock(mu_);
      if (!synced_) synced_ = Steady::now() - start_;
      cv_.notify_all();
    }
    return {};
  }
  Status BroadcastAll(watcher::MessagePtr) override { return {}; }
  Status BroadcastDirect(const std::string&, watcher::MessagePtr m) override {
    bytes_ += watcher::EncodeWireMap(m->GetData()).size();
    std::lock_guard lock(mu_);
    if (!first_page_) first_page_ = Steady::now() - start_;
    return {};
  }
  void CleanupTopic(const std::string&) override {}
  Status FlushTopic(const std::string&) override { return {}; }
  watcher::SortPreference GetSortPreference(const std::string&) override { return {"age", "desc"}; }
  void SetSortPreference(const std::string&, const std::string&, const std::string&) override {}

  // (first page, sync_complete) in ms; waits for the latter.
  std::pair<double, double> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(2), [&] { return synced_.has_value(); });
    return {first_page_ ? Ms(*first_page_) : -1, synced_ ? Ms(*synced_) : -1};
  }

 private:
  const Steady::time_point start_;
  std::atomic<size_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Steady::duration> first_page_, synced_;
};

struct Cluster {
  fake::FakeApiServer server;
  std::filesystem::path home;
  std::string kubeconfig;

  explicit Cluster(int pods, int latency_ms, const std::filesystem::path& dir) : home(dir) {
    fake::FakeOptions o;
    o.shape.namespaces = 20;
    o.shape.pods = pods;
    o.shape.metrics = false;
    o.shape.log_lines = 0;
    o.latency_ms = latency_ms;
    auto url = server.Start(o);
    if (!url) throw std::runtime_error(url.error().message());
    std::filesystem::create_directories(home / ".kube");
    kubeconfig = (home / ".kube" / "config").string();
    (void)server.WriteKubeconfig(kubeconfig, "fake");
  }
  std::shared_ptr<k8s::ClusterClient> Access() const {
    k8s::ClusterClient::Options o;
    o.home = home.string();
    o.kubeconfig_env = "";
    return k8s::ClusterClient::NewClient(std::move(o));
  }
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"HOME=" + home.string(), "KUBECONFIG=" + kubeconfig, std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  }
};

void SubscribeToFirstPageAndSync(const std::filesystem::path& dir, bool have_kubectl) {
  fmt::print("== subscribe to all pods (20 ms latency per request); median of {} runs\n", kRuns);
  fmt::print("{:>6} {:>10} {:>10} {:>10} {:>10} {:>10} {:>12} {:>12}\n", "pods", "1st page", "curl 25", "sync",
             "kubectl", "floor", "kubectl/sync", "sync/floor");
  for (int pods : {1000, 10000, 50000}) {
    Cluster cluster(pods, 20, dir / fmt::format("c{}", pods));
    std::vector<double> first, quick, sync, kubectl, floor;
    for (int run = 0; run < kRuns; ++run) {
      auto start = Steady::now();
      auto hub = std::make_shared<TimingBroadcaster>(start);
      auto service = watcher::Service::NewService(cluster.Access(), hub);
      (void)service->StartWatch("fake", "", "v1", "pods", "", "age", "desc");
      auto [f, s] = hub->Wait();
      first.push_back(f);
      sync.push_back(s);
      service->Shutdown();
      service.reset();

      if (have_kubectl) {
        kubectl.push_back(TimeShell("kubectl get pods -A --chunk-size=500 -o json > /dev/null", cluster.Env()));
      }
      // The quick page alone, and the bytes of our full list as our client
      // takes them (gzip asked for, as kubectl asks too).
      quick.push_back(TimeShell(fmt::format("curl -s -o /dev/null '{}/api/v1/pods?limit=25'", cluster.server.url()),
                                cluster.Env()));
      std::string body = (dir / "body.json").string();
      double curl_ms = TimeShell(
          fmt::format("curl -s --compressed -o {} '{}/api/v1/pods?resourceVersion=0'", body, cluster.server.url()),
          cluster.Env());
      std::ifstream in(body, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      auto parse_start = Steady::now();
      json::value parsed = json::parse(text);
      double parse_ms = Ms(Steady::now() - parse_start);
      floor.push_back(curl_ms + parse_ms);
    }
    double k = have_kubectl ? Median(kubectl) : -1;
    fmt::print("{:>6} {:>8.1f}ms {:>8.1f}ms {:>8.1f}ms {:>8.1f}ms {:>8.1f}ms {:>11.1f}x {:>11.2f}x\n", pods,
               Median(first), Median(quick), Median(sync), k, Median(floor), k > 0 ? k / Median(sync) : 0.0,
               Median(sync) / Median(floor));
  }
  fmt::print("targets: first page under 100 ms; sync at least 5x faster than kubectl and within 3x of the floor\n"
             "(curl 25: the quick page's request alone; floor: curl --compressed of ?resourceVersion=0 plus a bare parse)\n");
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void ItemCacheMemory(const std::filesystem::path& dir) {
  constexpr int kRows = 10000;
  Cluster cluster(kRows, 0, dir / "memory");
  auto typed = cluster.Access()->GetClientForCluster("fake");
  if (!typed) return;
  auto list = typed->Pods("").List(Context::Background(), {});
  if (!list) return;
  size_t json_bytes = 0;
  watcher::ResourceCache cache;
  malloc_trim(0);
  size_t before = HeapInUse();
  {
    auto rows = watcher::PresimplifiedPodList(list->list, {"", "v1", "pods"});
    for (auto& item : rows.at("items").as_array()) {
      // As the list sync keeps them: each row out of the list's arena.
      cache.Set("items:fake::v1:pods:",
                std::make_shared<const watcher::SimplifiedItem>(watcher::CompactRow(item.as_object())));
    }
  }
  size_t after = HeapInUse();
  for (const auto& row : cache.GetAll("items:fake::v1:pods:")) {
    JsonWriter w(JsonMode::kChannel);
    watcher::WriteWireValue(w, row);
    json_bytes += w.Take().size();
  }
  double heap = static_cast<double>(after - before);
  fmt::print("\n== item cache of {} pod rows\n", cache.Count("items:fake::v1:pods:"));
  fmt::print("heap {:.2f} MB ({:.0f} B a row) for {:.2f} MB of row JSON ({:.0f} B a row): {:.2f}x (target under 3x)\n",
             heap / 1e6, heap / kRows, json_bytes / 1e6, static_cast<double>(json_bytes) / kRows, heap / json_bytes);
}

void SustainedEvents(const std::filesystem::path& dir) {
  constexpr int kSubscribers = 100;
  constexpr int kRate = 1000;
  constexpr auto kFor = std::chrono::seconds(5);
  constexpr int kPods = 500;
  Cluster cluster(kPods, 0, dir / "events");
  halcyra::testing::BackendProcess::Options o;
  o.program = HALCYRA_BINARY;
  o.env = {{"HOME", cluster.home.string()}, {"PORT", "0"}};
  halcyra::testing::BackendProcess backend(o);
  if (!backend.Start()) {
    fmt::print("\n== sustained events: the backend did not start\n");
    return;
  }
  auto line = backend.FirstLine();
  int port = line ? halcyra::testing::BackendProcess::ParsePortLine(*line) : 0;
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> received{0};  // messages of any kind
  std::atomic<int> synced{0};
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};  // connections the backend closed
  std::atomic<int> turn{0};  // the subscriber whose turn it is to subscribe
  std::vector<std::thread> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    readers.emplace_back([&, i] {
      halcyra::testing::TestClient client(port);
      if (client.Connect() != 101) {
        lost++;
        turn++;
        return;
      }
      // One after another: each join re-sends the rows to every subscriber.
      while (turn < i && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)client.Write(R"({"type":"subscribe","payload":{"topic":"items:fake::v1:pods:"}})");
      bool seen_sync = false;
      while (!done) {
        // (A read that times out closes the socket: wait long; the
        // backend's stop ends the read.)
        auto m = client.Read(std::chrono::minutes(5));
        if (!m) {
          if (!done) lost++;
          if (!seen_sync) turn++;
          return;
        }
        received++;
        json::value v;
        if (!ParseJson(*m, v) || !v.is_object() || v.at("type") != "batch") continue;
        for (const auto& e : v.at("events").as_array()) {
          if (!e.is_object()) continue;
          if (e.at("type") == "sync_complete" && !seen_sync) {
            seen_sync = true;
            synced++;
            turn++;
          } else if (e.at("type") == "event" && seen_sync) {
            events++;
          }
        }
      }
    });
  }
  // Every subscriber that joins makes the topic's rows go again to all of
  // them; the churn starts once that has died down.
  auto wait_end = Steady::now() + std::chrono::seconds(120);
  while (synced < kSubscribers && Steady::now() < wait_end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (uint64_t last = received; Steady::now() < wait_end;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (received == last) break;
    last = received;
  }
  uint64_t made_before = cluster.server.ChurnChanges();
  uint64_t seen_before = events;
  cluster.server.SetChurn(kRate);
  auto start = Steady::now();
  std::this_thread::sleep_for(kFor);
  cluster.server.SetChurn(0);
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  uint64_t made = cluster.server.ChurnChanges() - made_before;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last batches
  uint64_t seen = events - seen_before;
  int lost_before_end = lost;
  done = true;
  backend.Signal(SIGTERM);
  backend.Wait();
  for (auto& t : readers) t.join();
  lost = lost_before_end;
  double per_sub = static_cast<double>(seen) / synced.load() / secs;
  double made_rate = made / secs;
  fmt::print("\n== sustained events: {} subscribers (of {}; {} connections lost) of {} pods, the server changing {} "
             "a second\n",
             synced.load(), kSubscribers, lost.load(), kPods, kRate);
  fmt::print("server made {:.0f} changes/s; each subscriber got {:.0f} events/s ({:.2f}x; batches keep one slot an "
             "object, so repeats within 250 ms fold); {:.0f} events/s delivered in all\n",
             made_rate, per_sub, per_sub / made_rate, per_sub * synced.load());
}

}  // namespace

// One subscription of `pods` pods, printed; for profiling.
int ProfileOne(int pods) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_live_lists.{}", getpid());
  Cluster cluster(pods, 20, dir / "one");
  auto start = Steady::now();
  auto hub = std::make_shared<TimingBroadcaster>(start);
  auto service = watcher::Service::NewService(cluster.Access(), hub);
  (void)service->StartWatch("fake", "", "v1", "pods", "", "age", "desc");
  auto [f, s] = hub->Wait();
  fmt::print("{} pods: first page {:.1f} ms, sync {:.1f} ms\n", pods, f, s);
  service.reset();
  // The phases of the full list, one by one.
  auto access = cluster.Access();
  auto typed = access->GetClientForCluster("fake");
  kube::ListOptions opts;
  opts.resource_version = "0";
  auto t0 = Steady::now();
  auto raw = typed->Pods("").List(Context::Background(), opts);
  auto t1 = Steady::now();
  auto rows = watcher::PresimplifiedPodList(raw->list, {"", "v1", "pods"});
  auto t2 = Steady::now();
  raw->list = nullptr;
  auto t3 = Steady::now();
  watcher::ResourceCache cache;
  size_t bytes = 0;
  auto& items = rows.at("items").as_array();
  std::vector<watcher::ItemRef> page;
  for (size_t i = 0; i < items.size(); ++i) {
    page.push_back(std::make_shared<const watcher::SimplifiedItem>(watcher::CompactRow(items[i].as_object())));
    if (page.size() == 100 || i + 1 == items.size()) {
      watcher::SortCachedItems(page, "age", "desc");
      for (const auto& r : page) cache.Set("t", r);
      auto m = std::make_shared<watcher::BulkListMessage>();
      m->items = std::make_shared<const std::vector<watcher::ItemRef>>(std::move(page));
      bytes += watcher::EncodeWireMap(m->GetData()).size();
      page.clear();
    }
  }
  auto t4 = Steady::now();
  fmt::print("fetch+parse {:.0f} ms, rows {:.0f} ms, free list {:.0f} ms, pages (sort, cache, encode {:.0f} MB) {:.0f} ms\n",
             Ms(t1 - t0), Ms(t2 - t1), Ms(t3 - t2), bytes / 1e6, Ms(t4 - t3));
  std::filesystem::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "one") return ProfileOne(std::atoi(argv[2]));
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_live_lists.{}", getpid());
  std::filesystem::create_directories(dir);
  if (argc == 2 && std::string_view(argv[1]) == "memory") {
    ItemCacheMemory(dir);
    std::filesystem::remove_all(dir);
    return 0;
  }
  ProcessOptions probe;
  probe.argv = {"/bin/sh", "-c", "kubectl version --client > /dev/null 2>&1"};
  auto k = RunProcess(Context::Background(), probe);
  bool have_kubectl = k && k->Success();
  if (!have_kubectl) fmt::print("kubectl not found: its column is left out\n");
  SubscribeToFirstPageAndSync(dir, have_kubectl);
  ItemCacheMemory(dir);
  SustainedEvents(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
