#include "search/storage/posting_list.h"

#include <algorithm>

namespace halcyra::search {

namespace {
constexpr uint32_t kCompactMinTombstones = 64;
}

size_t PostingList::LowerBound(uint32_t doc) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), doc,
                             [](const PostingEntry& e, uint32_t d) { return e.DocID < d; });
  return static_cast<size_t>(it - entries_.begin());
}

void PostingList::Add(uint32_t doc, float weight) {
  size_t i = LowerBound(doc);
  if (i < entries_.size() && entries_[i].DocID == doc) {
    if (deleted_ && (*deleted_)[i]) {
      (*deleted_)[i] = false;
      entries_[i].Score = weight;
      --tombstones_;
    } else {
      entries_[i].Score += weight;
    }
    return;
  }
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(i), PostingEntry{doc, weight});
  if (deleted_) deleted_->insert(deleted_->begin() + static_cast<ptrdiff_t>(i), false);
}

void PostingList::AddUnsorted(uint32_t doc, float weight) {
  entries_.push_back(PostingEntry{doc, weight});
  unsorted_ = true;
}

bool PostingList::Remove(uint32_t doc) {
  if (tombstones_ >= entries_.size()) return false;
  size_t i = LowerBound(doc);
  if (i >= entries_.size() || entries_[i].DocID != doc) return false;
  if (deleted_ && (*deleted_)[i]) return false;
  if (!deleted_) deleted_ = std::make_unique<std::vector<bool>>(entries_.size(), false);
  (*deleted_)[i] = true;
  ++tombstones_;
  if (tombstones_ >= kCompactMinTombstones && 4 * static_cast<size_t>(tombstones_) >= entries_.size()) Compact();
  return true;
}

void PostingList::Compact() {
  if (!deleted_) return;
  size_t out = 0;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (!(*deleted_)[i]) entries_[out++] = entries_[i];
  entries_.resize(out);
  deleted_.reset();
  tombstones_ = 0;
}

void PostingList::Finalize() {
  if (tombstones_ > 0 && deleted_) Compact();
  if (!unsorted_ || entries_.empty()) return;
  std::sort(entries_.begin(), entries_.end(),
            [](const PostingEntry& a, const PostingEntry& b) { return a.DocID < b.DocID; });
  size_t out = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (out > 0 && entries_[out - 1].DocID == entries_[i].DocID) {
      entries_[out - 1].Score += entries_[i].Score;
    } else {
      entries_[out++] = entries_[i];
    }
  }
  entries_.resize(out);
  if (entries_.capacity() > entries_.size() + entries_.size() / 4) entries_.shrink_to_fit();
  unsorted_ = false;
}

std::pair<float, bool> PostingList::Get(uint32_t doc) const {
  size_t i = LowerBound(doc);
  if (i < entries_.size() && entries_[i].DocID == doc && !DeletedAt(i)) return {entries_[i].Score, true};
  return {0.0f, false};
}

std::vector<uint32_t> PostingList::DocIDs() const {
  std::vector<uint32_t> out;
  out.reserve(Len());
  Iterate([&](uint32_t d, float) { out.push_back(d); });
  return out;
}

size_t PostingList::HeapBytes() const {
  size_t bytes = entries_.capacity() > 1 ? entries_.capacity() * sizeof(PostingEntry) : 0;
  if (deleted_) bytes += sizeof(std::vector<bool>) + deleted_->capacity() / 8;
  return bytes;
}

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
