// Search service benchmarks, each printed beside its anchor measured in the
// same run:
//
//   reload   800k stored rows until searchable, beside the floor: the same
//            rows read with one prepared statement and built with the
//            index's bulk loader (one thread, no pauses), then swapped in.
//   feed     full list pages of 50,000 rows through OnResourceEvent until
//            every document is searchable and every row stored, beside a
//            plain BatchUpsertSearchableResources of the same rows (groups
//            of 500, as the writer groups them); then the same pages
//            unchanged, beside the first feed.
//
// Usage: bench_search_service [reload rows] [feed pages]  (800000, 4)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "db/database.h"
#include "search/service.h"
#include "search/storage/tokens.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace halcyra;

namespace {

// Steady-clock milliseconds: the difference of two calls is what counts, and a change of the wall
// time cannot bend it.
double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ends the process with status 1 through std::exit, so nothing after the call runs, main's removal
// of the scratch directory included.
[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "bench_search_service: {}\n", what);
  std::exit(1);
}

// Even numbers give a short name and odd ones a long ARN, so both forms pass through the resource
// ids and the choice of shard. Object passes i % 20, which makes ten clusters of each form.
std::string Cluster(int i) {
  return i % 2 == 0 ? fmt::format("cluster-{}", i) : fmt::format("arn:aws:eks:eu-west-1:123456789012:cluster/c{}", i);
}

struct Shape {
  std::string kind, group, plural;
};
// Object picks an entry with i % 6, so that divisor has to follow the length of this table.
const Shape kShapes[] = {{"Pod", "", "pods"},          {"Deployment", "apps", "deployments"},
                         {"ReplicaSet", "apps", "replicasets"}, {"Service", "", "services"},
                         {"ConfigMap", "", "configmaps"}, {"Secret", "", "secrets"}};
const char* kApps[] = {"payments", "checkout", "cart", "search", "ledger", "gateway", "billing", "orders"};

// The i-th object of the corpus: cluster, namespace, shape and name.
struct Obj {
  std::string cluster, ns, name;
  const Shape* shape;
};
// Everything is derived from i, so the stored row and the list row of one number describe the same
// object. For i = 100: ConfigMap (100 % 6 = 4), app "payments" (16 % 8 = 0), cluster-0 and team-2.
// The name ends in i, which keeps names distinct; the hex part wraps in unsigned arithmetic. The
// shape pointer refers to the static table and stays valid.
Obj Object(int i) {
  const Shape& s = kShapes[i % 6];
  const int app = (i / 6) % 8;
  return Obj{Cluster(i % 20), fmt::format("team-{}", (i / 48) % 30),
             fmt::format("{}-api-{:06x}-{}", kApps[app], i * 2654435761u % 0xffffff, i), &s};
}

db::SearchableResource StoreRow(int i) {
  Obj o = Object(i);
  db::SearchableResource r;
  r.cluster = o.cluster;
  r.kind = o.shape->kind;
  r.namespace_ = o.ns;
  r.name = o.name;
  r.resource_group = o.shape->group;
  r.resource_version = "v1";
  r.api_version = o.shape->group.empty() ? "v1" : o.shape->group + "/v1";
  // The id takes the bare version "v1", while api_version above carries the group too, as in
  // "apps/v1".
  r.resource_id = search::searchableID(r.cluster, r.resource_group, "v1", r.kind, r.namespace_, r.name);
  r.category = search::getCategoryForKind(r.kind);
  r.updated_at = Time::FromUnix(1700000000 + i % 1000);
  r.created_at = r.updated_at;
  return r;
}

// The row is shared and const, so both feeds can hand over the same object without a copy. Its
// resourceVersion depends on i alone, which is what makes the second feed an unchanged one.
search::Row ListRow(int i) {
  Obj o = Object(i);
  json::object row;
  row["name"] = o.name;
  row["namespace"] = o.ns;
  row["kind"] = o.shape->kind;
  row["apiVersion"] = o.shape->group.empty() ? "v1" : o.shape->group + "/v1";
  row["uid"] = fmt::format("uid-{}", i);
  row["resourceVersion"] = fmt::format("{}", 1000 + i);
  row["labels"] = json::object{{"app", kApps[(i / 6) % 8]}, {"pod-template-hash", fmt::format("{:x}", i % 4096)}};
  row["status"] = "Running";
  return std::make_shared<const json::object>(std::move(row));
}

std::shared_ptr<db::DB> OpenStore(const fs::path& dir) {
  fs::create_directories(dir);
  auto store = db::Open(dir.string());
  if (!store) Die("open: " + store.error().message());
  return *store;
}

// Writes groups of 5000, and the test on the last index flushes a shorter remainder: 12000 rows go
// in as 5000, 5000 and 2000. With n = 0 the loop does not run and nothing is written.
void Fill(db::DB& store, int n) {
  std::vector<db::SearchableResource> batch;
  for (int i = 0; i < n; ++i) {
    batch.push_back(StoreRow(i));
    if (batch.size() == 5000 || i == n - 1) {
      if (auto st = store.BatchUpsertSearchableResources(batch); !st) Die("fill: " + st.error().message());
      batch.clear();
    }
  }
}

// The floor of the reload: one statement over every row, one thread, the
// index's bulk build into one data per shard, the merge-free swap.
double ReloadFloor(db::DB& store, size_t& docs) {
  // The clock starts before the index and its shards are allocated, so that cost belongs to the
  // floor.
  const double start = NowMs();
  search::ShardedIndex index(8);
  std::vector<std::shared_ptr<search::IndexData>> data(8);
  // Room for 100000 documents in each of the 8 shards matches the default 800000 rows if they were
  // spread evenly.
  for (auto& d : data) d = search::newIndexDataWithCapacity(100000);
  std::vector<std::vector<search::PreparedResource>> routed(8);
  const auto& table = db::SearchableResourcesTable();
  auto st = store.WithConnection([&](db::Conn& conn) -> Status {
    // The column list and the reader at the loop's end come from the same table object, which
    // keeps the selected columns in step with what Read expects.
    auto stmt = conn.Prepare(fmt::format("SELECT {} FROM searchable_resources ORDER BY id", table.SelectList()));
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      // Step has three outcomes: an error, a row, or false once the rows are used up.
      if (!*row) break;
      auto doc = search::Service::convertDBToSearchable(table.Read(*stmt));
      // The cluster alone decides the shard, so one cluster's documents stay together.
      const size_t s = index.ShardFor(doc.Cluster);
      routed[s].push_back(search::prepareResource(doc));
      // Groups of 2000 bound the prepared documents waiting per shard; what is left below 2000 at
      // the end is indexed after the read.
      if (routed[s].size() == 2000) {
        search::BatchIndexToDataFast(*data[s], routed[s]);
        routed[s].clear();
      }
    }
    return {};
  });
  if (!st) Die("floor read: " + st.error().message());
  // The order matters: the remainder has to be in the data before it is finalized, and the data
  // finalized before it is swapped into the index.
  for (size_t s = 0; s < 8; ++s) {
    search::BatchIndexToDataFast(*data[s], routed[s]);
    search::FinalizeBulkLoad(*data[s]);
    index.Shard(s).SwapData(data[s]);
  }
  docs = static_cast<size_t>(index.DocumentCount());
  // The time is taken before the locals are destroyed, so tearing down the index is not counted.
  return NowMs() - start;
}

// Times a service from construction until LoadDone, polling every 2 ms, so the figure can run over
// by about one sleep. Counting the documents and stopping the service come after the clock is
// read.
double Reload(std::shared_ptr<db::DB> store, size_t& docs) {
  const double start = NowMs();
  auto service = search::Service::NewService(nullptr, nullptr, store, nullptr, {.warm_tier_dir = ""});
  while (!service->LoadDone()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double ms = NowMs() - start;
  docs = static_cast<size_t>(service->index().DocumentCount());
  service->Stop();
  return ms;
}

// With `higher` false the test is ours / anchor <= target; with it true, anchor / ours >= target.
// The printed ratio is ours / anchor in both cases: 90 ms against 1000 ms prints 0.09 and passes a
// target of 10, since 1000 / 90 is 11.1. A miss is printed and leaves the exit status alone.
void Verdict(const char* name, double ours, const char* anchor_name, double anchor, double target, bool higher) {
  const double ratio = ours / anchor;
  const bool ok = higher ? anchor / ours >= target : ratio <= target;
  fmt::print("{:<10} ours {:9.1f} ms   {} {:9.1f} ms   ratio {:.2f} (target {} {:.1f}{}) {}\n", name, ours,
             anchor_name, anchor, ratio, higher ? "anchor/ours >=" : "<=", target, "", ok ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int reload_rows = argc > 1 ? std::atoi(argv[1]) : 800000;
  const int pages = argc > 2 ? std::atoi(argv[2]) : 4;
  // The process id keeps concurrent runs apart; remove_all clears what an earlier process with the
  // same id may have left.
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-search-service-{}", getpid());
  fs::remove_all(dir);

  // ---- reload
  {
    auto store = OpenStore(dir / "reload");
    const double fill_start = NowMs();
    Fill(*store, reload_rows);
    fmt::print("reload: {} rows stored in {:.0f} ms\n", reload_rows, NowMs() - fill_start);
    size_t floor_docs = 0, our_docs = 0;
    const double floor = ReloadFloor(*store, floor_docs);
    const double ours = Reload(store, our_docs);
    // The two times compare only if both sides loaded the full set of rows.
    if (floor_docs != static_cast<size_t>(reload_rows) || our_docs != floor_docs) {
      Die(fmt::format("reload held {} documents, floor {}", our_docs, floor_docs));
    }
    Verdict("reload", ours, "floor", floor, 1.5, false);
    (void)store->Close();
  }

  // ---- feed
  {
    const int page_rows = 50000;
    const int n = page_rows * pages;
    std::vector<search::Row> rows;
    rows.reserve(static_cast<size_t>(n));
    // Rows are built before any clock of this section starts, and both feeds reuse them.
    for (int i = 0; i < n; ++i) rows.push_back(ListRow(i));

    // The anchor: the same rows as the writer stores them, upserted alone.
    auto anchor_store = OpenStore(dir / "anchor");
    FakeClock clock;
    search::ShardedIndex scratch(8);
    search::ResourceEventHandler converter(scratch, nullptr, nullptr, clock);
    std::vector<db::SearchableResource> store_rows;
    store_rows.reserve(rows.size());
    for (int i = 0; i < n; ++i) store_rows.push_back(StoreRow(i));
    const double anchor_start = NowMs();
    for (size_t i = 0; i < store_rows.size(); i += search::BatchWriter::kBatchSize) {
      // The group is copied out inside the timed loop; std::min keeps the last one within the
      // vector.
      std::vector<db::SearchableResource> batch(
          store_rows.begin() + static_cast<long>(i),
          store_rows.begin() + static_cast<long>(std::min(store_rows.size(), i + search::BatchWriter::kBatchSize)));
      if (auto st = anchor_store->BatchUpsertSearchableResources(batch); !st) Die("anchor: " + st.error().message());
    }
    const double anchor = NowMs() - anchor_start;
    (void)anchor_store->Close();

    auto store = OpenStore(dir / "feed");
    // Declared before the service, whose callback refers to it, so it outlives the service.
    std::atomic<int64_t> applied{0};
    auto service = search::Service::NewService(nullptr, nullptr, store, nullptr,
                                               {.warm_tier_dir = "", .on_event = [&](const search::ResourceEvent&) {
                                                  // Relaxed order is enough because this is a bare
                                                  // count that publishes no other data.
                                                  applied.fetch_add(1, std::memory_order_relaxed);
                                                }});
    while (!service->LoadDone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto feed = [&] {
      for (int p = 0; p < pages; ++p) {
        for (int i = p * page_rows; i < (p + 1) * page_rows; ++i) {
          const Obj o = Object(i);
          service->OnResourceEvent(o.cluster, o.shape->group, "v1", o.shape->plural, "", "ADDED", rows[static_cast<size_t>(i)]);
        }
      }
    };
    const double first_start = NowMs();
    feed();
    // Searchable and stored are separate conditions, and the first feed is done when both hold.
    while (service->index().DocumentCount() < n || service->writerStats().rowsWritten < static_cast<uint64_t>(n)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double first = NowMs() - first_start;
    const uint64_t written = service->writerStats().rowsWritten;

    const double again_start = NowMs();
    feed();
    // Document and row counts do not move for unchanged pages, so the wait is on events instead: n
    // from the first feed plus n from this one, 400000 for four pages, with nothing left waiting
    // at the writer.
    while (applied.load() < 2 * static_cast<int64_t>(n) || service->writerWaiting() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double again = NowMs() - again_start;
    service->Stop();
    // The second timing stands for unchanged pages only if the writer stored nothing more. The
    // count is compared after Stop, so rows written up to then are included.
    if (service->writerStats().rowsWritten != written) Die("the unchanged pages wrote rows");

    fmt::print("feed: {} pages of {} rows\n", pages, page_rows);
    Verdict("feed", first, "upsert", anchor, 2.0, false);
    Verdict("unchanged", again, "feed", first, 10.0, true);
    (void)store->Close();
  }
  fs::remove_all(dir);
  return 0;
}
