/*
 * Answers searches from an in-memory index, with a result cache in front of it and the database
 * behind it. A search is normalized, marks its clusters as active, gets a cache key that holds
 * version numbers, and on a miss runs against the index, is topped up from stored rows if the
 * index is full, and gets matching kinds placed first. Invalidation deletes no cache entries: it
 * raises versions, so later searches build other keys. mu_ guards the versions, active clusters
 * and recent searches, while indexingMu_ guards the listing times; the two are taken one after the
 * other, not nested. Start launches the background threads and Stop joins them in an order that
 * keeps what they use alive.
 */
#include "search/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/home.h"
#include "common/strings.h"
#include "faults/faults.h"
#include "logger/logger.h"
#include "runtime/crash_guard.h"
#include "runtime/worker_pool.h"
#include "search/storage/tokens.h"
#include "utils/pluralize.h"

namespace halcyra::search {

namespace {

namespace json = boost::json;

// The least time between two version steps of one scope, so a burst of events does not make the
// cache useless.
constexpr std::chrono::nanoseconds kVersionBumpInterval{2'000'000'000};
constexpr std::chrono::seconds kAPIResourcesTTL{300};

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Takes a copy, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool IsKindDefinition(const SearchResult& r) { return r.Resource.Kind == kKindDefinition; }

// The sort is stable: results with equal scores keep the order in which they came.
void SortByScore(std::vector<SearchResult>& v) {
  std::stable_sort(v.begin(), v.end(), [](const SearchResult& a, const SearchResult& b) { return a.Score > b.Score; });
}

}  // namespace

// Name, kind and cluster are written even when empty; the other fields are left out when empty.
void WriteJson(JsonWriter& w, const RecentResource& r) {
  w.BeginObject();
  w.Field("name", r.Name);
  w.Field("kind", r.Kind);
  if (!r.Namespace.empty()) w.Field("namespace", r.Namespace);
  w.Field("cluster", r.Cluster);
  if (!r.APIVersion.empty()) w.Field("apiVersion", r.APIVersion);
  if (!r.Category.empty()) w.Field("category", r.Category);
  w.EndObject();
}

// ---------------------------------------------------------------- construction

Service::Service(std::shared_ptr<k8s::Interface> client, std::shared_ptr<cache::Cache> cache,
                 std::shared_ptr<db::DB> db, std::shared_ptr<cache::InvalidationBus> bus, ServiceOptions options)
    : k8sClient_(std::move(client)),
      cache_(std::move(cache)),
      invalidationBus_(std::move(bus)),
      db_(std::move(db)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &SystemClock()),
      indexLimiter_(options_.index_pages_per_second, options_.index_page_burst, *clock_) {
  // A row given up after two failed writes loses its fingerprint, so the
  // object's next event writes it again.
  batchWriter_ = std::make_unique<BatchWriter>(db_, [this](const std::vector<std::string>& ids) {
    // The writer is built before the handler, so this callback must allow for a handler that does
    // not exist yet.
    if (eventHandler_) eventHandler_->forgetFingerprints(ids);
  });
  recentSearches_.reserve(static_cast<size_t>(config_.MaxRecentSearches));
  eventHandler_ = std::make_unique<ResourceEventHandler>(index_, db_, batchWriter_.get(), *clock_);
  // Evicted documents stay only as store rows.
  index_.SetEvictionCallback([](const std::vector<SearchableResource>&) {});
  std::string warm_dir;
  // A directory given in the options wins over the home directory, even an empty one, which then
  // leaves the warm tiers off.
  if (options_.warm_tier_dir) {
    warm_dir = *options_.warm_tier_dir;
  } else if (auto home = HomeDir(); home && !home->empty()) {
    warm_dir = *home + "/.halcyra/search";
  }
  if (!warm_dir.empty()) {
    // A failed setup is only logged; the service goes on without failing construction.
    if (auto st = index_.SetupWarmTiers(warm_dir); !st) {
      logger::Logf("Failed to set up search warm tiers: {}", st.error().message());
    }
  }
}

std::shared_ptr<Service> Service::NewService(std::shared_ptr<k8s::Interface> client,
                                             std::shared_ptr<cache::Cache> cache, std::shared_ptr<db::DB> db,
                                             std::shared_ptr<cache::InvalidationBus> bus, ServiceOptions options) {
  std::shared_ptr<Service> s(
      new Service(std::move(client), std::move(cache), std::move(db), std::move(bus), std::move(options)));
  // The threads start only after the constructor has returned, so they see a fully built object.
  s->Start();
  return s;
}

// The load merge has to begin before any thread runs. Otherwise the event loop could change the
// index before the loader's merge knows that live changes take precedence. The loader later
// finishes the merge, by a swap or by EndLoadMerge.
void Service::Start() {
  if (invalidationBus_) invalidationBus_->Subscribe(this);
  // Everything indexed or removed from now on wins over the stored rows.
  if (db_) index_.BeginLoadMerge();
  eventLoop_ = std::thread([this] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] Search event loop: %v", "panic in search event loop: %v", [this] { processEvents(); });
  });
  loader_ = std::thread([this] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] Search index loader: %v", "panic in search index loader: %v",
              [this] { loadPersistedIndexAsync(); });
  });
  kindsWorker_ = std::thread([this] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] Search kinds worker: %v", "panic in search kinds worker: %v", [this] { runKindsWorker(); });
  });
  compaction_ = std::thread([this] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] Search compaction: %v", "panic in search compaction: %v", [this] { runCompactionLoop(); });
  });
  reindexTimer_ = std::thread([this] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] Search reindex timer: %v", "panic in search reindex timer: %v",
              [this] { schedulePeriodicReindexForActiveClusters(); });
  });
}

// An earlier explicit Stop does no harm, since its body runs only once.
Service::~Service() { Stop(); }

// Joins the service's own threads, so it must not be called from one of them. A second caller that
// arrives during a stop waits in call_once until the first has finished.
void Service::Stop() {
  std::call_once(stopOnce_, [this] {
    stopped_ = true;
    // Indexing first: its runs use the index, the handler and the writer.
    life_.Cancel();
    if (reindexTimer_.joinable()) reindexTimer_.join();
    {
      std::lock_guard lock(tasksMu_);
      // Closed under the lock and before JoinAll, and after the reindex timer has ended, so that
      // the set of tasks to join no longer grows.
      tasksClosed_ = true;
    }
    tasks_.JoinAll();
    {
      std::lock_guard lock(loopMu_);
      loopStop_ = true;
    }
    loopCv_.notify_all();
    if (eventLoop_.joinable()) eventLoop_.join();
    {
      std::lock_guard lock(kindsMu_);
      kindsStop_ = true;
    }
    kindsCv_.notify_all();
    if (kindsWorker_.joinable()) kindsWorker_.join();
    if (loader_.joinable()) loader_.join();
    {
      // The empty locked block is needed. Without it the notify could fall between the compaction
      // loop's check of its predicate and the start of its wait, and the join would then last
      // until the interval ran out.
      std::lock_guard lock(compactionMu_);
    }
    compactionCv_.notify_all();
    if (compaction_.joinable()) compaction_.join();
    // The writer stops only after the tasks, the event loop and the loader have been joined, so
    // none of them can still hand it rows.
    batchWriter_->Stop();
    if (invalidationBus_) invalidationBus_->Unsubscribe(this);
    std::unique_lock lock(mu_);
    watchedTopics_.clear();
  });
}

void Service::SetWatchedChecker(
    std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&)> predicate) {
  std::unique_lock lock(mu_);
  isWatched_ = std::move(predicate);
}

void Service::SetOnIndexingComplete(std::function<void(const std::string&)> fn) {
  // This callback is under indexingMu_, unlike the watched checker, which is under mu_.
  std::lock_guard lock(indexingMu_);
  onIndexingComplete_ = std::move(fn);
}

Result<json::value> Service::ListAPIResources(const std::string& cluster) {
  if (!k8sClient_) return Failf("no cluster access for {}", cluster);
  return k8sClient_->ListAPIResources(cluster);
}

// ---------------------------------------------------------------- query path

SearchQuery Service::parseQuery(const std::string& text, const SearchOptions& options) const {
  // Search and CacheKeyFor both build their query here, so the same input leads to the same key.
  SearchQuery q;
  // The index gets the text as the key has it: without surrounding blanks.
  q.Text = std::string(TrimSpace(text));
  q.Namespaces = options.Namespaces;
  q.Kinds = options.Kinds;
  q.Offset = options.Offset;
  // Only 0 means the default of 20; a negative limit passes through and later switches off the cut
  // in searchWithKinds.
  q.Limit = options.Limit == 0 ? 20 : options.Limit;
  q.Labels.emplace();
  q.Filters.emplace();
  // Sorting and removing duplicates lets equal selections share a cache entry: {b, a, b} becomes
  // {a, b}. {a, a} shrinks to one name and so goes into Cluster. At most one of Cluster and
  // Clusters is filled.
  std::vector<std::string> clusters = Sorted(options.Clusters);
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  if (clusters.size() == 1) {
    q.Cluster = clusters.front();
  } else if (clusters.size() > 1) {
    q.Clusters = std::move(clusters);
  }
  return q;
}

std::vector<std::string> Service::queryClusters(const SearchQuery& q) const {
  // An empty result means that the query names no cluster and is not restricted to any.
  if (!q.Cluster.empty()) return {q.Cluster};
  return q.Clusters;
}

// The caller holds mu_ exclusively. A step that comes too soon is only noted as pending, and
// searchVersions makes it up later. Example: after a step at 10.0 s, a call at 11.0 s stays
// pending, and the first lookup from 12.0 s on raises the version. Several calls in between still
// add up to one step.
void Service::bumpVersionLocked(const std::string& scope, Time now) {
  if (auto it = versionLastBump_.find(scope);
      it != versionLastBump_.end() && now.UnixNanos() - it->second.UnixNanos() < kVersionBumpInterval.count()) {
    versionBumpPending_.insert(scope);
    return;
  }
  ++clusterSearchVersion_[scope];
  versionLastBump_[scope] = now;
  versionBumpPending_.erase(scope);
}

void Service::invalidateSearchCacheForCluster(const std::string& cluster) {
  const Time now = nowFn();
  std::unique_lock lock(mu_);
  // The empty scope is the global one. Its version is part of every search key, so raising it
  // moves all searches to new keys, whichever clusters they name.
  bumpVersionLocked("", now);
  if (!cluster.empty()) bumpVersionLocked(cluster, now);
}

std::pair<uint64_t, std::vector<uint64_t>> Service::searchVersions(const std::vector<std::string>& clusters) {
  const Time now = nowFn();
  // An exclusive lock although this looks like a read, because a pending step may be carried out
  // here.
  std::unique_lock lock(mu_);
  auto current = [&](const std::string& scope) -> uint64_t {
    if (versionBumpPending_.contains(scope)) {
      auto last = versionLastBump_.find(scope);
      // Without this late step, the last change of a burst would stay hidden behind the old key
      // until another invalidation came.
      if (last == versionLastBump_.end() ||
          now.UnixNanos() - last->second.UnixNanos() >= kVersionBumpInterval.count()) {
        ++clusterSearchVersion_[scope];
        versionLastBump_[scope] = now;
        versionBumpPending_.erase(scope);
      }
    }
    auto it = clusterSearchVersion_.find(scope);
    // A scope that was never raised counts as version 0 and is not added to the map.
    return it == clusterSearchVersion_.end() ? 0 : it->second;
  };
  std::pair<uint64_t, std::vector<uint64_t>> out;
  out.first = current("");
  // Without a cluster the cluster's scope is the global one.
  if (clusters.empty()) out.second.push_back(out.first);
  // The versions follow the order of the clusters, which parseQuery has sorted, so each one keeps
  // its place in the key.
  for (const auto& c : clusters) out.second.push_back(current(c));
  return out;
}

std::string Service::buildSearchCacheKey(const SearchQuery& q) {
  const std::vector<std::string> clusters = queryClusters(q);
  auto [global, per_cluster] = searchVersions(clusters);
  std::vector<std::string> versions;
  for (uint64_t v : per_cluster) versions.push_back(std::to_string(v));
  // Example: text " Pod ", clusters b and a, no limit given, global version 3, a at 2 and b at 0
  // give "search:v3.2,0:a,b:pod:::20.0". Case and the order of filters do not split the cache; the
  // limit and offset do.
  return fmt::format("search:v{}.{}:{}:{}:{}:{}:{}.{}", global, Join(versions, ","), Join(clusters, ","),
                     UnicodeLower(TrimSpace(q.Text)), Join(Sorted(q.Namespaces), ","), Join(Sorted(q.Kinds), ","),
                     q.Limit, q.Offset);
}

std::string Service::CacheKeyFor(const std::string& text, const SearchOptions& options) {
  // Not a pure lookup: building the key can carry out a pending version step.
  return buildSearchCacheKey(parseQuery(text, options));
}

Result<std::vector<SearchResult>> Service::Search(const std::string& text, const SearchOptions& options) {
  SearchQuery q = parseQuery(text, options);
  const std::vector<std::string> clusters = queryClusters(q);
  if (!clusters.empty()) {
    const Time now = nowFn();
    std::unique_lock lock(mu_);
    // Done before the cache is asked, so a cache hit counts as activity too. The lock must be
    // released before the key is built, because searchVersions locks mu_ again.
    for (const auto& c : clusters) activeClusters_[c] = now;
  }
  const std::string key = buildSearchCacheKey(q);
  if (cache_) {
    auto cached = cache_->GetOrSet<std::vector<SearchResult>>(
        key, std::chrono::seconds(config_.SearchCacheTTL), [&] { return searchWithKinds(q); });
    // If the cached path fails, the search runs once more without the cache. A broken cache
    // therefore does not fail the search, and a real search error is reported from the direct run.
    if (cached) return **cached;
  }
  auto direct = searchWithKinds(q);
  if (!direct) return std::unexpected(Error::Wrap("search failed", direct.error()));
  return direct;
}

Result<std::vector<SearchResult>> Service::searchWithKinds(const SearchQuery& q) {
  auto found = index_.Search(q);
  if (!found) return std::unexpected(found.error());
  std::vector<SearchResult> results = std::move(*found);
  const int want = q.Limit > 0 ? q.Limit : 20;
  // Only a full index can have pushed documents out to the store, so only then are rows fetched.
  // With a limit of 20 and 13 hits, the fallback is asked for 7 more.
  if (db_ && index_.AtCapacity() && static_cast<int>(results.size()) < want) {
    auto extra = searchDBFallback(want - static_cast<int>(results.size()), results, q);
    for (auto& r : extra) results.push_back(std::move(r));
  }
  // Without text there is nothing to match kinds against, so the results keep their order.
  if (q.Text.empty()) return results;

  std::vector<SearchResult> kinds, others;
  for (auto& r : results) (IsKindDefinition(r) ? kinds : others).push_back(std::move(r));
  // Puts the kinds before all other hits, even those with higher scores, and leaves the others in
  // their order. The cut comes last: 3 kinds and 20 hits at a limit of 20 lose the last 3 hits.
  auto finish = [&](std::vector<SearchResult> first) {
    SortByScore(first);
    for (auto& r : others) first.push_back(std::move(r));
    if (q.Limit > 0 && first.size() > static_cast<size_t>(q.Limit)) first.resize(static_cast<size_t>(q.Limit));
    return first;
  };
  // Indexed kind definitions are enough; kinds are derived only when there are none.
  if (!kinds.empty()) return finish(std::move(kinds));

  struct Info {
    bool namespaced = false;
    std::string group, version;
  };
  // Ordered maps, so that derived kinds with equal scores come out by cluster and then by kind.
  std::map<std::string, std::map<std::string, Info>> table;
  for (const auto& r : others) {
    // A first guess from the hits: a kind counts as namespaced if the last hit seen for it has a
    // namespace.
    table[r.Resource.Cluster][r.Resource.Kind] = Info{!r.Resource.Namespace.empty(), r.Resource.Group,
                                                      r.Resource.Version};
  }
  const std::string lower = UnicodeLower(q.Text);
  for (const auto& k : index_.FindKindsLike(lower, queryClusters(q), 100)) {
    // What the index knows about a kind replaces the guess made from the hits.
    table[k.Cluster][k.Kind] = Info{k.Namespaced, k.Group, k.Version};
  }
  const Time now = nowFn();
  std::vector<SearchResult> derived;
  for (const auto& [cluster, kinds_of] : table) {
    for (const auto& [kind, info] : kinds_of) {
      const std::string kind_lower = UnicodeLower(kind);
      double score = 0;
      // Both sides are in lower case. "pod" gives Pod 100 and PodTemplate 80, and "set" gives
      // ReplicaSet 60. A kind that came in only through a hit and does not contain the text is
      // dropped.
      if (kind_lower == lower) {
        score = 100;
      } else if (kind_lower.starts_with(lower)) {
        score = 80;
      } else if (kind_lower.find(lower) != std::string::npos) {
        score = 60;
      } else {
        continue;
      }
      SearchResult r;
      SearchableResource& d = r.Resource;
      d.ID = fmt::format("kind:{}:{}:{}:{}", cluster, info.group, info.version, kind);
      d.Cluster = cluster;
      d.Kind = std::string(kKindDefinition);
      // Group apps with version v1 gives "apps/v1"; an empty group gives just "v1".
      d.APIVersion = info.group.empty() ? info.version : info.group + "/" + info.version;
      d.Name = kind;
      d.Category = "Kind";
      d.Group = info.group;
      d.Version = info.version;
      d.Labels = std::map<std::string, std::string>{{"resource-kind", kind},
                                                    {"resource-name", utils::PluralizeKind(kind)},
                                                    {"namespaced", info.namespaced ? "true" : "false"},
                                                    {"group", info.group},
                                                    {"version", info.version}};
      // A derived kind has no stored object, so both times are the time of this search.
      d.CreatedAt = now;
      d.UpdatedAt = now;
      r.Score = score;
      r.Matches = std::vector<SearchMatch>{{"kind", kind}};
      derived.push_back(std::move(r));
    }
  }
  return finish(std::move(derived));
}

std::vector<SearchResult> Service::searchDBFallback(int n, const std::vector<SearchResult>& so_far,
                                                    const SearchQuery& q) {
  std::vector<SearchResult> added;
  if (!db_ || n <= 0) return added;
  std::unordered_set<std::string> seen;
  for (const auto& r : so_far) seen.insert(r.Resource.ID);
  // Asks for twice the number needed, since rows already found or filtered out are skipped below.
  // For n = 7 that is 14 rows; if more than half drop out, fewer than 7 come back.
  auto rows = db_->SearchResources(q.Text, queryClusters(q), 2 * n, 0);
  if (!rows) {
    logger::Logf("Search store fallback failed: {}", rows.error().message());
    return added;
  }
  for (const auto& row : rows->first) {
    if (seen.contains(row.resource_id) || row.kind == kKindDefinition) continue;
    SearchableResource doc = convertDBToSearchable(row);
    // Namespaces must match exactly, while kinds are compared without regard to case.
    if (!q.Namespaces.empty() &&
        std::find(q.Namespaces.begin(), q.Namespaces.end(), doc.Namespace) == q.Namespaces.end()) {
      continue;
    }
    if (!q.Kinds.empty() && std::none_of(q.Kinds.begin(), q.Kinds.end(),
                                         [&](const std::string& k) { return EqualFold(k, doc.Kind); })) {
      continue;
    }
    // Promoted, so that later searches find it in memory.
    if (auto st = index_.Index(doc); !st) logger::Logf("Failed to promote {}: {}", doc.ID, st.error().message());
    SearchResult r;
    // The document may be moved only now, as the promotion and its error message still use it. A
    // failed promotion does not keep the row out of the results.
    r.Resource = std::move(doc);
    r.Score = 0.5;
    r.Matches = std::vector<SearchMatch>{{"db_fallback", q.Text}};
    added.push_back(std::move(r));
    if (static_cast<int>(added.size()) >= n) break;
  }
  return added;
}

// The loader and the store fallback share this conversion, so a document looks the same whichever
// way it enters the index.
SearchableResource Service::convertDBToSearchable(const db::SearchableResource& row) {
  SearchableResource d;
  d.ID = row.resource_id;
  d.Cluster = row.cluster;
  d.Kind = row.kind;
  d.APIVersion = row.api_version;
  d.Name = row.name;
  d.Namespace = row.namespace_;
  d.Description = row.description;
  d.Category = row.category;
  d.Group = row.resource_group;
  d.Version = row.resource_version;
  // Set but empty: labels and annotations are not taken from the row.
  d.Labels = std::map<std::string, std::string>{};
  d.Annotations = std::map<std::string, std::string>{};
  std::vector<std::string> keywords;
  size_t i = 0;
  const std::string& k = row.keywords;
  while (i < k.size()) {
    while (i < k.size() && std::isspace(static_cast<unsigned char>(k[i]))) ++i;
    size_t j = i;
    while (j < k.size() && !std::isspace(static_cast<unsigned char>(k[j]))) ++j;
    // Runs of blanks make no empty keywords: " web  db " gives "web" and "db", and the trailing
    // blank leaves j equal to i.
    if (j > i) keywords.push_back(k.substr(i, j - i));
    i = j;
  }
  d.Keywords = std::move(keywords);
  d.CreatedAt = row.created_at;
  d.UpdatedAt = row.updated_at;
  return d;
}

// ---------------------------------------------------------------- recent searches, invalidation, removal

void Service::saveToRecentSearches(const RecentResource& r) {
  if (r.Name.empty()) return;
  std::unique_lock lock(mu_);
  // API version and category do not count for identity, so a repeated entry moves to the front
  // with its new values.
  auto same = std::find_if(recentSearches_.begin(), recentSearches_.end(), [&](const RecentResource& e) {
    return e.Name == r.Name && e.Kind == r.Kind && e.Namespace == r.Namespace && e.Cluster == r.Cluster;
  });
  if (same != recentSearches_.end()) recentSearches_.erase(same);
  recentSearches_.insert(recentSearches_.begin(), r);
  // The newest entry is in front, so the cut removes the oldest.
  if (recentSearches_.size() > static_cast<size_t>(config_.MaxRecentSearches)) {
    recentSearches_.resize(static_cast<size_t>(config_.MaxRecentSearches));
  }
}

Status Service::SaveSearchHistory(const RecentResource& r) {
  // An entry without a name is silently ignored, and the call still reports success.
  saveToRecentSearches(r);
  return {};
}

Result<std::vector<RecentResource>> Service::GetRecentSearches(int limit) const {
  std::shared_lock lock(mu_);
  // A negative limit counts as 0 and gives an empty list; a limit that is too large gives all
  // entries.
  const size_t n = std::min(recentSearches_.size(), static_cast<size_t>(std::max(limit, 0)));
  return std::vector<RecentResource>(recentSearches_.begin(), recentSearches_.begin() + static_cast<long>(n));
}

void Service::OnInvalidate(std::string_view key) {
  // The key names no single scope here, so the global version is raised.
  if (key.starts_with("search") || key.starts_with("items:")) invalidateSearchCacheForCluster("");
}

// Clears the cluster from memory first and then from the store. A failed delete in the store is
// only logged, and the returned count comes from the index alone.
int Service::RemoveCluster(const std::string& cluster) {
  const int removed = index_.RemoveCluster(cluster);
  {
    std::unique_lock lock(mu_);
    activeClusters_.erase(cluster);
    clusterSearchVersion_.erase(cluster);
    // The closing colon keeps similar names apart: "items:dev:" does not match the topics of a
    // cluster named dev2.
    const std::string prefix = "items:" + cluster + ":";
    std::erase_if(watchedTopics_, [&](const std::string& t) { return t.starts_with(prefix); });
  }
  {
    std::lock_guard lock(indexingMu_);
    indexedResources_.erase(cluster);
    indexingStatus_.erase(cluster);
    resourceVersions_.erase(cluster);
  }
  eventHandler_->forgetCluster(cluster);
  if (db_) {
    if (auto st = db_->DeleteSearchableResourcesByCluster(cluster); !st) {
      logger::Logf("Failed to delete the search rows of {}: {}", cluster, st.error().message());
    }
  }
  // Raised only after the removals, and globally, since searches that name no cluster may also
  // have cached its documents.
  invalidateSearchCacheForCluster("");
  return removed;
}

std::map<std::string, Time> Service::ListingTimes(const std::string& cluster) const {
  // Returns a copy made under the lock; an unknown cluster gives an empty map.
  std::lock_guard lock(indexingMu_);
  auto it = indexedResources_.find(cluster);
  return it == indexedResources_.end() ? std::map<std::string, Time>{} : it->second;
}

// Search overwrites this time on each call that names the cluster, so it moves forward with use
// rather than marking the first search.
std::optional<Time> Service::ActiveSince(const std::string& cluster) const {
  std::shared_lock lock(mu_);
  auto it = activeClusters_.find(cluster);
  if (it == activeClusters_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- compaction

void Service::runCompactionLoop() {
  std::unique_lock lock(compactionMu_);
  while (!stopping()) {
    // True means that a stop was requested; false means that the interval has passed and a
    // compaction is due.
    if (compactionCv_.wait_for(lock, kCompactionInterval, [this] { return stopping(); })) return;
    // The mutex is released during the compaction, so that Stop can take it briefly and get on to
    // its notify.
    lock.unlock();
    index_.MaybeCompactAll();
    lock.lock();
  }
}

}  // namespace halcyra::search
