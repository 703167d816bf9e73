// Every store record written through its table description and read back
// equal, with every field set to a value of its own; and the records that an
// operation writes whole, written and read back through those operations.
#include <gtest/gtest.h>

#include <string>

#include "db/database.h"
#include "store_fixture.h"

namespace halcyra::db {
namespace {

using testing::StoreTest;

// Seconds are an offset from a fixed base, so At(1, 1) is 1749988801 seconds and 1 nanosecond.
// Giving each timestamp of a record its own pair exposes swapped columns as well as lost
// nanoseconds.
Time At(int64_t seconds, int32_t nanos) { return Time::FromUnix(1749988800 + seconds, nanos); }

// Both flags are true and the order is negative, so a column that is not written or read back
// cannot pass by matching a zero default.
ClusterGroup SampleGroup() {
  return {.id = 41, .name = "g", .description = "d", .is_predefined = true, .is_deleted = true, .order = -3};
}

// No two text fields share a value, so a table description that binds or reads two columns in the
// wrong order fails the comparison. A new field needs a value not used here yet.
K8sEvent SampleEvent() {
  return {.id = 42,
          .cluster = "c1",
          .uid = "u",
          .name = "n",
          .namespace_ = "ns",
          .involved_object_uid = "iu",
          .involved_object_name = "in",
          .involved_object_namespace = "ins",
          .involved_object_kind = "Pod",
          .involved_object_api_version = "v1",
          .type = "Warning",
          .reason = "BackOff",
          .message = "m",
          .count = 7,
          .first_timestamp = At(1, 1),
          .last_timestamp = At(2, 2),
          .event_time = At(3, 3),
          .source_component = "kubelet",
          .source_host = "node-1",
          .created_at = At(4, 4)};
}

SearchableResource SampleResource() {
  return {.id = 43,
          .resource_id = "r",
          .cluster = "c1",
          .kind = "Pod",
          .api_version = "v1",
          .name = "n",
          .namespace_ = "ns",
          .labels = "a=b",
          .annotations = "x=y",
          .description = "d",
          .keywords = "k",
          .category = "workloads",
          .resource_group = "apps",
          .resource_version = "12",
          .created_at = At(1, 10),
          .updated_at = At(2, 20),
          .indexed_at = At(3, 30)};
}

// The progress matches 100 of 400 resources. 0.25 is also exact in binary, so comparing it with ==
// after the round trip is sound.
IndexingStatus SampleStatus() {
  return {.id = 44,
          .cluster = "c1",
          .is_running = true,
          .progress = 0.25,
          .total_resources = 400,
          .indexed_resources = 100,
          .current_resource = "pods",
          .started_at = At(1, 5),
          .completed_at = At(2, 6),
          .last_error = "e",
          .updated_at = At(3, 7)};
}

SearchHistory SampleHistory() {
  return {.id = 45, .name = "n", .kind = "Pod", .namespace_ = "ns", .cluster = "c1", .api_version = "v1",
          .category = "workloads", .created_at = At(5, 9)};
}

// These times are plain integers rather than Time values, and the three differ so that a mix-up
// between them shows.
SSOSession SampleSession() {
  return {.id = 46, .start_url = "https://s", .region = "eu-west-1", .label = "l", .expires_at = 11, .created_at = 12,
          .updated_at = 13};
}

SSOActiveAccount SampleAccount() {
  return {.id = 47, .start_url = "https://s", .account_id = "1", .account_name = "a", .profile_name = "p",
          .role_name = "r", .expires_at = 14};
}

// The template works for record types that can be default-constructed and compared with ==.
class RecordsTest : public StoreTest {
 protected:
  // Writes `record` with every column through its table and reads the row
  // back through the same table.
  template <class R>
  void RoundTrip(const RecordTable<R>& table, const R& record) {
    // One test runs many tables, so the trace names the one that failed.
    SCOPED_TRACE(std::string(table.name()));
    R read{};
    // Insert and read share one connection. Errors are returned as a Status because an ASSERT
    // cannot be used in a lambda that returns a value; the check follows outside.
    auto done = db_->WithConnection([&](Conn& conn) -> Status {
      auto inserted = table.InsertKeyed(conn, record);
      if (!inserted) return Fail(inserted.error());
      // The lookup uses the rowid reported by the insert, so it also works for ListSnapshot, which
      // is given no id here.
      auto found = FirstRow(
          conn, table.Select("WHERE rowid = ?"), [&](const Stmt& s) { read = table.Read(s); }, *inserted);
      // A failed query and a query without a row are separate outcomes, and each needs its own
      // check.
      if (!found) return Fail(found.error());
      if (!*found) return Fail("row not found");
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(read, record);
  }
};

TEST_F(RecordsTest, EveryRecordReadsBackAsWritten) {
  RoundTrip(ClusterGroupsTable(), SampleGroup());
  RoundTrip(ClusterAssignmentsTable(), ClusterAssignment{.id = 48, .cluster_name = "c1", .group_id = 41});
  RoundTrip(ClusterAliasesTable(), ClusterAlias{.id = 49, .cluster_name = "c1", .alias = "prod <1>"});
  RoundTrip(SSOSessionsTable(), SampleSession());
  RoundTrip(SSOActiveAccountsTable(), SampleAccount());
  RoundTrip(ClusterMetricsSettingsTable(), ClusterMetricsSettings{.id = 50, .cluster_name = "c1", .mimir_tenant = "t",
                                                                  .mimir_service = "s", .mimir_namespace = "ns",
                                                                  .updated_at = 15});
  RoundTrip(K8sEventsTable(), SampleEvent());
  RoundTrip(EventListenersTable(), EventListener{.id = 51, .cluster = "c1", .is_active = true,
                                                 .last_event_time = At(1, 2), .event_count = 16,
                                                 .created_at = At(2, 3), .updated_at = At(3, 4)});
  RoundTrip(SearchableResourcesTable(), SampleResource());
  RoundTrip(IndexingStatusesTable(), SampleStatus());
  IndexingStatus unset = SampleStatus();
  // The first status row is still in the table, so this copy gets its own id and cluster.
  unset.id = 52;
  unset.cluster = "c2";
  // An unset time must come back unset, not as a time of zero.
  unset.started_at.reset();
  unset.completed_at.reset();
  RoundTrip(IndexingStatusesTable(), unset);
  RoundTrip(SearchHistoriesTable(), SampleHistory());
  // The items hold a NUL byte, and the explicit length 5 covers [, NUL, {, } and ]. Without it the
  // string would end after the first character. The round trip shows that the column is not cut at
  // the NUL.
  RoundTrip(ListSnapshotsTable(), ListSnapshot{.topic = "items:c1::v1:pods:", .cluster = "c1",
                                              .items = std::string("[\0{}]", 5), .updated_at = 17});
}

// Here the store's own operations do the writing, and some fill in fields themselves, so the
// expected record is adjusted where needed.
TEST_F(RecordsTest, WholeRecordOperationsReadBackAsWritten) {
  SSOSession session = SampleSession();
  ASSERT_TRUE(db_->SaveSSOSession(session).has_value());
  EXPECT_EQ(db_->GetSSOSession("https://s").value(), session);

  SSOActiveAccount account = SampleAccount();
  ASSERT_TRUE(db_->SetSSOActiveAccount(&account).has_value());
  EXPECT_EQ(db_->GetSSOActiveAccount().value(), account);

  std::vector<K8sEvent> events = {SampleEvent()};
  // The id is left for the store to assign, then copied from the stored row before comparing, so
  // every other field is still checked.
  events[0].id = 0;
  ASSERT_TRUE(db_->StoreEvents("c1", events).has_value());
  auto stored = db_->GetClusterEvents("c1", 0).value();
  ASSERT_EQ(stored.size(), 1u);
  K8sEvent want = events[0];  // cluster and created_at set by the store
  want.id = stored[0].id;
  EXPECT_EQ(stored[0], want);

  std::vector<SearchableResource> rows = {SampleResource()};
  rows[0].id = 0;
  ASSERT_TRUE(db_->BatchUpsertSearchableResources(rows).has_value());
  // The page is a pair whose first member holds the rows. The limit of 10 leaves room for a
  // wrongly duplicated row to be noticed.
  auto page = db_->SearchResources("", {}, 10, 0).value();
  ASSERT_EQ(page.first.size(), 1u);
  SearchableResource want_row = rows[0];  // indexed_at set by the store
  want_row.id = page.first[0].id;
  EXPECT_EQ(page.first[0], want_row);

  IndexingStatus status = SampleStatus();
  status.id = 0;
  ASSERT_TRUE(db_->UpdateIndexingStatus(status).has_value());
  // Unlike the events and resources above, no id is copied over first. After the update, status
  // itself must already equal the stored row.
  EXPECT_EQ(db_->GetIndexingStatus("c1").value(), status);

  SearchHistory entry = SampleHistory();
  entry.id = 0;
  ASSERT_TRUE(db_->SaveSearchHistory(entry).has_value());
  // The entry is compared directly as well, so after saving it must match the stored row in its id
  // and creation time too.
  auto recent = db_->GetRecentSearches(1).value();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0], entry);
}

}  // namespace
}  // namespace halcyra::db
