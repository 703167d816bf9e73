// PostingList and CompactInvertedIndex: one shard's term table, each term
// with the documents that hold it and the term's weight in each. A list keeps
// its entries sorted by document number and deletes lazily by tombstones;
// bulk loads append unsorted and sort once (AddUnsorted, then Finalize).
// Terms are never removed; only a rebuild of the shard data drops them.
//
// No locks: the owning shard guards both (writes under its write lock, reads
// under its read lock). A list that holds one document keeps it inline, so
// the many one-document lists of unique names cost no allocation; a list is
// 16 bytes, and a tombstone is a bit of the entry's document number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>


#include "search/storage/string_table.h"

namespace halcyra::search {

struct PostingEntry {
  uint32_t DocID = 0;
  float Score = 0;
  friend bool operator==(const PostingEntry&, const PostingEntry&) = default;
};

class PostingList {
 public:
  PostingList() noexcept : block_(nullptr) {}
  PostingList(const PostingList&) = delete;
  PostingList& operator=(const PostingList&) = delete;
  PostingList(PostingList&& o) noexcept;
  PostingList& operator=(PostingList&& o) noexcept;
  ~PostingList() { Release(); }

  // Inserts in order; adds to a live entry's weight; a tombstoned entry of
  // the same document is revived with this weight (the old one is replaced).
  void Add(uint32_t doc, float weight);
  // Appends without searching and marks the list unsorted until Finalize.
  // REQUIRES: no Add/Remove on this list before Finalize.
  void AddUnsorted(uint32_t doc, float weight);
  // Tombstones a live entry; true when it did. Compacts once 64 or more
  // entries and at least a quarter of them are dead.
  bool Remove(uint32_t doc);
  // Drops tombstoned entries, then sorts and merges repeats (summing their
  // weights) when the list was appended to unsorted.
  void Finalize();
  // Drops tombstoned entries now.
  void Compact();
  // The weight of a live entry.
  std::pair<float, bool> Get(uint32_t doc) const;
  size_t Len() const { return size_ - Tombstones(); }
  bool IsEmpty() const { return Len() == 0; }
  template <class F>
  void Iterate(F&& visit) const {
    const PostingEntry* e = Entries();
    for (uint32_t i = 0; i < size_; ++i)
      if (!(e[i].DocID & kTombstone)) visit(e[i].DocID, e[i].Score);
  }
  std::vector<uint32_t> DocIDs() const;

  // Stored entries, tombstoned ones included, and their flags.
  size_t StoredLen() const { return size_; }
  PostingEntry EntryAt(size_t i) const {
    PostingEntry e = Entries()[i];
    e.DocID &= ~kTombstone;
    return e;
  }
  bool DeletedAt(size_t i) const { return (Entries()[i].DocID & kTombstone) != 0; }
  size_t Tombstones() const { return flags_ & kCountMask; }
  size_t HeapBytes() const;

 private:
  // A tombstoned entry keeps its place with this bit set in its number
  // (document numbers stay far below it).
  static constexpr uint32_t kTombstone = 0x80000000u;
  static constexpr uint32_t kUnsortedFlag = 0x80000000u;
  static constexpr uint32_t kHeapFlag = 0x40000000u;
  static constexpr uint32_t kCountMask = 0x3FFFFFFFu;

  // One entry is held inline; more live in a block whose first slot holds
  // the capacity.
  bool OnHeap() const { return (flags_ & kHeapFlag) != 0; }
  uint32_t Capacity() const { return OnHeap() ? block_[0].DocID : 1; }
  const PostingEntry* Entries() const { return OnHeap() ? block_ + 1 : &one_; }
  PostingEntry* Entries() { return OnHeap() ? block_ + 1 : &one_; }
  void Reserve(uint32_t cap);
  void Release();
  size_t LowerBound(uint32_t doc) const;
  void SetTombstones(uint32_t n) { flags_ = (flags_ & ~kCountMask) | n; }

  union {
    PostingEntry* block_;
    PostingEntry one_;
  };
  uint32_t size_ = 0;
  uint32_t flags_ = 0;  // tombstone count, kHeapFlag, kUnsortedFlag
};

class CompactInvertedIndex {
 public:
  explicit CompactInvertedIndex(size_t termCapacity = 10000);

  void Add(std::string_view term, uint32_t doc, float weight) { AddAndGetIndex(term, doc, weight); }
  uint32_t AddAndGetIndex(std::string_view term, uint32_t doc, float weight);
  uint32_t AddUnsorted(std::string_view term, uint32_t doc, float weight);
  void Remove(std::string_view term, uint32_t doc);
  // Removes the document from the lists of the given term numbers, or from
  // every list when none is given.
  template <class Range>
  void RemoveDoc(uint32_t doc, const Range& termNumbers) {
    if (std::empty(termNumbers)) return RemoveDocFromAll(doc);
    for (uint32_t n : termNumbers)
      if (n < postings_.size()) postings_[n].Remove(doc);
  }
  void RemoveDocFromAll(uint32_t doc);
  // The term's list, or null.
  const PostingList* GetPostingList(std::string_view term) const;
  std::pair<uint32_t, bool> GetTermIndex(std::string_view term) const;
  bool HasTerm(std::string_view term) const { return GetTermIndex(term).second; }
  std::string GetTerm(uint32_t n) const { return std::string(terms_.View(n)); }
  const PostingList& ListAt(uint32_t n) const { return postings_[n]; }
  size_t TermCount() const { return terms_.Size(); }
  void FinalizeAll();
  size_t HeapBytes() const;

 private:
  uint32_t FindOrCreate(std::string_view term);

  StringTable terms_;
  std::vector<PostingList> postings_;
};

}  // namespace halcyra::search
