// StringTable: dense numbers for distinct strings, each string held once
// (or viewed in another table's bytes, InternShared).
// Numbers are given in order of first use and never taken back. The bytes
// live in an arena of chunks that never move, so a string_view handed out
// stays valid for the table's lifetime; a number costs one packed span and
// one 4-byte slot of the hash set (which hashes the arena's bytes). No lock:
// the owner guards it (StringInternPool adds one). Neither copied nor moved:
// the set's hasher points at the table.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace halcyra::search {

class StringTable {
 public:
  explicit StringTable(size_t reserve = 0);
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  // The string's number, adding it when new.
  uint32_t Intern(std::string_view s);
  // The same, but a new string is kept as a view of s's own bytes, which
  // must stay unchanged for the table's lifetime (bytes of another table of
  // the same owner): nothing is copied.
  uint32_t InternShared(std::string_view s);
  // The number of a known string, or false.
  bool Find(std::string_view s, uint32_t& out) const {
    auto it = lookup_.find(s);
    if (it == lookup_.end()) return false;
    out = *it;
    return true;
  }
  // The string with number n; empty past the end.
  std::string_view View(uint32_t n) const {
    if (n >= spans_.size()) return {};
    const uint64_t s = spans_[n];
    return std::string_view(reinterpret_cast<const char*>(s & kPointerMask), LengthOf(s));
  }
  // The length of string n; 0 past the end.
  size_t Length(uint32_t n) const { return n < spans_.size() ? LengthOf(spans_[n]) : 0; }
  size_t Size() const { return spans_.size(); }
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < spans_.size(); ++i) f(static_cast<uint32_t>(i), View(static_cast<uint32_t>(i)));
  }
  // Bytes held on the heap, for the memory figures of the benchmark.
  size_t HeapBytes() const;

 private:
  // A string is one word: its address in the low 48 bits (where user
  // addresses lie) and its length in the high 16; a string of kLong bytes
  // or more has kLong there and its length in the 4 bytes before it.
  static constexpr uint64_t kPointerMask = (uint64_t{1} << 48) - 1;
  static constexpr size_t kLong = 0xFFFF;
  static size_t LengthOf(uint64_t s) {
    size_t len = s >> 48;
    if (len != kLong) return len;
    uint32_t big;
    std::memcpy(&big, reinterpret_cast<const char*>(s & kPointerMask) - sizeof(big), sizeof(big));
    return big;
  }
  static uint64_t Pack(const char* p, size_t len);
  struct Hash {
    using is_transparent = void;
    const StringTable* table;
    size_t operator()(std::string_view s) const;
    size_t operator()(uint32_t n) const { return (*this)(table->View(n)); }
  };
  struct Equal {
    using is_transparent = void;
    const StringTable* table;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(std::string_view a, uint32_t b) const { return a == table->View(b); }
    bool operator()(uint32_t a, std::string_view b) const { return table->View(a) == b; }
  };
  const char* Store(std::string_view s);

  std::vector<uint64_t> spans_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* free_ = nullptr;  // the rest of the current chunk
  size_t left_ = 0;
  size_t chunkBytes_ = 0;  // sum of the chunks' sizes
  size_t nextChunk_ = 256;
  boost::unordered_flat_set<uint32_t, Hash, Equal> lookup_;
};

}  // namespace halcyra::search
