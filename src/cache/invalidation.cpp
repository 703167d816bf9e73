/*
 * Fans a key out to registered listeners under a shared lock, and keeps a thread-local list of the
 * fan-outs in progress so that a bus recognises a call coming back to it from one of its own
 * listeners. Subscribing, unsubscribing and publishing consult that list before they touch the
 * lock. The cache class joins the bus in its constructor, leaves it in its destructor, and turns a
 * bus key into a plain cache invalidation.
 */
#include "cache/invalidation.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

namespace halcyra::cache {

namespace {

// The fan-outs running on this thread, innermost first: a listener of one
// bus may publish on another.
struct FanOutFrame {
  const InvalidationBus* bus;
  const FanOutFrame* outer;
};
thread_local const FanOutFrame* current_fan_out = nullptr;

class FanOutScope {
 public:
  // Puts a frame living in this object at the head of the thread's list. Scopes nest, so restoring
  // the outer frame on exit, also while an exception unwinds, leaves the list as it was.
  explicit FanOutScope(const InvalidationBus* bus) : frame_{bus, current_fan_out} { current_fan_out = &frame_; }
  ~FanOutScope() { current_fan_out = frame_.outer; }
  FanOutScope(const FanOutScope&) = delete;
  FanOutScope& operator=(const FanOutScope&) = delete;

 private:
  FanOutFrame frame_;
};

}  // namespace

void InvalidationBus::RefuseReentry(const char* operation) const {
  // Looks past the innermost frame: if bus A's listener publishes on B and B's listener calls A,
  // the match is one frame out.
  for (const FanOutFrame* f = current_fan_out; f != nullptr; f = f->outer) {
    if (f->bus == this) {
      throw std::logic_error(std::string("invalidation bus: ") + operation +
                             " called from inside OnInvalidate of the same bus");
    }
  }
}

void InvalidationBus::Subscribe(InvalidationListener* listener) {
  RefuseReentry("Subscribe");
  std::unique_lock lock(mu_);
  listeners_.insert(listener);
}

void InvalidationBus::Unsubscribe(InvalidationListener* listener) {
  RefuseReentry("Unsubscribe");
  std::unique_lock lock(mu_);
  listeners_.erase(listener);
}

void InvalidationBus::Invalidate(std::string_view key) {
  RefuseReentry("Invalidate");
  std::shared_lock lock(mu_);
  FanOutScope scope(this);
  for (InvalidationListener* listener : listeners_) listener->OnInvalidate(key);
}

void InvalidationBus::InvalidatePattern(std::string_view pattern) { Invalidate(pattern); }

CacheWithInvalidation::CacheWithInvalidation(Duration default_ttl, Duration sweep_interval, InvalidationBus* bus,
                                             Clock& clock)
    : Cache(default_ttl, sweep_interval, clock), bus_(bus) {
  if (bus_ != nullptr) bus_->Subscribe(this);
}

CacheWithInvalidation::~CacheWithInvalidation() {
  // Waits for running fan-outs, so none still calls this object when its Cache base is destroyed.
  if (bus_ != nullptr) bus_->Unsubscribe(this);
}

void CacheWithInvalidation::OnInvalidate(std::string_view key) { Invalidate(key); }

void CacheWithInvalidation::InvalidateAndNotify(std::string_view key) {
  Invalidate(key);
  if (bus_ != nullptr) bus_->Invalidate(key);
}

std::shared_ptr<CacheWithInvalidation> NewCacheWithInvalidation(Duration default_ttl, Duration sweep_interval,
                                                                InvalidationBus* bus) {
  return std::make_shared<CacheWithInvalidation>(default_ttl, sweep_interval, bus);
}

}  // namespace halcyra::cache
