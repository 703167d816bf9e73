/*
 * Application objects become flat rows, and rows become counts. ListApplicationsSummary fetches
 * the list and passes each item through appEntryFromUnstructured; ComputeStats then walks the
 * finished rows without touching the cluster. Rows keep times as text, so ComputeStats parses the
 * sync time again. An empty string stands for an absent value throughout: the JSON drops most such
 * fields, and the counts either file them under "Unknown" or skip them.
 */
#include "argo/stats.h"

#include <algorithm>
#include <chrono>

#include "argo/argo.h"
#include "common/json_fields.h"
#include "common/time.h"

namespace halcyra::argo {

namespace json = boost::json;
using json_fields::List;
using json_fields::Map;
using json_fields::Text;

namespace {

constexpr std::chrono::seconds kListTimeout{20};

void Omittable(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}

// An empty map still writes an empty object, so the key is present either way. The map's key order
// keeps the output stable.
void WriteCounts(JsonWriter& w, std::string_view key, const std::map<std::string, int64_t>& m) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, n] : m) w.Field(k, n);
  w.EndObject();
}

}  // namespace

// Name, namespace, syncStatus and health are written even when empty; the other keys disappear.
void AppListEntry::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  w.Field("namespace", namespace_);
  Omittable(w, "project", project);
  w.Field("syncStatus", sync_status);
  w.Field("health", health);
  Omittable(w, "destNamespace", dest_namespace);
  Omittable(w, "destName", dest_name);
  Omittable(w, "destServer", dest_server);
  Omittable(w, "repoUrl", repo_url);
  Omittable(w, "path", path);
  Omittable(w, "revision", revision);
  Omittable(w, "targetRevision", target_revision);
  Omittable(w, "reconciledAt", reconciled_at);
  Omittable(w, "lastSyncedAt", last_synced_at);
  Omittable(w, "lastSyncPhase", last_sync_phase);
  Omittable(w, "createdAt", created_at);
  Omittable(w, "operationPhase", operation_phase);
  w.EndObject();
}

void AppStats::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("total", total);
  WriteCounts(w, "bySync", by_sync);
  WriteCounts(w, "byHealth", by_health);
  WriteCounts(w, "byProject", by_project);
  WriteCounts(w, "byNamespace", by_namespace);
  w.Field("syncing", syncing);
  w.Field("recentSync1h", recent_sync_1h);
  w.Field("recentSync24h", recent_sync_24h);
  if (!top_unhealthy.empty()) {
    w.Key("topUnhealthy");
    w.BeginArray();
    for (const auto& e : top_unhealthy) e.ToJson(w);
    w.EndArray();
  }
  w.EndObject();
}

AppListEntry appEntryFromUnstructured(const json::value& app) {
  AppListEntry e;
  const json::object* obj = app.if_object();
  const json::object* meta = Map(obj, "metadata");
  e.name = Text(meta, "name");
  e.namespace_ = Text(meta, "namespace");
  // Rewritten in UTC: 10:00+02:00 becomes 08:00Z. Text that does not parse leaves the field empty.
  // The other times are kept as the object holds them.
  if (auto created = Time::ParseRFC3339(Text(meta, "creationTimestamp"))) {
    e.created_at = created->UTC().FormatRFC3339();
  }
  const json::object* spec = Map(obj, "spec");
  e.project = Text(spec, "project");
  const json::object* source = Map(spec, "source");
  e.repo_url = Text(source, "repoURL");
  e.path = Text(source, "path");
  e.target_revision = Text(source, "targetRevision");
  const json::object* dest = Map(spec, "destination");
  e.dest_namespace = Text(dest, "namespace");
  e.dest_name = Text(dest, "name");
  e.dest_server = Text(dest, "server");

  const json::object* status = Map(obj, "status");
  e.sync_status = Text(Map(status, "sync"), "status");
  e.revision = Text(Map(status, "sync"), "revision");
  e.health = Text(Map(status, "health"), "status");
  e.reconciled_at = Text(status, "reconciledAt");
  // An operation still running has no finishedAt, which leaves the sync time to the history below.
  if (const json::object* op = Map(status, "operationState")) {
    e.operation_phase = Text(op, "phase");
    e.last_sync_phase = e.operation_phase;
    e.last_synced_at = Text(op, "finishedAt");
  }
  // History grows at the end, so its last entry is the newest deployment. The phase is filled in
  // only when no operation gave one: a running operation keeps "Running" beside the time of the
  // previous deployment.
  if (status && e.last_synced_at.empty()) {
    const json::array* history = List(status, "history");
    if (history && !history->empty() && history->back().is_object()) {
      e.last_synced_at = Text(&history->back().get_object(), "deployedAt");
      if (e.last_sync_phase.empty()) e.last_sync_phase = "Succeeded";
    }
  }
  return e;
}

Result<std::vector<AppListEntry>> ListApplicationsSummary(const Context& ctx, const kube::DynamicClient& dynamic) {
  auto list = dynamic.Resource(kApplications).List(Context::WithTimeout(ctx, kListTimeout));
  if (!list) return Fail(list.error());
  std::vector<AppListEntry> out;
  out.reserve(list->items().size());
  // An item that is not an object still gives a row, an empty one, so rows and items match in
  // number.
  for (const auto& item : list->items()) out.push_back(appEntryFromUnstructured(item));
  return out;
}

AppStats ComputeStats(const std::vector<AppListEntry>& entries, Clock& clock) {
  // Read once, so that every row is measured against the same instant.
  const Time now = clock.Now();
  AppStats s;
  std::vector<const AppListEntry*> unhealthy;
  for (const auto& e : entries) {
    ++s.total;
    // With the "Unknown" bucket the sync and health counts each add up to the total; the project
    // and namespace counts may add up to less, since empty values are skipped there.
    ++s.by_sync[e.sync_status.empty() ? "Unknown" : e.sync_status];
    ++s.by_health[e.health.empty() ? "Unknown" : e.health];
    if (!e.project.empty()) ++s.by_project[e.project];
    if (!e.namespace_.empty()) ++s.by_namespace[e.namespace_];
    if (e.operation_phase == "Running" || e.operation_phase == "Terminating") ++s.syncing;
    if (!e.last_synced_at.empty()) {
      if (auto t = Time::ParseRFC3339(e.last_synced_at)) {
        int64_t age = now.UnixNanos() - t->UnixNanos();
        // The windows overlap: a sync 30 minutes ago counts in both, one 5 hours ago only in the
        // 24 h count, one exactly 24 hours ago in neither.
        if (age < std::chrono::nanoseconds(std::chrono::hours(1)).count()) ++s.recent_sync_1h;
        if (age < std::chrono::nanoseconds(std::chrono::hours(24)).count()) ++s.recent_sync_24h;
      }
    }
    // Points into `entries`, which stays unchanged here; only the rows finally chosen are copied.
    if (e.health == "Degraded" || e.health == "Missing") unhealthy.push_back(&e);
  }
  // Degraded comes before Missing, then by name: Degraded "z" precedes Missing "a".
  std::sort(unhealthy.begin(), unhealthy.end(), [](const AppListEntry* a, const AppListEntry* b) {
    if (a->health != b->health) return a->health == "Degraded";
    return a->name < b->name;
  });
  for (size_t i = 0; i < unhealthy.size() && i < 5; ++i) s.top_unhealthy.push_back(*unhealthy[i]);
  return s;
}

}  // namespace halcyra::argo
