// EventBatcher: collects a topic's change events, sync completions and
// counts into one "batch" message every batch interval (250 ms) or every
// max batch size (100) slots, with one slot per object: a later message about
// an object replaces its earlier one in place, so a burst of changes to one
// object costs one entry on the wire. It also keeps each topic's sort
// preference for the live-list service.
//
// Batches of one topic reach the hub in the order their contents were taken;
// different topics flush in parallel. A batch whose encoding would pass the
// message size limit goes out as several batches under it, in order.
//
// Thread-safe. Lock order: the batcher's lock before a batch's lock; a
// batch's flush lock before its lock; no lock of the batcher is held while
// the hub sends. Timers run on a scheduler thread owned by the batcher;
// flushes started by the size trigger run on the shared worker pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/shared_mutex.h"
#include "k8s/watcher/broadcaster.h"
#include "websocket/core/hub.h"
#include "websocket/core/message.h"

namespace halcyra::websocket {

class WatcherMessage;

// Where batches go: the hub, or a test's recorder.
class TopicBroadcaster {
 public:
  virtual ~TopicBroadcaster() = default;
  virtual Status Broadcast(const std::string& topic, const core::Message& message) = 0;
};

// The hub as a TopicBroadcaster.
class HubTopicBroadcaster final : public TopicBroadcaster {
 public:
  explicit HubTopicBroadcaster(std::shared_ptr<core::Hub> hub) : hub_(std::move(hub)) {}
  Status Broadcast(const std::string& topic, const core::Message& message) override {
    return hub_->Broadcast(topic, message);
  }

 private:
  std::shared_ptr<core::Hub> hub_;
};

// The wire form, keys in this order: "type" ("batch"), "timestamp", "topic",
// "events" (the pending messages' bytes, unchanged, in slot order), "count".
struct BatchedMessage final : core::Message, core::BaseMessage {
  BatchedMessage() : core::BaseMessage("batch") {}
  std::string topic;
  std::vector<std::string> events;  // each a JSON value
  int64_t count = 0;

  Result<std::string> Marshal() const override;
  const core::MessageType& Type() const override { return message_type; }
};

class EventBatcher {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `max_batch_size` below 100 is raised to 100. `max_message_size` bounds
  // one batch message's encoding.
  EventBatcher(std::shared_ptr<TopicBroadcaster> hub, Duration batch_interval, size_t max_batch_size,
               int64_t max_message_size = 10 * 1024 * 1024);
  // Stops the timers; pending messages are dropped.
  ~EventBatcher();
  EventBatcher(const EventBatcher&) = delete;
  EventBatcher& operator=(const EventBatcher&) = delete;

  // Queues an encodable message for the topic in a slot of its own. The
  // first message after a flush arms the topic's timer; the slot that
  // reaches max_batch_size starts a flush at once. Fails only when the
  // message cannot be encoded (then nothing is queued).
  Status AddEvent(const std::string& topic, const core::Message& message);
  // The same for a live-list message: one whose wire map has a row under
  // "item" takes the slot of its object, keyed by the row's "uid", else by
  // its namespace ("default" when empty) and "name", and replaces the
  // earlier message there in place; others take a slot of their own.
  Status AddEvent(const std::string& topic, const watcher::Message& message);
  // The same, reading the wrapped wire map without a copy. (The overload is
  // chosen by the argument's type: there is no run-time type test.)
  Status AddEvent(const std::string& topic, const WatcherMessage& message);

  // Sends the topic's pending batch now; success when nothing is pending.
  // Returns the hub's first send failure; the taken messages are gone anyway.
  Status FlushTopic(const std::string& topic);

  // Sends what is pending and forgets the topic and its sort preference.
  void CleanupTopic(const std::string& topic);

  // Stores the topic's sort ("age" for an empty sort_by, "desc" for an empty
  // sort_order).
  void SetSortPreference(const std::string& topic, const std::string& sort_by, const std::string& sort_order);
  // The stored sort, or ("age", "desc").
  watcher::SortPreference GetSortPreference(const std::string& topic) const;

  size_t max_batch_size() const;

 private:
  struct Impl;
  class Scheduler;
  Status Add(const std::string& topic, const core::Message& message, std::optional<std::string> slot_key);
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<Scheduler> scheduler_;
};

}  // namespace halcyra::websocket
