// Service: the one search object of the process. It owns the eight-shard
// index, the event handler and batch writer that turn list rows into
// documents and store rows, a cache of answers (in the process cache, keys
// that change when the index does) and the recent searches.
//
// Searches are answered at once, while the loader still reads the stored
// rows back; the loaded documents join the index in one merge per shard, in
// which what was indexed or removed since the start wins over the stored rows.
// Events wait in a table (one per object) and are applied 100 ms after the
// first of a burst, by two workers.
//
// Clusters opened for search (IndexCluster) get their kind documents at
// once and, 30 s later, a listing of every listable type that no live list
// watches cluster-wide (metadata only, pages of 500, one token per page from
// a limiter shared by every run, one type at a time); the reindex timer
// repeats both every 300 s for the clusters used in the last 30 minutes.
// At most one such run per cluster exists at a time; GetIndexingStatus
// reports the last one's progress. Every wait of indexing runs on the
// service's clock.
//
// Threads: the event loop, the loader (ends by itself), the kinds worker
// (re-indexes a cluster's kind documents: at once for IndexClusterKindsOnly,
// 2 s after a custom resource definition or API service appears, one pending
// run per cluster), the compaction loop (every 10 minutes), the reindex
// timer, one thread per indexing run (with a helper resolving the resource
// names of its later types ahead, one preparing each page of a listing
// while the next is fetched, and a finisher applying each listed type while
// the next is listed, all joined by the run) and the batch writer's
// flusher. Stop cuts every indexing wait and listing short, applies the
// waiting events, flushes the writer and joins every one of them; the
// destructor stops too.
//
// Thread safety: every public method may be called from many threads. Lock
// order: no operation holds two of mu_, indexingMu_ and pendingMu_ at once.
// Lifetime: the store, cache and bus given to NewService must outlive Stop;
// the bus subscription ends in Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "cache/cache.h"
#include "cache/invalidation.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/shared_mutex.h"
#include "db/database.h"
#include "k8s/interface.h"
#include "kube/rest/client.h"
#include "runtime/task_threads.h"
#include "search/event_handler.h"
#include "search/storage/sharded_index.h"

namespace halcyra::search {

struct Config {
  int SearchCacheTTL = 300;  // seconds
  int MaxRecentSearches = 20;
};

struct SearchOptions {
  std::vector<std::string> Clusters;
  std::vector<std::string> Namespaces;
  std::vector<std::string> Kinds;
  int Limit = 0;
  int Offset = 0;
};

// One object the user opened from a search answer.
struct RecentResource {
  std::string Name;
  std::string Kind;
  std::string Namespace;   // left out of JSON when empty
  std::string Cluster;
  std::string APIVersion;  // left out when empty
  std::string Category;    // left out when empty
  friend bool operator==(const RecentResource&, const RecentResource&) = default;
};
void WriteJson(JsonWriter& w, const RecentResource& r);

// A list row as the live lists share it: read, never changed.
using Row = std::shared_ptr<const boost::json::object>;

struct ResourceEvent {
  std::string Cluster, Group, Version, Kind, Namespace, Action;
  Row Resource;
};

// Progress of a cluster's last listing run (in memory only).
struct IndexingStatus {
  Time StartedAt;
  std::optional<Time> CompletedAt;
  int TotalResources = 0;    // types selected for listing
  int IndexedResources = 0;  // types listed so far
  int FailedResources = 0;   // types whose listing failed
  bool IsComplete = false;
  std::optional<Error> LastError;
};

struct ResourceStatus {
  std::string Name;
  int Total = 0;
  int Indexed = 0;
  bool Completed = false;
};

// The reply of the indexing status route. StartTime is always the zero
// time and both resource counts 0; Errors and ResourceStatuses are left out
// of the JSON when empty.
struct IndexerStatus {
  bool Active = false;
  Time StartTime;
  Time LastUpdateTime;
  int ResourcesTotal = 0;
  int ResourcesIndexed = 0;
  std::string CurrentStatus;
  int Progress = 0;
  std::vector<std::string> Errors;
  std::map<std::string, ResourceStatus> ResourceStatuses;
};
void WriteJson(JsonWriter& w, const IndexerStatus& s);

struct ServiceOptions {
  // Wall time of the versions and of document and row times, and every wait
  // of indexing (the 30 s before a listing, the pauses, the reindex timer,
  // the limiter); default SystemClock(). REQUIRES: outlives the service.
  Clock* clock = nullptr;
  // The listing limiter: pages per second and burst (tests slow it down).
  double index_pages_per_second = 100;
  int index_page_burst = 25;
  // Folder of the shards' warm tiers: none when empty; when absent,
  // ~/.halcyra/search when the home folder is known.
  std::optional<std::string> warm_tier_dir;
  // Told the row count of each page the loader read, on the loader's thread
  // (a test may hold the loader there).
  std::function<void(size_t rows)> on_load_page;
  // Runs before each event is applied, on the worker applying it (a test
  // may throw from it to show that a failing event is dropped).
  std::function<void(const ResourceEvent&)> on_event;
  // Runs before a listed type is applied (indexed, stored, reconciled), on
  // the thread applying it, with the type's kind (a test may hold it there).
  std::function<void(const std::string& kind)> on_apply_listing;
};

class Service : public cache::InvalidationListener {
 public:
  static constexpr int kShards = 8;
  static constexpr std::chrono::milliseconds kEventWindow{100};
  static constexpr std::chrono::seconds kKindsReindexDelay{2};
  static constexpr std::chrono::seconds kCompactionInterval{600};
  static constexpr size_t kLoadPage = 2000;
  static constexpr std::chrono::seconds kIndexDelay{30};
  static constexpr std::chrono::seconds kPriorityRelist{30};
  static constexpr std::chrono::seconds kRelist{300};
  static constexpr std::chrono::milliseconds kTypePause{25};
  static constexpr int64_t kIndexPageSize = 500;
  static constexpr std::chrono::seconds kPageTimeout{30};
  static constexpr size_t kPrepareTasks = 4;
  static constexpr std::chrono::seconds kReindexInterval{300};
  static constexpr std::chrono::minutes kActiveWindow{30};
  static constexpr std::chrono::milliseconds kClusterPause{500};

  // The started service. Any of client, cache, store and bus may be null:
  // without a store nothing is persisted, loaded or looked up in it; without
  // a bus the service is not subscribed.
  static std::shared_ptr<Service> NewService(std::shared_ptr<k8s::Interface> client,
                                             std::shared_ptr<cache::Cache> cache, std::shared_ptr<db::DB> db,
                                             std::shared_ptr<cache::InvalidationBus> bus,
                                             ServiceOptions options = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ranked hits of the trimmed text over the given clusters (all when none),
  // cached per key for 300 s. Fails only with "search failed: %w".
  Result<std::vector<SearchResult>> Search(const std::string& text, const SearchOptions& options);
  // The newest min(limit, count) recent searches. Never fails.
  Result<std::vector<RecentResource>> GetRecentSearches(int limit) const;
  Status SaveSearchHistory(const RecentResource& r);
  void OnInvalidate(std::string_view key) override;
  // Documents removed from the index.
  int RemoveCluster(const std::string& cluster);
  // Waiting events applied, the writer flushed, every thread joined, the bus
  // left. Idempotent.
  void Stop();
  void SetWatchedChecker(std::function<bool(const std::string&, const std::string&, const std::string&,
                                            const std::string&)> predicate);
  void SetOnIndexingComplete(std::function<void(const std::string&)> fn);
  Result<boost::json::value> ListAPIResources(const std::string& cluster);

  // Queues one change of a watched object (from a watch event or a full
  // list page); never blocks on the event loop.
  void OnResourceEvent(const std::string& cluster, const std::string& group, const std::string& version,
                       const std::string& kind, const std::string& ns, const std::string& action, Row row);

  // Kind documents, one per listable type of the cluster's discovery, put
  // into the index and the store when new or changed.
  Status indexResourceKinds(const std::string& cluster);
  // Marks the cluster in use and indexes its kinds on the kinds worker.
  Status IndexClusterKindsOnly(const std::string& cluster);
  // The cluster's API resource list, cached "api-resources:" + cluster for
  // 300 s (shared with the resource API).
  Result<boost::json::value> apiResources(const std::string& cluster);

  static SearchableResource convertDBToSearchable(const db::SearchableResource& row);

  // ----- cluster indexing
  // Marks the cluster in use and, unless a run of it is under way (its 30 s
  // wait included), starts one on a thread of its own: the kind documents,
  // 30 s, then performSmartIndexing. Never fails.
  Status IndexCluster(const std::string& cluster);
  // Records that the live lists will feed the cluster-wide topic of the
  // type ("items:c:g:v:r:"). Lists nothing. Never fails.
  Status IndexResourceType(const std::string& cluster, const std::string& group, const std::string& version,
                           const std::string& resource);
  // The status of the cluster's last listing run, else "Indexing complete"
  // when some type was listed (or loaded), else "Not indexed". Never fails.
  Result<IndexerStatus> GetIndexingStatus(const std::string& cluster) const;
  // A given completion time completes the cluster's status record; a given
  // error becomes its last error. Nothing without a record.
  void updateIndexingStatus(const std::string& cluster, std::optional<Time> completed, std::optional<Error> err);
  std::map<std::string, IndexingStatus> GetAllIndexingStatuses() const;
  bool IsResourceIndexed(const std::string& cluster, const std::string& group, const std::string& version,
                         const std::string& resource) const;
  // The list version of "group/version/kind", or "".
  std::string GetResourceVersion(const std::string& cluster, const std::string& group, const std::string& version,
                                 const std::string& kind) const;
  // One listing run over the cluster on the calling thread: the listable,
  // not watched types not listed lately, priority types first, listed one
  // after the other, 25 ms apart. Each listed type is applied on a finisher
  // while the next type's pause and listing go on (the finishes in type
  // order, one at a time); a type counts as indexed or failed once its
  // finish is done, and the run completes after the last one. Ends early
  // (incomplete) on Stop, after the finish under way.
  void performSmartIndexing(const std::string& cluster);
  // Lists one type page by page and applies the whole listing: new and
  // changed documents indexed and stored, those of vanished objects removed.
  // Each page's documents (but the last page's, made when the listing is
  // applied) are fingerprinted and, when they look new or changed, prepared
  // while the next page is fetched; nothing is applied before the last
  // page.
  // Fails with "failed to get metadata client: %w", "failed to list
  // %s/%s/%s: %w" (nothing applied), the limiter's error, or "context
  // canceled" once the service stops.
  Status smartIndexResourceType(const std::string& cluster, const std::string& group, const std::string& version,
                                const std::string& kind);
  // True while the cluster has an IndexCluster or reindex run.
  bool IndexingActive(const std::string& cluster) const;
  std::set<std::string> WatchedTopics() const;

  // For tests and benchmarks.
  ShardedIndex& index() { return index_; }
  ResourceEventHandler& eventHandler() { return *eventHandler_; }
  BatchWriter::Stats writerStats() const { return batchWriter_->stats(); }
  size_t writerWaiting() const { return batchWriter_->Waiting(); }
  // True once the loader has ended (swapped or found nothing to load).
  bool LoadDone() const { return loadDone_.load(); }
  // The cache key of a query (as Search builds it).
  std::string CacheKeyFor(const std::string& text, const SearchOptions& options);
  std::map<std::string, Time> ListingTimes(const std::string& cluster) const;
  std::optional<Time> ActiveSince(const std::string& cluster) const;

 private:
  Service(std::shared_ptr<k8s::Interface> client, std::shared_ptr<cache::Cache> cache, std::shared_ptr<db::DB> db,
          std::shared_ptr<cache::InvalidationBus> bus, ServiceOptions options);
  void Start();

  // ----- query path
  SearchQuery parseQuery(const std::string& text, const SearchOptions& options) const;
  std::vector<std::string> queryClusters(const SearchQuery& q) const;
  std::string buildSearchCacheKey(const SearchQuery& q);
  // The global version and each cluster's version, pending rises applied.
  std::pair<uint64_t, std::vector<uint64_t>> searchVersions(const std::vector<std::string>& clusters);
  void bumpVersionLocked(const std::string& scope, Time now);
  void invalidateSearchCacheForCluster(const std::string& cluster);
  Result<std::vector<SearchResult>> searchWithKinds(const SearchQuery& q);
  std::vector<SearchResult> searchDBFallback(int n, const std::vector<SearchResult>& so_far, const SearchQuery& q);
  void saveToRecentSearches(const RecentResource& r);
  Time nowFn() const { return clock_->Now(); }

  // ----- events
  void processEvents();
  std::vector<ResourceEvent> drainEvents();
  void flushEvents();
  void handleEventSafe(const ResourceEvent& e);
  void handleEvent(const ResourceEvent& e);

  // ----- kinds worker, loader, compaction
  void scheduleKinds(const std::string& cluster, std::chrono::steady_clock::time_point due);
  void runKindsWorker();
  void loadPersistedIndexAsync();
  void runCompactionLoop();
  void schedulePeriodicReindexForActiveClusters();
  // ----- smartIndexResourceType in two steps, so that a run can apply one
  // type while it lists the next.
  // One type's listing, held from its last page until it is applied.
  struct TypeListing;
  // Every page of the type, nothing applied; the errors of
  // smartIndexResourceType.
  Result<std::unique_ptr<TypeListing>> listResourceType(const std::string& cluster, const std::string& group,
                                                        const std::string& version, const std::string& kind);
  // The new and changed documents indexed and stored, those of vanished
  // objects removed, the list version recorded.
  void applyListing(TypeListing& listing);
  // Runs `task` on a thread the service joins in Stop; false once stopping.
  bool startTask(std::function<void()> task);
  void endIndexing(const std::string& cluster);
  bool stopping() const { return stopped_.load(); }

  std::shared_ptr<k8s::Interface> k8sClient_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<cache::InvalidationBus> invalidationBus_;
  Config config_;
  std::shared_ptr<db::DB> db_;
  ServiceOptions options_;
  Clock* clock_;
  ShardedIndex index_{kShards};
  std::unique_ptr<BatchWriter> batchWriter_;
  std::unique_ptr<ResourceEventHandler> eventHandler_;

  // Events waiting for the loop (pendingMu_); the loop's wake-up and stop
  // (loopMu_).
  std::mutex pendingMu_;
  std::unordered_map<std::string, ResourceEvent> pending_;
  uint64_t pendingSeq_ = 0;
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool woken_ = false;
  bool loopStop_ = false;

  std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&)> isWatched_;
  std::function<void(const std::string&)> onIndexingComplete_;

  mutable SharedMutex mu_;
  std::vector<RecentResource> recentSearches_;
  std::set<std::string> watchedTopics_;
  std::unordered_map<std::string, Time> activeClusters_;
  std::unordered_map<std::string, uint64_t> clusterSearchVersion_;
  std::unordered_map<std::string, Time> versionLastBump_;
  std::unordered_set<std::string> versionBumpPending_;

  mutable std::mutex indexingMu_;
  std::set<std::string> activeIndexing_;
  std::map<std::string, std::map<std::string, Time>> indexedResources_;
  std::map<std::string, IndexingStatus> indexingStatus_;
  std::map<std::string, std::map<std::string, std::string>> resourceVersions_;

  // Cancelled by Stop: ends every indexing wait, limiter wait and listing.
  Context life_ = Context::WithCancel(Context::Background());
  kube::TokenBucket indexLimiter_;
  std::mutex tasksMu_;  // guards tasksClosed_ and the starts of tasks_
  bool tasksClosed_ = false;
  static constexpr const char* kIndexingPanicLog = "[PANIC] Search indexing: %v";
  static constexpr const char* kIndexingPanicError = "panic in search indexing: %v";
  TaskThreads tasks_{{kIndexingPanicLog, kIndexingPanicError}};

  // Kinds worker: cluster -> when its kinds are due.
  std::mutex kindsMu_;
  std::condition_variable kindsCv_;
  std::map<std::string, std::chrono::steady_clock::time_point> kindsDue_;
  bool kindsStop_ = false;

  std::mutex compactionMu_;
  std::condition_variable compactionCv_;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> loadDone_{false};
  std::once_flag stopOnce_;
  std::thread eventLoop_, loader_, kindsWorker_, compaction_, reindexTimer_;
};

}  // namespace halcyra::search
