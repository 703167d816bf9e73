// The six message records of the live lists, each a Message (see
// broadcaster.h) that starts with the channel envelope (BaseMessage of the
// channel core).
//
// A record's constructor sets its message type and its timestamp (the
// moment it is made, on the local clock); `id` and `metadata` stay empty.
// Each record lists its fields once (Fields: wire key, member, rule); the
// wire map (GetData) and the record encoding (Marshal) both come from that
// list. The wire map carries no envelope key but "type"; Marshal writes the
// whole record. Every field holds exactly the value of its wire key:
// implementations of Broadcaster may read either.
//
// Records are filled by one task and not changed once handed over.
#pragma once

#include <cstdint>
#include <string>

#include "common/json_writer.h"
#include "k8s/watcher/broadcaster.h"
#include "k8s/watcher/simplified_item.h"
#include "websocket/core/message.h"

namespace halcyra::watcher {

inline constexpr std::string_view kBulkListType = "bulk_list";
inline constexpr std::string_view kEventType = "event";
inline constexpr std::string_view kSyncCompleteType = "sync_complete";
inline constexpr std::string_view kCountType = "count";
inline constexpr std::string_view kClusterErrorType = "cluster_error";
inline constexpr std::string_view kClusterErrorClearedType = "cluster_error_cleared";
inline constexpr std::string_view kVClusterStatusType = "vcluster_status";

// One wire value in the channel's encoding; a null row or list is null.
void WriteWireValue(JsonWriter& w, const std::string& v);
void WriteWireValue(JsonWriter& w, int64_t v);
void WriteWireValue(JsonWriter& w, uint64_t v);
void WriteWireValue(JsonWriter& w, bool v);
void WriteWireValue(JsonWriter& w, const ItemRef& row);
void WriteWireValue(JsonWriter& w, const ItemList& rows);

// Whether a field holds its type's zero: "", 0, false.
inline bool IsZeroField(const std::string& v) { return v.empty(); }
inline bool IsZeroField(int64_t v) { return v == 0; }
inline bool IsZeroField(uint64_t v) { return v == 0; }
inline bool IsZeroField(bool v) { return !v; }
inline bool IsZeroField(const ItemRef&) { return false; }   // rows are never left out
inline bool IsZeroField(const ItemList&) { return false; }

// How a field appears in a record's two forms.
enum class FieldRule {
  kAlways,            // in the wire map and in Marshal
  kOmitZero,          // left out of both when zero or false
  kOmitZeroInRecord,  // always in the wire map; Marshal leaves it out when zero or empty
};

// The common part of the six records: the envelope, and the wire map and the
// record encoding, both drawn from the record's one list of fields.
// `Record` lists them, in declared order, with
//   template <class F> void Fields(F&& field) const;
// calling field(key, member, rule) once per field.
template <class Record>
class LiveListMessage : public Message, public websocket::core::BaseMessage {
 public:
  explicit LiveListMessage(std::string_view type) : websocket::core::BaseMessage(type) {}

  // "type", then every field its rule keeps in the wire map.
  WireMap GetData() const final {
    WireMap data;
    data.emplace("type", message_type);
    record().Fields([&data](std::string_view key, const auto& value, FieldRule rule) {
      if (rule == FieldRule::kOmitZero && IsZeroField(value)) return;
      data.emplace(key, value);
    });
    return data;
  }
  // The envelope, then the fields by their rules.
  Result<std::string> Marshal() const final {
    JsonWriter w(JsonMode::kChannel);
    w.BeginObject();
    WriteEnvelope(w);
    WriteRecordFields(w);
    w.EndObject();
    return w.Take();
  }
  // The record without the envelope's "id", "timestamp" and "metadata":
  // "type", then the fields by Marshal's rules.
  std::string MarshalPlain() const {
    JsonWriter w(JsonMode::kChannel);
    w.BeginObject();
    w.Field("type", message_type);
    WriteRecordFields(w);
    w.EndObject();
    return w.Take();
  }
  const std::string& Type() const final { return message_type; }

 private:
  const Record& record() const { return static_cast<const Record&>(*this); }
  void WriteRecordFields(JsonWriter& w) const {
    record().Fields([&w](std::string_view key, const auto& value, FieldRule rule) {
      if (rule != FieldRule::kAlways && IsZeroField(value)) return;
      w.Key(key);
      WriteWireValue(w, value);
    });
  }
};

// One page of a topic's list.
struct BulkListMessage final : LiveListMessage<BulkListMessage> {
  BulkListMessage() : LiveListMessage(kBulkListType) {}

  std::string channel = "items";
  std::string topic;        // the items topic
  ItemList items;           // the page's rows, in order
  int64_t count = 0;        // the number of rows in items
  bool is_minimal = false;
  uint64_t epoch = 0;

  template <class F>
  void Fields(F&& field) const {
    field("channel", channel, FieldRule::kAlways);
    field("topic", topic, FieldRule::kAlways);
    field("items", items, FieldRule::kAlways);
    field("count", count, FieldRule::kAlways);
    field("isMinimal", is_minimal, FieldRule::kOmitZero);
    field("epoch", epoch, FieldRule::kOmitZero);
  }
};

// One object change.
struct ResourceEventMessage final : LiveListMessage<ResourceEventMessage> {
  ResourceEventMessage() : LiveListMessage(kEventType) {}

  std::string channel = "items";
  std::string topic;
  std::string action;  // "added", "modified" or "deleted"
  ItemRef item;        // for "deleted", the row as it was removed

  template <class F>
  void Fields(F&& field) const {
    field("channel", channel, FieldRule::kAlways);
    field("topic", topic, FieldRule::kAlways);
    field("action", action, FieldRule::kAlways);
    field("item", item, FieldRule::kAlways);
  }
};

// The end of a list sync or of a resend.
struct InitialSyncMessage final : LiveListMessage<InitialSyncMessage> {
  InitialSyncMessage() : LiveListMessage(kSyncCompleteType) {}

  std::string channel = "items";
  std::string topic;
  int64_t item_count = 0;  // distinct objects delivered
  uint64_t epoch = 0;

  template <class F>
  void Fields(F&& field) const {
    field("channel", channel, FieldRule::kAlways);
    field("topic", topic, FieldRule::kAlways);
    field("itemCount", item_count, FieldRule::kAlways);
    field("epoch", epoch, FieldRule::kOmitZero);
  }
};

// The object count of one kind in one cluster.
struct CountUpdateMessage final : LiveListMessage<CountUpdateMessage> {
  CountUpdateMessage() : LiveListMessage(kCountType) {}

  std::string channel = "counts";
  std::string topic;     // "counts:" + cluster
  std::string group;     // "" for the core group
  std::string resource;  // plural resource name
  int64_t count = 0;

  template <class F>
  void Fields(F&& field) const {
    field("channel", channel, FieldRule::kAlways);
    field("topic", topic, FieldRule::kAlways);
    field("group", group, FieldRule::kAlways);
    field("resource", resource, FieldRule::kAlways);
    field("count", count, FieldRule::kAlways);
  }
};

// A cluster's failure ("cluster_error") or its end ("cluster_error_cleared").
// The resource API sends it too, as MarshalPlain (no timestamp).
struct ClusterErrorMessage final : LiveListMessage<ClusterErrorMessage> {
  explicit ClusterErrorMessage(std::string_view type = kClusterErrorType) : LiveListMessage(type) {}

  std::string cluster;
  std::string error_code;     // "" when cleared
  std::string error_message;  // "" when cleared
  std::string details;        // the raw error text
  bool recoverable = true;

  template <class F>
  void Fields(F&& field) const {
    field("cluster", cluster, FieldRule::kAlways);
    field("errorCode", error_code, FieldRule::kAlways);
    field("errorMessage", error_message, FieldRule::kAlways);
    field("details", details, FieldRule::kOmitZeroInRecord);
    field("recoverable", recoverable, FieldRule::kAlways);
  }
};

// A virtual-cluster tunnel state.
struct VClusterStatusMessage final : LiveListMessage<VClusterStatusMessage> {
  VClusterStatusMessage() : LiveListMessage(kVClusterStatusType) {}

  std::string cluster;      // the virtual-cluster id
  std::string state;        // "connecting", "healthy" or "reconnecting"
  uint64_t generation = 0;
  int64_t local_port = 0;
  std::string detail;

  template <class F>
  void Fields(F&& field) const {
    field("cluster", cluster, FieldRule::kAlways);
    field("state", state, FieldRule::kAlways);
    field("generation", generation, FieldRule::kAlways);
    field("localPort", local_port, FieldRule::kOmitZeroInRecord);
    field("detail", detail, FieldRule::kOmitZeroInRecord);
  }
};

}  // namespace halcyra::watcher
