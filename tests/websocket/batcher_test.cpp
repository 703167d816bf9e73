// The event batcher: slots per object, the two flush triggers, ordering,
// the size limit and sort preferences.
#include "websocket/batcher.h"

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "k8s/watcher/messages.h"
#include "websocket/broadcaster.h"

namespace halcyra::websocket {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::WaitFor;

// Keeps every batch the batcher sends, decoded.
class RecordingHub : public TopicBroadcaster {
 public:
  // Encodes at once, so the record holds what would go over the wire and its true size in bytes.
  // The lock is needed because a batch can arrive while the test thread is polling Batches.
  Status Broadcast(const std::string& topic, const core::Message& message) override {
    auto text = message.Marshal();
    std::lock_guard lock(mu_);
    sizes_.push_back(text->size());
    batches_.push_back(Json(*text).as_object());
    return {};
  }
  // Returns a copy, so callers can inspect it without holding the lock.
  std::vector<boost::json::object> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  std::mutex mu_;
  std::vector<boost::json::object> batches_;
  std::vector<size_t> sizes_;
};

// An "event" about a row built from JSON text.
WatcherMessage Event(const std::string& action, std::string_view row) {
  // The row becomes the item unchanged, so each test decides through uid, name and namespace which
  // slot an event falls into.
  auto item = std::make_shared<const watcher::SimplifiedItem>(Json(row).as_object());
  watcher::WireMap data{{"type", std::string("event")}, {"channel", std::string("items")},
                        {"topic", std::string("t")},    {"action", action},
                        {"item", watcher::ItemRef(item)}};
  return WatcherMessage("event", std::move(data));
}

// Carries no item and so names no object to coalesce by.
WatcherMessage SyncComplete(int64_t count) {
  watcher::WireMap data{{"type", std::string("sync_complete")}, {"channel", std::string("items")},
                        {"topic", std::string("t")}, {"itemCount", count}};
  return WatcherMessage("event", std::move(data));
}

// "action:name" for each element of a batch.
std::vector<std::string> Summary(const boost::json::object& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch.at("events").as_array()) {
    const auto& o = e.as_object();
    // Checked first because these elements have neither action nor item, and at() throws on a
    // missing key.
    if (o.at("type") == "sync_complete") {
      out.push_back("sync_complete");
    } else {
      out.push_back(fmt::format("{}:{}", std::string_view(o.at("action").as_string()),
                                std::string_view(o.at("item").at("name").as_string())));
    }
  }
  return out;
}

class BatcherTest : public ::testing::Test {
 protected:
  // Must stay above batcher: members are initialised in declaration order, and batcher's
  // initialiser uses hub.
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  // A window long enough that only FlushTopic or the size trigger sends.
  EventBatcher batcher{hub, 1h, 100};
};

TEST_F(BatcherTest, LaterMessagesOfAnObjectReplaceItsSlotInPlace) {
  ASSERT_TRUE(batcher.AddEvent("t", Event("added", R"({"uid":"u1","name":"a"})")));
  ASSERT_TRUE(batcher.AddEvent("t", Event("added", R"({"uid":"u2","name":"b"})")));
  // u1 holds the first slot and u2 the second. This message and the next overwrite the first slot
  // without moving it, so four messages give two elements, deleted:a before added:b. The deletion
  // is sent although the add never went out.
  ASSERT_TRUE(batcher.AddEvent("t", Event("modified", R"({"uid":"u1","name":"a"})")));
  ASSERT_TRUE(batcher.AddEvent("t", Event("deleted", R"({"uid":"u1","name":"a"})")));
  ASSERT_TRUE(batcher.FlushTopic("t"));
  // Read without waiting, so the test relies on FlushTopic having sent the batch before it
  // returns.
  auto batches = hub->Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(Summary(batches[0]), (std::vector<std::string>{"deleted:a", "added:b"}));
  EXPECT_EQ(batches[0].at("count"), 2);
  EXPECT_EQ(batches[0].at("type"), "batch");
  EXPECT_EQ(batches[0].at("topic"), "t");
  // A Boost.JSON object iterates in insertion order, so this fixes the order of the fields on the
  // wire.
  std::vector<std::string> keys;
  for (const auto& kv : batches[0]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "timestamp", "topic", "events", "count"}));
}

TEST_F(BatcherTest, AChangeToAQueuedObjectOvertakesALaterSyncComplete) {
  ASSERT_TRUE(batcher.AddEvent("t", Event("added", R"({"uid":"u1","name":"a"})")));
  ASSERT_TRUE(batcher.AddEvent("t", SyncComplete(1)));
  // Although added last, it takes over the slot opened before sync_complete and is therefore sent
  // ahead of it.
  ASSERT_TRUE(batcher.AddEvent("t", Event("modified", R"({"uid":"u1","name":"a"})")));
  ASSERT_TRUE(batcher.FlushTopic("t"));
  EXPECT_EQ(Summary(hub->Batches().at(0)), (std::vector<std::string>{"modified:a", "sync_complete"}));
}

TEST_F(BatcherTest, CoalescingKeys) {
  // Eight rows fill six slots: a in n1, a in n2, one b for three rows, two nameless ones, and uid
  // x. The two sync messages bring the batch to eight elements.
  const char* rows[] = {
      R"({"name":"a","namespace":"n1"})",
      R"({"name":"a","namespace":"n2"})",       // same name, other namespace: own slot
      R"({"name":"b"})",                        // no namespace: "default"
      R"({"name":"b","namespace":"default"})",  // same object as the last
      R"({"name":"b","namespace":""})",         // empty namespace: "default" too
      R"({"name":""})",                         // neither uid nor name: never coalesced
      R"({"name":""})",
      R"({"uid":"x","name":"a","namespace":"n1"})",  // a uid wins over the name
  };
  for (const char* row : rows) ASSERT_TRUE(batcher.AddEvent("t", Event("modified", row)));
  ASSERT_TRUE(batcher.AddEvent("t", SyncComplete(1)));
  ASSERT_TRUE(batcher.AddEvent("t", SyncComplete(2)));  // no item: never coalesced
  ASSERT_TRUE(batcher.FlushTopic("t"));
  EXPECT_EQ(Summary(hub->Batches().at(0)),
            (std::vector<std::string>{"modified:a", "modified:a", "modified:b", "modified:", "modified:",
                                      "modified:a", "sync_complete", "sync_complete"}));
}

TEST_F(BatcherTest, HundredthSlotSendsWithoutTheTimer) {
  // Distinct uids open 99 slots, one short of the limit, so nothing may be sent yet.
  for (int i = 0; i < 99; ++i) {
    ASSERT_TRUE(batcher.AddEvent("t", Event("added", fmt::format(R"({{"uid":"u{}","name":"o{}"}})", i, i))));
  }
  EXPECT_TRUE(hub->Batches().empty());
  ASSERT_TRUE(batcher.AddEvent("t", Event("added", R"({"uid":"u99","name":"o99"})")));
  // Polls because the size trigger need not have sent by the time AddEvent returns.
  ASSERT_TRUE(WaitFor([&] { return hub->Batches().size() == 1; }));
  EXPECT_EQ(hub->Batches()[0].at("count"), 100);
  EXPECT_TRUE(batcher.FlushTopic("t"));  // nothing pending: nothing sent
  EXPECT_EQ(hub->Batches().size(), 1u);
}

TEST_F(BatcherTest, UnknownOrEmptyTopicFlushesNothing) {
  EXPECT_TRUE(batcher.FlushTopic("never-seen"));
  ASSERT_TRUE(batcher.AddEvent("t", SyncComplete(0)));
  ASSERT_TRUE(batcher.FlushTopic("t"));
  // The topic is known by now but has nothing pending, a different case from the one never seen.
  // Both succeed and send nothing.
  EXPECT_TRUE(batcher.FlushTopic("t"));
  EXPECT_EQ(hub->Batches().size(), 1u);
}

TEST_F(BatcherTest, SmallerBatchSizesAreRaisedToHundred) {
  EventBatcher small(hub, 1h, 5);
  EXPECT_EQ(small.max_batch_size(), 100u);
}

TEST_F(BatcherTest, MessageThatCannotBeEncodedIsRefused) {
  // Stands in for a message whose Marshal fails, without needing a value that really cannot be
  // encoded.
  struct Broken : core::Message {
    core::MessageType type = "event";
    Result<std::string> Marshal() const override { return Fail("json: unsupported value: NaN"); }
    const core::MessageType& Type() const override { return type; }
  } broken;
  // The error comes back from AddEvent itself, not from a later flush, and the message takes no
  // slot, so it cannot spoil a batch for others.
  auto st = batcher.AddEvent("t", broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  EXPECT_TRUE(batcher.FlushTopic("t"));
  EXPECT_TRUE(hub->Batches().empty());
}

TEST_F(BatcherTest, SortPreferences) {
  EXPECT_EQ(batcher.GetSortPreference("t"), (watcher::SortPreference{"age", "desc"}));
  batcher.SetSortPreference("t", "name", "asc");
  EXPECT_EQ(batcher.GetSortPreference("t"), (watcher::SortPreference{"name", "asc"}));
  // Empty field and order restore the default of age, descending.
  batcher.SetSortPreference("t", "", "");
  EXPECT_EQ(batcher.GetSortPreference("t"), (watcher::SortPreference{"age", "desc"}));
  batcher.SetSortPreference("t", "name", "asc");
  ASSERT_TRUE(batcher.AddEvent("t", SyncComplete(3)));
  batcher.CleanupTopic("t");  // sends what is pending, forgets the sort
  EXPECT_EQ(hub->Batches().size(), 1u);
  EXPECT_EQ(batcher.GetSortPreference("t"), (watcher::SortPreference{"age", "desc"}));
}

TEST(BatcherTimer, ManyChangesToOneObjectGoOutAsOneElementWhenTheWindowEnds) {
  auto hub = std::make_shared<RecordingHub>();
  // A window long enough that the 150 adds (slow under a sanitizer on a busy
  // machine) all land in it.
  EventBatcher batcher(hub, 1s, 100);
  // 150 messages exceed the limit of 100, but they share one uid and so one slot. The limit counts
  // slots, not messages, and only the timer may send.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(batcher.AddEvent("t", Event("modified", fmt::format(R"({{"uid":"u1","name":"a","rv":{}}})", i))));
  }
  EXPECT_TRUE(hub->Batches().empty());  // replacing a slot adds none
  ASSERT_TRUE(WaitFor([&] { return hub->Batches().size() == 1; }));
  auto batch = hub->Batches()[0];
  ASSERT_EQ(batch.at("count"), 1);
  // The values run from 0 to 149, so 149 shows that the newest message was kept.
  EXPECT_EQ(batch.at("events").at(0).at("item").at("rv"), 149);
  // The next message opens a new window.
  ASSERT_TRUE(batcher.AddEvent("t", Event("deleted", R"({"uid":"u1","name":"a"})")));
  ASSERT_TRUE(WaitFor([&] { return hub->Batches().size() == 2; }));
}

// The padding alone makes 60 times 80, or 4800 bytes, against a limit of 2000, so one batch cannot
// hold it all. Sixty slots stay below 100, which leaves the split to the flush.
TEST(BatcherSizeLimit, OversizedBatchGoesOutAsSeveralUnderTheLimit) {
  auto hub = std::make_shared<RecordingHub>();
  const int64_t limit = 2000;
  EventBatcher batcher(hub, 1h, 100, limit);
  std::string pad(80, 'x');
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(batcher.AddEvent(
        "t", Event("added", fmt::format(R"({{"uid":"u{}","name":"o{}","pad":"{}"}})", i, i, pad))));
  }
  ASSERT_TRUE(batcher.FlushTopic("t"));
  auto batches = hub->Batches();
  ASSERT_GT(batches.size(), 1u);
  // The recorded size is that of the whole encoded message, so the limit covers the envelope as
  // well as the events.
  for (size_t size : hub->Sizes()) EXPECT_LE(size, static_cast<size_t>(limit));
  // Runs on across the batches: the names must continue from o0 to o59, so a lost, repeated or
  // reordered event breaks the sequence.
  int next = 0;
  for (const auto& b : batches) {
    // Each part states its own number of events, not the total of 60.
    EXPECT_EQ(b.at("count").as_int64(), static_cast<int64_t>(b.at("events").as_array().size()));
    for (const auto& e : b.at("events").as_array()) EXPECT_EQ(e.at("item").at("name").as_string(), fmt::format("o{}", next++));
  }
  EXPECT_EQ(next, 60);
}

}  // namespace
}  // namespace halcyra::websocket
