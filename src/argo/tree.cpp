/*
 * Turns one Argo CD Application, fetched through the dynamic client, into an AppSummary and writes
 * that as JSON. BuildAppTree reads metadata, spec and status in turn, handing resources, operation
 * state and history to helpers that tolerate list elements which are not objects. For a local
 * destination the managed resources are also read live: each kind is resolved to a plural resource
 * name first, then one batched read fills in existence and phase. DiscoveryResolver supplies such
 * a resolver, whose copies share one mutex-guarded map of discovery answers.
 */
#include "argo/tree.h"

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/json.hpp>

#include "argo/argo.h"
#include "argo/destinations.h"
#include "common/json_fields.h"
#include "common/strings.h"
#include "runtime/worker_pool.h"

namespace halcyra::argo {

namespace json = boost::json;
using json_fields::List;
using json_fields::Map;
using json_fields::Text;

namespace {

constexpr size_t kLiveGets = 10;

void Omittable(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}

// An empty list writes no key at all. AppSummary's resources do not go through here, because there
// an empty list and a missing one must stay apart.
template <typename T>
void WriteList(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  if (items.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& i : items) i.ToJson(w);
  w.EndArray();
}

// Copies the recorded fields, looks the objects up live when live_check is set, then sorts. The
// result has one node per entry; an entry that is not an object keeps a default node with exists
// false.
std::vector<ResourceNode> buildResourceNodes(const Context& ctx, LiveObjects& live, const ResourceResolver& resolver,
                                             const std::string& dest_namespace,
                                             bool live_check, const json::array& entries) {
  std::vector<ResourceNode> nodes(entries.size());
  std::vector<size_t> objects;
  for (size_t i = 0; i < entries.size(); ++i) {
    const json::object* o = entries[i].if_object();
    if (!o) continue;
    // Maps the dense index k of the live pass back to a node. With entries {object, 5, object} it
    // holds 0 and 2, so refs[1] belongs to nodes[2].
    objects.push_back(i);
    ResourceNode& n = nodes[i];
    n.group = Text(o, "group");
    n.version = Text(o, "version");
    n.kind = Text(o, "kind");
    n.namespace_ = Text(o, "namespace");
    n.name = Text(o, "name");
    n.sync_status = Text(o, "status");
    if (const json::object* h = Map(o, "health")) {
      n.health = Text(h, "status");
      n.message = Text(h, "message");
    }
  }
  if (live_check) {
    // Resolve every element first, so that the names one application keeps
    // under one resource and namespace can be read together.
    std::vector<LiveObjects::Ref> refs(objects.size());
    std::vector<bool> namespaced(objects.size(), true);
    (void)ParallelForIndex(ctx, objects.size(), kLiveGets, [&](size_t k) {
      const ResourceNode& n = nodes[objects[k]];
      std::string resource;
      // An empty function, a failed call and an answer without a name all fall through to
      // kindToResource, so a discovery failure does not stop the lookup.
      if (resolver) {
        auto r = resolver(n.group, n.version, n.kind);
        if (r && !r->name.empty()) {
          resource = r->name;
          namespaced[k] = r->namespaced;
        }
      }
      if (resource.empty()) resource = kindToResource(n.kind);
      std::string ns = n.namespace_;
      // A namespaced resource recorded without a namespace is looked up in the application's
      // destination namespace. A cluster-scoped one is read with an empty namespace even when the
      // entry names one.
      if (ns.empty() && namespaced[k]) ns = dest_namespace;
      refs[k] = LiveObjects::Ref{{n.group, n.version, resource}, namespaced[k] ? ns : "", n.name};
    });
    auto found = live.Read(ctx, refs, kLiveGets);
    for (size_t k = 0; k < objects.size(); ++k) {
      ResourceNode& n = nodes[objects[k]];
      const auto& obj = found[k];
      if (!obj || !obj->is_object()) continue;
      n.exists = true;
      // The destination namespace is written back only once the object was found there; until then
      // it is merely assumed.
      if (!refs[k].namespace_.empty() && n.namespace_.empty()) n.namespace_ = refs[k].namespace_;
      std::string phase = Text(Map(&obj->get_object(), "status"), "phase");
      if (!phase.empty()) n.status = phase;
    }
  }
  // Sorting has to come last, since objects holds positions in the unsorted vector. Nodes that
  // differ only in group or version come in no fixed order.
  std::sort(nodes.begin(), nodes.end(), [](const ResourceNode& a, const ResourceNode& b) {
    return std::tie(a.kind, a.namespace_, a.name) < std::tie(b.kind, b.namespace_, b.name);
  });
  return nodes;
}

}  // namespace

// Group, version, kind and name are written even when empty: the core API group is the empty
// string, so an empty group carries meaning.
void ResourceNode::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("group", group);
  w.Field("version", version);
  w.Field("kind", kind);
  Omittable(w, "namespace", namespace_);
  w.Field("name", name);
  Omittable(w, "status", status);
  Omittable(w, "health", health);
  Omittable(w, "syncStatus", sync_status);
  Omittable(w, "message", message);
  w.Field("exists", exists);
  w.EndObject();
}

void Condition::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("type", type);
  w.Field("message", message);
  w.EndObject();
}

void HistoryEntry::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  Omittable(w, "revision", revision);
  Omittable(w, "deployedAt", deployed_at);
  Omittable(w, "source", source);
  Omittable(w, "initiator", initiator);
  w.EndObject();
}

void OperationResource::ToJson(JsonWriter& w) const {
  w.BeginObject();
  Omittable(w, "group", group);
  Omittable(w, "version", version);
  Omittable(w, "kind", kind);
  Omittable(w, "namespace", namespace_);
  Omittable(w, "name", name);
  Omittable(w, "status", status);
  Omittable(w, "message", message);
  Omittable(w, "hookType", hook_type);
  Omittable(w, "hookPhase", hook_phase);
  Omittable(w, "syncPhase", sync_phase);
  w.EndObject();
}

void OperationSyncResult::ToJson(JsonWriter& w) const {
  w.BeginObject();
  Omittable(w, "revision", revision);
  WriteList(w, "resources", resources);
  w.EndObject();
}

void OperationState::ToJson(JsonWriter& w) const {
  w.BeginObject();
  Omittable(w, "phase", phase);
  Omittable(w, "message", message);
  Omittable(w, "startedAt", started_at);
  Omittable(w, "finishedAt", finished_at);
  if (sync_result) {
    w.Key("syncResult");
    sync_result->ToJson(w);
  }
  WriteList(w, "resources", resources);
  w.EndObject();
}

void AppSummary::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  w.Field("namespace", namespace_);
  Omittable(w, "project", project);
  w.Field("syncStatus", sync_status);
  w.Field("health", health);
  Omittable(w, "revision", revision);
  Omittable(w, "targetRevision", target_revision);
  Omittable(w, "repoUrl", repo_url);
  Omittable(w, "path", path);
  Omittable(w, "destServer", dest_server);
  Omittable(w, "destName", dest_name);
  Omittable(w, "destNamespace", dest_namespace);
  w.Key("resources");
  // null says the status had no resources key; [] says it had one that yielded no nodes.
  if (resources) {
    w.BeginArray();
    for (const auto& r : *resources) r.ToJson(w);
    w.EndArray();
  } else {
    w.Null();
  }
  WriteList(w, "conditions", conditions);
  if (operation) {
    w.Key("operation");
    operation->ToJson(w);
  }
  WriteList(w, "history", history);
  Omittable(w, "reconciledAt", reconciled_at);
  Omittable(w, "lastSyncedAt", last_synced_at);
  Omittable(w, "lastSyncPhase", last_sync_phase);
  if (refresh_requested) w.Field("refreshRequested", true);
  w.EndObject();
}

bool IsLocalDestination(std::string_view server, std::string_view name) {
  return isLocalServer(server) && (name.empty() || name == "in-cluster");
}

// Ingress gives ingresses, NetworkPolicy gives networkpolicies, Deployment gives deployments. The
// empty checks keep back() off an empty string; an empty kind gives "s".
std::string kindToResource(std::string_view kind) {
  std::string lower = ToLower(kind);
  if (!lower.empty() && lower.back() == 's') return lower + "es";
  if (!lower.empty() && lower.back() == 'y') return lower.substr(0, lower.size() - 1) + "ies";
  return lower + "s";
}

// The initialiser is positional and must follow the field order of OperationResource; all fields
// are strings, so a swap would compile unnoticed. Elements that are not objects are dropped.
std::vector<OperationResource> parseOpResources(const json::array& list) {
  std::vector<OperationResource> out;
  for (const auto& v : list) {
    const json::object* o = v.if_object();
    if (!o) continue;
    out.push_back(OperationResource{Text(o, "group"), Text(o, "version"), Text(o, "kind"), Text(o, "namespace"),
                                    Text(o, "name"), Text(o, "status"), Text(o, "message"), Text(o, "hookType"),
                                    Text(o, "hookPhase"), Text(o, "syncPhase")});
  }
  return out;
}

OperationState extractOperationState(const json::object& op) {
  OperationState s;
  s.phase = Text(&op, "phase");
  s.message = Text(&op, "message");
  s.started_at = Text(&op, "startedAt");
  s.finished_at = Text(&op, "finishedAt");
  if (const json::object* sr = Map(&op, "syncResult")) {
    OperationSyncResult r;
    r.revision = Text(sr, "revision");
    if (const json::value* res = sr->if_contains("resources")) {
      r.resources = res->is_array() ? parseOpResources(res->get_array()) : std::vector<OperationResource>{};
      // Copied before r is moved into sync_result below, after which its list could no longer be
      // read.
      s.resources = r.resources;
    }
    s.sync_result = std::move(r);
  }
  return s;
}

std::vector<HistoryEntry> extractHistory(const json::array& history) {
  std::vector<HistoryEntry> out;
  for (const auto& v : history) {
    const json::object* o = v.if_object();
    if (!o) continue;
    HistoryEntry e;
    // Accepts whichever number type the JSON value holds: a double 7.0 becomes 7. A missing or
    // non-numeric id leaves 0.
    if (const json::value* id = o->if_contains("id")) {
      if (id->is_double()) e.id = static_cast<int64_t>(id->get_double());
      else if (id->is_int64()) e.id = id->get_int64();
      else if (id->is_uint64()) e.id = static_cast<int64_t>(id->get_uint64());
    }
    e.revision = Text(o, "revision");
    e.deployed_at = Text(o, "deployedAt");
    e.initiator = Text(Map(o, "initiatedBy"), "username");
    if (const json::object* src = Map(o, "source")) {
      std::string repo = Text(src, "repoURL"), path = Text(src, "path");
      // One part is enough, and the separator stays: a repository without a path gives the
      // repository followed by " @ ".
      if (!repo.empty() || !path.empty()) e.source = repo + " @ " + path;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// After the Get, an absent section just leaves its fields at their defaults, so an Application
// without a status still gives a summary.
Result<AppSummary> BuildAppTree(const Context& ctx, const kube::DynamicClient& dynamic,
                                const ResourceResolver& resolver, const std::string& ns, const std::string& name,
                                LiveObjects* live) {
  auto app = GetApplication(ctx, dynamic, ns, name);
  if (!app) return Fail(app.error());
  const json::object* obj = app->if_object();
  AppSummary s;
  const json::object* meta = Map(obj, "metadata");
  s.name = Text(meta, "name");
  s.namespace_ = Text(meta, "namespace");
  if (const json::object* spec = Map(obj, "spec")) {
    s.project = Text(spec, "project");
    if (const json::object* src = Map(spec, "source")) {
      s.repo_url = Text(src, "repoURL");
      s.path = Text(src, "path");
      s.target_revision = Text(src, "targetRevision");
    }
    if (const json::object* dest = Map(spec, "destination")) {
      s.dest_server = Text(dest, "server");
      s.dest_name = Text(dest, "name");
      s.dest_namespace = Text(dest, "namespace");
    }
  }
  if (const json::object* ann = Map(meta, "annotations"); ann && ann->contains("argocd.argoproj.io/refresh")) {
    s.refresh_requested = true;
  }
  if (const json::object* status = Map(obj, "status")) {
    s.reconciled_at = Text(status, "reconciledAt");
    if (const json::object* sync = Map(status, "sync")) {
      s.sync_status = Text(sync, "status");
      s.revision = Text(sync, "revision");
    }
    if (const json::object* health = Map(status, "health")) s.health = Text(health, "status");
    if (const json::array* conds = List(status, "conditions")) {
      for (const auto& c : *conds) {
        const json::object* co = c.if_object();
        if (!co || Text(co, "type").empty()) continue;
        s.conditions.push_back(Condition{Text(co, "type"), Text(co, "message")});
      }
    }
    // The key's presence decides between null and a list in the output: a value that is not an
    // array gives an empty list, no key leaves s.resources unset.
    if (const json::value* res = status->if_contains("resources")) {
      static const json::array kEmpty;
      const json::array& list = res->is_array() ? res->get_array() : kEmpty;
      std::optional<LiveObjects> own;
      if (!live) live = &own.emplace(dynamic);
      s.resources = buildResourceNodes(ctx, *live, resolver, s.dest_namespace,
                                       IsLocalDestination(s.dest_server, s.dest_name), list);
    }
    if (const json::object* op = Map(status, "operationState")) {
      s.operation = extractOperationState(*op);
      if (!s.operation->finished_at.empty()) s.last_synced_at = s.operation->finished_at;
      s.last_sync_phase = s.operation->phase;
    }
    if (const json::value* hist = status->if_contains("history")) {
      if (hist->is_array()) s.history = extractHistory(hist->get_array());
    }
  }
  // The last history entry is taken as the latest deployment. With an operation in phase Running
  // and no finishedAt, last_synced_at comes from history while last_sync_phase stays Running;
  // "Succeeded" is filled in only when no phase was recorded.
  if (s.last_synced_at.empty() && !s.history.empty() && !s.history.back().deployed_at.empty()) {
    s.last_synced_at = s.history.back().deployed_at;
    if (s.last_sync_phase.empty()) s.last_sync_phase = "Succeeded";
  }
  return s;
}

namespace {

// The resource lists of the group-versions one resolver was asked for.
// Concurrent askers of one group-version wait for the first one's answer;
// a failure is handed to them and then forgotten.
class GroupVersionLists {
 public:
  GroupVersionLists(kube::DiscoveryClient discovery, Context ctx)
      : discovery_(std::move(discovery)), ctx_(std::move(ctx)) {}

  // The first caller for a group-version sends the request and fulfils the promise. The lock
  // covers only the map, so a slow request does not hold up callers of other group-versions.
  Result<json::value> Get(const std::string& gv) {
    std::promise<Result<json::value>> mine;
    std::shared_future<Result<json::value>> answer;
    {
      std::lock_guard lock(mu_);
      // A new key gets an invalid future, which the same critical section replaces, so no other
      // caller can pick up the invalid one.
      auto [it, asking] = lists_.try_emplace(gv);
      if (!asking) {
        answer = it->second;
      } else {
        it->second = mine.get_future().share();
      }
    }
    if (answer.valid()) return answer.get();
    auto list = discovery_.ServerResourcesForGroupVersion(ctx_, gv);
    if (!list) {
      std::lock_guard lock(mu_);
      // Erased before the promise is fulfilled, so a caller that saw the failure and tries again
      // starts a new request instead of meeting the old answer.
      lists_.erase(gv);
    }
    mine.set_value(list);
    return list;
  }

 private:
  kube::DiscoveryClient discovery_;
  Context ctx_;
  std::mutex mu_;
  std::map<std::string, std::shared_future<Result<json::value>>> lists_;
};

}  // namespace

ResourceResolver DiscoveryResolver(kube::DiscoveryClient discovery, Context ctx) {
  auto lists = std::make_shared<GroupVersionLists>(std::move(discovery), std::move(ctx));
  return [lists](const std::string& group, const std::string& version,
                 const std::string& kind) -> Result<ResolvedResource> {
    // The core group has no prefix: an empty group and v1 give v1, while apps and v1 give apps/v1.
    std::string gv = group.empty() ? version : group + "/" + version;
    auto list = lists->Get(gv);
    if (!list) return Fail(list.error());
    std::string key = ToLower(kind);
    // Dropping each "s" on both sides lets the kind be given in the plural: Pods becomes pod, as
    // does the resource pods. Ingress gives ingre but ingresses gives ingree, so that one relies
    // on the comparison of kinds.
    std::erase(key, 's');
    const json::array* resources = list->is_object() ? List(&list->get_object(), "resources") : nullptr;
    // An answer without a resource list counts as success with an empty name, on which
    // buildResourceNodes uses the plural rule.
    if (!resources) return ResolvedResource{};
    for (const auto& v : *resources) {
      const json::object* r = v.if_object();
      if (!r) continue;
      std::string rname = Text(r, "name");
      // Subresources such as pods/status are listed with the kind Pod too and could otherwise
      // match in place of pods.
      if (rname.find('/') != std::string::npos) continue;
      std::string stripped = ToLower(rname);
      std::erase(stripped, 's');
      if (EqualFold(Text(r, "kind"), kind) || stripped == key) {
        return ResolvedResource{rname, json_fields::True(r, "namespaced")};
      }
    }
    return ResolvedResource{};
  };
}

}  // namespace halcyra::argo
