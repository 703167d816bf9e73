// Cluster indexing of the search service: the IndexCluster gate and task,
// the status records and reply, the listing of unwatched types (one run per
// cluster, one type at a time, pages of 500 paced by the shared limiter) and
// the reindex timer.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/strings.h"
#include "logger/logger.h"
#include "runtime/crash_guard.h"
#include "runtime/worker_pool.h"
#include "search/helpers.h"
#include "search/service.h"
#include "search/storage/tokens.h"
#include "utils/pluralize.h"

namespace halcyra::search {

namespace {

namespace json = boost::json;

// Listed again after 30 s instead of 300 s.
bool IsPriorityType(std::string_view resource) {
  static constexpr std::string_view kPriority[] = {"pods",       "deployments", "replicasets",
                                                   "jobs",       "configmaps",  "secrets",
                                                   "services",   "endpoints",   "endpointslices"};
  return std::find(std::begin(kPriority), std::end(kPriority), resource) != std::end(kPriority);
}

std::string TypeKey(std::string_view group, std::string_view version, std::string_view resource) {
  return fmt::format("{}/{}/{}", group, version, resource);
}

struct TypeEntry {
  std::string group, version, resource, kind;
};

// One listed object: its document, its fingerprint and, unless that showed
// it unchanged when its page was read, its terms and (with a store) its row.
struct ListedDoc {
  PreparedResource prepared;
  uint64_t fingerprint = 0;
  bool ready = false;
  std::optional<db::SearchableResource> row;
};

size_t PrepareWorkers() {
  return std::max<size_t>(1, std::min<size_t>(Service::kPrepareTasks, std::max(1u, std::thread::hardware_concurrency())));
}

// What every document of one type's listing shares.
struct ListedType {
  const std::string& cluster;
  const std::string& group;
  const std::string& version;
  const std::string& kind;
  std::string api_version;
  std::string category;
  bool secrets = false;  // a Secret's annotations are dropped
  bool rows = false;     // store rows are made ahead
};

// Turns one page into documents and fingerprints them; prepares those that
// look new or changed. In at most PrepareWorkers() tasks, task k taking the
// k-th run of ceil(n / workers) objects; the page's keys go into `keys`.
// The page's fields are moved into the documents.
void PreparePage(const ResourceEventHandler& handler, const ListedType& t, kube::MetadataList& page,
                 const Time& now, std::vector<ListedDoc>& out, std::unordered_set<std::string>& keys) {
  out.resize(page.items.size());
  const size_t workers = PrepareWorkers();
  const size_t chunk = (out.size() + workers - 1) / workers;
  (void)ParallelForIndex(Context::Background(), workers, workers, [&](size_t k) {
    for (size_t i = k * chunk; i < std::min((k + 1) * chunk, out.size()); ++i) {
      kube::ListedMeta& meta = page.items[i];
      ListedDoc& l = out[i];
      SearchableResource& d = l.prepared.Resource;
      d.Name = std::move(meta.name);
      d.Namespace = std::move(meta.namespace_);
      d.ID = searchableID(t.cluster, t.group, t.version, t.kind, d.Namespace, d.Name);
      d.Cluster = t.cluster;
      d.Kind = t.kind;
      d.APIVersion = t.api_version;
      d.Category = t.category;
      d.Group = t.group;
      d.Version = t.version;
      d.Labels = std::move(meta.labels);
      if (!t.secrets) d.Annotations = std::move(meta.annotations);
      d.UpdatedAt = now;
      l.fingerprint = fingerprintSearchable(d);
      if (handler.unchanged(d, l.fingerprint)) continue;
      prepareTerms(l.prepared);
      if (t.rows) l.row = handler.storeRow(d);
      l.ready = true;
    }
  });
  keys.reserve(keys.size() + out.size());
  for (const ListedDoc& l : out) {
    const SearchableResource& d = l.prepared.Resource;
    keys.insert(d.Namespace.empty() ? d.Name : d.Namespace + "/" + d.Name);
  }
}

}  // namespace

// One type's listing from its first page until it is applied: the listed
// objects' documents (in page order) and the keys of them all. Each page but
// the last is queued for its helper, which turns the pages into documents,
// fingerprints and prepares them one after the other while the listing
// thread fetches the next, so that the listing never waits for a page's
// preparation; the last page is kept as listed and prepared when the
// listing is applied, so that the listing thread can go on to the next type
// at once.
struct Service::TypeListing {
  TypeListing(const ResourceEventHandler& h, std::string c, std::string g, std::string v, std::string k, bool rows)
      : handler(h),
        cluster(std::move(c)),
        group(std::move(g)),
        version(std::move(v)),
        kind(std::move(k)),
        // A Secret's annotations may hold the whole Secret (the last
        // applied configuration): they are dropped as each page is read.
        type{cluster,
             group,
             version,
             kind,
             group.empty() ? version : group + "/" + version,
             getCategoryForKind(ToLower(kind)),
             group.empty() && kind == "Secret",
             rows} {}
  TypeListing(const TypeListing&) = delete;
  TypeListing& operator=(const TypeListing&) = delete;
  // A listing given up drops the pages still queued.
  ~TypeListing() {
    {
      std::lock_guard lock(mu);
      queued.clear();
    }
    Drain();
  }

  // A page for the helper, read at `now`.
  void Queue(kube::MetadataList page, Time now) {
    {
      std::lock_guard lock(mu);
      queued.emplace_back(std::move(page), now);
    }
    if (!preparer.joinable()) {
      preparer = std::jthread([this] { Prepare(); });
    } else {
      wake.notify_one();
    }
  }
  // Returns once every queued page is prepared; `pages` and `keys` are then
  // this thread's.
  void Drain() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    wake.notify_one();
    if (preparer.joinable()) preparer.join();
  }

  const ResourceEventHandler& handler;
  const std::string cluster, group, version, kind;
  const ListedType type;
  std::deque<std::vector<ListedDoc>> pages;
  std::unordered_set<std::string> keys;
  std::string list_version;
  std::optional<kube::MetadataList> last;  // the last page, not yet prepared
  Time last_read;                        // when it came

 private:
  void Prepare() {
    for (;;) {
      std::unique_lock lock(mu);
      wake.wait(lock, [this] { return closing || !queued.empty(); });
      if (queued.empty()) return;
      auto [page, now] = std::move(queued.front());
      queued.pop_front();
      lock.unlock();
      PreparePage(handler, type, page, now, pages.emplace_back(), keys);
    }
  }

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::pair<kube::MetadataList, Time>> queued;
  bool closing = false;
  std::jthread preparer;  // last: it goes first
};

void WriteJson(JsonWriter& w, const IndexerStatus& s) {
  w.BeginObject();
  w.Field("active", s.Active);
  w.Field("startTime", std::string_view(s.StartTime.FormatRFC3339Nano()));
  w.Field("lastUpdateTime", std::string_view(s.LastUpdateTime.FormatRFC3339Nano()));
  w.Field("resourcesTotal", s.ResourcesTotal);
  w.Field("resourcesIndexed", s.ResourcesIndexed);
  w.Field("currentStatus", s.CurrentStatus);
  w.Field("progress", s.Progress);
  if (!s.Errors.empty()) {
    w.Key("errors");
    w.BeginArray();
    for (const auto& e : s.Errors) w.String(e);
    w.EndArray();
  }
  if (!s.ResourceStatuses.empty()) {
    w.Key("resourceStatuses");
    w.BeginObject();
    for (const auto& [name, r] : s.ResourceStatuses) {
      w.Key(name);
      w.BeginObject();
      w.Field("name", r.Name);
      w.Field("total", r.Total);
      w.Field("indexed", r.Indexed);
      w.Field("completed", r.Completed);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

// ---------------------------------------------------------------- tasks

bool Service::startTask(std::function<void()> task) {
  std::lock_guard lock(tasksMu_);
  if (tasksClosed_) return false;
  tasks_.Start(std::move(task));
  return true;
}

void Service::endIndexing(const std::string& cluster) {
  std::lock_guard lock(indexingMu_);
  activeIndexing_.erase(cluster);
}

bool Service::IndexingActive(const std::string& cluster) const {
  std::lock_guard lock(indexingMu_);
  return activeIndexing_.contains(cluster);
}

std::set<std::string> Service::WatchedTopics() const {
  std::shared_lock lock(mu_);
  return watchedTopics_;
}

// ---------------------------------------------------------------- IndexCluster

Status Service::IndexCluster(const std::string& cluster) {
  {
    const Time now = nowFn();
    std::unique_lock lock(mu_);
    activeClusters_[cluster] = now;
  }
  {
    std::lock_guard lock(indexingMu_);
    if (!activeIndexing_.insert(cluster).second) return {};
  }
  const bool started = startTask([this, cluster] {
    struct Leave {
      Service* s;
      const std::string& c;
      ~Leave() { s->endIndexing(c); }
    } leave{this, cluster};
    if (life_.Done()) return;
    if (auto st = indexResourceKinds(cluster); !st) {
      logger::Logf("Failed to index the kinds of {}: {}", cluster, st.error().message());
    }
    if (!clock_->SleepFor(life_, kIndexDelay)) return;
    performSmartIndexing(cluster);
    std::function<void(const std::string&)> done;
    {
      std::lock_guard lock(indexingMu_);
      done = onIndexingComplete_;
    }
    if (done && !life_.Done()) done(cluster);
  });
  if (!started) endIndexing(cluster);
  return {};
}

Status Service::IndexResourceType(const std::string& cluster, const std::string& group, const std::string& version,
                                  const std::string& resource) {
  std::unique_lock lock(mu_);
  watchedTopics_.insert(fmt::format("items:{}:{}:{}:{}:", cluster, group, version, resource));
  return {};
}

// ---------------------------------------------------------------- status

Result<IndexerStatus> Service::GetIndexingStatus(const std::string& cluster) const {
  IndexerStatus out;
  std::lock_guard lock(indexingMu_);
  if (auto it = indexingStatus_.find(cluster); it != indexingStatus_.end()) {
    const IndexingStatus& s = it->second;
    const int total = s.TotalResources, indexed = s.IndexedResources, failed = s.FailedResources;
    out.Active = !s.IsComplete;
    out.LastUpdateTime = s.StartedAt;
    out.CurrentStatus = fmt::format("Indexed {}/{} resources", indexed, total);
    // A run whose every selected type failed did not index anything: 0.
    out.Progress = total - failed > 0 ? indexed * 100 / (total - failed) : 0;
    if (s.LastError) out.Errors.push_back(s.LastError->message());
    return out;
  }
  out.LastUpdateTime = nowFn();
  if (auto it = indexedResources_.find(cluster); it != indexedResources_.end() && !it->second.empty()) {
    out.CurrentStatus = "Indexing complete";
    out.Progress = 100;
  } else {
    out.CurrentStatus = "Not indexed";
    out.Progress = 0;
  }
  return out;
}

void Service::updateIndexingStatus(const std::string& cluster, std::optional<Time> completed,
                                   std::optional<Error> err) {
  std::lock_guard lock(indexingMu_);
  auto it = indexingStatus_.find(cluster);
  if (it == indexingStatus_.end()) return;
  if (completed) {
    it->second.CompletedAt = *completed;
    it->second.IsComplete = true;
  }
  if (err) it->second.LastError = std::move(*err);
}

std::map<std::string, IndexingStatus> Service::GetAllIndexingStatuses() const {
  std::lock_guard lock(indexingMu_);
  return indexingStatus_;
}

bool Service::IsResourceIndexed(const std::string& cluster, const std::string& group, const std::string& version,
                                const std::string& resource) const {
  std::lock_guard lock(indexingMu_);
  auto it = indexedResources_.find(cluster);
  return it != indexedResources_.end() && it->second.contains(TypeKey(group, version, resource));
}

std::string Service::GetResourceVersion(const std::string& cluster, const std::string& group,
                                        const std::string& version, const std::string& kind) const {
  std::lock_guard lock(indexingMu_);
  auto it = resourceVersions_.find(cluster);
  if (it == resourceVersions_.end()) return "";
  auto v = it->second.find(TypeKey(group, version, kind));
  return v == it->second.end() ? "" : v->second;
}

// ---------------------------------------------------------------- one run

void Service::performSmartIndexing(const std::string& cluster) {
  {
    std::lock_guard lock(indexingMu_);
    IndexingStatus fresh;
    fresh.StartedAt = nowFn();
    indexingStatus_[cluster] = fresh;
    indexedResources_[cluster];
  }
  auto list = apiResources(cluster);
  if (!list) {
    // The run ends here: it reports complete, with the discovery error.
    updateIndexingStatus(cluster, nowFn(), list.error());
    return;
  }
  std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&)> watched;
  {
    std::shared_lock lock(mu_);
    watched = isWatched_;
  }
  std::vector<TypeEntry> priority, others;
  if (list->is_array()) {
    const Time now = nowFn();
    for (const auto& v : list->get_array()) {
      if (!v.is_object() || !Listable(v.get_object())) continue;
      const json::object& o = v.get_object();
      TypeEntry e{StringField(o, "group"), StringField(o, "version"), StringField(o, "name"), StringField(o, "kind")};
      if (watched && watched(cluster, e.group, e.version, e.resource)) continue;
      const bool first = IsPriorityType(e.resource);
      std::optional<Time> last;
      {
        std::lock_guard lock(indexingMu_);
        const auto& times = indexedResources_[cluster];
        if (auto t = times.find(TypeKey(e.group, e.version, e.resource)); t != times.end()) last = t->second;
      }
      const auto age = last ? std::chrono::nanoseconds(now.UnixNanos() - last->UnixNanos())
                            : std::chrono::nanoseconds::max();
      if (age <= (first ? std::chrono::nanoseconds(kPriorityRelist) : std::chrono::nanoseconds(kRelist))) continue;
      (first ? priority : others).push_back(std::move(e));
    }
  }
  for (auto& e : others) priority.push_back(std::move(e));
  const std::vector<TypeEntry>& work = priority;
  {
    std::lock_guard lock(indexingMu_);
    indexingStatus_[cluster].TotalResources = static_cast<int>(work.size());
  }
  // The resource names are resolved (and cached by the cluster access) on a
  // helper, the first during the first pause and the later ones while the
  // first types are listed, so that no type waits for its discovery request
  // after its pause.
  std::jthread resolving;
  if (!work.empty() && k8sClient_) {
    resolving = std::jthread([this, &cluster, &work] {
      for (size_t i = 0; i < work.size() && !life_.Done(); ++i) {
        (void)k8sClient_->GetResourceName(cluster, work[i].group, work[i].version, work[i].kind);
      }
    });
  }
  // One listing at a time: the gate of one slot is this thread. A listed
  // type is applied on the finisher while this thread pauses for and lists
  // the next; the finishes go in type order, one at a time (a hand-off
  // waits for the previous finish), and a type's outcome is recorded when
  // its finish is done, so a type never counts as indexed before its
  // documents are in the index. The finisher is joined before the run ends,
  // also when the service stops.
  std::jthread finishing;
  auto hand_off = [&](const TypeEntry& e, Result<std::unique_ptr<TypeListing>> listed) {
    if (finishing.joinable()) finishing.join();
    finishing = std::jthread([this, &cluster, &e, listed = std::move(listed)]() mutable {
      GuardTask(kIndexingPanicLog, kIndexingPanicError, [&] {
        if (listed) {
          applyListing(**listed);
          listed->reset();  // the documents go before the outcome is told
        }
        std::lock_guard lock(indexingMu_);
        IndexingStatus& status = indexingStatus_[cluster];
        if (!listed) {
          ++status.FailedResources;
          status.LastError = listed.error();
        } else {
          ++status.IndexedResources;
          indexedResources_[cluster][TypeKey(e.group, e.version, e.resource)] = nowFn();
        }
      });
    });
  };
  for (const TypeEntry& e : work) {
    if (life_.Done() || !clock_->SleepFor(life_, kTypePause)) break;
    hand_off(e, listResourceType(cluster, e.group, e.version, e.kind));
  }
  if (finishing.joinable()) finishing.join();
  if (life_.Done()) return;
  std::lock_guard lock(indexingMu_);
  IndexingStatus& status = indexingStatus_[cluster];
  status.CompletedAt = nowFn();
  status.IsComplete = true;
}

Status Service::smartIndexResourceType(const std::string& cluster, const std::string& group,
                                       const std::string& version, const std::string& kind) {
  auto listed = listResourceType(cluster, group, version, kind);
  if (!listed) return std::unexpected(listed.error());
  applyListing(**listed);
  return {};
}

Result<std::unique_ptr<Service::TypeListing>> Service::listResourceType(const std::string& cluster,
                                                                       const std::string& group,
                                                                       const std::string& version,
                                                                       const std::string& kind) {
  if (auto err = life_.Err()) return std::unexpected(*err);
  if (!k8sClient_) return Fail(Error::Wrap("failed to get metadata client", Error("no cluster access")));
  auto client = k8sClient_->GetBulkMetadataClient(cluster);
  if (!client) return Fail(Error::Wrap("failed to get metadata client", client.error()));
  const std::string resource = k8sClient_->GetResourceName(cluster, group, version, kind);
  const kube::ResourceClient lister = client->Resource({group, version, resource});
  auto listing = std::make_unique<TypeListing>(*eventHandler_, cluster, group, version, kind, db_ != nullptr);

  // A type's documents are held until its last page (and dropped when a page
  // fails). Each page but the last goes to the listing's helper, which turns
  // it into documents, fingerprints and prepares them and frees its text
  // while the next ones are fetched, so that after the last page little more
  // than its own preparation and the insert remain.
  std::string continue_token;
  for (;;) {
    if (auto err = life_.Err()) return std::unexpected(*err);
    if (auto st = indexLimiter_.Wait(life_); !st) return std::unexpected(st.error());
    kube::ListOptions opts;
    opts.limit = kIndexPageSize;
    opts.continue_token = continue_token;
    // A Secret's annotations are not even read.
    auto page = lister.ListMetadata(Context::WithTimeout(life_, kPageTimeout), opts, !listing->type.secrets);
    if (!page) {
      if (auto err = life_.Err()) return std::unexpected(*err);
      return Fail(Error::Wrap(fmt::format("failed to list {}/{}/{}", group, version, kind), page.error()));
    }
    if (listing->list_version.empty()) listing->list_version = page->resource_version;
    const Time now = nowFn();
    if (page->continue_token.empty()) {
      listing->last = std::move(*page);
      listing->last_read = now;
      break;
    }
    continue_token = std::move(page->continue_token);
    listing->Queue(std::move(*page), now);
  }
  return listing;
}

void Service::applyListing(TypeListing& listing) {
  if (options_.on_apply_listing) options_.on_apply_listing(listing.kind);
  const std::string& cluster = listing.cluster;
  listing.Drain();
  auto& pages = listing.pages;
  if (listing.last) {
    PreparePage(*eventHandler_, listing.type, *listing.last, listing.last_read, pages.emplace_back(), listing.keys);
    listing.last.reset();
  }
  // The new and changed documents, their fingerprints recorded; one that
  // changed after its page was prepared gets its terms now.
  std::vector<const SearchableResource*> all;
  std::vector<uint64_t> fingerprints;
  for (const auto& held : pages) {
    for (const auto& d : held) {
      all.push_back(&d.prepared.Resource);
      fingerprints.push_back(d.fingerprint);
    }
  }
  const std::vector<bool> changed = eventHandler_->markChanged(all, fingerprints);
  std::vector<const PreparedResource*> kept;
  size_t at = 0;
  for (auto& held : pages) {
    for (auto& d : held) {
      if (!changed[at++]) continue;
      if (!d.ready) prepareTerms(d.prepared);
      kept.push_back(&d.prepared);
    }
  }
  if (!kept.empty()) {
    index_.BatchIndexPrepared(kept);
    if (db_) {
      std::vector<db::SearchableResource> rows;
      rows.reserve(kept.size());
      at = 0;
      for (auto& held : pages) {
        for (auto& d : held) {
          if (!changed[at++]) continue;
          rows.push_back(d.row ? std::move(*d.row) : eventHandler_->storeRow(d.prepared.Resource));
        }
      }
      eventHandler_->persistRows(std::move(rows));
    }
  }
  std::vector<std::string> removed =
      index_.ReconcileType(cluster, listing.group, listing.version, listing.kind, listing.keys);
  if (!removed.empty()) {
    eventHandler_->forgetFingerprints(removed);
    // Through the writer, so that a deletion is ordered after a waiting
    // write of the same row.
    if (db_) {
      for (const auto& id : removed) eventHandler_->deleteFromDB(id);
    }
  }
  std::lock_guard lock(indexingMu_);
  resourceVersions_[cluster][TypeKey(listing.group, listing.version, listing.kind)] = listing.list_version;
}

// ---------------------------------------------------------------- reindex timer

void Service::schedulePeriodicReindexForActiveClusters() {
  Clock::SteadyTime next = clock_->SteadyNow();
  for (;;) {
    next += kReindexInterval;
    if (!clock_->WaitUntil(life_, next)) return;
    std::vector<std::string> clusters;
    {
      const Time since = nowFn().Add(-std::chrono::nanoseconds(kActiveWindow));
      std::shared_lock lock(mu_);
      for (const auto& [cluster, used] : activeClusters_) {
        if (used > since) clusters.push_back(cluster);
      }
    }
    for (const auto& cluster : clusters) {
      {
        std::lock_guard lock(indexingMu_);
        if (!activeIndexing_.insert(cluster).second) continue;
      }
      const bool started = startTask([this, cluster] {
        if (!life_.Done()) {
          if (auto st = indexResourceKinds(cluster); !st) {
            logger::Logf("Failed to index the kinds of {}: {}", cluster, st.error().message());
          }
          performSmartIndexing(cluster);
        }
        endIndexing(cluster);
      });
      if (!started) {
        endIndexing(cluster);
        return;
      }
      if (!clock_->SleepFor(life_, kClusterPause)) return;
    }
  }
}

}  // namespace halcyra::search
