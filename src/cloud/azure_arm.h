// The pieces under AzureProvider: HTTPS calls over the curl engine, Azure
// Resource Manager requests with a bearer token and their error text, the
// pager over `nextLink`, the path segments of resource names, and the
// sources of the default credential (azure_credential.cpp).
//
// Blocking calls; thread-safe; call from worker threads. No token is ever
// logged or put into an error text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "cloud/azure_provider.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"

namespace halcyra::cloud::azure {

// How the provider's HTTPS calls are made.
struct HttpSettings {
  std::string ca_pem;                  // empty: the system's trust store
  kube::CurlEngine* engine = nullptr;  // null: the process's engine
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request; any status is an answer. Errors: the transport's, as
// "<METHOD> <URL>: <cause>".
Result<HttpAnswer> Send(const Context& ctx, const HttpSettings& http, std::string_view method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = {});

// The API versions of the calls.
inline constexpr std::string_view kSubscriptionsApiVersion = "2022-12-01";
inline constexpr std::string_view kManagedClustersApiVersion = "2024-05-01";

// One segment of a request path: the value percent-escaped as a whole, so
// that no "/", "?", "#" or "%" of it changes the path. Errors (nothing is
// sent): "parameter <what> cannot be empty" and, for "." and "..", which
// would move the path, "invalid <what> %q".
Result<std::string> PathSegment(std::string_view what, std::string_view value);

// The resource group of a resource ID: the piece after the first piece
// "resourceGroups" (exact case) that has one; empty pieces (doubled "/") are
// skipped; none gives "".
std::string ResourceGroupFromID(std::string_view id);

// Calls ARM at `endpoint` (scheme://host[:port], no trailing "/").
class ArmClient {
 public:
  ArmClient(std::string endpoint, std::shared_ptr<AzureTokenCredential> cred, HttpSettings http)
      : endpoint_(std::move(endpoint)), cred_(std::move(cred)), http_(std::move(http)) {}

  // `path_and_query` is appended to the endpoint. A 2xx answer's JSON
  // object, or an error:
  //   the credential's error, unchanged;
  //   "<METHOD> <URL>: <cause>" when nothing came back;
  //   "<METHOD> <URL>: RESPONSE <status>: <code>: <message>" for another
  //     status (ARM's error code and message, or the body's start);
  //   "<METHOD> <URL>: invalid JSON answer: <reason>".
  Result<boost::json::object> Call(const Context& ctx, std::string_view method, const std::string& path_and_query);

  // Reads the pages of a list: hands each page's "value" entries to
  // `each`, and follows "nextLink" while it is not empty, only when its
  // scheme, host and port are the endpoint's (else the error "refusing to
  // follow nextLink %q: not on the ARM address %s"). Stops at the first
  // failing page with its error. `max_pages` > 0 reads at most that many
  // pages (the authentication test reads one).
  Status ForEachPage(const Context& ctx, const std::string& first_path_and_query,
                     const std::function<void(const boost::json::object& entry)>& each, int max_pages = 0);

  const std::string& endpoint() const { return endpoint_; }

 private:
  Result<boost::json::object> CallUrl(const Context& ctx, std::string_view method, const std::string& url);

  std::string endpoint_;
  std::shared_ptr<AzureTokenCredential> cred_;
  HttpSettings http_;
};

// The options of the default credential.
struct CredentialOptions {
  HttpSettings http;
  std::string az_command = "az";
  bool managed_identity = false;
  std::string managed_identity_endpoint;
  Clock* clock = nullptr;
};

// The default credential (see azure_provider.h). Errors: "no credential
// source could be made: ..." when every source failed to be made.
Result<std::shared_ptr<AzureTokenCredential>> NewDefaultCredential(const CredentialOptions& options);

// A string member of `o`, "" when absent or not a string.
std::string Text(const boost::json::object& o, std::string_view key);

}  // namespace halcyra::cloud::azure
