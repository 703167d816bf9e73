// The live-list service: its public operations, the start of a watch, the
// resend of cached rows, sorting, epochs and the threads it owns. The watch
// loop is in watch_loop.cpp, the change fan-out in fan_out.cpp, the cluster
// error notices in cluster_notices.cpp.
#include "k8s/watcher/service.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <shared_mutex>

#include "common/signal_stack.h"
#include "common/time.h"
#include "k8s/watcher/messages.h"
#include "logger/logger.h"
#include "topics/topics.h"

namespace halcyra::watcher {
namespace {

// Items topics write an empty part as "_", so a group of "_" becomes "" for the API calls, while
// "apps" passes unchanged.
std::string Underscore(const std::string& part) { return part == "_" ? std::string() : part; }

std::string Elapsed(Clock::Duration d) {
  return FormatGoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

// The relay thread gets a raw pointer because a shared one would let the thread keep the service
// alive. The destructor joins that thread before any member is destroyed, so the pointer stays
// valid for as long as it is used.
std::shared_ptr<Service> Service::NewService(std::shared_ptr<k8s::ClusterClient> client,
                                             std::shared_ptr<Broadcaster> broadcaster, ServiceSettings settings) {
  std::shared_ptr<Service> service(new Service(std::move(client), std::move(broadcaster), std::move(settings)));
  service->Spawn([raw = service.get()] { raw->RelayVClusterStatus(); }, false);
  return service;
}

// The timer queue is built before the manager and both throttlers because they hold a reference to
// it. Their callbacks capture this, so the destructor shuts all of them down before it joins the
// threads.
Service::Service(std::shared_ptr<k8s::ClusterClient> client, std::shared_ptr<Broadcaster> broadcaster,
                 ServiceSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.TheClock()),
      client_(std::move(client)),
      hub_(std::move(broadcaster)),
      timers_(clock_),
      manager_(timers_, settings_.grace_period),
      count_throttler_(timers_, settings_.coalesce_window,
                       [this](const std::string& cluster, const std::string& group, const std::string& resource,
                              int64_t count) { DoPublishCount(cluster, group, resource, count); }),
      inval_throttler_(timers_, settings_.coalesce_window,
                       [this](const std::vector<std::string>& patterns) { FlushInvalidations(patterns); }) {
  manager_.SetMaxWatches(settings_.max_watches);
  manager_.SetOnCleanup([this](const std::string& topic) { CleanupTopicState(topic); });
}

Service::~Service() {
  life_.Cancel();
  count_throttler_.Shutdown();
  inval_throttler_.Shutdown();
  manager_.Shutdown();
  timers_.Shutdown();
  // The first pass sets stopping_, after which Spawn refuses new work, and the loop ends once a
  // pass finds the map empty. The joins happen outside the lock because each ending thread takes
  // threads_mu_ to record its id.
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(threads_mu_);
      stopping_ = true;
      if (threads_.empty()) break;
      for (auto& [id, thread] : threads_) all.push_back(std::move(thread));
      threads_.clear();
      finished_threads_.clear();
    }
    for (auto& thread : all) thread.join();
  }
}

// A thread cannot join itself, so it leaves its id in finished_threads_ and the next Spawn, or the
// destructor, joins it. Once stopping_ is set, the function is dropped without being run.
void Service::Spawn(std::function<void()> fn, bool loop) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(threads_mu_);
    if (stopping_) return;
    for (uint64_t id : finished_threads_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_threads_.clear();
    uint64_t id = ++next_thread_id_;
    if (loop) running_loops_++;
    // The lock is held until the thread is in the map. Even a function that returns at once must
    // wait for it before recording its id, so a recorded id never precedes its map entry.
    threads_.emplace(id, std::thread([this, id, loop, fn = std::move(fn)] {
                       InstallThreadSignalStack();
                       fn();
                       std::lock_guard done(threads_mu_);
                       finished_threads_.push_back(id);
                       if (loop) running_loops_--;
                     }));
  }
  for (auto& thread : ended) thread.join();
}

size_t Service::RunningLoops() {
  std::lock_guard lock(threads_mu_);
  return running_loops_;
}

void Service::SetDB(std::shared_ptr<db::DB> db) {
  std::lock_guard lock(deps_mu_);
  db_ = std::move(db);
}

void Service::SetInvalidationBus(std::shared_ptr<cache::InvalidationBus> bus) {
  std::lock_guard lock(deps_mu_);
  invalidation_bus_ = std::move(bus);
}

void Service::SetOnClusterWatched(std::function<void(const std::string& cluster)> callback) {
  std::lock_guard lock(deps_mu_);
  on_cluster_watched_ = std::move(callback);
}

// Returns its own shared pointer, so the caller can go on using the store after the lock is
// released, even if SetDB replaces it meanwhile.
std::shared_ptr<db::DB> Service::Store() {
  std::lock_guard lock(deps_mu_);
  return db_;
}

std::shared_ptr<cache::InvalidationBus> Service::Bus() {
  std::lock_guard lock(deps_mu_);
  return invalidation_bus_;
}

// ----- start and stop

Status Service::StartWatch(const std::string& cluster, const std::string& group, const std::string& version,
                           const std::string& kind, const std::string& ns, const std::string& sort_by,
                           const std::string& sort_order) {
  auto started = clock_.SteadyNow();
  std::string topic = topics::BuildItemsTopic(cluster, group, version, kind, ns);
  // Resync reads this preference back later. When both texts are empty, an earlier preference of
  // the topic stays in force.
  if (!sort_by.empty() || !sort_order.empty()) hub_->SetSortPreference(topic, sort_by, sort_order);

  bool first = false;
  {
    std::lock_guard lock(indexed_clusters_mu_);
    // The insert succeeds for one caller per cluster, however many watches start at once.
    // StopAllForCluster erases the name, so the next watch of that cluster triggers the callback
    // again.
    first = indexed_clusters_.insert(cluster).second;
  }
  if (first) {
    std::function<void(const std::string&)> callback;
    {
      std::lock_guard lock(deps_mu_);
      // The callback is copied under the lock and run on its own thread, so a slow one neither
      // blocks the setters nor delays this start.
      callback = on_cluster_watched_;
    }
    if (callback) Spawn([callback, cluster] { callback(cluster); }, false);
  }

  // The resource stays empty here because its lookup needs the group with "_" already turned into
  // "". The topic keeps the caller's spelling, which is the key StopWatch will build again.
  WatchTarget target{cluster, Underscore(ns), topic, Underscore(group), version, ""};
  target.resource = client_->GetResourceName(cluster, target.group, version, kind);
  auto setup = clock_.SteadyNow() - started;

  // The lister is resolved before the manager's lock is taken: making the
  // cluster's clients, or waiting for a virtual cluster's tunnel, must not
  // hold up every other subscription. A topic that already has a watch is
  // joined without one; should that watch go before the join, the start
  // comes round again and resolves.
  auto manager_started = clock_.SteadyNow();
  Result<bool> existing = false;
  // Three states matter: no value means resolving was not tried, an error means it failed, and a
  // lister means it is ready. A stored error is handed to WatchResources, which makes the start
  // fail with it.
  std::optional<Result<std::shared_ptr<const ResourceLister>>> lister;
  // Example: round 0 sees a watch and skips resolving, but that watch ends before the join, so the
  // callback runs without a lister and sets unresolved. Round 1 then resolves and starts afresh. A
  // third such miss in a row returns the "lister not resolved" error.
  for (int round = 0; round < 3; ++round) {
    if (!manager_.HasWatch(topic)) {
      lister = ResourceForGVR(cluster, target.group, version, target.resource);
    }
    bool unresolved = false;
    existing = manager_.StartWatch(topic, [&](const Context& ctx) -> Status {
      // Rows left by an earlier watch of the topic are dropped before the new loop can add its
      // own, so the two sets never mix.
      cache_.Clear(topic);
      if (!lister) {
        unresolved = true;
        return Fail("lister not resolved");
      }
      return WatchResources(ctx, target, *lister);
    });
    if (!unresolved) break;
  }
  auto manager_time = clock_.SteadyNow() - manager_started;

  if (!existing) {
    // The first test asks whether resolving was tried, the second whether it failed. A start
    // refused for another reason is returned to the caller without a cluster error notice.
    if (lister && !*lister) {
      if (auto c = IsCredentialError(lister->error()); c.matched) {
        SendClusterErrorWithDetails(cluster, c.code, c.message, lister->error().message(), true);
      }
    }
    logger::Logf("[PERF] StartWatch (fresh): setup={} managerStart={} kind={}", Elapsed(setup),
                 Elapsed(manager_time), kind);
    return std::unexpected(existing.error());
  }
  // True means an existing watch was joined, so this subscriber needs the cached rows. They are
  // sent from another thread because SendCachedData can wait up to resend_sync_wait for a first
  // list. A fresh watch needs no resend, as its loop sends the list.
  if (*existing) {
    std::string by = sort_by, order = sort_order;
    Spawn([this, topic, by, order] { SendCachedData(topic, by, order); }, false);
    logger::Logf("[PERF] StartWatch (cached): setup={} managerStart={} kind={}", Elapsed(setup),
                 Elapsed(manager_time), kind);
  } else {
    logger::Logf("[PERF] StartWatch (fresh): setup={} managerStart={} kind={}", Elapsed(setup),
                 Elapsed(manager_time), kind);
  }
  return {};
}

Status Service::WatchResources(const Context& ctx, const WatchTarget& target,
                               Result<std::shared_ptr<const ResourceLister>>& lister) {
  if (!lister) return std::unexpected(lister.error());
  LaunchLoop(ctx, target, *lister);
  return {};
}

// The thread outlives this call, so it takes its own context, target and lister instead of
// references to the caller's. The true flag counts it in running_loops_.
void Service::LaunchLoop(const Context& ctx, WatchTarget target, std::shared_ptr<const ResourceLister> lister) {
  Spawn([this, ctx, target = std::move(target), lister = std::move(lister)] { RunWatchLoop(ctx, target, lister); },
        true);
}

void Service::StopWatch(const std::string& cluster, const std::string& group, const std::string& version,
                        const std::string& kind, const std::string& ns) {
  // The parts must be spelled as they were for StartWatch, because the topic built from them is
  // the only key to the watch.
  manager_.StopWatch(topics::BuildItemsTopic(cluster, group, version, kind, ns));
}

bool Service::IsWatching(const std::string& cluster, const std::string& group, const std::string& version,
                         const std::string& resource) {
  // The namespace is empty, so a watch limited to one namespace does not count. The last argument
  // takes the place of the kind in the topic and must match the text given to StartWatch.
  return manager_.HasWatch(topics::BuildItemsTopic(cluster, group, version, resource, ""));
}

void Service::ClearTopicState(const std::string& topic) {
  cache_.Clear(topic);
  hub_->CleanupTopic(topic);
  ClearSyncState(topic);
  // With the counter gone, the topic's next epoch is 1 again.
  ClearEpoch(topic);
}

void Service::CleanupTopicState(const std::string& topic) {
  // The manager makes the check and runs the clearing itself, so a watch recreated just before the
  // clean-up keeps its rows, sync state and epoch.
  if (manager_.CleanupIfNotWatching(topic, [&] { ClearTopicState(topic); })) {
    logger::Logf("k8s watcher: cleared cache and batcher state for {}", topic);
  } else {
    logger::Logf("k8s watcher: skipping cleanup for {} (watch recreated)", topic);
  }
}

void Service::StopAllForCluster(const std::string& cluster) {
  // Topics are matched by their parsed cluster, exactly: a prefix would also
  // take the watches of every cluster whose name begins with this one + ":".
  auto stopped = manager_.StopAllMatching([&cluster](const std::string& topic) {
    auto parts = topics::ParseItemsTopic(topic);
    return parts && parts->cluster == cluster;
  });
  for (const auto& topic : stopped) ClearTopicState(topic);
  {
    std::lock_guard lock(indexed_clusters_mu_);
    indexed_clusters_.erase(cluster);
  }
  {
    std::lock_guard lock(cluster_err_mu_);
    // Failures of a cluster that is watched again later are counted from zero.
    cluster_err_.erase(cluster);
  }
  if (!stopped.empty()) logger::Logf("k8s watcher: force-stopped {} watches for cluster {}", stopped.size(), cluster);
}

void Service::Resync(const std::string& topic) {
  // Unlike a joining subscriber, which passes its own sort, this uses the topic's stored one. The
  // resend runs on the caller's thread and can block there while a first list is in progress.
  SortPreference sort = hub_->GetSortPreference(topic);
  SendCachedData(topic, sort.sort_by, sort.sort_order);
}

void Service::Shutdown() {
  count_throttler_.Shutdown();
  inval_throttler_.Shutdown();
  manager_.Shutdown();
  // Snapshots are taken from the rows still cached once the watches have been told to stop. The
  // threads themselves are joined only by the destructor.
  for (const auto& topic : cache_.Topics()) SaveSnapshot(topic);
}

Result<std::shared_ptr<const ResourceLister>> Service::ResourceForGVR(const std::string& cluster,
                                                                      const std::string& group,
                                                                      const std::string& version,
                                                                      const std::string& resource) {
  kube::GroupVersionResource gvr{group, version, resource};
  if (TypedResourceVersion(group, resource)) {
    // A failure to get the typed client is not returned: the dynamic client is tried instead, and
    // only its error reaches the caller.
    if (auto typed = client_->GetClientForCluster(cluster)) {
      return std::shared_ptr<const ResourceLister>(
          std::make_shared<TypedLister>(*typed, gvr, "", settings_.typed_watch_queue));
    }
  }
  auto dynamic = client_->GetDynamicClient(cluster);
  if (!dynamic) return std::unexpected(dynamic.error());
  return std::shared_ptr<const ResourceLister>(std::make_shared<DynamicLister>(*dynamic, gvr));
}

// ----- resend

void Service::SendCachedData(const std::string& topic, const std::string& sort_by, const std::string& sort_order) {
  auto started = clock_.SteadyNow();
  std::shared_ptr<SyncStatus> status;
  {
    std::shared_lock lock(sync_state_mu_);
    // The pointer is copied so that the wait below runs without the lock. ClearSyncState may then
    // erase the entry while this call still holds the status.
    if (auto it = sync_state_.find(topic); it != sync_state_.end()) status = it->second;
  }
  // A topic with a recorded sync waits for it to end, since a resend in the middle would show a
  // partial list. On a timeout nothing is sent.
  if (status) {
    // WaitUntil fails exactly when the completion signal was raised.
    if (clock_.WaitUntil(status->done, clock_.SteadyNow() + settings_.resend_sync_wait)) return;
    std::shared_lock lock(sync_state_mu_);
    if (status->err) return;
  }
  // The watch may have ended during the wait. Going on would send stale rows, and NextEpoch would
  // recreate a counter that the clean-up had erased.
  if (!manager_.HasWatch(topic)) return;
  // Changes still queued for the topic go out before the cached rows, so they cannot arrive after
  // them under the new epoch. A failed flush is only logged.
  if (auto st = hub_->FlushTopic(topic); !st) {
    logger::Logf("Failed to flush topic {} before resync: {}", topic, st.error());
  }
  std::vector<ItemRef> items = cache_.GetAll(topic);
  uint64_t epoch = NextEpoch(topic);
  SortCachedItems(items, sort_by, sort_order);
  SendRowPages(topic, items, settings_.page_size, settings_.snapshot_page_size, epoch, "cached data");
  // This is sent even for an empty cache, where no page goes out, so the subscriber still learns
  // that the list is complete with a count of 0.
  SendInitialSyncComplete(topic, static_cast<int64_t>(items.size()), epoch);
  logger::Logf("[PERF] sendCachedData: {} items in {} (epoch={})", items.size(),
               Elapsed(clock_.SteadyNow() - started), epoch);
}

void Service::SendRowPages(const std::string& topic, const std::vector<ItemRef>& rows, size_t first_page,
                           size_t later_pages, uint64_t epoch, std::string_view what) {
  // With 450 rows and sizes of 100 and 200, the pages hold 100, 200 and 150 rows. Both sizes must
  // be above zero, or pos would never advance.
  for (size_t pos = 0; pos < rows.size();) {
    size_t n = std::min(rows.size() - pos, pos == 0 ? first_page : later_pages);
    auto page = std::make_shared<BulkListMessage>();
    page->topic = topic;
    // Only the shared pointers are copied, so the page and the cache refer to the same rows.
    page->items = std::make_shared<const std::vector<ItemRef>>(rows.begin() + pos, rows.begin() + pos + n);
    page->count = static_cast<int64_t>(n);
    page->epoch = epoch;
    if (auto st = hub_->BroadcastDirect(topic, page); !st) {
      logger::Logf("Failed to broadcast {} chunk for topic {}: {}", what, topic, st.error());
    }
    pos += n;
  }
}

uint64_t Service::NextEpoch(const std::string& topic) {
  std::lock_guard lock(epoch_mu_);
  return ++epochs_[topic];
}

void Service::ClearEpoch(const std::string& topic) {
  std::lock_guard lock(epoch_mu_);
  epochs_.erase(topic);
}

void Service::ClearSyncState(const std::string& topic) {
  std::unique_lock lock(sync_state_mu_);
  sync_state_.erase(topic);
}

// ----- sort

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which bytes above 127 are
  // where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TextOf(const boost::json::value* v) {
  if (v && v->is_string()) return v->get_string();
  return {};
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int CompareValues(const boost::json::value* a, const boost::json::value* b) {
  bool a_absent = !a || a->is_null();
  bool b_absent = !b || b->is_null();
  if (a_absent && b_absent) return 0;
  if (a_absent) return -1;
  if (b_absent) return 1;
  if (a->is_number() && b->is_number()) {
    // One floating-point side turns both into doubles, so integers beyond 2^53 may compare equal
    // to a close neighbour.
    if (a->is_double() || b->is_double()) {
      double x = a->to_number<double>(), y = b->to_number<double>();
      if (std::isnan(x) || std::isnan(y)) return 0;
      return Order(x, y);
    }
    if (a->is_int64() && b->is_int64()) return Order(a->get_int64(), b->get_int64());
    if (a->is_uint64() && b->is_uint64()) return Order(a->get_uint64(), b->get_uint64());
    // One signed, one unsigned: a negative signed value is the smaller.
    if (a->is_int64()) return a->get_int64() < 0 ? -1 : Order(static_cast<uint64_t>(a->get_int64()), b->get_uint64());
    // Here a is unsigned and b signed. For 5 against -1 the sign test gives 1, whereas casting -1
    // would make it the largest unsigned value and reverse the result.
    return b->get_int64() < 0 ? 1 : Order(a->get_uint64(), static_cast<uint64_t>(b->get_int64()));
  }
  // Against a text, a number counts as "": 7 against "A" compares "" with "a" and gives -1. Two
  // booleans come out equal.
  std::string x = Lower(TextOf(a)), y = Lower(TextOf(b));
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void SortCachedItems(std::vector<ItemRef>& items, const std::string& sort_by, const std::string& sort_order) {
  if (items.empty()) return;
  std::string key = sort_by == "age" || sort_by == "creationTimestamp" ? "creationTimestamp" : sort_by;
  bool desc = sort_order == "desc";
  auto value_of = [&key](const ItemRef& row) -> const boost::json::value* {
    // A missing key gives null, which CompareValues puts first. If no row has the key, all rows
    // are equal and keep their order.
    auto it = row->find(key);
    return it == row->end() ? nullptr : &it->value();
  };
  // A merge sort: its result stays well-defined even for keys whose order is
  // not transitive (numbers against texts).
  std::stable_sort(items.begin(), items.end(), [&](const ItemRef& a, const ItemRef& b) {
    // Descending order flips the test and not the finished list, so equal rows keep their order in
    // both directions, and rows without the value come last.
    int c = CompareValues(value_of(a), value_of(b));
    return desc ? c > 0 : c < 0;
  });
}

}  // namespace halcyra::watcher
