// Cache: the process-wide in-memory key/value cache.
//
// Values are typed at the call and stored type-erased: `Set` and `GetOrSet`
// keep a `std::shared_ptr<const T>`, and every reader shares that one value
// (callers treat it as read-only). An entry expires after its time-to-live:
// 0 means the cache's default, a negative one never expires (nor does 0 when
// the default is 0 or less). A sweeper task removes expired entries every
// sweep interval; until then an expired entry is only invisible.
//
// `GetOrSet` is single-flight: concurrent callers of one missing key run one
// fetch, in the first caller's task with no cache lock held, and all get its
// result. A fetch error is handed to every waiter and never stored. A fetch
// that throws gives its waiters the error "cache fetcher panic: <what>" and
// the exception goes on unwinding in the caller that ran the fetch.
//
// Keys are plain strings ("kind:cluster:..." by convention, see BuildKey).
// Deletion by prefix uses an ordered index of the keys, so it costs the
// matching keys, not a walk over all of them.
//
// Thread-safe: every operation may be called from any task. The cache is
// split into shards, each under its own writer-preferring SharedMutex.
// Lifetime: the sweeper stops when the cache is destroyed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"

namespace halcyra::cache {

using Duration = std::chrono::nanoseconds;

namespace detail {

// The value type stored for a fetch or Set argument of type X:
// shared_ptr<U> and shared_ptr<const U> store U, anything else stores X.
template <class X>
struct Stored {
  using type = X;
  static constexpr bool kIsPointer = false;
};
template <class U>
struct Stored<std::shared_ptr<U>> {
  using type = std::remove_const_t<U>;
  static constexpr bool kIsPointer = true;
};

template <class R>
struct ResultValue;
template <class X>
struct ResultValue<std::expected<X, Error>> {
  using type = X;
};

template <class Fetch>
using FetchValue = typename ResultValue<std::remove_cvref_t<std::invoke_result_t<Fetch&>>>::type;

// T when given, else what the fetch function yields.
template <class T, class Fetch>
using ValueOf = std::conditional_t<std::is_void_v<T>, typename Stored<std::remove_cvref_t<FetchValue<Fetch>>>::type, T>;

template <class V, class X>
std::shared_ptr<const V> ToShared(X&& x) {
  if constexpr (Stored<std::remove_cvref_t<X>>::kIsPointer) {
    return std::shared_ptr<const V>(std::forward<X>(x));
  } else {
    return std::make_shared<const V>(std::forward<X>(x));
  }
}

// A key together with its hash, so one hash picks the shard and the bucket.
struct HashedKey {
  std::string_view key;
  size_t hash;
};
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const HashedKey& a, std::string_view b) const noexcept { return a.key == b; }
  bool operator()(std::string_view a, const HashedKey& b) const noexcept { return a == b.key; }
};

}  // namespace detail

class Cache {
 public:
  // A cache whose time-to-live 0 means `default_ttl`. With a positive
  // `sweep_interval` a sweeper task removes expired entries at that
  // interval; with 0 or less there is none. Expiry follows the wall time of
  // `clock` (for the system clock, at the kernel's coarse resolution of a
  // few milliseconds) and the sweeper sleeps on it.
  // REQUIRES: `clock` outlives the cache.
  Cache(Duration default_ttl, Duration sweep_interval, Clock& clock = SystemClock());
  virtual ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The live value of `key` when it holds a T: nullopt when the key is
  // absent, expired or holds a value of another type. A stored null pointer
  // is a found value.
  template <class T>
  std::optional<std::shared_ptr<const T>> Get(std::string_view key) const {
    std::shared_ptr<const void> value;
    if (Lookup(key, typeid(T), &value) != LookupResult::kHit) return std::nullopt;
    return std::static_pointer_cast<const T>(std::move(value));
  }

  // Stores `value` under `key`, replacing what was there. A shared_ptr<U>
  // (or shared_ptr<const U>) is stored as is and shared; any other value is
  // moved into a new shared value of its own type.
  template <class V>
  void Set(std::string_view key, V&& value, Duration ttl) {
    using T = typename detail::Stored<std::remove_cvref_t<V>>::type;
    SetErased(key, detail::ToShared<T>(std::forward<V>(value)), typeid(T), ttl);
  }

  // The live value of `key`, or the result of `fetch` (a callable returning
  // Result<T>, Result<shared_ptr<const T>> or Result<shared_ptr<T>>) stored
  // with `ttl` when it succeeds. T is deduced from `fetch` unless given.
  // Concurrent callers of one missing key share one fetch and its result.
  // A key holding another type answers an error and runs no fetch.
  // A fetch that throws: this caller sees the exception, its waiters the
  // error "cache fetcher panic: <what>".
  // REQUIRES: `fetch` does not call GetOrSet of the same key (it would wait
  // for itself).
  template <class T = void, class Fetch>
  Result<std::shared_ptr<const detail::ValueOf<T, Fetch>>> GetOrSet(std::string_view key, Duration ttl,
                                                                   Fetch&& fetch) {
    using V = detail::ValueOf<T, Fetch>;
    std::shared_ptr<const void> value;
    switch (Lookup(key, typeid(V), &value)) {
      case LookupResult::kHit:
        return std::static_pointer_cast<const V>(std::move(value));
      case LookupResult::kWrongType:
        return std::unexpected(WrongTypeError(key));
      case LookupResult::kMiss:
        break;
    }
    auto run = [&fetch]() -> Result<std::shared_ptr<const void>> {
      auto result = std::invoke(fetch);
      if (!result) return std::unexpected(std::move(result.error()));
      return std::shared_ptr<const void>(detail::ToShared<V>(std::move(*result)));
    };
    auto fetched = GetOrSetErased(key, ttl, typeid(V), FetchRef::To(run));
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return std::static_pointer_cast<const V>(std::move(*fetched));
  }

  // Removes `key`; a missing key is no error. A fetch of the key that is
  // running still stores its result when it ends.
  void Delete(std::string_view key);
  // Removes every key that begins with `prefix`; "" removes everything.
  void DeleteByPrefix(std::string_view prefix);
  // A key ending in "*" removes every key with the prefix before that one
  // final "*"; any other key removes exactly that key.
  void Invalidate(std::string_view key);
  // Removes every entry. Running fetches store their results when they end.
  void Clear();

  // Removes every entry whose expiry has passed. The sweeper runs this every
  // sweep interval.
  void SweepExpired();

 private:
  enum class LookupResult { kMiss, kHit, kWrongType };

  struct Entry {
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
    int64_t exp = 0;  // Unix nanoseconds; 0: never expires
  };
  struct Inflight;
  // Owns the entries and their keys in key order (for prefix deletion); the
  // hash index maps views of those keys to the entries.
  struct alignas(64) Shard {
    mutable SharedMutex mu;
    std::map<std::string, Entry, std::less<>> ordered;
    std::unordered_map<std::string_view, Entry*, detail::KeyHash, detail::KeyEq> index;
    std::unordered_map<std::string, std::shared_ptr<Inflight>, detail::KeyHash, detail::KeyEq> fetching;
  };
  static constexpr size_t kShardBits = 4;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  // A non-owning reference to the type-erased fetch: no allocation per call.
  struct FetchRef {
    Result<std::shared_ptr<const void>> (*call)(void*);
    void* fn;
    template <class F>
    static FetchRef To(F& f) {
      return FetchRef{[](void* p) { return (*static_cast<F*>(p))(); }, &f};
    }
  };

  LookupResult Lookup(std::string_view key, const std::type_info& type, std::shared_ptr<const void>* out) const;
  void SetErased(std::string_view key, std::shared_ptr<const void> value, const std::type_info& type, Duration ttl);
  Result<std::shared_ptr<const void>> GetOrSetErased(std::string_view key, Duration ttl, const std::type_info& type,
                                                     FetchRef fetch);
  static Error WrongTypeError(std::string_view key);

  int64_t Now() const;
  int64_t ExpiryFor(Duration ttl) const;
  Shard& ShardFor(size_t hash) const;
  // REQUIRES: the shard's lock is held (exclusively).
  static void StoreLocked(Shard& shard, std::string_view key, std::shared_ptr<const void> value,
                          const std::type_info& type, int64_t exp);
  static void EraseLocked(Shard& shard, std::string_view key);

  Duration default_ttl_;
  Clock& clock_;
  bool coarse_wall_clock_;  // clock_ is the system clock: read the coarse wall clock
  std::unique_ptr<std::array<Shard, kShards>> shards_;
  Context sweeper_stop_;
  std::thread sweeper_;  // sleeps on clock_ between sweeps; stopped by the destructor
};

// A cache as the process makes it: default time-to-live `default_ttl`,
// sweep every `sweep_interval` (none when 0 or less).
std::shared_ptr<Cache> New(Duration default_ttl, Duration sweep_interval);

// The parts joined with ":", no escaping; no parts give "".
std::string BuildKeyFromParts(std::initializer_list<std::string_view> parts);
template <class... Parts>
std::string BuildKey(const Parts&... parts) {
  return BuildKeyFromParts({std::string_view(parts)...});
}

}  // namespace halcyra::cache
