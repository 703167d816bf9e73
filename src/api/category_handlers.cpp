// Resource categories: the fixed category table, the built-in resource rows,
// the custom rows drawn from discovery, the Crossplane rows drawn from its
// composite resource definitions, and the two ways of counting (into a list
// before it is answered, or as count messages on the channel after an
// uncounted list was answered).
#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/handler.h"
#include "cache/cache.h"
#include "http/request_context.h"
#include "k8s/watcher/messages.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"
#include "topics/topics.h"
#include "websocket/core/hub.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

// Passed to ParallelForIndex on both counting paths. It applies to one run, so two requests
// counted at the same time each have their own allowance.
constexpr size_t kCountParallelism = 10;
// Lifetime of a cluster's cached definitions, so a new definition can take up to 300 seconds to
// appear among the Crossplane rows. Counts are not part of that entry and are looked up anew on
// each listing.
constexpr std::chrono::seconds kCrossplaneXRDsTTL{300};
// Covers only the counts published after an answer. Counting done before an answer is given a
// background context, with no deadline from here.
constexpr std::chrono::seconds kCountPublishDeadline{30};

// The order here is the order in the reply. The ids tie this table to PredefinedResources and to
// the "argocd" test in GetCategoriesQuery, so an id has to change in all these places together.
// "crossplane", "argocd" and "custom" have no rows in the predefined table.
const std::vector<Category>& ResourceCategories() {
  static const std::vector<Category> kCategories = {
      {"workloads", "Workloads"}, {"networking", "Networking"}, {"config", "Configuration"},
      {"storage", "Storage"},     {"rbac", "RBAC"},             {"cluster", "Cluster"},
      {"crossplane", "Crossplane"}, {"argocd", "Argo CD"},       {"custom", "Custom Resources"},
  };
  return kCategories;
}

// Builds a row with version "v1" and no count. An empty optional means "not counted", which is
// different from a count of 0.
Resource Row(std::string name, std::string group, std::string kind, bool namespaced) {
  return Resource{.name = std::move(name),
                  .group = std::move(group),
                  .version = "v1",
                  .kind = std::move(kind),
                  .namespaced = namespaced,
                  .count = std::nullopt};
}

using PredefinedTable = std::vector<std::pair<std::string, std::vector<Resource>>>;

// Built once on first use; C++ makes that initialisation of a local static thread-safe. All
// requests share the table and read it without a lock, so nothing may write to its rows
// afterwards. It is a vector of pairs because the rows are to keep the order written here.
const PredefinedTable& PredefinedResources() {
  static const PredefinedTable kTable = [] {
    // Built apart from the table because Row fixes the version at "v1" and this one row needs
    // "v2".
    Resource hpa = Row("horizontalpodautoscalers", "autoscaling", "HorizontalPodAutoscaler", true);
    hpa.version = "v2";
    return PredefinedTable{
        {"workloads",
         {Row("pods", "", "Pod", true), Row("deployments", "apps", "Deployment", true),
          Row("statefulsets", "apps", "StatefulSet", true), Row("daemonsets", "apps", "DaemonSet", true),
          Row("jobs", "batch", "Job", true), Row("cronjobs", "batch", "CronJob", true)}},
        {"networking",
         {Row("services", "", "Service", true), Row("endpoints", "", "Endpoints", true),
          Row("ingresses", "networking.k8s.io", "Ingress", true),
          Row("ingressclasses", "networking.k8s.io", "IngressClass", false),
          Row("gatewayclasses", "gateway.networking.k8s.io", "GatewayClass", false),
          Row("gateways", "gateway.networking.k8s.io", "Gateway", true),
          Row("httproutes", "gateway.networking.k8s.io", "HTTPRoute", true),
          Row("grpcroutes", "gateway.networking.k8s.io", "GRPCRoute", true),
          Row("networkpolicies", "networking.k8s.io", "NetworkPolicy", true),
          Row("endpointslices", "discovery.k8s.io", "EndpointSlice", true)}},
        {"config",
         {Row("configmaps", "", "ConfigMap", true), Row("secrets", "", "Secret", true),
          Row("serviceaccounts", "", "ServiceAccount", true), Row("limitranges", "", "LimitRange", true),
          Row("resourcequotas", "", "ResourceQuota", true), hpa}},
        {"storage",
         {Row("persistentvolumes", "", "PersistentVolume", false),
          Row("persistentvolumeclaims", "", "PersistentVolumeClaim", true),
          Row("storageclasses", "storage.k8s.io", "StorageClass", false),
          Row("volumeattachments", "storage.k8s.io", "VolumeAttachment", false)}},
        {"rbac",
         {Row("roles", "rbac.authorization.k8s.io", "Role", true),
          Row("rolebindings", "rbac.authorization.k8s.io", "RoleBinding", true),
          Row("clusterroles", "rbac.authorization.k8s.io", "ClusterRole", false),
          Row("clusterrolebindings", "rbac.authorization.k8s.io", "ClusterRoleBinding", false)}},
        {"cluster",
         {Row("namespaces", "", "Namespace", false), Row("nodes", "", "Node", false),
          Row("priorityclasses", "scheduling.k8s.io", "PriorityClass", false),
          Row("runtimeclasses", "node.k8s.io", "RuntimeClass", false),
          Row("leases", "coordination.k8s.io", "Lease", true),
          Row("certificatesigningrequests", "certificates.k8s.io", "CertificateSigningRequest", false),
          Row("apiservices", "apiregistration.k8s.io", "APIService", false),
          Row("mutatingwebhookconfigurations", "admissionregistration.k8s.io", "MutatingWebhookConfiguration",
              false),
          Row("validatingwebhookconfigurations", "admissionregistration.k8s.io", "ValidatingWebhookConfiguration",
              false),
          Row("poddisruptionbudgets", "policy", "PodDisruptionBudget", true)}},
    };
  }();
  return kTable;
}

// Resource name to group, for the 40 built-in rows.
const std::unordered_map<std::string, std::string>& BuiltinResourceGroups() {
  static const std::unordered_map<std::string, std::string> kGroups = [] {
    std::unordered_map<std::string, std::string> groups;
    for (const auto& [category, rows] : PredefinedResources()) {
      // emplace keeps the first entry for a name. If a second built-in row used an existing name
      // under another group, that group would not get into the map and filterCustomResources would
      // list the resource as custom.
      for (const auto& r : rows) groups.emplace(r.name, r.group);
    }
    return groups;
  }();
  return kGroups;
}

// Gives an empty string both for an absent key and for a value that is not a string, so callers
// need no separate type check.
std::string TextAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// True only for a JSON true. An absent key, a number or the string "true" all read as false.
bool BoolAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

// Returns a pointer into the static table, valid for the rest of the program, or null for an id
// without fixed rows, such as "crossplane" or an unknown one. Callers that want to set counts must
// work on a copy.
const std::vector<Resource>* Handler::PredefinedRows(const std::string& category) {
  for (const auto& [id, rows] : PredefinedResources()) {
    if (id == category) return &rows;
  }
  return nullptr;
}

void Handler::GetCategoriesQuery(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  // Without a cluster the handler stops and writes nothing itself.
  if (!cluster) return;
  bool argo = hasArgoCD(*cluster);
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("categories");
            w.BeginArray();
            for (const auto& c : ResourceCategories()) {
              // The only entry that depends on the cluster: without Argo CD the reply has eight
              // categories instead of nine.
              if (c.id == "argocd" && !argo) continue;
              c.ToJson(w);
            }
            w.EndArray();
            w.EndObject();
          }));
}

std::vector<Resource> Handler::getPredefinedResources(const std::string& cluster, const std::string& category) const {
  const std::vector<Resource>* rows = PredefinedRows(category);
  if (!rows) return {};
  // Counts are written into the rows, so they go into a private copy. Writing to the shared table
  // would race with other requests and leak one cluster's counts into another's answer.
  std::vector<Resource> copy = *rows;
  parallelResourceCount(Context::Background(), cluster, copy);
  return copy;
}

// Sets the count of each row, in place and without changing the order. A failed lookup is logged
// and leaves 0, so the caller cannot tell it from an empty resource: lookups giving 5, an error
// and 2 end as 5, 0 and 2. The slots and rows are captured by reference, so this depends on
// ParallelForIndex returning only after its last call has finished.
void Handler::parallelResourceCount(const Context& ctx, const std::string& cluster,
                                    std::vector<Resource>& rows) const {
  if (rows.empty()) return;
  std::vector<int64_t> counts(rows.size(), 0);
  // Each lookup writes its own slot; the rows are written here only.
  (void)ParallelForIndex(Context::Background(), rows.size(), kCountParallelism, [&](size_t i) {
    const Resource& row = rows[i];
    // The lookup goes by group, version and plural name; the kind plays no part. Only the lookup
    // gets ctx, so a cancelled ctx does not stop the loop from visiting the remaining rows.
    auto count = k8s_->GetResourceCount(ctx, cluster, {row.group, row.version, row.name});
    if (!count) {
      logger::Logf("Error getting count for resource {}: {}", row.name, count.error().message());
      return;
    }
    counts[i] = *count;
  });
  for (size_t i = 0; i < rows.size(); ++i) rows[i].count = counts[i];
}

// Turns the discovery list into rows for what the built-in table does not cover, in the order
// discovery gave them. Input that is not an array gives no rows, and array items that are not
// objects are skipped.
std::vector<Resource> Handler::filterCustomResources(const json::value& api_resources) {
  std::vector<Resource> rows;
  if (!api_resources.is_array()) return rows;
  const auto& builtin = BuiltinResourceGroups();
  std::set<std::string> seen;
  for (const json::value& item : api_resources.as_array()) {
    if (!item.is_object()) continue;
    const json::object& r = item.as_object();
    std::string group = TextAt(r, "group"), name = TextAt(r, "name");
    // An empty group is the Kubernetes core group, whose resources are not custom. A slash in the
    // name marks a subresource, such as "deployments/scale", which cannot be listed on its own.
    if (group.empty() || name.find('/') != std::string::npos) continue;
    // Name and group must both match. A "services" resource in some other group stays, because the
    // built-in one has the empty group. The version is not compared, so a built-in resource served
    // under a second version is left out too.
    if (auto b = builtin.find(name); b != builtin.end() && b->second == group) continue;
    std::string version = TextAt(r, "version"), kind = TextAt(r, "kind");
    // The first of several equal entries wins. The version is part of the key, so one resource
    // served as v1 and v1beta1 gives two rows. The key is built before the strings are moved into
    // the row below.
    if (!seen.insert(fmt::format("{}/{}/{}/{}", group, version, kind, name)).second) continue;
    rows.push_back(Resource{.name = std::move(name),
                            .group = std::move(group),
                            .version = std::move(version),
                            .kind = std::move(kind),
                            .namespaced = BoolAt(r, "namespaced"),
                            .count = std::nullopt});
  }
  return rows;
}

// Shared by the counted and the uncounted listing. Rows come back uncounted and in the order of
// the definitions; the callers sort them.
Result<std::vector<Resource>> Handler::CrossplaneRows(const std::string& cluster) const {
  // The cluster is part of the key, so clusters do not see each other's definitions.
  auto xrds = cache_->GetOrSet(cache::BuildKey("crossplane-xrds", cluster), kCrossplaneXRDsTTL,
                               [&] { return k8s_->GetCrossplaneXRDs(cluster); });
  if (!xrds) return Fail(xrds.error());
  std::vector<Resource> rows;
  std::set<std::string> seen;
  for (const json::object& e : **xrds) {
    std::string group = TextAt(e, "group"), version = TextAt(e, "version"), plural = TextAt(e, "plural");
    // The key has no kind, so if two entries agree on group, version and plural, the kind and
    // scope of the first are kept.
    if (!seen.insert(fmt::format("{}/{}/{}", group, version, plural)).second) continue;
    rows.push_back(Resource{.name = std::move(plural),
                            .group = std::move(group),
                            .version = std::move(version),
                            .kind = TextAt(e, "kind"),
                            .namespaced = BoolAt(e, "namespaced"),
                            .count = std::nullopt});
  }
  return rows;
}

namespace {
// Rows equal in both group and name, such as two versions of one resource, keep their earlier
// order because the sort is stable. For example b.io/x, a.io/z, a.io/y becomes a.io/y, a.io/z,
// b.io/x.
void SortByGroupThenName(std::vector<Resource>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Resource& a, const Resource& b) {
    return std::tie(a.group, a.name) < std::tie(b.group, b.name);
  });
}
}  // namespace

Result<std::vector<Resource>> Handler::getCrossplaneResources(const std::string& cluster) const {
  auto rows = CrossplaneRows(cluster);
  if (!rows) return rows;
  parallelResourceCount(Context::Background(), cluster, *rows);
  SortByGroupThenName(*rows);
  return rows;
}

Result<std::vector<Resource>> Handler::getCrossplaneResourcesWithoutCounts(const std::string& cluster) const {
  auto rows = CrossplaneRows(cluster);
  if (!rows) return rows;
  SortByGroupThenName(*rows);
  // The publisher gets its own copy of the rows, so the list can be returned while counting goes
  // on. Messages may reach a client before the list does, which is why each names its resource
  // instead of a position.
  publishCrossplaneCounts(cluster, *rows);
  return rows;
}

void Handler::publishCrossplaneCounts(const std::string& cluster, std::vector<Resource> rows) const {
  if (!ws_hub_ || rows.empty()) return;
  // The run outlives this call, so it captures copies of the pointers, the cluster name and the
  // rows, and neither this nor any reference to the arguments.
  auto run = [k8s = k8s_, hub = ws_hub_, cluster, rows = std::move(rows)](const Context& stop) {
    // One deadline for the whole run; lookups that start after it fail at
    // once, and their rows are still sent with 0.
    Context ctx = Context::WithTimeout(stop, kCountPublishDeadline);
    std::string topic = topics::BuildCountsTopic(cluster);
    (void)ParallelForIndex(Context::Background(), rows.size(), kCountParallelism, [&](size_t i) {
      const Resource& row = rows[i];
      int64_t count = 0;
      if (auto got = k8s->GetResourceCount(ctx, cluster, {row.group, row.version, row.name}); got) {
        count = *got;
      } else {
        logger::Logf("Error getting count for Crossplane resource {}: {}", row.name, got.error().message());
      }
      watcher::CountUpdateMessage message;
      message.topic = topic;
      message.group = row.group;
      message.resource = row.name;
      message.count = count;
      // A failed broadcast is logged for its own row only; the other rows are still counted and
      // sent.
      if (auto sent = hub->Broadcast(topic, message); !sent) {
        logger::Logf("Error broadcasting count for {}: {}", row.name, sent.error().message());
      }
    });
    // Runs after the loop, when no lookup uses the context any more, and ends it without waiting
    // for the rest of the 30 seconds.
    ctx.Cancel();
  };
  // A refused start is only logged. The list is still answered, and its rows stay without counts.
  if (!background_->Start(std::move(run))) {
    logger::Logf("Crossplane count publisher for cluster {} not started", cluster);
  }
}

}  // namespace halcyra::api
