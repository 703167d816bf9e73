// One whole request to a service outside the clusters (a cloud API), for
// the clients that read every answer whole: the connection settings they
// share and the open-and-read they all do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "kube/transport/transport.h"

namespace halcyra::kube {

// A connection to a service outside the clusters (a cloud API) from the pool
// `pool_key`: the system's trust store, and the proxy ProxyFromEnvironment
// chooses for `url`.
ConnectionSettings ServiceConnection(std::string pool_key, std::string_view url);

// Opens `req` on `engine` and reads the whole answer (at most `limit` body
// bytes), whatever its status. Errors are the engine's raw cause texts
// (Open's, or the read's), without a `Get "url": ` prefix.
Result<HttpResponse> FetchWhole(const Context& ctx, CurlEngine& engine, const ConnectionSettings& conn,
                                HttpRequest req, size_t limit);

}  // namespace halcyra::kube
