/*
 * Reads the API server's groups and resources and brings both forms of discovery answer to the
 * same legacy-shaped JSON. ReadGroups fetches /api and then /apis into a Groups value, which pairs
 * each group-version with its resource list or with nullopt. ServerGroups keeps only the group
 * half of that value. ServerGroupsAndResources also fills the nullopt entries through
 * ServerResourcesForGroupVersion, run in parallel, and sorts the outcome into resources and
 * failures. The small JSON readers at the top turn missing or mistyped fields into empty values,
 * so the conversion code needs few checks of its own.
 */
#include "kube/rest/discovery.h"

#include <algorithm>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "runtime/worker_pool.h"

namespace halcyra::kube {
namespace {

namespace json = boost::json;

// Aggregated discovery first (v2, then v2beta1), the legacy form otherwise.
constexpr std::string_view kAcceptAggregated =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,application/json";

Result<json::value> GetJson(Client& client, const Context& ctx, std::string path,
                            std::string_view accept = kAcceptJson) {
  RestRequest req;
  req.path = std::move(path);
  req.accept = std::string(accept);
  return client.DoJson(ctx, std::move(req));
}

// Errors that ReadGroups, and the "v1" case of ServerResourcesForGroupVersion, read as "nothing
// served here" instead of as a failure.
bool Ignorable(const Error& e) { return IsNotFound(e) || IsForbidden(e); }

// Gives nullptr both when `v` is no object and when the key is absent, so callers need not check
// the type first.
const json::value* Field(const json::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// The view points into `v`, so it must not outlive the document. An absent field, a non-string and
// an empty string all look the same to the caller.
std::string_view StringField(const json::value& v, std::string_view key) {
  const json::value* f = Field(v, key);
  return f && f->is_string() ? std::string_view(f->as_string()) : std::string_view();
}

const json::array& ArrayField(const json::value& v, std::string_view key) {
  // Static because the function returns a reference, which must stay valid when there is no array
  // to refer to.
  static const json::array kEmpty;
  const json::value* f = Field(v, key);
  return f && f->is_array() ? f->as_array() : kEmpty;
}

// The form is told from the answer's own kind, since a server may answer an aggregated request in
// the legacy form.
bool IsAggregated(const json::value& doc) { return StringField(doc, "kind") == "APIGroupDiscoveryList"; }

json::value GroupVersionEntry(std::string_view group_version, std::string_view version) {
  return json::object{{"groupVersion", group_version}, {"version", version}};
}

json::value GroupEntry(std::string_view name, json::array versions) {
  // `versions` must not be empty; the callers check this. The first version is copied here, before
  // the array is moved into the object below.
  json::value preferred = versions.front();
  return json::object{{"name", name}, {"versions", std::move(versions)}, {"preferredVersion", std::move(preferred)}};
}

// One APIResource as the legacy list writes it, from an aggregated resource
// or subresource: `name` and the parent's scope given, the rest from `in`.
json::object LegacyResource(const json::value& in, std::string name, std::string_view singular, bool namespaced) {
  // `in` must have a responseKind, since `kind` is dereferenced unchecked; LegacyResourceList
  // tests for it before each call.
  json::object r;
  r["name"] = std::move(name);
  r["singularName"] = singular;
  r["namespaced"] = namespaced;
  const json::value* kind = Field(in, "responseKind");
  // group and version are written only when set, while kind and verbs are written even when empty.
  if (auto group = StringField(*kind, "group"); !group.empty()) r["group"] = group;
  if (auto version = StringField(*kind, "version"); !version.empty()) r["version"] = version;
  r["kind"] = StringField(*kind, "kind");
  r["verbs"] = ArrayField(in, "verbs");
  for (std::string_view key : {"shortNames", "categories"}) {
    if (const auto& list = ArrayField(in, key); !list.empty()) r[key] = list;
  }
  return r;
}

// The APIResourceList of one aggregated version, subresources after their
// resource as the legacy lists have them. A resource without a response
// kind is left out, its subresources kept (as the client library does).
json::value LegacyResourceList(const json::value& version, const std::string& group_version) {
  json::array resources;
  for (const json::value& r : ArrayField(version, "resources")) {
    std::string name(StringField(r, "resource"));
    // Scope is read from the resource alone and handed on to its subresources.
    const bool namespaced = StringField(r, "scope") == "Namespaced";
    const json::value* kind = Field(r, "responseKind");
    if (kind && kind->is_object()) {
      resources.push_back(LegacyResource(r, name, StringField(r, "singularResource"), namespaced));
    }
    for (const json::value& sub : ArrayField(r, "subresources")) {
      const json::value* sub_kind = Field(sub, "responseKind");
      if (!sub_kind || !sub_kind->is_object()) continue;
      // Subresources are named under their parent: resource "pods" with subresource "log" becomes
      // "pods/log".
      std::string sub_name = name + "/" + std::string(StringField(sub, "subresource"));
      resources.push_back(LegacyResource(sub, std::move(sub_name), "", namespaced));
    }
  }
  return json::object{{"kind", "APIResourceList"},
                      {"apiVersion", "v1"},
                      {"groupVersion", group_version},
                      {"resources", std::move(resources)}};
}

}  // namespace

std::optional<Error> DiscoveryResult::PartialError() const {
  if (failed.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& [gv, err] : failed) parts.push_back(fmt::format("{}: {}", gv, err.message()));
  // The map is ordered by group-version, but the rendered text can order differently: "a/v1"
  // precedes "a/v10" as a key, yet "a/v10: ..." sorts before "a/v1: ..." because '0' is less than
  // ':'. Sorting the finished strings fixes the order of the message.
  std::sort(parts.begin(), parts.end());
  return Error(fmt::format("unable to retrieve the complete list of server APIs: {}", fmt::join(parts, ", ")));
}

Result<json::value> DiscoveryClient::ServerVersion(const Context& ctx) const {
  return GetJson(*client_, ctx, "/version");
}

// The groups of /api and /apis in order, core first; with every
// group-version either its list (from an aggregated document) or none yet
// (to be walked).
struct DiscoveryClient::Groups {
  json::array groups;
  std::vector<std::pair<std::string, std::optional<json::value>>> lists;
  std::map<std::string, Error> failed;  // stale versions

  void AddAggregated(const json::value& doc) {
    for (const json::value& item : ArrayField(doc, "items")) {
      const json::value* meta = Field(item, "metadata");
      // The core group has no name, so its group-version is the bare version: "" with "v1" gives
      // "v1", "apps" with "v1" gives "apps/v1".
      std::string name(meta ? StringField(*meta, "name") : std::string_view());
      json::array versions;
      for (const json::value& v : ArrayField(item, "versions")) {
        std::string version(StringField(v, "version"));
        std::string gv = name.empty() ? version : name + "/" + version;
        // A stale version goes to `failed` only. It is neither listed in its group nor put in
        // `lists`, so it is not walked either, and the preferred version becomes the first one
        // that is not stale.
        if (StringField(v, "freshness") == "Stale") {
          failed.insert_or_assign(gv, Error(fmt::format("stale GroupVersion discovered: {}", gv)));
          continue;
        }
        versions.push_back(GroupVersionEntry(gv, version));
        lists.emplace_back(gv, LegacyResourceList(v, gv));
      }
      // A group whose versions are all stale is dropped here, which also keeps GroupEntry from
      // getting an empty array.
      if (!versions.empty()) groups.push_back(GroupEntry(name, std::move(versions)));
    }
  }
  // An APIVersions document (/api): the core group.
  void AddLegacyCore(const json::value& doc) {
    json::array versions;
    for (const json::value& v : ArrayField(doc, "versions")) {
      if (!v.is_string()) continue;
      versions.push_back(GroupVersionEntry(v.as_string(), v.as_string()));
      // nullopt marks the group-version as still to be fetched by ServerGroupsAndResources.
      lists.emplace_back(std::string(v.as_string()), std::nullopt);
    }
    if (!versions.empty()) groups.push_back(GroupEntry("", std::move(versions)));
  }
  // An APIGroupList document (/apis), kept as served.
  void AddLegacyGroups(const json::value& doc) {
    for (const json::value& g : ArrayField(doc, "groups")) {
      groups.push_back(g);
      for (const json::value& v : ArrayField(g, "versions")) {
        if (auto gv = StringField(v, "groupVersion"); !gv.empty()) lists.emplace_back(std::string(gv), std::nullopt);
      }
    }
  }
};

Result<DiscoveryClient::Groups> DiscoveryClient::ReadGroups(const Context& ctx) const {
  const std::string_view accept = mode_ == DiscoveryMode::kLegacy ? kAcceptJson : kAcceptAggregated;
  Groups out;
  // /api comes first so that the core group leads `groups` and `lists`. Each document is judged by
  // itself, so one may be aggregated and the other legacy.
  for (const char* path : {"/api", "/apis"}) {
    auto doc = GetJson(*client_, ctx, path, accept);
    if (!doc) {
      // Skips just this document. If both are ignorable, the result is a successful, empty Groups.
      if (Ignorable(doc.error())) continue;
      return std::unexpected(doc.error());
    }
    if (IsAggregated(*doc)) {
      out.AddAggregated(*doc);
    } else if (std::string_view(path) == "/api") {
      out.AddLegacyCore(*doc);
    } else {
      out.AddLegacyGroups(*doc);
    }
  }
  return out;
}

Result<json::value> DiscoveryClient::ServerGroups(const Context& ctx) const {
  auto groups = ReadGroups(ctx);
  // Stale versions are not reported by this call; they are simply absent from their groups.
  if (!groups) return std::unexpected(groups.error());
  return json::value(
      json::object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", std::move(groups->groups)}});
}

Result<json::value> DiscoveryClient::ServerResourcesForGroupVersion(const Context& ctx,
                                                                    const std::string& group_version) const {
  if (group_version.empty()) return Fail("groupVersion shouldn't be empty", ErrorKind::kInvalid);
  // A slash tells a named group from the core one: "v1" is read from /api/v1, "apps/v1" from
  // /apis/apps/v1.
  std::string path = group_version.find('/') == std::string::npos ? "/api/" + group_version : "/apis/" + group_version;
  auto list = GetJson(*client_, ctx, path);
  if (!list) {
    if (group_version == "v1" && Ignorable(list.error())) {
      return json::value(json::object{{"kind", "APIResourceList"}, {"groupVersion", "v1"}, {"resources", json::array()}});
    }
    return std::unexpected(list.error());
  }
  return list;
}

Result<DiscoveryResult> DiscoveryClient::ServerGroupsAndResources(const Context& ctx) const {
  auto groups = ReadGroups(ctx);
  if (!groups) return std::unexpected(groups.error());
  DiscoveryResult result;
  result.groups = json::object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", std::move(groups->groups)}};
  result.failed = std::move(groups->failed);
  auto& lists = groups->lists;
  // What the aggregated documents did not hold is walked.
  std::vector<size_t> walk;
  // `walk` holds indexes into `lists`. If entries 0 and 2 of three have no list, walk is {0, 2},
  // and task 1 below fetches entry 2.
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].second) walk.push_back(i);
  }
  // One slot per entry of `lists`, sized before the tasks start. Each task writes only its own
  // slot and `lists` is not changed meanwhile, so the tasks need no lock. The outer optional stays
  // empty for a task that never ran.
  std::vector<std::optional<Result<json::value>>> answers(lists.size());
  // A failed fetch is stored in its slot and not returned, so it does not itself stop the walk.
  // The max turns a parallelism of 0 into 1.
  auto st = ParallelForIndex(ctx, walk.size(), std::max<size_t>(parallelism_, 1), [&](size_t i) {
    answers[walk[i]] = ServerResourcesForGroupVersion(ctx, lists[walk[i]].first);
  });
  // Results are gathered in the order of `lists`, so the output does not depend on which request
  // finished first.
  for (size_t i = 0; i < lists.size(); ++i) {
    auto& [gv, list] = lists[i];
    if (list) {
      result.resources.push_back(APIResourceList{gv, std::move(*list)});
    } else if (!answers[i]) {
      // The task for this entry did not run; the error of the parallel run, if there is one, says
      // why.
      result.failed.emplace(gv, st ? Error("not fetched") : st.error());
    } else if (!*answers[i]) {
      result.failed.emplace(gv, answers[i]->error());
    } else {
      result.resources.push_back(APIResourceList{gv, std::move(**answers[i])});
    }
  }
  return result;
}

}  // namespace halcyra::kube
