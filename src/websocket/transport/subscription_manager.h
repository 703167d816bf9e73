// DefaultSubscriptionManager: topics and the connections subscribed to them,
// with the one broadcast path for topic messages and its back-pressure
// signal.
//
// Topics are opaque strings compared exactly. A topic that is listed has at
// least one subscriber; a connection that is listed holds at least one topic.
// Thread-safe: one reader/writer lock guards the tables and is held only for
// map work; sends and callbacks run after it is released, so a callback may
// call back into the manager. A broadcast works on a copy of the subscriber
// list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/shared_mutex.h"
#include "websocket/core/connection.h"
#include "websocket/core/handler.h"

namespace halcyra::websocket::transport {

using TopicEmptyCallback = std::function<void(const std::string& topic)>;
using BackpressureDropCallback = std::function<void(const std::string& topic, const core::ConnectionPtr&)>;
using SubscriptionRemovedCallback = std::function<void(const std::string& topic, const core::ConnectionPtr&)>;

class DefaultSubscriptionManager final : public core::SubscriptionManager {
 public:
  // Told when a topic loses its last subscriber.
  void SetOnTopicEmpty(TopicEmptyCallback fn);
  // Told once per broadcast for each subscriber whose send queue was full.
  void SetOnBackpressureDrop(BackpressureDropCallback fn);
  // Told for every removed subscription, whatever removed it, on the task
  // that removed it.
  void SetOnSubscriptionRemoved(SubscriptionRemovedCallback fn);

  // Encodes once (not at all without subscribers) and sends the same bytes
  // to each subscriber. A closed subscriber is unsubscribed at once; a full
  // one is reported to the back-pressure callback after the last send.
  // Returns the first send failure; a failed subscriber never stops the
  // others from receiving the message.
  Status Broadcast(const std::string& topic, const core::Message& message) override;
  std::vector<core::ConnectionPtr> GetSubscribers(const std::string& topic) override;
  std::vector<std::string> GetTopics(const core::ConnectionPtr& connection) override;
  bool HasSubscribers(const std::string& topic) override;
  Result<bool> Subscribe(const std::string& topic, const core::ConnectionPtr& connection) override;
  Result<bool> Unsubscribe(const std::string& topic, const core::ConnectionPtr& connection) override;
  Status UnsubscribeAll(const core::ConnectionPtr& connection) override;

 private:
  SharedMutex mu_;
  std::unordered_map<std::string, std::unordered_map<core::ConnectionID, core::ConnectionPtr>> topic_to_conns_;
  std::unordered_map<core::ConnectionID, std::unordered_set<std::string>> conn_to_topics_;
  TopicEmptyCallback on_topic_empty_;
  BackpressureDropCallback on_backpressure_drop_;
  SubscriptionRemovedCallback on_subscription_removed_;
};

std::shared_ptr<DefaultSubscriptionManager> NewSubscriptionManager();

}  // namespace halcyra::websocket::transport
