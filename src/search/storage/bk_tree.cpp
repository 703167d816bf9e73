/*
 * Measures edit distance between byte strings in two ways and uses it to arrange terms in a tree
 * that can be searched by closeness. The free functions settle cheap cases first, then fill a
 * two-row table held in a per-thread buffer. DistanceMatcher turns one text into bit masks and
 * scores another string a column at a time, going back to the table when the masks cannot serve.
 * Tree insertion and search each build one matcher and let its exact distances choose the edges.
 */
#include "search/storage/bk_tree.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace halcyra::search {

namespace {

constexpr size_t kFreshRow = 512;
// Counts the entries of both rows together: a longer text of 2047 bytes needs 2 * 2048 = 4096 and
// its buffer is kept, while one of 2048 bytes needs 4098 and its buffer is freed.
constexpr size_t kMaxPooledRow = 4096;

// The rows of the distance programme, reused on each thread.
struct RowPool {
  std::vector<std::unique_ptr<std::vector<int>>> free;
};
thread_local RowPool t_rows;

// A pooled buffer still holds the numbers of an earlier call, so the caller must write each cell
// before reading it.
std::unique_ptr<std::vector<int>> TakeRow(size_t need) {
  std::unique_ptr<std::vector<int>> row;
  if (!t_rows.free.empty()) {
    row = std::move(t_rows.free.back());
    t_rows.free.pop_back();
  } else {
    row = std::make_unique<std::vector<int>>(kFreshRow);
  }
  if (row->size() < need) *row = std::vector<int>(need);
  return row;
}

void GiveRow(std::unique_ptr<std::vector<int>> row) {
  if (row->size() <= kMaxPooledRow) t_rows.free.push_back(std::move(row));
}

// The dynamic programme; with bound >= 0 it stops once a row exceeds it.
int Distance(std::string_view a, std::string_view b, int bound) {
  std::string_view longer = a.size() >= b.size() ? a : b;
  std::string_view shorter = a.size() >= b.size() ? b : a;
  size_t width = longer.size() + 1;
  auto row = TakeRow(2 * width);
  int* prev = row->data();
  int* cur = prev + width;
  for (size_t j = 0; j < width; ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= shorter.size(); ++i) {
    cur[0] = static_cast<int>(i);
    int rowMin = cur[0];
    for (size_t j = 1; j < width; ++j) {
      int cost = shorter[i - 1] == longer[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      rowMin = std::min(rowMin, cur[j]);
    }
    // Costs are never negative, so no later row can have a smaller minimum than this one, and the
    // final distance must exceed the bound too.
    if (bound >= 0 && rowMin > bound) {
      GiveRow(std::move(row));
      return bound + 1;
    }
    std::swap(prev, cur);
  }
  int d = prev[longer.size()];
  GiveRow(std::move(row));
  return d;
}

}  // namespace

int levenshteinDistance(std::string_view a, std::string_view b) {
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  if (a == b) return 0;
  return Distance(a, b, -1);
}

int levenshteinBounded(std::string_view a, std::string_view b, int bound) {
  if (a == b) return 0;
  auto diff = static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size());
  // One edit changes the length by at most one, so 3 bytes against 8 with bound 4 gives 5 without
  // filling the table.
  if (std::abs(diff) > bound) return bound + 1;
  if (a.empty() || b.empty()) return static_cast<int>(std::max(a.size(), b.size()));
  int d = Distance(a, b, bound);
  // The last row can have a minimum within the bound while its final cell lies above it, so the
  // result is capped here as well.
  return d > bound ? bound + 1 : d;
}

double fuzzySimilarity(std::string_view a, std::string_view b) {
  if (a == b) return 1.0;
  size_t L = std::max(a.size(), b.size());
  if (L == 0) return 0;
  // The largest d for which 5d < 2L, that is 1 - d/L > 0.6, in whole numbers. For L = 10 it is 19
  // / 5 = 3, scoring 0.7; d = 4 would give exactly 0.6 and counts as 0.
  int bound = static_cast<int>((2 * L - 1) / 5);
  int d = levenshteinBounded(a, b, bound);
  if (d > bound) return 0;
  return 1.0 - static_cast<double>(d) / static_cast<double>(L);
}

DistanceMatcher::DistanceMatcher(std::string_view text) : text_(text), parallel_(!text.empty() && text.size() <= 64) {
  if (!parallel_) return;
  for (size_t i = 0; i < text.size(); ++i) peq_[static_cast<unsigned char>(text[i])] |= uint64_t{1} << i;
}

namespace {

// One column of the bit-parallel programme: moves the vertical deltas of the
// column (positive in pv, negative in mv) on by the text's matches `eq` of
// the next byte, and returns the horizontal deltas (positive, negative) of
// the new column before they are shifted.
inline std::pair<uint64_t, uint64_t> NextColumn(uint64_t eq, uint64_t& pv, uint64_t& mv) {
  const uint64_t xv = eq | mv;
  // The addition carries a match through a run of positive deltas, and the xor picks out the bits
  // that changed. Carries and left shifts only move upwards, so bits above the text's length never
  // disturb those below.
  const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
  const uint64_t ph = mv | ~(xh | pv);
  const uint64_t mh = pv & xh;
  const uint64_t phShifted = (ph << 1) | 1;  // the first row grows by one per column
  pv = (mh << 1) | ~(xv | phShifted);
  mv = phShifted & xv;
  return {ph, mh};
}

}  // namespace

int DistanceMatcher::Distance(std::string_view other) const {
  if (!parallel_ || other.empty()) return levenshteinDistance(text_, other);
  // Column by column of the programme over `other`; the score follows the
  // last row.
  const uint64_t last = uint64_t{1} << (text_.size() - 1);
  // The starting column rises by one per row, hence all ones and a score of the text's length. For
  // "ab" against "b" the score starts at 2, the single column has the last bit set in mh, and the
  // result is 1.
  uint64_t pv = ~uint64_t{0}, mv = 0;
  int score = static_cast<int>(text_.size());
  for (char ch : other) {
    const auto [ph, mh] = NextColumn(peq_[static_cast<unsigned char>(ch)], pv, mv);
    if (ph & last) ++score;
    else if (mh & last) --score;
  }
  return score;
}

// A row of the table depends only on the rows above it, so row `row` of the full text already
// gives the distance for that prefix.
std::pair<int, int> DistanceMatcher::DistancesThrough(std::string_view other, size_t row) const {
  if (!parallel_ || other.empty()) return {levenshteinDistance(text_.substr(0, row), other), Distance(other)};
  // As Distance, following row `row` of the programme beside the last.
  const uint64_t last = uint64_t{1} << (text_.size() - 1), mid = uint64_t{1} << (row - 1);
  uint64_t pv = ~uint64_t{0}, mv = 0;
  int score = static_cast<int>(text_.size()), scoreMid = static_cast<int>(row);
  for (char ch : other) {
    const auto [ph, mh] = NextColumn(peq_[static_cast<unsigned char>(ch)], pv, mv);
    score += static_cast<int>((ph & last) != 0) - static_cast<int>((mh & last) != 0);
    scoreMid += static_cast<int>((ph & mid) != 0) - static_cast<int>((mh & mid) != 0);
  }
  return {scoreMid, score};
}

double DistanceMatcher::Similarity(std::string_view other) const {
  if (text_ == other) return 1.0;
  size_t L = std::max(text_.size(), other.size());
  if (L == 0) return 0;
  auto bound = static_cast<int64_t>((2 * L - 1) / 5);
  auto diff = static_cast<int64_t>(text_.size()) - static_cast<int64_t>(other.size());
  if (std::abs(diff) > bound) return 0;
  if (text_.empty() || other.empty()) return 0;  // the distance is L, above the bound
  int d = Distance(other);
  if (d > bound) return 0;
  return 1.0 - static_cast<double>(d) / static_cast<double>(L);
}

// Follows the edge equal to the term's distance from each node until there is none, and hangs the
// new node there. A repeated term ends up below an edge of distance 0.
void bkTree::Insert(std::string_view term) {
  if (term.empty()) return;
  if (nodes_.empty()) {
    nodes_.push_back(Node{term.data(), static_cast<uint32_t>(term.size())});
    return;
  }
  // The bit-parallel distance, built once for the walk down.
  const DistanceMatcher matcher(term);
  uint32_t at = 0;
  for (;;) {
    auto k = static_cast<uint32_t>(matcher.Distance(nodes_[at].term()));
    uint32_t child = nodes_[at].firstChild;
    while (child != kNone && nodes_[child].distance != k) child = nodes_[child].nextSibling;
    if (child == kNone) {
      auto fresh = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{term.data(), static_cast<uint32_t>(term.size()), kNone, nodes_[at].firstChild, k});
      // Indexed afresh because push_back may have moved the nodes. The new child heads the list,
      // its nextSibling already naming the former first child.
      nodes_[at].firstChild = fresh;
      return;
    }
    at = child;
  }
}

std::vector<std::string_view> bkTree::Nearby(std::string_view query, int bound) const {
  std::vector<std::string_view> out;
  if (nodes_.empty() || query.empty()) return out;
  out.reserve(16);
  DistanceMatcher matcher(query);
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    uint32_t at = stack.back();
    stack.pop_back();
    const Node& n = nodes_[at];
    int d = matcher.Distance(n.term());
    if (d <= bound) out.push_back(n.term());
    for (uint32_t c = n.firstChild; c != kNone; c = nodes_[c].nextSibling) {
      auto k = static_cast<int>(nodes_[c].distance);
      // Each term below child c is exactly k from this node, so by the triangle inequality it is
      // at least |d - k| from the query. With d = 4 and bound = 1, only edges 3 to 5 can lead to a
      // result.
      if (k >= d - bound && k <= d + bound) stack.push_back(c);
    }
  }
  return out;
}

size_t bkTree::HeapBytes() const { return nodes_.capacity() * sizeof(Node); }

bkTree buildBKTreeBalanced(const std::vector<std::string_view>& terms) {
  bkTree tree;
  if (terms.empty()) return tree;
  tree.Reserve(terms.size());
  // Five terms give terms[2] as the root, then 0, 1, 3 and 4. Should the middle term be empty,
  // Insert skips it and the first non-empty term in list order becomes the root.
  size_t mid = terms.size() / 2;
  tree.Insert(terms[mid]);
  for (size_t i = 0; i < terms.size(); ++i)
    if (i != mid) tree.Insert(terms[i]);
  return tree;
}

}  // namespace halcyra::search
