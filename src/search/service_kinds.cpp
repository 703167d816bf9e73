// Kind documents of the search service: one per listable API type of a
// cluster's discovery, and the worker that builds them.
#include <fmt/format.h>

#include "cache/cache.h"
#include "common/strings.h"
#include "logger/logger.h"
#include "search/helpers.h"
#include "search/service.h"

namespace halcyra::search {

namespace {

namespace json = boost::json;

// Makes the API types of a cluster searchable as documents of their own. Requests reach
// scheduleKinds, which records a due time per cluster in kindsDue_; runKindsWorker sleeps until
// the earliest one and calls indexResourceKinds. That reads the type list through apiResources,
// builds the documents, and indexes and stores only those that filterChanged keeps. kindsMu_
// guards the due times and is released while a cluster is indexed.
SearchableResource KindDocument(const std::string& cluster, const json::object& o, Time now) {
  const std::string kind = StringField(o, "kind");
  const std::string group = StringField(o, "group");
  const std::string version = StringField(o, "version");
  const std::string resource = StringField(o, "name");
  auto ns = o.find("namespaced");
  // A missing or non-boolean field counts as not namespaced.
  const bool namespaced = ns != o.end() && ns->value().is_bool() && ns->value().get_bool();
  SearchableResource d;
  // Holds no time, so a later run addresses the same document, for example
  // "kind:c1:apps:v1:Deployment"; an empty group leaves its field empty, as in "kind:c1::v1:Pod".
  d.ID = fmt::format("kind:{}:{}:{}:{}", cluster, group, version, kind);
  d.Cluster = cluster;
  d.Kind = std::string(kKindDefinition);
  d.APIVersion = version;
  d.Name = kind;
  d.Description = fmt::format("{} resource kind", kind);
  d.Category = getCategoryForKind(ToLower(kind));
  if (d.Category == "Other") d.Category = "Kind";
  d.Group = group;
  d.Version = version;
  d.Labels = std::map<std::string, std::string>{{"resource-kind", kind},
                                                {"resource-name", resource},
                                                {"namespaced", namespaced ? "true" : "false"},
                                                {"group", group},
                                                {"version", version}};
  d.Keywords = std::vector<std::string>{kind, ToLower(kind), resource};
  d.CreatedAt = now;
  d.UpdatedAt = now;
  return d;
}

}  // namespace

Result<json::value> Service::apiResources(const std::string& cluster) {
  if (!cache_) return ListAPIResources(cluster);
  // ListAPIResources runs only when the cache has no entry to give.
  auto list = cache_->GetOrSet(cache::BuildKey("api-resources", cluster), std::chrono::seconds(300),
                               [&] { return ListAPIResources(cluster); });
  if (!list) return std::unexpected(list.error());
  return **list;
}

Status Service::indexResourceKinds(const std::string& cluster) {
  auto list = apiResources(cluster);
  if (!list) return std::unexpected(Error::Wrap("failed to list API resources", list.error()));
  std::vector<SearchableResource> docs;
  const Time now = nowFn();
  // A reply that is not an array yields no documents and still counts as success.
  if (list->is_array()) {
    for (const auto& v : list->get_array()) {
      if (v.is_object() && Listable(v.get_object())) docs.push_back(KindDocument(cluster, v.get_object(), now));
    }
  }
  std::vector<SearchableResource> kept = eventHandler_->filterChanged(std::move(docs));
  for (const auto& d : kept) {
    // A document the index refuses is logged, and the loop still stores it and goes on with the
    // rest.
    if (auto st = index_.Index(d); !st) logger::Logf("Failed to index kind {}: {}", d.ID, st.error().message());
    if (db_) eventHandler_->persistResource(d);
  }
  // A repeated run that finds nothing changed keeps the cached answers.
  if (!kept.empty()) invalidateSearchCacheForCluster(cluster);
  return {};
}

Status Service::IndexClusterKindsOnly(const std::string& cluster) {
  {
    const Time now = nowFn();
    std::unique_lock lock(mu_);
    activeClusters_[cluster] = now;
  }
  scheduleKinds(cluster, std::chrono::steady_clock::now());
  return {};
}

void Service::scheduleKinds(const std::string& cluster, std::chrono::steady_clock::time_point due) {
  {
    std::lock_guard lock(kindsMu_);
    // Checked under the lock, so nothing is queued once the worker has been told to stop.
    if (kindsStop_) return;
    // One pending run per cluster: a relist re-sends every custom resource
    // definition as added, and one run covers them all.
    auto [it, fresh] = kindsDue_.emplace(cluster, due);
    // The earlier time wins: an immediate request pulls forward a run due in 2 s, while a later
    // addition cannot push a pending run back.
    if (!fresh) it->second = std::min(it->second, due);
  }
  kindsCv_.notify_one();
}

void Service::runKindsWorker() {
  std::unique_lock lock(kindsMu_);
  for (;;) {
    if (kindsStop_) return;
    if (kindsDue_.empty()) {
      // Needs no predicate, as every wake-up goes back to the top and checks the stop flag and the
      // table again.
      kindsCv_.wait(lock);
      continue;
    }
    auto earliest = std::min_element(kindsDue_.begin(), kindsDue_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto due = earliest->second;
    if (std::chrono::steady_clock::now() < due) {
      // A notification ends this wait early, so a cluster with a nearer due time is picked on the
      // next pass.
      kindsCv_.wait_until(lock, due);
      continue;
    }
    // Copied because the erase below destroys the key.
    const std::string cluster = earliest->first;
    // Erased before the lock is released, so a request arriving during the run makes a new entry
    // and gets a run of its own.
    kindsDue_.erase(earliest);
    lock.unlock();
    // A failed run is only logged; the cluster waits for the next request.
    if (auto st = indexResourceKinds(cluster); !st) {
      logger::Logf("Failed to index the kinds of {}: {}", cluster, st.error().message());
    }
    lock.lock();
  }
}

}  // namespace halcyra::search
