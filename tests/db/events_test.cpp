// Recorded Kubernetes events, the per-cluster trim and the listener rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace halcyra::db::testing {
namespace {

using ::testing::ElementsAre;

// An event with nearly all fields filled, all about the same pod, so a test needs to change only
// what it is about. All three timestamps get the one time passed in. Id, cluster and creation time
// are left for the store to set.
K8sEvent Event(const std::string& uid, const std::string& message, Time event_time = StartTime()) {
  K8sEvent e;
  e.uid = uid;
  e.name = "ev-" + uid;
  e.namespace_ = "default";
  e.involved_object_uid = "pod-uid";
  e.involved_object_name = "web-0";
  e.involved_object_namespace = "default";
  e.involved_object_kind = "Pod";
  e.involved_object_api_version = "v1";
  e.type = "Normal";
  e.reason = "Started";
  e.message = message;
  e.count = 1;
  e.first_timestamp = event_time;
  e.last_timestamp = event_time;
  e.event_time = event_time;
  e.source_component = "kubelet";
  e.source_host = "node-1";
  return e;
}

class EventsTest : public StoreTest {
 protected:
  // Takes the events by value because StoreEvents writes into the records it is given. The copy
  // lets tests pass a braced list directly.
  Status Store(const std::string& cluster, std::vector<K8sEvent> events) {
    return db_->StoreEvents(cluster, events);
  }
  // Reduces a result to its messages in the order returned. A failed read is recorded as a failure
  // and gives an empty list, so the caller's own comparison can still run.
  std::vector<std::string> Messages(const Result<std::vector<K8sEvent>>& events) {
    EXPECT_TRUE(events.has_value());
    std::vector<std::string> out;
    if (events) {
      for (const K8sEvent& e : *events) out.push_back(e.message);
    }
    return out;
  }
  // Fills the cluster with `n` rows whose event times are one second apart,
  // ending one second before the start time.
  void Fill(const std::string& cluster, int n) {
    // The rows go in by plain SQL, so neither the trim nor the listener's count is set off. With n
    // = 3 the offsets from the start time are -3, -2 and -1 seconds for old-1 to old-3, which
    // makes old-1 the oldest. The text is built in the form the store writes, because times are
    // compared as text in queries such as MIN.
    Sql(fmt::format(
        "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < {0}) "
        "INSERT INTO k8s_events (cluster, uid, name, event_time, last_timestamp, created_at) "
        "SELECT '{1}', 'old-' || i, 'old', strftime('%Y-%m-%d %H:%M:%S', {2} - {0} - 1 + i, 'unixepoch') || "
        "'+00:00', '', '' FROM seq",
        n, cluster, StartTime().Unix()));
  }
};

TEST_F(EventsTest, EmptyBatchIsNoOp) {
  ASSERT_TRUE(db_->CreateOrUpdateEventListener("c1").has_value());
  std::vector<K8sEvent> none;
  ASSERT_TRUE(db_->StoreEvents("c1", none).has_value());
  EXPECT_EQ(db_->GetEventListener("c1")->value().updated_at, StartTime());
  // At the same time a new stamp would look like the old one. Only after moving the clock does an
  // unchanged updated_at show that the empty batch left the listener alone.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(db_->StoreEvents("c1", none).has_value());
  EXPECT_EQ(db_->GetEventListener("c1")->value().updated_at, StartTime());
}

TEST_F(EventsTest, BatchSetsClusterAndCreationTimeOnTheCallersRecords) {
  std::vector<K8sEvent> events = {Event("u1", "m"), Event("", "no uid")};
  // The cluster argument wins over whatever the record carries, and the caller sees the corrected
  // value afterwards.
  events[0].cluster = "wrong";
  ASSERT_TRUE(db_->StoreEvents("c1", events).has_value());
  for (const K8sEvent& e : events) {
    EXPECT_EQ(e.cluster, "c1");
    EXPECT_EQ(e.created_at, StartTime());
  }
}

TEST_F(EventsTest, TwoEventsWithOneUidInABatchLeaveOneRowWithTheLater) {
  // The repeated UID is not next to its first use, so duplicates must be found across the whole
  // batch and not just between neighbours.
  ASSERT_TRUE(Store("c1", {Event("u1", "first"), Event("u2", "other"), Event("u1", "second")}).has_value());
  EXPECT_EQ(*db_->GetEventCount("c1"), 2);
  EXPECT_EQ(Scalar("SELECT message FROM k8s_events WHERE uid = 'u1'"), "second");
}

// An empty UID is not a key: two equal events in one batch and the same one again later give three
// rows.
TEST_F(EventsTest, EventsWithoutUidAreInsertedEveryTime) {
  ASSERT_TRUE(Store("c1", {Event("", "a"), Event("", "a")}).has_value());
  ASSERT_TRUE(Store("c1", {Event("", "a")}).has_value());
  EXPECT_EQ(*db_->GetEventCount("c1"), 3);
}

TEST_F(EventsTest, StoredUidUpdatesOnlyTheEventContent) {
  ASSERT_TRUE(db_->CreateOrUpdateEventListener("c1").has_value());
  ASSERT_TRUE(Store("c1", {Event("u1", "first")}).has_value());
  EXPECT_EQ(db_->GetEventListener("c1")->value().event_count, 1);

  // The clock moves five minutes but the event's own time only three, so the checks below can tell
  // which of the two was used.
  clock_.Advance(std::chrono::minutes(5));
  K8sEvent changed = Event("u1", "second", StartTime().Add(std::chrono::minutes(3)));
  changed.name = "renamed";
  changed.namespace_ = "other";
  changed.involved_object_name = "web-1";
  changed.involved_object_kind = "Deployment";
  changed.type = "Warning";
  changed.reason = "BackOff";
  changed.count = 7;
  changed.source_component = "scheduler";
  changed.source_host = "node-2";
  // The changed event differs in fields that must follow it and in fields that must not, so one
  // update tests both groups.
  ASSERT_TRUE(Store("c1", {changed}).has_value());

  auto rows = db_->GetClusterEvents("c1", 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const K8sEvent& row = (*rows)[0];
  // Content follows the new event...
  EXPECT_EQ(row.type, "Warning");
  EXPECT_EQ(row.reason, "BackOff");
  EXPECT_EQ(row.message, "second");
  EXPECT_EQ(row.count, 7);
  EXPECT_EQ(row.event_time, StartTime().Add(std::chrono::minutes(3)));
  EXPECT_EQ(row.first_timestamp, StartTime().Add(std::chrono::minutes(3)));
  EXPECT_EQ(row.last_timestamp, StartTime().Add(std::chrono::minutes(3)));
  EXPECT_EQ(row.source_component, "scheduler");
  EXPECT_EQ(row.source_host, "node-2");
  // ...names, involved object and creation time stay.
  EXPECT_EQ(row.name, "ev-u1");
  EXPECT_EQ(row.namespace_, "default");
  EXPECT_EQ(row.involved_object_name, "web-0");
  EXPECT_EQ(row.involved_object_kind, "Pod");
  EXPECT_EQ(row.created_at, StartTime());
  // An update adds nothing to the listener's count but stamps it.
  auto listener = db_->GetEventListener("c1");
  ASSERT_TRUE(listener.has_value() && listener->has_value());
  EXPECT_EQ((*listener)->event_count, 1);
  // The listener is stamped with the time of storing, five minutes on, and not with the event's
  // own time of three minutes on.
  EXPECT_EQ((*listener)->last_event_time, StartTime().Add(std::chrono::minutes(5)));
  EXPECT_EQ((*listener)->updated_at, StartTime().Add(std::chrono::minutes(5)));
}

// A UID identifies a row only together with its cluster, so storing it for c2 must not overwrite
// the row of c1.
TEST_F(EventsTest, OneUidInTwoClustersGivesTwoRows) {
  ASSERT_TRUE(Store("c1", {Event("u1", "in c1")}).has_value());
  ASSERT_TRUE(Store("c2", {Event("u1", "in c2")}).has_value());
  EXPECT_EQ(*db_->GetEventCount("c1"), 1);
  EXPECT_EQ(*db_->GetEventCount("c2"), 1);
  EXPECT_THAT(Messages(db_->GetClusterEvents("c2", 0)), ElementsAre("in c2"));
}

TEST_F(EventsTest, ManyUidsAcrossLookupChunksAndALargeInsert) {
  // 1800 new rows: more UIDs than one look-up chunk and more rows than one
  // insert statement may bind.
  std::vector<K8sEvent> batch;
  for (int i = 0; i < 1800; ++i) batch.push_back(Event(fmt::format("u{}", i), "new"));
  ASSERT_TRUE(db_->StoreEvents("c1", batch).has_value());
  EXPECT_EQ(*db_->GetEventCount("c1"), 1800);
  // Every second record gets a new message, which spreads the 900 updates over all look-up chunks.
  for (int i = 0; i < 1800; i += 2) batch[i].message = "updated";
  for (int i = 1800; i < 1900; ++i) batch.push_back(Event(fmt::format("u{}", i), "new"));
  // This batch mixes 900 changed rows, 900 unchanged ones and 100 new ones. Only the last 100 may
  // add to the count.
  ASSERT_TRUE(db_->StoreEvents("c1", batch).has_value());
  EXPECT_EQ(*db_->GetEventCount("c1"), 1900);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM k8s_events WHERE message = 'updated'"), 900);
}

TEST_F(EventsTest, TrimKeepsTheNewestTenThousandAtMostOnceAMinute) {
  Fill("c1", 10050);
  Fill("c2", 10005);
  // The newest event carries an offset whose local text sorts before every
  // stored row: it must survive the trim all the same.
  K8sEvent newest = Event("newest", "newest", StartTime().In(-12 * 3600));
  // This insert makes 10051 rows and is the first for c1, so its gate is open and the trim runs as
  // part of the store call.
  ASSERT_TRUE(Store("c1", {newest}).has_value());
  EXPECT_EQ(*db_->GetEventCount("c1"), 10000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM k8s_events WHERE uid = 'newest'"), 1);
  // The 51 oldest went (10051 rows before the trim).
  EXPECT_EQ(Scalar("SELECT MIN(event_time) FROM k8s_events WHERE cluster = 'c1' AND uid LIKE 'old-%'"),
            StartTime().Add(std::chrono::seconds(-10050 - 1 + 52)).UTC().FormatStore());
  // Another cluster has a gate of its own.
  ASSERT_TRUE(Store("c2", {Event("x", "x")}).has_value());
  EXPECT_EQ(*db_->GetEventCount("c2"), 10000);

  clock_.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(Store("c1", {Event("second", "second")}).has_value());
  // Only 59 seconds have passed since the last trim, so the cluster may stand above the limit for
  // a while.
  EXPECT_EQ(*db_->GetEventCount("c1"), 10001);
  // Updates alone never trim.
  clock_.Advance(std::chrono::seconds(1));
  // The minute is now over, but this batch only updates a row, so the count stays at 10001.
  ASSERT_TRUE(Store("c1", {Event("second", "again")}).has_value());
  EXPECT_EQ(*db_->GetEventCount("c1"), 10001);
  // The update did not use up the turn either. This insert makes 10002 rows and the trim, still
  // due, removes two.
  ASSERT_TRUE(Store("c1", {Event("third", "third")}).has_value());
  EXPECT_EQ(*db_->GetEventCount("c1"), 10000);
}

TEST_F(EventsTest, AFailingBatchRollsBackEverything) {
  ASSERT_TRUE(db_->CreateOrUpdateEventListener("c1").has_value());
  ASSERT_TRUE(Store("c1", {Event("u1", "kept")}).has_value());
  // The trigger makes SQLite itself refuse one insert, so the failure comes in the middle of real
  // work and not from a check made beforehand.
  Sql("CREATE TRIGGER refuse_bad BEFORE INSERT ON k8s_events WHEN NEW.uid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'event refused'); END");
  clock_.Advance(std::chrono::minutes(1));
  // Holds an update, an insert without UID and the refused insert, so all kinds of writes have to
  // be undone together.
  auto failed = Store("c1", {Event("u1", "changed"), Event("", "fresh"), Event("bad", "bad")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "event refused");
  EXPECT_THAT(Messages(db_->GetClusterEvents("c1", 0)), ElementsAre("kept"));
  auto listener = db_->GetEventListener("c1");
  EXPECT_EQ((*listener)->event_count, 1);
  // The clock was moved before the call, so a stamp that escaped the rollback would show up as one
  // minute later.
  EXPECT_EQ((*listener)->last_event_time, StartTime());
}

TEST_F(EventsTest, ClusterEventsNewestFirstWithDefaultLimit) {
  Fill("c1", 1005);
  auto all = db_->GetClusterEvents("c1", 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 1000u);
  // SQLite treats a negative LIMIT as no limit at all, so 1000 rows here show that the value was
  // replaced by the default.
  EXPECT_EQ(db_->GetClusterEvents("c1", -3)->size(), 1000u);
  // 1000 is a default and not a cap: a larger limit returns all 1005 rows.
  EXPECT_EQ(db_->GetClusterEvents("c1", 5000)->size(), 1005u);
  EXPECT_EQ(db_->GetClusterEvents("c1", 2)->size(), 2u);

  // The older event is stored first, so returning rows in insertion order would fail the check
  // below.
  ASSERT_TRUE(Store("c2", {Event("a", "older", StartTime()), Event("b", "newer", StartTime().Add(std::chrono::hours(1)))})
                  .has_value());
  EXPECT_THAT(Messages(db_->GetClusterEvents("c2", 10)), ElementsAre("newer", "older"));
}

TEST_F(EventsTest, EventsForResourceByNameNamespaceOrUid) {
  // All three events start with the name web-0 and the UID pod-uid. by_uid then gets another name,
  // and other_ns another namespace and UID.
  K8sEvent by_name = Event("1", "by name", StartTime());
  K8sEvent by_uid = Event("2", "by uid only", StartTime().Add(std::chrono::minutes(1)));
  by_uid.involved_object_name = "web-0-old-name";
  K8sEvent other_ns = Event("3", "other namespace", StartTime().Add(std::chrono::minutes(2)));
  other_ns.involved_object_namespace = "kube-system";
  other_ns.involved_object_uid = "other";
  ASSERT_TRUE(Store("c1", {by_name, by_uid, other_ns}).has_value());
  ASSERT_TRUE(Store("c2", {Event("4", "other cluster")}).has_value());

  // An empty UID switches that condition off, so the event that matches by UID only is not
  // returned.
  EXPECT_THAT(Messages(db_->GetEventsForResource("c1", "default", "web-0", "")), ElementsAre("by name"));
  // With a UID, either the name and namespace or the UID is enough, and the newest match comes
  // first.
  EXPECT_THAT(Messages(db_->GetEventsForResource("c1", "default", "web-0", "pod-uid")),
              ElementsAre("by uid only", "by name"));
  EXPECT_THAT(Messages(db_->GetEventsForResource("c1", "kube-system", "web-0", "")),
              ElementsAre("other namespace"));

  std::vector<K8sEvent> many;
  for (int i = 0; i < 30; ++i) many.push_back(Event(fmt::format("m{}", i), "many"));
  ASSERT_TRUE(db_->StoreEvents("c3", many).has_value());
  // Unlike the query for a whole cluster, this one stops at 20 rows, so 10 of the 30 are left out.
  EXPECT_EQ(db_->GetEventsForResource("c3", "default", "web-0", "")->size(), 20u);
}

TEST_F(EventsTest, EventsForResourceByKindFiltersOptionalFields) {
  K8sEvent v1 = Event("1", "pod v1 default");
  K8sEvent v2 = Event("2", "pod v2 default", StartTime().Add(std::chrono::minutes(1)));
  v2.involved_object_api_version = "v2";
  K8sEvent ns = Event("3", "pod v1 other", StartTime().Add(std::chrono::minutes(2)));
  ns.involved_object_namespace = "other";
  // Has the same object name as the others, so only the kind keeps it out of the results below.
  K8sEvent deploy = Event("4", "deployment");
  deploy.involved_object_kind = "Deployment";
  ASSERT_TRUE(Store("c1", {v1, v2, ns, deploy}).has_value());

  // An empty namespace or API version means that the field is not filtered. The expected messages
  // are listed newest first.
  struct Case {
    std::string namespace_, api_version;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"", "", {"pod v1 other", "pod v2 default", "pod v1 default"}},
      {"default", "", {"pod v2 default", "pod v1 default"}},
      {"", "v1", {"pod v1 other", "pod v1 default"}},
      {"default", "v2", {"pod v2 default"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Messages(db_->GetEventsForResourceByKind("c1", c.namespace_, "web-0", "Pod", c.api_version)), c.expect)
        << c.namespace_ << "/" << c.api_version;
  }
}

TEST_F(EventsTest, MixedOffsetsSortAndCleanUpByInstant) {
  // Local texts sort east < utc < west; the instants run west > utc > east.
  K8sEvent east = Event("east", "east 05:00Z", Time::FromUnix(StartTime().Unix() - 7 * 3600).In(5 * 3600));
  // Written at their own offsets the three times read 10:00, 07:00 and 03:00, while in UTC they
  // are 05:00, 07:00 and 10:00. Sorting by the local readings would give exactly the reverse of
  // the expected order.
  K8sEvent utc = Event("utc", "utc 07:00Z", Time::FromUnix(StartTime().Unix() - 5 * 3600));
  K8sEvent west = Event("west", "west 10:00Z", Time::FromUnix(StartTime().Unix() - 2 * 3600).In(-7 * 3600));
  // Stored in an order that is neither ascending nor descending in time, so insertion order cannot
  // pass for sorting.
  ASSERT_TRUE(Store("c1", {east, west, utc}).has_value());
  EXPECT_THAT(Messages(db_->GetEventsForResource("c1", "default", "web-0", "")),
              ElementsAre("west 10:00Z", "utc 07:00Z", "east 05:00Z"));
  EXPECT_THAT(Messages(db_->GetClusterEvents("c1", 0)), ElementsAre("west 10:00Z", "utc 07:00Z", "east 05:00Z"));

  // 06:00Z, written at +05:00.
  ASSERT_TRUE(db_->CleanupOldEvents("c1", Time::FromUnix(StartTime().Unix() - 6 * 3600).In(5 * 3600)).has_value());
  // The cutoff reads 11:00 in its own offset but is 06:00 in UTC. Only the event of 05:00Z is
  // older; comparing with the local reading would have removed all three.
  EXPECT_THAT(Messages(db_->GetClusterEvents("c1", 0)), ElementsAre("west 10:00Z", "utc 07:00Z"));
  auto rows = db_->GetClusterEvents("c1", 0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ((*rows)[0].event_time, west.event_time);  // same instant read back
  // Only the instant survives storage. The offset the event came with is gone, and what is read
  // back is in UTC.
  EXPECT_EQ((*rows)[0].event_time.OffsetSeconds(), 0);
}

TEST_F(EventsTest, CleanupOldEventsTouchesOnlyTheCluster) {
  // One event lies 48 hours back and one at the start time, on either side of the 24 hour cutoff.
  // The old one is stored under the same UID in c2, where it must stay.
  ASSERT_TRUE(Store("c1", {Event("a", "old", StartTime().Add(-std::chrono::hours(48))), Event("b", "new")}).has_value());
  ASSERT_TRUE(Store("c2", {Event("a", "old", StartTime().Add(-std::chrono::hours(48)))}).has_value());
  ASSERT_TRUE(db_->CleanupOldEvents("c1", StartTime().Add(-std::chrono::hours(24))).has_value());
  EXPECT_THAT(Messages(db_->GetClusterEvents("c1", 0)), ElementsAre("new"));
  EXPECT_EQ(*db_->GetEventCount("c2"), 1);
  // A cluster without events is not an error and counts as 0.
  EXPECT_EQ(*db_->GetEventCount("nothing"), 0);
}

TEST_F(EventsTest, ListenerLifecycle) {
  auto none = db_->GetEventListener("c1");
  // A listener that does not exist is a successful read with an empty optional, so callers have
  // two levels to check: whether the read worked, and whether there was a row.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto created = db_->CreateOrUpdateEventListener("c1");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->is_active);
  EXPECT_EQ(created->event_count, 0);
  EXPECT_TRUE(created->last_event_time.IsZero());
  EXPECT_EQ(created->created_at, StartTime());
  EXPECT_EQ(Scalar("SELECT last_event_time FROM event_listeners"), "0001-01-01 00:00:00+00:00");

  ASSERT_TRUE(Store("c1", {Event("a", "a"), Event("b", "b"), Event("", "c")}).has_value());
  // Events with and without a UID both count when they are inserted.
  EXPECT_EQ(db_->GetEventListener("c1")->value().event_count, 3);

  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(db_->DeactivateEventListener("c1").has_value());
  // Deactivating a cluster that has no listener succeeds without doing anything.
  ASSERT_TRUE(db_->DeactivateEventListener("unknown").has_value());
  auto inactive = db_->GetEventListener("c1");
  EXPECT_FALSE((*inactive)->is_active);
  EXPECT_EQ((*inactive)->updated_at, StartTime().Add(std::chrono::minutes(1)));
  ASSERT_TRUE(db_->CreateOrUpdateEventListener("c2").has_value());
  std::vector<std::string> active;
  auto listeners = db_->GetActiveEventListeners();
  ASSERT_TRUE(listeners.has_value());
  for (const EventListener& l : *listeners) active.push_back(l.cluster);
  // The row of c1 still exists but is inactive, so it is left out of the active list.
  EXPECT_THAT(active, ElementsAre("c2"));

  clock_.Advance(std::chrono::minutes(1));
  // Calling this for a known cluster switches the existing row back on. The id, the count of 3 and
  // the creation time stay, and only updated_at moves on.
  auto again = db_->CreateOrUpdateEventListener("c1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, created->id);
  EXPECT_TRUE(again->is_active);
  EXPECT_EQ(again->event_count, 3);
  EXPECT_EQ(again->created_at, StartTime());
  EXPECT_EQ(again->updated_at, StartTime().Add(std::chrono::minutes(2)));
  EXPECT_EQ(db_->GetActiveEventListeners()->size(), 2u);
}

// Due both asks and records: when it answers true, the minute for that cluster starts anew, which
// is why an immediate second call gives false.
TEST(TrimGate, AtMostOncePerMinutePerCluster) {
  FakeClock clock;
  TrimGate gate(clock);
  EXPECT_TRUE(gate.Due("a"));
  EXPECT_FALSE(gate.Due("a"));
  EXPECT_TRUE(gate.Due("b"));
  clock.Advance(std::chrono::seconds(59));
  // A refused call must not restart the minute. If it did, the gate would still be shut one second
  // later, when 60 seconds have passed since the last true.
  EXPECT_FALSE(gate.Due("a"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(gate.Due("a"));
  EXPECT_FALSE(gate.Due("a"));
}

TEST(EventJson, RecordsWriteTheirKeysInDeclaredOrder) {
  K8sEvent e = Event("u", "m");
  e.id = 9;
  e.cluster = "c";
  e.created_at = StartTime();
  JsonWriter w;
  e.ToJson(w);
  // The whole text is compared, so a changed key name, key order or time format fails. JSON times
  // use the T and Z form, unlike the text stored in the database.
  EXPECT_EQ(w.str(),
            R"({"id":9,"cluster":"c","uid":"u","name":"ev-u","namespace":"default","involvedObjectUID":"pod-uid",)"
            R"("involvedObjectName":"web-0","involvedObjectNamespace":"default","involvedObjectKind":"Pod",)"
            R"("involvedObjectAPIVersion":"v1","type":"Normal","reason":"Started","message":"m","count":1,)"
            R"("firstTimestamp":"2025-06-15T12:00:00Z","lastTimestamp":"2025-06-15T12:00:00Z",)"
            R"("eventTime":"2025-06-15T12:00:00Z","sourceComponent":"kubelet","sourceHost":"node-1",)"
            R"("createdAt":"2025-06-15T12:00:00Z"})");
  // The values are matched to the fields by position, so reordering the struct's fields breaks
  // this line or silently changes its meaning. The default Time() is the zero time and is written
  // as year 1, not left out.
  EventListener l{1, "c", true, Time(), 5, StartTime(), StartTime()};
  JsonWriter wl;
  l.ToJson(wl);
  EXPECT_EQ(wl.str(),
            R"({"id":1,"cluster":"c","isActive":true,"lastEventTime":"0001-01-01T00:00:00Z","eventCount":5,)"
            R"("createdAt":"2025-06-15T12:00:00Z","updatedAt":"2025-06-15T12:00:00Z"})");
}

}  // namespace
}  // namespace halcyra::db::testing
