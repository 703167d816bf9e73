/*
 * Pins how the live-list message records turn into JSON, by two routes that differ on purpose.
 * GetData gives a map of typed values that EncodeWireMap writes with its keys in alphabetical
 * order and without the envelope fields id, timestamp and metadata. Marshal writes the envelope
 * first and then the record's fields in a fixed order, and it leaves out some empty values that
 * the map keeps. The tests build a record, read both forms as fields are filled in, and compare
 * key sets, value types, shared pointers or exact bytes. Since a record stamps itself with the
 * current time when made, a test that compares whole Marshal output first overwrites timestamp
 * with one fixed instant.
 */
#include "k8s/watcher/messages.h"

#include <set>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace halcyra::watcher {
namespace {

// The second argument is nanoseconds: 500000000 is half a second and must print as ".5", so the
// expected strings also pin that trailing zeros of the fraction are dropped.
const Time kAt = Time::FromUnix(1700000000, 500000000, 0);  // 2023-11-14T22:13:20.5Z

// Each call makes a new immutable row, so two rows of the same name are equal in content but not
// in address. A test that checks sharing has to compare against the pointer it stored in the
// record.
ItemRef Row(std::string name) {
  return std::make_shared<const SimplifiedItem>(SimplifiedItem{{"name", name}, {"namespace", "default"}});
}

// Returning a set makes the comparison exact in both directions: a missing key and an unexpected
// extra key both fail, while the order of keys plays no part.
std::set<std::string> Keys(const WireMap& data) {
  std::set<std::string> keys;
  for (const auto& [k, v] : data) keys.insert(k);
  return keys;
}

// T must be the exact alternative the map holds, because std::get throws on any other one. Reading
// "count" as int64_t and "epoch" as uint64_t therefore checks the stored type as well as the
// number. The reference points into data and must not outlive it.
template <class T>
const T& At(const WireMap& data, const std::string& key) {
  return std::get<T>(data.at(key));
}

// The same record is read before and after is_minimal and epoch are set, so the two extra keys can
// only come from those fields. Each GetData call reflects the fields at that moment; nothing is
// kept from the first call.
TEST(BulkListMessage, OptionalKeysOnlyWhenSet) {
  auto rows = std::make_shared<const std::vector<ItemRef>>(std::vector<ItemRef>{Row("a"), Row("b")});
  BulkListMessage page;
  page.topic = "items:c1::v1:pods:";
  page.items = rows;
  page.count = 2;
  EXPECT_EQ(page.Type(), "bulk_list");
  WireMap plain = page.GetData();
  EXPECT_EQ(Keys(plain), (std::set<std::string>{"type", "channel", "topic", "items", "count"}));
  EXPECT_EQ(At<std::string>(plain, "channel"), "items");
  EXPECT_EQ(At<int64_t>(plain, "count"), 2);
  // Compares addresses, not contents: a map holding a copy of the list would fail here even with
  // equal rows.
  EXPECT_EQ(At<ItemList>(plain, "items").get(), rows.get());  // the record's own list

  page.is_minimal = true;
  page.epoch = 7;
  WireMap flagged = page.GetData();
  EXPECT_EQ(Keys(flagged), (std::set<std::string>{"type", "channel", "topic", "items", "count", "isMinimal", "epoch"}));
  EXPECT_EQ(At<bool>(flagged, "isMinimal"), true);
  EXPECT_EQ(At<uint64_t>(flagged, "epoch"), 7u);

  page.timestamp = kAt;
  EXPECT_EQ(page.Marshal().value(),
            R"({"type":"bulk_list","timestamp":"2023-11-14T22:13:20.5Z","channel":"items",)"
            R"("topic":"items:c1::v1:pods:","items":[{"name":"a","namespace":"default"},)"
            R"({"name":"b","namespace":"default"}],"count":2,"isMinimal":true,"epoch":7})");
}

TEST(ResourceEventMessage, WireMapSharesTheRecordsRow) {
  ResourceEventMessage event;
  event.topic = "items:c1::v1:pods:";
  event.action = "deleted";
  event.item = Row("a");
  // Taken twice to show that building the map leaves the record intact: the second map must encode
  // to the same bytes, and the row must still be in the record afterwards.
  WireMap first = event.GetData();
  WireMap second = event.GetData();
  EXPECT_NE(&first, &second);
  EXPECT_EQ(Keys(first), (std::set<std::string>{"type", "channel", "topic", "action", "item"}));
  EXPECT_EQ(At<ItemRef>(first, "item").get(), event.item.get());
  EXPECT_EQ(EncodeWireMap(first), EncodeWireMap(second));
  // The keys come out sorted (action, channel, item, topic, type), unlike Marshal, which starts
  // with type.
  EXPECT_EQ(EncodeWireMap(first),
            R"({"action":"deleted","channel":"items","item":{"name":"a","namespace":"default"},)"
            R"("topic":"items:c1::v1:pods:","type":"event"})");
}

TEST(InitialSyncMessage, EpochOnlyWhenSet) {
  InitialSyncMessage done;
  done.topic = "t";
  // Nothing but topic is set yet: a zero itemCount keeps its key, as an empty list is a valid
  // result, while an unset epoch has none.
  EXPECT_EQ(Keys(done.GetData()), (std::set<std::string>{"type", "channel", "topic", "itemCount"}));
  done.item_count = 3;
  done.epoch = 9;
  EXPECT_EQ(Keys(done.GetData()), (std::set<std::string>{"type", "channel", "topic", "itemCount", "epoch"}));
  done.timestamp = kAt;
  EXPECT_EQ(done.Marshal().value(),
            R"({"type":"sync_complete","timestamp":"2023-11-14T22:13:20.5Z","channel":"items","topic":"t",)"
            R"("itemCount":3,"epoch":9})");
}

// An empty group is a real value, since pods belong to the Kubernetes core group, whose name is
// empty. Neither encoding may drop it, nor a count of 0.
TEST(CountUpdateMessage, AllKeysAlways) {
  CountUpdateMessage count;
  count.topic = "counts:c1";
  count.resource = "pods";
  WireMap data = count.GetData();
  EXPECT_EQ(Keys(data), (std::set<std::string>{"type", "channel", "topic", "group", "resource", "count"}));
  EXPECT_EQ(At<std::string>(data, "channel"), "counts");
  EXPECT_EQ(At<std::string>(data, "group"), "");
  count.timestamp = kAt;
  EXPECT_EQ(count.Marshal().value(),
            R"({"type":"count","timestamp":"2023-11-14T22:13:20.5Z","channel":"counts","topic":"counts:c1",)"
            R"("group":"","resource":"pods","count":0})");
}

// One record type serves both the error and its clearing, told apart by the type string given to
// the constructor. When empty, details is the only key Marshal drops; errorCode and errorMessage
// stay as "", and recoverable is true unless changed.
TEST(ClusterErrorMessage, ClearedKeepsEmptyKeysInTheWireMapOnly) {
  ClusterErrorMessage cleared(kClusterErrorClearedType);
  cleared.cluster = "c1";
  EXPECT_EQ(cleared.Type(), "cluster_error_cleared");
  WireMap data = cleared.GetData();
  EXPECT_EQ(Keys(data),
            (std::set<std::string>{"type", "cluster", "errorCode", "errorMessage", "details", "recoverable"}));
  EXPECT_EQ(At<std::string>(data, "details"), "");
  EXPECT_EQ(At<bool>(data, "recoverable"), true);
  cleared.timestamp = kAt;
  EXPECT_EQ(cleared.Marshal().value(),
            R"({"type":"cluster_error_cleared","timestamp":"2023-11-14T22:13:20.5Z","cluster":"c1",)"
            R"("errorCode":"","errorMessage":"","recoverable":true})");

  ClusterErrorMessage failed;
  failed.cluster = "c1";
  failed.error_code = "connection_refused";
  failed.details = "dial tcp 127.0.0.1:6443: connect: connection refused <&>";
  failed.timestamp = kAt;
  EXPECT_EQ(failed.Type(), "cluster_error");
  // No HTML escaping in the channel's encoding.
  EXPECT_NE(failed.Marshal().value().find(R"("details":"dial tcp 127.0.0.1:6443: connect: connection refused <&>")"),
            std::string::npos);
  EXPECT_NE(EncodeWireMap(failed.GetData()).find("refused <&>"), std::string::npos);
}

// A tunnel that is still connecting has no port or detail to report. The map carries them as 0 and
// "", whereas Marshal omits both, so a reader of the Marshal form must treat a missing localPort
// as 0.
TEST(VClusterStatusMessage, ZeroPortAndEmptyDetailStayInTheWireMap) {
  VClusterStatusMessage status;
  status.cluster = "vcluster:h:ns:vc";
  status.state = "connecting";
  status.generation = 2;
  WireMap data = status.GetData();
  EXPECT_EQ(Keys(data), (std::set<std::string>{"type", "cluster", "state", "generation", "localPort", "detail"}));
  EXPECT_EQ(At<int64_t>(data, "localPort"), 0);
  EXPECT_EQ(At<std::string>(data, "detail"), "");
  EXPECT_EQ(At<uint64_t>(data, "generation"), 2u);
  status.timestamp = kAt;
  EXPECT_EQ(status.Marshal().value(),
            R"({"type":"vcluster_status","timestamp":"2023-11-14T22:13:20.5Z","cluster":"vcluster:h:ns:vc",)"
            R"("state":"connecting","generation":2})");
  // With values present, both keys return after generation. The closing brace in the searched text
  // also pins detail as the last key.
  status.local_port = 41234;
  status.detail = "tunnel up";
  EXPECT_NE(status.Marshal().value().find(R"("generation":2,"localPort":41234,"detail":"tunnel up"})"),
            std::string::npos);
}

TEST(BaseMessage, EnvelopeKeysInOrderAndOnlyInMarshal) {
  CountUpdateMessage count;
  count.timestamp = kAt;
  count.id = "m-1";
  // The keys are put in as z, then a, so that sorted output would show up as a difference:
  // metadata keeps its insertion order.
  count.metadata = boost::json::object{{"z", 1}, {"a", "x"}};
  const std::string json = count.Marshal().value();
  // Cuts the text just before the first field of the record itself, leaving the envelope alone.
  // Were "channel" absent, find would return npos, substr would yield the whole text and the
  // comparison would fail.
  EXPECT_EQ(json.substr(0, json.find(R"(,"channel")")),
            R"({"type":"count","id":"m-1","timestamp":"2023-11-14T22:13:20.5Z","metadata":{"z":1,"a":"x"})");
  WireMap data = count.GetData();
  EXPECT_FALSE(data.contains("id"));
  EXPECT_FALSE(data.contains("timestamp"));
  EXPECT_FALSE(data.contains("metadata"));
}

// The two clock readings bracket the constructor. The bounds are inclusive because a coarse clock
// may return the same value for neighbouring calls.
TEST(BaseMessage, TimestampIsTheMomentOfMaking) {
  const Time before = Time::NowUTC();
  InitialSyncMessage done;
  const Time after = Time::NowUTC();
  EXPECT_GE(done.timestamp, before);
  EXPECT_LE(done.timestamp, after);
  EXPECT_TRUE(done.id.empty());
  EXPECT_TRUE(done.metadata.empty());
}

TEST(EncodeWireMap, AbsentRowsAreNull) {
  BulkListMessage page;
  ResourceEventMessage event;
  // Parsing first makes the checks below independent of key order and spacing.
  auto parse = [](const std::string& s) { return boost::json::parse(s).as_object(); };
  EXPECT_TRUE(parse(EncodeWireMap(page.GetData())).at("items").is_null());
  EXPECT_TRUE(parse(EncodeWireMap(event.GetData())).at("item").is_null());
  // A list that exists but has no rows must encode as [], distinct from the null of a list that
  // was never set.
  page.items = std::make_shared<const std::vector<ItemRef>>();
  EXPECT_TRUE(parse(EncodeWireMap(page.GetData())).at("items").as_array().empty());
}

}  // namespace
}  // namespace halcyra::watcher

namespace halcyra::watcher {
namespace {

// Every record, all fields set and all left at their defaults, against the
// bytes the channel sends (its wire map) and the record's own encoding.
TEST(MessageRecords, EveryRecordEncodesToItsPinnedBytes) {
  auto rows = std::make_shared<const std::vector<ItemRef>>(std::vector<ItemRef>{Row("a")});
  // The message is held by its base type, so one loop can drive all the records through the same
  // two calls.
  struct Case {
    std::string name;
    std::shared_ptr<Message> message;
    std::string wire;
    std::string marshal;
  };
  // Takes and returns the concrete pointer type, so callers can go on to set fields the base does
  // not have. The pointer is copied but the record is shared, so the stamp lands on the caller's
  // object.
  auto stamped = [](auto message) {
    message->timestamp = kAt;
    return message;
  };
  auto page = stamped(std::make_shared<BulkListMessage>());
  page->topic = "t";
  page->items = rows;
  // The count is set by hand; the defaults row below shows 0 next to null items.
  page->count = 1;
  page->is_minimal = true;
  page->epoch = 7;
  auto event = stamped(std::make_shared<ResourceEventMessage>());
  event->topic = "t";
  event->action = "added";
  event->item = Row("a");
  auto done = stamped(std::make_shared<InitialSyncMessage>());
  done->topic = "t";
  done->item_count = 3;
  done->epoch = 9;
  auto count = stamped(std::make_shared<CountUpdateMessage>());
  count->topic = "counts:c1";
  count->group = "apps";
  count->resource = "deployments";
  count->count = 4;
  auto failed = stamped(std::make_shared<ClusterErrorMessage>());
  failed->cluster = "c1";
  failed->error_code = "timeout";
  failed->error_message = "m";
  failed->details = "d";
  // Set to false because the default is true; otherwise this row could not tell a written value
  // from the default.
  failed->recoverable = false;
  auto status = stamped(std::make_shared<VClusterStatusMessage>());
  status->cluster = "vcluster:h:ns:vc";
  status->state = "healthy";
  status->generation = 3;
  status->local_port = 41234;
  status->detail = "up";

  // Each row gives a label, the record, the map's bytes and Marshal's bytes. Adding, renaming or
  // reordering a field of a record changes these strings, so both columns need updating together,
  // in the set row and the defaults row.
  const std::vector<Case> cases = {
      {"bulk_list set", page,
       R"({"channel":"items","count":1,"epoch":7,"isMinimal":true,"items":[{"name":"a","namespace":"default"}],"topic":"t","type":"bulk_list"})",
       R"({"type":"bulk_list","timestamp":"2023-11-14T22:13:20.5Z","channel":"items","topic":"t","items":[{"name":"a","namespace":"default"}],"count":1,"isMinimal":true,"epoch":7})"},
      {"bulk_list defaults", stamped(std::make_shared<BulkListMessage>()),
       R"({"channel":"items","count":0,"items":null,"topic":"","type":"bulk_list"})",
       R"({"type":"bulk_list","timestamp":"2023-11-14T22:13:20.5Z","channel":"items","topic":"","items":null,"count":0})"},
      {"event set", event,
       R"({"action":"added","channel":"items","item":{"name":"a","namespace":"default"},"topic":"t","type":"event"})",
       R"({"type":"event","timestamp":"2023-11-14T22:13:20.5Z","channel":"items","topic":"t","action":"added","item":{"name":"a","namespace":"default"}})"},
      {"event defaults", stamped(std::make_shared<ResourceEventMessage>()),
       R"({"action":"","channel":"items","item":null,"topic":"","type":"event"})",
       R"({"type":"event","timestamp":"2023-11-14T22:13:20.5Z","channel":"items","topic":"","action":"","item":null})"},
      {"sync_complete set", done,
       R"({"channel":"items","epoch":9,"itemCount":3,"topic":"t","type":"sync_complete"})",
       R"({"type":"sync_complete","timestamp":"2023-11-14T22:13:20.5Z","channel":"items","topic":"t","itemCount":3,"epoch":9})"},
      {"sync_complete defaults", stamped(std::make_shared<InitialSyncMessage>()),
       R"({"channel":"items","itemCount":0,"topic":"","type":"sync_complete"})",
       R"({"type":"sync_complete","timestamp":"2023-11-14T22:13:20.5Z","channel":"items","topic":"","itemCount":0})"},
      {"count set", count,
       R"({"channel":"counts","count":4,"group":"apps","resource":"deployments","topic":"counts:c1","type":"count"})",
       R"({"type":"count","timestamp":"2023-11-14T22:13:20.5Z","channel":"counts","topic":"counts:c1","group":"apps","resource":"deployments","count":4})"},
      {"count defaults", stamped(std::make_shared<CountUpdateMessage>()),
       R"({"channel":"counts","count":0,"group":"","resource":"","topic":"","type":"count"})",
       R"({"type":"count","timestamp":"2023-11-14T22:13:20.5Z","channel":"counts","topic":"","group":"","resource":"","count":0})"},
      {"cluster_error set", failed,
       R"({"cluster":"c1","details":"d","errorCode":"timeout","errorMessage":"m","recoverable":false,"type":"cluster_error"})",
       R"({"type":"cluster_error","timestamp":"2023-11-14T22:13:20.5Z","cluster":"c1","errorCode":"timeout","errorMessage":"m","details":"d","recoverable":false})"},
      {"cluster_error_cleared defaults", stamped(std::make_shared<ClusterErrorMessage>(kClusterErrorClearedType)),
       R"({"cluster":"","details":"","errorCode":"","errorMessage":"","recoverable":true,"type":"cluster_error_cleared"})",
       R"({"type":"cluster_error_cleared","timestamp":"2023-11-14T22:13:20.5Z","cluster":"","errorCode":"","errorMessage":"","recoverable":true})"},
      {"vcluster_status set", status,
       R"({"cluster":"vcluster:h:ns:vc","detail":"up","generation":3,"localPort":41234,"state":"healthy","type":"vcluster_status"})",
       R"({"type":"vcluster_status","timestamp":"2023-11-14T22:13:20.5Z","cluster":"vcluster:h:ns:vc","state":"healthy","generation":3,"localPort":41234,"detail":"up"})"},
      {"vcluster_status defaults", stamped(std::make_shared<VClusterStatusMessage>()),
       R"({"cluster":"","detail":"","generation":0,"localPort":0,"state":"","type":"vcluster_status"})",
       R"({"type":"vcluster_status","timestamp":"2023-11-14T22:13:20.5Z","cluster":"","state":"","generation":0})"},
  };
  for (const auto& c : cases) {
    // EXPECT failures do not stop the loop, so the label is what tells which row a mismatch
    // belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeWireMap(c.message->GetData()), c.wire);
    EXPECT_EQ(c.message->Marshal().value(), c.marshal);
  }
}

}  // namespace
}  // namespace halcyra::watcher
