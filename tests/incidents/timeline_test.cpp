// The incident timeline over tables of stored rows: classification by type
// and the two reason tables, grouping per object, reason and severity (ids,
// counts, longest message, first and last times, row ids), the filters in
// their order (time window inclusive, exact namespaces, kinds and
// severities, a search blind to case), routine rows, the sort, the limit,
// and the summary over every row loaded; the service against a store.
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "db/database.h"
#include "incidents/service.h"
#include "support/backend_process.h"

namespace halcyra::incidents {
namespace {

// Minute 0 is 2026-05-28T20:26:40Z, so At(40) is the 21:06:40Z seen in the JSON below.
Time At(int minute) { return Time::FromUnix(1'780'000'000 + minute * 60); }

// Sets no time but last_timestamp, so the age of a row comes from `minute` alone.
db::K8sEvent Row(uint64_t id, std::string type, std::string reason, std::string kind, std::string ns, std::string name,
                 int minute, int32_t count = 1, std::string message = "m") {
  db::K8sEvent e;
  e.id = id;
  e.type = std::move(type);
  e.reason = std::move(reason);
  e.involved_object_kind = std::move(kind);
  e.involved_object_namespace = std::move(ns);
  e.involved_object_name = std::move(name);
  e.involved_object_api_version = "v1";
  e.last_timestamp = At(minute);
  e.count = count;
  e.message = std::move(message);
  e.source_component = "kubelet";
  return e;
}

// The type decides first: BackOff is critical as a Warning but info as Normal. Reasons are matched
// with their case, so "backoff" misses the critical table and falls back to warning. A type that
// is empty or unknown is treated like Normal.
TEST(IncidentClassify, Tables) {
  struct Case {
    std::string type, reason, severity;
    bool routine;
  } cases[] = {
      {"Warning", "BackOff", "critical", false},  {"Warning", "OOMKilled", "critical", false},
      {"Warning", "Killing", "warning", false},   {"Warning", "backoff", "warning", false},
      {"Normal", "BackOff", "info", false},        {"Normal", "Scheduled", "info", true},
      {"", "Pulled", "info", true},                {"Other", "Whatever", "info", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.reason);
    auto got = Classify(c.type, c.reason);
    EXPECT_EQ(got.severity, c.severity);
    EXPECT_EQ(got.routine, c.routine);
  }
  EXPECT_EQ(severityRank("critical"), 3);
  EXPECT_EQ(severityRank("warning"), 2);
  EXPECT_EQ(severityRank("info"), 1);
  // An unknown severity ranks below the known ones.
  EXPECT_EQ(severityRank("fatal"), 0);

  db::K8sEvent e;
  e.created_at = At(1);
  // With no event time of any kind the time the row was created is used.
  EXPECT_EQ(eventTime(e), At(1));
  e.event_time = At(2);
  EXPECT_EQ(eventTime(e), At(2));
  e.first_timestamp = At(9);
  e.last_timestamp = At(3);
  // The last time wins although the first time, At(9), is later: the fields have an order of
  // preference, and the latest value is not what counts.
  EXPECT_EQ(eventTime(e), At(3));
}

// Rows 9, 6 and 3 share object, reason and severity and form one group. Row 8 differs from them in
// type alone, which changes its severity and so its group. Row 7 has a reason that is not
// critical, but its message names one that is.
std::vector<db::K8sEvent> Rows() {
  // Newest first, as the store reads them.
  return {
      Row(9, "Warning", "BackOff", "Pod", "shop", "web", 50, 3, "Back-off restarting"),
      Row(8, "Normal", "BackOff", "Pod", "shop", "web", 50),
      Row(7, "Warning", "FailedMount", "Pod", "shop", "db", 40, 0, "MountVolume.SetUp failed: OOMKilled volume"),
      Row(6, "Warning", "BackOff", "Pod", "shop", "web", 30, 2, "Back-off restarting failed container app"),
      Row(5, "Normal", "Scheduled", "Pod", "shop", "web", 20),
      Row(0, "Warning", "Killing", "Pod", "ops", "agent", 50),
      Row(4, "Normal", "NodeReady", "Node", "", "n1", 10),
      Row(3, "Warning", "BackOff", "Pod", "shop", "web", 5, -1, "Back-off"),
  };
}

TEST(IncidentTimeline, GroupsSortAndSummary) {
  TimelineResponse t = BuildTimeline(Rows(), {});
  // Total, critical, warning, info, routine. Rows 9, 7, 6 and 3 are critical, row 0 is a warning
  // and row 8 is info; rows 5 and 4 are routine and count there instead of under info, so 4 + 1 +
  // 1 + 2 gives 8.
  EXPECT_EQ(t.summary, (TimelineSummary{8, 4, 1, 1, 2}));
  // The two routine groups are left out unless the filter asks for them.
  ASSERT_EQ(t.entries.size(), 4u);
  // Equal last times: critical, warning, info.
  EXPECT_EQ(t.entries[0].id, "critical:Pod:shop:web:BackOff");
  EXPECT_EQ(t.entries[1].id, "warning:Pod:ops:agent:Killing");
  EXPECT_EQ(t.entries[2].id, "info:Pod:shop:web:BackOff");
  // Critical, yet last: its time is At(40) against At(50) for the others, and time is compared
  // before severity.
  EXPECT_EQ(t.entries[3].id, "critical:Pod:shop:db:FailedMount");

  const TimelineEntry& web = t.entries[0];
  EXPECT_EQ(web.count, 3 + 2 + 1);  // a count of 0 or less adds 1
  // The longest message of the group is kept, here from row 6, not the one from the newest row.
  EXPECT_EQ(web.message, "Back-off restarting failed container app");
  // Comes from row 3, the oldest of the group, although no row has a first_timestamp set.
  EXPECT_EQ(web.first_timestamp, At(5));
  EXPECT_EQ(web.last_timestamp, At(50));
  EXPECT_EQ(web.event_ids, (std::vector<uint64_t>{9, 6, 3}));
  EXPECT_TRUE(t.entries[1].event_ids.empty());  // row id 0 is not listed
  EXPECT_EQ(t.entries[3].count, 1);

  JsonWriter w(JsonMode::kHttp);
  t.entries[3].ToJson(w);
  EXPECT_EQ(w.Take(), R"({"id":"critical:Pod:shop:db:FailedMount","severity":"critical","reason":"FailedMount",)"
                      R"("message":"MountVolume.SetUp failed: OOMKilled volume","kind":"Pod","apiVersion":"v1",)"
                      R"("namespace":"shop","name":"db","count":1,"firstTimestamp":"2026-05-28T21:06:40Z",)"
                      R"("lastTimestamp":"2026-05-28T21:06:40Z","sourceComponent":"kubelet","routine":false,)"
                      R"("eventIds":[7]})");

  TimelineResponse empty = BuildTimeline({}, {});
  JsonWriter e(JsonMode::kHttp);
  empty.ToJson(e);
  // With no rows the entries are an empty array and not null, so a reader can loop over them
  // without a check.
  EXPECT_EQ(e.Take(), R"({"entries":[],"summary":{"total":0,"critical":0,"warning":0,"info":0,"routine":0}})");
}

TEST(IncidentTimeline, Filters) {
  struct Case {
    std::string name;
    TimelineFilter filter;
    std::vector<std::string> ids;
  } cases[] = {
      {"routine included", {.include_routine = true},
       {"critical:Pod:shop:web:BackOff", "warning:Pod:ops:agent:Killing", "info:Pod:shop:web:BackOff",
        "critical:Pod:shop:db:FailedMount", "info:Pod:shop:web:Scheduled", "info:Node::n1:NodeReady"}},
      {"since inclusive", {.since = At(40)},
       {"critical:Pod:shop:web:BackOff", "warning:Pod:ops:agent:Killing", "info:Pod:shop:web:BackOff",
        "critical:Pod:shop:db:FailedMount"}},
      {"until inclusive", {.until = At(40)}, {"critical:Pod:shop:db:FailedMount", "critical:Pod:shop:web:BackOff"}},
      {"namespaces", {.namespaces = {"ops", "nope"}}, {"warning:Pod:ops:agent:Killing"}},
      {"namespace case kept", {.namespaces = {"Shop"}}, {}},
      {"cluster-scoped", {.namespaces = {""}, .include_routine = true}, {"info:Node::n1:NodeReady"}},
      {"kinds", {.kinds = {"Node"}}, {}},
      {"severities", {.severities = {"warning", "info"}},
       {"warning:Pod:ops:agent:Killing", "info:Pod:shop:web:BackOff"}},
      {"search message, any case", {.search = "oom"}, {"critical:Pod:shop:db:FailedMount"}},
      {"search name", {.search = "AGE"}, {"warning:Pod:ops:agent:Killing"}},
      {"search kind", {.search = "node", .include_routine = true}, {"info:Node::n1:NodeReady"}},
      {"limit", {.limit = 2}, {"critical:Pod:shop:web:BackOff", "warning:Pod:ops:agent:Killing"}},
      {"limit above entries", {.limit = 50},
       {"critical:Pod:shop:web:BackOff", "warning:Pod:ops:agent:Killing", "info:Pod:shop:web:BackOff",
        "critical:Pod:shop:db:FailedMount"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filters act on rows before they are grouped. With until = At(40) the web group loses row 9,
    // its last time drops to At(30), and the db group at At(40) moves ahead of it. With the kind
    // Node nothing is left, as its one row is routine and stays hidden.
    TimelineResponse t = BuildTimeline(Rows(), c.filter);
    std::vector<std::string> ids;
    for (const auto& e : t.entries) ids.push_back(e.id);
    // The order is compared too, so each case also checks the sort, and the limit cases show that
    // the cut is made after it.
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(t.summary.total, 8);  // filters never change the summary
  }
}

TEST(IncidentService, StoreReadsAndErrors) {
  halcyra::testing::TempHome home;
  auto store = db::Open(home.path() + "/.halcyra");
  ASSERT_TRUE(store);
  auto rows = Rows();
  // Clears the ids so that the store gives out its own; the row that had id 0 gets a real one as
  // well.
  for (auto& r : rows) r.id = 0;
  ASSERT_TRUE((*store)->StoreEvents("c1", rows));
  Service service(*store, nullptr);
  auto t = service.GetTimeline(Context::Background(), {.cluster = "c1"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->summary.total, 8);
  ASSERT_FALSE(t->entries.empty());
  // The web group again has three rows, which shows that the stored rows are grouped as those in
  // memory were.
  EXPECT_EQ(t->entries[0].event_ids.size(), 3u);  // ids assigned by the store

  auto none = service.GetTimeline(Context::Background(), {});
  ASSERT_FALSE(none);
  // A missing cluster is refused and not read as "every cluster".
  EXPECT_EQ(none.error().message(), "cluster is required");
  (void)(*store)->Close();
  // A store that cannot be read gives an error, where an empty timeline would look like a quiet
  // cluster.
  EXPECT_FALSE(service.GetTimeline(Context::Background(), {.cluster = "c1"}));
}

}  // namespace
}  // namespace halcyra::incidents
