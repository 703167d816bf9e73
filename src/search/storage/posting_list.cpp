/*
 * Builds, searches and edits delta-coded posting lists, and maps terms to them. A write passes
 * through Put, which edits the inline entry or turns it into a block, then appends or uses Find to
 * pick the place and Splice to swap the bytes. Removal only sets a bit, and Rebuild later
 * re-encodes the survivors, which may take the list back to its inline form. The size, the
 * tombstone count and the block header must change together, since lookups trust them without
 * checks. The index keeps a term's list at the position given by the term's number, so both tables
 * grow in step.
 */
#include "search/storage/posting_list.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <new>

namespace halcyra::search {

namespace {
constexpr uint32_t kCompactMinTombstones = 64;
constexpr uint32_t kMaxEntryBytes = 10;  // 5 of gap, 1 of code, 4 of escaped weight

// Writes seven bits a byte, lowest first, with the top bit set on each byte but the last: 300
// becomes 0xAC 0x02. ReadVarint is its inverse.
uint32_t PutVarint(uint8_t* out, uint32_t v) {
  uint32_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// Block sizes are kept a multiple of the skip slots' alignment.
uint32_t RoundUp(uint32_t bytes) { return (bytes + 3) & ~3u; }

// How many places of table_ are filled. Readers scan below this count without the lock; g_weightMu
// is for adding a weight.
std::atomic<uint32_t> g_weightCount{0};
std::mutex g_weightMu;
}  // namespace

float WeightCodes::table_[WeightCodes::kEscape];

// Tries a 64-slot cache of the calling thread before the shared table. Weights are matched by
// their bits, so 0.0 and -0.0 get separate codes and a NaN matches its own bit pattern.
uint8_t WeightCodes::Encode(float w) {
  const auto bits = std::bit_cast<uint32_t>(w);
  // Codes never change, so each thread remembers the ones it looked up.
  struct Slot {
    uint32_t bits = 0;
    uint8_t code = kEscape;
  };
  thread_local std::array<Slot, 64> cache;
  Slot& slot = cache[(bits * 2654435761u) >> 26];
  // An empty slot carries kEscape. Without that test the weight 0.0, whose bits are zero like
  // those of an empty slot, would seem to be cached already.
  if (slot.code != kEscape && slot.bits == bits) return slot.code;
  uint8_t code = Lookup(w);
  if (code != kEscape) slot = Slot{bits, code};
  return code;
}

uint8_t WeightCodes::Lookup(float w) {
  const auto bits = std::bit_cast<uint32_t>(w);
  // The acquire pairs with the release store below: whoever sees a count of n also sees the first
  // n weights fully written.
  uint32_t n = g_weightCount.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i)
    if (std::bit_cast<uint32_t>(table_[i]) == bits) return static_cast<uint8_t>(i);
  std::lock_guard lock(g_weightMu);
  uint32_t now = g_weightCount.load(std::memory_order_relaxed);
  // Another thread may have added this weight between the scan above and the lock. Only places
  // from n on can be new, so the search resumes there.
  for (uint32_t i = n; i < now; ++i)
    if (std::bit_cast<uint32_t>(table_[i]) == bits) return static_cast<uint8_t>(i);
  // Real codes are 0 to 126, which leaves 127 for the escape and the top bit for the tombstone.
  if (now >= kEscape) return kEscape;
  table_[now] = w;
  // Must follow the write to table_, or a reader without the lock could compare against a place
  // not yet filled.
  g_weightCount.store(now + 1, std::memory_order_release);
  return static_cast<uint8_t>(now);
}

uint32_t PostingList::EncodeEntry(uint8_t* out, uint32_t gap, uint8_t code, float w) {
  uint32_t n = PutVarint(out, gap);
  out[n++] = code;
  // The tombstone bit is masked off first, so a dead entry with an escaped weight still carries
  // its four bytes and decoders step over it correctly.
  if ((code & ~kDeadCode) == WeightCodes::kEscape) {
    std::memcpy(out + n, &w, sizeof(w));
    n += sizeof(w);
  }
  return n;
}

PostingList::PostingList(PostingList&& o) noexcept : size_(o.size_), flags_(o.flags_) {
  // The inline entry and the block pointer share the same eight bytes.
  static_assert(sizeof(PostingEntry) == sizeof(Block*));
  // Copies the raw bytes whichever union member is in use; flags_ tells which one it is. The
  // source must then drop kHeapFlag, or both lists would free the same block.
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

// Frees the block and leaves the inline form with zeroed bytes. The size and tombstone count stay
// as they were, so a caller that goes on using the list must set them.
void PostingList::Release() {
  if (OnHeap()) std::free(block_);
  block_ = nullptr;
  flags_ &= ~kHeapFlag;
}

// Needs a block, not an inline entry. Binary search over the skip slots picks a start, then
// entries are decoded one by one. Past the last entry the result has offset `used`, length 0 and
// found false.
PostingList::Place PostingList::Find(uint32_t doc) const {
  Place at;
  const uint8_t* base = Bytes();
  uint32_t lo = 0, hi = block_->skips;
  // The last skip slot whose entry lies at or before the sought one.
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    // Strictly less, because a slot's prevDoc is stored in front of the slot's entry. With slots
    // at prevDoc 100 and 200, a search for 200 must start from the first slot.
    if (SkipAt(mid)->prevDoc < doc) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The first entry's gap counts from 0, so decoding from the front starts with prev at 0.
  uint32_t prev = 0, off = 0;
  if (lo > 0) {
    prev = SkipAt(lo - 1)->prevDoc;
    off = SkipAt(lo - 1)->offset;
  }
  const uint8_t* p = base + off;
  const uint8_t* end = base + block_->used;
  while (p < end) {
    const uint8_t* start = p;
    uint32_t d = prev + ReadVarint(p);
    uint8_t code = *p++;
    if ((code & ~kDeadCode) == WeightCodes::kEscape) p += sizeof(float);
    if (d >= doc) {
      at.offset = static_cast<uint32_t>(start - base);
      at.prevDoc = prev;
      at.doc = d;
      at.len = static_cast<uint32_t>(p - start);
      at.code = code;
      at.found = d == doc;
      return at;
    }
    prev = d;
  }
  at.offset = block_->used;
  at.prevDoc = prev;
  return at;
}

PostingList::Seeker::Seeker(const PostingList& list) : list_(&list) {
  if (list.OnHeap()) {
    p_ = list.Bytes();
    end_ = p_ + list.block_->used;
  }
}

// Moves only forward. Entries below `doc` are consumed, and so is `doc` itself, which is why the
// next call must ask for a higher number.
std::pair<float, bool> PostingList::Seeker::Get(uint32_t doc) {
  const PostingList& l = *list_;
  if (!l.OnHeap()) return l.Get(doc);
  // The last slot whose entry lies before the sought one, when it is past
  // the next entry.
  const uint32_t slots = l.block_->skips;
  if (slot_ < slots && l.SkipAt(slot_)->prevDoc < doc) {
    uint32_t lo = slot_ + 1, hi = slots;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (l.SkipAt(mid)->prevDoc < doc) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    const Skip& s = *l.SkipAt(lo - 1);
    slot_ = lo;
    // Linear decoding may already have reached the slot's entry, so the jump is taken only when it
    // leads forward.
    if (const uint8_t* at = l.Bytes() + s.offset; at > p_) {
      p_ = at;
      prev_ = s.prevDoc;
    }
  }
  while (p_ < end_) {
    const uint8_t* p = p_;
    const uint32_t d = prev_ + ReadVarint(p);
    // p_ has not moved yet, so this entry is read again by the next call, which may be asking for
    // it.
    if (d > doc) return {0.0f, false};
    const uint8_t code = *p++;
    const float w = ReadWeight(p, code);
    p_ = p;
    prev_ = d;
    if (d == doc) return (code & kDeadCode) ? std::pair(0.0f, false) : std::pair(w, true);
  }
  return {0.0f, false};
}

// An escaped weight is the last four bytes of its entry, so it is found from the entry's end
// without decoding the gap again.
float PostingList::WeightAt(const Place& at) const {
  if ((at.code & ~kDeadCode) != WeightCodes::kEscape) return WeightCodes::Decode(at.code & ~kDeadCode);
  float w;
  std::memcpy(&w, Bytes() + at.offset + at.len - sizeof(float), sizeof(w));
  return w;
}

void PostingList::Grow(uint32_t need) {
  uint32_t oldCap = block_->cap;
  // Grows by about half so that repeated appends seldom reallocate: a capacity of 8 asked for 10
  // becomes 16.
  uint32_t cap = RoundUp(std::max(need, oldCap + oldCap / 2 + 4));
  auto* block = static_cast<Block*>(std::realloc(block_, sizeof(Block) + cap));
  if (!block) throw std::bad_alloc();
  block_ = block;
  uint8_t* base = Bytes();
  size_t skipBytes = size_t{block_->skips} * sizeof(Skip);
  // Slots are addressed from the block's end, so they must move to the new end. This has to use
  // the old capacity, before the header takes the new one. The two ranges may overlap.
  std::memmove(base + cap - skipBytes, base + oldCap - skipBytes, skipBytes);
  block_->cap = cap;
}

// `bytes` must not point into the block, since Grow may move it and the memmove may overwrite it;
// callers encode into a local buffer.
void PostingList::Splice(uint32_t offset, uint32_t oldLen, const uint8_t* bytes, uint32_t len) {
  uint32_t used = block_->used;
  uint32_t need = used - oldLen + len + block_->skips * static_cast<uint32_t>(sizeof(Skip));
  if (need > block_->cap) Grow(need);
  uint8_t* base = Bytes();
  // Only when something follows: an append or a change of the last entry
  // moves no bytes and no skip slot.
  if (len != oldLen && offset + oldLen < used) {
    std::memmove(base + offset + len, base + offset + oldLen, used - offset - oldLen);
    for (uint32_t i = 0; i < block_->skips; ++i) {
      Skip* s = SkipAt(i);
      // A slot exactly at `offset` stays, as an entry still starts there after the same previous
      // document. Replacing 2 bytes at 10 by 4 moves a slot from 12 to 14. The unsigned sum also
      // comes out right when the entry shrinks.
      if (s->offset > offset) s->offset = s->offset + len - oldLen;
    }
  }
  std::memcpy(base + offset, bytes, len);
  block_->used = used - oldLen + len;
}

// Called after the entry is in place, so `used` already counts it. The new slot goes just below
// the earlier ones, and none of them moves.
void PostingList::AddSkip(uint32_t prevDoc, uint32_t offset) {
  uint32_t need = block_->used + (block_->skips + 1) * static_cast<uint32_t>(sizeof(Skip));
  if (need > block_->cap) Grow(need);
  *SkipAt(block_->skips) = Skip{prevDoc, offset};
  ++block_->skips;
}

// Moves the single inline entry into a new block. Its tombstone changes from a bit of the document
// number to a bit of the code; the count in flags_ stays valid.
void PostingList::ToBlock() {
  // Copied out first, because storing block_ overwrites the same eight bytes.
  PostingEntry one = one_;
  bool dead = (one.DocID & kTombstone) != 0;
  one.DocID &= ~kTombstone;
  uint8_t buf[kMaxEntryBytes];
  uint8_t code = WeightCodes::Encode(one.Score);
  uint32_t len = EncodeEntry(buf, one.DocID, dead ? static_cast<uint8_t>(code | kDeadCode) : code, one.Score);
  // Leaves room for a second entry of similar size: an entry of 3 bytes gets a capacity of 8.
  uint32_t cap = RoundUp(2 * len + 2);
  auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + cap));
  if (!block) throw std::bad_alloc();
  *block = Block{cap, len, one.DocID, 0, one.Score};
  block_ = block;
  flags_ |= kHeapFlag;
  std::memcpy(Bytes(), buf, len);
}

void PostingList::Add(uint32_t doc, float weight) { Put(doc, weight, false); }

void PostingList::Set(uint32_t doc, float weight) { Put(doc, weight, true); }

// Shared by Add and Set; `replace` matters only for a live entry of the same document. A dead one
// takes the new weight either way.
void PostingList::Put(uint32_t doc, float weight, bool replace) {
  if (!OnHeap()) {
    if (size_ == 0) {
      one_ = PostingEntry{doc, weight};
      size_ = 1;
      return;
    }
    if ((one_.DocID & ~kTombstone) == doc) {
      if (one_.DocID & kTombstone) {
        one_ = PostingEntry{doc, weight};
        SetTombstones(0);
      } else if (replace) {
        one_.Score = weight;
      } else {
        one_.Score += weight;
      }
      return;
    }
    ToBlock();
  }
  uint8_t buf[2 * kMaxEntryBytes];
  // lastDoc is the last stored entry, dead or live, so a higher number can go at the end without a
  // search.
  if (size_ > 0 && doc > block_->lastDoc) {
    // Appending: the common case of ascending document numbers.
    uint32_t prev = block_->lastDoc, offset = block_->used;
    uint32_t len = EncodeEntry(buf, doc - prev, WeightCodes::Encode(weight), weight);
    Splice(offset, 0, buf, len);
    block_->lastDoc = doc;
    block_->most = std::max(block_->most, weight);
    // size_ is still the count before this entry, so the 65th gets the first slot. Inserts in the
    // middle add no slot, so the distance between slots can exceed 64 until a rebuild.
    if (size_ % kSkipEvery == 0) AddSkip(prev, offset);
    ++size_;
    return;
  }
  Place at = Find(doc);
  if (at.found) {
    float w = weight;
    if (at.code & kDeadCode) {
      // The entry stays stored, so size_ is unchanged and only the dead count falls. The code
      // written below has no tombstone bit, which revives it.
      SetTombstones(static_cast<uint32_t>(Tombstones() - 1));
    } else if (!replace) {
      w = WeightAt(at) + weight;
    }
    uint32_t len = EncodeEntry(buf, doc - at.prevDoc, WeightCodes::Encode(w), w);
    Splice(at.offset, at.len, buf, len);
    // Only ever raised here: after a lower weight is set, `most` remains an upper bound, not the
    // exact maximum.
    block_->most = std::max(block_->most, w);
    return;
  }
  // A new entry before `at`, whose gap then counts from the new one.
  uint32_t len = EncodeEntry(buf, doc - at.prevDoc, WeightCodes::Encode(weight), weight);
  uint32_t oldLen = 0;
  if (at.offset < block_->used) {
    // With 10 and 50 stored, adding 30 turns the gap of 40 into 20 and 20. The follower keeps its
    // code, tombstone bit included, so a dead one stays dead.
    len += EncodeEntry(buf + len, at.doc - doc, at.code, WeightAt(at));
    oldLen = at.len;
  } else {
    block_->lastDoc = doc;
  }
  Splice(at.offset, oldLen, buf, len);
  block_->most = std::max(block_->most, weight);
  ++size_;
}

bool PostingList::Remove(uint32_t doc) {
  // No live entry is left. This also covers the empty list, whose zeroed inline entry would
  // otherwise match document 0.
  if (Tombstones() >= size_) return false;
  if (!OnHeap()) {
    if (one_.DocID != doc) return false;  // absent, or already tombstoned
    one_.DocID |= kTombstone;
    SetTombstones(1);
    return true;
  }
  Place at = Find(doc);
  if (!at.found || (at.code & kDeadCode)) return false;
  // Counts back from the entry's end to its code byte. A two-byte gap gives length 3, or 7 with an
  // escaped weight, and the code is at offset 2 in both cases.
  uint32_t codeAt = at.offset + at.len - 1 - ((at.code & ~kDeadCode) == WeightCodes::kEscape ? sizeof(float) : 0);
  Bytes()[codeAt] |= kDeadCode;
  SetTombstones(static_cast<uint32_t>(Tombstones() + 1));
  // With 256 entries the 64th tombstone triggers this; with 300 it takes 75. The block may be
  // replaced here, so places and pointers into it are then stale.
  if (Tombstones() >= kCompactMinTombstones && 4 * Tombstones() >= size_) Compact();
  return true;
}

// Decodes everything into a vector before Release frees the source. One remaining entry goes back
// inline and none leaves an empty list; otherwise a block of exact size is built with evenly
// spaced slots.
void PostingList::Rebuild(bool keepDead) {
  std::vector<std::pair<PostingEntry, bool>> all;
  all.reserve(size_);
  if (!OnHeap()) {
    if (size_ == 1) all.emplace_back(PostingEntry{one_.DocID & ~kTombstone, one_.Score}, (one_.DocID & kTombstone) != 0);
  } else {
    const uint8_t* p = Bytes();
    const uint8_t* end = p + block_->used;
    uint32_t doc = 0;
    while (p < end) {
      doc += ReadVarint(p);
      const uint8_t code = *p++;
      const float w = ReadWeight(p, code);
      bool dead = (code & kDeadCode) != 0;
      if (keepDead || !dead) all.emplace_back(PostingEntry{doc, w}, dead);
    }
  }
  Release();
  size_ = 0;
  SetTombstones(0);
  if (all.size() == 1) {
    one_ = all[0].first;
    if (all[0].second) one_.DocID |= kTombstone;
    size_ = 1;
    SetTombstones(all[0].second ? 1 : 0);
    return;
  }
  if (all.empty()) return;
  std::vector<uint8_t> bytes(all.size() * kMaxEntryBytes);
  std::vector<Skip> skips;
  uint32_t used = 0, prev = 0, dead = 0;
  // Recomputed from the kept entries, so a bound left high by removals or lower weights tightens.
  float most = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& [e, isDead] = all[i];
    most = std::max(most, e.Score);
    // Taken before the entry is encoded, while `used` is its start and `prev` the document before
    // it.
    if (i > 0 && i % kSkipEvery == 0) skips.push_back(Skip{prev, used});
    uint8_t code = WeightCodes::Encode(e.Score);
    if (isDead) code |= kDeadCode;
    used += EncodeEntry(bytes.data() + used, e.DocID - prev, code, e.Score);
    prev = e.DocID;
    dead += isDead ? 1 : 0;
  }
  uint32_t cap = RoundUp(used) + static_cast<uint32_t>(skips.size() * sizeof(Skip));
  auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + cap));
  if (!block) throw std::bad_alloc();
  *block = Block{cap, used, prev, 0, most};
  block_ = block;
  flags_ |= kHeapFlag;
  std::memcpy(Bytes(), bytes.data(), used);
  for (const Skip& s : skips) *SkipAt(block_->skips++) = s;
  size_ = static_cast<uint32_t>(all.size());
  SetTombstones(dead);
}

// An inline list with a tombstone holds just that one dead entry, so it becomes empty without a
// rebuild.
void PostingList::Compact() {
  if (Tombstones() == 0) return;
  if (!OnHeap()) {
    size_ = 0;
    one_ = PostingEntry{};
    SetTombstones(0);
    return;
  }
  Rebuild(false);
}

void PostingList::Finalize() {
  // Rebuild already allocates without spare room, so nothing is left to trim afterwards.
  if (Tombstones() > 0) {
    Compact();
    return;
  }
  // Give back the room kept for growth: the skip slots move down to the
  // new end.
  if (!OnHeap()) return;
  size_t skipBytes = size_t{block_->skips} * sizeof(Skip);
  uint32_t cap = RoundUp(block_->used) + static_cast<uint32_t>(skipBytes);
  // Not worth a reallocation when fewer than 8 bytes would be gained.
  if (cap + 8 > block_->cap) return;
  uint8_t* base = Bytes();
  // Must come before the realloc, which cuts off the tail where the slots lie.
  std::memmove(base + cap - skipBytes, base + block_->cap - skipBytes, skipBytes);
  block_->cap = cap;
  // If shrinking fails, the old block stays valid, and the smaller capacity in its header matches
  // where the slots now are.
  if (auto* shrunk = static_cast<Block*>(std::realloc(block_, sizeof(Block) + cap))) block_ = shrunk;
}

std::pair<float, bool> PostingList::Get(uint32_t doc) const {
  if (!OnHeap()) {
    // A tombstoned inline entry has the top bit set in its number, so the plain comparison fails
    // for it. The size test keeps an empty list from matching document 0.
    if (size_ == 1 && one_.DocID == doc) return {one_.Score, true};
    return {0.0f, false};
  }
  Place at = Find(doc);
  if (at.found && !(at.code & kDeadCode)) return {WeightAt(at), true};
  return {0.0f, false};
}

// Requires i below StoredLen(): the loop has no check for the end of the block. Dead entries count
// and are returned with their stored weight.
PostingEntry PostingList::EntryAt(size_t i) const {
  if (!OnHeap()) return PostingEntry{one_.DocID & ~kTombstone, one_.Score};
  const uint8_t* p = Bytes();
  uint32_t doc = 0;
  for (size_t k = 0;; ++k) {
    doc += ReadVarint(p);
    const uint8_t code = *p++;
    const float w = ReadWeight(p, code);
    if (k == i) return PostingEntry{doc, w};
  }
}

bool PostingList::DeletedAt(size_t i) const {
  if (!OnHeap()) return (one_.DocID & kTombstone) != 0;
  const uint8_t* p = Bytes();
  for (size_t k = 0;; ++k) {
    ReadVarint(p);
    uint8_t code = *p++;
    if (k == i) return (code & kDeadCode) != 0;
    if ((code & ~kDeadCode) == WeightCodes::kEscape) p += sizeof(float);
  }
}

std::vector<uint32_t> PostingList::DocIDs() const {
  std::vector<uint32_t> out;
  // Len() leaves out tombstones, which is just the number of entries Iterate visits.
  out.reserve(Len());
  Iterate([&](uint32_t d, float) { out.push_back(d); });
  return out;
}

size_t PostingList::HeapBytes() const { return OnHeap() ? sizeof(Block) + block_->cap : 0; }

CompactInvertedIndex::CompactInvertedIndex(size_t termCapacity) : terms_(termCapacity) {}

// Relies on the string table numbering new terms in sequence: a number equal to the count of lists
// means a new term, which gets an empty list at that position.
uint32_t CompactInvertedIndex::FindOrCreate(std::string_view term, bool shared) {
  uint32_t n = shared ? terms_.InternShared(term) : terms_.Intern(term);
  if (n == postings_.size()) postings_.grow(n + 1);
  return n;
}

// The returned number can be kept by the caller and given to RemoveDoc later, which then touches
// only those lists.
uint32_t CompactInvertedIndex::AddAndGetIndex(std::string_view term, uint32_t doc, float weight, bool shared) {
  uint32_t n = FindOrCreate(term, shared);
  postings_[n].Add(doc, weight);
  return n;
}

uint32_t CompactInvertedIndex::SetAndGetIndex(std::string_view term, uint32_t doc, float weight, bool shared) {
  uint32_t n = FindOrCreate(term, shared);
  postings_[n].Set(doc, weight);
  return n;
}

uint32_t CompactInvertedIndex::AddUnsorted(std::string_view term, uint32_t doc, float weight, bool shared) {
  uint32_t n = FindOrCreate(term, shared);
  postings_[n].AddUnsorted(doc, weight);
  return n;
}

// An unknown term is ignored and not created. A term whose last document goes keeps its number and
// its list.
void CompactInvertedIndex::Remove(std::string_view term, uint32_t doc) {
  uint32_t n;
  if (terms_.Find(term, n)) postings_[n].Remove(doc);
}

// Searches the list of every term, so the cost grows with the vocabulary and not with the
// document's own terms.
void CompactInvertedIndex::RemoveDocFromAll(uint32_t doc) {
  for (size_t n = 0; n < postings_.size(); ++n) postings_[n].Remove(doc);
}

const PostingList* CompactInvertedIndex::GetPostingList(std::string_view term) const {
  uint32_t n;
  return terms_.Find(term, n) ? &postings_[n] : nullptr;
}

std::pair<uint32_t, bool> CompactInvertedIndex::GetTermIndex(std::string_view term) const {
  uint32_t n;
  if (terms_.Find(term, n)) return {n, true};
  // The 0 is only a filler; callers must test the flag before using the number.
  return {0, false};
}

void CompactInvertedIndex::FinalizeAll() {
  for (size_t n = 0; n < postings_.size(); ++n) postings_[n].Finalize();
}

// Counts the list objects by capacity, as reserved places take memory too, and then adds each
// list's block; inline lists add nothing more.
size_t CompactInvertedIndex::HeapBytes() const {
  size_t bytes = terms_.HeapBytes() + postings_.capacity() * sizeof(PostingList);
  for (size_t n = 0; n < postings_.size(); ++n) bytes += postings_[n].HeapBytes();
  return bytes;
}

}  // namespace halcyra::search
