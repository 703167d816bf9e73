// The event recorder against the fake API server: the initial listing in
// pages up to the window (25 000 events give 10 pages of 1000), watch
// batches of 100 with the rest stored at the tick or when stopped, DELETED
// ignored and MODIFIED stored again, one task per cluster however often or
// concurrently it is started, stop and restart, a cluster without a client;
// and the conversion of one Event into a stored row.
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_fixtures.h"
#include "db/database.h"
#include "events/listener.h"
#include "k8s/cluster_client_util.h"
#include "support/eventually.h"

namespace halcyra::events {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using api::testing::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using halcyra::testing::Eventually;

// Runs the event recorder against a fake API server and watches its effects from outside: rows in
// the store, log lines and the number of open watches. Events put in before the start arrive
// through the initial listing; those created once a watch is open arrive through the watch and are
// stored in batches. The recorder works in the background, so the tests poll with a time limit
// instead of checking at once. The last test calls the conversion of a single event directly,
// without a server.
json::object EventObject(const std::string& name, const std::string& reason = "Testing") {
  return Json(fmt::format(R"({{"apiVersion":"v1","kind":"Event","metadata":{{"name":"{0}","namespace":"default"}},
      "involvedObject":{{"kind":"Pod","name":"web","namespace":"default"}},"reason":"{1}","message":"m",
      "type":"Normal","count":1,"lastTimestamp":"2026-03-01T10:00:00Z"}})",
                          name, reason))
      .as_object();
}

class Recorder : public ::testing::Test {
 protected:
  Recorder() {
    auto opened = db::Open(home.path() + "/.halcyra");
    EXPECT_TRUE(opened) << opened.error().message();
    store = *opened;
  }
  ~Recorder() override {
    // The listener goes first, because its tasks write to the store that is closed next.
    listener.reset();
    (void)store->Close();
  }

  // Tests that must see the first log lines have to create their log capture before calling this.
  void Start(EventListener::Options options) {
    listener = EventListener::NewEventListener(c.access, store, options);
    ASSERT_TRUE(listener->StartListening("fake"));
  }
  // A failed read counts as 0 rows, so a polling test just tries again. The limit of 100000 lies
  // well above the 25000 events of the largest test, so it never hides rows.
  size_t Rows() {
    auto rows = store->GetClusterEvents("fake", 100000);
    return rows ? rows->size() : 0;
  }
  void Put(const json::object& obj) { ASSERT_TRUE(c.server.store().Put(obj)); }
  void Create(const std::string& name) {
    auto created = c.server.store().Create(*c.server.store().FindByKind("v1", "Event"), "default", EventObject(name));
    ASSERT_TRUE(created);
  }

  k8s::testutil::FakeCluster c;
  halcyra::testing::TempHome home;
  std::shared_ptr<db::DB> store;
  std::shared_ptr<EventListener> listener;
};

// The server holds 25000 events but only 10000 may be stored, so the listing has to stop in the
// middle.
TEST_F(Recorder, InitialListingStopsAtTheWindow) {
  for (int i = 0; i < 25000; ++i) Put(EventObject(fmt::format("e{:05}", i)));
  api::testing::LogCapture log;
  Start({});
  ASSERT_TRUE(Eventually([&] { return Rows() == 10000; }, 60s)) << Rows();
  // The row count can be reached before the log is complete. Waiting for the streaming line makes
  // sure that the sync line, checked after it, has been written.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& l : log.Lines()) {
          if (l.find("Started streaming events for cluster fake") != std::string::npos) return true;
        }
        return false;
      },
      30s));
  auto lines = log.Lines();
  EXPECT_THAT(lines, Contains(HasSubstr("Synced 10000 existing events for cluster fake (rv=")));
  // Counted again once streaming has begun, to show that the watch did not bring in the events
  // left out by the window.
  EXPECT_EQ(Rows(), 10000u);
}

TEST_F(Recorder, ShortListingEndsWithTheLastPage) {
  // 1500 events make one full page of 1000 and a last page of 500, well short of the window.
  for (int i = 0; i < 1500; ++i) Put(EventObject(fmt::format("e{:04}", i)));
  api::testing::LogCapture log;
  Start({});
  ASSERT_TRUE(Eventually([&] { return Rows() == 1500; }, 30s)) << Rows();
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& l : log.Lines()) {
          if (l.find("Synced 1500 existing events for cluster fake") != std::string::npos) return true;
        }
        return false;
      },
      10s));
}

TEST_F(Recorder, WatchBatchesOfAHundredRestAtTheTickOrTheStop) {
  // No tick within the test: only full batches are stored while it runs.
  Start({.flush_period = std::chrono::hours(1)});
  // Events created before the watch is open could arrive through the listing, which would upset
  // the count of batches.
  ASSERT_TRUE(Eventually([&] { return c.server.counters().watches_open >= 1; }, 10s));
  for (int i = 0; i < 250; ++i) Create(fmt::format("w{:03}", i));
  // 250 events fill two batches of 100; the remaining 50 stay in memory, since the tick is an hour
  // away.
  ASSERT_TRUE(Eventually([&] { return Rows() == 200; }, 10s)) << Rows();
  // Leaves time for a wrongly early write of the remaining 50 to show up before the count is
  // checked again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Rows(), 200u);
  // A stopped task still stores the batch it holds.
  listener->StopListening("fake");
  EXPECT_FALSE(listener->IsListening("fake"));
  // Polls because the last 50 rows may be written after the stop call has returned.
  ASSERT_TRUE(Eventually([&] { return Rows() == 250; }, 10s)) << Rows();
}

// A short tick stores batches that never fill. It also covers the later changes: a deletion in the
// cluster keeps the recorded row, and a modification updates it.
TEST_F(Recorder, TickStoresTheRestDeletedIgnoredModifiedStored) {
  Start({.flush_period = 100ms});
  ASSERT_TRUE(Eventually([&] { return c.server.counters().watches_open >= 1; }, 10s));
  for (int i = 0; i < 3; ++i) Create(fmt::format("t{}", i));
  ASSERT_TRUE(Eventually([&] { return Rows() == 3; }, 5s)) << Rows();

  auto type = *c.server.store().FindByKind("v1", "Event");
  ASSERT_TRUE(c.server.store().Delete(type, "default", "t0", {}));
  // The callback gets the current object as read-only, so it changes a copy and returns that.
  ASSERT_TRUE(c.server.store().Modify(type, "default", "t1", [](const json::object& current) {
    json::object o = current;
    o["reason"] = "Changed";
    return fake::ApiResult<json::object>(std::move(o));
  }));
  // The row count stays at 3 whether or not the change has arrived, so the test waits for the new
  // reason itself.
  ASSERT_TRUE(Eventually(
      [&] {
        auto rows = store->GetClusterEvents("fake", 10);
        if (!rows) return false;
        for (const auto& r : *rows) {
          if (r.name == "t1" && r.reason == "Changed") return true;
        }
        return false;
      },
      5s));
  EXPECT_EQ(Rows(), 3u);  // t0 stays; t1 was updated in place
}

TEST_F(Recorder, OneTaskPerClusterStopAndRestart) {
  api::testing::LogCapture log;
  listener = EventListener::NewEventListener(c.access, store);
  std::vector<std::thread> starters;
  // The four threads compete for the first start. Every call must report success, whether it
  // started the task or found one running.
  for (int i = 0; i < 4; ++i) starters.emplace_back([&] { EXPECT_TRUE(listener->StartListening("fake")); });
  for (auto& t : starters) t.join();
  EXPECT_TRUE(listener->StartListening("fake"));
  EXPECT_TRUE(listener->IsListening("fake"));
  auto count = [&](std::string_view text) {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("Started event listener for cluster fake"), 1);
  // Four threads and the call after them make five starts: one starts the task and four find it
  // active.
  EXPECT_EQ(count("Event listener for cluster fake is already active"), 4);
  ASSERT_TRUE(Eventually([&] { return c.server.counters().watches_open == 1; }, 10s));
  auto row = store->GetEventListener("fake");
  // Both levels are checked: the read must succeed, and it must have found a row for the cluster.
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->is_active);

  listener->StopListening("fake");
  listener->StopListening("fake");  // not recorded: nothing
  EXPECT_FALSE(listener->IsListening("fake"));
  // The watch closes in the background after the stop. Waiting for 0 here keeps the old task from
  // overlapping with the restart below.
  ASSERT_TRUE(Eventually([&] { return c.server.counters().watches_open == 0; }, 10s));
  EXPECT_TRUE(listener->StartListening("fake"));
  EXPECT_EQ(count("Started event listener for cluster fake"), 2);
  listener->StopAll();
  EXPECT_FALSE(listener->IsListening("fake"));
  // Stopping everything when nothing runs is allowed and does nothing.
  listener->StopAll();

  auto missing = listener->StartListening("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("failed to get client for cluster nowhere: "));
  // A start that fails for lack of a client must not leave the cluster marked as listening, or a
  // later start would be taken for a repeat.
  EXPECT_FALSE(listener->IsListening("nowhere"));
}

TEST(RecordedEvent, Conversion) {
  // A time far from those in the events, so a value taken from "now" cannot be confused with one
  // read from the JSON.
  const Time now = Time::FromUnix(1'900'000'000);
  auto full = convertToDBEvent(Json(R"({"metadata":{"uid":"u1","name":"e","namespace":"ns"},
      "involvedObject":{"uid":"p1","name":"web","namespace":"ns","kind":"Pod","apiVersion":"v1"},
      "type":"Warning","reason":"BackOff","message":"m","count":7,
      "firstTimestamp":"2026-01-01T00:00:00Z","lastTimestamp":"2026-01-02T00:00:00Z",
      "eventTime":"2026-01-03T00:00:00.123456Z","source":{"component":"kubelet","host":"n1"}})"),
                               now);
  EXPECT_EQ(full.uid, "u1");
  EXPECT_EQ(full.involved_object_api_version, "v1");
  EXPECT_EQ(full.count, 7);
  // eventTime wins over the other two times when it is present, and keeps its microseconds.
  EXPECT_EQ(full.event_time.FormatRFC3339Nano(), "2026-01-03T00:00:00.123456Z");
  EXPECT_EQ(full.source_component, "kubelet");
  EXPECT_EQ(full.source_host, "n1");

  auto last_only = convertToDBEvent(Json(R"({"lastTimestamp":"2026-01-02T00:00:00Z"})"), now);
  // Without eventTime the last timestamp is used, and the absent first timestamp stays zero.
  EXPECT_EQ(last_only.event_time, last_only.last_timestamp);
  EXPECT_TRUE(last_only.first_timestamp.IsZero());

  auto timeless = convertToDBEvent(Json(R"({"metadata":{"name":"x"}})"), now);
  // With no time at all, only event_time falls back to "now"; the first and last timestamps are
  // left zero rather than filled in.
  EXPECT_EQ(timeless.event_time, now);
  EXPECT_TRUE(timeless.first_timestamp.IsZero());
  EXPECT_TRUE(timeless.last_timestamp.IsZero());
}

}  // namespace
}  // namespace halcyra::events
