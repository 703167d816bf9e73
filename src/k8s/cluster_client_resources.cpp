// API-resource discovery and kind resolution of the cluster access object.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>

#include "k8s/cluster_client.h"
#include "common/strings.h"
#include "logger/logger.h"
#include "utils/pluralize.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;

// Finds out which API resources a cluster serves and turns a kind such as Deployment into its
// resource name, "deployments". ListAPIResources runs a full discovery and, besides its result,
// fills resource_name_cache_. GetResourceName looks in that cache first, then asks
// ResolveKindToResource, and falls back to a pluralised kind. Both use keys of the form
// cluster:group:version:kind, which have to be built alike. resource_name_mu_ guards the cache and
// is held only around access to the map, not during a request.
std::string WithoutS(std::string s) {
  std::erase(s, 's');
  return s;
}

std::string_view StringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

const json::array* ArrayField(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_array() ? &f->as_array() : nullptr;
}

// A group-version text as the API machinery parses it: "" and "v1" (no
// group), "apps/v1"; more than one "/" does not parse.
std::optional<std::pair<std::string, std::string>> ParseGroupVersion(std::string_view gv) {
  size_t slash = gv.find('/');
  if (slash == std::string_view::npos) return std::pair<std::string, std::string>{"", std::string(gv)};
  if (gv.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(gv.substr(0, slash)), std::string(gv.substr(slash + 1))};
}

// The APIResource record in its published JSON form (the keys the API
// types always write, the optional ones only when set), with the group and
// version of the list that held it.
json::object APIResourceRecord(const json::object& served, const std::string& group, const std::string& version) {
  // Copies known fields one by one, so anything else the server sent is dropped. Text fields that
  // are missing come out as empty strings.
  json::object r;
  r["name"] = StringField(served, "name");
  r["singularName"] = StringField(served, "singularName");
  const json::value* namespaced = served.if_contains("namespaced");
  r["namespaced"] = namespaced && namespaced->is_bool() && namespaced->as_bool();
  if (!group.empty()) r["group"] = group;
  if (!version.empty()) r["version"] = version;
  r["kind"] = StringField(served, "kind");
  const json::value* verbs = served.if_contains("verbs");
  // Verbs are always written, as null when the server sent no array.
  r["verbs"] = verbs && verbs->is_array() ? *verbs : json::value(nullptr);
  for (std::string_view key : {"shortNames", "categories"}) {
    const json::value* list = served.if_contains(key);
    if (list && list->is_array() && !list->as_array().empty()) r[key] = *list;
  }
  if (auto hash = StringField(served, "storageVersionHash"); !hash.empty()) r["storageVersionHash"] = hash;
  return r;
}

}  // namespace

Result<json::value> ClusterClient::ListAPIResources(const std::string& cluster) {
  logger::Logf("Listing API resources for cluster {}", cluster);
  auto config = GetConfigForCluster(cluster);
  if (!config) return Fail(config.error());
  // A discovery client of its own whose requests are bounded by the
  // discovery time-out (the cached one has none).
  kube::RestConfig bounded = **config;
  // Set on a copy, so the configuration that GetConfigForCluster handed out keeps its own
  // time-out.
  bounded.timeout = options_.timeouts.list_api_resources;
  auto rest = NewRestClient(bounded, kube::kDefaultPool);
  if (!rest) return Fail(rest.error());
  kube::DiscoveryClient discovery(*rest);
  auto found = discovery.ServerGroupsAndResources(Context::Background());
  if (!found) return Fail(Error::Wrap("failed to get server resources", found.error()));
  if (auto partial = found->PartialError()) {
    // A partial failure is fatal only when nothing was found. Otherwise one API group that does
    // not answer would hide all the others.
    if (found->resources.empty()) return Fail(Error::Wrap("failed to get server resources", *partial));
    logger::Logf("ListAPIResources partial discovery failure for cluster {}: {}", cluster, partial->message());
  }

  json::array kept;
  std::vector<std::pair<std::string, std::string>> names;  // cache key -> resource name
  for (const kube::APIResourceList& list : found->resources) {
    const json::array* resources = ArrayField(list.list, "resources");
    if (!resources) continue;
    auto gv = ParseGroupVersion(list.group_version);
    if (!gv) continue;
    const auto& [group, version] = *gv;
    // For cluster prod this gives "prod:apps:v1:", and "prod::v1:" for the core group, whose name
    // is empty.
    std::string prefix = cluster + ":" + group + ":" + version + ":";
    for (const json::value& r : *resources) {
      if (!r.is_object()) continue;
      std::string name(StringField(r.as_object(), "name"));
      // An entry such as "pods/status" also has the kind Pod, and caching it would replace "pods"
      // as the name for that kind.
      if (name.find('/') != std::string::npos) continue;  // a subresource
      std::string kind(StringField(r.as_object(), "kind"));
      // Three keys lead to the same name, so Deployment, deployment and deployments all find
      // "deployments".
      names.emplace_back(prefix + kind, name);
      names.emplace_back(prefix + ToLower(kind), name);
      names.emplace_back(prefix + name, name);
      kept.push_back(APIResourceRecord(r.as_object(), group, version));
    }
  }
  {
    // The keys were gathered beforehand, so the lock covers only the inserts. Assigning over
    // existing entries also replaces a plural that GetResourceName had guessed.
    std::unique_lock lock(resource_name_mu_);
    for (auto& [key, name] : names) resource_name_cache_.insert_or_assign(std::move(key), std::move(name));
  }
  // With no resource kept the result is JSON null, not an empty array.
  if (kept.empty()) return json::value(nullptr);
  return json::value(std::move(kept));
}

// Asks the server on each call and leaves the cache alone. The first match in the order of the
// server's list wins.
Result<std::string> ClusterClient::ResolveKindToResource(const std::string& cluster, const std::string& group,
                                                         const std::string& version, const std::string& kind) {
  auto discovery = GetDiscoveryClient(cluster);
  if (!discovery) return Fail(discovery.error());
  // The core group has no name, so its text is just "v1"; others look like "apps/v1".
  std::string group_version = group.empty() ? version : group + "/" + version;
  auto list = discovery->ServerResourcesForGroupVersion(Context::Background(), group_version);
  if (!list) return Fail(list.error());

  std::string lowered = ToLower(kind);
  std::string folded = WithoutS(lowered);
  if (const json::array* resources = ArrayField(*list, "resources")) {
    for (const json::value& r : *resources) {  // subresources included
      if (!r.is_object()) continue;
      std::string_view name = StringField(r.as_object(), "name");
      if (EqualFold(StringField(r.as_object(), "kind"), kind) || EqualFold(name, kind)) return std::string(name);
      std::string lower_name = ToLower(name);
      // Accepts names that differ only in the letter s, by at most two of them. The kind
      // "endpoint" finds "endpoints": both are "endpoint" without s, and the lengths 9 and 8
      // differ by 1. The sizes are cast to signed first because an unsigned difference would wrap
      // when the name is the shorter one.
      auto diff = static_cast<long>(lower_name.size()) - static_cast<long>(lowered.size());
      if (WithoutS(lower_name) == folded && std::abs(diff) <= 2) return std::string(name);
    }
  }
  return Failf("resource not found for kind {} in {}", kind, group_version);
}

// Gives a name in every case: a failed lookup ends in a guess, not in an error.
std::string ClusterClient::GetResourceName(const std::string& cluster, const std::string& group,
                                           const std::string& version, const std::string& kind) {
  std::string key;
  // The extra 3 is for the colons.
  key.reserve(cluster.size() + group.size() + version.size() + kind.size() + 3);
  key.append(cluster).append(":").append(group).append(":").append(version).append(":").append(kind);
  {
    // Readers share the lock, and it is released at the end of this block, before the request
    // below.
    std::shared_lock lock(resource_name_mu_);
    if (auto it = resource_name_cache_.find(key); it != resource_name_cache_.end()) return it->second;
  }
  auto resolved = ResolveKindToResource(cluster, group, version, kind);
  // A request error and a kind that was not found are treated alike, and the guessed plural is
  // cached like a resolved name.
  std::string name = resolved ? std::move(*resolved) : utils::PluralizeKind(kind);
  std::unique_lock lock(resource_name_mu_);
  // Two threads may miss on the same key and both resolve it; the later one overwrites the
  // earlier. The key is moved because this is its last use, while name is still needed for the
  // return.
  resource_name_cache_.insert_or_assign(std::move(key), name);
  return name;
}

}  // namespace halcyra::k8s
