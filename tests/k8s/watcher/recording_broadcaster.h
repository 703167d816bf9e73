// RecordingBroadcaster: a Broadcaster that keeps every call, for the
// live-list service's tests, with waits for what a test expects next.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "k8s/watcher/broadcaster.h"
#include "k8s/watcher/messages.h"

namespace halcyra::watcher::testing {

struct Call {
  std::string op;     // "Broadcast", "BroadcastAll", "BroadcastDirect", "FlushTopic", "CleanupTopic"
  std::string topic;  // empty for BroadcastAll
  MessagePtr message;

  std::string type() const { return message ? message->Type() : ""; }
  WireMap data() const { return message ? message->GetData() : WireMap{}; }
  template <class T>
  const T* as() const { return dynamic_cast<const T*>(message.get()); }
};

class RecordingBroadcaster final : public Broadcaster {
 public:
  Status Broadcast(const std::string& topic, MessagePtr message) override { return Add({"Broadcast", topic, message}); }
  Status BroadcastAll(MessagePtr message) override { return Add({"BroadcastAll", "", message}); }
  Status BroadcastDirect(const std::string& topic, MessagePtr message) override {
    return Add({"BroadcastDirect", topic, message});
  }
  void CleanupTopic(const std::string& topic) override { (void)Add({"CleanupTopic", topic, nullptr}); }
  Status FlushTopic(const std::string& topic) override { return Add({"FlushTopic", topic, nullptr}); }
  SortPreference GetSortPreference(const std::string& topic) override {
    std::lock_guard lock(mu_);
    auto it = sorts_.find(topic);
    return it == sorts_.end() ? SortPreference{"age", "desc"} : it->second;
  }
  void SetSortPreference(const std::string& topic, const std::string& by, const std::string& order) override {
    std::lock_guard lock(mu_);
    sorts_[topic] = {by, order};
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls that carry a message of `type` (every type when empty), from
  // position `from` on.
  std::vector<Call> OfType(const std::string& type, size_t from = 0) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (size_t i = from; i < calls_.size(); ++i) {
      if (calls_[i].message && (type.empty() || calls_[i].type() == type)) out.push_back(calls_[i]);
    }
    return out;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Waits until `pred` holds over the calls (true), or `timeout` passes.
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(calls_); });
  }
  // Waits for `n` messages of `type` from position `from` on.
  bool WaitForType(const std::string& type, size_t n, size_t from = 0,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitFor(
        [&](const std::vector<Call>& calls) {
          size_t seen = 0;
          for (size_t i = from; i < calls.size(); ++i) seen += calls[i].message && calls[i].type() == type;
          return seen >= n;
        },
        timeout);
  }

 private:
  Status Add(Call call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
    return {};
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<std::string, SortPreference> sorts_;
};

}  // namespace halcyra::watcher::testing
