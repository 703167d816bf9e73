// MemoryIndex: one shard of the search index. Its data (IndexData) holds the
// compact documents, the string pools, the inverted index, the name, kind and
// type tables, two BK trees (lower-cased names and kinds) and each document's
// indexing generation; it is reachable from one pointer so that bulk loads and
// compaction can replace it whole.
//
// Document numbers are the IDs pool numbers, dense within one data, so the
// per-document tables are arrays. A re-indexed identifier gets its old number
// back; pools, terms, names and kinds only grow until the data is rebuilt.
//
// Thread safety: every method may be called from many threads. Changes hold
// the shard's write lock from their first read to their last write; lookups
// and the gathering of search candidates hold the read lock (a search cut
// into parts holds it on its own thread while the parts gather on others);
// rebuilding the hits and the eviction callback run with no lock. Lock order: the shard's lock
// before its warm tier's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "common/error.h"
#include "common/shared_mutex.h"
#include "common/time.h"
#include "search/storage/bk_tree.h"
#include "search/storage/compact_types.h"
#include "search/storage/doc_array.h"
#include "search/storage/intern_pool.h"
#include "search/storage/posting_list.h"
#include "search/storage/sorted_names.h"
#include "search/storage/string_table.h"
#include "search/storage/warm_tier.h"

namespace halcyra::search {

// The query a search answers.
struct SearchQuery {
  std::string Text;
  std::string Cluster;
  std::vector<std::string> Clusters;
  std::vector<std::string> Namespaces;
  std::vector<std::string> Kinds;
  std::optional<std::map<std::string, std::string>> Labels;   // carried, not consulted
  std::optional<std::map<std::string, std::string>> Filters;  // only allows a search without text
  int Limit = 0;
  int Offset = 0;
};

// Drops `offset` leading hits (everything when offset is at least the
// length) and keeps at most `limit`; values of 0 or less are ignored.
template <class T>
void ApplyPage(std::vector<T>& v, int offset, int limit) {
  if (offset > 0) {
    if (static_cast<size_t>(offset) >= v.size()) {
      v.clear();
      return;
    }
    v.erase(v.begin(), v.begin() + offset);
  }
  if (limit > 0 && static_cast<size_t>(limit) < v.size()) v.resize(static_cast<size_t>(limit));
}

struct IndexStats {
  int TotalDocuments = 0;
  int64_t IndexSize = 0;
  Time LastUpdated;
  std::vector<std::string> Clusters;
};

using EvictionCallback = std::function<void(const std::vector<SearchableResource>&)>;

// A set of document numbers in one word: up to two numbers inline, up to 32
// in a small unsorted block, hashed once larger. Most name sets hold one.
class DocSet {
 public:
  DocSet() = default;
  DocSet(DocSet&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  DocSet& operator=(DocSet&& o) noexcept {
    if (this != &o) {
      Release();
      word_ = std::exchange(o.word_, 0);
    }
    return *this;
  }
  ~DocSet() { Release(); }
  void Insert(uint32_t d);
  void Erase(uint32_t d);
  bool Empty() const { return word_ == 0; }
  size_t Size() const;
  template <class F>
  void ForEach(F&& f) const {
    if (word_ == 0) return;
    if (word_ & kInline) {
      f(InlineA() - 1);
      if (InlineB() != 0) f(InlineB() - 1);
    } else if (word_ & kHashed) {
      for (uint32_t d : *AsHashed()) f(d);
    } else {
      const Block* b = AsBlock();
      for (uint32_t i = 0; i < b->size; ++i) f(b->docs()[i]);
    }
  }
  size_t HeapBytes() const;

 private:
  static constexpr uint64_t kInline = 1;  // two numbers + 1 (0: none) in bits 1-31 and 32-63
  static constexpr uint64_t kHashed = 2;  // a pointer to a hashed set
  static constexpr uint32_t kBlockMax = 32;
  struct Block {
    uint32_t size, cap;
    uint32_t* docs() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* docs() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  };
  using Hashed = boost::unordered_flat_set<uint32_t>;
  uint32_t InlineA() const { return static_cast<uint32_t>(word_ >> 1) & 0x7FFFFFFFu; }
  uint32_t InlineB() const { return static_cast<uint32_t>(word_ >> 32); }
  void SetInline(uint32_t a, uint32_t b) {
    word_ = a == 0 ? 0 : kInline | (uint64_t{a} << 1) | (uint64_t{b} << 32);
  }
  Block* AsBlock() const { return reinterpret_cast<Block*>(word_); }
  Hashed* AsHashed() const { return reinterpret_cast<Hashed*>(word_ & ~kHashed); }
  void Release();
  uint64_t word_ = 0;
};

// A document's term numbers, ascending, as varint gaps in one block (its
// count first): about two bytes a term where a plain list takes four.
class TermList {
 public:
  // Keeps the numbers, sorted; `terms` is left sorted.
  void Assign(std::vector<uint32_t>& terms);
  bool Empty() const { return !bytes_; }
  void Clear() { bytes_.reset(); }
  template <class F>
  void ForEach(F&& f) const {
    if (!bytes_) return;
    const uint8_t* p = bytes_.get();
    uint32_t count = Next(p), term = 0;
    for (uint32_t i = 0; i < count; ++i) f(term += Next(p));
  }
  std::vector<uint32_t> Numbers() const {
    std::vector<uint32_t> out;
    ForEach([&](uint32_t t) { out.push_back(t); });
    return out;
  }
  size_t HeapBytes() const;

 private:
  static uint32_t Next(const uint8_t*& p) {
    uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = *p++;
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  std::unique_ptr<uint8_t[]> bytes_;
};

struct typeKey {
  uint32_t cluster = 0, group = 0, version = 0;
  std::string kind;  // plural resource name
  friend bool operator==(const typeKey&, const typeKey&) = default;
};
struct typeKeyHash {
  size_t operator()(const typeKey& k) const;
};

inline constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

struct IndexData {
  // The run length of the per-document arrays (DocArray::Run).
  static constexpr size_t kRun = DocArray<uint8_t>::kRun;
  explicit IndexData(size_t expected);
  IndexData(const IndexData&) = delete;
  IndexData& operator=(const IndexData&) = delete;

  // Per document number; a number is held when accessTimes[n] != 0.
  DocArray<CompactResource> compactDocs;
  DocArray<int64_t> accessTimes;
  DocArray<TermList> docTerms;
  // Per document: its name's byte lengths as stored and lower-cased (each
  // at most 0xFFFF), the first 4 bytes of the lower-cased name (zeros past
  // its end), the set of its byte pairs hashed to 64 bits (NameBrief::Pairs)
  // and the classes of its bytes (of 64, NameBrief::Class) that it holds at
  // least once and at least twice, from which the search bounds a
  // candidate's name scores before it reads the name. Aligned so that a
  // brief read at random takes one cache line.
  struct alignas(32) NameBrief {
    uint16_t stored = 0, lower = 0;
    char head[4] = {};
    uint64_t pairs = 0;
    uint64_t chars = 0, chars2 = 0;
    // A byte's class: one each for a-z, 0-9 and "-", the other bytes
    // sharing the remaining 27 classes.
    static unsigned Class(unsigned char b) {
      if (b >= 'a' && b <= 'z') return b - 'a';
      if (b >= '0' && b <= '9') return 26u + (b - '0');
      if (b == '-') return 36;
      return 37u + b % 27u;
    }
    // The classes `s` holds at least once and at least twice.
    static std::pair<uint64_t, uint64_t> Chars(std::string_view s) {
      uint64_t once = 0, twice = 0;
      for (char ch : s) {
        uint64_t bit = uint64_t{1} << Class(static_cast<unsigned char>(ch));
        twice |= once & bit;
        once |= bit;
      }
      return {once, twice};
    }
    static uint64_t Pairs(std::string_view s) {
      uint64_t bits = 0;
      for (size_t i = 1; i < s.size(); ++i) {
        uint32_t pair = static_cast<uint32_t>(static_cast<unsigned char>(s[i - 1])) << 8 |
                        static_cast<unsigned char>(s[i]);
        bits |= uint64_t{1} << ((pair * 0x9E3779B1u) >> 26);
      }
      return bits;
    }
  };
  DocArray<NameBrief> nameBriefs;
  // Per document: its lower-cased name's byte length, 255 for 255 or more,
  // 0 for a document without a name.
  DocArray<uint8_t> nameLengths;
  // Per document: its kind factor and update minute (BoostKey), which bound
  // its boost without its record.
  DocArray<uint32_t> boostKeys;
  size_t docCount = 0;

  InternPools pools;
  CompactInvertedIndex invertedIdx;
  boost::unordered_flat_map<uint32_t, int> clusterDocs;
  // By cluster pool number: the least and the greatest document number a
  // document of that cluster has held in this data (first > second: none).
  // Removals leave them, so every document of the cluster lies within.
  std::vector<std::pair<uint32_t, uint32_t>> clusterSpan;
  bkTree bktName, bktKind;
  // Every lower-cased name and kind seen; nameDocs/kindDocs run parallel.
  StringTable nameTerms, kindTerms;
  std::vector<DocSet> nameDocs, kindDocs;
  // By cluster pool number: the lower-cased names of the cluster's
  // documents in byte order, for the names near a search's text.
  std::vector<SortedNames> clusterNames;
  boost::unordered_flat_map<typeKey, DocSet, typeKeyHash> typeDocs;
  // By pool number: the nameTerms / kindTerms number of the lower-cased
  // string, the lower-cased namespace, the plural of the kind.
  std::vector<uint32_t> nameLower, kindLower, nsLower;
  StringTable nsLowerTable;
  std::vector<std::string> kindPlural;
  int64_t accessGen = 0;

  bool Holds(uint32_t n) const { return n < accessTimes.size() && accessTimes[n] != 0; }
  // The lower-cased strings of a held document.
  std::string_view NameLower(const CompactResource& c) const { return nameTerms.View(nameLower[c.Name]); }
  std::string_view KindLower(const CompactResource& c) const { return kindTerms.View(kindLower[c.Kind]); }
  std::string_view NamespaceLower(const CompactResource& c) const { return nsLowerTable.View(nsLower[c.Namespace]); }
  // Approximate heap bytes of everything this data holds.
  size_t HeapBytes() const;
};

std::shared_ptr<IndexData> newIndexDataWithCapacity(int n);

// The lock-free bulk loader, for a data that no shard has published yet.
// REQUIRES: one thread; each identifier at most once per load.
void BatchIndexToDataFast(IndexData& data, const std::vector<PreparedResource>& docs);
// Sorts every posting list and builds both trees around their middle element.
void FinalizeBulkLoad(IndexData& data);

// The filter test of a search: cluster, clusters and namespaces exactly,
// kinds ignoring case.
bool matchesFiltersCompact(const IndexData& data, const CompactResource& c, const SearchQuery& q);

class MemoryIndex {
 public:
  static constexpr size_t kEvictAbove = 101000;
  static constexpr size_t kEvictTo = 99000;

  MemoryIndex();
  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;

  void SetEvictionCallback(EvictionCallback cb);
  void SetEvictionDisabled(bool disabled);
  void SetWarmTier(std::shared_ptr<WarmTier> tier);

  // Adds or replaces the document; evicts the least recently indexed
  // documents once the shard holds more than 101,000 (down to 99,000, never a
  // kind definition) and tells the callback outside the lock.
  Status Index(const SearchableResource& r);
  void BatchIndexPrepared(const std::vector<PreparedResource>& docs);
  // The same over documents held elsewhere (a listing's pages).
  void BatchIndexPrepared(const std::vector<const PreparedResource*>& docs);
  Status BatchIndex(const std::vector<SearchableResource>& docs);
  // Fails with "document %s not found" when the shard does not hold it.
  Status Remove(std::string_view id);
  // Removes the documents of that cluster, namespace and name (name ignoring
  // case) whose kind has the same plural as `kind`; never a kind definition.
  int RemoveByCoordinates(std::string_view cluster, std::string_view ns, std::string_view name,
                          std::string_view kind);
  // Removes the type's documents whose "namespace/name" (or bare name) is not
  // in `live`; returns their identifiers.
  std::vector<std::string> ReconcileType(std::string_view cluster, std::string_view group, std::string_view version,
                                         std::string_view kind, const std::unordered_set<std::string>& live);
  int RemoveCluster(std::string_view cluster);
  Status BatchRemove(const std::vector<std::string>& ids);

  bool HasDocument(std::string_view id) const;
  // The held document's cluster, for routing checks.
  std::optional<std::string> DocumentCluster(std::string_view id) const;
  std::optional<SearchableResource> GetDocument(std::string_view id) const;
  std::optional<SearchableResource> GetDocumentWithWarmTier(std::string_view id) const;
  int DocumentCount() const;
  // DocumentCount when no writer holds the shard, else 0: a hint for
  // ordering work, never waited for.
  size_t DocumentCountHint() const;
  std::vector<SearchableResource> GetAllDocuments() const;
  IndexStats Stats() const;
  // True once this shard has evicted documents since its data was last
  // replaced by a load or cleared.
  bool HasEvicted() const { return evicted_.load(); }

  // Runs parts 0 to n-1 of a job, some of them at once on other threads, and
  // returns once every part has finished.
  using PartRunner = std::function<void(size_t n, const std::function<void(size_t)>& part)>;
  // A search splits the stretch of document numbers it walks into parts of
  // about this many numbers (at most kMaxSearchParts), gathered apart under
  // the one read lock and merged as the shards' answers are; 0: one part.
  // A search whose lists, walk and scans come to less than 1/kOnePartShare
  // of a part's documents runs as one part.
  static constexpr size_t kDefaultSearchPartSize = 32768;
  static constexpr size_t kOnePartShare = 8;
  static constexpr size_t kMaxSearchParts = 16;
  void SetSearchPartSize(size_t numbers) { searchPartSize_.store(numbers); }
  // A kind near a search's text that holds at least this many documents has
  // them found by each part scanning its own numbers, not handed out.
  static constexpr size_t kDefaultScanKindFrom = 4096;
  void SetScanKindFrom(size_t documents) { scanKindFrom_.store(documents); }

  // Ranked hits: at most 5 kind definitions first, then the others, paged.
  // The parts run on `run` when given, otherwise one after the other.
  std::vector<SearchResult> Search(const SearchQuery& q, const PartRunner* run = nullptr) const;
  // The same unpaged, keeping the 5 best kind definitions and the `keep`
  // best others (every one when keep is 0); for merging across shards. The
  // shards of one search (and the parts of each) share a `floor`: the best
  // scores of the hits any of them has kept, as many a group as the merged
  // answer keeps. Once that many are in, the worst of them is a score the
  // merged group's worst hit reaches, so no shard needs a hit that cannot
  // beat it.
  class SearchFloor {
   public:
    // The score a hit of the group must beat (minus infinity while fewer
    // than the group keeps are in); it only rises.
    double KindDefinitions() const { return kindDefs_.load(std::memory_order_relaxed); }
    double Others() const { return others_.load(std::memory_order_relaxed); }
    // A kept hit's score, of a group that keeps `cap` hits (0: every one,
    // which sets no floor). Each hit is offered once.
    void Offer(bool kindDefinition, double score, size_t cap);

   private:
    std::atomic<double> kindDefs_{-std::numeric_limits<double>::infinity()};
    std::atomic<double> others_{-std::numeric_limits<double>::infinity()};
    std::mutex mu_;
    // Per group, the best scores offered, lowest on top.
    std::vector<double> best_[2];
  };
  std::vector<SearchResult> SearchTop(const SearchQuery& q, size_t keep, SearchFloor* floor = nullptr,
                                      const PartRunner* run = nullptr) const;
  std::vector<KindInfo> FindKindsLike(std::string_view text, const std::vector<std::string>& clusters,
                                      int limit) const;
  std::vector<std::string> Suggestions(std::string_view prefix, int limit) const;
  std::vector<std::string> ListResourceIDsByType(std::string_view cluster, std::string_view group,
                                                 std::string_view version, std::string_view kind) const;

  // Publishes a finished data under the write lock.
  void SwapData(std::shared_ptr<IndexData> data);
  // The reload's merge. BeginLoadMerge starts recording the identifiers the
  // shard removes or is asked to remove without holding them (evictions are
  // not recorded). SwapDataMerging then, under
  // the write lock, drops from `loaded` every recorded identifier, copies
  // into it every document the shard holds now (with its exact terms and
  // weights, replacing a loaded one of the same identifier), publishes it and
  // ends the recording: what was indexed or removed since the mark wins over
  // the loaded rows. EndLoadMerge ends the recording without a swap.
  // REQUIRES: `loaded` is published by no shard (a finished bulk load).
  void BeginLoadMerge();
  void SwapDataMerging(std::shared_ptr<IndexData> loaded);
  void EndLoadMerge();
  Status Clear();
  bool needsCompaction() const;
  bool MaybeCompact();
  void CompactNow();

  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  // The current data. REQUIRES: the caller holds RLock.
  const IndexData& DataLocked() const { return *data_; }
  size_t RemovedSinceRebuild() const;
  size_t HeapBytes() const;

 private:
  // `evicting`: not recorded for the reload's merge.
  bool removeDocLocked(IndexData& d, uint32_t n, bool evicting = false);
  std::vector<SearchableResource> evictLRULocked(IndexData& d, size_t n);
  void updateStatsIncrementalLocked();
  void updateStatsLocked();
  std::vector<SearchResult> searchImpl(const SearchQuery& q, size_t keep, bool page, SearchFloor* floor,
                                       const PartRunner* run) const;

  mutable SharedMutex mu_;
  std::shared_ptr<IndexData> data_;
  IndexStats stats_;
  EvictionCallback onEvict_;
  bool evictionDisabled_ = false;
  std::shared_ptr<WarmTier> warmTier_;
  size_t removedSinceRebuild_ = 0;
  std::atomic<bool> evicted_{false};
  std::atomic<size_t> searchPartSize_{kDefaultSearchPartSize};
  std::atomic<size_t> scanKindFrom_{kDefaultScanKindFrom};
  // Between BeginLoadMerge and the swap: identifiers removed from data_.
  bool mergeTracking_ = false;
  std::unordered_set<std::string> removedSinceMark_;
};

}  // namespace halcyra::search
