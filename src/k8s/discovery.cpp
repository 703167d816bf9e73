/*
 * Reads an API server's version, groups and resource lists as JSON. The full listing first merges
 * the legacy and the named groups into one list, then fetches the resources of each group version
 * in parallel. A failure in the first step fails the call, whereas failures in the second are
 * collected beside the lists that did arrive, so a caller must consult PartialError to learn
 * whether the result is complete.
 */
#include "k8s/discovery.h"

#include <algorithm>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/worker_pool.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;

Result<json::value> GetJson(Client& client, const Context& ctx, std::string path) {
  RestRequest req;
  req.path = std::move(path);
  return client.DoJson(ctx, std::move(req));
}

// A server may lack an endpoint or deny it to this user; both count as "nothing there" rather than
// as a failed discovery.
bool Ignorable(const Error& e) { return IsNotFound(e) || IsForbidden(e); }

}  // namespace

std::optional<Error> DiscoveryResult::PartialError() const {
  if (failed.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& [gv, err] : failed) parts.push_back(fmt::format("{}: {}", gv, err.message()));
  // Sorted so that the same set of failures gives the same text, whatever order the container
  // yields.
  std::sort(parts.begin(), parts.end());
  return Error(fmt::format("unable to retrieve the complete list of server APIs: {}", fmt::join(parts, ", ")));
}

Result<json::value> DiscoveryClient::ServerVersion(const Context& ctx) const {
  return GetJson(*client_, ctx, "/version");
}

// The legacy group goes first, under the empty name. If both endpoints are missing or forbidden
// the call still succeeds, with an empty list.
Result<json::value> DiscoveryClient::ServerGroups(const Context& ctx) const {
  json::array groups;
  auto legacy = GetJson(*client_, ctx, "/api");
  if (!legacy && !Ignorable(legacy.error())) return std::unexpected(legacy.error());
  if (legacy && legacy->is_object()) {
    const auto* versions = legacy->as_object().if_contains("versions");
    if (versions && versions->is_array() && !versions->as_array().empty()) {
      json::array entries;
      for (const auto& v : versions->as_array()) {
        if (!v.is_string()) continue;
        // Legacy versions have no group prefix, so "v1" serves as both groupVersion and version.
        entries.push_back(json::object{{"groupVersion", v}, {"version", v}});
      }
      if (!entries.empty()) {
        // Copied before `entries` is moved into the group object below; afterwards there would be
        // no first entry to read.
        json::value preferred = entries.front();
        groups.push_back(json::object{{"name", ""}, {"versions", std::move(entries)}, {"preferredVersion", preferred}});
      }
    }
  }
  auto apis = GetJson(*client_, ctx, "/apis");
  if (!apis && !Ignorable(apis.error())) return std::unexpected(apis.error());
  if (apis && apis->is_object()) {
    if (const auto* list = apis->as_object().if_contains("groups"); list && list->is_array()) {
      for (const auto& g : list->as_array()) groups.push_back(g);
    }
  }
  return json::value(json::object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", std::move(groups)}});
}

Result<json::value> DiscoveryClient::ServerResourcesForGroupVersion(const Context& ctx,
                                                                    const std::string& group_version) const {
  if (group_version.empty()) return Fail("groupVersion shouldn't be empty", ErrorKind::kInvalid);
  // The slash tells the two roots apart: "v1" becomes /api/v1 and "apps/v1" becomes /apis/apps/v1.
  std::string path = group_version.find('/') == std::string::npos ? "/api/" + group_version : "/apis/" + group_version;
  auto list = GetJson(*client_, ctx, path);
  if (!list) {
    // Only the legacy v1 gets an empty list in place of a missing or forbidden answer. For other
    // group versions the error is passed on.
    if (group_version == "v1" && Ignorable(list.error())) {
      return json::value(json::object{{"kind", "APIResourceList"}, {"groupVersion", "v1"}, {"resources", json::array()}});
    }
    return std::unexpected(list.error());
  }
  return list;
}

Result<DiscoveryResult> DiscoveryClient::ServerGroupsAndResources(const Context& ctx) const {
  auto groups = ServerGroups(ctx);
  if (!groups) return std::unexpected(groups.error());
  DiscoveryResult result;
  result.groups = std::move(*groups);
  std::vector<std::string> group_versions;
  // Relies on ServerGroups building "groups" as an array in every successful answer; at and
  // as_array would throw otherwise.
  for (const auto& g : result.groups.at("groups").as_array()) {
    const auto* versions = g.is_object() ? g.as_object().if_contains("versions") : nullptr;
    if (!versions || !versions->is_array()) continue;
    for (const auto& v : versions->as_array()) {
      if (!v.is_object()) continue;
      const auto* gv = v.as_object().if_contains("groupVersion");
      if (gv && gv->is_string()) group_versions.emplace_back(gv->as_string());
    }
  }
  // An empty optional means the fetch never ran, which differs from a fetch that ran and failed.
  // Each task fills only its own slot, so no lock is needed.
  std::vector<std::optional<Result<json::value>>> answers(group_versions.size());
  // A parallelism of 0 is raised to 1, so that there is a worker to make progress.
  auto st = ParallelForIndex(ctx, group_versions.size(), std::max<size_t>(parallelism_, 1), [&](size_t i) {
    answers[i] = ServerResourcesForGroupVersion(ctx, group_versions[i]);
  });
  // Collected by index after the parallel part, so the resource lists follow the order of the
  // groups and not that of the answers.
  for (size_t i = 0; i < group_versions.size(); ++i) {
    if (!answers[i]) {
      result.failed.emplace(group_versions[i], st ? Error("not fetched") : st.error());
    } else if (!*answers[i]) {
      result.failed.emplace(group_versions[i], answers[i]->error());
    } else {
      result.resources.push_back(APIResourceList{group_versions[i], std::move(**answers[i])});
    }
  }
  return result;
}

}  // namespace halcyra::k8s
