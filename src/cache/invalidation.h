// InvalidationBus: tells every holder of derived answers that something
// changed, named by a key (an items topic, a cache key, or a pattern ending
// in "*"); each listener decides what the key means for it.
//
// Invalidate calls every listener, one after another, in the publisher's own
// task under the bus's read lock; when it returns every listener has handled
// the key. Publishers may invalidate side by side, so listeners must accept
// concurrent calls. Subscribe and Unsubscribe take the write lock and wait
// for running fan-outs.
//
// A listener's OnInvalidate must not subscribe, unsubscribe or publish on the
// same bus: with a writer waiting that would block forever. The bus detects
// such a call from inside its own fan-out and throws std::logic_error instead
// of blocking; the exception unwinds out of the publisher's Invalidate.
//
// Thread-safe. Lifetime: the bus holds listeners by plain pointer; a listener
// must be unsubscribed before it is destroyed, and the bus must outlive its
// listeners' Unsubscribe calls.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string_view>

#include "cache/cache.h"
#include "common/shared_mutex.h"

namespace halcyra::cache {

class InvalidationListener {
 public:
  virtual ~InvalidationListener() = default;
  // Forgets what `key` names. Called from any publisher's task, possibly
  // from several at once.
  virtual void OnInvalidate(std::string_view key) = 0;
};

class InvalidationBus {
 public:
  InvalidationBus() = default;
  InvalidationBus(const InvalidationBus&) = delete;
  InvalidationBus& operator=(const InvalidationBus&) = delete;

  // Adds `listener`; subscribing one listener twice keeps one membership.
  // REQUIRES: `listener` is not null and stays alive until unsubscribed.
  void Subscribe(InvalidationListener* listener);
  // Removes `listener`; an absent listener is no error. When this returns,
  // no fan-out is calling it.
  void Unsubscribe(InvalidationListener* listener);
  // Calls OnInvalidate(key) on every listener, in no fixed order. An
  // exception from a listener ends the fan-out and reaches the caller.
  void Invalidate(std::string_view key);
  // The same as Invalidate; publishers use it for keys ending in "*".
  void InvalidatePattern(std::string_view pattern);

 private:
  // Throws std::logic_error when this thread is inside this bus's fan-out.
  void RefuseReentry(const char* operation) const;

  mutable SharedMutex mu_;
  std::set<InvalidationListener*> listeners_;
};

// The process cache subscribed to an invalidation bus: a Cache whose
// operations are unchanged, that forgets keys the bus names.
// Thread-safe. Lifetime: unsubscribes itself when destroyed; the bus must
// outlive it.
class CacheWithInvalidation : public Cache, public InvalidationListener {
 public:
  // Subscribes to `bus` when it is not null.
  CacheWithInvalidation(Duration default_ttl, Duration sweep_interval, InvalidationBus* bus,
                        Clock& clock = SystemClock());
  ~CacheWithInvalidation() override;

  // Invalidate of the cache: the exact key, or every key with the prefix
  // before a final "*".
  void OnInvalidate(std::string_view key) override;
  // Invalidates the key in this cache, then, with a bus, on the bus (which
  // reaches this cache again and changes nothing more).
  // REQUIRES: not called from inside an OnInvalidate of the same bus.
  void InvalidateAndNotify(std::string_view key);

 private:
  InvalidationBus* bus_;
};

std::shared_ptr<CacheWithInvalidation> NewCacheWithInvalidation(Duration default_ttl, Duration sweep_interval,
                                                                InvalidationBus* bus);

}  // namespace halcyra::cache
