/*
 * Feeds live resource changes into the search index and, when an environment variable allows it,
 * starts the watches that produce them. SearchBroadcaster turns item messages into OnResourceEvent
 * calls on the service. WatcherBridge indexes a cluster, then a background task lists its resource
 * types and starts their watches, recording each in the cluster's held map. ReleaseCluster and
 * Shutdown cancel that work and stop the recorded watches. mu_ guards clusters_, the held maps and
 * closed_, and is not held across calls to the watch service.
 */
#include "search/watcher_bridge.h"

#include <cstdlib>

#include "common/strings.h"
#include "k8s/watcher/messages.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"
#include "search/event_handler.h"
#include "search/helpers.h"
#include "search/service.h"
#include "topics/topics.h"

namespace halcyra::search {

namespace {

namespace json = boost::json;

// The bridge starts its watches with this order, and the broadcaster reports the same one for any
// topic.
constexpr std::string_view kSortBy = "age";
constexpr std::string_view kSortOrder = "desc";

bool IsBridgePriority(std::string_view resource) {
  static constexpr std::string_view kPriority[] = {"pods", "deployments", "services", "configmaps", "secrets", "jobs"};
  return std::find(std::begin(kPriority), std::end(kPriority), resource) != std::end(kPriority);
}

// Listable and watchable, and none of the types a cluster-wide watch of
// which would only churn (events, component statuses).
bool Watchable(const json::object& o) {
  // A slash in the name marks a subresource such as "pods/status", which is not watched by itself.
  const std::string name = StringField(o, "name");
  const std::string kind = StringField(o, "kind");
  return name.find('/') == std::string::npos && HasVerb(o, "list") && HasVerb(o, "watch") && kind != "Event" &&
         kind != "ComponentStatus" && name != "events";
}

}  // namespace

// ---------------------------------------------------------------- broadcaster

void SearchBroadcaster::SetBridge(const std::shared_ptr<WatcherBridge>& bridge) {
  // A null bridge detaches the service, after which Broadcast drops its messages.
  service_.store(bridge ? bridge->searchService() : nullptr);
}

Status SearchBroadcaster::Broadcast(const std::string& topic, watcher::MessagePtr message) {
  // Whatever is of no use to the index is passed over with success, so the sender sees no error
  // for it.
  if (!message || !topic.starts_with("items:")) return {};
  auto parts = topics::ParseItemsTopic(topic);
  if (!parts) return {};
  // This copy keeps the service alive until the call ends, even if SetBridge replaces it
  // meanwhile.
  std::shared_ptr<Service> service = service_.load();
  if (!service) return {};
  if (const auto* event = dynamic_cast<const watcher::ResourceEventMessage*>(message.get())) {
    if (event->action.empty() || !event->item) return {};
    service->OnResourceEvent(parts->cluster, parts->group, parts->version, parts->resource, parts->ns, event->action,
                             event->item);
  } else if (const auto* page = dynamic_cast<const watcher::BulkListMessage*>(message.get())) {
    // Minimal pages are left out altogether. In other pages each non-null row is reported as an
    // addition.
    if (page->is_minimal || !page->items) return {};
    for (const auto& row : *page->items) {
      if (row) service->OnResourceEvent(parts->cluster, parts->group, parts->version, parts->resource, parts->ns,
                                        "ADDED", row);
    }
  }
  return {};
}

Status SearchBroadcaster::BroadcastAll(watcher::MessagePtr) { return {}; }

Status SearchBroadcaster::BroadcastDirect(const std::string& topic, watcher::MessagePtr message) {
  return Broadcast(topic, std::move(message));
}

void SearchBroadcaster::CleanupTopic(const std::string&) {}

Status SearchBroadcaster::FlushTopic(const std::string&) { return {}; }

watcher::SortPreference SearchBroadcaster::GetSortPreference(const std::string&) {
  return {std::string(kSortBy), std::string(kSortOrder)};
}

void SearchBroadcaster::SetSortPreference(const std::string&, const std::string&, const std::string&) {}

// ---------------------------------------------------------------- bridge

std::shared_ptr<WatcherBridge> WatcherBridge::NewWatcherBridge(std::shared_ptr<Service> search,
                                                               std::shared_ptr<watcher::LiveListService> live_lists,
                                                               Clock* clock) {
  // A null clock selects the system clock.
  return std::shared_ptr<WatcherBridge>(
      new WatcherBridge(std::move(search), std::move(live_lists), clock ? *clock : SystemClock()));
}

WatcherBridge::WatcherBridge(std::shared_ptr<Service> search, std::shared_ptr<watcher::LiveListService> live_lists,
                             Clock& clock)
    : searchService_(std::move(search)), watcherSvc_(std::move(live_lists)), clock_(clock) {}

// The background tasks capture this, so they must be joined before the members go.
WatcherBridge::~WatcherBridge() { Shutdown(); }

bool WatcherBridge::WatchAllValue(std::string_view value) {
  const std::string v = ToLower(TrimSpace(value));
  // " Yes " counts as on; "on" and an empty value do not.
  return v == "1" || v == "true" || v == "yes";
}

bool WatcherBridge::watchAllEnabled() {
  // Read on each call, so a change applies to the next cluster started; an unset variable means
  // off.
  const char* value = std::getenv(std::string(kWatchAllVariable).c_str());
  return value && WatchAllValue(value);
}

Status WatcherBridge::StartWatchingCluster(const std::string& cluster) {
  // Indexing happens with or without watching, and its failure ends the call before any watch is
  // planned.
  if (auto st = searchService_->IndexCluster(cluster); !st) return st;
  if (!watchAllEnabled() || !watcherSvc_) return {};
  std::lock_guard lock(mu_);
  // closed_ is tested and the task started under one lock. Shutdown sets closed_ under the same
  // lock before joining, so no task can slip in after the join.
  if (closed_) return {};
  // A repeated call for a cluster shares the existing entry, so its task sees the topics already
  // held and skips them.
  auto& starts = clusters_[cluster];
  if (!starts) starts = std::make_shared<ClusterStarts>();
  // The task has its own pointer to the entry, which therefore outlives its removal by
  // ReleaseCluster.
  tasks_.Start([this, cluster, starts = starts] { startWatchersWithResourceVersions(cluster, starts); });
  return {};
}

void WatcherBridge::startWatchersWithResourceVersions(const std::string& cluster,
                                                      const std::shared_ptr<ClusterStarts>& starts) {
  const Context& ctx = starts->ctx;
  // A cancelled wait ends the task before it has asked for anything.
  if (!clock_.SleepFor(ctx, kStartDelay)) return;
  auto list = searchService_->ListAPIResources(cluster);
  if (!list) {
    logger::Logf("[SEARCH] Failed to list the API resources of {} for watching: {}", cluster, list.error().message());
    return;
  }
  std::vector<Held> first, rest;
  if (list->is_array()) {
    for (const auto& v : list->get_array()) {
      if (!v.is_object() || !Watchable(v.get_object())) continue;
      const json::object& o = v.get_object();
      Held h{StringField(o, "group"), StringField(o, "version"), StringField(o, "name")};
      (IsBridgePriority(h.resource) ? first : rest).push_back(std::move(h));
    }
  }
  // The priority types keep their place at the front and the others follow, each group in the
  // order listed.
  for (auto& h : rest) first.push_back(std::move(h));
  // Two starts at a time; each keeps its slot 100 ms after its start.
  (void)ParallelFor(ctx, first, kParallelStarts, [&](const Held& h) {
    if (ctx.Done()) return;
    (void)searchService_->IndexResourceType(cluster, h.group, h.version, h.resource);
    const std::string topic = topics::BuildItemsTopic(cluster, h.group, h.version, h.resource, "");
    bool holding = false;
    {
      // Only the lookup is locked. Two tasks may both find the topic missing and both start it;
      // the insertion below settles which one keeps it.
      std::lock_guard lock(mu_);
      holding = starts->held.contains(topic);
    }
    if (!holding) {
      if (auto st = watcherSvc_->StartWatch(cluster, h.group, h.version, h.resource, "", std::string(kSortBy),
                                            std::string(kSortOrder));
          !st) {
        logger::Logf("[SEARCH] Failed to start watching {} of {}: {}", topic, cluster, st.error().message());
      } else {
        bool keep = false;
        {
          // ReleaseCluster cancels and takes the map under this lock. Either the entry is inserted
          // first and released with the others, or the cancellation is seen here and the watch is
          // stopped below.
          std::lock_guard lock(mu_);
          // Released meanwhile, or a second start of the same topic.
          keep = !ctx.Done() && starts->held.emplace(topic, h).second;
        }
        // Each successful start is thus matched by one stop, made here or by giveBack.
        if (!keep) watcherSvc_->StopWatch(cluster, h.group, h.version, h.resource, "");
      }
    }
    (void)clock_.SleepFor(ctx, kStartPause);
  });
}

// Runs without mu_, on a map that no task can change any more.
void WatcherBridge::giveBack(const std::string& cluster, const std::map<std::string, Held>& held) {
  for (const auto& [topic, h] : held) watcherSvc_->StopWatch(cluster, h.group, h.version, h.resource, "");
}

void WatcherBridge::ReleaseCluster(const std::string& cluster) {
  std::map<std::string, Held> held;
  {
    std::lock_guard lock(mu_);
    auto it = clusters_.find(cluster);
    if (it == clusters_.end()) return;
    it->second->ctx.Cancel();
    // Emptying the map under the lock leaves each watch to one caller, which stops it after
    // unlocking.
    held.swap(it->second->held);
    // A later StartWatchingCluster then makes a fresh entry whose context is not cancelled. A task
    // still running keeps the old one and is not waited for.
    clusters_.erase(it);
  }
  giveBack(cluster, held);
}

void WatcherBridge::Shutdown() {
  std::map<std::string, std::shared_ptr<ClusterStarts>> clusters;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Cancelled before the join, so that tasks break off instead of working through their whole
    // list.
    for (auto& [cluster, starts] : clusters_) starts->ctx.Cancel();
  }
  // Joined without mu_, because the tasks take it themselves and would deadlock otherwise.
  tasks_.JoinAll();
  {
    std::lock_guard lock(mu_);
    clusters.swap(clusters_);
  }
  // With the tasks gone, nothing adds to the held maps, so they can be read without the lock.
  for (auto& [cluster, starts] : clusters) giveBack(cluster, starts->held);
}

// A snapshot of the recorded watches; one whose start is still under way is not in it.
std::set<std::string> WatcherBridge::HeldTopics() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [cluster, starts] : clusters_) {
    for (const auto& [topic, h] : starts->held) out.insert(topic);
  }
  return out;
}

}  // namespace halcyra::search
