// The AWS configuration: region, endpoints and a credential source, loaded
// from the environment and the shared files (~/.aws/config and
// ~/.aws/credentials, or AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE)
// as the AWS tools load them.
//
// Region: the option, else AWS_REGION, AWS_DEFAULT_REGION, else the
// profile's `region`. Endpoints: AWS_ENDPOINT_URL_<SERVICE>, then
// AWS_ENDPOINT_URL, then the profile's `endpoint_url`, else the public host
// of the service in the region ("*.amazonaws.com.cn" for cn- regions).
//
// Credential chain: with a profile named (option or AWS_PROFILE) the
// profile decides; without one, environment keys (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), then web identity
// (AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN), then the profile
// "default". A profile gives, in this order: `source_profile` (resolved
// first, then `role_arn` assumed over it), static keys, `credential_source`
// = Environment, `web_identity_token_file`, SSO (an `sso_session` section
// or inline `sso_start_url`, through the token cache), `credential_process`;
// a `role_arn` is then assumed over what it gave. Instance and container
// metadata are never asked: a profile without credentials fails at once,
// without a connection.
//
// A Config is an immutable value, cheap to copy (the credential source is
// shared and thread-safe; it caches what it fetched until shortly before
// expiry).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cloud/aws/sigv4.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"

namespace halcyra::kube {
class CurlEngine;
}

namespace halcyra::cloud::aws {

// Gives credentials, fetching them when needed. Thread-safe.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // The credentials, or why there are none (texts as the Go SDK words them).
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

// A fixed set of credentials.
std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials creds);

struct Config;
struct AssumeRoleInput;
// Credentials of `input`'s role, assumed over `base`'s credentials through
// STS in `base`'s region; cached until shortly before they expire.
std::shared_ptr<CredentialsProvider> AssumeRoleCredentials(const Config& base, const AssumeRoleInput& input);

// Reads an environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process's environment.
EnvLookup ProcessEnv();

struct Config {
  std::string region;
  std::shared_ptr<CredentialsProvider> credentials;
  // Endpoint overrides by the service's variable suffix ("STS", "SSO",
  // "SSO_OIDC", "EKS"), and the one for every service.
  std::map<std::string, std::string> service_endpoints;
  std::string endpoint_url;
  kube::CurlEngine* engine = nullptr;  // null: the process's engine
  Clock* clock = nullptr;              // null: SystemClock()
  EnvLookup env;                       // how the configuration was looked up

  Clock& clock_ref() const;
};

struct LoadOptions {
  std::string profile;  // empty: AWS_PROFILE, else none (the chain's default)
  std::string region;   // empty: from the environment and the profile
  // Replaces the credential chain (no profile is then needed for credentials).
  std::shared_ptr<CredentialsProvider> credentials;
  EnvLookup env;        // null: ProcessEnv()
  std::string home;     // empty: HomeDir()
  kube::CurlEngine* engine = nullptr;
  Clock* clock = nullptr;
  // Neither shared file is read: only the options and the environment count
  // (a configuration of a region alone).
  bool without_shared_files = false;
};

// Loads the configuration. Errors: "failed to get shared config profile,
// NAME" when a named profile (or a source_profile) is in neither file;
// "source profile NAME does not exist"; a file that exists but cannot be
// parsed gives the reader's error; "invalid region: %q". Credentials are
// fetched on first use, not here.
Result<Config> LoadConfig(const LoadOptions& options);

// The token cache file of an SSO cache key: HOME/.aws/sso/cache/<sha1 hex of key>.json.
std::string SSOCacheFile(const std::string& home, std::string_view cache_key);

}  // namespace halcyra::cloud::aws
