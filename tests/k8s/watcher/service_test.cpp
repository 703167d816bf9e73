// The live-list service against the fake API server: the list sync and its
// message order, watch events, relists after 410, resends to joining
// subscribers, the grace period, snapshots across a restart, stored events,
// cluster release, failed lists and the pause between quick passes.
#include "k8s/watcher/service.h"

#include <chrono>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "k8s/cluster_client_util.h"
#include "k8s/watcher/recording_broadcaster.h"
#include "k8s/watcher/row_bridge.h"
#include "support/eventually.h"
#include "topics/topics.h"

namespace halcyra::watcher {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::Eventually;
using testing::Call;
using testing::RecordingBroadcaster;

// The short times let retries and relists happen within a test, while the 300 s grace period
// outlasts every wait here, so a released watch stays up unless a test stops it or a fixture
// shortens the time. The values are read when SetUp builds the service; changing them later in a
// test does not go through this function again.
ServiceSettings FastSettings() {
  ServiceSettings s;
  s.grace_period = 300s;
  s.coalesce_window = 20ms;
  s.backoff_unit = 20ms;
  s.backoff_cap = 200ms;
  s.min_pass_interval = 50ms;
  s.resend_sync_wait = 5s;
  return s;
}

// Namespace and name identify the pod, so putting the same pair again with another label is a
// modification and not a second pod. The labels also serve as the mark of a full row: the list
// test expects them in full rows and not in minimal ones.
boost::json::object PodObject(const std::string& ns, const std::string& name, const std::string& label = "a") {
  return boost::json::object{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", label}}}}},
      {"spec", {{"containers", boost::json::array{{{"name", "c"}, {"image", "nginx"}}}}}}};
}

// at() throws for a row without a name, so use this only on rows that have one; the sort test,
// which has a row with no keys, tests contains() first.
std::string Name(const ItemRef& row) { return std::string(row->at("name").as_string()); }

// The result of as() is dereferenced unchecked, so pass only calls whose type is bulk_list. The
// reference points into the recorded message and must not outlive the call it came from.
const BulkListMessage& Bulk(const Call& c) { return *c.as<BulkListMessage>(); }

// Each test gets its own fake cluster, recorder and service. Variants differ in two ways: server
// options go through the constructor, because the cluster is built with them, and service settings
// are changed in the derived constructor's body.
struct ServiceFixture : ::testing::Test {
  explicit ServiceFixture(fake::FakeOptions opts = {}) : cluster(std::move(opts)) {}

  // The service is made here and not in the constructor because gtest calls SetUp after the
  // derived constructors have run. Built earlier, it would miss their changes to settings, such as
  // the 100 ms grace period of GraceFixture.
  void SetUp() override {
    hub = std::make_shared<RecordingBroadcaster>();
    service = Service::NewService(cluster.access, hub, settings);
  }
  void TearDown() override { service.reset(); }

  // Numbers are padded to three digits so that text order equals number order up to 1000 pods:
  // p-002 sorts before p-010, where p-2 would sort after p-10. Numbering starts at 0 in every
  // call, so a second call needs another namespace or prefix to add pods instead of replacing
  // them. A failed ASSERT leaves only this helper, not the test.
  void AddPods(int n, const std::string& ns = "default", const std::string& prefix = "p") {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(cluster.server.store().Put(PodObject(ns, fmt::format("{}-{:03d}", prefix, i))));
    }
  }
  void DeletePod(const std::string& ns, const std::string& name) {
    auto type = cluster.server.store().Find("", "v1", "pods");
    ASSERT_TRUE(type);
    ASSERT_TRUE(cluster.server.store().Delete(*type, ns, name, {}));
  }
  // Every call counts as one more subscriber of the same topic, so a second call joins the running
  // watch and raises its reference count. The sort given here is the one the page checks rely on
  // when they expect p-000 first.
  Status WatchPods(const std::string& ns = "") {
    return service->StartWatch("fake", "", "v1", "pods", ns, "name", "asc");
  }
  // Must use the same cluster, group, version and resource as WatchPods, or the cache and
  // reference count lookups would ask about another topic.
  std::string PodsTopic(const std::string& ns = "") const { return topics::BuildItemsTopic("fake", "", "v1", "pods", ns); }
  // The sync_complete messages so far.
  std::vector<const InitialSyncMessage*> Syncs(size_t from = 0) {
    // The index from counts all recorded calls, not sync messages: tests take hub->size() as a
    // mark and pass it here, so element 0 is the first sync after the mark. The pointers own
    // nothing and are for use while the recorder that holds the messages lives.
    std::vector<const InitialSyncMessage*> out;
    for (const auto& c : hub->OfType("sync_complete", from)) out.push_back(c.as<InitialSyncMessage>());
    return out;
  }

  // Declared before the service, so it is destroyed after it: members go in reverse order, and the
  // server is still there while the fixture lets go of the service.
  k8s::testutil::FakeCluster cluster;
  ServiceSettings settings = FastSettings();
  std::shared_ptr<RecordingBroadcaster> hub;
  std::shared_ptr<Service> service;
};

// Thirty pods are more than the quick page of 25 holds, so all three parts of a list show up: 25
// cut rows, the same 25 in full, then the remaining 5. That is 55 rows sent for 30 items, which is
// why item_count is checked apart from the page counts.
TEST_F(ServiceFixture, ListSyncSendsQuickPageThenTheRestThenSyncCompleteAndCount) {
  AddPods(30);
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  ASSERT_TRUE(hub->WaitForType("count", 1));

  auto calls = hub->Calls();
  std::vector<size_t> bulk_at;
  // Zero can mean "no sync seen yet" because call 0 is expected to be a FlushTopic. While sync_at
  // is still zero, each flush overwrites last_flush, which ends as the last flush before
  // sync_complete; later flushes are left out.
  size_t sync_at = 0, last_flush = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].type() == "bulk_list") bulk_at.push_back(i);
    if (calls[i].type() == "sync_complete") sync_at = i;
    if (calls[i].op == "FlushTopic" && sync_at == 0) last_flush = i;
  }
  // An ASSERT, since the lines below index bulk_at up to 2 and would read past its end if a page
  // were absent.
  ASSERT_EQ(bulk_at.size(), 3u);
  EXPECT_EQ(calls[0].op, "FlushTopic") << "held-back messages go before the new list";
  const auto& minimal = Bulk(calls[bulk_at[0]]);
  const auto& full = Bulk(calls[bulk_at[1]]);
  const auto& rest = Bulk(calls[bulk_at[2]]);
  EXPECT_TRUE(minimal.is_minimal);
  EXPECT_EQ(minimal.count, 25);
  EXPECT_FALSE(full.is_minimal);
  EXPECT_EQ(full.count, 25);
  EXPECT_EQ(rest.count, 5) << "the 25 unchanged rows of the quick page are not sent again";
  for (const auto& row : *minimal.items) EXPECT_FALSE(row->contains("labels")) << "minimal rows are cut";
  for (const auto& row : *full.items) EXPECT_TRUE(row->contains("labels"));
  EXPECT_EQ(Name(full.items->front()), "p-000") << "sorted by name ascending";
  EXPECT_EQ(Name(rest.items->front()), "p-025");

  EXPECT_GT(last_flush, bulk_at[2]) << "the deletions are flushed before sync_complete";
  auto syncs = Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0]->item_count, 30);
  EXPECT_NE(syncs[0]->epoch, 0u);
  // All pages carry the epoch of the sync_complete that closes them, which ties them together as
  // one list.
  for (size_t i : bulk_at) EXPECT_EQ(Bulk(calls[i]).epoch, syncs[0]->epoch);

  auto counts = hub->OfType("count");
  ASSERT_EQ(counts.size(), 1u);
  const auto* count = counts[0].as<CountUpdateMessage>();
  EXPECT_EQ(counts[0].topic, "counts:fake");
  EXPECT_EQ(count->resource, "pods");
  EXPECT_EQ(count->group, "");
  EXPECT_EQ(count->count, 30);
  EXPECT_EQ(service->cache().Count(PodsTopic()), 30u);
}

TEST_F(ServiceFixture, NamespacedTopicSendsNoCount) {
  AddPods(3, "team");
  AddPods(2, "default");
  ASSERT_TRUE(WatchPods("team"));
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  EXPECT_EQ(Syncs()[0]->item_count, 3);
  // A message that must not come cannot be waited for, so the test gives it time to appear: 100 ms
  // is five times the 20 ms coalesce window.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(hub->OfType("count").empty());
}

TEST_F(ServiceFixture, WatchEventsUpdateTheCacheAndCount) {
  AddPods(2);
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("count", 1));
  // Taken after the first count has arrived, so that the count of 2 from the initial list cannot
  // satisfy the last wait of this test.
  size_t mark = hub->size();

  ASSERT_TRUE(cluster.server.store().Put(PodObject("default", "new")));
  // The waits count events from the mark cumulatively, 1, 2, then 3. Making each change only after
  // the event of the one before has arrived keeps the expected order of actions fixed.
  ASSERT_TRUE(hub->WaitForType("event", 1, mark));
  ASSERT_TRUE(cluster.server.store().Put(PodObject("default", "new", "b")));
  ASSERT_TRUE(hub->WaitForType("event", 2, mark));
  DeletePod("default", "new");
  ASSERT_TRUE(hub->WaitForType("event", 3, mark));

  auto events = hub->OfType("event", mark);
  std::vector<std::string> actions;
  for (const auto& e : events) actions.push_back(e.as<ResourceEventMessage>()->action);
  EXPECT_EQ(actions, (std::vector<std::string>{"added", "modified", "deleted"}));
  EXPECT_EQ(events[1].as<ResourceEventMessage>()->item->at("labels").at("app"), "b");
  EXPECT_EQ(service->cache().Count(PodsTopic()), 2u);
  // The pod came and went, so the total is back at 2. Any count of 2 after the mark will do, which
  // leaves open whether an intermediate count of 3 is sent as well.
  ASSERT_TRUE(hub->WaitFor([&](const std::vector<Call>& calls) {
    for (size_t i = mark; i < calls.size(); ++i) {
      if (calls[i].type() == "count" && calls[i].as<CountUpdateMessage>()->count == 2) return true;
    }
    return false;
  }));
}

TEST_F(ServiceFixture, ExpiredWatchRelistsWithANewEpochAndNoDuplicates) {
  AddPods(30);
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  // sync_complete can arrive before the watch is open, and ExpireWatches needs an open one to end;
  // without this wait the relist might never be triggered.
  ASSERT_TRUE(Eventually([&] { return cluster.server.counters().watches_open == 1; }, 5000ms));
  size_t mark = hub->size();
  cluster.server.ExpireWatches();
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1, mark));

  auto syncs = Syncs(mark);
  EXPECT_EQ(syncs[0]->item_count, 30);
  EXPECT_EQ(syncs[0]->epoch, Syncs()[0]->epoch + 1);
  // A multiset keeps repeats, so the two size checks together rule out both gaps and duplicates:
  // one row sent twice would give 31 here and 30 in the set. Minimal pages are skipped because
  // their rows come again in full.
  std::multiset<std::string> full_rows;
  for (const auto& c : hub->OfType("bulk_list", mark)) {
    if (!Bulk(c).is_minimal) {
      for (const auto& row : *Bulk(c).items) full_rows.insert(Name(row));
    }
  }
  EXPECT_EQ(full_rows.size(), 30u);
  EXPECT_EQ(std::set<std::string>(full_rows.begin(), full_rows.end()).size(), 30u);
  EXPECT_TRUE(hub->OfType("event", mark).empty()) << "nothing vanished";
  EXPECT_TRUE(hub->OfType("cluster_error", mark).empty());
}

TEST_F(ServiceFixture, JoiningSubscriberGetsCachedRowsWithoutAList) {
  AddPods(250);
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  ASSERT_TRUE(Eventually([&] { return cluster.server.counters().watches_open == 1; }, 5000ms));
  // Read only once the watch is open, because opening it is itself a request to this path and
  // would otherwise look like a second list. The equal number at the end shows that the joining
  // subscriber was served from the cache.
  uint64_t requests = cluster.server.RequestsTo("/api/v1/pods");
  size_t mark = hub->size();

  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1, mark));
  auto pages = hub->OfType("bulk_list", mark);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(Bulk(pages[0]).count, 100);
  EXPECT_EQ(Bulk(pages[1]).count, 150);
  // The resend takes the next epoch although nothing was listed again, and both of its pages and
  // its sync_complete share it. The 250 rows come as a page of 100 and one with the other 150.
  uint64_t epoch = Syncs()[0]->epoch + 1;
  EXPECT_EQ(Bulk(pages[0]).epoch, epoch);
  EXPECT_EQ(Bulk(pages[1]).epoch, epoch);
  EXPECT_EQ(Syncs(mark)[0]->item_count, 250);
  EXPECT_EQ(Syncs(mark)[0]->epoch, epoch);
  EXPECT_EQ(Name(Bulk(pages[0]).items->front()), "p-000") << "in the topic's sort";
  EXPECT_EQ(cluster.server.RequestsTo("/api/v1/pods"), requests);
  EXPECT_EQ(service->manager().RefCount(PodsTopic()), 2);
}

TEST_F(ServiceFixture, ResubscribeWithinGraceJoinsTheSameWatch) {
  AddPods(3);
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  ASSERT_TRUE(Eventually([&] { return cluster.server.counters().watches_open == 1; }, 5000ms));
  uint64_t requests = cluster.server.RequestsTo("/api/v1/pods");
  // Releases the only subscriber, which starts the grace period of 300 s. The next WatchPods falls
  // well inside it, so one loop and an unchanged request count are expected.
  service->StopWatch("fake", "", "v1", "pods", "");
  EXPECT_TRUE(service->IsWatching("fake", "", "v1", "pods")) << "still running in its grace period";
  size_t mark = hub->size();
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1, mark));
  EXPECT_EQ(Syncs(mark)[0]->item_count, 3);
  EXPECT_EQ(service->RunningLoops(), 1u);
  EXPECT_EQ(cluster.server.RequestsTo("/api/v1/pods"), requests);
}

TEST_F(ServiceFixture, IsWatchingNamesTheTopicAsSubscribed) {
  // At this point only "Pod" has been subscribed, so a true answer for "pods" would mean that the
  // kind had been mapped to the resource name. It turns true further down solely because of the
  // watch started with "_".
  ASSERT_TRUE(service->StartWatch("fake", "", "v1", "Pod", "", "", ""));
  EXPECT_FALSE(service->IsWatching("fake", "", "v1", "pods")) << "\"Pod\" and \"pods\" are two topics";
  EXPECT_TRUE(service->IsWatching("fake", "", "v1", "Pod"));
  ASSERT_TRUE(service->StartWatch("fake", "_", "v1", "pods", "_", "", ""));
  EXPECT_TRUE(service->IsWatching("fake", "", "v1", "pods")) << "\"_\" is the empty group and namespace";
}

struct GraceFixture : ServiceFixture {
  // Runs before SetUp, so the service is created with the short grace period.
  GraceFixture() { settings.grace_period = 100ms; }
};

TEST_F(GraceFixture, GraceEndStopsTheLoopAndClearsTheTopic) {
  AddPods(3);
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  service->StopWatch("fake", "", "v1", "pods", "");
  // The end of a watch shows in several places, and they need not change at the same moment: the
  // topic is no longer watched, the loop has ended, the broadcaster is told to clean up. Each is
  // waited for by itself, and the cache is read last.
  ASSERT_TRUE(Eventually([&] { return !service->IsWatching("fake", "", "v1", "pods"); }, 5000ms));
  ASSERT_TRUE(Eventually([&] { return service->RunningLoops() == 0; }, 5000ms));
  EXPECT_TRUE(hub->WaitFor([&](const std::vector<Call>& calls) {
    for (const auto& c : calls) {
      if (c.op == "CleanupTopic" && c.topic == PodsTopic()) return true;
    }
    return false;
  }));
  EXPECT_EQ(service->cache().Count(PodsTopic()), 0u);
}

TEST_F(ServiceFixture, StopAllForClusterStopsOnlyUnheldWatchesOfThatCluster) {
  // A second context whose name begins with the first one's and ":".
  std::string second = cluster.home.path() + "/second.yaml";
  // Topic names join their parts with ":", so "items:fake:x::v1:pods:" begins with "items:fake:".
  // Matching a cluster by that prefix alone would stop the other cluster's watch too.
  ASSERT_TRUE(cluster.server.WriteKubeconfig(second, "fake:x"));
  auto access = k8s::testutil::AccessFor(cluster.home.path(), cluster.kubeconfig + ";" + second);
  // The first service is let go before the second is made, so that two services do not report to
  // the same recorder.
  service.reset();
  service = Service::NewService(access, hub, settings);

  ASSERT_TRUE(service->StartWatch("fake", "", "v1", "pods", "", "", ""));
  ASSERT_TRUE(service->StartWatch("fake", "", "v1", "configmaps", "", "", ""));
  ASSERT_TRUE(service->StartWatch("fake:x", "", "v1", "pods", "", "", ""));
  // After these two releases there is one held watch and two in their grace period, one in each
  // cluster. Only the released one of "fake" may be stopped. The checks do not wait, so the result
  // must be visible as soon as StopAllForCluster returns.
  service->StopWatch("fake", "", "v1", "configmaps", "");
  service->StopWatch("fake:x", "", "v1", "pods", "");

  service->StopAllForCluster("fake");
  EXPECT_TRUE(service->IsWatching("fake", "", "v1", "pods")) << "held";
  EXPECT_FALSE(service->IsWatching("fake", "", "v1", "configmaps"));
  EXPECT_TRUE(service->IsWatching("fake:x", "", "v1", "pods")) << "another cluster";
}

TEST_F(ServiceFixture, FirstWatchOfAClusterRunsTheCallbackOncePerRelease) {
  // Atomic because the callback may run on another thread than the one that polls the value.
  std::atomic<int> calls{0};
  service->SetOnClusterWatched([&calls](const std::string& c) {
    if (c == "fake") calls++;
  });
  ASSERT_TRUE(service->StartWatch("fake", "", "v1", "pods", "", "", ""));
  ASSERT_TRUE(service->StartWatch("fake", "", "v1", "configmaps", "", "", ""));
  ASSERT_TRUE(Eventually([&] { return calls == 1; }, 5000ms));
  // The pods and configmaps watches are still held and so keep running, yet the release makes the
  // next StartWatch count as the first of the cluster again: 1 call before, 2 after.
  service->StopAllForCluster("fake");
  ASSERT_TRUE(service->StartWatch("fake", "", "v1", "secrets", "", "", ""));
  ASSERT_TRUE(Eventually([&] { return calls == 2; }, 5000ms));
}

TEST_F(ServiceFixture, SnapshotShowsTheLastListBeforeTheClusterAnswers) {
  halcyra::testing::TempHome store_home;
  auto db = db::Open(store_home.path());
  ASSERT_TRUE(db) << db.error().message();
  AddPods(30);
  // Set before the watch starts, so that the first list can be stored for the second service to
  // show.
  service->SetDB(*db);
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  // The first service must be gone before the pod is deleted. Were it still watching, it would see
  // the deletion and the stored list might already lack p-007.
  service->Shutdown();
  service.reset();

  DeletePod("default", "p-007");
  // A fresh recorder, so the page and sync indexes below count only what the second service sends.
  hub = std::make_shared<RecordingBroadcaster>();
  service = Service::NewService(cluster.access, hub, settings);
  service->SetDB(*db);
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));

  auto pages = hub->OfType("bulk_list");
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(Bulk(pages[0]).count, 30) << "the snapshot first";
  EXPECT_FALSE(Bulk(pages[0]).is_minimal);
  // The snapshot uses up epoch 1, so the live list gets 2. The snapshot sends no sync_complete of
  // its own: the first one recorded already has the live count, 30 - 1 = 29.
  EXPECT_EQ(Bulk(pages[0]).epoch, 1u);
  EXPECT_TRUE(Bulk(pages[1]).is_minimal);
  EXPECT_EQ(Bulk(pages[1]).epoch, 2u);
  // The pod vanished while nothing was watching, so this event comes from comparing the live list
  // with the snapshot rows, not from a watch.
  auto deleted = hub->OfType("event");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].as<ResourceEventMessage>()->action, "deleted");
  EXPECT_EQ(Name(deleted[0].as<ResourceEventMessage>()->item), "p-007");
  EXPECT_EQ(Syncs()[0]->item_count, 29);
}

TEST_F(ServiceFixture, StoredEventsOfTheTopicsNamespaceFromTheStore) {
  halcyra::testing::TempHome store_home;
  auto db = db::Open(store_home.path());
  ASSERT_TRUE(db) << db.error().message();
  std::vector<db::K8sEvent> events;
  for (int i = 0; i < 150; ++i) {
    db::K8sEvent e;
    e.uid = fmt::format("uid-{}", i);
    e.name = fmt::format("ev-{}", i);
    // Of the numbers 0 to 149, every third goes to "other": 50 events there and 100 in "team", the
    // number the single page and sync_complete must show.
    e.namespace_ = i % 3 == 0 ? "other" : "team";
    e.reason = "Pulled";
    e.first_timestamp = Time::FromUnix(1700000000 + i);
    e.last_timestamp = e.first_timestamp;
    events.push_back(e);
  }
  ASSERT_TRUE((*db)->StoreEvents("fake", events));
  service->SetDB(*db);
  ASSERT_TRUE(service->StartWatch("fake", "", "v1", "events", "team", "", ""));
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));

  auto pages = hub->OfType("bulk_list");
  ASSERT_EQ(pages.size(), 1u) << "100 rows of the namespace: one page";
  EXPECT_TRUE(Bulk(pages[0]).is_minimal) << "the first stored-event page is flagged";
  EXPECT_EQ(Bulk(pages[0]).count, 100);
  for (const auto& row : *Bulk(pages[0]).items) {
    EXPECT_EQ(row->at("namespace"), "team");
    EXPECT_EQ(row->at("kind"), "Event");
    EXPECT_EQ(row->at("cluster"), "fake");
    EXPECT_EQ(row->at("metadata").at("resourceVersion"), "");
  }
  EXPECT_EQ(Syncs()[0]->item_count, 100);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(hub->OfType("count").empty());
}

TEST(StoredEventRow, WritesTheRecordsTimesAndIdentity) {
  db::K8sEvent e;
  e.uid = "u";
  e.name = "n";
  e.namespace_ = "ns";
  e.count = 3;
  // The first and last timestamps stay unset, so the row's own creationTimestamp falls back to
  // this time. The half second is dropped in the text: 1700000005 becomes 22:13:25Z. The one
  // inside metadata comes from created_at instead, four seconds earlier.
  e.event_time = Time::FromUnix(1700000005, 500000000);
  e.created_at = Time::FromUnix(1700000001);
  e.source_component = "kubelet";
  auto row = StoredEventRow(e, "c");
  EXPECT_EQ(row.at("creationTimestamp"), "2023-11-14T22:13:25Z") << "the event time when the first one is zero";
  EXPECT_EQ(row.at("firstTimestamp"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(row.at("metadata").at("creationTimestamp"), "2023-11-14T22:13:21Z");
  EXPECT_EQ(row.at("count"), 3);
  EXPECT_EQ(row.at("source").at("component"), "kubelet");
  EXPECT_EQ(row.at("involvedObject").at("resourceVersion"), "");
  EXPECT_EQ(row.at("apiVersion"), "v1");
}

TEST(SnapshotEligible, NeverTheCoreEventsTopic) {
  // What rules a topic out is the resource "events" together with the empty group, with or without
  // a namespace. The same resource in events.k8s.io is eligible, and a counts topic is not an
  // items topic at all.
  struct Case {
    std::string topic;
    bool eligible;
  } cases[] = {
      {"items:c::v1:pods:", true},
      {"items:c::v1:events:", false},
      {"items:c::v1:events:ns", false},
      {"items:c:events.k8s.io:v1:events:", true},
      {"counts:c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(SnapshotEligible(c.topic).second, c.eligible);
  }
}

TEST_F(ServiceFixture, FirstFailedListSendsOneEmptySyncComplete) {
  // Every request whose path begins with this prefix gets a 500 until ClearFaults, so the attempts
  // keep failing for as long as the test needs.
  fake::Fault fault;
  fault.path_prefix = "/api/v1/pods";
  fault.status = 500;
  fault.message = "etcd is sad";
  cluster.server.InjectFault(fault);
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(Eventually([&] { return cluster.server.RequestsTo("/api/v1/pods") >= 6; }, 10000ms))
      << "three list attempts";
  auto syncs = Syncs();
  ASSERT_EQ(syncs.size(), 1u) << "only the first failure in a row";
  EXPECT_EQ(syncs[0]->item_count, 0);
  // The empty sync_complete leaves the key out altogether instead of sending an epoch of 0.
  EXPECT_FALSE(syncs[0]->GetData().contains("epoch"));

  cluster.server.ClearFaults();
  AddPods(1);
  ASSERT_TRUE(hub->WaitForType("sync_complete", 2));
  EXPECT_EQ(Syncs()[1]->item_count, 1);
}

TEST(CompareValues, OrdersAbsentNumbersAndTexts) {
  using boost::json::value;
  // The values are named so that the table can point to them. A null pointer stands for a key the
  // row lacks, while &null is a key that is present with a null value; both must compare alike.
  value i1 = 1, i2 = 2, f15 = 1.5, nan = std::nan(""), a = "a", B = "B", t = true, null = nullptr;
  // Where the types do not match, whatever is not text counts as empty text: "a" against 1 is "a"
  // against "", giving 1, and true against 1 is "" against "", giving 0.
  struct Case {
    const char* name;
    const value* a;
    const value* b;
    int want;
  } cases[] = {
      {"both absent", nullptr, nullptr, 0},
      {"null is absent", &null, nullptr, 0},
      {"absent first", nullptr, &i1, -1},
      {"absent last", &i1, nullptr, 1},
      {"integers", &i1, &i2, -1},
      {"floats", &f15, &f15, 0},
      {"integer against float by value", &i2, &f15, 1},
      {"NaN equals everything", &nan, &i1, 0},
      {"texts without case", &a, &B, -1},
      {"text against number as empty text", &a, &i1, 1},
      {"boolean as empty text", &t, &i1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareValues(c.a, c.b), c.want);
  }
}

TEST(SortCachedItems, ByKeyAndOrder) {
  auto row = [](boost::json::object o) { return std::make_shared<const SimplifiedItem>(std::move(o)); };
  std::vector<ItemRef> items = {row({{"name", "b"}}), row({{"name", "A"}}), row({{"name", "c"}}), row({})};
  SortCachedItems(items, "name", "asc");
  std::vector<std::string> names;
  // The dash marks the row without a name, for which at() would throw.
  for (const auto& i : items) names.push_back(i->contains("name") ? std::string(i->at("name").as_string()) : "-");
  EXPECT_EQ(names, (std::vector<std::string>{"-", "A", "b", "c"}));
  SortCachedItems(items, "name", "desc");
  EXPECT_FALSE(items.back()->contains("name")) << "rows without the key last in descending order";

  std::vector<ItemRef> aged = {row({{"creationTimestamp", "2024-01-01T00:00:00Z"}}),
                               row({{"creationTimestamp", "2025-01-01T00:00:00Z"}})};
  // The key "age" sorts by creationTimestamp, and the order applies to the timestamp and not to
  // the age: "desc" puts 2025 before 2024, so the youngest item comes first.
  SortCachedItems(aged, "age", "desc");
  EXPECT_EQ(aged[0]->at("creationTimestamp"), "2025-01-01T00:00:00Z") << "newest first";
}

struct QuickWatchEndFixture : ServiceFixture {
  // Static because it is called to build the argument of the base constructor, before the object
  // itself exists.
  static fake::FakeOptions Options() {
    fake::FakeOptions o;
    o.default_watch_timeout = std::chrono::seconds(0);  // every watch ends at once
    return o;
  }
  // With 200 ms between passes, one second has room for about five: 1000 / 200 = 5. The limit of 7
  // leaves some slack for timing, while a loop without the pause would go far beyond it.
  QuickWatchEndFixture() : ServiceFixture(Options()) { settings.min_pass_interval = 200ms; }
};

TEST_F(QuickWatchEndFixture, WatchesEndingAtOnceDoNotMakeAHotLoop) {
  ASSERT_TRUE(WatchPods());
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  uint64_t before = cluster.server.RequestsTo("/api/v1/pods");
  std::this_thread::sleep_for(1000ms);
  uint64_t passes = cluster.server.RequestsTo("/api/v1/pods") - before;
  EXPECT_GE(passes, 2u) << "the watch is reopened";
  EXPECT_LE(passes, 7u) << "at most one pass per 200 ms";
}

TEST_F(ServiceFixture, ListerChoiceByGroupAndResource) {
  struct Case {
    std::string group, version, resource;
    bool typed;
  } cases[] = {
      {"apps", "v1", "deployments", true},
      {"", "v1", "pods", true},
      {"autoscaling", "v1", "horizontalpodautoscalers", true},
      {"apps", "v1", "controllerrevisions", false},
      {"example.com", "v1", "widgets", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group + "/" + c.resource);
    auto lister = service->ResourceForGVR("fake", c.group, c.version, c.resource);
    ASSERT_TRUE(lister);
    EXPECT_EQ((*lister)->typed(), c.typed);
  }
  // The version of the typed client depends on group and resource, not on the version asked for:
  // autoscaling/v1 above still gets a typed lister, and that one uses v2. An empty result means
  // there is no typed client for the pair.
  EXPECT_EQ(TypedResourceVersion("autoscaling", "horizontalpodautoscalers"), "v2");
  EXPECT_EQ(TypedResourceVersion("policy", "poddisruptionbudgets"), "v1");
  EXPECT_FALSE(TypedResourceVersion("apps", "controllerrevisions"));
}

TEST_F(ServiceFixture, TypedListerOutsideItsTableFailsWithoutARequest) {
  auto typed = cluster.access->GetClientForCluster("fake");
  ASSERT_TRUE(typed);
  // Built directly, because ResourceForGVR would choose an untyped lister for this resource and
  // the error path would not be reached.
  TypedLister lister(*typed, {"apps", "v1", "controllerrevisions"});
  // Read after the client was obtained, so any requests made for that do not count against the
  // lister.
  uint64_t before = cluster.server.counters().requests;
  auto list = lister.List(Context::Background(), {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "no typed client for apps/v1/controllerrevisions");
  EXPECT_EQ(cluster.server.counters().requests, before);
}

TEST_F(ServiceFixture, TypedListerScopesNamespacedResourcesOnly) {
  AddPods(2, "team");
  AddPods(1, "default");
  auto typed = cluster.access->GetClientForCluster("fake");
  ASSERT_TRUE(typed);
  TypedLister pods(*typed, {"", "v1", "pods"});
  auto in_team = pods.Namespace("team")->List(Context::Background(), {});
  ASSERT_TRUE(in_team) << in_team.error().message();
  EXPECT_TRUE(ListIsPresimplified(*in_team));
  EXPECT_EQ(in_team->at("items").as_array().size(), 2u);
  // Namespace() returns a separate lister and leaves this one unscoped, so it still lists 2 + 1 =
  // 3 pods.
  auto all = pods.List(Context::Background(), {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("items").as_array().size(), 3u);

  TypedLister namespaces(*typed, {"", "v1", "namespaces"});
  auto ns = namespaces.Namespace("team")->List(Context::Background(), {});
  ASSERT_TRUE(ns) << "a cluster-scoped resource ignores the namespace";
  // Two or more entries show that the list was not narrowed to "team". It is a lower bound, so
  // further namespaces on the server do no harm.
  EXPECT_GE(ns->at("items").as_array().size(), 2u);
}

}  // namespace
}  // namespace halcyra::watcher
