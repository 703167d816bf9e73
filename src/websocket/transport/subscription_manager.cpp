/*
 * Keeps two tables that mirror each other, topic to connections and connection to topics, and
 * changes both under one exclusive lock. The methods that remove subscriptions note under the lock
 * what was removed and which callbacks to run, then run them after unlocking. Broadcast takes a
 * snapshot of the subscribers, sends without the lock, and goes back through Unsubscribe for
 * connections found closed.
 */
#include "websocket/transport/subscription_manager.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "logger/logger.h"

namespace halcyra::websocket::transport {

using core::ConnectionPtr;

std::shared_ptr<DefaultSubscriptionManager> NewSubscriptionManager() {
  return std::make_shared<DefaultSubscriptionManager>();
}

void DefaultSubscriptionManager::SetOnTopicEmpty(TopicEmptyCallback fn) {
  std::unique_lock lock(mu_);
  on_topic_empty_ = std::move(fn);
}

void DefaultSubscriptionManager::SetOnBackpressureDrop(BackpressureDropCallback fn) {
  std::unique_lock lock(mu_);
  on_backpressure_drop_ = std::move(fn);
}

void DefaultSubscriptionManager::SetOnSubscriptionRemoved(SubscriptionRemovedCallback fn) {
  std::unique_lock lock(mu_);
  on_subscription_removed_ = std::move(fn);
}

Result<bool> DefaultSubscriptionManager::Subscribe(const std::string& topic, const ConnectionPtr& connection) {
  std::unique_lock lock(mu_);
  auto& topics = conn_to_topics_[connection->ID()];
  // The connection's topic set decides whether the subscription is new. A repeat returns false and
  // leaves both tables as they were; a set just created by the lookup always receives its first
  // topic here.
  if (!topics.insert(topic).second) return false;
  topic_to_conns_[topic].insert_or_assign(connection->ID(), connection);
  return true;
}

Result<bool> DefaultSubscriptionManager::Unsubscribe(const std::string& topic, const ConnectionPtr& connection) {
  bool removed = false;
  bool emptied = false;
  SubscriptionRemovedCallback on_removed;
  TopicEmptyCallback on_empty;
  {
    std::unique_lock lock(mu_);
    // Erase returns the number of entries removed, so a connection that was not subscribed leaves
    // both flags false and no callback runs. Of two racing calls for the same subscription, one
    // sees the removal.
    if (auto it = topic_to_conns_.find(topic); it != topic_to_conns_.end() && it->second.erase(connection->ID())) {
      removed = true;
      // Copied while the lock is held, because a setter may replace the callback once it is
      // released.
      on_removed = on_subscription_removed_;
      if (it->second.empty()) {
        topic_to_conns_.erase(it);
        emptied = true;
        on_empty = on_topic_empty_;
      }
    }
    if (auto it = conn_to_topics_.find(connection->ID()); it != conn_to_topics_.end()) {
      it->second.erase(topic);
      if (it->second.empty()) conn_to_topics_.erase(it);
    }
  }
  // The removal is reported before the empty topic. Another task may have subscribed to the topic
  // again by the time either callback runs.
  if (removed && on_removed) on_removed(topic, connection);
  if (emptied && on_empty) on_empty(topic);
  return removed;
}

Status DefaultSubscriptionManager::UnsubscribeAll(const ConnectionPtr& connection) {
  std::vector<std::string> removed;
  std::vector<std::string> emptied;
  SubscriptionRemovedCallback on_removed;
  TopicEmptyCallback on_empty;
  {
    std::unique_lock lock(mu_);
    auto it = conn_to_topics_.find(connection->ID());
    if (it == conn_to_topics_.end()) return {};
    on_removed = on_subscription_removed_;
    on_empty = on_topic_empty_;
    // The loop reads the connection's own topic set, so that entry must stay in place until the
    // loop is over.
    for (const std::string& topic : it->second) {
      auto t = topic_to_conns_.find(topic);
      if (t == topic_to_conns_.end()) continue;
      if (t->second.erase(connection->ID())) removed.push_back(topic);
      if (t->second.empty()) {
        topic_to_conns_.erase(t);
        emptied.push_back(topic);
      }
    }
    conn_to_topics_.erase(it);
  }
  if (on_removed) {
    // Removals are reported for the whole connection first, then the emptied topics, after both
    // tables are already up to date.
    for (const auto& topic : removed) on_removed(topic, connection);
  }
  if (on_empty) {
    for (const auto& topic : emptied) on_empty(topic);
  }
  return {};
}

Status DefaultSubscriptionManager::Broadcast(const std::string& topic, const core::Message& message) {
  std::vector<ConnectionPtr> subscribers;
  BackpressureDropCallback on_backpressure;
  {
    std::shared_lock lock(mu_);
    auto it = topic_to_conns_.find(topic);
    if (it == topic_to_conns_.end()) return {};
    subscribers.reserve(it->second.size());
    // The copied pointers keep the connections alive during the sends, even if they are
    // unsubscribed meanwhile.
    for (const auto& [id, c] : it->second) subscribers.push_back(c);
    on_backpressure = on_backpressure_drop_;
  }
  // Encoding happens after the early return for a topic without subscribers, and outside the lock
  // so that a large message does not hold up subscribing.
  auto bytes = message.MarshalShared();
  if (!bytes) return std::unexpected(bytes.error());

  std::optional<Error> first_error;
  std::vector<ConnectionPtr> backpressured;
  for (const auto& c : subscribers) {
    auto sent = c->Send(*bytes);
    if (sent) continue;
    logger::Logf("[SubMgr] Send failed for topic {}: {} (data size: {} bytes)", topic, sent.error(),
                 (*bytes)->size());
    if (!first_error) first_error = sent.error();
    // Unsubscribe takes the exclusive lock and changes the table, which works here because the
    // shared lock is gone and the loop runs over the copy.
    if (core::IsError(sent.error(), core::ErrConnectionClosed())) {
      (void)Unsubscribe(topic, c);
    } else if (core::IsError(sent.error(), core::ErrRateLimitExceeded())) {
      backpressured.push_back(c);
    }
  }
  if (on_backpressure) {
    for (const auto& c : backpressured) on_backpressure(topic, c);
  }
  if (first_error) return Fail(*first_error);
  return {};
}

std::vector<ConnectionPtr> DefaultSubscriptionManager::GetSubscribers(const std::string& topic) {
  std::shared_lock lock(mu_);
  std::vector<ConnectionPtr> out;
  if (auto it = topic_to_conns_.find(topic); it != topic_to_conns_.end()) {
    out.reserve(it->second.size());
    for (const auto& [id, c] : it->second) out.push_back(c);
  }
  return out;
}

std::vector<std::string> DefaultSubscriptionManager::GetTopics(const ConnectionPtr& connection) {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (auto it = conn_to_topics_.find(connection->ID()); it != conn_to_topics_.end()) {
    out.assign(it->second.begin(), it->second.end());
  }
  return out;
}

bool DefaultSubscriptionManager::HasSubscribers(const std::string& topic) {
  std::shared_lock lock(mu_);
  // Presence of the key is enough, since both removal paths erase a topic together with its last
  // subscriber.
  return topic_to_conns_.contains(topic);
}

}  // namespace halcyra::websocket::transport
