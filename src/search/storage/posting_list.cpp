#include "search/storage/posting_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace halcyra::search {

namespace {
constexpr uint32_t kCompactMinTombstones = 64;
}

PostingList::PostingList(PostingList&& o) noexcept : size_(o.size_), flags_(o.flags_) {
  // The inline entry and the block pointer share the same eight bytes.
  static_assert(sizeof(PostingEntry) == sizeof(PostingEntry*));
  std::memcpy(static_cast<void*>(&one_), static_cast<const void*>(&o.one_), sizeof(PostingEntry));
  o.block_ = nullptr;
  o.size_ = 0;
  o.flags_ = 0;
}

PostingList& PostingList::operator=(PostingList&& o) noexcept {
  if (this != &o) {
    Release();
    std::memcpy(static_cast<void*>(&one_), static_cast<const void*>(&o.one_), sizeof(PostingEntry));
    size_ = o.size_;
    flags_ = o.flags_;
    o.block_ = nullptr;
    o.size_ = 0;
    o.flags_ = 0;
  }
  return *this;
}

void PostingList::Release() {
  if (OnHeap()) std::free(block_);
  block_ = nullptr;
  flags_ &= ~kHeapFlag;
}

// Room for `cap` entries (at least the stored ones) in a block; a list of at
// most one entry goes back inline.
void PostingList::Reserve(uint32_t cap) {
  if (cap <= 1) {
    if (!OnHeap()) return;
    PostingEntry keep = size_ == 1 ? block_[1] : PostingEntry{};
    std::free(block_);
    flags_ &= ~kHeapFlag;
    one_ = keep;
    return;
  }
  auto* block = static_cast<PostingEntry*>(
      OnHeap() ? std::realloc(block_, (size_t{cap} + 1) * sizeof(PostingEntry))
               : std::malloc((size_t{cap} + 1) * sizeof(PostingEntry)));
  if (!block) throw std::bad_alloc();
  if (!OnHeap() && size_ == 1) block[1] = one_;
  block[0] = PostingEntry{cap, 0};
  block_ = block;
  flags_ |= kHeapFlag;
}

size_t PostingList::LowerBound(uint32_t doc) const {
  const PostingEntry* e = Entries();
  auto it = std::lower_bound(e, e + size_, doc,
                             [](const PostingEntry& x, uint32_t d) { return (x.DocID & ~kTombstone) < d; });
  return static_cast<size_t>(it - e);
}

void PostingList::Add(uint32_t doc, float weight) {
  size_t i = LowerBound(doc);
  PostingEntry* e = Entries();
  if (i < size_ && (e[i].DocID & ~kTombstone) == doc) {
    if (e[i].DocID & kTombstone) {
      e[i] = PostingEntry{doc, weight};
      SetTombstones(static_cast<uint32_t>(Tombstones() - 1));
    } else {
      e[i].Score += weight;
    }
    return;
  }
  if (size_ == Capacity()) Reserve(size_ + size_ / 2 + 1);
  e = Entries();
  std::memmove(e + i + 1, e + i, (size_ - i) * sizeof(PostingEntry));
  e[i] = PostingEntry{doc, weight};
  ++size_;
}

void PostingList::AddUnsorted(uint32_t doc, float weight) {
  if (size_ == Capacity()) Reserve(size_ + size_ / 2 + 1);
  Entries()[size_++] = PostingEntry{doc, weight};
  flags_ |= kUnsortedFlag;
}

bool PostingList::Remove(uint32_t doc) {
  if (Tombstones() >= size_) return false;
  size_t i = LowerBound(doc);
  PostingEntry* e = Entries();
  if (i >= size_ || e[i].DocID != doc) return false;  // absent, or already tombstoned
  e[i].DocID |= kTombstone;
  SetTombstones(static_cast<uint32_t>(Tombstones() + 1));
  if (Tombstones() >= kCompactMinTombstones && 4 * Tombstones() >= size_) Compact();
  return true;
}

void PostingList::Compact() {
  if (Tombstones() == 0) return;
  PostingEntry* e = Entries();
  uint32_t out = 0;
  for (uint32_t i = 0; i < size_; ++i)
    if (!(e[i].DocID & kTombstone)) e[out++] = e[i];
  size_ = out;
  SetTombstones(0);
}

void PostingList::Finalize() {
  if (Tombstones() > 0) Compact();
  if (!(flags_ & kUnsortedFlag) || size_ == 0) {
    flags_ &= ~kUnsortedFlag;
    return;
  }
  PostingEntry* e = Entries();
  std::sort(e, e + size_, [](const PostingEntry& a, const PostingEntry& b) { return a.DocID < b.DocID; });
  uint32_t out = 0;
  for (uint32_t i = 0; i < size_; ++i) {
    if (out > 0 && e[out - 1].DocID == e[i].DocID) {
      e[out - 1].Score += e[i].Score;
    } else {
      e[out++] = e[i];
    }
  }
  size_ = out;
  if (Capacity() > size_ + size_ / 4) Reserve(size_);
  flags_ &= ~kUnsortedFlag;
}

std::pair<float, bool> PostingList::Get(uint32_t doc) const {
  size_t i = LowerBound(doc);
  if (i < size_ && Entries()[i].DocID == doc) return {Entries()[i].Score, true};
  return {0.0f, false};
}

std::vector<uint32_t> PostingList::DocIDs() const {
  std::vector<uint32_t> out;
  out.reserve(Len());
  Iterate([&](uint32_t d, float) { out.push_back(d); });
  return out;
}

size_t PostingList::HeapBytes() const { return OnHeap() ? (size_t{Capacity()} + 1) * sizeof(PostingEntry) : 0; }

CompactInvertedIndex::CompactInvertedIndex(size_t termCapacity) : terms_(termCapacity) {
  postings_.reserve(termCapacity);
}

uint32_t CompactInvertedIndex::FindOrCreate(std::string_view term) {
  uint32_t n = terms_.Intern(term);
  if (n == postings_.size()) postings_.emplace_back();
  return n;
}

uint32_t CompactInvertedIndex::AddAndGetIndex(std::string_view term, uint32_t doc, float weight) {
  uint32_t n = FindOrCreate(term);
  postings_[n].Add(doc, weight);
  return n;
}

uint32_t CompactInvertedIndex::AddUnsorted(std::string_view term, uint32_t doc, float weight) {
  uint32_t n = FindOrCreate(term);
  postings_[n].AddUnsorted(doc, weight);
  return n;
}

void CompactInvertedIndex::Remove(std::string_view term, uint32_t doc) {
  uint32_t n;
  if (terms_.Find(term, n)) postings_[n].Remove(doc);
}

void CompactInvertedIndex::RemoveDocFromAll(uint32_t doc) {
  for (auto& p : postings_) p.Remove(doc);
}

const PostingList* CompactInvertedIndex::GetPostingList(std::string_view term) const {
  uint32_t n;
  return terms_.Find(term, n) ? &postings_[n] : nullptr;
}

std::pair<uint32_t, bool> CompactInvertedIndex::GetTermIndex(std::string_view term) const {
  uint32_t n;
  if (terms_.Find(term, n)) return {n, true};
  return {0, false};
}

void CompactInvertedIndex::FinalizeAll() {
  for (auto& p : postings_) p.Finalize();
}

size_t CompactInvertedIndex::HeapBytes() const {
  size_t bytes = terms_.HeapBytes() + postings_.capacity() * sizeof(PostingList);
  for (const auto& p : postings_) bytes += p.HeapBytes();
  return bytes;
}

}  // namespace halcyra::search
