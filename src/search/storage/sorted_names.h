// SortedNames: the lower-cased names of one cluster's documents in byte
// order, front-coded: an entry holds how many leading bytes it shares with
// the entry before it, the rest of its bytes and its number in the shard's
// name table. Names added since the last sort wait in a short unsorted tail,
// as do names of more than 255 bytes. Names are never taken out (the name
// table keeps them until the data is rebuilt), so a name found may have no
// documents left: the caller looks its documents up.
//
// FindNear walks the entries once with the bit-parallel distance programme
// of a text, keeping one column of the programme per byte of the current
// name: an entry starts from the column of the bytes it shares with the
// entry before it, and a start from which no ending can come within the
// bound is followed no further. Names of one application ("payments-api-",
// then hashes) share most of their bytes, so most names cost a few columns
// or none.
//
// No lock: the owning shard guards it (additions under its write lock,
// walks under its read lock).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "search/storage/string_table.h"

namespace halcyra::search {

// What a walk looks for: the names that equal or start with a text, or lie
// within fuzzySimilarity's bound of it or of a second term that extends it
// (its plural), as the name scores of a search count them. Holds the
// text's match table.
class NearText {
 public:
  // Whether a walk can serve these terms: a text of 1 to 64 bytes, and a
  // second term that is empty or the text with more bytes after it, at
  // most 64 bytes in all.
  static bool Usable(std::string_view text, std::string_view second);
  // REQUIRES: Usable(text, second).
  NearText(std::string_view text, std::string_view second);

  std::string_view Text() const { return pattern_.substr(0, m_); }

  // For a name of some length: the fuzzy bounds of the text and of the
  // second term (-1 where the length rules the term out) and the greater.
  struct LengthBounds {
    int16_t text = -1, second = -1, most = -1;
  };
  static LengthBounds BoundsFor(int64_t length, int64_t m, int64_t mp);

 private:
  friend class SortedNames;
  // By name length, up to 255 bytes.

  std::string_view pattern_;  // the longer term: text, then the extension
  size_t m_;                  // the text's length
  uint64_t peq_[256] = {};
  uint64_t mask_ = 0, extension_ = 0;
  LengthBounds bounds_[256];
  int16_t mosts_[256];  // bounds_[i].most, packed for the walk's loop
};

// A name a walk found: its number in the name table and its edit distance
// to the text (to the first term, not the second).
struct NearName {
  uint32_t name;
  int distance;
};

class SortedNames {
 public:
  // Takes a name of the table into the tail; a name already held may be
  // given again (it is kept once at the next sort).
  void Add(uint32_t name) { tail_.push_back(name); }
  // Sorts the tail into the entries once it holds more than a small share
  // of them.
  void MaybeSort(const StringTable& names);
  void Sort(const StringTable& names);
  // The entries fall into blocks that a walk can start at, the tail last.
  size_t Blocks() const { return restarts_.size() + (tail_.empty() ? 0 : 1); }
  // Appends every name of blocks [first, last) that equals or starts with
  // the text, or lies within the fuzzy bound of the text or of the second
  // term; names of the tail may come twice.
  void FindNear(const NearText& text, const StringTable& names, std::vector<NearName>& out, size_t first,
                size_t last) const;
  void FindNear(const NearText& text, const StringTable& names, std::vector<NearName>& out) const {
    FindNear(text, names, out, 0, Blocks());
  }
  // Appends every name that starts with `text` (its distance to the text
  // being the bytes it has more), from the sorted stretch that holds them
  // and the tail.
  void FindStarting(std::string_view text, const StringTable& names, std::vector<NearName>& out) const;
  size_t HeapBytes() const {
    return bytes_.capacity() + (tail_.capacity() + restarts_.capacity()) * sizeof(uint32_t);
  }
  size_t SortedCount() const { return count_; }
  size_t TailCount() const { return tail_.size(); }

 private:
  // Entries: shared byte count, length of the rest, the rest, the name
  // number in 4 little-endian bytes.
  // The entries, then kPadding bytes that a walk may read past the last.
  static constexpr size_t kPadding = 16;
  std::vector<uint8_t> bytes_;
  // Where each block's first entry starts; it shares no bytes with the
  // entry before it.
  std::vector<uint32_t> restarts_;
  size_t count_ = 0;
  std::vector<uint32_t> tail_;
};

}  // namespace halcyra::search
