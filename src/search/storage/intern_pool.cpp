#include "search/storage/intern_pool.h"

#include <algorithm>
#include <cstring>

namespace halcyra::search {

namespace {
// Chunks grow from 256 bytes to 64 KiB, so the many small tables of a shard
// stay small; a string above a quarter of the largest chunk gets its own.
constexpr size_t kLargestChunk = 64 * 1024;
}  // namespace

StringTable::StringTable(size_t reserve) : lookup_(0, Hash{this}, Equal{this}) {
  spans_.reserve(reserve);
  lookup_.reserve(reserve);
}

size_t StringTable::Hash::operator()(std::string_view s) const {
  // FNV-1a folded by the set's own mixing (boost mixes non-avalanching hashes).
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return static_cast<size_t>(h);
}

const char* StringTable::Store(std::string_view s) {
  if (s.empty()) return "";
  if (s.size() > kLargestChunk / 4) {
    chunks_.push_back(std::make_unique<char[]>(s.size()));
    chunkBytes_ += s.size();
    std::memcpy(chunks_.back().get(), s.data(), s.size());
    return chunks_.back().get();
  }
  if (left_ < s.size()) {
    while (nextChunk_ < s.size()) nextChunk_ *= 2;
    chunks_.push_back(std::make_unique<char[]>(nextChunk_));
    chunkBytes_ += nextChunk_;
    free_ = chunks_.back().get();
    left_ = nextChunk_;
    nextChunk_ = std::min(kLargestChunk, nextChunk_ * 2);
  }
  char* at = free_;
  std::memcpy(at, s.data(), s.size());
  free_ += s.size();
  left_ -= s.size();
  return at;
}

uint32_t StringTable::Intern(std::string_view s) {
  auto it = lookup_.find(s);
  if (it != lookup_.end()) return *it;
  auto n = static_cast<uint32_t>(spans_.size());
  spans_.push_back(Span{Store(s), static_cast<uint32_t>(s.size())});
  lookup_.insert(n);
  return n;
}

size_t StringTable::HeapBytes() const {
  return lookup_.bucket_count() * (sizeof(uint32_t) + 1) + spans_.capacity() * sizeof(Span) +
         chunks_.capacity() * sizeof(chunks_[0]) + chunkBytes_;
}

uint32_t StringInternPool::Intern(std::string_view s) {
  if (s.empty()) return 0;
  {
    std::shared_lock lock(mu_);
    uint32_t n;
    if (table_.Find(s, n)) return n;
  }
  std::unique_lock lock(mu_);
  return table_.Intern(s);
}

std::pair<uint32_t, bool> StringInternPool::Lookup(std::string_view s) const {
  if (s.empty()) return {0, true};
  std::shared_lock lock(mu_);
  uint32_t n;
  if (table_.Find(s, n)) return {n, true};
  return {0, false};
}

std::string StringInternPool::Get(uint32_t n) const {
  std::shared_lock lock(mu_);
  return std::string(table_.View(n));
}

size_t StringInternPool::Size() const {
  std::shared_lock lock(mu_);
  return table_.Size();
}

}  // namespace halcyra::search
