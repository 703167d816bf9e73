// Process cache figures, each beside a reference measured in the same run:
//
//   GetOrSet hit, 1 and 8 threads   vs  std::unordered_map under std::shared_mutex
//                                        (lookup + shared_ptr copy), same keys
//   DeleteByPrefix, 100k keys       vs  a full scan of 100k keys erasing matches
//
// Targets: a hit within 2x of the plain map; a prefix delete that costs the
// matching keys, not a walk over all of them. The summary at the end prints
// the ratios.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "cache/cache.h"

namespace {

using halcyra::Result;
using halcyra::cache::Cache;
using halcyra::cache::Duration;
using namespace std::chrono_literals;

// Compares the process cache with plain standard containers on two operations, reading a stored
// entry and deleting by prefix. The hit benchmarks share fixtures from Hits, which hold the same
// values in both the cache and a map, while each delete benchmark fills its own container.
// SummaryReporter records the time per operation under each benchmark's name as the runs finish.
// PrintSummary then pairs those names into ratios, so it has to follow the runs, and the names it
// builds must agree with the registrations.
struct Value {
  std::vector<int> rows;
};

std::vector<std::string> MakeKeys(int n) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) keys.push_back(fmt::format("resources:cluster-{}:workloads", i));
  return keys;
}

// Shared fixtures: built once, read by every thread.
struct HitFixture {
  // The cache and the map hold the same shared object, so both sides hand out equal values. The 10
  // minute lifetime is meant to outlast the hit runs; an expired entry would make GetOrSet call
  // its loader.
  explicit HitFixture(int n) : keys(MakeKeys(n)), cache(5min, Duration::zero()) {
    for (const auto& k : keys) {
      auto v = std::make_shared<const Value>(Value{{1, 2, 3}});
      cache.Set(k, v, 10min);
      plain.emplace(k, std::shared_ptr<const void>(v));
    }
  }
  std::vector<std::string> keys;
  Cache cache;
  std::shared_mutex plain_mu;
  std::unordered_map<std::string, std::shared_ptr<const void>> plain;
};

// The mutex guards only the lookup and the first construction. The returned reference stays valid
// after unlock, because the fixture sits behind a unique_ptr and remains in the static map until
// exit. Threads arriving during construction wait for it, before their timed loops.
HitFixture& Hits(int n) {
  static std::map<int, std::unique_ptr<HitFixture>> fixtures;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& f = fixtures[n];
  if (!f) f = std::make_unique<HitFixture>(n);
  return *f;
}

void BM_CacheGetOrSetHit(benchmark::State& state) {
  HitFixture& f = Hits(static_cast<int>(state.range(0)));
  const size_t n = f.keys.size();
  // Spreads the threads over the keys: with 8 threads and 1024 keys they start at 0, 97, and so on
  // up to 679. With one key the modulo sends all of them to the same entry, which is the contended
  // case.
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    // The loader should not run here, since the fixture has stored the key already. It is present
    // because GetOrSet requires one.
    auto v = f.cache.GetOrSet<Value>(f.keys[i % n], 10s, []() -> Result<Value> { return Value{}; });
    benchmark::DoNotOptimize(v);
    ++i;
  }
  // Each thread reports its own iterations and the library adds them up, giving the
  // items_per_second counter that the summary reads.
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainMapHit(benchmark::State& state) {
  HitFixture& f = Hits(static_cast<int>(state.range(0)));
  const size_t n = f.keys.size();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    std::shared_ptr<const Value> v;
    {
      // The lock covers the lookup and the shared_ptr copy. Once copied, the value stays alive
      // without the lock.
      std::shared_lock lock(f.plain_mu);
      auto it = f.plain.find(f.keys[i % n]);
      if (it != f.plain.end()) v = std::static_pointer_cast<const Value>(it->second);
    }
    benchmark::DoNotOptimize(v);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// 100k keys over 1000 clusters; each iteration deletes one cluster's 100
// keys by prefix, then (untimed) stores them again.
constexpr int kClusters = 1000;
constexpr int kPerCluster = 100;

// The colon after the cluster number matters: the prefix resources:c1: does not match
// resources:c10:0, so one delete removes exactly 100 keys.
std::string PrefixKey(int cluster, int j) { return fmt::format("resources:c{}:{}", cluster, j); }

void BM_CacheDeleteByPrefix(benchmark::State& state) {
  Cache cache(5min, Duration::zero());
  for (int c = 0; c < kClusters; ++c) {
    for (int j = 0; j < kPerCluster; ++j) cache.Set(PrefixKey(c, j), j, -1s);
  }
  int cluster = 0;
  for (auto _ : state) {
    const std::string prefix = fmt::format("resources:c{}:", cluster);
    cache.DeleteByPrefix(prefix);
    state.PauseTiming();
    // Restoring the keys keeps the cache at 100 000 entries, so later iterations find the same
    // amount of work, even after the cluster number wraps round to 0.
    for (int j = 0; j < kPerCluster; ++j) cache.Set(PrefixKey(cluster, j), j, -1s);
    cluster = (cluster + 1) % kClusters;
    state.ResumeTiming();
  }
  state.counters["keys"] = kClusters * kPerCluster;
}

void BM_FullScanDeleteByPrefix(benchmark::State& state) {
  std::unordered_map<std::string, std::shared_ptr<const void>> plain;
  for (int c = 0; c < kClusters; ++c) {
    for (int j = 0; j < kPerCluster; ++j) plain.emplace(PrefixKey(c, j), std::make_shared<const int>(j));
  }
  std::shared_mutex mu;
  int cluster = 0;
  for (auto _ : state) {
    const std::string prefix = fmt::format("resources:c{}:", cluster);
    {
      std::unique_lock lock(mu);
      for (auto it = plain.begin(); it != plain.end();) {
        // erase returns the iterator after the removed element, so the loop must not advance again
        // in that case. All 100 000 keys are tested to remove 100.
        it = it->first.starts_with(prefix) ? plain.erase(it) : std::next(it);
      }
    }
    state.PauseTiming();
    for (int j = 0; j < kPerCluster; ++j) plain.emplace(PrefixKey(cluster, j), std::make_shared<const int>(j));
    cluster = (cluster + 1) % kClusters;
    state.ResumeTiming();
  }
  state.counters["keys"] = kClusters * kPerCluster;
}

// Two key counts and two thread counts give four runs. UseRealTime measures wall time and puts
// real_time into the run's name, which PrintSummary expects.
BENCHMARK(BM_CacheGetOrSetHit)->Arg(1024)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainMapHit)->Arg(1024)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheDeleteByPrefix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullScanDeleteByPrefix)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per item (nanoseconds of wall time per operation,
// over all threads) to print the ratios at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // The base call keeps the normal console table. Aggregate rows and runs without iterations are
  // skipped, as they hold no usable time per operation.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // Hit runs have an item rate: 50 million per second becomes 20 ns. Delete runs have none, so
      // their real time is used, with microseconds multiplied by 1000, and 12.5 becomes 12 500 ns.
      auto items = run.counters.find("items_per_second");
      const double ns = items != run.counters.end() && items->second.value > 0
                            ? 1e9 / items->second.value
                            : run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
      ns_per_op_[run.benchmark_name()] = ns;
    }
  }

  void PrintSummary() const {
    std::printf("\nsummary (ns per operation; ratio = cache / reference)\n");
    for (const char* keys : {"1024", "1"}) {
      for (const char* threads : {"1", "8"}) {
        // Rebuilds the library's run name, for example BM_PlainMapHit/1024/real_time/threads:8. A
        // change to the arguments or thread counts at registration has to be repeated here.
        const std::string suffix = fmt::format("/{}/real_time/threads:{}", keys, threads);
        Ratio(fmt::format("GetOrSet hit, {} key(s), {} thread(s)", keys, threads), "BM_CacheGetOrSetHit" + suffix,
              "BM_PlainMapHit" + suffix, "target <= 2.0");
      }
    }
    Ratio("DeleteByPrefix of 100 keys among 100k", "BM_CacheDeleteByPrefix", "BM_FullScanDeleteByPrefix",
          "no full walk");
  }

 private:
  void Ratio(const std::string& label, const std::string& ours, const std::string& reference,
             const char* target) const {
    auto a = ns_per_op_.find(ours), b = ns_per_op_.find(reference);
    // A benchmark left out by a command-line filter has no entry, and its row is dropped instead
    // of printed with a made-up value.
    if (a == ns_per_op_.end() || b == ns_per_op_.end()) return;
    std::printf("  %-48s cache %10.1f  reference %10.1f  ratio %6.3f  (%s)\n", label.c_str(), a->second,
                b->second, a->second / b->second, target);
  }

  std::map<std::string, double> ns_per_op_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so it must run before the benchmarks are selected.
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
