// PostingList and CompactInvertedIndex: one shard's term table, each term
// with the documents that hold it and the term's weight in each. A list keeps
// its entries sorted by document number and deletes lazily by tombstones;
// bulk loads append unsorted and sort once (AddUnsorted, then Finalize).
// Terms are never removed; only a rebuild of the shard data drops them.
//
// No locks: the owning shard guards both (writes under its write lock, reads
// under its read lock). A list that holds one document keeps it inline, so
// the many one-document lists of unique names cost no allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "search/storage/string_table.h"

namespace halcyra::search {

struct PostingEntry {
  uint32_t DocID = 0;
  float Score = 0;
  friend bool operator==(const PostingEntry&, const PostingEntry&) = default;
};

class PostingList {
 public:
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
  size_t Len() const { return entries_.size() - tombstones_; }
  bool IsEmpty() const { return Len() == 0; }
  template <class F>
  void Iterate(F&& visit) const {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (!deleted_ || !(*deleted_)[i]) visit(entries_[i].DocID, entries_[i].Score);
  }
  std::vector<uint32_t> DocIDs() const;

  // Stored entries, tombstoned ones included, and their flags.
  size_t StoredLen() const { return entries_.size(); }
  const PostingEntry& EntryAt(size_t i) const { return entries_[i]; }
  bool DeletedAt(size_t i) const { return deleted_ && (*deleted_)[i]; }
  size_t Tombstones() const { return tombstones_; }
  size_t HeapBytes() const;

 private:
  size_t LowerBound(uint32_t doc) const;

  boost::container::small_vector<PostingEntry, 1> entries_;
  std::unique_ptr<std::vector<bool>> deleted_;
  uint32_t tombstones_ = 0;
  bool unsorted_ = false;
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
