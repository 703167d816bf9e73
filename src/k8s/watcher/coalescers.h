// The two coalescers of the live-list service: object counts per kind and
// cluster, and cache-key patterns made stale by changes. Each collects for
// one window (500 ms) from the first item after an idle moment, is not
// extended by later items, and then publishes everything it collected at
// once: a burst of changes costs one "count" per kind and cluster and one
// invalidation of each pattern per window.
//
// Thread-safe: each takes only its own lock, briefly; the publish and flush
// steps run on the timer thread without it. Lifetime: `timers` must outlive
// the coalescer; call Shutdown before destroying it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "k8s/watcher/timer_queue.h"

namespace halcyra::watcher {

inline constexpr std::chrono::milliseconds kCoalesceWindow{500};

class CountThrottler {
 public:
  using PublishFn = std::function<void(const std::string& cluster, const std::string& group,
                                       const std::string& resource, int64_t count)>;

  CountThrottler(TimerQueue& timers, Clock::Duration interval, PublishFn publish);
  ~CountThrottler() { Shutdown(); }
  CountThrottler(const CountThrottler&) = delete;
  CountThrottler& operator=(const CountThrottler&) = delete;

  // Records the latest count of (cluster, group, resource); arms the window
  // when idle.
  void Update(const std::string& cluster, const std::string& group, const std::string& resource, int64_t count);
  // Publishes what was collected (the window's end). No defined order.
  void Send();
  // Stops the armed window; what is pending stays and goes out with the
  // next window a later Update arms.
  void Shutdown();

 private:
  TimerQueue& timers_;
  const Clock::Duration interval_;
  const PublishFn publish_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, int64_t>> pending_;  // cluster -> "group/resource" -> count
  uint64_t timer_ = 0;
};

class InvalidationThrottler {
 public:
  using FlushFn = std::function<void(const std::vector<std::string>& patterns)>;

  InvalidationThrottler(TimerQueue& timers, Clock::Duration interval, FlushFn flush);
  ~InvalidationThrottler() { Shutdown(); }
  InvalidationThrottler(const InvalidationThrottler&) = delete;
  InvalidationThrottler& operator=(const InvalidationThrottler&) = delete;

  void Add(const std::vector<std::string>& patterns);
  // Flushes what was collected, when anything was.
  void Send();
  void Shutdown();

 private:
  TimerQueue& timers_;
  const Clock::Duration interval_;
  const FlushFn flush_;
  std::mutex mu_;
  std::set<std::string> pending_;
  uint64_t timer_ = 0;
};

}  // namespace halcyra::watcher
