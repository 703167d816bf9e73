// StringInternPool, IdPool and InternPools: the string pools of one shard
// data. Each distinct string gets a dense 32-bit number (0 is the empty
// string); numbers are never taken back, so a pool only grows for as long as
// its data lives. Strings are kept as given (no case change).
//
// Thread safety: every method takes the pool's own reader/writer lock, so
// pools may be read and interned from many threads at once. The *Unlocked
// readers are for a caller that already excludes writers (the shard's lock).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "common/shared_mutex.h"
#include "search/storage/doc_array.h"
#include "search/storage/string_table.h"

namespace halcyra::search {

class StringInternPool {
 public:
  StringInternPool() : table_(1024) { table_.Intern(""); }
  StringInternPool(const StringInternPool&) = delete;
  StringInternPool& operator=(const StringInternPool&) = delete;

  // The string's number, adding it when new; "" is 0.
  uint32_t Intern(std::string_view s);
  // The number and true when known; "" gives 0 and true.
  std::pair<uint32_t, bool> Lookup(std::string_view s) const;
  // The string with that number, or "" past the end.
  std::string Get(uint32_t n) const;
  // Number of entries, the empty string included.
  size_t Size() const;

  // REQUIRES: no concurrent Intern (the caller holds the owner's lock).
  std::string_view GetUnlocked(uint32_t n) const { return table_.View(n); }
  bool LookupUnlocked(std::string_view s, uint32_t& out) const {
    if (s.empty()) { out = 0; return true; }
    return table_.Find(s, out);
  }
  // Every string with its number. REQUIRES: the owner excludes writers.
  template <class F>
  void ForEachUnlocked(F&& f) const {
    table_.ForEach(f);
  }
  size_t HeapBytes() const { return table_.HeapBytes(); }
  // Calls f with a view of string n under the pool's read lock.
  template <class F>
  void Read(uint32_t n, F&& f) const {
    std::shared_lock lock(mu_);
    f(table_.View(n));
  }

 private:
  mutable SharedMutex mu_;
  StringTable table_;
};

// The pool numbers of the fields an identifier is made of.
struct IdParts {
  uint32_t Cluster = 0, Kind = 0, Namespace = 0, Name = 0, Group = 0, Version = 0;
};

// The identifier pool. Most identifiers have the standard form of an
// object's fields, cluster/group/version/plural/namespace/name (without the
// namespace segment when it is empty), and are kept as the numbers of those
// fields (12 bytes) and rebuilt from the sibling pools when read; any other
// identifier (kind definitions, identifiers that do not spell out their
// document's fields) is kept as its bytes. Either way a number stays bound to
// its identifier: the fields given when it was first interned are kept, so a
// re-indexed identifier gets its old number back whatever fields come with
// it. Thread safety as StringInternPool; its lock is taken before a
// sibling's.
class IdPool {
 public:
  IdPool(const StringInternPool& clusters, const StringInternPool& kinds, const StringInternPool& namespaces,
         const StringInternPool& groups, const StringInternPool& versions, const StringInternPool& names);
  IdPool(const IdPool&) = delete;
  IdPool& operator=(const IdPool&) = delete;

  // The identifier's number, adding it when new; "" is 0. `parts` are the
  // pool numbers of its document's fields.
  uint32_t Intern(std::string_view id, const IdParts& parts);
  std::pair<uint32_t, bool> Lookup(std::string_view id) const;
  bool LookupUnlocked(std::string_view id, uint32_t& out) const;
  // The identifier with that number, or "" past the end.
  std::string Get(uint32_t n) const;
  std::string GetUnlocked(uint32_t n) const { return Get(n); }
  size_t Size() const;
  // How many identifiers are kept as their bytes (the empty one included).
  size_t ExplicitCount() const;
  size_t HeapBytes() const;

 private:
  static constexpr uint32_t kExplicit = 0xFFFFFFFFu;
  // A standard identifier: its type (cluster, group, version and plural),
  // namespace and name; an explicit one: kExplicit and its place in
  // explicit_.
  struct Entry {
    uint32_t type = kExplicit;
    uint32_t ns = 0;
    uint32_t name = 0;
  };
  struct Type {
    uint32_t cluster, group, version;
    std::string plural;
  };
  struct Hash {
    using is_transparent = void;
    const IdPool* pool;
    size_t operator()(std::string_view s) const;
    size_t operator()(uint32_t n) const;
  };
  struct Equal {
    using is_transparent = void;
    const IdPool* pool;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(std::string_view a, uint32_t b) const { return pool->Matches(b, a); }
    bool operator()(uint32_t a, std::string_view b) const { return pool->Matches(a, b); }
  };
  // Calls f with each piece of identifier n, in order. REQUIRES: mu_ held.
  template <class F>
  void Pieces(uint32_t n, F&& f) const;
  bool Matches(uint32_t n, std::string_view s) const;
  uint32_t TypeOf(const IdParts& p);

  const StringInternPool &clusters_, &kinds_, &namespaces_, &groups_, &versions_, &names_;
  mutable SharedMutex mu_;
  DocArray<Entry> entries_;
  StringTable explicit_;
  std::vector<Type> types_;
  struct FieldsHash {
    size_t operator()(const std::array<uint32_t, 4>& a) const {
      uint64_t h = 1469598103934665603ull;
      for (uint32_t v : a) h = (h ^ v) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  // (cluster, group, version, kind) -> type
  boost::unordered_flat_map<std::array<uint32_t, 4>, uint32_t, FieldsHash> typeByFields_;
  boost::unordered_flat_set<uint32_t, Hash, Equal> lookup_;
};

struct InternPools {
  StringInternPool Clusters, Kinds, Namespaces, Groups, Versions, Names;
  IdPool IDs{Clusters, Kinds, Namespaces, Groups, Versions, Names};
};

}  // namespace halcyra::search
