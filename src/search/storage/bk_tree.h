// Edit distances over bytes (not characters) and the BK tree (a metric tree
// under edit distance) that a shard keeps over its lower-cased names and
// kinds. The distance functions keep nothing between calls and reuse their
// rows from a per-thread pool (rows of at most 4096 entries are kept); safe
// from many threads. bkTree has no lock: the shard's lock guards it.
#pragma once

#include <cstdint>
#include <string>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::search {

int levenshteinDistance(std::string_view a, std::string_view b);
// The distance when it is at most `bound`, otherwise bound + 1; stops as
// soon as a whole row exceeds the bound.
int levenshteinBounded(std::string_view a, std::string_view b, int bound);
// 1.0 for equal strings; 1 - d/L when that exceeds 0.6 (L the longer
// length, d the distance); otherwise 0.
double fuzzySimilarity(std::string_view a, std::string_view b);

// One text compared with many others: the same distances and similarities
// as the functions above, by the bit-parallel form of the programme (one
// machine word per byte of the other text) while the text is at most 64
// bytes, else by the programme itself. Holds a view of the text.
class DistanceMatcher {
 public:
  explicit DistanceMatcher(std::string_view text);
  std::string_view Text() const { return text_; }
  // levenshteinDistance(text, other).
  int Distance(std::string_view other) const;
  // fuzzySimilarity(text, other).
  double Similarity(std::string_view other) const;
  // levenshteinDistance(text's first `row` bytes, other) and Distance(other)
  // in one pass. REQUIRES: 0 < row <= text's length.
  std::pair<int, int> DistancesThrough(std::string_view other, size_t row) const;

 private:
  std::string_view text_;
  bool parallel_ = false;
  uint64_t peq_[256] = {};
};

// Holds views of its terms: the owner keeps the bytes alive for the tree's
// lifetime (the shard's name and kind tables never drop a string).
class bkTree {
 public:
  // An empty term is ignored; duplicates are not looked for.
  void Insert(std::string_view term);
  // Every term within `bound` of the query, in walk order.
  std::vector<std::string_view> Nearby(std::string_view query, int bound) const;
  void Reserve(size_t n) { nodes_.reserve(n); }
  bool Empty() const { return nodes_.empty(); }
  size_t Size() const { return nodes_.size(); }
  // The root's term; empty for an empty tree.
  std::string_view Root() const { return nodes_.empty() ? std::string_view() : nodes_[0].term(); }
  size_t HeapBytes() const;

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  // A node's children form a list through nextSibling, each child with the
  // distance of its edge: no allocation per node.
#pragma pack(push, 4)
  struct Node {
    const char* bytes = nullptr;
    uint32_t length = 0;
    uint32_t firstChild = kNone;
    uint32_t nextSibling = kNone;
    uint32_t distance = 0;  // of the edge from the parent
    std::string_view term() const { return std::string_view(bytes, length); }
  };
#pragma pack(pop)
  std::vector<Node> nodes_;
};

// A tree with the element at size/2 as its root and the others inserted in
// list order.
bkTree buildBKTreeBalanced(const std::vector<std::string_view>& terms);

}  // namespace halcyra::search
