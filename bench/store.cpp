// Store benchmarks, each printed next to its reference: the sqlite3
// command-line tool running the same statements (values written as literals)
// from a script, on a file of the same schema, contents and pragmas.
//
//   StoreEvents    batches of 1000 events (500 updates of stored UIDs, 500 new
//                  rows) on a cluster held at 10000 rows: every batch trims.
//   BatchUpsert    batches of 500 search rows (250 updates, 250 inserts).
//   Snapshot       a list snapshot of 2500 rows saved, then loaded.
//
// Usage: bench_store [rounds]   (default 20 batches / round trips each)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "db/database.h"

namespace fs = std::filesystem;
using halcyra::FakeClock;
using halcyra::Time;
using namespace halcyra::db;

namespace {

// Highest accepted ratio of our time to the tool's, shared by the three benchmarks.
constexpr double kTarget = 1.5;

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Exits at once with status 1; main's removal of the scratch directory is then skipped and the
// files remain.
[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "bench_store: {}\n", what);
  std::exit(1);
}

// Unwraps a Result by moving the value out, or ends the run with `what` naming the step that
// failed. Setup and timed calls both go through it, so a failed step cannot pass as a fast one.
template <typename T>
T Must(halcyra::Result<T> r, const char* what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}
void Must(halcyra::Status s, const char* what) {
  if (!s) Die(fmt::format("{}: {}", what, s.error().message()));
}

// The pragmas every store connection has, and the one-time ones.
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 5000;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"
    "PRAGMA cache_size = -128000;\nPRAGMA temp_store = MEMORY;\nPRAGMA mmap_size = 536870912;\n";

// Runs the sqlite3 tool on `file` with `script`; answers the wall time in ms.
double RunTool(const std::string& file, const std::string& script_path) {
  // std::system returns when the shell has finished, so the span covers the tool's whole life, its
  // start included. Output goes to /dev/null, so the SELECTs cost the tool its formatting but no
  // terminal. The single quotes need paths without a quote in them, which holds for the names
  // built here.
  double start = Now();
  std::string cmd = fmt::format("sqlite3 '{}' < '{}' > /dev/null", file, script_path);
  int rc = std::system(cmd.c_str());
  double took = Now() - start;
  if (rc != 0) Die("sqlite3 tool failed: " + cmd);
  return took;
}

double ToolTime(const std::string& file, const std::string& dir, const std::string& name, const std::string& body) {
  std::string script = dir + "/" + name + ".sql";
  std::string empty = dir + "/" + name + "-empty.sql";
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before the tool opens it.
  std::ofstream(script) << kPragmas << body;
  std::ofstream(empty) << kPragmas;
  // The tool's start and the pragmas are not part of the figure.
  double baseline = 1e18;
  for (int i = 0; i < 3; ++i) baseline = std::min(baseline, RunTool(file, empty));
  return RunTool(file, script) - baseline;
}

// Writes an SQL text literal, doubling each single quote inside: it's becomes 'it''s'.
std::string Lit(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}
std::string Lit(const Time& t) { return Lit(t.UTC().FormatStore()); }

// Prints the result and leaves the exit status alone, so a ratio over the target does not fail the
// run.
void Report(const char* name, const char* unit, double ours, double tool) {
  double ratio = ours / tool;
  fmt::print("{:<12} {:9.3f} ms/{}   sqlite3 tool {:9.3f} ms/{}   ratio {:.2f} (target <= {:.1f}) {}\n", name, ours,
             unit, tool, unit, ratio, kTarget, ratio <= kTarget ? "ok" : "OVER TARGET");
}

// Two stores of identical history: ours is measured, the other is handed to
// the sqlite3 tool.
struct Pair {
  fs::path root;
  // The clock starts at a fixed second, so prefilled rows carry the same times in both stores.
  // Clock and gate are declared before the stores, which are given pointers to them, and so are
  // destroyed after them.
  FakeClock clock{Time::FromUnix(1750000000)};
  TrimGate gate{clock};
  std::shared_ptr<DB> ours;
  std::shared_ptr<DB> ref;
  // Kept apart from `ref`, since the tool needs the path after that store is closed.
  std::string ref_file;

  explicit Pair(const fs::path& dir) : root(dir) {
    // The options point at members of this object, so a Pair has to stay where it was built while
    // its stores are open.
    ours = Must(Open((root / "ours").string(), Options{&clock, &gate}), "open");
    ref = Must(Open((root / "ref").string(), Options{&clock, &gate}), "open reference");
    ref_file = ref->path();
  }
  // Has to come before the tool runs on the file or the directory is removed, so that our own
  // connection is out of the way.
  void CloseRef() { Must(ref->Close(), "close reference"); }
};

// ---------------------------------------------------------------- StoreEvents

K8sEvent MakeEvent(int n, const Time& when) {
  // The same n gives the same event apart from its times, so reusing a number means updating a
  // stored row. For n = 100: uid-00000100, pod-3 (100 % 97), Warning (100 % 5 = 0), count 2 and
  // node-2.
  K8sEvent e;
  // The zero padding makes text order equal number order, which the uid range query in
  // BenchStoreEvents depends on.
  e.uid = fmt::format("uid-{:08d}", n);
  e.name = fmt::format("web-{}.17a8b{}", n % 97, n);
  e.namespace_ = "default";
  e.involved_object_uid = fmt::format("pod-{}", n % 97);
  e.involved_object_name = fmt::format("web-{}", n % 97);
  e.involved_object_namespace = "default";
  e.involved_object_kind = "Pod";
  e.involved_object_api_version = "v1";
  e.type = n % 5 == 0 ? "Warning" : "Normal";
  e.reason = n % 5 == 0 ? "BackOff" : "Pulled";
  e.message = fmt::format("Container image \"registry.example/app:{}\" already present on machine", n);
  e.count = 1 + n % 3;
  e.first_timestamp = when;
  e.last_timestamp = when;
  e.event_time = when;
  e.source_component = "kubelet";
  e.source_host = fmt::format("node-{}", n % 7);
  return e;
}

// Works in five steps: prefill both stores, build the batches, play them through the reference
// while writing the tool's script, rebuild the reference to its prefilled state, then time our
// store and the tool. The dry run is needed because the script's UPDATEs name row ids, which are
// known only once the earlier batches are stored.
void BenchStoreEvents(const fs::path& dir, int rounds) {
  Pair p(dir / "events");
  const std::string cluster = "bench";
  int next = 0;
  // 10000 rows to start from, identical in both stores.
  for (int b = 0; b < 10; ++b) {
    std::vector<K8sEvent> batch;
    for (int i = 0; i < 1000; ++i) batch.push_back(MakeEvent(next++, p.clock.Now()));
    // Each store gets its own vector, so a change made to one during the call cannot reach the
    // other.
    std::vector<K8sEvent> copy = batch;
    Must(p.ours->StoreEvents(cluster, batch), "prefill");
    Must(p.ref->StoreEvents(cluster, copy), "prefill reference");
  }
  // The script's UPDATE of event_listeners matches a row by cluster, so that row has to exist
  // before the first batch.
  Must(p.ours->CreateOrUpdateEventListener(cluster), "listener");
  Must(p.ref->CreateOrUpdateEventListener(cluster), "listener reference");

  // The batches: the 500 newest UIDs again (updates), and 500 new ones.
  std::vector<std::vector<K8sEvent>> batches;
  std::vector<Time> stamps;
  {
    int newest = next;
    for (int r = 0; r < rounds; ++r) {
      // Stamps lie 61 seconds apart, counted from a clock that stands still in this loop: the
      // first batch is at 1750000061, the second at 1750000122.
      Time when = p.clock.Now().Add(std::chrono::seconds(61) * (r + 1));
      std::vector<K8sEvent> batch;
      // Batch 0 repeats uids 9500 to 9999 and adds 10000 to 10499; batch 1 then repeats those 500
      // and adds 10500 to 10999. The repeated ones are the newest rows, so the trim of the oldest
      // 500 has not removed them.
      for (int i = newest - 500; i < newest; ++i) {
        K8sEvent e = MakeEvent(i, when);
        e.count += 1;
        batch.push_back(e);
      }
      for (int i = 0; i < 500; ++i) batch.push_back(MakeEvent(newest + i, when));
      newest += 500;
      batches.push_back(batch);
      stamps.push_back(when);
    }
  }

  // The tool's script, with the row ids our store will find: both files
  // assign them alike.
  std::string script;
  {
    // The dry run works on copies, leaving `batches` as built for the timed run.
    std::vector<std::vector<K8sEvent>> dry = batches;
    for (int r = 0; r < rounds; ++r) {
      p.clock.SetWall(stamps[r]);
      p.clock.Advance(std::chrono::seconds(61));
      // Setting the wall time after Advance leaves it on the batch's own stamp, the value the
      // script writes as created_at.
      p.clock.SetWall(stamps[r]);
      std::vector<K8sEvent>& batch = dry[r];
      // Ids of the stored UIDs, read from the reference before it changes.
      std::vector<std::pair<std::string, int64_t>> ids;
      // Updates fill the first half of a batch, so front() and element 499 bound the uids that are
      // already stored: uid-00009500 to uid-00009999 for the first batch.
      Must(p.ref->WithConnection([&](Conn& conn) {
             return ForEachRow(
                 conn,
                 "SELECT id, uid FROM k8s_events WHERE cluster = ? AND uid >= ? AND uid <= ?",
                 [&](const Stmt& s) { ids.emplace_back(s.Text(1), s.Int(0)); }, cluster, batch.front().uid,
                 batch[499].uid);
           }),
           "ids");
      std::unordered_map<std::string, int64_t> id_of(ids.begin(), ids.end());
      // One transaction per batch, with the write lock taken at the start.
      script += "BEGIN IMMEDIATE;\n";
      // Looks the uids up in groups of 500. The inner loop runs to start + 500 without a check of
      // its own, so the batch size must be a multiple of 500; 1000 gives two SELECTs.
      for (size_t start = 0; start < batch.size(); start += 500) {
        script += fmt::format("SELECT id, uid FROM k8s_events WHERE cluster = {} AND uid IN (", Lit(cluster));
        for (size_t i = start; i < start + 500; ++i) script += (i == start ? "" : ",") + Lit(batch[i].uid);
        script += ");\n";
      }
      // Counts the rows of the single multi-row INSERT. It also places the commas and later serves
      // as the trim limit and the step of event_count.
      int inserted = 0;
      std::string insert =
          "INSERT INTO k8s_events (cluster, uid, name, namespace, involved_object_uid, involved_object_name, "
          "involved_object_namespace, involved_object_kind, involved_object_api_version, type, reason, message, "
          "count, first_timestamp, last_timestamp, event_time, source_component, source_host, created_at) VALUES ";
      for (const K8sEvent& e : batch) {
        // A uid with a stored id becomes an UPDATE by that id; the others are gathered into the
        // INSERT, which is written after the updates.
        auto it = id_of.find(e.uid);
        if (it != id_of.end()) {
          script += fmt::format(
              "UPDATE k8s_events SET type = {}, reason = {}, message = {}, count = {}, first_timestamp = {}, "
              "last_timestamp = {}, event_time = {}, source_component = {}, source_host = {} WHERE id = {};\n",
              Lit(e.type), Lit(e.reason), Lit(e.message), e.count, Lit(e.first_timestamp), Lit(e.last_timestamp),
              Lit(e.event_time), Lit(e.source_component), Lit(e.source_host), it->second);
          continue;
        }
        insert += fmt::format("{}({},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{})", inserted ? "," : "",
                              Lit(cluster), Lit(e.uid), Lit(e.name), Lit(e.namespace_), Lit(e.involved_object_uid),
                              Lit(e.involved_object_name), Lit(e.involved_object_namespace),
                              Lit(e.involved_object_kind), Lit(e.involved_object_api_version), Lit(e.type),
                              Lit(e.reason), Lit(e.message), e.count, Lit(e.first_timestamp), Lit(e.last_timestamp),
                              Lit(e.event_time), Lit(e.source_component), Lit(e.source_host), Lit(stamps[r]));
        ++inserted;
      }
      script += insert + ";\n";
      script += fmt::format("SELECT COUNT(*) FROM k8s_events WHERE cluster = {};\n", Lit(cluster));
      // With 500 new rows the count goes from 10000 to 10500, and deleting 500 brings it back.
      // Oldest event_time goes first, so rows just updated or inserted are kept.
      script += fmt::format(
          "DELETE FROM k8s_events WHERE id IN (SELECT id FROM k8s_events WHERE cluster = {} ORDER BY event_time ASC, "
          "created_at ASC LIMIT {});\n",
          Lit(cluster), inserted);  // the count is 10000 before each batch
      script += fmt::format(
          "UPDATE event_listeners SET event_count = event_count + {}, last_event_time = {}, updated_at = {} WHERE "
          "cluster = {};\nCOMMIT;\n",
          inserted, Lit(stamps[r]), Lit(stamps[r]), Lit(cluster));
      // Keep the reference in step so that the next batch's ids are right.
      Must(p.ref->StoreEvents(cluster, batch), "reference step");
    }
  }
  // The reference must be back at the prefilled state for the tool: rebuild
  // it from scratch the same way.
  p.CloseRef();
  fs::remove_all(p.root / "ref");
  {
    // A fresh clock is needed because the dry run moved the Pair's clock on. The same events in
    // the same order from the same start give the rows the ids that the script names.
    FakeClock clock{Time::FromUnix(1750000000)};
    TrimGate gate{clock};
    auto ref = Must(Open((p.root / "ref").string(), Options{&clock, &gate}), "reopen reference");
    int n = 0;
    for (int b = 0; b < 10; ++b) {
      std::vector<K8sEvent> batch;
      for (int i = 0; i < 1000; ++i) batch.push_back(MakeEvent(n++, clock.Now()));
      Must(ref->StoreEvents(cluster, batch), "prefill reference");
    }
    Must(ref->CreateOrUpdateEventListener(cluster), "listener reference");
    // Closed before the timing, as the tool works on this file next.
    Must(ref->Close(), "close reference");
  }

  double start = Now();
  for (int r = 0; r < rounds; ++r) {
    p.clock.Advance(std::chrono::seconds(61));
    // The dry run left the wall time at the last stamp, so each timed batch sets its own stamp
    // again.
    p.clock.SetWall(stamps[r]);
    Must(p.ours->StoreEvents(cluster, batches[r]), "StoreEvents");
  }
  // Mean over the rounds; the tool's figure is divided the same way, although its batches all run
  // from one script.
  double ours = (Now() - start) / rounds;
  if (*p.ours->GetEventCount(cluster) != 10000) Die("trim did not hold the cluster at 10000 rows");
  double tool = ToolTime(p.ref_file, p.root.string(), "events", script) / rounds;
  // Both files must have ended alike.
  auto ref = Must(Open((p.root / "ref").string()), "open reference");
  // A script that lost its inserts or trimmed a different number of rows would show here, before
  // its time is reported.
  if (*ref->GetEventCount(cluster) != 10000) Die("reference did not end at 10000 rows");
  Report("StoreEvents", "batch", ours, tool);
}

// ---------------------------------------------------------------- BatchUpsert

SearchableResource MakeRow(int n, int version) {
  // The key fields depend on n alone, while version reaches just the labels and resource_version.
  // So MakeRow(3, 2) has the same key as MakeRow(3, 0), app-3 in ns-3, but resource_version 1002
  // instead of 1000.
  SearchableResource r;
  r.resource_id = fmt::format("bench/apps/v1/Deployment/ns-{}/app-{}", n % 50, n);
  r.cluster = "bench";
  r.kind = "Deployment";
  r.api_version = "apps/v1";
  r.name = fmt::format("app-{}", n);
  r.namespace_ = fmt::format("ns-{}", n % 50);
  r.labels = fmt::format(R"({{"app":"app-{}","tier":"backend","version":"{}"}})", n, version);
  r.annotations = R"({"deployment.kubernetes.io/revision":"3"})";
  r.description = fmt::format("Deployment app-{} in ns-{} with 3 replicas", n, n % 50);
  r.keywords = fmt::format("app-{} backend deployment apps", n);
  r.category = "workloads";
  r.resource_group = "apps";
  r.resource_version = fmt::format("{}", 1000 + version);
  r.created_at = Time::FromUnix(1700000000 + n);
  r.updated_at = Time::FromUnix(1700000000 + n);
  return r;
}

// A conflict on the five key columns turns the insert into an update. Category, created_at and
// updated_at are not in the SET list, so an existing row keeps its values for them.
std::string UpsertLiteral(const SearchableResource& r) {
  return fmt::format(
      "INSERT INTO searchable_resources (resource_id, cluster, kind, api_version, name, namespace, labels, "
      "annotations, description, keywords, category, resource_group, resource_version, created_at, updated_at, "
      "indexed_at) VALUES ({},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}) "
      "ON CONFLICT(cluster, kind, name, namespace, resource_group) DO UPDATE SET "
      "resource_id = excluded.resource_id, api_version = excluded.api_version, labels = excluded.labels, "
      "annotations = excluded.annotations, description = excluded.description, keywords = excluded.keywords, "
      "resource_version = excluded.resource_version, indexed_at = excluded.indexed_at;\n",
      Lit(r.resource_id), Lit(r.cluster), Lit(r.kind), Lit(r.api_version), Lit(r.name), Lit(r.namespace_),
      Lit(r.labels), Lit(r.annotations), Lit(r.description), Lit(r.keywords), Lit(r.category), Lit(r.resource_group),
      Lit(r.resource_version), Lit(r.created_at), Lit(r.updated_at), Lit(r.indexed_at));
}

// No dry run is needed here, unlike for events: the upsert finds its row by key, so the script
// holds no row ids and the reference can be closed right after the prefill.
void BenchBatchUpsert(const fs::path& dir, int rounds) {
  Pair p(dir / "search");
  for (int b = 0; b < 10; ++b) {
    std::vector<SearchableResource> rows;
    for (int i = 0; i < 500; ++i) rows.push_back(MakeRow(b * 500 + i, 0));
    std::vector<SearchableResource> copy = rows;
    Must(p.ours->BatchUpsertSearchableResources(rows), "prefill");
    Must(p.ref->BatchUpsertSearchableResources(copy), "prefill reference");
  }
  p.CloseRef();
  std::vector<std::vector<SearchableResource>> batches;
  int next = 5000;
  for (int r = 0; r < rounds; ++r) {
    std::vector<SearchableResource> rows;
    // Updates walk through the 5000 prefilled rows, 250 a round, and wrap at round 20 back to row
    // 0. The version r + 1 grows each round, so a row met again still differs from what is stored.
    // Inserts count up from 5000 and do not touch the prefilled numbers.
    for (int i = 0; i < 250; ++i) rows.push_back(MakeRow((r * 250 + i) % 5000, r + 1));
    for (int i = 0; i < 250; ++i) rows.push_back(MakeRow(next++, 0));
    batches.push_back(rows);
  }
  std::string script;
  for (int r = 0; r < rounds; ++r) {
    p.clock.Advance(std::chrono::seconds(1));
    script += "BEGIN IMMEDIATE;\n";
    // Taken by value, because indexed_at is set on the copy and the batches must stay as built for
    // our own run.
    for (SearchableResource row : batches[r]) {
      row.indexed_at = p.clock.Now();
      script += UpsertLiteral(row);
    }
    script += "COMMIT;\n";
  }
  // Back to the starting second, so that the timed run steps through the same times the script was
  // given.
  p.clock.SetWall(Time::FromUnix(1750000000));
  double start = Now();
  for (int r = 0; r < rounds; ++r) {
    p.clock.Advance(std::chrono::seconds(1));
    Must(p.ours->BatchUpsertSearchableResources(batches[r]), "BatchUpsert");
  }
  double ours = (Now() - start) / rounds;
  double tool = ToolTime(p.ref_file, p.root.string(), "search", script) / rounds;
  Report("BatchUpsert", "batch", ours, tool);
}

// ---------------------------------------------------------------- Snapshot

std::string SnapshotItems() {
  std::string items = "[";
  for (int i = 0; i < 2500; ++i) {
    items += fmt::format(
        R"({}{{"name":"web-{}-7d9f8c6b5-x{}","namespace":"ns-{}","status":"Running","ready":"1/1","restarts":{},)"
        R"("age":"{}d","node":"node-{}","ip":"10.42.{}.{}","labels":{{"app":"web-{}","pod-template-hash":"7d9f8c6b5"}}}})",
        i ? "," : "", i % 40, i, i % 12, i % 4, i % 30, i % 9, i / 250, i % 250, i % 40);
  }
  return items + "]";
}

void BenchSnapshot(const fs::path& dir, int rounds) {
  Pair p(dir / "snapshots");
  const std::string items = SnapshotItems();
  const std::string topic = "items:bench:pods";
  // Saving once up front means that each timed save replaces an existing row, on our side as in
  // the tool's script.
  Must(p.ours->SaveListSnapshot(topic, "bench", items), "save");
  Must(p.ref->SaveListSnapshot(topic, "bench", items), "save reference");
  p.CloseRef();
  std::string blob_file = (p.root / "items.json").string();
  // Holds the exact bytes for the tool's readfile, which keeps the large value out of the script
  // text.
  std::ofstream(blob_file, std::ios::binary) << items;

  std::string script;
  for (int r = 0; r < rounds; ++r) {
    script += fmt::format(
        "INSERT INTO list_snapshots (topic, cluster, items, updated_at) VALUES ({}, 'bench', readfile({}), {}) "
        "ON CONFLICT(topic) DO UPDATE SET cluster = excluded.cluster, items = excluded.items, "
        "updated_at = excluded.updated_at;\nSELECT items FROM list_snapshots WHERE topic = {};\n",
        Lit(topic), Lit(blob_file), 1750000000 + r, Lit(topic));
  }
  double start = Now();
  // Sums the bytes loaded over the rounds, so one comparison after the clock is read can check the
  // size without adding to the timed loop.
  size_t loaded = 0;
  for (int r = 0; r < rounds; ++r) {
    Must(p.ours->SaveListSnapshot(topic, "bench", items), "SaveListSnapshot");
    loaded += Must(p.ours->GetListSnapshot(topic), "GetListSnapshot").size();
  }
  double ours = (Now() - start) / rounds;
  if (loaded != items.size() * rounds) Die("snapshot bytes differ");
  double tool = ToolTime(p.ref_file, p.root.string(), "snapshots", script) / rounds;
  Report("Snapshot", "save+load", ours, tool);
  fmt::print("             (snapshot of 2500 rows: {} KiB)\n", items.size() / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  // The averages divide by rounds, and atoi answers 0 for text that is no number, so one round is
  // the least.
  if (rounds < 1) rounds = 1;
  // Checked before any store is filled, since each benchmark needs the tool for its reference
  // figure.
  if (std::system("command -v sqlite3 > /dev/null") != 0) Die("the sqlite3 tool is missing (scripts/install-deps.sh)");
  // A writable array, because mkdtemp replaces the X's in place with the name it created.
  char tmpl[] = "/tmp/bench-store-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  fs::path dir(tmpl);
  fmt::print("store benchmarks, {} rounds each, files in {}\n", rounds, dir.string());
  // The benchmarks run one after another, each in its own subdirectory, so they share no database
  // file.
  BenchStoreEvents(dir, rounds);
  BenchBatchUpsert(dir, rounds);
  BenchSnapshot(dir, rounds);
  fs::remove_all(dir);
  return 0;
}
