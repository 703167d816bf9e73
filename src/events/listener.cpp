/*
 * Copies Kubernetes events into the database with one background task per cluster. StartListening
 * enters the cluster in listeners_ and starts a task, whose loop in watchEvents moves between
 * listing what exists and streaming what is new. Both steps share the loop's resource_version: an
 * empty value means a listing is due, and streaming advances it so that a new watch can resume
 * there. Both turn JSON into rows with convertToDBEvent before storing them. Stopping cancels the
 * context that the map entry and the task have in common.
 */
#include "events/listener.h"

#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_fields.h"
#include "kube/apimachinery/errors.h"
#include "kube/rest/watch.h"
#include "logger/logger.h"

namespace halcyra::events {
namespace {

namespace json = boost::json;
using json_fields::Map;
using json_fields::Text;

// A timestamp field, the zero time when absent or unreadable.
Time When(const json::object* o, std::string_view key) {
  auto t = Time::ParseRFC3339(Text(o, key));
  return t ? *t : Time();
}

// A status event that asks for a fresh listing: code 410, or the reason
// "Expired" or "Gone".
bool WantsRelist(const Error& err) {
  // Serves both a watch that is refused when opened and an ERROR event in a running one, so either
  // way of learning that the version is too old leads to a new listing.
  if (kube::IsGone(err)) return true;
  const auto& status = err.status();
  return status && (status->code == 410 || status->reason == "Expired" || status->reason == "Gone");
}

}  // namespace

db::K8sEvent convertToDBEvent(const json::value& event, const Time& now) {
  const json::object* e = event.if_object();
  const json::object* meta = Map(e, "metadata");
  const json::object* involved = Map(e, "involvedObject");
  const json::object* source = Map(e, "source");
  db::K8sEvent out;
  out.uid = Text(meta, "uid");
  out.name = Text(meta, "name");
  out.namespace_ = Text(meta, "namespace");
  out.involved_object_uid = Text(involved, "uid");
  out.involved_object_name = Text(involved, "name");
  out.involved_object_namespace = Text(involved, "namespace");
  out.involved_object_kind = Text(involved, "kind");
  out.involved_object_api_version = Text(involved, "apiVersion");
  out.type = Text(e, "type");
  out.reason = Text(e, "reason");
  out.message = Text(e, "message");
  out.count = static_cast<int32_t>(json_fields::Int(e, "count"));
  out.first_timestamp = When(e, "firstTimestamp");
  out.last_timestamp = When(e, "lastTimestamp");
  out.event_time = When(e, "eventTime");
  // When gives the zero time for an unreadable value as well, so a malformed eventTime also falls
  // back. With lastTimestamp 10:00 and no eventTime the result is 10:00; with neither it is `now`.
  if (out.event_time.IsZero()) out.event_time = out.last_timestamp.IsZero() ? now : out.last_timestamp;
  out.source_component = Text(source, "component");
  out.source_host = Text(source, "host");
  return out;
}

std::shared_ptr<EventListener> EventListener::NewEventListener(std::shared_ptr<k8s::Interface> client,
                                                               std::shared_ptr<db::DB> db) {
  return NewEventListener(std::move(client), std::move(db), Options{});
}

std::shared_ptr<EventListener> EventListener::NewEventListener(std::shared_ptr<k8s::Interface> client,
                                                               std::shared_ptr<db::DB> db, Options options) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<EventListener>(new EventListener(std::move(client), std::move(db), options));
}

EventListener::EventListener(std::shared_ptr<k8s::Interface> client, std::shared_ptr<db::DB> db, Options options)
    : k8s_client_(std::move(client)),
      db_(std::move(db)),
      options_(options),
      tasks_(TaskGuardTexts{"[PANIC] Event listener: %v", "panic in event listener: %v"}) {}

EventListener::~EventListener() {
  // Cancelling has to come first, because JoinAll waits for loops that end only when their context
  // does. Joining here, before the members are destroyed, keeps db_ and options_ alive for the
  // tasks.
  StopAll();
  tasks_.JoinAll();
}

Status EventListener::StartListening(const std::string& cluster) {
  std::unique_lock lock(mu_);
  if (auto it = listeners_.find(cluster); it != listeners_.end() && it->second.is_active) {
    logger::Logf("Event listener for cluster {} is already active", cluster);
    return {};
  }
  auto client = k8s_client_ ? k8s_client_->GetClientForCluster(cluster) : Fail("no cluster access");
  if (!client) return Failf("failed to get client for cluster {}: {}", cluster, client.error().message());

  Context ctx = Context::WithCancel(Context::Background());
  // The entry and the task started below hold the same context, so StopListening can end the task
  // through the map alone.
  listeners_.insert_or_assign(cluster, ClusterListener{cluster, *client, ctx, true, Time::NowUTC()});
  if (db_) {
    // The database record is not needed for recording, so a failure to write it is logged and the
    // task starts anyway.
    if (auto row = db_->CreateOrUpdateEventListener(cluster); !row) {
      logger::Logf("Failed to create/update event listener record for cluster {}: {}", cluster,
                   row.error().message());
    }
  }
  // The destructor joins every task, so a task may use `this`.
  tasks_.Start([this, ctx, cluster, typed = *client] { watchEvents(ctx, cluster, typed); });
  logger::Logf("Started event listener for cluster {}", cluster);
  return {};
}

bool EventListener::IsListening(const std::string& cluster) const {
  std::shared_lock lock(mu_);
  auto it = listeners_.find(cluster);
  return it != listeners_.end() && it->second.is_active;
}

void EventListener::StopListening(const std::string& cluster) {
  std::unique_lock lock(mu_);
  auto it = listeners_.find(cluster);
  if (it == listeners_.end()) return;
  if (it->second.is_active) it->second.ctx.Cancel();
  it->second.is_active = false;
  // Erasing the entry lets a later StartListening create a new one with a fresh context, as the
  // cancelled one cannot be used again.
  listeners_.erase(it);
  logger::Logf("Stopped event listener for cluster {}", cluster);
}

void EventListener::StopAll() {
  std::unique_lock lock(mu_);
  for (auto& [cluster, l] : listeners_) {
    if (!l.is_active) continue;
    l.ctx.Cancel();
    l.is_active = false;
    logger::Logf("Stopped event listener for cluster {}", cluster);
  }
  listeners_.clear();
}

void EventListener::watchEvents(const Context& ctx, const std::string& cluster, const kube::TypedClient& client) {
  logger::Logf("Starting event watcher for cluster {}", cluster);
  std::string resource_version;
  while (!ctx.Done()) {
    if (resource_version.empty()) {
      // A failed listing does not end the loop. The watch is tried with whatever version was
      // obtained, and if that is still empty afterwards the next round lists again.
      if (auto synced = syncExistingEvents(ctx, cluster, client, resource_version); !synced) {
        logger::Logf("Failed to sync existing events for cluster {}: {}", cluster, synced.error().message());
      }
    }
    auto relist = streamEvents(ctx, cluster, client, resource_version);
    // There are three outcomes: true clears the version and lists again without a pause, an error
    // waits and resumes from the last version, and false comes only after cancellation, which ends
    // the loop.
    if (relist && *relist) {
      resource_version.clear();
    } else if (!relist) {
      logger::Logf("Event streaming error for cluster {}: {}, retrying in 10s", cluster, relist.error().message());
      // The wait ends early when the context is cancelled, so stopping does not have to sit out
      // the full retry time.
      if (ctx.WaitFor(options_.retry_wait)) break;
    }
  }
  logger::Logf("Event watcher context cancelled for cluster {}", cluster);
}

Result<std::string> EventListener::syncExistingEvents(const Context& ctx, const std::string& cluster,
                                                      const kube::TypedClient& client,
                                                      std::string& resource_version) {
  kube::ListOptions opts;
  opts.limit = options_.page_size;
  int64_t stored = 0;
  // The window is checked after each page is stored, so whole pages are taken. With pages of 1000
  // and a window of 10000 it stops after ten full pages; a window of 1500 would take 2000 events.
  do {
    auto page = client.Events("").List(ctx, opts);
    if (!page) return Failf("failed to list existing events: {}", page.error().message());
    // The first page's version is kept, not a later one: the watch then also delivers what changed
    // while the remaining pages were being read.
    if (resource_version.empty()) resource_version = page->resource_version;
    if (!page->items().empty()) {
      // One clock reading serves the whole page, so events without times of their own get the same
      // fallback.
      const Time now = Time::NowUTC();
      std::vector<db::K8sEvent> rows;
      rows.reserve(page->items().size());
      for (const auto& item : page->items()) rows.push_back(convertToDBEvent(item, now));
      if (db_) {
        if (auto st = db_->StoreEvents(cluster, rows); !st) {
          return Failf("failed to store events: {}", st.error().message());
        }
      }
      stored += static_cast<int64_t>(rows.size());
    }
    opts.continue_token = page->continue_token;
  } while (!opts.continue_token.empty() && stored < options_.window_size);
  logger::Logf("Synced {} existing events for cluster {} (rv={})", stored, cluster, resource_version);
  return resource_version;
}

Result<bool> EventListener::streamEvents(const Context& ctx, const std::string& cluster,
                                         const kube::TypedClient& client, std::string& resource_version) {
  kube::WatchOptions opts;
  opts.resource_version = resource_version;
  opts.allow_bookmarks = true;
  if (options_.watch_timeout) opts.timeout_seconds = options_.watch_timeout->count();
  auto watch = client.Events("").Watch(ctx, opts);
  if (!watch) {
    // The server may reject an outdated version right at the opening. Returning true skips the
    // retry wait, since waiting would not make the version valid again.
    if (WantsRelist(watch.error())) return true;
    return Failf("failed to create event watcher: {}", watch.error().message());
  }
  // Stops the watch on every way out of this function, including the error returns inside the
  // loop.
  struct StopWatch {
    kube::Watch& w;
    ~StopWatch() { w.Stop(); }
  } stop{**watch};
  logger::Logf("Started streaming events for cluster {} from rv={}", cluster, resource_version);

  std::vector<db::K8sEvent> batch;
  batch.reserve(options_.batch_size);
  // Ticks are fixed points in time. With a period of 1000 ms, a flush that runs at 1010 ms is
  // followed by the tick at 2000 ms, not at 2010 ms.
  auto next_tick = Context::Clock::now() + options_.flush_period;
  for (;;) {
    // The deadline wakes the loop even when no event arrives, so a partly filled batch is still
    // stored on a quiet cluster.
    auto event = (*watch)->Next(Context::WithDeadline(ctx, next_tick));
    // Checked before the result, because cancellation also makes Next fail and would otherwise be
    // reported as a streaming error.
    if (ctx.Done()) {
      storeBatch(cluster, batch);
      return false;
    }
    if (!event) {
      // An error at or after the tick is taken as the deadline running out, and the same watch
      // goes on. An earlier one is the watch's own failure.
      if (Context::Clock::now() >= next_tick) {
        storeBatch(cluster, batch);
        next_tick += options_.flush_period;
        continue;
      }
      storeBatch(cluster, batch);
      return std::unexpected(std::move(event.error()));
    }
    if (!*event) {
      storeBatch(cluster, batch);
      return Fail("watch channel closed");
    }
    const kube::WatchEvent& e = **event;
    switch (e.type) {
      case kube::EventType::kAdded:
      case kube::EventType::kModified: {
        const json::object* obj = e.object.if_object();
        // Objects of another kind are passed over and do not move the version.
        if (!obj || Text(obj, "kind") != "Event") break;
        resource_version = Text(Map(obj, "metadata"), "resourceVersion");
        batch.push_back(convertToDBEvent(e.object, Time::NowUTC()));
        if (batch.size() >= options_.batch_size) storeBatch(cluster, batch);
        break;
      }
      case kube::EventType::kBookmark:
        // A bookmark carries no event, only a newer version. Taking it keeps the resume point
        // recent when few events arrive.
        resource_version = Text(Map(e.object.if_object(), "metadata"), "resourceVersion");
        break;
      case kube::EventType::kError: {
        // The batch is local to this call, so it must be stored before returning or its events
        // would be lost.
        storeBatch(cluster, batch);
        if (WantsRelist(e.AsError())) return true;
        return Failf("watch error for cluster {}", cluster);
      }
      default:
        break;  // DELETED: stored rows stay
    }
  }
}

void EventListener::storeBatch(const std::string& cluster, std::vector<db::K8sEvent>& batch) {
  if (batch.empty()) return;
  if (db_) {
    if (auto st = db_->StoreEvents(cluster, batch); !st) {
      logger::Logf("Failed to store event batch for cluster {}: {}", cluster, st.error().message());
    }
  }
  // Cleared after a failed store as well: a batch is tried once, which keeps its size within
  // batch_size.
  batch.clear();
}

}  // namespace halcyra::events
