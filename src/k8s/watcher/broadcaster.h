// The contract between the live-list service and whoever delivers what it
// publishes: the Message interface of every record it broadcasts, the wire
// map those records report, and the Broadcaster that receives them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "k8s/watcher/simplified_item.h"
#include "websocket/core/message.h"

namespace halcyra::watcher {

// One value of a wire map: text; signed or unsigned integer; boolean; one
// row (the "item" of an "event"); a list of rows (the "items" of a
// "bulk_list"). Rows and lists are the record's own, shared, not copied.
using WireValue = std::variant<std::string, int64_t, uint64_t, bool, ItemRef, ItemList>;

// The JSON object the channel sends for a message, key by key. Key order
// carries no meaning.
using WireMap = std::map<std::string, WireValue, std::less<>>;

// The wire map as JSON text, in the channel's encoding (no HTML escaping;
// a null row or list is written as null).
std::string EncodeWireMap(const WireMap& data);

// Everything the live-list service broadcasts: a channel message that also
// reports its wire map. A message is not changed once it is handed to a
// Broadcaster, so it may be read and encoded from any task.
//
// Marshal (from the channel's Message) writes the record itself in the
// channel's encoding: the envelope keys ("type", "id" when set, "timestamp",
// "metadata" when set), then the record's fields in declared order. The
// channel sends the wire map instead. Type is the record's message type.
class Message : public websocket::core::Message {
 public:
  // A new wire map on every call; its rows and lists are the record's own.
  virtual WireMap GetData() const = 0;
};

using MessagePtr = std::shared_ptr<const Message>;

// A topic's stored sort.
struct SortPreference {
  std::string sort_by;
  std::string sort_order;

  friend bool operator==(const SortPreference&, const SortPreference&) = default;
};

// Where the live-list service hands every message. Implementations decide
// who receives what and when; they must be safe for concurrent use (calls
// arrive from watch loops, timers, relays and resends at once), and must not
// call back into the live-list service from CleanupTopic or BroadcastAll.
// The service logs a returned error and otherwise ignores it; a message for
// a topic without subscribers may be dropped.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;

  // Delivers to the topic's subscribers, possibly later and merged with
  // other messages of the topic. Carries "event", "sync_complete", "count".
  virtual Status Broadcast(const std::string& topic, MessagePtr message) = 0;
  // Delivers to every connected client. Carries "cluster_error",
  // "cluster_error_cleared" and "vcluster_status".
  virtual Status BroadcastAll(MessagePtr message) = 0;
  // Delivers to the topic's subscribers at once, never held back or merged,
  // in call order. Carries every "bulk_list" page.
  virtual Status BroadcastDirect(const std::string& topic, MessagePtr message) = 0;
  // Forgets everything kept for the topic, its sort preference included,
  // after delivering what was still held back.
  virtual void CleanupTopic(const std::string& topic) = 0;
  // Delivers the topic's held-back messages now.
  virtual Status FlushTopic(const std::string& topic) = 0;
  // The topic's stored sort; ("age", "desc") when none is stored.
  virtual SortPreference GetSortPreference(const std::string& topic) = 0;
  virtual void SetSortPreference(const std::string& topic, const std::string& sort_by,
                                 const std::string& sort_order) = 0;
};

}  // namespace halcyra::watcher
