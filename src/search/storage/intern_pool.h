// StringInternPool and InternPools: the string pools of one shard data. Each
// distinct string gets a dense 32-bit number (0 is the empty string); numbers
// are never taken back, so a pool only grows for as long as its data lives.
// Strings are kept as given (no case change).
//
// Thread safety: every method takes the pool's own reader/writer lock, so
// pools may be read and interned from many threads at once. The *Unlocked
// readers are for a caller that already excludes writers (the shard's lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/shared_mutex.h"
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

 private:
  mutable SharedMutex mu_;
  StringTable table_;
};

struct InternPools {
  StringInternPool Clusters, Kinds, Namespaces, Groups, Versions, Names, IDs;
};

}  // namespace halcyra::search
