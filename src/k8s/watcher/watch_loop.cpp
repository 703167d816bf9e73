// The watch loop of one items topic: snapshot preload, the list sync (quick
// first page, full list in pages, vanished rows, "sync_complete", count),
// the watch with its relist and back-off rules, and the list snapshots.
#include <algorithm>
#include <shared_mutex>

#include <boost/json.hpp>

#include "common/bounded_queue.h"
#include "common/json_writer.h"
#include "k8s/watcher/messages.h"
#include "k8s/watcher/row_bridge.h"
#include "k8s/watcher/rows.h"
#include "k8s/watcher/service.h"
#include "logger/logger.h"
#include "runtime/crash_guard.h"
#include "topics/topics.h"

namespace halcyra::watcher {
namespace {

// Reads the version from the top level of a finished row, where ExtractRV reads it below
// "metadata" of a raw object. A missing or non-text version gives "", which ListFromCluster takes
// as unknown, so that the row is sent again rather than skipped.
std::string ResourceVersionOfRow(const SimplifiedItem& row) {
  auto it = row.find("resourceVersion");
  if (it == row.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// metadata.resourceVersion of an object when it is a text, else "".
std::string ExtractRV(const boost::json::value& object) {
  const auto* obj = object.if_object();
  if (!obj) return "";
  auto meta = obj->find("metadata");
  if (meta == obj->end() || !meta->value().is_object()) return "";
  auto rv = meta->value().get_object().find("resourceVersion");
  if (rv == meta->value().get_object().end() || !rv->value().is_string()) return "";
  return std::string(rv->value().get_string());
}

// Points into `list` itself, so the result is good only as long as that value lives. Null when the
// list is not an object or its items are missing or not an array.
boost::json::array* ItemsOf(boost::json::value& list) {
  auto* obj = list.if_object();
  if (!obj) return nullptr;
  auto it = obj->find("items");
  if (it == obj->end()) return nullptr;
  return it->value().if_array();
}

// A finished row (of a presimplified list, or read back from a snapshot)
// copied into memory of its own: a cached row must not keep the whole
// list's arena alive.
ItemRef TakeRow(const boost::json::value& item) {
  if (const auto* obj = item.if_object()) return std::make_shared<const SimplifiedItem>(CompactRow(*obj));
  // An item that is not an object becomes an empty row, not a null pointer, because the callers
  // dereference the result at once.
  return std::make_shared<const SimplifiedItem>();
}

}  // namespace

// Goes by the message text alone and is case-sensitive: "Gone" matches, "gone" does not. It serves
// Watch calls that fail to open; an expiry reported inside a running stream is recognised by
// ProcessWatchEvents from the status object instead.
bool IsExpiredErr(const Error& err) {
  const std::string& m = err.message();
  return m.find("too old") != std::string::npos || m.find("Gone") != std::string::npos ||
         m.find("expired") != std::string::npos;
}

// Gives the topic's cluster and whether its list may be stored and preloaded. Events of the core
// group (empty group) are refused, while a resource named "events" in another group passes.
std::pair<std::string, bool> SnapshotEligible(const std::string& topic) {
  auto parts = topics::ParseItemsTopic(topic);
  if (!parts) return {"", false};
  if (parts->group.empty() && parts->resource == "events") return {"", false};
  return {parts->cluster, true};
}

// Gives a database record the shape of a cluster event, with name, namespace and uid both under
// "metadata" and at the top level. The resource versions are left empty, and all times are written
// in UTC.
SimplifiedItem StoredEventRow(const db::K8sEvent& e, const std::string& cluster) {
  SimplifiedItem row;
  row["metadata"] = boost::json::object{{"name", e.name},
                                        {"namespace", e.namespace_},
                                        {"uid", e.uid},
                                        {"creationTimestamp", e.created_at.UTC().FormatRFC3339()},
                                        {"resourceVersion", ""}};
  row["involvedObject"] = boost::json::object{{"kind", e.involved_object_kind},
                                              {"namespace", e.involved_object_namespace},
                                              {"name", e.involved_object_name},
                                              {"uid", e.involved_object_uid},
                                              {"apiVersion", e.involved_object_api_version},
                                              {"resourceVersion", ""}};
  row["type"] = e.type;
  row["reason"] = e.reason;
  row["message"] = e.message;
  row["count"] = e.count;
  row["firstTimestamp"] = e.first_timestamp.UTC().FormatRFC3339();
  row["lastTimestamp"] = e.last_timestamp.UTC().FormatRFC3339();
  row["eventTime"] = e.event_time.UTC().FormatRFC3339();
  row["source"] = boost::json::object{{"component", e.source_component}, {"host", e.source_host}};
  row["kind"] = "Event";
  row["apiVersion"] = "v1";
  row["name"] = e.name;
  row["namespace"] = e.namespace_;
  row["uid"] = e.uid;
  row["cluster"] = cluster;
  // An event without a first timestamp takes its event time here. The field of the same name under
  // "metadata" holds created_at, so the two can differ.
  row["creationTimestamp"] =
      (e.first_timestamp.IsZero() ? e.event_time : e.first_timestamp).UTC().FormatRFC3339();
  return row;
}

// ----- the loop

void Service::RunWatchLoop(const Context& ctx, const WatchTarget& t, std::shared_ptr<const ResourceLister> lister) {
  // Two variables steer the loop: an empty `rv` means that a list is due, a null `lister` that a
  // client must be made first. Each failure clears what can no longer be used, backs off and
  // starts the next pass; a watch that merely ends keeps both, so the next pass resumes without a
  // list.
  GuardTaskWithContext(fmt::format("[PANIC] runWatchLoop for {}: %v", t.topic), "panic in runWatchLoop: %v",
                       {{"topic", t.topic}, {"cluster", t.cluster}}, [&] {
    // Comes before the first list so that stored rows can be shown while the cluster is still
    // being asked. Preloaded rows which that list does not confirm are removed by its pass over
    // vanished rows.
    PreloadSnapshot(t.topic);
    std::string rv;
    int attempt = 0;
    bool restart_at_once = false;
    Clock::SteadyTime pass_started{};
    while (!ctx.Done()) {
      // Set after a watch that ended without an error. The wait is counted from the start of the
      // previous pass, so a server that closes every watch at once cannot make the loop spin,
      // while a watch that lasted longer than the interval restarts without a pause.
      if (restart_at_once) {
        restart_at_once = false;
        if (!clock_.WaitUntil(ctx, pass_started + settings_.min_pass_interval)) break;
      }
      pass_started = clock_.SteadyNow();

      if (!lister) {
        auto made = ResourceForGVR(t.cluster, t.group, t.version, t.resource);
        if (!made) {
          logger::Logf("k8s watcher: failed to create lister for {}: {}", t.topic, made.error());
          if (auto c = IsCredentialError(made.error()); c.matched) {
            SendClusterErrorWithDetails(t.cluster, c.code, c.message, made.error().message(), true);
          }
          if (!SleepBackoff(ctx, attempt)) break;
          continue;
        }
        lister = *made;
      }

      if (rv.empty()) {
        // Each list gets a fresh status, entered in the map before the list starts, so that a
        // lookup during the list finds the run in progress.
        auto status = std::make_shared<SyncStatus>();
        {
          std::unique_lock lock(sync_state_mu_);
          sync_state_.insert_or_assign(t.topic, status);
        }
        auto synced = FetchAndBroadcastListSync(ctx, t, *lister);
        {
          std::unique_lock lock(sync_state_mu_);
          // The map was unlocked during the list and may hold another status by now, so both that
          // one and this pass's own are finished and nobody waiting on either is left behind. The
          // error is stored before `done` is cancelled, because a waiter may read it as soon as it
          // wakes.
          if (auto it = sync_state_.find(t.topic); it != sync_state_.end()) {
            if (!synced) it->second->err = synced.error();
            it->second->done.Cancel();
          }
          if (!synced) status->err = synced.error();
          status->done.Cancel();
        }
        // Tested only after the status is finished, so that a list cut short by cancellation still
        // releases its waiters.
        if (ctx.Done()) break;
        if (!synced) {
          logger::Logf("k8s watcher: list failed for {}: {}", t.topic, synced.error());
          if (ReportLoopFailure(ctx, t, synced.error())) lister.reset();
          // `attempt` is 0 only when no back-off has happened since the last success, so a run of
          // failures announces an empty, finished sync at most once and the retries after it stay
          // silent.
          if (attempt == 0) SendInitialSyncComplete(t.topic, 0, 0);
          if (!SleepBackoff(ctx, attempt)) break;
          continue;
        }
        rv = *synced;
        attempt = 0;
        MarkClusterHealthy(t.cluster);
        SaveSnapshotInBackground(t.topic);
      }

      kube::WatchOptions opts;
      opts.resource_version = rv;
      opts.allow_bookmarks = true;
      // The kept lister stays without a namespace and is narrowed for each watch; ListFromCluster
      // narrows it in the same way for the list.
      auto scoped = t.ns.empty() ? lister : lister->Namespace(t.ns);
      auto watch = scoped->Watch(ctx, opts);
      if (!watch) {
        if (ctx.Done()) break;
        logger::Logf("k8s watcher: watch failed for {}: {}", t.topic, watch.error());
        bool classified = ReportLoopFailure(ctx, t, watch.error());
        // An expired version cannot be resumed, so the next pass lists again. A credential error
        // also drops the lister, to have a new client made. After other errors `rv` stays, and the
        // retry continues from the last version seen.
        if (IsExpiredErr(watch.error())) rv.clear();
        if (classified) {
          rv.clear();
          lister.reset();
        }
        if (!SleepBackoff(ctx, attempt)) break;
        continue;
      }
      logger::Logf("k8s watcher: started for {} from RV={}", t.topic, rv);
      MarkClusterHealthy(t.cluster);
      // `rv` goes in by reference and moves on with the events, so the next pass resumes behind
      // the last one even if the pump ends in an error. The result is an error, true for an
      // expired version, or false for a stream that simply ended.
      auto pumped = ProcessWatchEvents(ctx, **watch, t, rv);
      (*watch)->Stop();
      watch->reset();
      if (ctx.Done()) break;
      if (!pumped) {
        if (auto c = IsCredentialError(pumped.error()); c.matched) {
          SendClusterErrorWithDetails(t.cluster, c.code, c.message, pumped.error().message(), true);
          rv.clear();
          lister.reset();
        }
        if (!SleepBackoff(ctx, attempt)) break;
        continue;
      }
      if (*pumped) {
        logger::Logf("k8s watcher: RV expired for {}, forcing relist", t.topic);
        rv.clear();
      }
      // Reached after a plain end and after an expired version. Neither counts as a failure, so
      // the back-off starts over and only the minimum pass interval limits the pace.
      attempt = 0;
      restart_at_once = true;
    }
    logger::Logf("k8s watcher: stopped for {}", t.topic);
  });
}

// The pause doubles with each failure up to the cap, and the exponent stops at 5. With a unit of 1
// s and a cap of 30 s, attempts 0 to 5 wait 1, 2, 4, 8, 16 and 30 s (32 cut to 30). False means
// that the context ended during the sleep, on which the callers leave the loop.
bool Service::SleepBackoff(const Context& ctx, int& attempt) {
  int step = std::min(attempt, 5);
  Clock::Duration pause = std::min(settings_.backoff_unit * (int64_t{1} << step), settings_.backoff_cap);
  attempt++;
  return static_cast<bool>(clock_.SleepFor(ctx, pause));
}

// The result says only whether this is a credential error, so that the caller knows to drop its
// lister. For a transient vcluster error the clients are evicted first and the cluster gets time
// to recover; if it does, no error is sent to the users, but the result stays the same and the
// lister is still replaced.
bool Service::ReportLoopFailure(const Context& ctx, const WatchTarget& t, const Error& err) {
  auto c = IsCredentialError(err);
  if (IsVClusterTransient(err, t.cluster)) {
    EvictVClusterClients(t.cluster);
    if (WaitForVClusterHealthy(ctx, t.cluster, settings_.vcluster_wait)) return c.matched;
  }
  if (c.matched) SendClusterErrorWithDetails(t.cluster, c.code, c.message, err.message(), true);
  return c.matched;
}

// ----- the list sync

Result<std::string> Service::FetchAndBroadcastListSync(const Context& ctx, const WatchTarget& t,
                                                       const ResourceLister& lister) {
  SortPreference sort = hub_->GetSortPreference(t.topic);
  // Flushed before the first page so that updates still waiting in the hub go out ahead of the
  // list and not after it. A failed flush is logged and does not stop the list.
  if (auto st = hub_->FlushTopic(t.topic); !st) {
    logger::Logf("Failed to flush topic {} before list sync: {}", t.topic, st.error());
  }
  // One epoch covers all pages of this list and its completion message, which ties them together
  // for the receiver.
  uint64_t epoch = NextEpoch(t.topic);
  std::unordered_set<std::string> seen;
  auto db = Store();
  Result<std::string> rv = t.resource == "events" && db ? ListStoredEvents(*db, t, seen, sort, epoch)
                                                        : ListFromCluster(ctx, t, lister, seen, sort, epoch);
  // A failed list must return before the loop below: `seen` would be incomplete, and rows that
  // were just not listed yet would be deleted as vanished.
  if (!rv) return rv;

  // Whatever is cached but was not listed has vanished. With a, b and c in the cache and a and c
  // in `seen`, only b is dropped and announced as deleted.
  for (auto& [key, row] : cache_.GetAllWithKeys(t.topic)) {
    if (seen.contains(key)) continue;
    cache_.DeleteKey(t.topic, key);
    auto gone = std::make_shared<ResourceEventMessage>();
    gone->topic = t.topic;
    gone->action = "deleted";
    gone->item = row;
    if (auto st = hub_->Broadcast(t.topic, gone); !st) {
      logger::Logf("Failed to broadcast stale item deletion for topic {}: {}", t.topic, st.error());
    }
    logger::Logf("k8s watcher: removed stale item {} from cache for {}", key, t.topic);
  }
  // The deletions went through Broadcast, so they are flushed before the completion message tells
  // clients that the list is final.
  if (auto st = hub_->FlushTopic(t.topic); !st) {
    logger::Logf("Failed to flush topic {} after list broadcast: {}", t.topic, st.error());
  }
  logger::Logf("k8s watcher: sent {} items for {} (RV={})", seen.size(), t.topic, *rv);
  SendInitialSyncComplete(t.topic, static_cast<int64_t>(seen.size()), epoch);
  // The size of a namespaced list is not the cluster's total, so only a topic over all namespaces
  // updates the count.
  if (t.ns.empty()) count_throttler_.Update(t.cluster, t.group, t.resource, static_cast<int64_t>(seen.size()));
  return rv;
}

// Lists twice: a short page for a quick first picture, and the whole list at resource version "0",
// which the API server may answer from its cache. The versions of the quick rows are kept so that
// the full list sends only what is new or differs. The version returned is the full list's, as the
// watch continues from there.
Result<std::string> Service::ListFromCluster(const Context& ctx, const WatchTarget& t, const ResourceLister& base,
                                             std::unordered_set<std::string>& seen, const SortPreference& sort,
                                             uint64_t epoch) {
  std::shared_ptr<const ResourceLister> lister = base.Namespace(t.ns);
  ListedResource r{t.group, t.version, t.resource};

  // The full list runs beside the quick page from the start; its one-slot
  // queue takes the result even when nobody waits for it any more.
  auto full_slot = std::make_shared<BoundedQueue<Result<boost::json::value>>>(1);
  // Everything is captured by value because the task can outlive this call, which returns without
  // waiting for it when the quick page fails.
  Spawn([lister, ctx, full_slot] {
          kube::ListOptions opts;
          opts.resource_version = "0";
          full_slot->TryPush(lister->List(ctx, opts));
        },
        false);

  kube::ListOptions quick_opts;
  quick_opts.limit = settings_.quick_page_limit;
  auto quick = lister->List(ctx, quick_opts);
  if (!quick) {
    logger::Logf("k8s watcher: failed to list {}: {}", t.topic, quick.error());
    if (auto c = IsCredentialError(quick.error()); c.matched) {
      SendClusterErrorWithDetails(t.cluster, c.code, c.message, quick.error().message(), true);
    }
    return std::unexpected(quick.error());
  }
  std::unordered_map<std::string, std::string> seen_versions;
  if (auto* items = ItemsOf(*quick); items && !items->empty()) {
    bool presimplified = ListIsPresimplified(*quick);
    std::vector<ItemRef> minimal, full;
    minimal.reserve(items->size());
    full.reserve(items->size());
    for (auto& item : *items) {
      ItemRef row = presimplified ? TakeRow(item) : FullRow(item, r);
      // A presimplified item is already a finished row, so its minimal form is cut from that row
      // instead of being built from a raw object.
      minimal.push_back(presimplified ? CutMinimalRow(*row) : MinimalRow(item, r));
      seen_versions.insert_or_assign(GetItemKey(*row), ResourceVersionOfRow(*row));
      full.push_back(std::move(row));
    }
    // The minimal rows must go first. BroadcastPage also writes each page to the cache, so in the
    // other order the minimal rows would replace the full ones there.
    BroadcastPage(t.topic, std::move(minimal), seen, sort, true, epoch);
    BroadcastPage(t.topic, std::move(full), seen, sort, false, epoch);
  }

  auto full = full_slot->Pop(ctx);
  // No value here means that the wait was given up, so the context's error is returned, or a
  // general cancellation error if the context names none.
  if (!full) return std::unexpected(ctx.Err().value_or(CanceledError()));
  if (!*full) {
    logger::Logf("k8s watcher: failed to list {}: {}", t.topic, full->error());
    if (auto c = IsCredentialError(full->error()); c.matched) {
      SendClusterErrorWithDetails(t.cluster, c.code, c.message, full->error().message(), true);
    }
    return std::unexpected(full->error());
  }
  boost::json::value& list = **full;
  if (!list.is_object()) return Failf("list for {} returned no result", t.topic);
  std::string rv = ExtractRV(list);
  bool presimplified = ListIsPresimplified(list);
  if (auto* items = ItemsOf(list)) {
    std::vector<ItemRef> page;
    for (size_t i = 0; i < items->size(); ++i) {
      auto& item = (*items)[i];
      ItemRef row = presimplified ? TakeRow(item) : FullRow(item, r);
      auto known = seen_versions.find(GetItemKey(*row));
      // If the quick page had a at version 5, the full list skips a at 5 but sends a at 6, and any
      // key it did not have. An empty version proves nothing, so such a row is always sent. A
      // skipped row is already in `seen` from the quick page and is not taken for vanished.
      if (known == seen_versions.end() || known->second.empty() || known->second != ResourceVersionOfRow(*row)) {
        page.push_back(std::move(row));
      }
      // Pages are cut by position in the list, not by the number of rows kept: with a page size of
      // 100 and 250 items, they go out after items 100, 200 and 250. A page whose rows were all
      // skipped is empty, and BroadcastPage ignores it. The page size is a divisor here and must
      // not be 0.
      if ((i + 1) % settings_.page_size == 0 || i + 1 == items->size()) {
        BroadcastPage(t.topic, std::move(page), seen, sort, false, epoch);
        page.clear();
      }
    }
  }
  return rv;
}

// Stands in for ListFromCluster with the same duties: it sends the pages, fills `seen` through
// BroadcastPage and returns the version to watch from.
Result<std::string> Service::ListStoredEvents(db::DB& db, const WatchTarget& t, std::unordered_set<std::string>& seen,
                                              const SortPreference& sort, uint64_t epoch) {
  logger::Logf("Fetching events from DB for cluster {}", t.cluster);
  auto events = db.GetClusterEvents(t.cluster, settings_.stored_events_limit);
  if (!events) {
    logger::Logf("Failed to fetch events from DB: {}", events.error());
    return std::unexpected(events.error());
  }
  std::vector<ItemRef> page;
  bool first = true;
  auto send = [&] {
    // The last call finds an empty page when the rows fill whole pages exactly, or when there are
    // none. Only the first page actually sent carries the minimal flag.
    if (page.empty()) return;
    BroadcastPage(t.topic, std::move(page), seen, sort, first, epoch);
    page.clear();
    first = false;
  };
  for (const auto& event : *events) {
    // A namespaced topic shows the events of its namespace only.
    if (!t.ns.empty() && event.namespace_ != t.ns) continue;
    page.push_back(std::make_shared<const SimplifiedItem>(StoredEventRow(event, t.cluster)));
    if (page.size() == settings_.page_size) send();
  }
  send();
  // Stored events have no list version. "0" lets the watch start at any version the server has,
  // and as it is not empty the loop does not list again.
  return std::string("0");
}

// Both list paths end here. Rows are sorted within their page only, and they are cached before the
// page is sent, so a receiver that turns to the cache on the message finds them. An empty page
// sends nothing.
size_t Service::BroadcastPage(const std::string& topic, std::vector<ItemRef> rows,
                              std::unordered_set<std::string>& seen, const SortPreference& sort, bool minimal,
                              uint64_t epoch) {
  if (rows.empty()) return 0;
  SortCachedItems(rows, sort.sort_by, sort.sort_order);
  for (const auto& row : rows) {
    std::string key = GetItemKey(*row);
    cache_.SetWithKey(topic, key, row);
    seen.insert(std::move(key));
  }
  // Counted before the vector is moved into the message below.
  size_t n = rows.size();
  auto page = std::make_shared<BulkListMessage>();
  page->topic = topic;
  page->count = static_cast<int64_t>(n);
  page->is_minimal = minimal;
  page->epoch = epoch;
  page->items = std::make_shared<const std::vector<ItemRef>>(std::move(rows));
  // A failed send is only logged. The rows stay in the cache and in `seen`, so the pass over
  // vanished rows does not delete them.
  if (auto st = hub_->BroadcastDirect(topic, page); !st) {
    logger::Logf("Failed to broadcast bulk list for topic {}: {}", topic, st.error());
  }
  return n;
}

void Service::SendInitialSyncComplete(const std::string& topic, int64_t count, uint64_t epoch) {
  auto done = std::make_shared<InitialSyncMessage>();
  done->topic = topic;
  done->item_count = count;
  done->epoch = epoch;
  if (auto st = hub_->Broadcast(topic, done); !st) {
    logger::Logf("Failed to broadcast sync complete for topic {}: {}", topic, st.error());
  } else {
    logger::Logf("Sent initial sync complete for {} with {} items (epoch={})", topic, count, epoch);
  }
}

// ----- the event pump

Result<bool> Service::ProcessWatchEvents(const Context& ctx, EventStream& watch, const WatchTarget& t,
                                         std::string& rv) {
  for (;;) {
    auto next = watch.Next(ctx);
    // A read error and the end of the stream are treated alike: the caller opens a new watch from
    // the last `rv`.
    if (!next || !*next) return false;
    ListerEvent& event = **next;
    if (event.type == kube::EventType::kError) {
      const auto* status = event.object.if_object();
      auto kind = status ? status->find("kind") : nullptr;
      // Only a Status object can be asked for a code and a reason; anything else gives a general
      // error. The null test must stay first, since the others use the pointer.
      if (!status || kind == status->end() || !kind->value().is_string() || kind->value().get_string() != "Status") {
        return Failf("watch error for {}", t.topic);
      }
      auto text = [status](std::string_view key) -> std::string {
        auto it = status->find(key);
        return it != status->end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
      };
      int64_t code = 0;
      if (auto it = status->find("code"); it != status->end() && it->value().is_number()) {
        code = it->value().to_number<int64_t>();
      }
      std::string reason = text("reason"), message = text("message");
      // 410 is HTTP's "Gone": the version is too old to resume from. It is returned as a result
      // and not as an error, so the loop lists again without a back-off.
      if (code == 410 || reason == "Expired" || reason == "Gone") return true;
      logger::Logf("k8s watcher: watch error for {}: {} (code={})", t.topic, message, code);
      return Failf("watch error for {}: {} (code={}, reason={})", t.topic, message, code, reason);
    }
    // Comes before the bookmark test because a bookmark carries nothing but a newer version. An
    // object without a version leaves `rv` as it was, so an empty text never forces a list.
    if (std::string next_rv = ExtractRV(event.object); !next_rv.empty()) rv = std::move(next_rv);
    if (event.type == kube::EventType::kBookmark) continue;
    HandleResourceEvent(event, t);
  }
}

// ----- snapshots

void Service::PreloadSnapshot(const std::string& topic) {
  auto db = Store();
  if (!db) return;
  // A topic that already has cached rows is left alone, so that stored rows cannot replace them.
  if (!SnapshotEligible(topic).second || cache_.Count(topic) != 0) return;
  auto blob = db->GetListSnapshot(topic);
  if (!blob || blob->empty()) return;
  boost::json::value parsed;
  if (!ParseJson(*blob, parsed) || !parsed.is_array() || parsed.get_array().empty()) return;
  std::vector<ItemRef> rows;
  rows.reserve(parsed.get_array().size());
  for (auto& element : parsed.get_array()) {
    // One element that is not an object discards the whole snapshot. Nothing has been cached or
    // sent up to here, so no part of it remains.
    if (!element.is_object()) return;
    rows.push_back(TakeRow(element));
  }
  SortPreference sort = hub_->GetSortPreference(topic);
  SortCachedItems(rows, sort.sort_by, sort.sort_order);
  uint64_t epoch = NextEpoch(topic);
  for (const auto& row : rows) cache_.Set(topic, row);
  SendRowPages(topic, rows, settings_.snapshot_page_size, settings_.snapshot_page_size, epoch, "snapshot");
  logger::Logf("k8s watcher: preloaded {} snapshot items for {}", rows.size(), topic);
}

// Stores the cached rows as one JSON array, the form PreloadSnapshot reads back. An empty cache is
// stored too, as an empty array, which the preload ignores.
void Service::SaveSnapshot(const std::string& topic) {
  auto db = Store();
  if (!db) return;
  auto [cluster, eligible] = SnapshotEligible(topic);
  if (!eligible) return;
  std::vector<ItemRef> rows = cache_.GetAll(topic);
  // Rows past the limit are cut off in the order the cache returned them; they are not sorted
  // first.
  if (rows.size() > settings_.snapshot_max_rows) rows.resize(settings_.snapshot_max_rows);
  JsonWriter w(JsonMode::kChannel);
  WriteWireValue(w, ItemList(std::make_shared<const std::vector<ItemRef>>(std::move(rows))));
  if (auto st = db->SaveListSnapshot(topic, cluster, w.Take()); !st) {
    logger::Logf("k8s watcher: failed to persist snapshot for {}: {}", topic, st.error());
  }
}

void Service::SaveSnapshotInBackground(const std::string& topic) {
  // Saves starting a task when there is no store. SaveSnapshot asks again because it runs later.
  // The task keeps `this`, so the service must outlive it.
  if (!Store()) return;
  Spawn([this, topic] { SaveSnapshot(topic); }, false);
}

}  // namespace halcyra::watcher
