// One Google REST call over our HTTP transport, with the error texts of
// Google's Go client libraries, since callers show them to the user:
//   googleapi: Error 403: The caller does not have permission, forbidden
//   googleapi: got HTTP response code 502 with body: <body>
//   Get "URL": dial tcp 127.0.0.1:1: connect: connection refused
//
// Blocking calls; thread-safe; call from worker threads.
#pragma once

#include <string>
#include <string_view>

#include "cloud/gcp/credentials.h"
#include "common/context.h"
#include "common/error.h"
#include "kube/transport/transport.h"

namespace halcyra::cloud::gcp {

// `segment` escaped to stand as one path segment: everything but letters,
// digits and "-._~" as %XX, and "." and ".." wholly escaped, so no value
// adds, removes or climbs a segment.
std::string PathSegment(std::string_view segment);

// Sends `request` and reads the whole answer (at most 16 MiB), whatever its
// status. Errors: `Get "URL": <cause>` (Go's method name and the URL).
Result<kube::HttpResponse> Send(const Context& ctx, kube::CurlEngine* engine, kube::HttpRequest request);

// GET `url` with the source's bearer token; the body of a 2xx answer.
// Errors: CheckCredentialAddress's (before any token is fetched), the
// token's, Send's, and the googleapi texts above (kind from the status:
// 401, 403, 404).
Result<std::string> GetJson(const Context& ctx, kube::CurlEngine* engine, TokenSource& tokens,
                            const std::string& url);

}  // namespace halcyra::cloud::gcp
