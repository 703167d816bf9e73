// The event path of the search service: the waiting table, the event loop
// and the application of one event.
#include <fmt/format.h>

#include "cache/cache.h"
#include "faults/faults.h"
#include "logger/logger.h"
#include "runtime/crash_guard.h"
#include "runtime/worker_pool.h"
#include "search/service.h"
#include "utils/pluralize.h"

namespace halcyra::search {

namespace {

namespace json = boost::json;

// Collapses bursts of object changes and applies them to the search index. OnResourceEvent keeps
// the newest change per object in pending_ and wakes the loop; processEvents waits out one window,
// then flushEvents takes the whole table and hands each event to handleEventSafe. handleEvent
// updates the index through eventHandler_ and invalidates the cluster's cached answers. pendingMu_
// guards the table and loopMu_ the loop's flags, and the two are not held together. Changes to the
// types that define kinds also drop the cached API resource list.
bool IsKindSource(std::string_view kind) {
  const std::string plural = utils::PluralizeKind(kind);
  return plural == "customresourcedefinitions" || plural == "apiservices" ||
         kind == "customresourcedefinitions" || kind == "apiservices";
}

}  // namespace

void Service::OnResourceEvent(const std::string& cluster, const std::string& group, const std::string& version,
                              const std::string& kind, const std::string& ns, const std::string& action, Row row) {
  if (!row) return;
  const std::string name = StringField(*row, "name");
  std::string key_ns = StringField(*row, "namespace");
  if (key_ns.empty()) key_ns = ns;
  // A row without a namespace takes the event's, so both forms of one object share a slot, such as
  // "c1||v1|Pod|default|web".
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}", cluster, group, version, kind, key_ns, name);
  {
    std::lock_guard lock(pendingMu_);
    // Events of objects without a name are never merged.
    if (name.empty()) key = fmt::format("{}|#{}", key, ++pendingSeq_);
    // Replaces a waiting event of the same object: ADDED then DELETED within one window leaves
    // only DELETED.
    pending_[std::move(key)] = ResourceEvent{cluster, group, version, kind, ns, action, std::move(row)};
  }
  {
    std::lock_guard lock(loopMu_);
    // Raised only after the event is in pending_; the other way round, a flush could clear the
    // flag, miss the event and leave it waiting for the next one.
    woken_ = true;
  }
  loopCv_.notify_one();
}

std::vector<ResourceEvent> Service::drainEvents() {
  std::unordered_map<std::string, ResourceEvent> taken;
  {
    std::lock_guard lock(pendingMu_);
    taken.swap(pending_);
  }
  std::vector<ResourceEvent> events;
  events.reserve(taken.size());
  for (auto& [key, e] : taken) events.push_back(std::move(e));
  return events;
}

void Service::processEvents() {
  // The window opens with the first event after a quiet spell and is not
  // pushed back by later ones.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    bool flush = false;
    bool stop = false;
    {
      std::unique_lock lock(loopMu_);
      if (deadline) {
        // The predicate ignores woken_, so new events do not cut the window short: events at 0, 40
        // and 90 ms all go out at about 100 ms.
        loopCv_.wait_until(lock, *deadline, [this] { return loopStop_; });
      } else {
        loopCv_.wait(lock, [this] { return woken_ || loopStop_; });
      }
      if (loopStop_) {
        stop = true;
      } else if (!deadline) {
        woken_ = false;
        deadline = std::chrono::steady_clock::now() + kEventWindow;
      } else if (std::chrono::steady_clock::now() >= *deadline) {
        // Cleared before the table is drained: an event whose flag is lost here is already in
        // pending_ and leaves with this flush.
        woken_ = false;
        deadline.reset();
        flush = true;
      }
    }
    if (stop) {
      flushEvents();
      return;
    }
    // Runs without loopMu_, so OnResourceEvent need not wait for indexing.
    if (flush) flushEvents();
  }
}

void Service::flushEvents() {
  std::vector<ResourceEvent> events = drainEvents();
  if (events.empty()) return;
  (void)ParallelFor(Context::Background(), events, 2, [this](const ResourceEvent& e) { handleEventSafe(e); });
}

// An exception costs only the event that raised it. That event has already left the table and is
// not tried again.
void Service::handleEventSafe(const ResourceEvent& e) {
  try {
    handleEvent(e);
  } catch (...) {
    const std::string value = CurrentExceptionText();
    logger::Logf("[PANIC] Search event handler: {}", value);
    faults::CaptureExceptionWithContext(
        Error(fmt::format("panic in search event handler: {}", value)),
        {{"kind", e.Kind}, {"namespace", e.Namespace}, {"panic", value}, {"stack", StackText()}});
  }
}

void Service::handleEvent(const ResourceEvent& e) {
  if (options_.on_event) options_.on_event(e);
  const std::string& a = e.Action;
  const bool added = a == "ADDED" || a == "added";
  const bool deleted = a == "DELETED" || a == "deleted";
  if ((added || deleted) && IsKindSource(e.Kind)) {
    // Must come before the kinds run is scheduled, because that run reads the same cache entry
    // through apiResources and would otherwise miss the new type.
    if (cache_) cache_->Delete(cache::BuildKey("api-resources", e.Cluster));
    if (added) scheduleKinds(e.Cluster, std::chrono::steady_clock::now() + kKindsReindexDelay);
  }
  // The row is shared with the live lists: a copy gets the namespace.
  const json::object* row = e.Resource.get();
  // Declared outside the branch because row may point to it until the handler calls below are
  // done.
  json::object with_namespace;
  if (!e.Namespace.empty() && !row->contains("namespace")) {
    with_namespace = *row;
    with_namespace["namespace"] = e.Namespace;
    row = &with_namespace;
  }
  if (added || a == "MODIFIED" || a == "modified") {
    auto changed = eventHandler_->OnAdd(e.Cluster, *row);
    if (!changed) {
      // An error or an unchanged document leaves the cached answers as they are.
      logger::Logf("Failed to index {} of {}: {}", StringField(*row, "name"), e.Cluster, changed.error().message());
    } else if (*changed) {
      invalidateSearchCacheForCluster(e.Cluster);
    }
  } else if (deleted) {
    (void)eventHandler_->onDeleteWithCoords(e.Cluster, e.Group, e.Version, e.Kind, *row);
    invalidateSearchCacheForCluster(e.Cluster);
  } else {
    logger::Logf("Search ignores the event action {:?} on {}", a, e.Cluster);
  }
}

}  // namespace halcyra::search
