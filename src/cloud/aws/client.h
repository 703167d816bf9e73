// One AWS API call over our HTTP transport: endpoint, signing, and the
// error text the Go SDK gives, since callers match substrings of it:
//   operation error STS: GetCallerIdentity, https response error StatusCode: 403,
//   RequestID: 1b2c..., api error InvalidClientTokenId: The security token ...
// Errors the service's model names read "<Code>: <message>" without "api
// error " (as the SDK's typed errors do). Send failures read
//   operation error STS: GetCallerIdentity, https response error StatusCode: 0,
//   RequestID: , request send failed, Post "URL": <cause>
// and credential failures
//   operation error STS: GetCallerIdentity, get identity: get credentials: <cause>
//
// Blocking calls; thread-safe; call from worker threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/aws/config.h"

namespace halcyra::cloud::aws {

struct ServiceInfo {
  std::string_view id;              // "STS", as error texts name it
  std::string_view signing_name;    // "sts"
  std::string_view endpoint_prefix; // host prefix: "sts", "portal.sso", "oidc", "eks"
  std::string_view env_suffix;      // AWS_ENDPOINT_URL_<suffix>
  std::vector<std::string_view> modeled_errors;  // codes written without "api error "
};

const ServiceInfo& STSService();
const ServiceInfo& SSOService();
const ServiceInfo& SSOOIDCService();
const ServiceInfo& EKSService();

// Accepts only a DNS label of lower-case letters, digits and '-'. Errors:
// "invalid region: %q"; for an empty region "an AWS region is required, but
// was not found".
Status ValidateRegion(std::string_view region);

// The base URL ("https://sts.us-east-1.amazonaws.com", or an override)
// for the service in the config's region.
Result<std::string> ResolveEndpoint(const Config& config, const ServiceInfo& service);

struct ApiRequest {
  std::string operation;  // "GetCallerIdentity"
  std::string method = "POST";
  std::string path = "/";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sign = true;  // false: no credentials are needed or sent
};

struct ApiResponse {
  int status = 0;
  std::string body;
  std::string request_id;
};

// Sends the request and returns a 2xx answer; any other answer, a send
// failure or missing credentials is an error worded as above.
Result<ApiResponse> CallApi(const Context& ctx, const Config& config, const ServiceInfo& service,
                            const ApiRequest& request);

// Go's %q of a text: double-quoted with Go's escapes.
std::string GoQuote(std::string_view s);

}  // namespace halcyra::cloud::aws
