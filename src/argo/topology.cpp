/*
 * BuildTopology copies the summary's resources into roots, derives which child kinds can appear
 * below them and lists those kinds into the inventory. Each root is then matched against these
 * lists or read through LiveObjects, enriched from its live status and expanded recursively from
 * memory. The inventory is filled by parallel tasks under a lock and afterwards only read, without
 * one, so prefetch must return before any lookup. Lookups hold pointers into the inventory's
 * lists, so it has to outlive them.
 */
#include "argo/topology.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_fields.h"
#include "common/strings.h"
#include "runtime/worker_pool.h"

namespace halcyra::argo {

namespace json = boost::json;
using json_fields::List;
using json_fields::Map;
using json_fields::Text;

namespace {

constexpr size_t kPrefetchLists = 8;
constexpr size_t kRootLookups = 8;
// Roots expand at depth 0 and expansion stops at 4, which allows four levels below a root. The
// chains in ChildTargets are shorter: Deployment, ReplicaSet, Pod is two levels down.
constexpr int kMaxDepth = 4;

struct childTarget {
  std::string group;
  std::string version;
  std::string kind;
};

// Which kinds to search below a kind; the owner UID later decides what really belongs there. The
// three workload kinds share one entry although a Deployment reaches its Pods through ReplicaSets,
// while StatefulSets and DaemonSets own theirs directly. The tables are static, so the returned
// reference stays valid.
const std::vector<childTarget>& ChildTargets(const std::string& kind) {
  static const childTarget kReplicaSet{"apps", "v1", "ReplicaSet"};
  static const childTarget kPod{"", "v1", "Pod"};
  static const childTarget kJob{"batch", "v1", "Job"};
  static const childTarget kEndpoints{"", "v1", "Endpoints"};
  static const std::vector<childTarget> kWorkload{kReplicaSet, kPod};
  static const std::vector<childTarget> kPods{kPod};
  static const std::vector<childTarget> kJobs{kJob};
  static const std::vector<childTarget> kEndpointsOnly{kEndpoints};
  static const std::vector<childTarget> kNone;
  if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet") return kWorkload;
  if (kind == "ReplicaSet" || kind == "Job") return kPods;
  if (kind == "CronJob") return kJobs;
  if (kind == "Service") return kEndpointsOnly;
  return kNone;
}

struct inventoryEntry {
  std::string plural;
  bool namespaced = false;
  childTarget target;
  kube::ObjectList list;  // owns the objects the indexes point into
  // An object with several owners is filed under each of them.
  std::unordered_map<std::string, std::vector<const json::object*>> byOwnerUID;
  std::unordered_map<std::string, const json::object*> byName;
};

// The number rule of the status counts: a double truncated, an integer cut
// to its low 32 bits, anything else 0.
int32_t Count(const json::object* o, std::string_view key) {
  const json::value* v = o ? o->if_contains(key) : nullptr;
  if (!v) return 0;
  if (v->is_double()) return static_cast<int32_t>(v->get_double());
  // For example 4294967298 (2^32 + 2) gives 2.
  if (v->is_int64()) return static_cast<int32_t>(static_cast<uint32_t>(v->get_int64()));
  return 0;
}

// Ready containers and their total, counted from the reported statuses and not from the spec: a
// Pod without any reported yet gives 0 and 0.
std::pair<int32_t, int32_t> podReadiness(const json::object& status) {
  const json::array* cs = List(&status, "containerStatuses");
  if (!cs) return {0, 0};
  int32_t ready = 0;
  for (const auto& c : *cs) {
    if (json_fields::True(c.if_object(), "ready")) ++ready;
  }
  return {ready, static_cast<int32_t>(cs->size())};
}

class inventory {
 public:
  explicit inventory(std::string ns) : namespace_(std::move(ns)) {}

  // Walks the child table depth first from the root kinds. `seen` keeps a kind from being listed
  // twice and would also end a cycle in the table. Roots Deployment and CronJob give ReplicaSet,
  // Pod, Job: the Pod below Job is already known.
  std::vector<childTarget> listChildKinds(const std::vector<std::string>& root_kinds) const {
    std::set<std::string> seen;
    std::vector<childTarget> out;
    std::function<void(const std::string&)> visit = [&](const std::string& kind) {
      for (const auto& t : ChildTargets(kind)) {
        std::string key = t.group + "/" + t.version + "/" + t.kind;
        if (!seen.insert(key).second) continue;
        out.push_back(t);
        visit(t.kind);
      }
    };
    for (const auto& k : root_kinds) visit(k);
    return out;
  }

  void prefetch(const Context& ctx, const kube::DynamicClient& client, const ResourceResolver& resolver,
                const std::vector<childTarget>& targets) {
    (void)ParallelForIndex(ctx, targets.size(), kPrefetchLists, [&](size_t i) {
      const childTarget& t = targets[i];
      auto r = resolver(t.group, t.version, t.kind);
      // A kind that cannot be resolved or listed just gets no entry: its objects are missing as
      // children, and roots of that kind are read by name instead.
      if (!r || r->name.empty()) return;
      auto entry = std::make_unique<inventoryEntry>();
      entry->plural = r->name;
      entry->namespaced = r->namespaced;
      entry->target = t;
      auto rc = client.Resource({t.group, t.version, r->name});
      // Without a destination namespace, or for a cluster-wide kind, the list covers the whole
      // cluster.
      auto list = (r->namespaced && !namespace_.empty()) ? rc.Namespace(namespace_).List(ctx) : rc.List(ctx);
      if (!list) return;
      // Moved into its final place before indexing, since both indexes keep pointers into it. The
      // entry lives on the heap, so handing it to the map does not disturb them.
      entry->list = std::move(*list);
      for (const auto& item : entry->list.items()) {
        const json::object* o = item.if_object();
        if (!o) continue;
        const json::object* meta = Map(o, "metadata");
        entry->byName[Text(meta, "name")] = o;
        if (const json::array* owners = List(meta, "ownerReferences")) {
          for (const auto& owner : *owners) {
            // An owner without a UID lands under the empty key, which expandFromInventory never
            // looks up.
            entry->byOwnerUID[Text(owner.if_object(), "uid")].push_back(o);
          }
        }
      }
      // Only the insertion is locked; requests and indexing run in parallel.
      std::lock_guard lock(mu_);
      entries_[t.kind] = std::move(entry);
    });
  }

  // Read without the lock: only after prefetch returned.
  const inventoryEntry* Entry(const std::string& kind) const {
    auto it = entries_.find(kind);
    return it == entries_.end() ? nullptr : it->second.get();
  }

  // The first two steps of finding a root: the object of that name in
  // the root kind's child list, else (through the resolver) the object to
  // read. Neither: the root is never found.
  struct RootLookup {
    const json::object* listed = nullptr;
    std::optional<LiveObjects::Ref> read;
  };
  RootLookup findOrFetchRoot(const ResourceResolver& resolver, const TopologyNode& root) const {
    if (const inventoryEntry* e = Entry(root.kind)) {
      // A hit saves a request. A miss does not prove the object absent, as the root may live
      // outside the listed namespace, so it goes on to a read.
      if (auto it = e->byName.find(root.name); it != e->byName.end()) return {it->second, std::nullopt};
    }
    if (!resolver) return {};
    auto r = resolver(root.group, root.version, root.kind);
    if (!r || r->name.empty()) return {};
    // BuildTopology gives every root a namespace, even of a cluster-wide kind. It is dropped here,
    // where the scope is known, or the request would go to a namespaced path.
    std::string ns = r->namespaced ? root.namespace_ : "";
    return {nullptr, LiveObjects::Ref{{root.group, root.version, r->name}, ns, root.name}};
  }

 private:
  std::string namespace_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<inventoryEntry>> entries_;
};

// Group, version and kind come from the target, because items of a Kubernetes list often omit
// them. The kind must be set before enrichFromLive, which chooses its rules by it.
TopologyNode nodeFromUnstructured(const json::object& obj, const childTarget& t) {
  TopologyNode n;
  n.group = t.group;
  n.version = t.version;
  n.kind = t.kind;
  const json::object* meta = Map(&obj, "metadata");
  n.namespace_ = Text(meta, "namespace");
  n.name = Text(meta, "name");
  n.uid = Text(meta, "uid");
  n.exists = true;
  enrichFromLive(n, obj);
  return n;
}

// Builds the subtree below `node` from the prefetched lists alone. A kind without an entry is
// skipped.
std::vector<TopologyNode> expandFromInventory(const inventory& inv, int depth, const TopologyNode& node) {
  std::vector<TopologyNode> out;
  if (depth >= kMaxDepth) return out;
  for (const auto& t : ChildTargets(node.kind)) {
    const inventoryEntry* e = inv.Entry(t.kind);
    if (!e) continue;
    std::vector<const json::object*> taken;
    // An empty UID would otherwise match the objects filed under owners without one.
    if (!node.uid.empty()) {
      if (auto it = e->byOwnerUID.find(node.uid); it != e->byOwnerUID.end()) taken = it->second;
    }
    // Endpoints share their Service's name and usually carry no owner reference, so they are
    // matched by name.
    if (node.kind == "Service" && t.kind == "Endpoints") {
      if (auto it = e->byName.find(node.name); it != e->byName.end()) taken.push_back(it->second);
    }
    for (const json::object* o : taken) {
      TopologyNode child = nodeFromUnstructured(*o, t);
      // The child's own UID drives the next level: a Pod made by a ReplicaSet names that
      // ReplicaSet as owner, so it appears below it and not directly under the Deployment.
      child.children = expandFromInventory(inv, depth + 1, child);
      out.push_back(std::move(child));
    }
  }
  std::sort(out.begin(), out.end(), [](const TopologyNode& a, const TopologyNode& b) {
    return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
  });
  return out;
}

// Unlike children, roots may span namespaces, so the namespace takes part in the order.
void SortRoots(std::vector<TopologyNode>& roots) {
  std::sort(roots.begin(), roots.end(), [](const TopologyNode& a, const TopologyNode& b) {
    return std::tie(a.kind, a.namespace_, a.name) < std::tie(b.kind, b.namespace_, b.name);
  });
}

}  // namespace

// Group, version, kind, name and exists are always written, so a core object shows an empty group.
void TopologyNode::ToJson(JsonWriter& w) const {
  auto omittable = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Field(k, v);
  };
  w.BeginObject();
  w.Field("group", group);
  w.Field("version", version);
  w.Field("kind", kind);
  omittable("namespace", namespace_);
  w.Field("name", name);
  omittable("uid", uid);
  omittable("phase", phase);
  omittable("health", health);
  omittable("syncStatus", sync_status);
  omittable("ready", ready);
  omittable("message", message);
  w.Field("exists", exists);
  if (!children.empty()) {
    w.Key("children");
    w.BeginArray();
    for (const auto& c : children) c.ToJson(w);
    w.EndArray();
  }
  w.EndObject();
}

std::string formatRatio(int32_t a, int32_t b) { return fmt::format("{}/{}", a, b); }

// Running is Healthy only when all containers are ready: 2 of 2 is Healthy, 1 of 2 Progressing,
// and so is 0 of 0, where nothing has been reported. A phase outside the five gives an empty word.
std::string podHealth(std::string_view phase, int32_t ready, int32_t total) {
  std::string p = ToLower(phase);
  if (p == "pending") return "Progressing";
  if (p == "running") return total > 0 && ready == total ? "Healthy" : "Progressing";
  if (p == "succeeded") return "Healthy";
  if (p == "failed") return "Degraded";
  if (p == "unknown") return "Unknown";
  return "";
}

void enrichFromLive(TopologyNode& node, const json::value& obj) {
  if (const json::object* o = obj.if_object()) enrichFromLive(node, *o);
}

void enrichFromLive(TopologyNode& node, const json::object& obj) {
  const json::object* status = Map(&obj, "status");
  // Without a status the node keeps what it had, for a root the values of the summary.
  if (!status) return;
  std::string phase = Text(status, "phase");
  // An empty live phase does not erase the one already set.
  if (!phase.empty()) node.phase = phase;
  const std::string& kind = node.kind;
  if (kind == "Pod") {
    auto [ready, total] = podReadiness(*status);
    if (total > 0) node.ready = formatRatio(ready, total);
    if (node.phase.empty()) node.phase = "Unknown";
    node.health = podHealth(node.phase, ready, total);
    if (const json::value* m = status->if_contains("message"); m && m->is_string()) node.message = m->get_string();
    return;
  }
  if (kind == "Job") {
    int32_t succeeded = Count(status, "succeeded"), failed = Count(status, "failed");
    // Failures are checked first: one failed and one succeeded Pod give Degraded. With neither,
    // the Job is Progressing.
    node.health = failed >= 1 ? "Degraded" : succeeded >= 1 ? "Healthy" : "Progressing";
    return;
  }
  int32_t ready = 0, desired = 0;
  if (kind == "DaemonSet") {
    ready = Count(status, "numberReady");
    desired = Count(status, "desiredNumberScheduled");
  } else if (kind == "Deployment" || kind == "ReplicaSet" || kind == "StatefulSet") {
    ready = Count(status, "readyReplicas");
    desired = Count(status, "replicas");
    // The status may still say 0 before any Pod is created. Taking the count from the spec then
    // gives 0/3 and Degraded for three wanted replicas; only when both are 0 does the workload
    // count as Suspended.
    if (desired == 0) desired = Count(Map(&obj, "spec"), "replicas");
  } else {
    // Other kinds have no rule here and keep the health they came with.
    return;
  }
  if (desired > 0) node.ready = formatRatio(ready, desired);
  // 3 of 3 is Healthy, 1 of 3 Progressing, 0 of 3 Degraded. With 0 desired it is Suspended, and no
  // ratio is written.
  node.health = desired == 0 ? "Suspended" : ready == desired ? "Healthy" : ready != 0 ? "Progressing" : "Degraded";
}

Result<std::optional<std::vector<TopologyNode>>> BuildTopology(const Context& ctx,
                                                               const kube::DynamicClient* dynamic,
                                                               const ResourceResolver& resolver,
                                                               const AppSummary* summary, LiveObjects* live) {
  if (!summary || !dynamic) return std::optional<std::vector<TopologyNode>>{};
  std::vector<TopologyNode> roots;
  if (summary->resources) {
    for (const auto& r : *summary->resources) {
      TopologyNode n;
      n.group = r.group;
      n.version = r.version;
      n.kind = r.kind;
      n.name = r.name;
      n.sync_status = r.sync_status;
      n.health = r.health;
      n.message = r.message;
      n.exists = r.exists;
      n.phase = r.status;
      // Argo CD leaves the namespace out for cluster-wide resources too; findOrFetchRoot removes
      // this default for them.
      n.namespace_ = r.namespace_.empty() ? summary->dest_namespace : r.namespace_;
      roots.push_back(std::move(n));
    }
  }
  // Returned in the summary's order, without sorting or any request.
  if (!resolver) return std::optional<std::vector<TopologyNode>>(std::move(roots));

  std::vector<std::string> kinds;
  for (const auto& r : roots) {
    if (std::find(kinds.begin(), kinds.end(), r.kind) == kinds.end()) kinds.push_back(r.kind);
  }
  inventory inv(summary->dest_namespace);
  inv.prefetch(ctx, *dynamic, resolver, inv.listChildKinds(kinds));

  // Roots that no child list holds are read together: one list where the
  // application keeps many of them under one resource and namespace, else a
  // Get each (what the tree read just before is not read again).
  std::optional<LiveObjects> own;
  // Held in the optional, so it lives until this function returns and is built only when the
  // caller gave none.
  if (!live) live = &own.emplace(*dynamic);
  // One slot per root lets the parallel tasks write without a lock.
  std::vector<inventory::RootLookup> lookups(roots.size());
  (void)ParallelForIndex(ctx, roots.size(), kRootLookups,
                         [&](size_t i) { lookups[i] = inv.findOrFetchRoot(resolver, roots[i]); });
  std::vector<LiveObjects::Ref> refs;
  // Maps a root to its place in `refs`; SIZE_MAX means nothing to read. If only roots 0 and 2 of
  // three need a read, it holds 0, SIZE_MAX, 1.
  std::vector<size_t> read_root(roots.size(), SIZE_MAX);
  for (size_t i = 0; i < roots.size(); ++i) {
    if (!lookups[i].read) continue;
    read_root[i] = refs.size();
    refs.push_back(*lookups[i].read);
  }
  auto read = live->Read(ctx, refs, kRootLookups);

  (void)ParallelForIndex(ctx, roots.size(), kRootLookups, [&](size_t i) {
    TopologyNode& root = roots[i];
    const json::object* obj = lookups[i].listed;
    // Points into `read` or the inventory, both of which outlive this loop. A failed read leaves
    // it null.
    if (!obj && read_root[i] != SIZE_MAX && read[read_root[i]]) obj = read[read_root[i]]->if_object();
    if (!obj) {
      // Only the flag changes; health, phase and message stay as the summary gave them.
      root.exists = false;
      return;
    }
    root.exists = true;
    // Must be set before the expansion below, which finds children by this UID.
    root.uid = Text(Map(obj, "metadata"), "uid");
    enrichFromLive(root, *obj);
    root.children = expandFromInventory(inv, 0, root);
  });
  // Comes last, because the lookups and reads above are tied to the roots by position.
  SortRoots(roots);
  return std::optional<std::vector<TopologyNode>>(std::move(roots));
}

}  // namespace halcyra::argo
