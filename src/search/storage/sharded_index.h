// ShardedIndex: the search index of the process, a fixed list of MemoryIndex
// shards. Every document of one cluster lives in the shard of that cluster
// (FNV-1a of the name modulo the shard count), so a one-cluster query touches
// one shard and an all-cluster query searches the shards in parallel and
// merges their answers.
//
// Every operation routes by the document's cluster. Identifiers keep their
// form; one that is given alone is routed by the clusters it can name (the
// text before its last four or five "/" segments, or the part of a
// "kind:" identifier before its last three ":" fields), so cluster names that
// hold "/" (cloud ARNs) or ":" find their documents.
//
// Thread safety: no lock of its own; each shard guards itself, so every
// operation may be called from many threads at once. An all-cluster search
// runs its shards on a small fixed pool of threads (made with the index, one
// fewer than the shards, at most one fewer than the cores) and on the
// calling thread; a shard search split into parts runs them on the same
// threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "search/storage/memory_index.h"

namespace halcyra::search {

class ShardedIndex {
 public:
  // count <= 0 gives one shard.
  explicit ShardedIndex(int count);
  ~ShardedIndex();
  ShardedIndex(const ShardedIndex&) = delete;
  ShardedIndex& operator=(const ShardedIndex&) = delete;

  size_t ShardCount() const { return shards_.size(); }
  // The shard of a cluster: 0 with one shard, else FNV-1a(cluster) % count.
  size_t ShardFor(std::string_view cluster) const;
  MemoryIndex& Shard(size_t i) { return *shards_[i]; }
  const MemoryIndex& Shard(size_t i) const { return *shards_[i]; }

  Status Index(const SearchableResource& r);
  Status Remove(std::string_view id);
  int RemoveByCoordinates(std::string_view cluster, std::string_view ns, std::string_view name,
                          std::string_view kind);
  std::vector<std::string> ReconcileType(std::string_view cluster, std::string_view group, std::string_view version,
                                         std::string_view kind, const std::unordered_set<std::string>& live);
  int RemoveCluster(std::string_view cluster);
  bool HasDocument(std::string_view id) const;
  std::optional<SearchableResource> GetDocumentWithWarmTier(std::string_view id) const;

  int DocumentCount() const;
  // True when a shard holds 100,000 documents or more, or has evicted (its
  // answers then miss documents that only the store still has).
  bool AtCapacity() const;
  void MaybeCompactAll();
  void SetEvictionCallback(const EvictionCallback& cb);
  void SetEvictionDisabled(bool disabled);
  // MemoryIndex::SetSearchPartSize on every shard.
  void SetSearchPartSize(size_t numbers);
  // MemoryIndex::SetScanKindFrom on every shard.
  void SetScanKindFrom(size_t documents);
  void SetWarmTier(const std::shared_ptr<WarmTier>& tier);
  // One warm tier per shard in folder/shard<i>; stops at the first failure.
  Status SetupWarmTiers(const std::string& folder, size_t cap = WarmTier::kDefaultCap);
  IndexStats Stats() const;

  void BatchIndexPrepared(const std::vector<PreparedResource>& docs);
  // The same over documents held elsewhere (a listing's pages).
  void BatchIndexPrepared(const std::vector<const PreparedResource*>& docs);
  // One target shard answers with its own paging; several are searched
  // unpaged (each returning its best offset + limit), merged, then paged.
  Result<std::vector<SearchResult>> Search(const SearchQuery& q) const;
  std::vector<KindInfo> FindKindsLike(std::string_view text, const std::vector<std::string>& clusters,
                                      int limit) const;
  // Redistributes a loaded data over the shards (from its compact records).
  void SwapData(const std::shared_ptr<IndexData>& data);
  // The reload's merge on every shard (MemoryIndex::BeginLoadMerge and
  // friends); `perShard[i]` is shard i's loaded data, routed by ShardFor of
  // each document's cluster. A null entry ends that shard's recording only.
  // REQUIRES: perShard.size() == ShardCount().
  void BeginLoadMerge();
  void SwapDataMerging(const std::vector<std::shared_ptr<IndexData>>& perShard);
  void EndLoadMerge();
  size_t HeapBytes() const;

 private:
  std::vector<size_t> TargetShards(const std::vector<std::string>& clusters) const;
  // The shard that holds the identifier's document, or -1.
  int ShardOfId(std::string_view id) const;

  class SearchPool;

  std::vector<std::unique_ptr<MemoryIndex>> shards_;
  std::unique_ptr<SearchPool> pool_;
};

}  // namespace halcyra::search
