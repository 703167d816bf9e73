/*
 * Each call to Allow refills the caller's bucket from the time elapsed and then spends a token, so
 * no timer is needed for refills. The background thread only discards idle buckets, under the same
 * mutex.
 */
#include "websocket/rate_limiter.h"

#include <algorithm>

#include "runtime/crash_guard.h"

namespace halcyra::websocket {

SimpleRateLimiter::SimpleRateLimiter(RateLimiterConfig config, Clock& clock)
    : config_(config), clock_(clock), stop_(Context::WithCancel(Context::Background())) {
  cleanup_ = std::jthread([this, start = clock_.SteadyNow()] {
    InstallThreadSignalStack();
    CleanupLoop(start);
  });
}

SimpleRateLimiter::~SimpleRateLimiter() {
  Stop();
  if (cleanup_.joinable()) cleanup_.join();
}

void SimpleRateLimiter::Stop() { stop_.Cancel(); }

bool SimpleRateLimiter::Allow(const core::ConnectionID& id) {
  std::lock_guard lock(mu_);
  auto now = clock_.SteadyNow();
  auto it = buckets_.find(id);
  if (it == buckets_.end()) {
    buckets_.emplace(id, Bucket{config_.max_tokens - 1, now});
    return true;
  }
  Bucket& b = it->second;
  // Whole periods only: at 100 ms per token, 250 ms earn 2. last_seen stays put when nothing is
  // earned, so calls 30 ms apart still add up to a token.
  auto refill = (now - b.last_seen) / config_.refill_rate;
  if (refill > 0) {
    b.tokens = static_cast<int>(std::min<int64_t>(b.tokens + refill, config_.max_tokens));
    b.last_seen = now;
  }
  if (b.tokens <= 0) return false;
  --b.tokens;
  return true;
}

void SimpleRateLimiter::Reset(const core::ConnectionID& id) {
  std::lock_guard lock(mu_);
  buckets_.erase(id);
}

size_t SimpleRateLimiter::Buckets() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void SimpleRateLimiter::CleanupLoop(Clock::SteadyTime start) {
  // A ticker: passes at fixed times from the start, however long each takes.
  auto next = start + config_.cleanup_interval;
  while (clock_.WaitUntil(stop_, next)) {
    next += config_.cleanup_interval;
    auto now = clock_.SteadyNow();
    std::lock_guard lock(mu_);
    // Dropping a bucket hands its connection a full one next time, so stale_after should exceed
    // the time a complete refill takes, 1 s by default.
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last_seen > config_.stale_after; });
  }
}

}  // namespace halcyra::websocket
