#include "search/storage/sorted_names.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace halcyra::search {

namespace {

// The longest name an entry holds; longer ones stay in the tail.
constexpr size_t kEntryMax = 255;
// The tail is sorted in once it holds more than kSmallTail names and more
// than 1/kTailShare of the entries: a walk reads a tail name whole.
constexpr size_t kSmallTail = 64;
constexpr size_t kTailShare = 32;
// Entries a block.
constexpr size_t kBlockEntries = 64;

int64_t SimilarityBound(int64_t a, int64_t b) { return (2 * std::max(a, b) - 1) / 5; }

// A column of the programme: the vertical deltas (positive in pv, negative
// in mv, one bit a row of the longer term) and a lower bound of every row of
// the column, which no ending of the name can bring down. Row 0 is the
// column's depth (the name's bytes so far) and each row adds its delta.
struct Column {
  uint64_t pv, mv;
  int floor;
};


}  // namespace

NearText::LengthBounds NearText::BoundsFor(int64_t length, int64_t m, int64_t mp) {
  LengthBounds b;
  if (m > 2) {
    const int64_t bound = SimilarityBound(length, m);
    if (std::abs(length - m) <= bound) b.text = static_cast<int16_t>(bound);
  }
  if (mp > m && mp > 2) {
    const int64_t bound = SimilarityBound(length, mp);
    if (std::abs(length - mp) <= bound) b.second = static_cast<int16_t>(bound);
  }
  b.most = std::max(b.text, b.second);
  return b;
}

namespace {

using Bounds = NearText::LengthBounds;

// Reads the entry at `at` into `name` (which holds the entry before it)
// and `id`; returns where the next entry starts.
const uint8_t* ReadEntry(const uint8_t* at, std::string& name, uint32_t& id) {
  const size_t shared = at[0], rest = at[1];
  name.resize(shared);
  name.append(reinterpret_cast<const char*>(at + 2), rest);
  at += 2 + rest;
  std::memcpy(&id, at, sizeof(id));
  return at + sizeof(id);
}

class Walk {
 public:
  Walk(std::string_view pattern, const uint64_t* peq, uint64_t mask, uint64_t extension, size_t m,
       const Bounds* bounds, const int16_t* mosts)
      : pattern_(pattern),
        peq_(peq),
        mask_(mask),
        extension_(extension),
        m_(m),
        mp_(pattern.size()),
        bounds_(bounds),
        mosts_(mosts) {}

  // The column after one more byte at `depth` (the bytes before it). No
  // row of a column lies below its depth (row 0) less its negative deltas;
  // the floor never falls from one column to the next.
  // `most`: the bound that matters now; a floor that cannot exceed it (at
  // a depth of at most `most`) is carried on without being worked out.
  [[gnu::always_inline]] Column Next(const Column& c, unsigned char byte, int depth, int most) const {
    Column n{c.pv, c.mv, c.floor};
    Step(n.pv, n.mv, byte);
    n.pv &= mask_;
    n.mv &= mask_;
    const int d = depth + 1;
    if (d > most) n.floor = std::max(c.floor, d - __builtin_popcountll(n.mv));
    return n;
  }
  // One more byte: the deltas of the next column (bits above the
  // pattern's rows unmasked).
  [[gnu::always_inline]] void Step(uint64_t& pv, uint64_t& mv, unsigned char byte) const {
    const uint64_t eq = peq_[byte];
    const uint64_t xv = eq | mv;
    const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    const uint64_t ph = mv | ~(xh | pv);
    const uint64_t mh = pv & xh;
    const uint64_t phs = (ph << 1) | 1;
    pv = (mh << 1) | ~(xv | phs);
    mv = phs & xv;
  }
  Column Start() const { return Column{mask_, 0, 0}; }

  // After the last column of a name: whether it lies within a bound, and
  // its distance to the text.
  [[gnu::always_inline]] bool Within(const Column& c, size_t length, const Bounds& b, int& dq) const {
    const int dp = static_cast<int>(length) + __builtin_popcountll(c.pv) - __builtin_popcountll(c.mv);
    dq = dp - __builtin_popcountll(c.pv & extension_) + __builtin_popcountll(c.mv & extension_);
    return (b.text >= 0 && dq <= b.text) || (b.second >= 0 && dp <= b.second);
  }

  // A name of the tail, read whole.
  [[gnu::always_inline]] void One(std::string_view x, uint32_t id, std::vector<NearName>& out) const {
    const auto length = static_cast<int64_t>(x.size());
    size_t pm = 0;
    while (pm < m_ && pm < x.size() && x[pm] == pattern_[pm]) ++pm;
    if (pm == m_) {
      out.push_back({id, static_cast<int>(length - static_cast<int64_t>(m_))});
      return;
    }
    const Bounds b = NearText::BoundsFor(length, static_cast<int64_t>(m_), static_cast<int64_t>(mp_));
    if (b.most < 0 || x.empty()) return;
    Column c = Start();
    for (size_t i = 0; i < x.size(); ++i) {
      c = Next(c, static_cast<unsigned char>(x[i]), static_cast<int>(i), b.most);
      if (c.floor > b.most) return;
    }
    int dq;
    if (Within(c, x.size(), b, dq)) out.push_back({id, dq});
  }

  [[gnu::always_inline]] void Entries(const uint8_t* at, const uint8_t* const end, std::vector<NearName>& out) const {
    // The current name, and a column for each of its first `valid` bytes
    // (column i after i bytes), kept as three arrays. Bits above the
    // pattern's rows may hold anything: nothing below them depends on
    // them, and they are masked off wherever deltas are counted.
    char name[kEntryMax + 32];
    uint64_t pvs[kEntryMax + 1], mvs[kEntryMax + 1];
    int floors[kEntryMax + 1];
    pvs[0] = mask_;
    mvs[0] = 0;
    floors[0] = 0;
    size_t valid = 0, pm = 0;
    while (at < end) {
      const size_t shared = at[0], rest = at[1];
      const uint8_t* const bytes = at + 2;
      // In steps of 16 bytes: the entries are followed by padding.
      std::memcpy(name + shared, bytes, 16);
      if (rest > 16) [[unlikely]]
        for (size_t i = 16; i < rest; i += 16) std::memcpy(name + shared + i, bytes + i, 16);
      const uint8_t* const idAt = bytes + rest;
      at = idAt + sizeof(uint32_t);
      auto id = [idAt] {
        uint32_t n;
        std::memcpy(&n, idAt, sizeof(n));
        return n;
      };
      const size_t length = shared + rest;
      if (valid > shared) valid = shared;
      // The bytes the name shares with the text: below `shared` they are
      // the previous name's, which stopped matching at pm (or matched the
      // whole text) unless pm reached that shared start.
      if (pm >= shared) {
        pm = shared;
        while (pm < m_ && pm < length && name[pm] == pattern_[pm]) ++pm;
      }
      if (pm == m_) {
        out.push_back({id(), static_cast<int>(length - m_)});
        continue;
      }
      // A bound of -1 (the length rules both terms out) is below any floor.
      const int most = mosts_[length];
      if (floors[valid] > most) continue;
      uint64_t pv = pvs[valid], mv = mvs[valid];
      int floor = floors[valid];
      while (valid < length) {
        Step(pv, mv, static_cast<unsigned char>(name[valid]));
        ++valid;
        floor = std::max(floor, static_cast<int>(valid) - __builtin_popcountll(mv & mask_));
        pvs[valid] = pv;
        mvs[valid] = mv;
        floors[valid] = floor;
        if (floor > most) break;
      }
      int dq;
      if (floor <= most && Within(Column{pv & mask_, mv & mask_, floor}, length, bounds_[length], dq))
        out.push_back({id(), dq});
    }
  }

 private:
  std::string_view pattern_;
  const uint64_t* peq_;
  uint64_t mask_, extension_;
  size_t m_, mp_;
  const Bounds* bounds_;
  const int16_t* mosts_;
};

// The entries in [at, end) and the names of `tail` (none when null).
void Find(const Walk& w, const uint8_t* at, const uint8_t* end, const std::vector<uint32_t>* tail,
          const StringTable& names, std::vector<NearName>& out) {
  w.Entries(at, end, out);
  if (tail)
    for (uint32_t id : *tail) w.One(names.View(id), id, out);
}
[[gnu::target("popcnt")]] void FindPopcnt(const Walk& w, const uint8_t* at, const uint8_t* end,
                                          const std::vector<uint32_t>* tail, const StringTable& names,
                                          std::vector<NearName>& out) {
  w.Entries(at, end, out);
  if (tail)
    for (uint32_t id : *tail) w.One(names.View(id), id, out);
}
bool HasPopcnt() {
  static const bool popcnt = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return popcnt;
}

}  // namespace

bool NearText::Usable(std::string_view text, std::string_view second) {
  if (text.empty() || text.size() > 64) return false;
  return second.empty() || (second.size() > text.size() && second.size() <= 64 && second.starts_with(text));
}

NearText::NearText(std::string_view text, std::string_view second)
    : pattern_(second.empty() ? text : second), m_(text.size()) {
  const size_t mp = pattern_.size();
  for (size_t i = 0; i < mp; ++i) peq_[static_cast<unsigned char>(pattern_[i])] |= uint64_t{1} << i;
  mask_ = mp == 64 ? ~uint64_t{0} : (uint64_t{1} << mp) - 1;
  extension_ = mask_ & ~(m_ == 64 ? ~uint64_t{0} : (uint64_t{1} << m_) - 1);
  // A name longer than 5/3 of a term is farther from it than its bound.
  const auto longest = std::min<int64_t>(static_cast<int64_t>(kEntryMax), static_cast<int64_t>(5 * mp / 3 + 1));
  std::fill(std::begin(mosts_), std::end(mosts_), int16_t{-1});
  for (int64_t length = 0; length <= longest; ++length) {
    bounds_[length] = BoundsFor(length, static_cast<int64_t>(m_), static_cast<int64_t>(mp));
    mosts_[length] = bounds_[length].most;
  }
}

void SortedNames::MaybeSort(const StringTable& names) {
  if (tail_.size() > kSmallTail && tail_.size() > count_ / kTailShare) Sort(names);
}

void SortedNames::Sort(const StringTable& names) {
  // The tail sorted, without repeats, then merged with the entries (which
  // are in order already); a name in both is kept once.
  std::vector<uint32_t> fresh, keep;
  for (uint32_t id : tail_) (names.Length(id) > kEntryMax ? keep : fresh).push_back(id);
  auto less = [&](uint32_t a, uint32_t b) { return names.View(a) < names.View(b); };
  std::sort(fresh.begin(), fresh.end(), less);
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());

  std::vector<uint8_t> merged;
  std::vector<uint32_t> restarts;
  merged.reserve(bytes_.size() + fresh.size() * 16);
  size_t count = 0;
  std::string prev, cur;
  auto put = [&](std::string_view s, uint32_t id) {
    if (count % kBlockEntries == 0) {
      restarts.push_back(static_cast<uint32_t>(merged.size()));
      prev.clear();
    }
    size_t shared = 0;
    const size_t most = std::min(prev.size(), s.size());
    while (shared < most && prev[shared] == s[shared]) ++shared;
    merged.push_back(static_cast<uint8_t>(shared));
    merged.push_back(static_cast<uint8_t>(s.size() - shared));
    merged.insert(merged.end(), s.begin() + static_cast<ptrdiff_t>(shared), s.end());
    uint8_t raw[sizeof(id)];
    std::memcpy(raw, &id, sizeof(id));
    merged.insert(merged.end(), raw, raw + sizeof(id));
    prev.assign(s);
    ++count;
  };
  const uint8_t* at = bytes_.data();
  const uint8_t* const end = at + (bytes_.empty() ? 0 : bytes_.size() - kPadding);
  size_t next = 0;
  while (at < end) {
    uint32_t id;
    at = ReadEntry(at, cur, id);
    while (next < fresh.size() && names.View(fresh[next]) < cur) {
      put(names.View(fresh[next]), fresh[next]);
      ++next;
    }
    if (next < fresh.size() && names.View(fresh[next]) == cur) ++next;
    put(cur, id);
  }
  for (; next < fresh.size(); ++next) put(names.View(fresh[next]), fresh[next]);
  merged.resize(merged.size() + kPadding, 0);
  merged.shrink_to_fit();
  restarts.shrink_to_fit();
  bytes_ = std::move(merged);
  restarts_ = std::move(restarts);
  count_ = count;
  keep.shrink_to_fit();
  tail_ = std::move(keep);
}

void SortedNames::FindNear(const NearText& text, const StringTable& names, std::vector<NearName>& out, size_t first,
                           size_t last) const {
  last = std::min(last, Blocks());
  if (first >= last) return;
  const Walk w(text.pattern_, text.peq_, text.mask_, text.extension_, text.m_, text.bounds_, text.mosts_);
  const size_t used = bytes_.empty() ? 0 : bytes_.size() - kPadding;
  auto offset = [&](size_t block) { return block < restarts_.size() ? restarts_[block] : used; };
  const uint8_t* at = bytes_.data() + offset(first);
  const uint8_t* end = bytes_.data() + offset(last);
  const std::vector<uint32_t>* tail = last > restarts_.size() ? &tail_ : nullptr;
  if (HasPopcnt()) {
    FindPopcnt(w, at, end, tail, names, out);
  } else {
    Find(w, at, end, tail, names, out);
  }
}

void SortedNames::FindStarting(std::string_view text, const StringTable& names, std::vector<NearName>& out) const {
  const auto distance = [&](size_t length) { return static_cast<int>(length - text.size()); };
  if (!restarts_.empty()) {
    // A block's first entry holds its whole name. The names that start
    // with the text are the first at or after it, in a row: from the last
    // block whose first name lies before the text.
    auto firstName = [&](size_t block) {
      const uint8_t* at = bytes_.data() + restarts_[block];
      return std::string_view(reinterpret_cast<const char*>(at + 2), at[1]);
    };
    size_t lo = 0, hi = restarts_.size();
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      if (firstName(mid) < text) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    const uint8_t* at = bytes_.data() + restarts_[lo];
    const uint8_t* const end = bytes_.data() + bytes_.size() - kPadding;
    std::string name;
    while (at < end) {
      uint32_t id;
      at = ReadEntry(at, name, id);
      if (name.starts_with(text)) {
        out.push_back({id, distance(name.size())});
      } else if (std::string_view(name) > text) {
        break;
      }
    }
  }
  for (uint32_t id : tail_) {
    const std::string_view x = names.View(id);
    if (x.starts_with(text)) out.push_back({id, distance(x.size())});
  }
}

}  // namespace halcyra::search
