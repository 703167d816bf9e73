// Documents the fake serves about itself: /version, legacy and aggregated
// discovery, the parts of /openapi/v2 and /openapi/v3 kubectl reads, and the
// Table and PartialObjectMetadata forms of objects. Pure functions over
// resource types.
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

// The discovery document `path` names ("/version", "/api", "/apis",
// "/api/v1", "/apis/G", "/apis/G/V" or any "/openapi/" path), with the one
// trailing slash the real server also takes removed ("/api/v1/" is
// "/api/v1"; /openapi/ paths stay as written); empty for any other path.
std::string DiscoveryPath(std::string_view path);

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

// /openapi/v2: the same loose schemas and PATCH operations as the v3
// documents, for every kind, in one Swagger 2.0 document.
boost::json::object OpenApiV2(const std::vector<ResourceType>& types);
// That document in the protocol-buffer form (gnostic's openapi_v2.Document)
// that kubectl before 1.29 reads for apply and diff.
std::string OpenApiV2Protobuf(const boost::json::object& doc);

// Table (meta.k8s.io/v1) for objects of `type`; `include` is "None",
// "Metadata" (default) or "Object".
boost::json::object ToTable(const ResourceType& type, const std::vector<boost::json::object>& items,
                            const std::string& include, const boost::json::object& list_meta);
boost::json::object ToPartialObjectMetadata(const boost::json::object& obj);

// Go's HumanDuration-style age ("5m", "3d", "2y") since an RFC 3339 time.
std::string Age(const std::string& rfc3339);

}  // namespace halcyra::fake
