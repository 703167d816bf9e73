/*
 * Spreads documents over shards by a hash of their cluster's name and sends work to the shards
 * that can answer it. Calls that carry a cluster hash it directly; calls with only an identifier
 * derive the cluster names it could hold and ask the shards which one fits. A search over several
 * shards runs them through one shared pool, then merges, orders and pages the answers on the
 * calling thread. That pool also runs the parts of one shard's search, so jobs nest, and a caller
 * works on its own job before it waits.
 */
#include "search/storage/sharded_index.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "search/storage/tokens.h"

namespace halcyra::search {

namespace {

uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    // The cast stops a byte above 127 from being sign-extended, which would change the upper bits
    // of h and so the shard.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The clusters an identifier can name, most specific first.
std::vector<std::string_view> ClusterCandidates(std::string_view id) {
  std::vector<std::string_view> out;
  if (id.starts_with("kind:")) {
    std::string_view rest = id.substr(5);
    size_t end = rest.size();
    bool found = true;
    for (int i = 0; i < 3 && found; ++i) {
      // Moves end left over one ':' a round; the test for 0 keeps end - 1 from wrapping. For
      // kind:a:b:g:v:K, end goes 9, 7, 5, 3, which leaves a:b.
      size_t p = end == 0 ? std::string_view::npos : rest.rfind(':', end - 1);
      found = p != std::string_view::npos;
      if (found) end = p;
    }
    if (found) out.push_back(rest.substr(0, end));
  }
  // cluster/group/version/plural/name and cluster/group/version/plural/ns/name
  std::vector<size_t> slashes;
  for (size_t i = 0; i < id.size(); ++i)
    if (id[i] == '/') slashes.push_back(i);
  // Counts from the right, since the cluster itself may hold slashes. a/b/g/v/p/n has five: the
  // fourth from the right gives a/b, the fifth gives a.
  for (size_t trailing : {4u, 5u})
    if (slashes.size() >= trailing) out.push_back(id.substr(0, slashes[slashes.size() - trailing]));
  out.push_back(id.substr(0, std::min(id.find('/'), id.size())));
  return out;
}

}  // namespace

// Runs the parts of a job on its threads and on the caller's: Run hands out
// the part numbers one at a time to whoever is free and returns once every
// part has finished. Jobs of several callers share the threads in turn; a
// job's part may run a job of its own (a shard search split into parts).
// With `help`, a caller whose parts are all started runs parts of other
// queued jobs until its own are done; a caller that holds a shard's lock
// must not, as the part it took could need the same lock.
class ShardedIndex::SearchPool {
 public:
  explicit SearchPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~SearchPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Run(size_t parts, const std::function<void(size_t)>& part, bool help) {
    // Shared, because a pool thread can still hold the job after Run has returned. Such a thread
    // finds next past the end and never touches part, a reference to the caller's function.
    auto job = std::make_shared<Job>(part, parts);
    const bool queued = !threads_.empty() && parts > 1;
    if (queued) {
      {
        std::lock_guard lock(mu_);
        queue_.push_back(job);
      }
      // As many threads as there are parts for them.
      if (parts - 1 >= threads_.size()) {
        cv_.notify_all();
      } else {
        // The caller takes a part too: 3 parts with 4 threads wake 2.
        for (size_t i = 1; i < parts; ++i) cv_.notify_one();
      }
    }
    // The caller can start every part itself, so a job gets done even when all threads are busy.
    // Without this, parts that call Run could all wait for each other's threads.
    while (Step(*job)) {
    }
    if (queued) {
      Drop(job);
      // Runs at most one part of the oldest queued job, then looks at done again, so its own
      // finished job waits for one foreign part at most.
      while (help && job->done.load() != job->parts) {
        std::shared_ptr<Job> other;
        {
          std::lock_guard lock(mu_);
          if (!queue_.empty()) other = queue_.front();
        }
        if (!other) break;
        if (!Step(*other)) Drop(other);
      }
    }
    std::unique_lock lock(job->mu);
    job->cv.wait(lock, [&] { return job->done.load() == job->parts; });
  }

 private:
  struct Job {
    Job(const std::function<void(size_t)>& f, size_t n) : part(f), parts(n) {}
    const std::function<void(size_t)>& part;
    const size_t parts;
    // next may run past parts, once for each late visitor. done is separate because a part that
    // has started may still be running.
    std::atomic<size_t> next{0}, done{0};
    std::mutex mu;
    std::condition_variable cv;
  };

  // Runs one more part of the job; false once none is left to start.
  static bool Step(Job& job) {
    size_t i = job.next.fetch_add(1);
    if (i >= job.parts) return false;
    job.part(i);
    if (job.done.fetch_add(1) + 1 == job.parts) {
      // Without the lock, the notify could fall between the waiter's check of done and its sleep,
      // and be lost.
      std::lock_guard lock(job.mu);
      job.cv.notify_all();
    }
    return true;
  }

  // Takes a job whose parts have all started off the queue.
  void Drop(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu_);
    // Several threads can find the same job used up, so it may be gone already or no longer be at
    // the front.
    auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it != queue_.end()) queue_.erase(it);
  }

  void Work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Stopping wins over queued jobs; no part is lost, as the caller of Run works through its
        // own job.
        if (stop_) return;
        // The job stays queued so that other threads can join it.
        job = queue_.front();
      }
      if (!Step(*job)) Drop(job);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

ShardedIndex::ShardedIndex(int count) {
  int n = count <= 0 ? 1 : count;
  for (int i = 0; i < n; ++i) shards_.push_back(std::make_unique<MemoryIndex>());
  size_t cores = std::max(2u, std::thread::hardware_concurrency());
  // hardware_concurrency may return 0, hence the floor of 2 cores. The caller is the extra worker:
  // 8 shards on 4 cores give min(7, 3) = 3 threads, one shard gives none.
  pool_ = std::make_unique<SearchPool>(std::min(shards_.size() - 1, static_cast<size_t>(cores) - 1));
}

// Defined here because unique_ptr needs the full SearchPool to delete it. pool_ is declared after
// shards_ and so goes first: its threads are joined while the shards still exist.
ShardedIndex::~ShardedIndex() = default;

size_t ShardedIndex::ShardFor(std::string_view cluster) const {
  if (shards_.size() == 1) return 0;
  // A cluster keeps its shard only while the count stays the same. The name "a" hashes to
  // 0xE40C292C, which is shard 4 of 8.
  return Fnv1a(cluster) % static_cast<uint32_t>(shards_.size());
}

int ShardedIndex::ShardOfId(std::string_view id) const {
  // Gives 0 even for an unknown identifier, so callers must still heed the shard's own answer.
  if (shards_.size() == 1) return 0;
  for (std::string_view cluster : ClusterCandidates(id)) {
    size_t s = ShardFor(cluster);
    auto held = shards_[s]->DocumentCluster(id);
    // A candidate is only one reading of the identifier; the cluster stored with the document
    // decides.
    if (held && *held == cluster) return static_cast<int>(s);
  }
  return -1;
}

Status ShardedIndex::Index(const SearchableResource& r) { return shards_[ShardFor(r.Cluster)]->Index(r); }

Status ShardedIndex::Remove(std::string_view id) {
  int s = ShardOfId(id);
  if (s < 0) return Failf("document {} not found", id);
  return shards_[static_cast<size_t>(s)]->Remove(id);
}

int ShardedIndex::RemoveByCoordinates(std::string_view cluster, std::string_view ns, std::string_view name,
                                      std::string_view kind) {
  return shards_[ShardFor(cluster)]->RemoveByCoordinates(cluster, ns, name, kind);
}

std::vector<std::string> ShardedIndex::ReconcileType(std::string_view cluster, std::string_view group,
                                                     std::string_view version, std::string_view kind,
                                                     const std::unordered_set<std::string>& live) {
  return shards_[ShardFor(cluster)]->ReconcileType(cluster, group, version, kind, live);
}

int ShardedIndex::RemoveCluster(std::string_view cluster) { return shards_[ShardFor(cluster)]->RemoveCluster(cluster); }

bool ShardedIndex::HasDocument(std::string_view id) const {
  int s = ShardOfId(id);
  return s >= 0 && shards_[static_cast<size_t>(s)]->HasDocument(id);
}

std::optional<SearchableResource> ShardedIndex::GetDocumentWithWarmTier(std::string_view id) const {
  int s = ShardOfId(id);
  if (s >= 0) return shards_[static_cast<size_t>(s)]->GetDocumentWithWarmTier(id);
  // Evicted: the identifier is known only to a shard's pools now.
  for (std::string_view cluster : ClusterCandidates(id)) {
    auto doc = shards_[ShardFor(cluster)]->GetDocumentWithWarmTier(id);
    if (doc && doc->Cluster == cluster) return doc;
  }
  return std::nullopt;
}

int ShardedIndex::DocumentCount() const {
  int n = 0;
  for (const auto& s : shards_) n += s->DocumentCount();
  return n;
}

bool ShardedIndex::AtCapacity() const {
  // The limit is per shard, not on the sum: 8 shards of 60,000 documents that have evicted nothing
  // are not at capacity.
  for (const auto& s : shards_)
    if (s->DocumentCount() > 99999 || s->HasEvicted()) return true;
  return false;
}

void ShardedIndex::MaybeCompactAll() {
  for (auto& s : shards_) s->MaybeCompact();
}

void ShardedIndex::SetEvictionCallback(const EvictionCallback& cb) {
  for (auto& s : shards_) s->SetEvictionCallback(cb);
}

void ShardedIndex::SetEvictionDisabled(bool disabled) {
  for (auto& s : shards_) s->SetEvictionDisabled(disabled);
}

void ShardedIndex::SetSearchPartSize(size_t numbers) {
  for (auto& s : shards_) s->SetSearchPartSize(numbers);
}

void ShardedIndex::SetScanKindFrom(size_t documents) {
  for (auto& s : shards_) s->SetScanKindFrom(documents);
}

void ShardedIndex::SetWarmTier(const std::shared_ptr<WarmTier>& tier) {
  // All shards share this one tier, whereas SetupWarmTiers opens one for each.
  for (auto& s : shards_) s->SetWarmTier(tier);
}

Status ShardedIndex::SetupWarmTiers(const std::string& folder, size_t cap) {
  for (size_t i = 0; i < shards_.size(); ++i) {
    auto tier = WarmTier::Open((std::filesystem::path(folder) / fmt::format("shard{}", i)).string(), cap);
    // Shards before the failing one keep the tiers they were just given.
    if (!tier) return Fail(tier.error());
    shards_[i]->SetWarmTier(std::shared_ptr<WarmTier>(std::move(*tier)));
  }
  return {};
}

IndexStats ShardedIndex::Stats() const {
  IndexStats total;
  for (const auto& s : shards_) {
    IndexStats st = s->Stats();
    total.TotalDocuments += st.TotalDocuments;
    total.IndexSize += st.IndexSize;
    if (total.LastUpdated < st.LastUpdated) total.LastUpdated = st.LastUpdated;
    for (auto& c : st.Clusters)
      if (std::find(total.Clusters.begin(), total.Clusters.end(), c) == total.Clusters.end())
        total.Clusters.push_back(std::move(c));
  }
  return total;
}

void ShardedIndex::BatchIndexPrepared(const std::vector<PreparedResource>& docs) {
  if (shards_.size() == 1) return shards_[0]->BatchIndexPrepared(docs);
  // Must come before docs.front(), which is undefined on an empty vector.
  if (docs.empty()) return;
  // One cluster's documents (a listing's) go to their shard without a copy.
  const size_t first = ShardFor(docs.front().Resource.Cluster);
  if (std::all_of(docs.begin(), docs.end(), [&](const PreparedResource& p) {
        return p.Resource.Cluster == docs.front().Resource.Cluster;
      }))
    return shards_[first]->BatchIndexPrepared(docs);
  std::vector<std::vector<PreparedResource>> groups(shards_.size());
  // Copies each document but keeps the input order within a shard.
  for (const auto& p : docs) groups[ShardFor(p.Resource.Cluster)].push_back(p);
  for (size_t i = 0; i < groups.size(); ++i)
    if (!groups[i].empty()) shards_[i]->BatchIndexPrepared(groups[i]);
}

void ShardedIndex::BatchIndexPrepared(const std::vector<const PreparedResource*>& docs) {
  if (docs.empty()) return;
  if (shards_.size() == 1) return shards_[0]->BatchIndexPrepared(docs);
  std::vector<std::vector<const PreparedResource*>> groups(shards_.size());
  // Groups only pointers, so the documents must outlive the call.
  for (const PreparedResource* p : docs) groups[ShardFor(p->Resource.Cluster)].push_back(p);
  for (size_t i = 0; i < groups.size(); ++i)
    if (!groups[i].empty()) shards_[i]->BatchIndexPrepared(groups[i]);
}

std::vector<size_t> ShardedIndex::TargetShards(const std::vector<std::string>& clusters) const {
  std::vector<size_t> out;
  if (clusters.empty()) {
    for (size_t i = 0; i < shards_.size(); ++i) out.push_back(i);
    return out;
  }
  for (const auto& c : clusters) {
    size_t s = ShardFor(c);
    // Two clusters can hash to one shard; searching it twice would return its results twice.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

Result<std::vector<SearchResult>> ShardedIndex::Search(const SearchQuery& q) const {
  std::vector<std::string> clusters;
  if (!q.Cluster.empty()) clusters.push_back(q.Cluster);
  clusters.insert(clusters.end(), q.Clusters.begin(), q.Clusters.end());
  std::vector<size_t> targets = TargetShards(clusters);
  // A shard's search runs its parts on the same threads as the shards.
  const MemoryIndex::PartRunner runner = [this](size_t n, const std::function<void(size_t)>& part) {
    // No helping here: the shard that calls the runner may hold its lock.
    pool_->Run(n, part, false);
  };
  if (targets.size() == 1) return shards_[targets[0]]->Search(q, &runner);
  // The caller starts the first shard at once and the pool's threads take
  // the others as they wake: the largest go first, so that the shard that
  // takes longest never waits for a late thread.
  std::vector<std::pair<size_t, size_t>> bySize;
  for (size_t t : targets) bySize.emplace_back(shards_[t]->DocumentCountHint(), t);
  std::stable_sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < targets.size(); ++i) targets[i] = bySize[i].second;

  // Each shard need return only its best offset + limit (and its kind
  // definitions); the page is cut once, after the merge.
  size_t keep = q.Limit > 0 ? static_cast<size_t>(std::max(0, q.Offset) + q.Limit) : 0;
  // One slot a shard, so threads write without a lock; they are read only after Run returns.
  std::vector<std::vector<SearchResult>> slots(targets.size());
  MemoryIndex::SearchFloor floor;
  pool_->Run(
      targets.size(), [&](size_t i) { slots[i] = shards_[targets[i]]->SearchTop(q, keep, &floor, &runner); }, true);
  std::vector<SearchResult> kindDefs, others;
  for (auto& slot : slots)
    for (auto& r : slot) (r.Resource.Kind == kKindDefinition ? kindDefs : others).push_back(std::move(r));
  auto byScore = [](const SearchResult& a, const SearchResult& b) { return a.Score > b.Score; };
  std::sort(kindDefs.begin(), kindDefs.end(), byScore);
  std::sort(others.begin(), others.end(), byScore);
  // Kind definitions lead whatever their score. The cut to 5 comes before paging, so they take up
  // places: with 8 found and limit 20, the first page holds 5 of them and up to 15 others.
  if (kindDefs.size() > 5) kindDefs.resize(5);
  std::vector<SearchResult> answer = std::move(kindDefs);
  for (auto& r : others) answer.push_back(std::move(r));
  ApplyPage(answer, q.Offset, q.Limit);
  return answer;
}

std::vector<KindInfo> ShardedIndex::FindKindsLike(std::string_view text, const std::vector<std::string>& clusters,
                                                  int limit) const {
  std::vector<KindInfo> out;
  for (size_t s : TargetShards(clusters)) {
    for (auto& k : shards_[s]->FindKindsLike(text, clusters, limit)) {
      out.push_back(std::move(k));
      // Shards are asked in turn, so once the limit is reached the later ones are not asked. A
      // limit of 0 or less sets no cap here.
      if (limit > 0 && out.size() >= static_cast<size_t>(limit)) return out;
    }
  }
  return out;
}

void ShardedIndex::SwapData(const std::shared_ptr<IndexData>& data) {
  if (shards_.size() == 1) return shards_[0]->SwapData(data);
  std::vector<std::vector<PreparedResource>> lists(shards_.size());
  for (uint32_t n = 0; n < data->accessTimes.size(); ++n) {
    // Not every number up to the size need hold a document; the others are skipped.
    if (!data->Holds(n)) continue;
    SearchableResource r = data->compactDocs[n].ToSearchable(data->pools);
    size_t s = ShardFor(r.Cluster);
    // Each document is rebuilt in full and prepared again, because its compact record is read
    // through the old data's pools and each shard gets data of its own.
    lists[s].push_back(prepareResource(r));
  }
  for (size_t s = 0; s < shards_.size(); ++s) {
    auto fresh = newIndexDataWithCapacity(static_cast<int>(lists[s].size()));
    BatchIndexToDataFast(*fresh, lists[s]);
    FinalizeBulkLoad(*fresh);
    shards_[s]->SwapData(std::move(fresh));
    // Frees this shard's prepared documents before the next shard's data is built, to hold less
    // memory at once.
    lists[s] = {};
  }
}

void ShardedIndex::BeginLoadMerge() {
  for (auto& s : shards_) s->BeginLoadMerge();
}

void ShardedIndex::EndLoadMerge() {
  for (auto& s : shards_) s->EndLoadMerge();
}

void ShardedIndex::SwapDataMerging(const std::vector<std::shared_ptr<IndexData>>& perShard) {
  for (size_t s = 0; s < shards_.size(); ++s) {
    // A list that is too short counts as null entries for the rest, so no shard is left recording.
    if (s < perShard.size() && perShard[s]) {
      shards_[s]->SwapDataMerging(perShard[s]);
    } else {
      shards_[s]->EndLoadMerge();
    }
  }
}

size_t ShardedIndex::HeapBytes() const {
  size_t bytes = 0;
  for (const auto& s : shards_) bytes += s->HeapBytes();
  return bytes;
}

}  // namespace halcyra::search
