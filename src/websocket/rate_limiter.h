// SimpleRateLimiter: a token bucket per connection. A connection may send
// `max_tokens` limited messages at once and then one per `refill_rate`.
// Buckets unused for `stale_after` are dropped every `cleanup_interval` by a
// clean-up thread that runs until Stop. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/context.h"
#include "websocket/core/handler.h"

namespace halcyra::websocket {

struct RateLimiterConfig {
  int max_tokens = 10;
  Clock::Duration refill_rate = std::chrono::milliseconds(100);  // time that earns one token
  Clock::Duration cleanup_interval = std::chrono::minutes(5);
  Clock::Duration stale_after = std::chrono::minutes(10);
};

class SimpleRateLimiter final : public core::RateLimiter {
 public:
  // Starts the clean-up thread.
  explicit SimpleRateLimiter(RateLimiterConfig config, Clock& clock = SystemClock());
  ~SimpleRateLimiter() override;  // Stop()
  SimpleRateLimiter(const SimpleRateLimiter&) = delete;
  SimpleRateLimiter& operator=(const SimpleRateLimiter&) = delete;

  // A new connection starts with max_tokens - 1 left. Refills count whole
  // periods since the last refill; the remainder is not carried over.
  bool Allow(const core::ConnectionID& id) override;
  void Reset(const core::ConnectionID& id) override;
  // Ends the clean-up thread; safe to call more than once.
  void Stop();

  size_t Buckets() const;

 private:
  struct Bucket {
    int tokens = 0;
    Clock::SteadyTime last_seen;
  };
  void CleanupLoop(Clock::SteadyTime start);

  const RateLimiterConfig config_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<core::ConnectionID, Bucket> buckets_;
  const Context stop_;
  std::jthread cleanup_;  // the clean-up loop
};

}  // namespace halcyra::websocket
