// Service: the live-list service, one per process. It turns subscriptions to
// items topics into list-and-watch loops, one per topic, shared by every
// subscriber of the topic, and publishes everything through one Broadcaster
// (in the process, the composite of the channel broadcaster and the search
// feeder).
//
// A new watch shows the topic's stored snapshot, a quick first page (25
// minimal rows, then the same objects as full rows), the full list (one
// unpaged answer from the API server's watch cache, sent in pages of 100
// without the rows the quick page already sent unchanged), deletions of
// vanished rows, "sync_complete" and, for a cluster-wide topic, a "count";
// then it follows watch events ("event" messages, counts and cache
// invalidations, each coalesced per 500 ms). A joining subscriber gets the
// cached rows again with a new epoch. The last release starts a 300 s grace
// period; failures are reported as "cluster_error" (throttled for transient
// codes) and their end as "cluster_error_cleared".
//
// Thread-safe: every public operation may be called from any thread at once.
// Lock order: the watch manager's lock is the outermost; under it the start
// of a watch takes the item cache's lock, and the topic clean-up the cache's,
// the sync states' and the epochs' locks one after the other (and calls
// CleanupTopic of the broadcaster). No other two locks are held together,
// and no lock is held during any other broadcaster call. The broadcaster
// must not call back into the service.
//
// Lifetime: made by NewService; every watch loop runs on a thread the
// service owns (the destructor cancels and joins them, and the timer and
// relay threads). The client, the broadcaster, the store and the bus are
// shared and must stay usable until the service is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "cache/invalidation.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "db/database.h"
#include "db/events.h"
#include "k8s/cluster_client.h"
#include "k8s/watcher/broadcaster.h"
#include "k8s/watcher/coalescers.h"
#include "k8s/watcher/item_cache.h"
#include "k8s/watcher/listers.h"
#include "k8s/watcher/live_list_service.h"
#include "k8s/watcher/timer_queue.h"
#include "k8s/watcher/watch_manager.h"

namespace halcyra::watcher {

// Every number of the service; tests shrink the times.
struct ServiceSettings {
  Clock* clock = nullptr;  // null: SystemClock()
  int max_watches = 512;   // only watches in their grace period are evicted
  Clock::Duration grace_period = std::chrono::seconds(300);
  Clock::Duration coalesce_window = std::chrono::milliseconds(500);
  int64_t quick_page_limit = 25;       // quick first page, no resource version
  size_t page_size = 100;              // full list pages, stored events, the resend's first page
  size_t snapshot_page_size = 200;     // snapshot preload and the resend's later pages
  size_t snapshot_max_rows = 2500;
  int stored_events_limit = 1000;
  Clock::Duration resend_sync_wait = std::chrono::seconds(30);
  Clock::Duration backoff_unit = std::chrono::seconds(1);  // 1, 2, 4 ... units
  Clock::Duration backoff_cap = std::chrono::seconds(30);
  // Two passes of a watch loop that restart at once (the server ended the
  // watch, or its resource version expired) start at least this far apart,
  // so a server that ends every watch at once cannot make a hot loop.
  Clock::Duration min_pass_interval = std::chrono::seconds(1);
  Clock::Duration vcluster_wait = std::chrono::seconds(30);
  int transient_threshold = 3;  // reports within the window before one is sent
  Clock::Duration transient_window = std::chrono::seconds(30);
  // A cluster's clients are rebuilt after an auth error at most this often.
  Clock::Duration auth_refresh_interval = std::chrono::seconds(5);
  size_t typed_watch_queue = 32;

  Clock& TheClock() const { return clock ? *clock : SystemClock(); }
};

// -1, 0 or +1: absent (or null) values first; numbers by value (an integer
// against a floating-point number too; NaN equals everything); texts by
// their lower-case bytes; any other pair as the lower-case texts, a value
// that is not a text counting as "".
int CompareValues(const boost::json::value* a, const boost::json::value* b);
// Sorts rows by one key: "age" and "creationTimestamp" sort by
// creationTimestamp, any other text by the entry of that name; descending
// exactly when sort_order is "desc".
void SortCachedItems(std::vector<ItemRef>& items, const std::string& sort_by, const std::string& sort_order);

// The stored-event row of one recorded event of `cluster`.
SimplifiedItem StoredEventRow(const db::K8sEvent& event, const std::string& cluster);

// True when the error's text holds "too old", "Gone" or "expired".
bool IsExpiredErr(const Error& err);

// (cluster, true) for an items topic that may have a list snapshot: every
// parseable items topic but the core events topic.
std::pair<std::string, bool> SnapshotEligible(const std::string& topic);

class Service final : public LiveListService, public std::enable_shared_from_this<Service> {
 public:
  // Builds the service and starts the virtual-cluster relay.
  static std::shared_ptr<Service> NewService(std::shared_ptr<k8s::ClusterClient> client,
                                             std::shared_ptr<Broadcaster> broadcaster,
                                             ServiceSettings settings = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set before serving.
  void SetDB(std::shared_ptr<db::DB> db);
  void SetInvalidationBus(std::shared_ptr<cache::InvalidationBus> bus);
  void SetOnClusterWatched(std::function<void(const std::string& cluster)> callback) override;

  Status StartWatch(const std::string& cluster, const std::string& group, const std::string& version,
                    const std::string& kind, const std::string& ns, const std::string& sort_by,
                    const std::string& sort_order) override;
  void StopWatch(const std::string& cluster, const std::string& group, const std::string& version,
                 const std::string& kind, const std::string& ns) override;
  bool IsWatching(const std::string& cluster, const std::string& group, const std::string& version,
                  const std::string& resource) override;
  void StopAllForCluster(const std::string& cluster) override;
  void Resync(const std::string& topic) override;
  void Shutdown() override;

  // ----- exposed for tests and the benchmark
  ResourceCache& cache() { return cache_; }
  WatchManager& manager() { return manager_; }
  // The lister a watch of (group, version, resource) reads through.
  Result<std::shared_ptr<const ResourceLister>> ResourceForGVR(const std::string& cluster, const std::string& group,
                                                               const std::string& version,
                                                               const std::string& resource);
  // Watch loops still running (their threads not yet ended).
  size_t RunningLoops();

  // Cluster error notices (the watch loops' reports).
  struct Classified {
    bool matched = false;
    std::string code;
    std::string message;
  };
  static Classified IsCredentialError(const std::optional<Error>& err);
  static bool IsVClusterTransient(const std::optional<Error>& err, const std::string& cluster);
  void SendClusterErrorWithDetails(const std::string& cluster, const std::string& code, const std::string& message,
                                   const std::string& details, bool recoverable);
  void MarkClusterHealthy(const std::string& cluster);
  bool WaitForVClusterHealthy(const Context& ctx, const std::string& cluster, Clock::Duration limit);
  // Drops a virtual cluster's cached clients (keeping its supervisor).
  void EvictVClusterClients(const std::string& cluster);

 private:
  struct SyncStatus {
    Context done = Context::WithCancel(Context::Background());  // cancelled: the sync ended
    std::optional<Error> err;
  };
  struct ClusterErrState {
    int failures = 0;
    Clock::SteadyTime first_at{};
    std::string last_code;
    bool sent = false;
  };
  struct WatchTarget {
    std::string cluster, ns, topic, group, version, resource;
  };

  Service(std::shared_ptr<k8s::ClusterClient> client, std::shared_ptr<Broadcaster> broadcaster,
          ServiceSettings settings);

  // The start of a new watch (under the manager's lock).
  Status WatchResources(const Context& ctx, const WatchTarget& target,
                        Result<std::shared_ptr<const ResourceLister>>& lister);
  void LaunchLoop(const Context& ctx, WatchTarget target, std::shared_ptr<const ResourceLister> lister);
  void JoinFinishedLoops();
  void CleanupTopicState(const std::string& topic);  // the manager's clean-up callback
  void ClearTopicState(const std::string& topic);

  // Resend and sort.
  void SendCachedData(const std::string& topic, const std::string& sort_by, const std::string& sort_order);
  // Sends `rows` as "bulk_list" pages of `first_page` rows, then of
  // `later_pages`; a failure is logged as "Failed to broadcast <what> chunk
  // for topic %s: %v".
  void SendRowPages(const std::string& topic, const std::vector<ItemRef>& rows, size_t first_page,
                    size_t later_pages, uint64_t epoch, std::string_view what);
  uint64_t NextEpoch(const std::string& topic);
  void ClearEpoch(const std::string& topic);
  void ClearSyncState(const std::string& topic);

  // The watch loop.
  void RunWatchLoop(const Context& ctx, const WatchTarget& t, std::shared_ptr<const ResourceLister> lister);
  Result<std::string> FetchAndBroadcastListSync(const Context& ctx, const WatchTarget& t,
                                                const ResourceLister& lister);
  Result<std::string> ListFromCluster(const Context& ctx, const WatchTarget& t, const ResourceLister& lister,
                                      std::unordered_set<std::string>& seen, const SortPreference& sort,
                                      uint64_t epoch);
  Result<std::string> ListStoredEvents(db::DB& db, const WatchTarget& t, std::unordered_set<std::string>& seen,
                                       const SortPreference& sort, uint64_t epoch);
  size_t BroadcastPage(const std::string& topic, std::vector<ItemRef> rows, std::unordered_set<std::string>& seen,
                       const SortPreference& sort, bool minimal, uint64_t epoch);
  void SendInitialSyncComplete(const std::string& topic, int64_t count, uint64_t epoch);
  void PreloadSnapshot(const std::string& topic);
  void SaveSnapshot(const std::string& topic);
  void SaveSnapshotInBackground(const std::string& topic);
  // REQUIRES: the event pump's events; returns (expired, error).
  Result<bool> ProcessWatchEvents(const Context& ctx, EventStream& watch, const WatchTarget& t, std::string& rv);
  bool SleepBackoff(const Context& ctx, int& attempt);
  // Reports a failed list or watch: the virtual-cluster wait, else the
  // report when classified. Returns whether the error was classified.
  bool ReportLoopFailure(const Context& ctx, const WatchTarget& t, const Error& err);

  // Change fan-out.
  void HandleResourceEvent(const ListerEvent& event, const WatchTarget& t);
  void EmitResourceEvent(const WatchTarget& t, const std::string& action, ItemRef row, bool invalidate);
  void PublishCountUpdate(const WatchTarget& t);
  void DoPublishCount(const std::string& cluster, const std::string& group, const std::string& resource,
                      int64_t count);
  void FlushInvalidations(const std::vector<std::string>& patterns);

  void RelayVClusterStatus();

  const ServiceSettings settings_;
  Clock& clock_;
  const std::shared_ptr<k8s::ClusterClient> client_;
  const std::shared_ptr<Broadcaster> hub_;
  TimerQueue timers_;
  WatchManager manager_;
  ResourceCache cache_;

  std::mutex deps_mu_;  // guards the three fields below
  std::shared_ptr<cache::InvalidationBus> invalidation_bus_;
  std::shared_ptr<db::DB> db_;
  std::function<void(const std::string&)> on_cluster_watched_;

  std::mutex indexed_clusters_mu_;
  std::unordered_set<std::string> indexed_clusters_;

  CountThrottler count_throttler_;
  InvalidationThrottler inval_throttler_;

  SharedMutex sync_state_mu_;
  std::unordered_map<std::string, std::shared_ptr<SyncStatus>> sync_state_;

  std::mutex cluster_err_mu_;
  std::unordered_map<std::string, ClusterErrState> cluster_err_;
  std::unordered_map<std::string, Clock::SteadyTime> last_auth_refresh_;  // guarded by cluster_err_mu_

  std::mutex epoch_mu_;
  std::unordered_map<std::string, uint64_t> epochs_;

  // Threads of the watch loops, snapshot saves and the relay.
  std::mutex threads_mu_;
  uint64_t next_thread_id_ = 0;
  std::unordered_map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_threads_;
  size_t running_loops_ = 0;
  bool stopping_ = false;  // the destructor runs: no new thread
  Context life_ = Context::WithCancel(Context::Background());  // cancelled by the destructor
  // Runs `fn` on a thread the service owns (joined when it ended or by the
  // destructor).
  void Spawn(std::function<void()> fn, bool loop);

  std::shared_ptr<db::DB> Store();
  std::shared_ptr<cache::InvalidationBus> Bus();
};

}  // namespace halcyra::watcher
