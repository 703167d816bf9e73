// DiscoveryClient: what the API server serves. /version, the API groups
// (/api and /apis) and the resources of every group-version, the latter
// fetched in parallel (at most `parallelism` at once). Answers stay raw JSON
// in the API's published form (APIGroupList, APIResourceList).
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

#include "k8s/client.h"

namespace halcyra::k8s {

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

class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<Client> client, size_t parallelism = 8)
      : client_(std::move(client)), parallelism_(parallelism) {}

  // GET /version.
  Result<boost::json::value> ServerVersion(const Context& ctx) const;
  // /api (as the core group) and /apis; a 404 or 403 of either counts as
  // empty, as client-go has it for old servers.
  Result<boost::json::value> ServerGroups(const Context& ctx) const;
  // The APIResourceList of one group-version ("v1" or "apps/v1"). For "v1",
  // 404 and 403 give an empty list.
  Result<boost::json::value> ServerResourcesForGroupVersion(const Context& ctx, const std::string& group_version) const;
  // Groups and the resources of every version of every group. Fails only
  // when the groups cannot be read; failures of single group-versions land
  // in DiscoveryResult::failed.
  Result<DiscoveryResult> ServerGroupsAndResources(const Context& ctx) const;

 private:
  std::shared_ptr<Client> client_;
  size_t parallelism_;
};

}  // namespace halcyra::k8s
