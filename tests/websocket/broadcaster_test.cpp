// The channel broadcaster over a real hub and subscription manager, with
// subscribers whose socket is the test: the wire form, the page split, and
// the two delivery guarantees the live lists rely on (one slot per object in
// order; a topic's sync_complete never before its pages).
#include "websocket/broadcaster.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "k8s/watcher/messages.h"
#include "websocket/transport/router.h"
#include "websocket/transport/subscription_manager.h"

namespace halcyra::websocket {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::Json;
using testing::WaitFor;

// A text that does not parse is reported by Json as a failure of its own, so a typo in a row is
// not mistaken for a broadcaster error.
watcher::ItemRef Row(std::string_view json) {
  return std::make_shared<const watcher::SimplifiedItem>(Json(json).as_object());
}

std::shared_ptr<watcher::ResourceEventMessage> EventFor(const std::string& topic, std::string action,
                                                        watcher::ItemRef item) {
  auto m = std::make_shared<watcher::ResourceEventMessage>();
  m->topic = topic;
  m->action = std::move(action);
  m->item = std::move(item);
  return m;
}

std::shared_ptr<watcher::BulkListMessage> Page(const std::string& topic, std::vector<watcher::ItemRef> rows,
                                               uint64_t epoch, bool minimal = false) {
  auto m = std::make_shared<watcher::BulkListMessage>();
  m->topic = topic;
  // The size is taken before the next line moves the rows away; read afterwards it would be that
  // of the emptied vector.
  m->count = static_cast<int64_t>(rows.size());
  m->items = std::make_shared<const std::vector<watcher::ItemRef>>(std::move(rows));
  m->epoch = epoch;
  m->is_minimal = minimal;
  return m;
}

std::shared_ptr<watcher::InitialSyncMessage> SyncDone(const std::string& topic, int64_t count, uint64_t epoch) {
  auto m = std::make_shared<watcher::InitialSyncMessage>();
  m->topic = topic;
  m->item_count = count;
  m->epoch = epoch;
  return m;
}

// Results are read through Sent() of a FakeConnection, which takes messages off its queue as they
// are queued. What a call sends directly can therefore be checked on the next line, while a test
// that depends on the flush timer has to wait.
class BroadcasterTest : public ::testing::Test {
 protected:
  // A test that wants other settings calls this again before it makes subscribers, since a
  // connection registered with the earlier hub is unknown to the new one.
  void Build(core::HubConfig config, WatcherBroadcaster::Options options) {
    hub = core::Hub::NewHub(config, transport::NewRouter(), transport::NewSubscriptionManager());
    broadcaster = std::make_shared<WatcherBroadcaster>(hub, options);
  }
  // The one-hour window keeps the flush timer out of these tests, so queued events wait for an
  // explicit FlushTopic.
  void SetUp() override { Build(core::DefaultHubConfig(), {1h, 100}); }
  void TearDown() override { EXPECT_TRUE(hub->Shutdown(Context::WithTimeout(Context::Background(), 5s))); }

  // An empty topic registers the connection without subscribing it. The large send queue keeps
  // long runs of messages from filling it, as a full queue makes a broadcast fail.
  std::shared_ptr<FakeConnection> Subscriber(const std::string& topic) {
    core::ConnectionConfig config;
    config.send_channel_size = 100000;
    auto c = FakeConnection::Make("", config);
    EXPECT_TRUE(hub->RegisterConnection(c));
    if (!topic.empty()) {
      EXPECT_TRUE(hub->Subscribe(topic, c));
    }
    return c;
  }

  std::shared_ptr<core::Hub> hub;
  std::shared_ptr<WatcherBroadcaster> broadcaster;
  // The parts after "items" are cluster, group, version, kind and namespace; group and namespace
  // are empty here, hence the doubled colon and the one at the end.
  const std::string topic = "items:c1::v1:pods:";
};

TEST_F(BroadcasterTest, PagesGoOutAtOnceAsTheirWireMapAlone) {
  auto sub = Subscriber(topic);
  auto other = Subscriber("items:c1::v1:nodes:");
  ASSERT_TRUE(broadcaster->BroadcastDirect(topic, Page(topic, {Row(R"({"name":"a"})")}, 7, true)));
  ASSERT_EQ(sub->Sent().size(), 1u);
  auto page = Json(sub->Sent()[0]).as_object();
  // Comparing the whole object makes a surplus key fail as well as a missing one; the order of the
  // keys does not matter.
  EXPECT_EQ(page, Json(R"({"type":"bulk_list","channel":"items","topic":"items:c1::v1:pods:",
                           "items":[{"name":"a"}],"count":1,"isMinimal":true,"epoch":7})"));
  EXPECT_TRUE(other->Sent().empty());
}

TEST_F(BroadcasterTest, WithoutSubscribersNothingIsQueued) {
  // Both calls report success although nobody receives anything: a topic without subscribers is
  // not an error.
  ASSERT_TRUE(broadcaster->Broadcast(topic, EventFor(topic, "added", Row(R"({"uid":"1","name":"a"})"))));
  ASSERT_TRUE(broadcaster->BroadcastDirect(topic, Page(topic, {Row(R"({"name":"a"})")}, 1)));
  auto late = Subscriber(topic);  // subscribes after: the event was dropped, not held
  ASSERT_TRUE(broadcaster->FlushTopic(topic));
  EXPECT_TRUE(late->Sent().empty());
}

TEST_F(BroadcasterTest, EventsGoOutInABatchOfWireMaps) {
  auto sub = Subscriber(topic);
  ASSERT_TRUE(broadcaster->Broadcast(topic, EventFor(topic, "added", Row(R"({"uid":"1","name":"a"})"))));
  ASSERT_TRUE(broadcaster->Broadcast(topic, SyncDone(topic, 1, 3)));
  EXPECT_TRUE(sub->Sent().empty());
  ASSERT_TRUE(broadcaster->FlushTopic(topic));
  auto batches = sub->SentOfType("batch");
  ASSERT_EQ(batches.size(), 1u);
  // Array comparison is ordered, so this also checks that the completion stays behind the event
  // queued before it.
  EXPECT_EQ(batches[0].at("events"), Json(R"([
      {"type":"event","channel":"items","topic":"items:c1::v1:pods:","action":"added","item":{"uid":"1","name":"a"}},
      {"type":"sync_complete","channel":"items","topic":"items:c1::v1:pods:","itemCount":1,"epoch":3}])"));
}

TEST_F(BroadcasterTest, BroadcastAllReachesEveryConnection) {
  auto sub = Subscriber(topic);
  auto unsubscribed = Subscriber("");
  auto notice = std::make_shared<watcher::ClusterErrorMessage>(watcher::kClusterErrorClearedType);
  notice->cluster = "c1";
  ASSERT_TRUE(broadcaster->BroadcastAll(notice));
  for (const auto& c : {sub, unsubscribed}) {
    ASSERT_EQ(c->Sent().size(), 1u);
    // Fields the test did not set still go out, as empty strings and with recoverable as true.
    EXPECT_EQ(Json(c->Sent()[0]), Json(R"({"type":"cluster_error_cleared","cluster":"c1","errorCode":"",
                                            "errorMessage":"","details":"","recoverable":true})"));
  }
}

TEST_F(BroadcasterTest, SortPreferencesAreTheBatchers) {
  broadcaster->SetSortPreference(topic, "name", "");
  // The empty order was filled in as "desc".
  EXPECT_EQ(broadcaster->GetSortPreference(topic), (watcher::SortPreference{"name", "desc"}));
  broadcaster->CleanupTopic(topic);
  EXPECT_EQ(broadcaster->GetSortPreference(topic), (watcher::SortPreference{"age", "desc"}));
}

TEST_F(BroadcasterTest, OversizedPageIsSplitIntoPagesUnderTheLimit) {
  core::HubConfig config;
  config.max_message_size = 3000;
  Build(config, {1h, 100});
  auto sub = Subscriber(topic);
  std::vector<watcher::ItemRef> rows;
  // A row is 85 bytes up to pod-9 and 86 from pod-10 on, so the rows take 10 * 85 + 80 * 86 = 7730
  // bytes before separators, which needs at least three messages of 3000 bytes.
  for (int i = 0; i < 90; ++i) {
    rows.push_back(Row(fmt::format(R"({{"name":"pod-{}","pad":"{}"}})", i, std::string(60, 'x'))));
  }
  ASSERT_TRUE(broadcaster->BroadcastDirect(topic, Page(topic, rows, 4, true)));
  auto sent = sub->Sent();
  ASSERT_GT(sent.size(), 1u);
  // Runs on across the pages, so a row lost, repeated or moved at a split shows up as a wrong
  // name. The closing check for 90 catches rows missing at the end.
  int next = 0;
  for (const auto& text : sent) {
    EXPECT_LE(text.size(), 3000u);
    auto page = Json(text).as_object();
    EXPECT_EQ(page.at("type"), "bulk_list");
    EXPECT_EQ(page.at("epoch"), 4);
    EXPECT_EQ(page.at("isMinimal"), true);
    // The count is that of the page, not of the whole list.
    EXPECT_EQ(page.at("count").as_int64(), static_cast<int64_t>(page.at("items").as_array().size()));
    for (const auto& row : page.at("items").as_array()) EXPECT_EQ(row.at("name").as_string(), fmt::format("pod-{}", next++));
  }
  EXPECT_EQ(next, 90);
}

TEST_F(BroadcasterTest, TenThousandEventsForAThousandObjectsKeepOneSlotPerObjectInOrder) {
  // Here the timer does the flushing, so the checks below must hold wherever it cuts the events
  // into batches.
  Build(core::DefaultHubConfig(), {250ms, 100});
  auto sub = Subscriber(topic);
  const int objects = 1000, changes = 10;
  // Each object changes ten times in a row, as a rollout does; the objects
  // follow each other in order.
  for (int o = 0; o < objects; ++o) {
    for (int r = 0; r < changes; ++r) {
      // rv numbers the changes of one object from 0 to 9, which tells its newest state from an
      // older one.
      auto row = Row(fmt::format(R"({{"uid":"u{}","name":"o{}","namespace":"ns","rv":{}}})", o, o, r));
      ASSERT_TRUE(broadcaster->Broadcast(topic, EventFor(topic, r == 0 ? "added" : "modified", row)));
    }
  }
  ASSERT_TRUE(broadcaster->Broadcast(topic, SyncDone(topic, objects, 1)));
  // Everything has arrived once the sync completion has.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& b : sub->SentOfType("batch")) {
      auto& events = b.at("events").as_array();
      if (!events.empty() && events.back().at("type") == "sync_complete") return true;
    }
    return false;
  }));
  std::map<int, int64_t> last_rv;
  size_t elements = 0;
  int previous = -1;
  for (const auto& batch : sub->SentOfType("batch")) {
    const auto& events = batch.at("events").as_array();
    EXPECT_EQ(batch.at("count").as_int64(), static_cast<int64_t>(events.size()));
    // Fresh for each batch, because an object may appear again in a later batch but not twice in
    // the same one.
    std::set<int> in_batch;
    for (const auto& e : events) {
      if (e.at("type") == "sync_complete") continue;
      ++elements;
      int o = std::stoi(std::string(e.at("item").at("uid").as_string()).substr(1));
      EXPECT_TRUE(in_batch.insert(o).second) << "object " << o << " twice in one batch";
      // Equal is allowed: if a flush falls between two changes of object 417, it ends one batch
      // and opens the next.
      EXPECT_GE(o, previous) << "objects out of their order of arrival";
      previous = o;
      int64_t rv = e.at("item").at("rv").as_int64();
      if (last_rv.contains(o)) {
        EXPECT_GT(rv, last_rv[o]) << "object " << o << " went back";
      }
      last_rv[o] = rv;
    }
  }
  ASSERT_EQ(last_rv.size(), static_cast<size_t>(objects));
  // Merging must keep the latest change, so each object ends at rv 9.
  for (const auto& [o, rv] : last_rv) EXPECT_EQ(rv, changes - 1) << "object " << o;
  // One slot per object: about one element per object, not one per event
  // (an object whose changes straddle a flush appears in two batches).
  EXPECT_LT(elements, static_cast<size_t>(objects * 2));
}

TEST_F(BroadcasterTest, SyncCompleteNeverOvertakesItsPages) {
  // A window of 1 ms makes timer flushes race the list syncs all the time.
  Build(core::DefaultHubConfig(), {1ms, 100});
  auto sub = Subscriber(topic);
  std::atomic<bool> stop{false};
  std::thread watch_events([&] {
    // The uids repeat after 50, so the batcher stays busy with a small set of objects while the
    // syncs run.
    for (int i = 0; !stop; ++i) {
      (void)broadcaster->Broadcast(
          topic, EventFor(topic, "modified", Row(fmt::format(R"({{"uid":"w{}","name":"w{}"}})", i % 50, i % 50))));
    }
  });
  const uint64_t syncs = 40;
  for (uint64_t epoch = 1; epoch <= syncs; ++epoch) {
    // A list sync as the live lists run it.
    ASSERT_TRUE(broadcaster->FlushTopic(topic));
    for (int p = 0; p < 3; ++p) {
      // Pages are sent directly while events and the completion are queued for a batch, so the
      // order between the two paths is what is at stake.
      ASSERT_TRUE(broadcaster->BroadcastDirect(topic, Page(topic, {Row(R"({"name":"a"})")}, epoch)));
    }
    ASSERT_TRUE(broadcaster->Broadcast(topic, EventFor(topic, "deleted", Row(R"({"uid":"gone","name":"gone"})"))));
    // Sends the deletion before the completion is queued. The completion itself leaves with a
    // timer flush or with the next FlushTopic.
    ASSERT_TRUE(broadcaster->FlushTopic(topic));
    ASSERT_TRUE(broadcaster->Broadcast(topic, SyncDone(topic, 1, epoch)));
  }
  stop = true;
  // Joined before the last flush, so that no event follows it. That flush sends the completion of
  // epoch 40 if the timer has not done so.
  watch_events.join();
  ASSERT_TRUE(broadcaster->FlushTopic(topic));

  std::map<uint64_t, int> pages_seen;
  uint64_t completed = 0;
  for (const auto& text : sub->Sent()) {
    auto m = Json(text).as_object();
    if (m.at("type") == "bulk_list") {
      uint64_t epoch = m.at("epoch").to_number<uint64_t>();
      // completed holds the epoch of the last completion seen, 0 before the first; a page of that
      // epoch or an earlier one is late.
      EXPECT_GT(epoch, completed) << "a page after its sync_complete";
      ++pages_seen[epoch];
      continue;
    }
    for (const auto& e : m.at("events").as_array()) {
      if (e.at("type") != "sync_complete") continue;
      uint64_t epoch = e.at("epoch").to_number<uint64_t>();
      // An epoch without pages is entered here with 0, so it fails the comparison instead of
      // throwing.
      EXPECT_EQ(pages_seen[epoch], 3) << "sync_complete of epoch " << epoch << " before its pages";
      completed = epoch;
    }
  }
  EXPECT_EQ(completed, syncs);
}

TEST(WatcherMessage, EncodesOnceAndSharesTheBytes) {
  WatcherMessage m("event", watcher::WireMap{{"type", std::string("count")}, {"count", int64_t(3)}});
  auto a = m.MarshalShared();
  auto b = m.MarshalShared();
  ASSERT_TRUE(a && b);
  // Equal pointers, not just equal text: the second call returns the buffer the first one encoded.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(*m.Marshal(), **a);
  EXPECT_EQ(WatcherMessageType(m.Data()), "count");
  // A "type" that is not a string is passed over and the result falls back to "event".
  EXPECT_EQ(WatcherMessageType(watcher::WireMap{{"type", int64_t(1)}}), "event");
}

}  // namespace
}  // namespace halcyra::websocket
