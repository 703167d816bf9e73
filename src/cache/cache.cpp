/*
 * Keeps type-erased values in shards, each with an ordered map that owns keys and entries, a hash
 * index of views into that map, and the fetches now running. Map and index must therefore change
 * together under the shard's exclusive lock. GetOrSetErased checks the entry again under that
 * lock, then either waits for a running fetch or runs its own and publishes the result through the
 * shared Inflight record. Expired entries count as missing at once, but stay until overwritten,
 * removed or swept.
 */
#include "cache/cache.h"

#include <time.h>

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "runtime/crash_guard.h"


namespace halcyra::cache {

// The record of one running fetch. The fetching task fills `result` and sets
// `done`; waiters read `result` once `done` is true.
struct Cache::Inflight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set before the record is published in the shard and not changed after, so waiters can compare
  // it with the type they asked for.
  const std::type_info* type = nullptr;
  Result<std::shared_ptr<const void>> result;
};

// The sweeper starts in the body, when the members it uses are already initialised.
Cache::Cache(Duration default_ttl, Duration sweep_interval, Clock& clock)
    : default_ttl_(default_ttl),
      clock_(clock),
      coarse_wall_clock_(&clock == &SystemClock()),
      shards_(std::make_unique<std::array<Shard, kShards>>()),
      sweeper_stop_(Context::WithCancel(Context::Background())) {
  if (sweep_interval > Duration::zero()) {
    // The sweeper: one thread for the cache's life, asleep between sweeps.
    sweeper_ = std::thread([this, sweep_interval] {
      InstallThreadSignalStack();
      while (clock_.SleepFor(sweeper_stop_, sweep_interval)) SweepExpired();
    });
  }
}

Cache::~Cache() {
  if (sweeper_.joinable()) {
    // Cancelling has to precede the join: it is what ends the sweeper's sleep loop.
    sweeper_stop_.Cancel();
    sweeper_.join();
  }
}

int64_t Cache::Now() const {
  if (coarse_wall_clock_) {
    // The kernel's coarse wall clock: a few milliseconds of resolution, which
    // no time-to-live notices, at a fifth of the cost of the precise one.
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  return clock_.Now().UnixNanos();
}

int64_t Cache::ExpiryFor(Duration ttl) const {
  if (ttl == Duration::zero()) ttl = default_ttl_;
  if (ttl <= Duration::zero()) return 0;
  int64_t exp;
  // A huge ttl saturates, since a wrapped sum would lie in the past and the entry would be expired
  // at once.
  if (__builtin_add_overflow(Now(), ttl.count(), &exp)) return std::numeric_limits<int64_t>::max();
  return exp;
}

Cache::Shard& Cache::ShardFor(size_t hash) const {
  // Fibonacci hashing: the top bits, so the shard does not follow the bucket.
  const uint64_t mixed = static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
  return (*shards_)[mixed >> (64 - kShardBits)];
}

Error Cache::WrongTypeError(std::string_view key) {
  return Error(fmt::format("cache entry {} holds a value of another type", key));
}

auto Cache::Lookup(std::string_view key, const std::type_info& type, std::shared_ptr<const void>* out) const
    -> LookupResult {
  const size_t hash = detail::KeyHash{}(key);
  const Shard& shard = ShardFor(hash);
  std::shared_lock lock(shard.mu);
  auto it = shard.index.find(detail::HashedKey{key, hash});
  if (it == shard.index.end()) return LookupResult::kMiss;
  const Entry& entry = *it->second;
  // Expiry is tested before the type, so an expired entry of another type is a plain miss. An
  // entry is live up to and including exp; the shared lock does not allow removing it here.
  if (entry.exp != 0 && entry.exp < Now()) return LookupResult::kMiss;
  if (*entry.type != type) return LookupResult::kWrongType;
  *out = entry.value;
  return LookupResult::kHit;
}

void Cache::StoreLocked(Shard& shard, std::string_view key, std::shared_ptr<const void> value,
                        const std::type_info& type, int64_t exp) {
  auto it = shard.ordered.lower_bound(key);
  if (it == shard.ordered.end() || it->first != key) {
    it = shard.ordered.emplace_hint(it, std::string(key), Entry{});
    // The view and the pointer stay valid because nodes of a std::map do not move; overwriting a
    // key changes the Entry in place and needs no index update.
    shard.index.emplace(std::string_view(it->first), &it->second);
  }
  it->second.value = std::move(value);
  it->second.type = &type;
  it->second.exp = exp;
}

void Cache::EraseLocked(Shard& shard, std::string_view key) {
  auto it = shard.ordered.find(key);
  if (it == shard.ordered.end()) return;
  // The index goes first, as its key is a view of the string that the next line destroys.
  shard.index.erase(std::string_view(it->first));
  shard.ordered.erase(it);
}

void Cache::SetErased(std::string_view key, std::shared_ptr<const void> value, const std::type_info& type,
                      Duration ttl) {
  const int64_t exp = ExpiryFor(ttl);
  Shard& shard = ShardFor(detail::KeyHash{}(key));
  std::unique_lock lock(shard.mu);
  StoreLocked(shard, key, std::move(value), type, exp);
}

Result<std::shared_ptr<const void>> Cache::GetOrSetErased(std::string_view key, Duration ttl,
                                                          const std::type_info& type, FetchRef fetch) {
  const size_t hash = detail::KeyHash{}(key);
  const detail::HashedKey hashed{key, hash};
  Shard& shard = ShardFor(hash);

  std::shared_ptr<Inflight> flight;
  bool runs_fetch = false;
  {
    std::unique_lock lock(shard.mu);
    // A fetch may have stored the key between the lookup and this lock.
    if (auto it = shard.index.find(hashed); it != shard.index.end()) {
      const Entry& entry = *it->second;
      if (entry.exp == 0 || entry.exp >= Now()) {
        if (*entry.type != type) return std::unexpected(WrongTypeError(key));
        return entry.value;
      }
    }
    if (auto it = shard.fetching.find(hashed); it != shard.fetching.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Inflight>();
      flight->type = &type;
      shard.fetching.emplace(std::string(key), flight);
      runs_fetch = true;
    }
  }

  if (!runs_fetch) {
    std::unique_lock wait_lock(flight->mu);
    flight->cv.wait(wait_lock, [&] { return flight->done; });
    if (!flight->result) return std::unexpected(flight->result.error());
    // Checked after the error, so a failed fetch is reported as such even to a waiter that asked
    // for another type.
    if (*flight->type != type) return std::unexpected(WrongTypeError(key));
    return *flight->result;
  }

  // Stores a successful result, frees the key for the next fetch and wakes
  // the waiters, in that order.
  auto finish = [&](const Result<std::shared_ptr<const void>>& result) {
    // The time-to-live counts from the end of the fetch, so a slow fetch does not shorten it.
    const int64_t exp = result ? ExpiryFor(ttl) : 0;
    {
      // Storing the value and freeing the key under one lock leaves no gap in which a caller finds
      // neither and starts a second fetch.
      std::unique_lock lock(shard.mu);
      if (result) StoreLocked(shard, key, *result, type, exp);
      if (auto it = shard.fetching.find(hashed); it != shard.fetching.end()) shard.fetching.erase(it);
    }
    {
      // Setting done under the waiters' mutex keeps the wake-up from falling between a waiter's
      // test and its sleep.
      std::lock_guard done_lock(flight->mu);
      flight->result = result;
      flight->done = true;
    }
    flight->cv.notify_all();
  };

  Result<std::shared_ptr<const void>> result;
  try {
    result = fetch.call(fetch.fn);
  } catch (...) {
    // Without this, waiters would sleep on and the key would stay marked as being fetched.
    finish(std::unexpected(Error(fmt::format("cache fetcher panic: {}", CurrentExceptionText()))));
    throw;
  }
  finish(result);
  return result;
}

void Cache::Delete(std::string_view key) {
  Shard& shard = ShardFor(detail::KeyHash{}(key));
  std::unique_lock lock(shard.mu);
  EraseLocked(shard, key);
}

void Cache::DeleteByPrefix(std::string_view prefix) {
  for (Shard& shard : *shards_) {
    std::unique_lock lock(shard.mu);
    // Keys with one prefix lie next to each other in the map, so the walk ends at the first that
    // lacks it. They can sit in any shard, hence the outer loop.
    auto it = shard.ordered.lower_bound(prefix);
    while (it != shard.ordered.end() && std::string_view(it->first).starts_with(prefix)) {
      shard.index.erase(std::string_view(it->first));
      it = shard.ordered.erase(it);
    }
  }
}

void Cache::Invalidate(std::string_view key) {
  // "pods:*" deletes by the prefix "pods:", and "*" alone by the empty prefix, which matches every
  // key.
  if (key.ends_with('*')) {
    key.remove_suffix(1);
    DeleteByPrefix(key);
  } else {
    Delete(key);
  }
}

void Cache::Clear() {
  for (Shard& shard : *shards_) {
    // The old values are released after the lock, outside other callers' way.
    decltype(shard.ordered) old_entries;
    decltype(shard.index) old_index;
    {
      std::unique_lock lock(shard.mu);
      old_entries.swap(shard.ordered);
      old_index.swap(shard.index);
    }
  }
}

void Cache::SweepExpired() {
  const int64_t now = Now();
  for (Shard& shard : *shards_) {
    std::unique_lock lock(shard.mu);
    for (auto it = shard.ordered.begin(); it != shard.ordered.end();) {
      if (it->second.exp != 0 && it->second.exp < now) {
        shard.index.erase(std::string_view(it->first));
        it = shard.ordered.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::shared_ptr<Cache> New(Duration default_ttl, Duration sweep_interval) {
  return std::make_shared<Cache>(default_ttl, sweep_interval);
}

std::string BuildKeyFromParts(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view part : parts) {
    // A flag rather than key.empty(), so a leading empty part still gets its separator: "" and "a"
    // give ":a".
    if (!first) key.push_back(':');
    key.append(part);
    first = false;
  }
  return key;
}

}  // namespace halcyra::cache
