// The two links between the search service and the live lists.
//
// SearchBroadcaster is a member of the live lists' composite broadcaster: it
// hands every row of an items topic's watch events and full list pages to
// the search service's event queue (quick minimal pages are skipped: their
// objects come again in the full pages). Everything else is ignored; it
// never fails and never blocks on indexing.
//
// WatcherBridge lets search start live lists: StartWatchingCluster opens the
// cluster for search (IndexCluster) and, with the watch-all switch
// (halcyra_WATCH_ALL "1", "true" or "yes", trimmed and lower-cased), starts,
// 2 s later, a cluster-wide watch of every type that can be listed and
// watched (priority types first, two starts at a time, 100 ms apart). It
// holds at most one watch reference per topic it started and gives them back
// when the cluster is released (ReleaseCluster) and at Shutdown.
//
// Thread-safe. Lifetime: the bridge joins its start tasks in Shutdown (and
// its destructor); the search service and the live lists outlive it. The
// broadcaster keeps the search service alive, never the live lists.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "k8s/watcher/broadcaster.h"
#include "k8s/watcher/live_list_service.h"
#include "runtime/task_threads.h"

namespace halcyra::search {

class Service;
class WatcherBridge;

class SearchBroadcaster final : public watcher::Broadcaster {
 public:
  // Sets the bridge whose search service is fed. REQUIRES: called once,
  // before the live lists start any watch.
  void SetBridge(const std::shared_ptr<WatcherBridge>& bridge);

  // Feeds an items topic's event (with an action and an item) or full page
  // (one "ADDED" per row); never an error.
  Status Broadcast(const std::string& topic, watcher::MessagePtr message) override;
  // Not indexed: messages for every connection.
  Status BroadcastAll(watcher::MessagePtr message) override;
  Status BroadcastDirect(const std::string& topic, watcher::MessagePtr message) override;
  void CleanupTopic(const std::string& topic) override;
  Status FlushTopic(const std::string& topic) override;
  // Always ("age", "desc").
  watcher::SortPreference GetSortPreference(const std::string& topic) override;
  void SetSortPreference(const std::string& topic, const std::string& sort_by,
                         const std::string& sort_order) override;

 private:
  std::atomic<std::shared_ptr<Service>> service_;
};

class WatcherBridge {
 public:
  static constexpr std::string_view kWatchAllVariable = "halcyra_WATCH_ALL";
  static constexpr std::chrono::seconds kStartDelay{2};
  static constexpr size_t kParallelStarts = 2;
  static constexpr std::chrono::milliseconds kStartPause{100};

  // `clock` runs the 2 s and 100 ms pauses (null: SystemClock()); it must
  // outlive the bridge.
  static std::shared_ptr<WatcherBridge> NewWatcherBridge(std::shared_ptr<Service> search,
                                                         std::shared_ptr<watcher::LiveListService> live_lists,
                                                         Clock* clock = nullptr);
  ~WatcherBridge();
  WatcherBridge(const WatcherBridge&) = delete;
  WatcherBridge& operator=(const WatcherBridge&) = delete;

  // IndexCluster, then, with the switch on, the watch start in a task of
  // its own. Returns at once; never fails.
  Status StartWatchingCluster(const std::string& cluster);
  // The switch as the environment has it now.
  static bool watchAllEnabled();
  // The switch for one value of the variable.
  static bool WatchAllValue(std::string_view value);

  // Cuts the cluster's watch start short and gives back every reference
  // the bridge holds on the cluster's topics (StopWatch).
  void ReleaseCluster(const std::string& cluster);
  // Ends every start task and gives back every reference; nothing starts
  // afterwards. Idempotent. REQUIRES: the live lists still run.
  void Shutdown();

  const std::shared_ptr<Service>& searchService() const { return searchService_; }
  // The topics the bridge holds a reference on.
  std::set<std::string> HeldTopics() const;
  // Watch-start tasks that have not ended.
  size_t RunningStarts() const { return tasks_.running(); }

 private:
  struct Held {
    std::string group, version, resource;
  };
  // One cluster's watch starts: cancelled by its release.
  struct ClusterStarts {
    Context ctx = Context::WithCancel(Context::Background());
    std::map<std::string, Held> held;  // topic -> its parts
  };

  WatcherBridge(std::shared_ptr<Service> search, std::shared_ptr<watcher::LiveListService> live_lists, Clock& clock);
  void startWatchersWithResourceVersions(const std::string& cluster, const std::shared_ptr<ClusterStarts>& starts);
  void giveBack(const std::string& cluster, const std::map<std::string, Held>& held);

  const std::shared_ptr<Service> searchService_;
  const std::shared_ptr<watcher::LiveListService> watcherSvc_;
  Clock& clock_;
  mutable std::mutex mu_;  // guards clusters_ and closed_
  std::map<std::string, std::shared_ptr<ClusterStarts>> clusters_;
  bool closed_ = false;
  TaskThreads tasks_{{"[PANIC] Search watcher bridge: %v", "panic in search watcher bridge: %v"}};
};

}  // namespace halcyra::search
