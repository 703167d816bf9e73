// LiveListService: what the rest of the process calls on the live-list
// service, the one object per process that turns subscriptions to items
// topics into shared list-and-watch loops and publishes through a
// Broadcaster (broadcaster.h).
//
// The application channel takes one watch reference per subscription
// (StartWatch), gives it back when the subscription ends (StopWatch), and
// asks for a resend of a topic's cached rows (Resync). The cluster release
// route, the search bridge and shutdown use the rest.
//
// Implementations are safe for calls from many tasks at once and never call
// back into the channel. The store and the invalidation bus are given to the
// implementation itself at start-up (its SetDB and SetInvalidationBus).
#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace halcyra::watcher {

class LiveListService {
 public:
  virtual ~LiveListService() = default;

  // Takes one reference on the items topic of the five parts (a group or
  // namespace "_" stands for empty): starts its watch, or joins the running
  // one (also one in its grace period) and re-sends its cached rows to all
  // of the topic's subscribers with a new epoch. A non-empty sort replaces
  // the topic's stored one. Fails only when a new watch could not start; no
  // reference is then taken.
  virtual Status StartWatch(const std::string& cluster, const std::string& group, const std::string& version,
                            const std::string& kind, const std::string& ns, const std::string& sort_by,
                            const std::string& sort_order) = 0;

  // Gives back one reference on the topic of the five parts. After the last
  // one the watch keeps running through a grace period. A topic without a
  // watch is left alone.
  virtual void StopWatch(const std::string& cluster, const std::string& group, const std::string& version,
                         const std::string& kind, const std::string& ns) = 0;

  // True when the cluster-wide topic of exactly these parts has a watch,
  // also one in its grace period.
  virtual bool IsWatching(const std::string& cluster, const std::string& group, const std::string& version,
                          const std::string& resource) = 0;

  // Stops at once the cluster's watches that nobody holds and forgets the
  // cluster's marks; held watches keep running.
  virtual void StopAllForCluster(const std::string& cluster) = 0;

  // Re-sends the topic's cached rows, in its stored sort order, to every
  // subscriber of the topic, then "sync_complete". Blocks the caller, up to
  // 30 s while the topic's list sync is still running. An unknown topic
  // sends nothing.
  virtual void Resync(const std::string& topic) = 0;

  // Runs `callback(cluster)`, in a task of its own, the first time a cluster
  // gets a watch (again after StopAllForCluster). Set before serving.
  virtual void SetOnClusterWatched(std::function<void(const std::string& cluster)> callback) = 0;

  // Stops the coalescers and every watch, then saves every cached topic's
  // list snapshot. Sends nothing to clients.
  virtual void Shutdown() = 0;
};

}  // namespace halcyra::watcher
