// Documents the fake serves about itself: /version, legacy and aggregated
// discovery, the parts of /openapi/v3 kubectl reads, and the Table and
// PartialObjectMetadata forms of objects. Pure functions over resource types.
#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "store.h"

namespace halcyra::fake {

// The version a fake server claims to be ("v1.32.0", "v1.30.4-eks-a1b2c3").
struct ClaimedVersion {
  int major = 1;
  int minor = 32;
  bool managed = false;  // a provider's build: a suffix after the patch number
};
ClaimedVersion ParseClaimedVersion(const std::string& git_version);

// /version: the fields a server of that version answers.
boost::json::object VersionInfo(const std::string& git_version);
// /api
boost::json::object LegacyCoreVersions(const std::string& server_address);
// /apis
boost::json::object LegacyGroupList(const std::vector<ResourceType>& types);
// /apis/GROUP; empty object when the group does not exist.
boost::json::object LegacyGroup(const std::vector<ResourceType>& types, const std::string& group);
// /api/v1 or /apis/G/V; empty object when the group-version does not exist.
boost::json::object LegacyResourceList(const std::vector<ResourceType>& types, const std::string& group,
                                       const std::string& version);
// Aggregated discovery (APIGroupDiscoveryList) of /api (`core` true) or
// /apis, in apidiscovery.k8s.io `version` ("v2" or "v2beta1").
boost::json::object AggregatedDiscovery(const std::vector<ResourceType>& types, bool core, const std::string& version);

// /openapi/v3: the index of group-version documents.
boost::json::object OpenApiIndex(const std::vector<ResourceType>& types, uint64_t generation);
// /openapi/v3/api/v1 or /openapi/v3/apis/G/V: one PATCH operation per kind
// with its group-version-kind and the fieldValidation parameter, the
// request body types (strategic merge only for built-in kinds) and loose
// schemas. Empty when the group-version does not exist.
boost::json::object OpenApiGroupVersion(const std::vector<ResourceType>& types, const std::string& group,
                                        const std::string& version);

// Table (meta.k8s.io/v1) for objects of `type`; `include` is "None",
// "Metadata" (default) or "Object".
boost::json::object ToTable(const ResourceType& type, const std::vector<boost::json::object>& items,
                            const std::string& include, const boost::json::object& list_meta);
boost::json::object ToPartialObjectMetadata(const boost::json::object& obj);

// Go's HumanDuration-style age ("5m", "3d", "2y") since an RFC 3339 time.
std::string Age(const std::string& rfc3339);

}  // namespace halcyra::fake
