// The six message records of the live lists, each a Message (see
// broadcaster.h) that starts with the channel envelope (BaseMessage of the
// channel core).
//
// A record's constructor sets its message type and its timestamp (the
// moment it is made, on the local clock); `id` and `metadata` stay empty.
// The wire map (GetData) carries no envelope key but "type"; Marshal writes
// the whole record and leaves out the keys marked "omitted" below, which
// the wire map keeps. Every field holds exactly the value of its wire key:
// implementations of Broadcaster may read either.
//
// Records are filled by one task and not changed once handed over.
#pragma once

#include <cstdint>
#include <string>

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

// One page of a topic's list.
struct BulkListMessage final : Message, websocket::core::BaseMessage {
  BulkListMessage() : websocket::core::BaseMessage(kBulkListType) {}

  std::string channel = "items";  // "channel"
  std::string topic;              // "topic": the items topic
  ItemList items;                 // "items": the page's rows, in order
  int64_t count = 0;              // "count": the number of rows in items
  bool is_minimal = false;        // "isMinimal", omitted (also from the wire map) when false
  uint64_t epoch = 0;             // "epoch", omitted (also from the wire map) when 0

  WireMap GetData() const override;
  Result<std::string> Marshal() const override;
  const std::string& Type() const override { return message_type; }
};

// One object change.
struct ResourceEventMessage final : Message, websocket::core::BaseMessage {
  ResourceEventMessage() : websocket::core::BaseMessage(kEventType) {}

  std::string channel = "items";  // "channel"
  std::string topic;              // "topic"
  std::string action;             // "action": "added", "modified" or "deleted"
  ItemRef item;                   // "item": for "deleted", the row as it was removed

  WireMap GetData() const override;
  Result<std::string> Marshal() const override;
  const std::string& Type() const override { return message_type; }
};

// The end of a list sync or of a resend.
struct InitialSyncMessage final : Message, websocket::core::BaseMessage {
  InitialSyncMessage() : websocket::core::BaseMessage(kSyncCompleteType) {}

  std::string channel = "items";  // "channel"
  std::string topic;              // "topic"
  int64_t item_count = 0;         // "itemCount": distinct objects delivered
  uint64_t epoch = 0;             // "epoch", omitted (also from the wire map) when 0

  WireMap GetData() const override;
  Result<std::string> Marshal() const override;
  const std::string& Type() const override { return message_type; }
};

// The object count of one kind in one cluster.
struct CountUpdateMessage final : Message, websocket::core::BaseMessage {
  CountUpdateMessage() : websocket::core::BaseMessage(kCountType) {}

  std::string channel = "counts";  // "channel"
  std::string topic;               // "topic": "counts:" + cluster
  std::string group;               // "group": "" for the core group
  std::string resource;            // "resource": plural resource name
  int64_t count = 0;               // "count"

  WireMap GetData() const override;
  Result<std::string> Marshal() const override;
  const std::string& Type() const override { return message_type; }
};

// A cluster's failure ("cluster_error") or its end ("cluster_error_cleared").
struct ClusterErrorMessage final : Message, websocket::core::BaseMessage {
  explicit ClusterErrorMessage(std::string_view type = kClusterErrorType) : websocket::core::BaseMessage(type) {}

  std::string cluster;        // "cluster"
  std::string error_code;     // "errorCode": "" when cleared
  std::string error_message;  // "errorMessage": "" when cleared
  std::string details;        // "details": raw error text; Marshal omits it when empty
  bool recoverable = true;    // "recoverable"

  WireMap GetData() const override;
  Result<std::string> Marshal() const override;
  const std::string& Type() const override { return message_type; }
};

// A virtual-cluster tunnel state.
struct VClusterStatusMessage final : Message, websocket::core::BaseMessage {
  VClusterStatusMessage() : websocket::core::BaseMessage(kVClusterStatusType) {}

  std::string cluster;      // "cluster": the virtual-cluster id
  std::string state;        // "state": "connecting", "healthy" or "reconnecting"
  uint64_t generation = 0;  // "generation"
  int64_t local_port = 0;   // "localPort": Marshal omits it when 0
  std::string detail;       // "detail": Marshal omits it when empty

  WireMap GetData() const override;
  Result<std::string> Marshal() const override;
  const std::string& Type() const override { return message_type; }
};

}  // namespace halcyra::watcher
