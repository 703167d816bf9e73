// API paths: validated path segments, escaped query values, and the path of
// a resource for group/version/resource/namespace/name/subresource.
//
// Segment checks are the API client library's: a namespace, resource, name
// or subresource segment may not be "." or "..", and may not contain "/" or
// "%". Failures read as the client library reports them, e.g.
//   invalid resource name "a/b": [may not contain '/']
// Stateless functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace halcyra::kube {

// The reasons `segment` is not a valid path segment (empty when it is):
// "may not be '.'", "may not be '..'", "may not contain '/'", "may not
// contain '%'".
std::vector<std::string> IsValidPathSegmentName(std::string_view segment);

// Ok, or ErrorKind::kInvalid with "invalid <what> \"<segment>\": [<reasons>]"
// (reasons separated by spaces, as Go prints a list). `what` is one of
// "resource name", "namespace", "resource", "subresource".
Status ValidatePathSegment(std::string_view what, std::string_view segment);

// url.QueryEscape: letters, digits and "-_.~" kept, space as "+", every
// other byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view value);
// One path segment escaped as Go writes a URL path: like QueryEscape, but
// space as %20 and "$&+,:;=@" kept ("/" is escaped: segments never hold it).
std::string PathEscape(std::string_view segment);

// "k1=v1&k2=v2" with keys sorted (entries of one key keep their order) and
// keys and values query-escaped, as url.Values.Encode writes them.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

struct ApiPath {
  std::string group;        // "" for the core group
  std::string version;      // "v1"
  std::string resource;     // plural, "pods"; empty for the group-version root
  std::string namespace_;   // empty for cluster-scoped resources and all-namespace lists
  std::string name;         // empty for collections
  std::string subresource;  // "status", "log", "proxy"; may hold "/"-separated segments
  // A path after the subresource (the target path of a service proxy call):
  // "/"-separated, empty segments dropped, "." and ".." refused so that it
  // cannot climb out of the subresource.
  std::string suffix;
};

// "/api/v1[/namespaces/NS]/RESOURCE[/NAME[/SUB]]" for the core group,
// "/apis/GROUP/VERSION/..." for others. Fails for an invalid segment
// (see ValidatePathSegment), a missing version, a subresource without a
// name, or a name without a resource. Each segment is written through
// PathEscape.
Result<std::string> BuildApiPath(const ApiPath& p);

}  // namespace halcyra::kube
