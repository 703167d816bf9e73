/*
 * Gives strings dense numbers and finds them again by text or by number. StringTable copies bytes
 * into chunks that stay in place and keeps a packed pointer and length per number; its lookup set
 * holds just numbers. StringInternPool puts a reader/writer lock around such a table. IdPool
 * stores an identifier as the numbers of its fields when these spell it out, and as bytes
 * otherwise, reading the sibling pools to hash, compare or rebuild it.
 */
#include "search/storage/intern_pool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "utils/pluralize.h"

namespace halcyra::search {

namespace {
// Chunks grow from 256 bytes to 64 KiB, so the many small tables of a shard
// stay small; a string above a quarter of the largest chunk gets its own.
constexpr size_t kLargestChunk = 64 * 1024;
}  // namespace

// The set's hash and equality reach the strings through this pointer, so the table must stay at
// its address while in use.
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

// The address takes the low 48 bits and the length the top 16: 5 bytes at 0x1000, with 5 below
// kLong, pack to 0x0005000000001000. A length of kLong or more is stored as kLong, the real one
// standing in front of the bytes.
uint64_t StringTable::Pack(const char* p, size_t len) {
  auto at = reinterpret_cast<uint64_t>(p);
  if (at & ~kPointerMask) throw std::bad_alloc();  // no room for the length
  return at | (uint64_t{std::min(len, kLong)} << 48);
}

const char* StringTable::Store(std::string_view s) {
  if (s.empty()) return "";
  if (s.size() > kLargestChunk / 4) {
    // A chunk of its own; a long one with its length in front.
    size_t head = s.size() >= kLong ? sizeof(uint32_t) : 0;
    if (s.size() > UINT32_MAX) throw std::length_error("string too long for the table");
    chunks_.push_back(std::make_unique<char[]>(head + s.size()));
    chunkBytes_ += head + s.size();
    char* at = chunks_.back().get();
    if (head) {
      auto len = static_cast<uint32_t>(s.size());
      std::memcpy(at, &len, sizeof(len));
    }
    std::memcpy(at + head, s.data(), s.size());
    return at + head;
  }
  // The rest of the old chunk is given up, since a string must lie in one piece. With nextChunk_
  // at 256, a string of 1000 bytes makes a chunk of 1024 and sets the next to 2048.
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
  // The span goes in before the number enters the set, because hashing a number reads its string.
  spans_.push_back(Pack(Store(s), s.size()));
  lookup_.insert(n);
  return n;
}

uint32_t StringTable::InternShared(std::string_view s) {
  if (s.size() >= kLong) return Intern(s);  // its length needs room in front
  auto it = lookup_.find(s);
  if (it != lookup_.end()) return *it;
  auto n = static_cast<uint32_t>(spans_.size());
  // Keeps the caller's address instead of a copy, so those bytes must outlive the table. An empty
  // view may have a null pointer, hence the literal.
  spans_.push_back(Pack(s.empty() ? "" : s.data(), s.size()));
  lookup_.insert(n);
  return n;
}

size_t StringTable::HeapBytes() const {
  return lookup_.bucket_count() * (sizeof(uint32_t) + 1) + spans_.capacity() * sizeof(uint64_t) +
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
  // Another thread may have added the string between the two locks; the table searches again
  // before adding, so it still gets one number.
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

IdPool::IdPool(const StringInternPool& clusters, const StringInternPool& kinds, const StringInternPool& namespaces,
               const StringInternPool& groups, const StringInternPool& versions, const StringInternPool& names)
    : clusters_(clusters),
      kinds_(kinds),
      namespaces_(namespaces),
      groups_(groups),
      versions_(versions),
      names_(names),
      explicit_(16),
      lookup_(0, Hash{this}, Equal{this}) {
  lookup_.reserve(1024);
  // The empty string must take place 0 in explicit_ before entry 0 refers to it, and entry 0 must
  // be filled before the set hashes number 0.
  explicit_.Intern("");
  entries_.grow(1);
  entries_[0] = Entry{kExplicit, 0, 0};
  lookup_.insert(0);
}

// Each view holds only during its call of f, as a sibling's read lock is dropped afterwards. An
// empty group still leaves its slash, as in "c1//v1/pods/web/api", while namespace 0 drops its
// whole segment.
template <class F>
void IdPool::Pieces(uint32_t n, F&& f) const {
  const Entry& e = entries_[n];
  if (e.type == kExplicit) {
    f(explicit_.View(e.ns));
    return;
  }
  const Type& t = types_[e.type];
  clusters_.Read(t.cluster, f);
  f("/");
  groups_.Read(t.group, f);
  f("/");
  versions_.Read(t.version, f);
  f("/");
  f(std::string_view(t.plural));
  if (e.ns != 0) {
    f("/");
    namespaces_.Read(e.ns, f);
  }
  f("/");
  names_.Read(e.name, f);
}

size_t IdPool::Hash::operator()(std::string_view s) const {
  // FNV-1a, fed piece by piece for a rebuilt identifier: the same value.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return static_cast<size_t>(h);
}

// FNV-1a works byte by byte, so where the pieces are cut makes no difference. Start value and
// multiplier must equal those of the text version, or lookups by text would miss stored numbers.
size_t IdPool::Hash::operator()(uint32_t n) const {
  uint64_t h = 1469598103934665603ull;
  pool->Pieces(n, [&](std::string_view piece) {
    for (unsigned char c : piece) h = (h ^ c) * 1099511628211ull;
  });
  return static_cast<size_t>(h);
}

bool IdPool::Matches(uint32_t n, std::string_view s) const {
  size_t at = 0;
  bool same = true;
  Pieces(n, [&](std::string_view piece) {
    if (!same) return;
    // While same holds, `at` is within s, so the subtraction cannot wrap; after a mismatch the
    // remaining pieces are skipped.
    same = s.size() - at >= piece.size() && s.compare(at, piece.size(), piece) == 0;
    at += piece.size();
  });
  return same && at == s.size();
}

// Changes types_ and the map, so mu_ must be held exclusively. The map is keyed by the kind's
// number, which spares pluralizing again for a known combination.
uint32_t IdPool::TypeOf(const IdParts& p) {
  std::array<uint32_t, 4> key{p.Cluster, p.Group, p.Version, p.Kind};
  auto it = typeByFields_.find(key);
  if (it != typeByFields_.end()) return it->second;
  std::string kind;
  kinds_.Read(p.Kind, [&](std::string_view k) { kind.assign(k); });
  auto t = static_cast<uint32_t>(types_.size());
  types_.push_back(Type{p.Cluster, p.Group, p.Version, utils::PluralizeKind(kind)});
  typeByFields_.emplace(key, t);
  return t;
}

uint32_t IdPool::Intern(std::string_view id, const IdParts& parts) {
  if (id.empty()) return 0;
  {
    std::shared_lock lock(mu_);
    auto it = lookup_.find(id);
    if (it != lookup_.end()) return *it;
  }
  std::unique_lock lock(mu_);
  auto it = lookup_.find(id);
  if (it != lookup_.end()) return *it;
  auto n = static_cast<uint32_t>(entries_.size());
  entries_.grow(n + 1);
  // First tried as fields: if the rebuilt text differs from id in even one byte, the entry is
  // replaced by an explicit one whose ns is the place in explicit_. The number enters the set only
  // after that, since its hash depends on the final entry.
  entries_[n] = Entry{TypeOf(parts), parts.Namespace, parts.Name};
  if (!Matches(n, id)) entries_[n] = Entry{kExplicit, explicit_.Intern(id), 0};
  lookup_.insert(n);
  return n;
}

std::pair<uint32_t, bool> IdPool::Lookup(std::string_view id) const {
  uint32_t n;
  if (LookupUnlocked(id, n)) return {n, true};
  return {0, false};
}

// Takes the read lock itself, so it must not be called with mu_ held. On a miss `out` is left
// unwritten.
bool IdPool::LookupUnlocked(std::string_view id, uint32_t& out) const {
  if (id.empty()) {
    out = 0;
    return true;
  }
  std::shared_lock lock(mu_);
  auto it = lookup_.find(id);
  if (it == lookup_.end()) return false;
  out = *it;
  return true;
}

std::string IdPool::Get(uint32_t n) const {
  std::string out;
  std::shared_lock lock(mu_);
  if (n >= entries_.size()) return out;
  Pieces(n, [&](std::string_view piece) { out.append(piece); });
  return out;
}

size_t IdPool::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

size_t IdPool::ExplicitCount() const {
  std::shared_lock lock(mu_);
  return explicit_.Size();
}

size_t IdPool::HeapBytes() const {
  std::shared_lock lock(mu_);
  size_t bytes = entries_.capacity() * sizeof(Entry) + lookup_.bucket_count() * (sizeof(uint32_t) + 1) +
                 explicit_.HeapBytes() + typeByFields_.bucket_count() * (sizeof(std::array<uint32_t, 4>) + 5);
  // An estimate: plurals with a capacity of up to 15 are taken to lie inside the string object and
  // add nothing.
  for (const Type& t : types_) bytes += sizeof(Type) + (t.plural.capacity() > 15 ? t.plural.capacity() : 0);
  return bytes;
}

}  // namespace halcyra::search
