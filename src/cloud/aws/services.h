// The AWS operations the cloud subsystem uses: STS (query protocol, XML
// answers), the SSO portal, SSO OIDC and EKS (REST-JSON). Each is one blocking
// call over CallApi (client.h) and fails with its error text. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/aws/client.h"

namespace halcyra::cloud::aws {

// --- STS ---------------------------------------------------------------------
struct CallerIdentity {
  std::string account;
  std::string arn;
  std::string user_id;
};
Result<CallerIdentity> GetCallerIdentity(const Context& ctx, const Config& config);

struct AssumeRoleInput {
  std::string role_arn;
  std::string role_session_name;
  int duration_seconds = 3600;
  std::string external_id;
};
Result<Credentials> AssumeRole(const Context& ctx, const Config& config, const AssumeRoleInput& input);
// Unsigned: the token is the proof.
Result<Credentials> AssumeRoleWithWebIdentity(const Context& ctx, const Config& config, const std::string& role_arn,
                                              const std::string& role_session_name, const std::string& token);

// --- SSO portal (bearer token, unsigned) ---------------------------------------
struct SSOAccountInfo {
  std::string account_id;
  std::string account_name;
  std::string email_address;
};
struct ListAccountsPage {
  std::vector<SSOAccountInfo> accounts;
  std::string next_token;
};
Result<ListAccountsPage> ListAccounts(const Context& ctx, const Config& config, const std::string& access_token,
                                      const std::string& next_token);
struct ListRolesPage {
  std::vector<std::string> roles;
  std::string next_token;
};
Result<ListRolesPage> ListAccountRoles(const Context& ctx, const Config& config, const std::string& access_token,
                                       const std::string& account_id, const std::string& next_token);
struct RoleCredentials {
  Credentials credentials;
  int64_t expiration_millis = 0;  // as the service reports it
};
Result<RoleCredentials> GetRoleCredentials(const Context& ctx, const Config& config, const std::string& access_token,
                                           const std::string& account_id, const std::string& role_name);

// --- SSO OIDC (unsigned) -------------------------------------------------------
struct RegisteredClient {
  std::string client_id;
  std::string client_secret;
  int64_t client_secret_expires_at = 0;  // Unix seconds, 0 when none
};
Result<RegisteredClient> RegisterClient(const Context& ctx, const Config& config, const std::string& client_name,
                                        const std::string& client_type, const std::vector<std::string>& scopes);
struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;
};
Result<DeviceAuthorization> StartDeviceAuthorization(const Context& ctx, const Config& config,
                                                     const std::string& client_id, const std::string& client_secret,
                                                     const std::string& start_url);
struct CreatedToken {
  std::string access_token;
  int64_t expires_in = 0;
  std::optional<std::string> refresh_token;
};
Result<CreatedToken> CreateToken(const Context& ctx, const Config& config, const std::string& client_id,
                                 const std::string& client_secret, const std::string& grant_type,
                                 const std::string& device_code);

// --- EKS (signed, REST-JSON) ---------------------------------------------------
struct ListClustersPage {
  std::vector<std::string> names;
  std::string next_token;  // empty on the last page
};
// One page of the region's cluster names; the page size is the service's.
Result<ListClustersPage> ListClusters(const Context& ctx, const Config& config, const std::string& next_token);

struct EKSCluster {
  std::string name;
  std::string endpoint;                   // empty when the description has none
  std::string certificate_authority_data; // base64, as described; empty when none
  std::string status;
  std::string version;
  std::map<std::string, std::string> tags;
};
// REQUIRES: `name` checked by ValidateEKSClusterName (it goes into the path).
Result<EKSCluster> DescribeCluster(const Context& ctx, const Config& config, const std::string& name);

// Letters, digits, '-' and '_', 1 to 100, beginning with a letter or digit.
// Error: "invalid cluster name %q".
Status ValidateEKSClusterName(std::string_view name);

}  // namespace halcyra::cloud::aws
