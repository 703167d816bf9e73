// EventListener: the Kubernetes event recorder. For every cluster it is
// started for, one task lists the cluster's core Events of all namespaces in
// pages of 1000 (at most 10000 events taken over), stores each page, then
// follows a watch (with bookmarks) from the first page's resource version
// and stores what it sees in batches of 100 or once a second. A watch that
// cannot continue (410, "Expired", "Gone") lists afresh at once; any other
// failure waits 10 s and watches again from the last resource version.
// DELETED events are ignored: stored rows are never removed here.
//
// Thread-safety: every operation may be called from any thread. `mu_` (a
// writer-preferring lock) guards the table of recorded clusters;
// StartListening holds it for writing for its whole call, the client lookup
// included, so two callers start one task. Tasks never take it.
// Lifetime: stopping only cancels; a task may still store its last batch
// afterwards. The destructor cancels every task and joins it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "common/time.h"
#include "db/database.h"
#include "k8s/interface.h"
#include "runtime/task_threads.h"

namespace halcyra::events {

// One stored row of a core Kubernetes Event (ID, cluster and creation time
// are left to the store). The event time falls back to the last timestamp,
// then to `now`.
db::K8sEvent convertToDBEvent(const boost::json::value& event, const Time& now);

class EventListener {
 public:
  // The pacing of a recorder; tests shorten or lengthen it.
  struct Options {
    int64_t page_size = 1000;
    int64_t window_size = 10000;
    size_t batch_size = 100;
    std::chrono::milliseconds flush_period{1000};
    std::chrono::milliseconds retry_wait{10000};
    // The server's end of each watch (none: it runs until it fails).
    std::optional<std::chrono::seconds> watch_timeout;
  };

  // `db` may be null: then nothing is stored and no listener row is written.
  static std::shared_ptr<EventListener> NewEventListener(std::shared_ptr<k8s::Interface> client,
                                                         std::shared_ptr<db::DB> db);
  static std::shared_ptr<EventListener> NewEventListener(std::shared_ptr<k8s::Interface> client,
                                                         std::shared_ptr<db::DB> db, Options options);
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Starts recording the cluster unless it is already recorded (then only
  // logged). Fails with "failed to get client for cluster %s: %v" when the
  // cluster has no client; nothing is started then.
  Status StartListening(const std::string& cluster);
  bool IsListening(const std::string& cluster) const;
  // Cancels the cluster's task and forgets it; nothing when not recorded.
  void StopListening(const std::string& cluster);
  // Cancels every task and empties the table.
  void StopAll();

 private:
  EventListener(std::shared_ptr<k8s::Interface> client, std::shared_ptr<db::DB> db, Options options);

  struct ClusterListener {
    std::string cluster;
    kube::TypedClient client;
    Context ctx;  // cancelled to stop
    bool is_active = true;
    Time last_sync;
  };
  // The cluster's task: list, then watch, until `ctx` ends.
  void watchEvents(const Context& ctx, const std::string& cluster, const kube::TypedClient& client);
  // Lists and stores the existing events; returns the first page's resource
  // version (empty when the first page failed).
  Result<std::string> syncExistingEvents(const Context& ctx, const std::string& cluster,
                                         const kube::TypedClient& client, std::string& resource_version);
  // One watch from `resource_version` (advanced as events and bookmarks
  // arrive). True: list again at once.
  Result<bool> streamEvents(const Context& ctx, const std::string& cluster, const kube::TypedClient& client,
                            std::string& resource_version);
  void storeBatch(const std::string& cluster, std::vector<db::K8sEvent>& batch);

  const std::shared_ptr<k8s::Interface> k8s_client_;
  const std::shared_ptr<db::DB> db_;
  const Options options_;
  mutable SharedMutex mu_;
  std::map<std::string, ClusterListener> listeners_;
  TaskThreads tasks_;
};

}  // namespace halcyra::events
