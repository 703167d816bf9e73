// PostingList and CompactInvertedIndex: one shard's term table, each term
// with the documents that hold it and the term's weight in each. A list keeps
// its entries sorted by document number and deletes lazily by tombstones;
// bulk loads append with AddUnsorted and call Finalize once.
// Terms are never removed; only a rebuild of the shard data drops them.
//
// No locks: the owning shard guards both (writes under its write lock, reads
// under its read lock). A list that holds one document keeps it inline, so
// the many one-document lists of unique names cost no allocation. A longer
// list is one block of entries, each the gap to the previous document number
// as a varint and a one-byte weight code (the weight's place in a
// process-wide table of weights, or an escape followed by the four bytes of
// the weight), about two bytes an entry; every 64th entry has a skip slot at
// the block's far end, so a document is found without decoding the list.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/storage/doc_array.h"
#include "search/storage/string_table.h"

namespace halcyra::search {

struct PostingEntry {
  uint32_t DocID = 0;
  float Score = 0;
  friend bool operator==(const PostingEntry&, const PostingEntry&) = default;
};

// The weights posting entries refer to by a one-byte code: up to 127, given
// in order of first use and never changed, shared by every list of the
// process. Thread-safe; a code read from a list is valid for good.
class WeightCodes {
 public:
  static constexpr uint8_t kEscape = 127;
  // The weight's code, adding it while there is room; kEscape when full.
  static uint8_t Encode(float w);
  static float Decode(uint8_t code) { return table_[code]; }

 private:
  static uint8_t Lookup(float w);
  static float table_[kEscape];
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
  // As Add, but a live entry's weight is replaced, not added to.
  void Set(uint32_t doc, float weight);
  // For bulk loads: the same as Add (repeats sum up); cheapest when
  // documents come in ascending order.
  void AddUnsorted(uint32_t doc, float weight) { Add(doc, weight); }
  // Tombstones a live entry; true when it did. Compacts once 64 or more
  // entries and at least a quarter of them are dead.
  bool Remove(uint32_t doc);
  // Drops tombstoned entries and gives back unused room.
  void Finalize();
  // Drops tombstoned entries now.
  void Compact();
  // The weight of a live entry.
  std::pair<float, bool> Get(uint32_t doc) const;
  size_t Len() const { return size_ - Tombstones(); }
  // At least the weight of every live entry (0 when there is none); a
  // removal leaves it as it was.
  float MostWeight() const {
    if (OnHeap()) return block_->most;
    return size_ == 1 ? one_.Score : 0.0f;
  }
  bool IsEmpty() const { return Len() == 0; }
  template <class F>
  void Iterate(F&& visit) const {
    IterateRange(0, 0xFFFFFFFFu, visit);
  }
  // The live entries whose document numbers lie in [from, to], in order; a
  // block is entered at the skip slot before `from`.
  template <class F>
  void IterateRange(uint32_t from, uint32_t to, F&& visit) const {
    IterateRangeWhile(from, to, [&](uint32_t doc, float w) {
      visit(doc, w);
      return true;
    });
  }
  // The same until `visit` returns false; false when it did.
  template <class F>
  bool IterateRangeWhile(uint32_t from, uint32_t to, F&& visit) const {
    if (!OnHeap()) {
      if (size_ == 1 && !(one_.DocID & kTombstone) && one_.DocID >= from && one_.DocID <= to)
        return visit(one_.DocID, one_.Score);
      return true;
    }
    const uint8_t* p = Bytes();
    const uint8_t* end = p + block_->used;
    uint32_t doc = 0;
    if (from > 0) {
      Place at = Find(from);
      p += at.offset;
      doc = at.prevDoc;
    }
    while (p < end) {
      doc += ReadVarint(p);
      if (doc > to) return true;
      uint8_t code = *p++;
      // Not ReadWeight: a tombstone's weight is passed over undecoded.
      if ((code & kDeadCode) == 0) {
        float w;
        if (code == WeightCodes::kEscape) {
          std::memcpy(&w, p, sizeof(w));
          p += sizeof(w);
        } else {
          w = WeightCodes::Decode(code);
        }
        if (!visit(doc, w)) return false;
      } else if ((code & ~kDeadCode) == WeightCodes::kEscape) {
        p += sizeof(float);
      }
    }
    return true;
  }
  std::vector<uint32_t> DocIDs() const;

  // Get for documents asked in ascending order: each asks on from where
  // the last one stopped, and takes the skip slots only past a block.
  // The list must not change while it is in use.
  class Seeker {
   public:
    explicit Seeker(const PostingList& list);
    // As list.Get(doc). REQUIRES: doc above the document of the last call.
    std::pair<float, bool> Get(uint32_t doc);

   private:
    const PostingList* list_;
    const uint8_t* p_ = nullptr;    // the next entry not read
    const uint8_t* end_ = nullptr;
    uint32_t prev_ = 0;             // the document number before it
    uint32_t slot_ = 0;             // the first skip slot not passed
  };

  // Stored entries, tombstoned ones included, and their flags (by decoding
  // from the start: for tests and diagnostics).
  size_t StoredLen() const { return size_; }
  PostingEntry EntryAt(size_t i) const;
  bool DeletedAt(size_t i) const;
  size_t Tombstones() const { return flags_ & kCountMask; }
  size_t HeapBytes() const;

 private:
  // The inline entry's tombstone: a bit of its document number (document
  // numbers stay far below it). In a block, the bit of the weight code.
  static constexpr uint32_t kTombstone = 0x80000000u;
  static constexpr uint8_t kDeadCode = 0x80;
  static constexpr uint32_t kHeapFlag = 0x40000000u;
  static constexpr uint32_t kCountMask = 0x3FFFFFFFu;
  static constexpr uint32_t kSkipEvery = 64;

  // The block: its header, then `cap` bytes holding the entries from the
  // front and the skip slots from the back (slot i is the i-th from the
  // end). A slot names an entry start and the document number before it.
  struct Block {
    uint32_t cap;
    uint32_t used;
    uint32_t lastDoc;
    uint32_t skips;
    float most;  // MostWeight
  };
  struct Skip {
    uint32_t prevDoc;
    uint32_t offset;
  };
  // A decoded entry and where it lies.
  struct Place {
    uint32_t offset = 0;   // of the entry, or `used` at the end
    uint32_t prevDoc = 0;  // the document number before it
    uint32_t doc = 0;
    uint32_t len = 0;  // encoded bytes
    uint8_t code = 0;
    bool found = false;  // an entry with the document sought
  };

  static uint32_t ReadVarint(const uint8_t*& p) {
    uint32_t v = *p++;
    if (v < 0x80) return v;
    v &= 0x7F;
    for (int shift = 7;; shift += 7) {
      uint8_t b = *p++;
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  // The weight of an entry whose code is `code` (the tombstone bit
  // ignored), `p` just past the code; moves `p` past the weight.
  static float ReadWeight(const uint8_t*& p, uint8_t code) {
    if ((code & ~kDeadCode) != WeightCodes::kEscape) return WeightCodes::Decode(code & ~kDeadCode);
    float w;
    std::memcpy(&w, p, sizeof(w));
    p += sizeof(w);
    return w;
  }
  // Encodes one entry into out (at most 10 bytes); returns its length.
  static uint32_t EncodeEntry(uint8_t* out, uint32_t gap, uint8_t code, float w);

  bool OnHeap() const { return (flags_ & kHeapFlag) != 0; }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(block_ + 1); }
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(block_ + 1); }
  Skip* SkipAt(uint32_t i) const {
    return reinterpret_cast<Skip*>(const_cast<uint8_t*>(Bytes()) + block_->cap) - (i + 1);
  }
  // The first entry whose document number is at least doc.
  Place Find(uint32_t doc) const;
  float WeightAt(const Place& at) const;
  // Replaces `oldLen` bytes at `offset` with `len` bytes, moving the rest
  // and the skip slots behind it.
  void Splice(uint32_t offset, uint32_t oldLen, const uint8_t* bytes, uint32_t len);
  void Grow(uint32_t need);
  void AddSkip(uint32_t prevDoc, uint32_t offset);
  // Re-encodes the live entries (every entry when keepDead) from scratch.
  void Rebuild(bool keepDead);
  void ToBlock();
  void Put(uint32_t doc, float weight, bool replace);
  void Release();
  void SetTombstones(uint32_t n) { flags_ = (flags_ & ~kCountMask) | n; }

  union {
    Block* block_;
    PostingEntry one_;
  };
  uint32_t size_ = 0;
  uint32_t flags_ = 0;  // tombstone count, kHeapFlag
};

class CompactInvertedIndex {
 public:
  explicit CompactInvertedIndex(size_t termCapacity = 10000);

  void Add(std::string_view term, uint32_t doc, float weight) { AddAndGetIndex(term, doc, weight); }
  // `shared`: a new term is kept as a view of `term`, whose bytes stay
  // unchanged as long as this index (a string of the same shard data).
  uint32_t AddAndGetIndex(std::string_view term, uint32_t doc, float weight, bool shared = false);
  uint32_t AddUnsorted(std::string_view term, uint32_t doc, float weight, bool shared = false);
  // Sets the document's weight in the term's list (PostingList::Set).
  uint32_t SetAndGetIndex(std::string_view term, uint32_t doc, float weight, bool shared = false);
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
  uint32_t FindOrCreate(std::string_view term, bool shared);

  StringTable terms_;
  DocArray<PostingList> postings_;
};

}  // namespace halcyra::search
