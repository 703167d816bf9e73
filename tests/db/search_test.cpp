// Persisted search rows, indexing status and search history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace halcyra::db::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Exercises the store's search tables on a real SQLite file: the tests write through the store,
// move the fake clock where time matters, then check the outcome through the store's own reads or
// through direct SQL. Row builds a resource whose times lie one hour before the clock's start, so
// a stored time shows whether it came from the caller or from the clock. Names and StoredIds
// reduce results to short strings; Names keeps the page's order, while StoredIds goes round the
// search and reads the table itself. The direct read test pages by id on a raw connection, and the
// JSON test needs no store.
SearchableResource Row(const std::string& id, const std::string& cluster, const std::string& kind,
                       const std::string& name, const std::string& ns = "default", const std::string& group = "") {
  SearchableResource r;
  r.resource_id = id;
  r.cluster = cluster;
  r.kind = kind;
  // With a group of "extensions" this gives "extensions/v1"; without a group it is plain "v1".
  r.api_version = group.empty() ? "v1" : group + "/v1";
  r.name = name;
  r.namespace_ = ns;
  r.resource_group = group;
  r.labels = "app=" + name;
  r.category = "workloads";
  r.created_at = StartTime().Add(-std::chrono::hours(1));
  r.updated_at = StartTime().Add(-std::chrono::hours(1));
  return r;
}

class SearchTest : public StoreTest {
 protected:
  // Takes the rows by value so that tests can pass a braced list. Stamps that the store writes
  // into the rows are lost with the copy, so a test that checks them must call the store with a
  // vector of its own.
  Status Batch(std::vector<SearchableResource> rows) { return db_->BatchUpsertSearchableResources(rows); }
  // A failed page is recorded as a test failure and gives an empty list, so the caller's
  // comparison still runs without touching a missing value.
  std::vector<std::string> Names(const Result<std::pair<std::vector<SearchableResource>, int64_t>>& page) {
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message());
    std::vector<std::string> out;
    if (page) {
      for (const SearchableResource& r : page->first) out.push_back(r.kind + "/" + r.name);
    }
    return out;
  }
  std::vector<std::string> StoredIds() {
    std::vector<std::string> ids;
    EXPECT_TRUE(db_->WithConnection([&](Conn& conn) {
                     // The order is by the text of resource_id, not by insertion, so expected
                     // lists must be written alphabetically.
                     return ForEachRow(conn, "SELECT resource_id FROM searchable_resources ORDER BY resource_id",
                                       [&](const Stmt& s) { ids.push_back(s.Text(0)); });
                   }).has_value());
    return ids;
  }
};

// Writes the same object twice with a changed body and checks column by column which values the
// second write may replace.
TEST_F(SearchTest, StoringAnObjectAgainUpdatesContentButKeepsCreationAndCategory) {
  SearchableResource first = Row("r1", "c1", "Pod", "web");
  first.description = "old";
  ASSERT_TRUE(Batch({first}).has_value());

  // Moves the clock from 12:00 to 12:10, so that the second indexing stamp differs from the first.
  clock_.Advance(std::chrono::minutes(10));
  SearchableResource second = Row("r1", "c1", "Pod", "web");
  second.description = "new";
  second.category = "other";
  second.resource_version = "42";
  // One hour later than the first row's creation time; finding 11:00 in the table afterwards
  // proves that the update leaves the column alone.
  second.created_at = StartTime();
  std::vector<SearchableResource> batch = {second};
  ASSERT_TRUE(db_->BatchUpsertSearchableResources(batch).has_value());
  // The store writes the indexing time back into the caller's rows, which is why the batch is a
  // named vector here.
  EXPECT_EQ(batch[0].indexed_at, StartTime().Add(std::chrono::minutes(10)));

  auto page = db_->SearchResources("", {}, 10, 0);
  ASSERT_TRUE(page.has_value());
  // Stops the test unless there is exactly one row: a second row would mean the object was not
  // recognised, and an empty page could not be indexed below.
  ASSERT_EQ(page->first.size(), 1u);
  const SearchableResource& row = page->first[0];
  EXPECT_EQ(row.description, "new");
  EXPECT_EQ(row.resource_version, "42");
  EXPECT_EQ(row.indexed_at, StartTime().Add(std::chrono::minutes(10)));
  EXPECT_EQ(row.created_at, StartTime().Add(-std::chrono::hours(1)));
  EXPECT_EQ(row.category, "workloads");
}

// The two rows share cluster, kind, namespace and name and differ in group, so the group has to be
// part of what identifies an object. Without it the second write would land on the first row and
// one id would remain.
TEST_F(SearchTest, AnotherApiGroupIsAnotherRow) {
  ASSERT_TRUE(Batch({Row("r1", "c1", "Ingress", "web", "default", "extensions")}).has_value());
  ASSERT_TRUE(Batch({Row("r2", "c1", "Ingress", "web", "default", "networking.k8s.io")}).has_value());
  EXPECT_THAT(StoredIds(), ElementsAre("r1", "r2"));
}

// A row is unique in two ways, by the object it describes and by its resource_id. An incoming row
// can therefore collide with a different object's row through the id alone, and that older row has
// to give way.
TEST_F(SearchTest, AResourceIdClashReplacesTheStaleRowAndKeepsTheBatch) {
  ASSERT_TRUE(Batch({Row("moved", "c1", "Pod", "web-old"), Row("keep", "c1", "Pod", "db")}).has_value());
  // "moved" now names another object; the rows beside it must land too.
  ASSERT_TRUE(Batch({Row("a", "c1", "Pod", "a"), Row("moved", "c1", "Pod", "web-new"), Row("b", "c1", "Pod", "b")})
                  .has_value());
  EXPECT_THAT(StoredIds(), ElementsAre("a", "b", "keep", "moved"));
  EXPECT_EQ(Scalar("SELECT name FROM searchable_resources WHERE resource_id = 'moved'"), "web-new");
  // The same through the update path: an existing key takes an id held by
  // another row.
  ASSERT_TRUE(Batch({Row("b", "c1", "Pod", "a")}).has_value());
  // Before this batch, objects "a" and "b" had the ids "a" and "b". The incoming row matches
  // object "a" and brings id "b", so the old row of "b" goes and the row of "a" takes over its id:
  // four rows become three and id "a" is gone.
  EXPECT_THAT(StoredIds(), ElementsAre("b", "keep", "moved"));
  EXPECT_EQ(Scalar("SELECT name FROM searchable_resources WHERE resource_id = 'b'"), "a");
}

// A batch is all or nothing: one refused row must leave none of its neighbours behind.
TEST_F(SearchTest, AFailingRowRollsTheWholeBatchBack) {
  // The trigger makes SQLite itself refuse one insert. Its text is what the error message must
  // carry, unchanged.
  Sql("CREATE TRIGGER refuse_bad BEFORE INSERT ON searchable_resources WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  // The refused row stands in the middle, so that rows before and after it are both covered by the
  // check for an empty table.
  auto failed = Batch({Row("a", "c1", "Pod", "a"), Row("x", "c1", "Pod", "bad"), Row("b", "c1", "Pod", "b")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "row refused");
  EXPECT_TRUE(StoredIds().empty());
  // An empty batch is a success, not an error.
  std::vector<SearchableResource> none;
  EXPECT_TRUE(db_->BatchUpsertSearchableResources(none).has_value());
}

// Four rows hold "pod" in one different column each: description, kind, keywords and namespace.
// The fifth holds it nowhere.
TEST_F(SearchTest, QueryIsCaseInsensitiveAcrossNameKindNamespaceDescriptionKeywords) {
  SearchableResource by_desc = Row("1", "c1", "Service", "frontend");
  by_desc.description = "routes traffic to pods";
  SearchableResource by_kind = Row("2", "c1", "Pod", "api-7d9");
  SearchableResource by_keywords = Row("3", "c1", "ConfigMap", "settings");
  by_keywords.keywords = "podmonitor";
  SearchableResource by_ns = Row("4", "c1", "Secret", "token", "pod-system");
  SearchableResource no_match = Row("5", "c1", "Node", "worker-1", "");
  ASSERT_TRUE(Batch({by_desc, by_kind, by_keywords, by_ns, no_match}).has_value());

  auto page = db_->SearchResources("Pod", {}, 10, 0);
  // Matches come back ordered by kind and then name, regardless of which column matched.
  EXPECT_THAT(Names(page), ElementsAre("ConfigMap/settings", "Pod/api-7d9", "Secret/token", "Service/frontend"));
  EXPECT_EQ(page->second, 4);
}

// The query's own "%" and "_" keep their LIKE meaning. "_" stands for exactly one character, so
// "a_b" finds "a-b" but not "axxb"; "%" stands for a run of characters and finds both.
TEST_F(SearchTest, PercentAndUnderscoreAreWildcards) {
  ASSERT_TRUE(Batch({Row("1", "c1", "Pod", "a-b"), Row("2", "c1", "Pod", "axxb"), Row("3", "c1", "Pod", "zzz")})
                  .has_value());
  EXPECT_THAT(Names(db_->SearchResources("a_b", {}, 10, 0)), ElementsAre("Pod/a-b"));
  EXPECT_THAT(Names(db_->SearchResources("a%b", {}, 10, 0)), ElementsAre("Pod/a-b", "Pod/axxb"));
}

TEST_F(SearchTest, OnlyAsciiIsFoldedInStoredColumns) {
  ASSERT_TRUE(Batch({Row("1", "c1", "Pod", "Ärger"), Row("2", "c1", "Pod", "ärger-2")}).has_value());
  // The query is lower-cased in full, the columns by SQLite's ASCII-only LOWER.
  EXPECT_THAT(Names(db_->SearchResources("ärger", {}, 10, 0)), ElementsAre("Pod/ärger-2"));
  // "ÄRGER" becomes "ärger" before the comparison, so it finds the second row. The first row's "Ä"
  // is left as it is by LOWER and matches neither spelling of the query.
  EXPECT_THAT(Names(db_->SearchResources("ÄRGER", {}, 10, 0)), ElementsAre("Pod/ärger-2"));
}

TEST_F(SearchTest, EmptyQueryPagesAllRowsByKindAndName) {
  ASSERT_TRUE(Batch({Row("1", "c1", "Pod", "b"), Row("2", "c2", "Pod", "a"), Row("3", "c1", "Deployment", "z"),
                     Row("4", "c3", "ConfigMap", "m")})
                  .has_value());
  // The full order is ConfigMap/m, Deployment/z, Pod/a, Pod/b; with a limit of 2, offsets 0 and 2
  // cut it into two halves with no overlap.
  auto first = db_->SearchResources("", {}, 2, 0);
  EXPECT_THAT(Names(first), ElementsAre("ConfigMap/m", "Deployment/z"));
  // The second value counts the matching rows before paging, so it is 4 although the page holds 2.
  EXPECT_EQ(first->second, 4);
  EXPECT_THAT(Names(db_->SearchResources("", {}, 2, 2)), ElementsAre("Pod/a", "Pod/b"));

  // An empty cluster list means no restriction, while a filled one admits the named clusters; the
  // row in c3 drops out of both the page and the total.
  auto two = db_->SearchResources("", {"c1", "c2"}, 10, 0);
  EXPECT_THAT(Names(two), ElementsAre("Deployment/z", "Pod/a", "Pod/b"));
  EXPECT_EQ(two->second, 3);
  // Query and cluster list must both hold: "pod" matches two rows, and c2 leaves one of them.
  auto filtered = db_->SearchResources("pod", {"c2"}, 10, 0);
  EXPECT_THAT(Names(filtered), ElementsAre("Pod/a"));
  EXPECT_EQ(filtered->second, 1);
}

// Unlike the batch path, the single upsert treats a known resource_id as a partial update: fields
// that are empty in the given record keep their stored values.
TEST_F(SearchTest, SingleUpsertInsertsThenWritesOnlySetFields) {
  SearchableResource r = Row("r1", "c1", "Pod", "web");
  // Zero times replace the ones Row sets, so that the insert has to fill them from the clock.
  r.created_at = Time();
  r.updated_at = Time();
  r.description = "first";
  ASSERT_TRUE(db_->UpsertSearchableResource(r).has_value());
  EXPECT_EQ(r.indexed_at, StartTime());
  EXPECT_EQ(r.created_at, StartTime());  // unset times take the present

  clock_.Advance(std::chrono::minutes(1));
  // Only the id and the labels are set. The row is found by the id alone, since cluster, kind and
  // name are empty here.
  SearchableResource patch;
  patch.resource_id = "r1";
  patch.labels = "tier=web";
  ASSERT_TRUE(db_->UpsertSearchableResource(patch).has_value());
  auto page = db_->SearchResources("", {}, 10, 0);
  ASSERT_EQ(page->first.size(), 1u);
  const SearchableResource& row = page->first[0];
  EXPECT_EQ(row.labels, "tier=web");
  EXPECT_EQ(row.description, "first");
  EXPECT_EQ(row.name, "web");
  EXPECT_EQ(row.created_at, StartTime());
  // The indexing time moves forward on a partial update too, although the patch does not set it.
  EXPECT_EQ(row.indexed_at, StartTime().Add(std::chrono::minutes(1)));
}

TEST_F(SearchTest, DeletesByClusterAndById) {
  ASSERT_TRUE(Batch({Row("1", "c1", "Pod", "a"), Row("2", "c1", "Pod", "b"), Row("3", "c2", "Pod", "c")}).has_value());
  ASSERT_TRUE(db_->DeleteSearchableResource("2").has_value());
  // Deleting an id that does not exist succeeds and changes nothing, so a caller may repeat a
  // delete.
  ASSERT_TRUE(db_->DeleteSearchableResource("missing").has_value());
  EXPECT_THAT(StoredIds(), ElementsAre("1", "3"));
  ASSERT_TRUE(db_->DeleteSearchableResourcesByCluster("c1").has_value());
  ASSERT_TRUE(db_->DeleteSearchableResourcesByCluster("missing").has_value());
  EXPECT_THAT(StoredIds(), ElementsAre("3"));
}

// The status of a cluster is built up by partial writes to one row; zero values in a later write
// mean "not given" and leave the column as it was.
TEST_F(SearchTest, IndexingStatusInsertThenNonZeroFieldsOnly) {
  auto none = db_->GetIndexingStatus("c1");
  ASSERT_TRUE(none.has_value());
  // Having no status is not an error: the outer result succeeds and the optional inside it is
  // empty.
  EXPECT_FALSE(none->has_value());

  IndexingStatus status;
  status.cluster = "c1";
  status.is_running = true;
  status.progress = 0.25;
  status.total_resources = 400;
  status.indexed_resources = 100;
  status.current_resource = "pods";
  status.started_at = StartTime();
  ASSERT_TRUE(db_->UpdateIndexingStatus(status).has_value());
  // An unset time is stored as NULL rather than as a zero date.
  EXPECT_EQ(Scalar("SELECT completed_at IS NULL FROM indexing_statuses"), "1");

  clock_.Advance(std::chrono::minutes(2));
  // Leaves is_running, total_resources, current_resource and started_at at their defaults, so the
  // checks below can tell kept values from overwritten ones.
  IndexingStatus later;
  later.cluster = "c1";
  later.indexed_resources = 400;
  later.progress = 1;
  later.completed_at = clock_.Now();
  ASSERT_TRUE(db_->UpdateIndexingStatus(later).has_value());

  auto stored = db_->GetIndexingStatus("c1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const IndexingStatus& s = **stored;
  EXPECT_TRUE(s.is_running);  // false leaves the column
  EXPECT_EQ(s.progress, 1);
  EXPECT_EQ(s.total_resources, 400);
  EXPECT_EQ(s.indexed_resources, 400);
  EXPECT_EQ(s.current_resource, "pods");
  EXPECT_EQ(s.started_at, StartTime());
  EXPECT_EQ(s.completed_at, StartTime().Add(std::chrono::minutes(2)));
  // The store takes this stamp from its clock; neither write set it.
  EXPECT_EQ(s.updated_at, StartTime().Add(std::chrono::minutes(2)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM indexing_statuses"), 1);
}

// Saving an object that is already in the history renews its row instead of adding one, and the
// namespace is part of what makes an object the same.
TEST_F(SearchTest, SearchHistoryKeepsOneRowPerObjectNewestFirst) {
  auto entry = [](const std::string& name, const std::string& ns) {
    SearchHistory h;
    h.name = name;
    h.kind = "Pod";
    h.namespace_ = ns;
    h.cluster = "c1";
    h.api_version = "v1";
    h.category = "workloads";
    return h;
  };
  // The saves happen at minutes 0 to 3. The last repeats the first, so default/a moves from minute
  // 0 to minute 3 and leads, followed by other/a from minute 2 and default/b from minute 1.
  for (const auto& [name, ns] : {std::pair{"a", "default"}, {"b", "default"}, {"a", "other"}, {"a", "default"}}) {
    SearchHistory h = entry(name, ns);
    ASSERT_TRUE(db_->SaveSearchHistory(h).has_value());
    EXPECT_EQ(h.created_at, clock_.Now());
    clock_.Advance(std::chrono::minutes(1));
  }
  auto recent = db_->GetRecentSearches(10);
  ASSERT_TRUE(recent.has_value());
  std::vector<std::string> seen;
  for (const SearchHistory& h : *recent) seen.push_back(h.namespace_ + "/" + h.name);
  EXPECT_THAT(seen, ElementsAre("default/a", "other/a", "default/b"));
  EXPECT_EQ(db_->GetRecentSearches(2)->size(), 2u);
}

TEST_F(SearchTest, SearchHistoryTimesWithMixedOffsetsSortAndAgeByInstant) {
  SearchHistory h;
  h.kind = "Pod";
  h.cluster = "c1";
  // Stamped by clocks that show local offsets: the later instant has the
  // smaller local text.
  clock_.SetWall(StartTime().Add(-std::chrono::hours(24 * 10)).In(10 * 3600));
  h.name = "ten-days-east";
  ASSERT_TRUE(db_->SaveSearchHistory(h).has_value());
  // This is 06:00 UTC on 10 June, shown as 15:00 at +9 hours. The next save is six hours later,
  // 12:00 UTC, but shown as 02:00 at -10 hours. A sort on the local text would put these two the
  // wrong way round.
  clock_.SetWall(StartTime().Add(-std::chrono::hours(24 * 5 + 6)).In(9 * 3600));
  h.name = "five-days-east";
  ASSERT_TRUE(db_->SaveSearchHistory(h).has_value());
  clock_.SetWall(StartTime().Add(-std::chrono::hours(24 * 5)).In(-10 * 3600));
  h.name = "five-days-west";
  ASSERT_TRUE(db_->SaveSearchHistory(h).has_value());

  // The present also carries an offset of its own, so the age limit has to be worked out by
  // instant as well.
  clock_.SetWall(StartTime().In(-11 * 3600));
  auto names = [&] {
    std::vector<std::string> order;
    auto recent = db_->GetRecentSearches(10);
    EXPECT_TRUE(recent.has_value());
    // A failed read is already recorded above; the empty fallback keeps the loop from reading a
    // missing value.
    for (const SearchHistory& e : recent.value_or(std::vector<SearchHistory>{})) order.push_back(e.name);
    return order;
  };
  EXPECT_THAT(names(), ElementsAre("five-days-west", "five-days-east", "ten-days-east"));
  // Seven days before the start is 8 June, 12:00 UTC: the entry from 5 June goes and the two from
  // 10 June stay.
  ASSERT_TRUE(db_->CleanupOldSearchHistory(7).has_value());
  EXPECT_THAT(names(), ElementsAre("five-days-west", "five-days-east"));
}

// Reads the table on a raw connection in pages that continue after the last id seen, instead of by
// offset.
TEST_F(SearchTest, DirectReadCountsAndPagesByAscendingId) {
  std::vector<SearchableResource> rows;
  // Names count down while ids count up, so an order by name would give the reverse of the
  // expected list.
  for (int i = 0; i < 7; ++i) rows.push_back(Row(fmt::format("r{}", i), "c1", "Pod", fmt::format("p{}", 6 - i)));
  ASSERT_TRUE(db_->BatchUpsertSearchableResources(rows).has_value());
  int64_t total = 0;
  std::vector<std::string> seen;
  ASSERT_TRUE(db_->WithConnection([&](Conn& conn) -> Status {
                   auto counted = FirstRow(conn, "SELECT COUNT(*) FROM searchable_resources",
                                           [&](const Stmt& s) { total = s.Int(0); });
                   if (!counted) return Fail(counted.error());
                   // Starts below the first id, since SQLite hands out row ids from 1.
                   int64_t after = 0;
                   for (;;) {
                     // Seven rows with a limit of 3 give pages of 3, 3 and 1, then an empty one. A
                     // page that adds nothing to the list is what ends the loop.
                     size_t before = seen.size();
                     auto page = ForEachRow(
                         conn,
                         SearchableResourcesTable().Select("WHERE id > ? ORDER BY id LIMIT 3"),
                         [&](const Stmt& s) {
                           SearchableResource r = SearchableResourcesTable().Read(s);
                           // Carries the id of the page's last row into the next query. Without
                           // this step the same page would be read for ever.
                           after = static_cast<int64_t>(r.id);
                           seen.push_back(r.resource_id + "=" + r.name);
                         },
                         after);
                     if (!page) return page;
                     if (seen.size() == before) return {};
                   }
                 }).has_value());
  EXPECT_EQ(total, 7);
  EXPECT_THAT(seen, ElementsAre("r0=p6", "r1=p5", "r2=p4", "r3=p3", "r4=p2", "r5=p1", "r6=p0"));
}

TEST(SearchJson, RecordsWriteTheirKeysInDeclaredOrder) {
  SearchableResource r = Row("r1", "c1", "Pod", "web");
  r.id = 4;
  r.indexed_at = StartTime();
  // Set to show that this field stays out of the JSON: the expected text has no such key.
  r.search_text = "never written";
  JsonWriter w;
  r.ToJson(w);
  EXPECT_EQ(w.str(),
            R"({"id":4,"resource_id":"r1","cluster":"c1","kind":"Pod","api_version":"v1","name":"web",)"
            R"("namespace":"default","labels":"app=web","annotations":"","description":"","keywords":"",)"
            R"("category":"workloads","resource_group":"","resource_version":"",)"
            R"("created_at":"2025-06-15T11:00:00Z","updated_at":"2025-06-15T11:00:00Z",)"
            R"("indexed_at":"2025-06-15T12:00:00Z"})");
  IndexingStatus s;
  s.id = 1;
  s.cluster = "c1";
  s.progress = 0.5;
  // completed_at is left unset and must appear as null, not as a zero date and not as a missing
  // key.
  s.started_at = StartTime();
  s.updated_at = StartTime();
  JsonWriter ws;
  s.ToJson(ws);
  EXPECT_EQ(ws.str(),
            R"({"id":1,"cluster":"c1","is_running":false,"progress":0.5,"total_resources":0,)"
            R"("indexed_resources":0,"current_resource":"","started_at":"2025-06-15T12:00:00Z",)"
            R"("completed_at":null,"last_error":"","updated_at":"2025-06-15T12:00:00Z"})");
  // The values follow the member order. Most are strings, so swapping two such members would still
  // compile and would show up only in the expected text.
  SearchHistory h{2, "web", "Pod", "default", "c1", "v1", "workloads", StartTime()};
  JsonWriter wh;
  h.ToJson(wh);
  EXPECT_EQ(wh.str(),
            R"({"id":2,"name":"web","kind":"Pod","namespace":"default","cluster":"c1","api_version":"v1",)"
            R"("category":"workloads","created_at":"2025-06-15T12:00:00Z"})");
}

}  // namespace
}  // namespace halcyra::db::testing
