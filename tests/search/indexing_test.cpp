// Cluster indexing of the search service against the fake API server, with
// a replaceable discovery, a live-list double and a fake clock: which types
// a run lists and in which order, pages and the limiter, a failing page, a
// deleted object, an unchanged relisting, the documents of listed objects,
// the IndexCluster gate, the status replies and the reindex timer (which
// skips a cluster whose run is under way).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/json_writer.h"
#include "indexing_fixture.h"

namespace halcyra::search::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Discovery records for the tests to pick from, namespaced and with the default verbs. The first
// test relies on a difference between them: secrets and pods are listed first and are due again
// within 40 s, while roles come last and wait about five minutes.
json::object Roles() { return ApiResource("rbac.authorization.k8s.io", "v1", "roles", "Role"); }
json::object Secrets() { return ApiResource("", "v1", "secrets", "Secret"); }
json::object Pods() { return ApiResource("", "v1", "pods", "Pod"); }
json::object ConfigMaps() { return ApiResource("", "v1", "configmaps", "ConfigMap"); }

// Holds the application of one kind's listing (the first time it comes)
// until Release, and tells when it is held.
class HeldApply {
 public:
  // The kind is compared with what the service passes to its hook, which is the kind ("ConfigMap")
  // and not the resource name ("configmaps").
  explicit HeldApply(std::string kind) : kind_(std::move(kind)) {}
  // The returned function captures this object by pointer, so the object must outlive the calls.
  // It runs on the thread that applies a listing, and blocking there is what holds the application
  // back.
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& kind) {
      if (kind != kind_) return;
      std::unique_lock lock(mu_);
      // One hold per object: a second application of the same kind passes straight through, even
      // while the first is still held, because the wait below gives up the mutex.
      if (std::exchange(used_, true)) return;
      held_ = true;
      cv_.notify_all();
      // The wait releases the mutex, which lets WaitHeld and Release in. A Release that came
      // earlier is remembered in released_, so the hook then reports itself held and goes on
      // without blocking.
      cv_.wait(lock, [&] { return released_; });
    };
  }
  // Waits in real time, not on the fake clock, and returns false after 20 s so that a hook that is
  // never reached fails the test instead of hanging it.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(20), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string kind_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool used_ = false, held_ = false, released_ = false;
};

// Renders the status as the HTTP reply would show it, so that a test can check field order, zero
// times and absent fields, which the struct alone does not reveal.
std::string Reply(const IndexerStatus& s) {
  JsonWriter w(JsonMode::kHttp);
  WriteJson(w, s);
  return w.str();
}

// Steps share one service and one clock, so each advance adds to the last: the runs start at about
// 0, 20, 40, 240, 360, 400 and 440 s, plus the little that the pump adds during each run.
// Reordering or removing a step changes what is due in the later ones.
TEST_F(IndexingTest, RunsSelectUnwatchedTypesByAgePriorityFirst) {
  Service& s = StartIndexing();
  access_->SetResources(json::array{Roles(), Secrets(), Pods()});
  LiveListDouble live;
  s.SetWatchedChecker([&](const std::string& c, const std::string& g, const std::string& v, const std::string& r) {
    return live.IsWatching(c, g, v, r);
  });
  struct Step {
    const char* what;
    Clock::Duration advance;
    std::function<void()> before;
    std::vector<std::string> listed;
  };
  const Step steps[] = {
      {"first run: priority types first, then the others, in list order", seconds(0), nullptr,
       {"secrets", "pods", "roles"}},
      {"20 s later nothing is due", seconds(20), nullptr, {}},
      {"40 s: the priority types again", seconds(20), nullptr, {"secrets", "pods"}},
      {"4 minutes after roles: not yet", seconds(200), nullptr, {"secrets", "pods"}},
      {"6 minutes after roles: roles too", seconds(120), nullptr, {"secrets", "pods", "roles"}},
      {"pods watched cluster-wide: left to the live list, not counted", seconds(40),
       [&] { (void)live.StartWatch("fake", "", "v1", "pods", "", "", ""); }, {"secrets"}},
      {"pods watched in one namespace only: listed", seconds(40),
       [&] {
         // Dropping the last reference erases the cluster-wide topic. The new watch has the topic
         // of namespace "default", while IsWatching asks for the empty namespace, so pods count as
         // unwatched again. The resource name "pods" stands in the kind position because the
         // checker passes resource names there.
         live.StopWatch("fake", "", "v1", "pods", "");
         (void)live.StartWatch("fake", "", "v1", "pods", "default", "", "");
       },
       {"secrets", "pods"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.Advance(step.advance);
    // Runs after the advance and before the run, so a change of watches applies to this step's
    // selection.
    if (step.before) step.before();
    {
      // The run sleeps on the fake clock on this very thread, so another thread has to move it.
      // The inner scope joins the pump before the checks, and the clock then stands still until
      // the next step's advance.
      ClockPump pump(clock_, milliseconds(5));
      s.performSmartIndexing("fake");
    }
    // Taking the list also empties it, so each step sees just its own run.
    EXPECT_EQ(access_->TakeListed(), step.listed);
    const IndexingStatus status = s.GetAllIndexingStatuses().at("fake");
    // The total counts the types selected for this run, not those discovered: the step at 20 s
    // expects 0 of 0, and such an empty run still counts as complete.
    EXPECT_EQ(status.TotalResources, static_cast<int>(step.listed.size()));
    EXPECT_EQ(status.IndexedResources, static_cast<int>(step.listed.size()));
    EXPECT_TRUE(status.IsComplete);
  }
}

TEST_F(IndexingTest, EachPageWaitsForItsOwnToken) {
  // 1234 objects take three requests, as checked at the end. The burst token pays for the first,
  // which leaves two waits for the loop below to step through.
  PutConfigMaps("default", 1234);
  // One token a second, burst 1: every page after the first waits a second.
  Service& s = StartIndexing({.index_pages_per_second = 1, .index_page_burst = 1});
  WaitSleepers(1);  // the reindex timer
  std::optional<Status> result;
  // The listing blocks on the fake clock, so it needs a thread of its own while this one moves the
  // time. The result is read after the join and needs no lock.
  std::thread lister([&] { result = s.smartIndexResourceType("fake", "", "v1", "ConfigMap"); });
  for (uint64_t page = 1; page <= 2; ++page) {
    SCOPED_TRACE(page);
    // Both conditions matter: the page has been requested, and the lister has joined the timer
    // asleep on the clock. Advancing before it sleeps would move the time before its wait began,
    // and the wait would then outlast the second given below.
    ASSERT_TRUE(Eventually([&] { return fake_.server.RequestsTo("/api/v1/configmaps") == page && clock_.Sleepers() == 2; },
                           seconds(20)));
    // Stops one millisecond short of the token. The real 50 ms give a request that comes too early
    // the time to show up before the count is checked; the last millisecond then releases the
    // page.
    clock_.Advance(milliseconds(999));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(fake_.server.RequestsTo("/api/v1/configmaps"), page) << "a page before its token";
    clock_.Advance(milliseconds(1));
  }
  lister.join();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "");
  EXPECT_EQ(fake_.server.RequestsTo("/api/v1/configmaps"), 3u);
  EXPECT_EQ(s.index().DocumentCount(), 1234);
  // The first and last names come from the first and last page. The empty core group leaves the
  // double slash in the identifier.
  EXPECT_TRUE(s.index().HasDocument("fake//v1/configmaps/default/cm-0000"));
  EXPECT_TRUE(s.index().HasDocument("fake//v1/configmaps/default/cm-1233"));
  EXPECT_FALSE(s.GetResourceVersion("fake", "", "v1", "ConfigMap").empty());
}

// Follows one ConfigMap listing through four runs: a full one, one that fails on its second page,
// one that applies the changes made meanwhile, and one that finds nothing new. Each run's counts
// are the baseline of the next.
TEST_F(IndexingTest, FailedPagesDeletionsAndUnchangedListings) {
  PutConfigMaps("default", 1234);
  Service& s = StartIndexing({.index_pages_per_second = 1, .index_page_burst = 1});
  access_->SetResources(json::array{ConfigMaps()});
  const std::string gone = "fake//v1/configmaps/default/cm-0001";
  // At 100 ms of fake time per real millisecond, the limiter's one-second waits pass in about ten.
  // The pump ends with the call, so the clock is still again for the steps by hand.
  auto run = [&] {
    ClockPump pump(clock_, milliseconds(100));
    s.performSmartIndexing("fake");
  };
  run();
  ASSERT_EQ(s.index().DocumentCount(), 1234);
  // Rows reach the store on the writer's own time, after the run has returned. The counts must
  // settle here, or rows of this run would be mistaken for rows of a later one.
  ASSERT_TRUE(Eventually([&] { return s.writerStats().rowsWritten == 1234; }, seconds(20)));
  const size_t fingerprints = s.eventHandler().FingerprintCount();

  // The second page fails: nothing of the listing is applied.
  DeleteConfigMap("default", "cm-0001");
  // Without this change an unapplied listing would look the same as an applied one that had
  // nothing to write.
  ASSERT_TRUE(fake_.server.store().Put(ConfigMapObject("default", "cm-0002", {}, {{"changed", "yes"}})));
  // Makes the type due again and refills the limiter, so the first page below goes out without
  // waiting for a token.
  clock_.Advance(seconds(31));
  WaitSleepers(1);
  std::thread failing([&] { s.performSmartIndexing("fake"); });
  WaitSleepers(2);  // the pause before the type
  // Read while the run sleeps in its pause, before it has asked for any page; the wait below
  // counts from here.
  const uint64_t before = fake_.server.RequestsTo("/api/v1/configmaps");
  clock_.Advance(milliseconds(25));
  // Now the first page has been served and the run sleeps for the second page's token. This is the
  // moment to inject the fault: earlier it would hit the first page, later it could miss the
  // second.
  ASSERT_TRUE(Eventually(
      [&] { return fake_.server.RequestsTo("/api/v1/configmaps") == before + 1 && clock_.Sleepers() == 2; },
      seconds(20)));
  fake::Fault fault;
  fault.path_prefix = "/api/v1/configmaps";
  fault.status = 500;
  fake_.server.InjectFault(fault);
  clock_.Advance(seconds(1));
  failing.join();
  const IndexingStatus failed = s.GetAllIndexingStatuses().at("fake");
  EXPECT_EQ(failed.FailedResources, 1);
  EXPECT_EQ(failed.IndexedResources, 0);
  ASSERT_TRUE(failed.LastError);
  // The type is written as group/version/kind, so the empty core group gives the leading slash.
  EXPECT_TRUE(failed.LastError->message().starts_with("failed to list /v1/ConfigMap: ")) << failed.LastError->message();
  // The first page already lacked cm-0001. That it is still indexed shows that pages are collected
  // and applied together, not one by one.
  EXPECT_TRUE(s.index().HasDocument(gone));
  EXPECT_EQ(s.eventHandler().FingerprintCount(), fingerprints);
  EXPECT_EQ(s.writerWaiting(), 0u);

  // The next listing removes the deleted object from index, fingerprints
  // and store, and writes the changed one.
  fake_.server.ClearFaults();
  const BatchWriter::Stats first = s.writerStats();
  // The clock is not moved 31 s first. That the type is listed all the same shows that a failed
  // listing does not count as its last listing, so it stays due.
  run();
  EXPECT_FALSE(s.index().HasDocument(gone));
  EXPECT_EQ(s.index().DocumentCount(), 1233);
  EXPECT_EQ(s.eventHandler().FingerprintCount(), fingerprints - 1);
  ASSERT_TRUE(Eventually([&] { return s.writerWaiting() == 0 && !Stored(gone); }, seconds(20)));
  const BatchWriter::Stats settled = s.writerStats();
  // 1233 objects were listed again but one row was written: the fingerprints of the other 1232 had
  // not changed.
  EXPECT_EQ(settled.rowsWritten, first.rowsWritten + 1);
  EXPECT_EQ(settled.rowsDeleted, first.rowsDeleted + 1);

  // Unchanged: nothing indexed, written or removed; the listing time moves.
  const Time listed_before = s.ListingTimes("fake").at("/v1/configmaps");
  clock_.Advance(seconds(31));
  run();
  EXPECT_GT(s.ListingTimes("fake").at("/v1/configmaps"), listed_before);
  EXPECT_EQ(s.writerWaiting(), 0u);
  EXPECT_EQ(s.index().DocumentCount(), 1233);
  // Stopping lets the writer finish, so a row still on its way would show in the counts compared
  // below.
  s.Stop();
  EXPECT_EQ(s.writerStats().rowsWritten, settled.rowsWritten);
  EXPECT_EQ(s.writerStats().rowsDeleted, settled.rowsDeleted);
}

// Compares fingerprints to check many fields of a document at once, then looks at the same
// ConfigMap through search, the index and the stored row.
TEST_F(IndexingTest, ListedObjectsBecomeMetadataDocuments) {
  const std::string applied = R"({"apiVersion":"v1","kind":"Secret","data":{"password":"c2VjcmV0"}})";
  ASSERT_TRUE(fake_.server.store().Put(json::object{
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", json::object{{"name", "db"},
                                {"namespace", "default"},
                                {"labels", json::object{{"app", "db"}}},
                                {"annotations", json::object{{"kubectl.kubernetes.io/last-applied-configuration",
                                                              applied}}}}},
      {"data", json::object{{"password", "c2VjcmV0"}}}}));
  ASSERT_TRUE(fake_.server.store().Put(ConfigMapObject("default", "settings", {{"owner", "team-a"}}, {{"app", "web"}})));
  Service& s = StartIndexing();
  ASSERT_TRUE(s.smartIndexResourceType("fake", "", "v1", "Secret"));
  ASSERT_TRUE(s.smartIndexResourceType("fake", "", "v1", "ConfigMap"));

  // What the fingerprint covers: identifier, kind, API version, name,
  // namespace, category, labels and annotations.
  auto fingerprint = [](std::string id, std::string kind, std::string name, std::string category,
                        std::map<std::string, std::string> labels,
                        std::optional<std::map<std::string, std::string>> annotations) {
    // Version stays empty here, though the indexed document has "v1" (checked below). The
    // fingerprints can match only because that field is not part of them.
    SearchableResource d;
    d.ID = std::move(id);
    d.Cluster = "fake";
    d.Kind = std::move(kind);
    d.APIVersion = "v1";
    d.Name = std::move(name);
    d.Namespace = "default";
    d.Category = std::move(category);
    d.Labels = std::move(labels);
    d.Annotations = std::move(annotations);
    return fingerprintSearchable(d);
  };
  // The last applied configuration is the whole Secret: never kept.
  EXPECT_EQ(s.eventHandler().FingerprintOf("fake//v1/secrets/default/db"),
            fingerprint("fake//v1/secrets/default/db", "Secret", "db", "Configuration", {{"app", "db"}}, std::nullopt));
  EXPECT_EQ(s.eventHandler().FingerprintOf("fake//v1/configmaps/default/settings"),
            fingerprint("fake//v1/configmaps/default/settings", "ConfigMap", "settings", "Configuration",
                        {{"app", "web"}}, std::map<std::string, std::string>{{"owner", "team-a"}}));
  {
    auto found = s.Search("settings", {{"fake"}, {}, {}, 0, 0});
    ASSERT_TRUE(found);
    EXPECT_EQ(Ids(*found), std::vector<std::string>{"fake//v1/configmaps/default/settings"});
  }
  auto cm = s.index().GetDocumentWithWarmTier("fake//v1/configmaps/default/settings");
  ASSERT_TRUE(cm);
  EXPECT_EQ(cm->Kind, "ConfigMap");
  EXPECT_EQ(cm->Group, "");
  EXPECT_EQ(cm->Version, "v1");
  // Dividing by 1000000000 compares whole seconds, so a fraction lost on the way through the index
  // does not matter.
  EXPECT_EQ(cm->UpdatedAt.UnixNanos() / 1000000000, clock_.Now().UnixNanos() / 1000000000);
  // A namespace (no namespace of its own) gets the five-part identifier.
  ASSERT_TRUE(s.smartIndexResourceType("fake", "", "v1", "Namespace"));
  EXPECT_TRUE(s.index().HasDocument("fake//v1/namespaces/default"));
  // The stored row: no description, keywords or creation time.
  s.Stop();
  // The store is read after the stop, when the writer has put its waiting rows there.
  auto rows = db_->SearchResources("settings", {"fake"}, -1, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->first.size(), 1u);
  EXPECT_EQ(rows->first[0].api_version, "v1");
  EXPECT_EQ(rows->first[0].description, "");
  EXPECT_EQ(rows->first[0].keywords, "");
  EXPECT_TRUE(rows->first[0].created_at.IsZero());
}

// A listed type is applied while the next is listed; the status counts it
// only once its documents are in the index, and the types are applied in
// their order.
TEST_F(IndexingTest, ATypeCountsAsIndexedOnlyOnceApplied) {
  PutConfigMaps("default", 3);
  ASSERT_TRUE(fake_.server.store().Put(
      json::object{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", json::object{{"name", "db"}, {"namespace", "default"}}}}));
  // Declared before the service starts, because its hook goes into the options.
  HeldApply held("ConfigMap");
  Service& s = StartIndexing({.on_apply_listing = held.Hook()});
  access_->SetResources(json::array{ConfigMaps(), Secrets()});
  const std::string cm = "fake//v1/configmaps/default/cm-0000", secret = "fake//v1/secrets/default/db";
  // Runs for the rest of the test: the run goes on listing on its own thread while this one
  // checks, and needs the clock to move through its pauses.
  ClockPump pump(clock_, milliseconds(5));
  std::thread running([&] { s.performSmartIndexing("fake"); });
  ASSERT_TRUE(held.WaitHeld());
  // The next type is listed meanwhile, and waits to be applied after it.
  ASSERT_TRUE(Eventually([&] { return fake_.server.RequestsTo("/api/v1/secrets") == 1; }, seconds(20)));
  // Gives a Secret applied out of turn the time to reach the index before the checks.
  std::this_thread::sleep_for(milliseconds(100));
  const IndexingStatus during = s.GetAllIndexingStatuses().at("fake");
  EXPECT_EQ(during.IndexedResources, 0);
  EXPECT_FALSE(during.IsComplete);
  EXPECT_EQ(s.GetIndexingStatus("fake")->CurrentStatus, "Indexed 0/2 resources");
  // IsResourceIndexed takes the resource name, while GetResourceVersion below takes the kind.
  EXPECT_FALSE(s.IsResourceIndexed("fake", "", "v1", "configmaps"));
  EXPECT_FALSE(s.index().HasDocument(cm));
  EXPECT_FALSE(s.index().HasDocument(secret)) << "applied before the type listed ahead of it";
  held.Release();
  running.join();
  const IndexingStatus after = s.GetAllIndexingStatuses().at("fake");
  EXPECT_EQ(after.IndexedResources, 2);
  EXPECT_TRUE(after.IsComplete);
  EXPECT_TRUE(s.index().HasDocument(cm));
  EXPECT_TRUE(s.index().HasDocument(secret));
  EXPECT_TRUE(s.IsResourceIndexed("fake", "", "v1", "secrets"));
  EXPECT_FALSE(s.GetResourceVersion("fake", "", "v1", "Secret").empty());
}

// A stop while a listed type is being applied waits for that application
// (its rows reach the store before the writer stops) and leaves the run
// incomplete.
TEST_F(IndexingTest, AStopDuringAnApplicationWaitsForIt) {
  PutConfigMaps("default", 3);
  HeldApply held("ConfigMap");
  Service& s = StartIndexing({.on_apply_listing = held.Hook()});
  access_->SetResources(json::array{ConfigMaps(), Secrets(), Pods()});
  // At 50 ms per real millisecond, the 30 s that IndexCluster waits before listing pass in about
  // 600 real milliseconds.
  ClockPump pump(clock_, milliseconds(50));
  ASSERT_TRUE(s.IndexCluster("fake"));
  ASSERT_TRUE(held.WaitHeld());
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    s.Stop();
    stopped = true;
  });
  // Time for a stop that does not wait to return and set the flag.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(stopped) << "the stop did not wait for the application under way";
  held.Release();
  stopping.join();
  EXPECT_FALSE(s.IndexingActive("fake"));
  const IndexingStatus status = s.GetAllIndexingStatuses().at("fake");
  EXPECT_FALSE(status.IsComplete);
  // An incomplete run keeps what it has applied: the held type counts as indexed although the run
  // was cut.
  EXPECT_TRUE(s.IsResourceIndexed("fake", "", "v1", "configmaps"));
  // Secrets may have been listed (or cut) beside the held application;
  // nothing after them.
  const std::vector<std::string> listed = access_->TakeListed();
  // Must end the test when the list is empty, since front() on an empty vector is undefined.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "configmaps");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "pods"), 0);
  EXPECT_TRUE(s.index().HasDocument("fake//v1/configmaps/default/cm-0002"));
  EXPECT_TRUE(Stored("fake//v1/configmaps/default/cm-0002"));
}

TEST_F(IndexingTest, OneRunPerClusterFromIndexRequestToItsEnd) {
  Service& s = StartIndexing();
  access_->SetResources(json::array{ConfigMaps()});
  WaitSleepers(1);
  ASSERT_TRUE(s.IndexCluster("fake"));
  WaitSleepers(2);  // the 30 s wait
  EXPECT_TRUE(s.IndexingActive("fake"));
  // The cluster is active but has no status yet: the record is made when the run itself starts,
  // after the wait.
  EXPECT_EQ(s.GetIndexingStatus("fake")->CurrentStatus, "Not indexed");
  // The kind definitions are indexed before the wait, so kinds can be found before any object is
  // listed.
  EXPECT_TRUE(s.index().HasDocument("kind:fake::v1:ConfigMap"));
  clock_.Advance(seconds(10));
  ASSERT_TRUE(s.IndexCluster("fake"));  // within the run: starts nothing
  std::this_thread::sleep_for(milliseconds(200));
  // A second run would wait on the clock too and make three sleepers.
  EXPECT_EQ(clock_.Sleepers(), 2u);
  {
    ClockPump pump(clock_, milliseconds(50));
    ASSERT_TRUE(Eventually([&] { return !s.IndexingActive("fake"); }, seconds(20)));
  }
  EXPECT_EQ(access_->TakeListed(), std::vector<std::string>{"configmaps"});
  const Time started = s.GetAllIndexingStatuses().at("fake").StartedAt;
  // StartedAt serves as the mark of a run: a request queued behind the first would have replaced
  // it by now.
  clock_.Advance(seconds(40));  // a second run's wait would be over
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(s.GetAllIndexingStatuses().at("fake").StartedAt, started);

  // A stop cuts the wait short; the cluster leaves the set.
  ASSERT_TRUE(s.IndexCluster("fake"));
  WaitSleepers(2);
  s.Stop();
  EXPECT_FALSE(s.IndexingActive("fake"));
  // A run cut during its wait leaves the earlier run's status untouched.
  EXPECT_EQ(s.GetAllIndexingStatuses().at("fake").StartedAt, started);
}

// The blocks share one service and build on each other's status, and each clears the faults it
// injected so that the next starts with a working server.
TEST_F(IndexingTest, StatusReplies) {
  Service& s = StartIndexing();
  const json::array ten{Pods(),
                        ConfigMaps(),
                        Secrets(),
                        ApiResource("", "v1", "services", "Service"),
                        ApiResource("", "v1", "serviceaccounts", "ServiceAccount"),
                        ApiResource("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim"),
                        ApiResource("", "v1", "namespaces", "Namespace", {"list"}, false),
                        ApiResource("apps", "v1", "deployments", "Deployment"),
                        ApiResource("apps", "v1", "replicasets", "ReplicaSet"),
                        ApiResource("apps", "v1", "statefulsets", "StatefulSet")};
  auto fail = [&](std::string prefix) {
    fake::Fault f;
    f.path_prefix = std::move(prefix);
    f.status = 500;
    fake_.server.InjectFault(f);
  };
  // Discovery answers are cached per cluster. Without deleting the entry, the next run would go on
  // using the earlier list.
  auto discover = [&](std::optional<json::array> list) {
    access_->SetResources(std::move(list));
    cache_->Delete("api-resources:fake");
  };
  auto run = [&] {
    clock_.Advance(seconds(301));  // every type is due again
    ClockPump pump(clock_, milliseconds(5));
    s.performSmartIndexing("fake");
  };
  struct Expect {
    bool active;
    std::string text;
    int progress;
    std::string error;  // the start of the one entry under "errors"; "" none
  };
  // The checks common to all cases: the start time and both resource counters stay zero in the
  // reply, and the real counts appear only in the text and the progress.
  auto check = [&](const Expect& e) -> IndexerStatus {
    IndexerStatus got = *s.GetIndexingStatus("fake");
    EXPECT_EQ(got.Active, e.active);
    EXPECT_EQ(got.CurrentStatus, e.text);
    EXPECT_EQ(got.Progress, e.progress);
    EXPECT_TRUE(got.StartTime.IsZero());
    EXPECT_EQ(got.ResourcesTotal, 0);
    EXPECT_EQ(got.ResourcesIndexed, 0);
    if (e.error.empty()) {
      EXPECT_TRUE(got.Errors.empty());
    } else {
      EXPECT_EQ(got.Errors.size(), 1u);
      if (!got.Errors.empty()) {
        EXPECT_TRUE(got.Errors[0].starts_with(e.error)) << got.Errors[0];
      }
    }
    return got;
  };

  {
    SCOPED_TRACE("never indexed");
    check({false, "Not indexed", 0, ""});
  }
  {
    SCOPED_TRACE("8 of 10 with 2 failed");
    discover(ten);
    fail("/api/v1/serviceaccounts");
    fail("/api/v1/persistentvolumeclaims");
    run();
    // Progress is 100 and not 80, because the run has ended with something indexed; below, a run
    // that indexed nothing ends at 0. Two types failed but one error is kept, that of the later
    // one in the list.
    IndexerStatus got = check({false, "Indexed 8/10 resources", 100, "failed to list /v1/PersistentVolumeClaim: "});
    EXPECT_EQ(got.LastUpdateTime, s.GetAllIndexingStatuses().at("fake").StartedAt);
    const std::string reply = Reply(got);
    EXPECT_TRUE(reply.starts_with(R"({"active":false,"startTime":"0001-01-01T00:00:00Z","lastUpdateTime":")")) << reply;
    EXPECT_NE(reply.find(R"("resourcesTotal":0,"resourcesIndexed":0,"currentStatus":"Indexed 8/10 resources",)"
                         R"("progress":100,"errors":["failed to list)"),
              std::string::npos)
        << reply;
    // The field is left out of the reply altogether, not written as empty.
    EXPECT_EQ(reply.find("resourceStatuses"), std::string::npos);
    fake_.server.ClearFaults();
  }
  {
    SCOPED_TRACE("5 of 10 under way");
    clock_.Advance(seconds(301));
    WaitSleepers(1);
    std::thread running([&] { s.performSmartIndexing("fake"); });
    // Releases one type per turn: once `done` types are applied and the run sleeps in its pause,
    // 25 ms let the next one through. The previous run left the count at 8, so seeing 0 also
    // proves that the new run has begun.
    for (int done = 0; done < 5; ++done) {
      ASSERT_TRUE(Eventually(
          [&] { return s.GetAllIndexingStatuses()["fake"].IndexedResources == done && clock_.Sleepers() == 2; },
          seconds(20)));
      clock_.Advance(milliseconds(25));
    }
    ASSERT_TRUE(Eventually(
        [&] { return s.GetAllIndexingStatuses()["fake"].IndexedResources == 5 && clock_.Sleepers() == 2; },
        seconds(20)));
    // Under way, the progress is the plain share: 5 of 10 gives 50. The error of the previous run
    // is gone.
    check({true, "Indexed 5/10 resources", 50, ""});
    {
      ClockPump pump(clock_, milliseconds(5));
      running.join();
    }
    check({false, "Indexed 10/10 resources", 100, ""});
  }
  {
    SCOPED_TRACE("3 of 3 failed");
    discover(json::array{Pods(), ConfigMaps(), Secrets()});
    // The prefix covers all three types; the error kept is again that of the last in the list,
    // secrets.
    fail("/api/v1/");
    run();
    check({false, "Indexed 0/3 resources", 0, "failed to list /v1/Secret: "});
    fake_.server.ClearFaults();
  }
  {
    SCOPED_TRACE("none selected");
    discover(json::array{});
    run();
    check({false, "Indexed 0/0 resources", 0, ""});
  }
  {
    SCOPED_TRACE("discovery fails");
    // With no list set, the double asks the fake server, which is where the fault can act; a list
    // set by the test would be returned without any request.
    discover(std::nullopt);
    fail("/api");
    run();
    // The text is the same as when nothing was selected; only the error tells the two apart.
    check({false, "Indexed 0/0 resources", 0, "failed to get server resources"});
    fake_.server.ClearFaults();
  }
}

TEST_F(IndexingTest, TheTimerReindexesClustersUsedInTheLastHalfHour) {
  Service& s = StartIndexing();
  // With nothing to list, a run ends at once but still leaves a status, which is how the test sees
  // which clusters the timer chose.
  access_->SetResources(json::array{});
  WaitSleepers(1);
  const Time start = clock_.Now();
  // The search is made for its side effect: it marks the cluster as used at the current wall time.
  ASSERT_TRUE(s.Search("x", {{"far"}, {}, {}, 0, 0}));
  clock_.SetWall(start.Add(seconds(120)));
  ASSERT_TRUE(s.Search("x", {{"fake"}, {}, {}, 0, 0}));
  // The first tick comes 300 s after the start, 31 minutes after "far" was
  // used and 29 after "fake".
  clock_.SetWall(start.Add(std::chrono::minutes(31) - seconds(300)));
  // SetWall changed the time of day without bringing the timer's sleep nearer its end; this
  // advance ends it. The wall time is then 1860 s after the start: "far" was used 1860 s ago, over
  // the limit of 1800, and "fake" 1740 s ago, within it.
  clock_.Advance(seconds(300));
  ASSERT_TRUE(Eventually([&] { return s.GetAllIndexingStatuses().contains("fake"); }, seconds(20)));
  clock_.Advance(seconds(1));  // past the pause after the cluster
  ASSERT_TRUE(Eventually([&] { return !s.IndexingActive("fake"); }, seconds(20)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(s.GetAllIndexingStatuses().contains("far"));
  EXPECT_EQ(s.GetIndexingStatus("fake")->CurrentStatus, "Indexed 0/0 resources");
}

// The timer's tick falls inside the 30 s wait of an index request: the
// cluster is skipped (no second run beside the waiting one), another used
// cluster still gets its run, and the request's own run follows its wait.
TEST_F(IndexingTest, TheTimerSkipsAClusterWaitingToBeListed) {
  // Times from the start: request at 290 s, tick at 300, clock at 301 after the pause, and at 321
  // when the request's wait, due at 320, has ended.
  Service& s = StartIndexing();
  access_->SetResources(json::array{});
  WaitSleepers(1);  // the reindex timer, due 300 s after the start
  ASSERT_TRUE(s.Search("x", {{"other"}, {}, {}, 0, 0}));
  clock_.Advance(seconds(290));
  ASSERT_TRUE(s.IndexCluster("fake"));
  WaitSleepers(2);  // the request's wait, over 20 s after the tick
  clock_.Advance(seconds(10));  // the tick
  ASSERT_TRUE(Eventually([&] { return s.GetAllIndexingStatuses().contains("other"); }, seconds(20)));
  clock_.Advance(seconds(1));  // past the pause after "other", whichever came first
  // The two sleepers are the timer, back in its next wait, and the request. The status of "other"
  // was awaited first because the count was already two before the tick.
  ASSERT_TRUE(Eventually([&] { return !s.IndexingActive("other") && clock_.Sleepers() == 2; }, seconds(20)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(s.IndexingActive("fake"));
  EXPECT_FALSE(s.GetAllIndexingStatuses().contains("fake")) << "the timer started a run of a waiting cluster";

  clock_.Advance(seconds(20));  // the request's wait ends
  ASSERT_TRUE(Eventually([&] { return !s.IndexingActive("fake"); }, seconds(20)));
  const IndexingStatus status = s.GetAllIndexingStatuses().at("fake");
  EXPECT_TRUE(status.IsComplete);
  // No pump runs here and a run without types has no pauses, so the clock still stands where the
  // run started.
  EXPECT_EQ(status.StartedAt, clock_.Now());
}

}  // namespace
}  // namespace halcyra::search::testing
