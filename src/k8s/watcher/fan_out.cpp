// The change fan-out: every watch event becomes a row, updates the item
// cache, goes out as an "event", and feeds the count and invalidation
// coalescers.
#include "k8s/watcher/messages.h"
#include "k8s/watcher/row_bridge.h"
#include "k8s/watcher/service.h"
#include "logger/logger.h"
#include "topics/topics.h"

namespace halcyra::watcher {
namespace {

// Only "added", "modified" and "deleted" move the cache or the count in EmitResourceEvent;
// "bookmark" and "error" match none of its branches. The empty text stands for a value outside the
// enum.
std::string_view ActionOf(kube::EventType type) {
  switch (type) {
    case kube::EventType::kAdded: return "added";
    case kube::EventType::kModified: return "modified";
    case kube::EventType::kDeleted: return "deleted";
    case kube::EventType::kBookmark: return "bookmark";
    case kube::EventType::kError: return "error";
  }
  return "";
}

std::string TextEntry(const SimplifiedItem& row, std::string_view key) {
  auto it = row.find(key);
  return it != row.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

}  // namespace

// An event flagged typed_pod needs no object check here, since TypedWatchAdapter sets the flag for
// objects alone. Any other event whose object is not a JSON object is dropped without a row.
void Service::HandleResourceEvent(const ListerEvent& event, const WatchTarget& t) {
  std::string action(ActionOf(event.type));
  ListedResource r{t.group, t.version, t.resource};
  if (event.typed_pod) {
    EmitResourceEvent(t, action, TypedPodRow(event.object, r), true);
  } else if (event.object.is_object()) {
    EmitResourceEvent(t, action, FullRow(event.object, r), true);
  }
}

// The cache changes before anything is sent, so that the count read at the end already includes
// this event.
void Service::EmitResourceEvent(const WatchTarget& t, const std::string& action, ItemRef row, bool invalidate) {
  if (action == "deleted") {
    cache_.Delete(t.topic, *row);
  } else if (action == "added" || action == "modified") {
    // Copies the reference, as the message below needs the same row; cache and message then share
    // it.
    cache_.Set(t.topic, row);
  }
  if (invalidate && Bus() && topics::ParseItemsTopic(t.topic)) {
    std::string ns = TextEntry(*row, "namespace"), name = TextEntry(*row, "name");
    // Deployment "web" in namespace "default" of cluster "c1" gives
    // "detail:c1:apps:v1:deployments:default:web". The core group leaves its place empty, as in
    // "detail:c1::v1:pods:default:web".
    inval_throttler_.Add({fmt::format("detail:{}:{}:{}:{}:{}:{}", t.cluster, t.group, t.version, t.resource, ns, name),
                          fmt::format("resources:{}:*", t.cluster), fmt::format("dashboard:{}", t.cluster),
                          fmt::format("status:{}", t.cluster)});
  }
  auto message = std::make_shared<ResourceEventMessage>();
  message->topic = t.topic;
  message->action = action;
  // Gives the row away, so every read of it has to stay above this line.
  message->item = std::move(row);
  if (auto st = hub_->Broadcast(t.topic, message); !st) {
    logger::Logf("Failed to broadcast error for topic {}: {}", t.topic, st.error());
  }
  // A modified row replaces one with the same key, so "modified" sends no count. A failed
  // broadcast does not hold the count back.
  if (action == "added" || action == "deleted") PublishCountUpdate(t);
}

void Service::PublishCountUpdate(const WatchTarget& t) {
  auto parts = topics::ParseItemsTopic(t.topic);
  // Only a topic without a namespace counts the whole cluster; one namespace's rows would
  // understate the total.
  if (!parts || !parts->ns.empty()) return;
  count_throttler_.Update(t.cluster, t.group, t.resource, static_cast<int64_t>(cache_.Count(t.topic)));
}

void Service::DoPublishCount(const std::string& cluster, const std::string& group, const std::string& resource,
                             int64_t count) {
  auto message = std::make_shared<CountUpdateMessage>();
  message->topic = topics::BuildCountsTopic(cluster);
  message->group = group;
  message->resource = resource;
  message->count = count;
  if (auto st = hub_->Broadcast(message->topic, message); !st) {
    logger::Logf("Failed to broadcast count update for {}/{}: {}", group, resource, st.error());
  }
}

// Takes the bus once for the whole batch; without a bus the patterns are dropped.
void Service::FlushInvalidations(const std::vector<std::string>& patterns) {
  auto bus = Bus();
  if (!bus) return;
  for (const auto& pattern : patterns) bus->InvalidatePattern(pattern);
}

}  // namespace halcyra::watcher
