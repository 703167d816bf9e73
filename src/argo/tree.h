// One Application as its summary: source, destination, sync and health,
// conditions, the resources Argo CD manages for it (each looked up live
// when the application deploys to the cluster that holds it), the last
// operation and the history. Also the resolver from group, version and
// kind to a resource name that the topology uses too.
//
// Keeps no state. The live lookups run 10 at a time on the shared pool; the
// dynamic client and the resolver are called from several threads at once.
// Names the application keeps many of under one resource and namespace are
// read with one list (LiveObjects).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "argo/live_objects.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "kube/rest/client.h"
#include "kube/rest/discovery.h"

namespace halcyra::argo {

struct ResolvedResource {
  std::string name;  // empty: the resolver has no entry for the kind
  bool namespaced = false;
};
// (group, version, kind) -> the plural resource name and its scope. An
// empty function stands for "no resolver".
using ResourceResolver =
    std::function<Result<ResolvedResource>(const std::string&, const std::string&, const std::string&)>;

struct ResourceNode {
  std::string group;
  std::string version;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string status;
  std::string health;
  std::string sync_status;
  std::string message;
  bool exists = false;

  friend bool operator==(const ResourceNode&, const ResourceNode&) = default;
  void ToJson(JsonWriter& w) const;
};

struct Condition {
  std::string type;
  std::string message;
  void ToJson(JsonWriter& w) const;
};

struct HistoryEntry {
  int64_t id = 0;
  std::string revision;
  std::string deployed_at;
  std::string source;
  std::string initiator;
  void ToJson(JsonWriter& w) const;
};

struct OperationResource {
  std::string group, version, kind, namespace_, name, status, message, hook_type, hook_phase, sync_phase;
  void ToJson(JsonWriter& w) const;
};

struct OperationSyncResult {
  std::string revision;
  std::vector<OperationResource> resources;
  void ToJson(JsonWriter& w) const;
};

struct OperationState {
  std::string phase;
  std::string message;
  std::string started_at;
  std::string finished_at;
  std::optional<OperationSyncResult> sync_result;
  std::vector<OperationResource> resources;
  void ToJson(JsonWriter& w) const;
};

struct AppSummary {
  std::string name;
  std::string namespace_;
  std::string project;
  std::string sync_status;
  std::string health;
  std::string revision;
  std::string target_revision;
  std::string repo_url;
  std::string path;
  std::string dest_server;
  std::string dest_name;
  std::string dest_namespace;
  std::optional<std::vector<ResourceNode>> resources;  // null without status.resources
  std::vector<Condition> conditions;
  std::optional<OperationState> operation;
  std::vector<HistoryEntry> history;
  std::string reconciled_at;
  std::string last_synced_at;
  std::string last_sync_phase;
  bool refresh_requested = false;

  void ToJson(JsonWriter& w) const;
};

// Fails only with the error of the Application's Get, unchanged. The live
// checks read through `live` when given (it must read through `dynamic`),
// so that a topology built next over the same cluster reuses what they
// read; else through a LiveObjects of their own.
Result<AppSummary> BuildAppTree(const Context& ctx, const kube::DynamicClient& dynamic,
                                const ResourceResolver& resolver, const std::string& ns, const std::string& name,
                                LiveObjects* live = nullptr);

// A resolver over `discovery`, each call bounded by `ctx`. It remembers the
// resource list of each group-version it was asked for, so one resolver
// (made for one request) asks the server once per group-version; a failed
// answer is not remembered, and concurrent calls for one group-version share
// one request. Copies share what was remembered.
ResourceResolver DiscoveryResolver(kube::DiscoveryClient discovery, Context ctx = Context::Background());

// Whether the destination is the cluster that holds the application.
bool IsLocalDestination(std::string_view server, std::string_view name);

// The fixed plural rule: "s" -> "ses", "y" -> "ies" (after a vowel too:
// Gateway gives gatewaies), else + "s"; lower case.
std::string kindToResource(std::string_view kind);

std::vector<HistoryEntry> extractHistory(const boost::json::array& history);
OperationState extractOperationState(const boost::json::object& op);
std::vector<OperationResource> parseOpResources(const boost::json::array& list);

}  // namespace halcyra::argo
