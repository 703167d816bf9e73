// The search service's event path over the real store: the per-object table
// and its 100 ms window, unchanged lists that cost nothing, the batch
// writer's 500-row trigger, its retry after a real store failure, deletions
// ordered after the writes of the same object, and the stop that writes
// everything still waiting.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "search/service.h"
#include "service_fixture.h"

namespace halcyra::search::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Another connection of the file (outside the store's pool) that holds the
// write lock until released.
class WriteLockHolder {
 public:
  // The EXPECT macros stand here because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. A failed open or BEGIN therefore marks the test as failed but does
  // not stop it.
  explicit WriteLockHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would put it off until this
    // connection's first write, which never comes, so the store's own writes would go through.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLockHolder() { Release(); }
  // May be called more than once: the null handle makes a second call do nothing, so the
  // destructor does not close again what a test has released early.
  void Release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

const std::string kPodTopic = "pods";

// An empty store alone would also fit a row that was written and then deleted. The count of zero
// written rows shows that the add never got as far as the store.
TEST_F(SearchServiceTest, AddedThenDeletedInOneWindowIndexesNothing) {
  Service& s = Start();
  Settle();
  s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "added", MakeRow("Pod", "v1", "shop", "web-1"));
  s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "deleted", MakeRow("Pod", "v1", "shop", "web-1"));
  s.Stop();
  EXPECT_FALSE(s.index().HasDocument("prod//v1/pods/shop/web-1"));
  EXPECT_EQ(s.writerStats().rowsWritten, 0u);
  EXPECT_EQ(StoredCount(), 0);
}

TEST_F(SearchServiceTest, OneEventPerObjectAndNamelessOnesNeverMerge) {
  std::atomic<int> applied{0};
  Service& s = Start({.on_event = [&](const ResourceEvent&) { ++applied; }});
  Settle();
  json::object nameless{{"kind", "Pod"}, {"apiVersion", "v1"}};
  for (int i = 0; i < 3; ++i) {
    s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "modified", MakeRow("Pod", "v1", "shop", "web-1"));
    s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "deleted",
                      std::make_shared<const json::object>(nameless));
  }
  s.Stop();
  // Six events go in. The three changes of web-1 share one key and come out as one, while the
  // three deletions carry no name to merge by and come out as three: 1 + 3 = 4.
  EXPECT_EQ(applied.load(), 4);  // web-1 once, each nameless event
  EXPECT_TRUE(s.index().HasDocument("prod//v1/pods/shop/web-1"));
}

TEST_F(SearchServiceTest, LaterEventsDoNotPushTheWindowBack) {
  std::atomic<int64_t> first_applied{0};
  Service& s = Start({.on_event = [&](const ResourceEvent&) {
    int64_t zero = 0;
    // The exchange succeeds only while the value is still zero, so the time of the first applied
    // event stays and later ones leave it alone.
    first_applied.compare_exchange_strong(zero, std::chrono::steady_clock::now().time_since_epoch().count());
  }});
  Settle();
  // One event every 20 ms for 1.5 s: the first window closes 100 ms after
  // the first event, long before the stream ends.
  for (int i = 0; i < 75; ++i) {
    s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "added", MakeRow("Pod", "v1", "shop", "p" + std::to_string(i)));
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Taken before Stop, which applies whatever still waits. If each event restarted the window,
  // nothing would be applied until after this moment and the comparison below would fail.
  const int64_t last_sent = std::chrono::steady_clock::now().time_since_epoch().count();
  s.Stop();
  // A zero would mean that no event was applied at all, and it would slip through the less-than
  // check below.
  ASSERT_NE(first_applied.load(), 0);
  EXPECT_LT(first_applied.load(), last_sent);
}

TEST_F(SearchServiceTest, WhatTheIndexNeverTakes) {
  std::atomic<bool> crashed_once{false};
  Service& s = Start({.on_event = [&](const ResourceEvent& e) {
    // The throw must cost only this one event: "fine" and "upper" in the same run are still
    // expected in both the index and the store.
    if (e.Resource->at("name") == "boom") {
      crashed_once = true;
      throw std::runtime_error("bad row");
    }
  }});
  Settle();
  struct Case {
    std::string action;
    Row row;
    std::string id;
    bool indexed;
  };
  // Actions count in all lower or all upper case: "added" and "MODIFIED" are taken, the mixed
  // "Modified" is not. The Event row is refused for its kind although its action is good.
  const Case cases[] = {
      {"added", MakeRow("Event", "v1", "shop", "web-1.17a"), "prod//v1/events/shop/web-1.17a", false},
      {"Modified", MakeRow("Pod", "v1", "shop", "mixed"), "prod//v1/pods/shop/mixed", false},
      {"added", MakeRow("Pod", "v1", "shop", "boom"), "prod//v1/pods/shop/boom", false},
      {"added", MakeRow("Pod", "v1", "shop", "fine"), "prod//v1/pods/shop/fine", true},
      {"MODIFIED", MakeRow("Pod", "v1", "shop", "upper"), "prod//v1/pods/shop/upper", true},
  };
  for (const auto& c : cases) s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", c.action, c.row);
  s.Stop();
  // Without this check, "boom" could be absent for some other reason and the throwing path would
  // go untested.
  EXPECT_TRUE(crashed_once.load());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(s.index().HasDocument(c.id), c.indexed);
    EXPECT_EQ(Stored(c.id), c.indexed);
  }
}

TEST_F(SearchServiceTest, TheTopicNamespaceIsAddedToACopy) {
  Service& s = Start();
  Settle();
  Row row = MakeRow("Pod", "v1", "", "web-1");
  s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "added", row);
  s.Stop();
  EXPECT_TRUE(s.index().HasDocument("prod//v1/pods/shop/web-1"));
  // The caller still holds this row through a shared pointer, so the namespace used for the
  // document's identifier must not appear in it.
  EXPECT_FALSE(row->contains("namespace"));
}

TEST_F(SearchServiceTest, AnUnchangedListCostsNothing) {
  Service& s = Start();
  Settle();
  std::vector<Row> rows;
  for (int i = 0; i < 1000; ++i) {
    rows.push_back(MakeRow("Pod", "v1", "shop", "p" + std::to_string(i), {{"app", "web"}}));
  }
  auto feed = [&](bool with_status) {
    // The pointer is taken by value, so pointing it at the changed copy below leaves the list
    // itself as it was for the next feed.
    for (auto row : rows) {
      if (with_status) {
        json::object changed = *row;
        changed["status"] = "Running";  // a field the document does not keep
        row = std::make_shared<const json::object>(std::move(changed));
      }
      s.OnResourceEvent("prod", "", "v1", kPodTopic, "", "ADDED", row);
    }
  };
  feed(false);
  // The first feed must be fully written before the second starts; otherwise events of both could
  // merge while waiting, and the second would prove nothing.
  ASSERT_TRUE(Eventually([&] { return s.writerStats().rowsWritten == 1000; }, seconds(20)));
  clock_.Advance(seconds(10));  // rises held back during the feed show now
  const std::string key = s.CacheKeyFor("p1", {{"prod"}, {}, {}, 0, 0});
  const int docs = s.index().DocumentCount();
  clock_.Advance(seconds(10));  // any rise would show at once
  feed(true);
  s.Stop();
  // The counter runs over both feeds, so a total still at 1000 means the second feed wrote no row.
  EXPECT_EQ(s.writerStats().rowsWritten, 1000u);
  EXPECT_EQ(s.index().DocumentCount(), docs);
  EXPECT_EQ(s.CacheKeyFor("p1", {{"prod"}, {}, {}, 0, 0}), key);
  EXPECT_EQ(StoredCount(), 1000);
}

TEST_F(SearchServiceTest, TheFiveHundredthRowFlushesAtOnce) {
  // With an interval of an hour, the timer cannot flush during the test; only the row count or the
  // stop can.
  BatchWriter writer(db_, {}, std::chrono::hours(1));
  auto row = [](int i) { return StoredRow("prod", "Pod", "shop", "p" + std::to_string(i)); };
  for (int i = 0; i < 499; ++i) writer.Add(row(i));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(writer.stats().rowsWritten, 0u);
  // Rows are counted by identifier: 499 waiting rows plus a repeat of p0 are still 499, so nothing
  // is flushed until p499 makes it 500.
  writer.Add(row(0));  // a repeat replaces the waiting row
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(writer.stats().rowsWritten, 0u);
  writer.Add(row(499));
  ASSERT_TRUE(Eventually([&] { return writer.stats().rowsWritten == 500; }, seconds(20)));
  // Rows added after that group wait for the next one (here: the stop).
  writer.Add(row(500));
  writer.Stop();
  EXPECT_EQ(writer.stats().rowsWritten, 501u);
  EXPECT_EQ(StoredCount(), 501);
}

TEST_F(SearchServiceTest, RowsAddedTogetherQueueAsOneByOne) {
  BatchWriter writer(db_, {}, std::chrono::hours(1));
  auto row = [](int i) { return StoredRow("prod", "Pod", "shop", "p" + std::to_string(i)); };
  writer.Delete(row(3).resource_id);  // an upsert of the same row drops it
  writer.Add(row(0));                 // replaced by the group's row 0
  std::vector<db::SearchableResource> rows;
  for (int i = 0; i < 600; ++i) rows.push_back(row(i));
  writer.AddAll(std::move(rows));
  // 500 or more waiting: flushed at once, not after the hour.
  ASSERT_TRUE(Eventually([&] { return writer.stats().rowsWritten == 600; }, seconds(20)));
  writer.Stop();
  // 600 and not 601: the p0 added alone was replaced while it waited, not written a second time.
  EXPECT_EQ(writer.stats().rowsWritten, 600u);
  EXPECT_EQ(writer.stats().rowsDeleted, 0u);
  EXPECT_EQ(StoredCount(), 600);
  EXPECT_TRUE(Stored(row(3).resource_id));
}

TEST_F(SearchServiceTest, AFailedWriteIsTriedOnceMore) {
  BatchWriter writer(db_);
  // Locked before the row is added, so the first attempt is bound to meet the lock.
  WriteLockHolder lock(db_->path());
  writer.Add(StoredRow("prod", "Pod", "shop", "web-1"));
  ASSERT_TRUE(Eventually([&] { return writer.stats().failedBatches == 1; }, seconds(30)));
  lock.Release();
  ASSERT_TRUE(Eventually([&] { return writer.stats().rowsWritten == 1; }, seconds(30)));
  EXPECT_EQ(writer.stats().rowsDropped, 0u);
  EXPECT_TRUE(Stored("prod//v1/pods/shop/web-1"));
}

TEST_F(SearchServiceTest, ARowDroppedAfterTwoFailuresIsWrittenByTheNextEvent) {
  Service& s = Start();
  Settle();
  Row row = MakeRow("Pod", "v1", "shop", "web-1");
  {
    WriteLockHolder lock(db_->path());
    s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "added", row);
    // Both attempts run into the lock, so one row is dropped after two failed batches. The lock
    // ends with this block, before the object is sent again.
    ASSERT_TRUE(Eventually([&] { return s.writerStats().rowsDropped == 1; }, seconds(60)));
    EXPECT_EQ(s.writerStats().failedBatches, 2u);
  }
  EXPECT_FALSE(Stored("prod//v1/pods/shop/web-1"));
  // The same object again: its fingerprint was forgotten, so it is written.
  s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "added", row);
  ASSERT_TRUE(Eventually([&] { return Stored("prod//v1/pods/shop/web-1"); }, seconds(20)));
}

TEST_F(SearchServiceTest, AnAddAndADeleteOneSecondApartLeaveNoRow) {
  Service& s = Start();
  Settle();
  s.OnResourceEvent("prod", "apps", "v1", "deployments", "shop", "added",
                    MakeRow("Deployment", "apps/v1", "shop", "web"));
  // Far longer than the 100 ms window, so the add and the deletion leave the event table
  // separately and their order rests on the writer.
  std::this_thread::sleep_for(seconds(1));
  s.OnResourceEvent("prod", "apps", "v1", "deployments", "shop", "deleted",
                    MakeRow("Deployment", "apps/v1", "shop", "web"));
  // An empty queue alone could be seen before the deletion has reached the writer, so the count of
  // deleted rows is awaited as well.
  ASSERT_TRUE(Eventually([&] { return s.writerWaiting() == 0 && s.writerStats().rowsDeleted == 1; }, seconds(20)));
  EXPECT_FALSE(Stored("prod/apps/v1/deployments/shop/web"));
  EXPECT_EQ(StoredCount(), 0);
}

TEST_F(SearchServiceTest, DeletingClusterRolePodLeavesTheKindDocumentPod) {
  Service& s = Start();
  Settle();
  SearchableResource kind_doc = Doc("prod", "KindDefinition", "", "Pod");
  kind_doc.ID = "kind:prod::v1:Pod";
  ASSERT_TRUE(s.index().Index(kind_doc));
  ASSERT_TRUE(s.index().Index(Doc("prod", "Namespace", "", "pod")));
  // Known under another identifier (another API version): removed by its
  // coordinates, of its own kind only.
  ASSERT_TRUE(s.index().Index(Doc("prod", "ClusterRole", "", "pod", "rbac.authorization.k8s.io", "v1beta1")));
  // The event names v1 while the index holds v1beta1, so the identifiers differ and only the
  // coordinates match. The other two documents share the name but for its case, and must stay
  // because their kinds differ.
  s.OnResourceEvent("prod", "rbac.authorization.k8s.io", "v1", "clusterroles", "", "deleted",
                    MakeRow("ClusterRole", "rbac.authorization.k8s.io/v1", "", "pod"));
  s.Stop();
  EXPECT_TRUE(s.index().HasDocument("kind:prod::v1:Pod"));
  EXPECT_TRUE(s.index().HasDocument("prod//v1/namespaces/pod"));
  EXPECT_FALSE(s.index().HasDocument("prod/rbac.authorization.k8s.io/v1beta1/clusterroles/pod"));
}

TEST_F(SearchServiceTest, StopWritesEverythingStillWaiting) {
  Service& s = Start();
  Settle();
  for (int i = 0; i < 300; ++i) {
    s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "added", MakeRow("Pod", "v1", "shop", "p" + std::to_string(i)));
  }
  // The add of p7 may still be waiting or may already have been passed on by now. Either way the
  // deletion must win, which leaves 300 - 1 = 299 rows.
  s.OnResourceEvent("prod", "", "v1", kPodTopic, "shop", "deleted", MakeRow("Pod", "v1", "shop", "p7"));
  s.Stop();
  EXPECT_EQ(StoredCount(), 299);
  EXPECT_FALSE(Stored("prod//v1/pods/shop/p7"));
  EXPECT_TRUE(Stored("prod//v1/pods/shop/p299"));
}

}  // namespace
}  // namespace halcyra::search::testing
