// The Argo CD overview: every Application as one flat row (AppListEntry),
// read from the Application objects through the Kubernetes API, and the
// counts over those rows (AppStats). Pure functions; the routes cache.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "kube/rest/client.h"

namespace halcyra::argo {

struct AppListEntry {
  std::string name;
  std::string namespace_;
  std::string project;
  std::string sync_status;
  std::string health;
  std::string dest_namespace;
  std::string dest_name;
  std::string dest_server;
  std::string repo_url;
  std::string path;
  std::string revision;
  std::string target_revision;
  std::string reconciled_at;
  std::string last_synced_at;
  std::string last_sync_phase;
  std::string created_at;
  std::string operation_phase;

  friend bool operator==(const AppListEntry&, const AppListEntry&) = default;
  void ToJson(JsonWriter& w) const;
};

struct AppStats {
  int64_t total = 0;
  std::map<std::string, int64_t> by_sync;
  std::map<std::string, int64_t> by_health;
  std::map<std::string, int64_t> by_project;
  std::map<std::string, int64_t> by_namespace;
  int64_t syncing = 0;
  int64_t recent_sync_1h = 0;
  int64_t recent_sync_24h = 0;
  std::vector<AppListEntry> top_unhealthy;

  void ToJson(JsonWriter& w) const;
};

// Every Application of every namespace in one list (bounded by 20 s), or
// the list's error unchanged.
Result<std::vector<AppListEntry>> ListApplicationsSummary(const Context& ctx, const kube::DynamicClient& dynamic);
// Never fails: what is missing or of another type reads as empty.
AppListEntry appEntryFromUnstructured(const boost::json::value& app);
AppStats ComputeStats(const std::vector<AppListEntry>& entries, Clock& clock = SystemClock());

}  // namespace halcyra::argo
