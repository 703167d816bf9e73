// WatcherBroadcaster: the live-list service's Broadcaster that reaches the
// application channel. List pages and cluster-wide notices go out at once;
// change events, sync completions and counts go through the EventBatcher
// into "batch" messages. What reaches the wire for a live-list message is its
// wire map alone (GetData), also inside a batch.
//
// A page over the channel's message size limit is split into pages under it
// (same channel, topic, epoch and flags, rows in order, each with its own
// count) instead of being lost for every subscriber.
//
// Thread-safe; it never calls back into the live-list service.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "k8s/watcher/broadcaster.h"
#include "websocket/batcher.h"
#include "websocket/core/hub.h"
#include "websocket/core/message.h"

namespace halcyra::websocket {

// One live-list message as a channel message: it encodes to its wire map,
// once (the first Marshal), and hands out the same bytes afterwards.
class WatcherMessage final : public watcher::Message {
 public:
  WatcherMessage(std::string type, watcher::WireMap data) : type_(std::move(type)), data_(std::move(data)) {}

  const std::string& Type() const override { return type_; }
  Result<std::string> Marshal() const override;
  Result<core::SharedBuffer> MarshalShared() const override;
  watcher::WireMap GetData() const override { return data_; }
  const watcher::WireMap& Data() const { return data_; }

 private:
  const core::SharedBuffer& Encoded() const;

  std::string type_;
  watcher::WireMap data_;
  mutable std::once_flag encode_once_;
  mutable core::SharedBuffer encoded_;
};

// The type a direct or all-connection send is classed under: the wire map's
// "type" text, else "event".
std::string WatcherMessageType(const watcher::WireMap& data);

class WatcherBroadcaster final : public watcher::Broadcaster {
 public:
  struct Options {
    EventBatcher::Duration batch_interval = std::chrono::milliseconds(250);
    size_t max_batch_size = 100;
  };

  // Over the hub, with the batcher's interval of 250 ms and 100 slots.
  static std::shared_ptr<WatcherBroadcaster> NewWatcherBroadcaster(std::shared_ptr<core::Hub> hub);
  WatcherBroadcaster(std::shared_ptr<core::Hub> hub, Options options);

  // Batched delivery to the topic's subscribers; dropped (success) when it
  // has none. Fails when the message cannot be encoded.
  Status Broadcast(const std::string& topic, watcher::MessagePtr message) override;
  // At once to every connection; fails only when encoding fails.
  Status BroadcastAll(watcher::MessagePtr message) override;
  // At once to the topic's subscribers (nothing without subscribers),
  // split under the size limit when it is a page too large for one message.
  // Returns the hub's first send failure.
  Status BroadcastDirect(const std::string& topic, watcher::MessagePtr message) override;
  void CleanupTopic(const std::string& topic) override { batcher_.CleanupTopic(topic); }
  Status FlushTopic(const std::string& topic) override { return batcher_.FlushTopic(topic); }
  watcher::SortPreference GetSortPreference(const std::string& topic) override {
    return batcher_.GetSortPreference(topic);
  }
  void SetSortPreference(const std::string& topic, const std::string& sort_by,
                         const std::string& sort_order) override {
    batcher_.SetSortPreference(topic, sort_by, sort_order);
  }

  EventBatcher& batcher() { return batcher_; }

 private:
  Status SendDirect(const std::string& topic, watcher::WireMap data, const std::string& type);

  std::shared_ptr<core::Hub> hub_;
  EventBatcher batcher_;
};

}  // namespace halcyra::websocket
