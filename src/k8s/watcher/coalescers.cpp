/*
 * Both throttlers gather items in a pending container and let a single timer hand them over as a
 * batch. The first Update or Add arms the timer; later ones find it armed and only add to the
 * batch. Send takes the batch out under the lock, then calls the callback without it.
 */
#include "k8s/watcher/coalescers.h"

namespace halcyra::watcher {

CountThrottler::CountThrottler(TimerQueue& timers, Clock::Duration interval, PublishFn publish)
    : timers_(timers), interval_(interval), publish_(std::move(publish)) {}

void CountThrottler::Update(const std::string& cluster, const std::string& group, const std::string& resource,
                            int64_t count) {
  std::lock_guard lock(mu_);
  // The last count wins: 5, 6 and 7 within one window publish only 7.
  pending_[cluster].insert_or_assign(group + "/" + resource, count);
  if (timer_ == 0) timer_ = timers_.After(interval_, [this] { Send(); });
}

void CountThrottler::Send() {
  std::map<std::string, std::map<std::string, int64_t>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(pending_);
    // Cleared in the same locked step as the swap, so an Update arriving afterwards arms a new
    // timer for the new batch.
    timer_ = 0;
  }
  for (const auto& [cluster, counts] : taken) {
    for (const auto& [key, count] : counts) {
      // Splits at the first slash, so an empty group survives ("/pods" gives "" and "pods"), but a
      // group must not contain a slash.
      auto slash = key.find('/');
      publish_(cluster, key.substr(0, slash), key.substr(slash + 1), count);
    }
  }
}

void CountThrottler::Shutdown() {
  std::lock_guard lock(mu_);
  if (timer_ != 0) timers_.Cancel(timer_);
  timer_ = 0;
}

InvalidationThrottler::InvalidationThrottler(TimerQueue& timers, Clock::Duration interval, FlushFn flush)
    : timers_(timers), interval_(interval), flush_(std::move(flush)) {}

void InvalidationThrottler::Add(const std::vector<std::string>& patterns) {
  std::lock_guard lock(mu_);
  pending_.insert(patterns.begin(), patterns.end());
  if (timer_ == 0) timer_ = timers_.After(interval_, [this] { Send(); });
}

void InvalidationThrottler::Send() {
  std::set<std::string> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(pending_);
    timer_ = 0;
  }
  // An Add with no patterns still arms the timer, so the batch can be empty.
  if (taken.empty()) return;
  flush_(std::vector<std::string>(taken.begin(), taken.end()));
}

void InvalidationThrottler::Shutdown() {
  std::lock_guard lock(mu_);
  if (timer_ != 0) timers_.Cancel(timer_);
  timer_ = 0;
}

}  // namespace halcyra::watcher
