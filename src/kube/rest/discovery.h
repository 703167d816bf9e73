// DiscoveryClient: what the API server serves. /version, the API groups
// (/api and /apis) and the resources of every group-version. Answers stay
// raw JSON in the API's published form (APIGroupList, APIResourceList).
//
// /api and /apis are asked for in aggregated form (APIGroupDiscoveryList,
// apidiscovery.k8s.io v2 or v2beta1), which holds every group's resources:
// two requests in all. A document the server answers in the legacy form
// instead (servers before 1.26, or aggregated discovery turned off) has its
// group-versions walked one request each, in parallel (at most
// `parallelism` at once). Either way the results are the same lists, except
// that aggregated discovery carries no storageVersionHash.
//
// When some group-versions fail (an aggregated API that is down, say), the
// walk still returns the resources of the others, together with the
// failures by group-version; PartialError() then reads as client-go's
//   unable to retrieve the complete list of server APIs: metrics.k8s.io/v1beta1: <error>
//
// Thread-safe; a cheap value over a shared Client.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "kube/rest/client.h"

namespace halcyra::kube {

struct APIResourceList {
  std::string group_version;  // "v1", "apps/v1"
  boost::json::value list;    // the APIResourceList object as served
};

struct DiscoveryResult {
  // APIGroupList; the core group (name "") first when /api served versions.
  boost::json::value groups;
  // In the order of the groups and, within a group, of its versions.
  std::vector<APIResourceList> resources;
  // Group-versions whose resources could not be read.
  std::map<std::string, Error> failed;

  // The combined error for `failed`, or nullopt when nothing failed.
  std::optional<Error> PartialError() const;
};

enum class DiscoveryMode {
  kAggregatedWhenOffered,  // ask for the aggregated documents, walk what comes back legacy
  kLegacy,                 // always walk every group-version
};

class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<Client> client, size_t parallelism = 8,
                           DiscoveryMode mode = DiscoveryMode::kAggregatedWhenOffered)
      : client_(std::move(client)), parallelism_(parallelism), mode_(mode) {}

  // GET /version.
  Result<boost::json::value> ServerVersion(const Context& ctx) const;
  // /api (as the core group) and /apis; a 404 or 403 of either counts as
  // empty, as client-go has it for old servers.
  Result<boost::json::value> ServerGroups(const Context& ctx) const;
  // The APIResourceList of one group-version ("v1" or "apps/v1"). For "v1",
  // 404 and 403 give an empty list.
  Result<boost::json::value> ServerResourcesForGroupVersion(const Context& ctx, const std::string& group_version) const;
  // Groups and the resources of every version of every group. Fails only
  // when the groups cannot be read; failures of single group-versions (and
  // versions that aggregated discovery marks stale) land in
  // DiscoveryResult::failed.
  Result<DiscoveryResult> ServerGroupsAndResources(const Context& ctx) const;

 private:
  struct Groups;
  // /api and /apis, in the form the mode asks for.
  Result<Groups> ReadGroups(const Context& ctx) const;

  std::shared_ptr<Client> client_;
  size_t parallelism_;
  DiscoveryMode mode_;
};

}  // namespace halcyra::kube
