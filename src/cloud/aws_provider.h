// AWSProvider: the AWS side of the cloud subsystem. It keeps no store of its
// own: it works on the files the `aws` tool shares with the AWS client
// libraries (~/.aws/config, ~/.aws/credentials, the SSO token cache
// ~/.aws/sso/cache) and on the application kubeconfig ~/.kube/halcyra-clusters.
//
//   - profiles: listing, region, a configuration per (profile, region)
//     cached for the provider's life, caller identity, sign-in through the
//     `aws` tool, assume-role;
//   - SSO sign-in through the device flow, the token table and token cache
//     files;
//   - SSO accounts, roles, role credentials, the application-made SSO
//     profiles, and activation of an account as the default profile;
//   - EKS discovery (by profile or over an SSO session's accounts, blocking
//     or streamed), the access test of a cluster, and the import of a
//     cluster into the application kubeconfig.
//
// The SSO token table, the lock of the ~/.aws writers and the record of
// what activation wrote belong to the process (AWSSharedState), not to one
// provider: the two providers of the process see each other's sign-ins and
// never interleave their file rewrites.
//
// Thread-safe: every operation may be called from many tasks at once.
// Blocking calls (network, child processes, files): call from worker
// threads. Lifetime: from start-up to exit; the Clock passed in must
// outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "cloud/app_kubeconfig.h"
#include "cloud/aws/config.h"
#include "cloud/aws/ini.h"
#include "cloud/discovery.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/semaphore.h"
#include "common/shared_mutex.h"
#include "common/time.h"

namespace halcyra::kube {
class CurlEngine;
struct KubeconfigUser;
}

namespace halcyra::cloud {

// One SSO session's token in memory.
struct ssoCredCache {
  std::string accessToken;
  std::string region;
  Time expiresAt;
};

// The process-wide part of the AWS side (see the header comment).
struct AWSSharedState {
  SharedMutex mu;  // guards ssoCredentials
  std::map<std::string, ssoCredCache> ssoCredentials;  // by normalised start URL
  // Held by every rewrite of ~/.aws/config and ~/.aws/credentials.
  std::mutex awsConfigMu;
  // True once a provider filled the token table from the cache files.
  bool tokensLoaded = false;

  // The one instance of the process.
  static std::shared_ptr<AWSSharedState> Process();
};

enum class AWSProfileSource { kNone, kConfig, kCredentials };

struct AWSProfile {
  std::string Name;
  std::string Region;
  std::string AccountID;
  std::string RoleArn;
  bool IsSSO = false;
  std::string SSOSession;
  std::string SSOStartURL;
  AWSProfileSource Source = AWSProfileSource::kNone;

  boost::json::value ToJson() const;
};

struct SSOLoginResponse {
  std::string deviceCode;
  std::string userCode;
  std::string verificationUrl;
  int64_t expiresIn = 0;
  boost::json::value ToJson() const;
};

struct SSOSessionStatus {
  std::string startUrl;
  std::string region;
  int64_t expiresAt = 0;  // Unix milliseconds
  bool isValid = false;
  std::string label;
  boost::json::value ToJson() const;
};

struct SSOAccount {
  std::string accountId;
  std::string accountName;
  std::string emailAddress;
  boost::json::value ToJson() const;
};

struct SSOActivateResponse {
  std::string profileName;
  std::string accountId;
  std::string roleName;
  std::string region;
  std::string accessKeyId;
  int64_t expiresAt = 0;
  boost::json::value ToJson() const;
};

// The content of one token cache file.
struct ssoTokenCache {
  std::string startUrl;
  std::string region;
  std::string accessToken;
  std::string expiresAt;
  std::string refreshToken;
  std::string clientId;
  std::string clientSecret;
  std::string registrationExpiresAt;

  // Compact JSON, keys in the order above, the optional ones only when set.
  std::string Encode() const;
  // Other keys are ignored; errors: the decoder's, "invalid SSO token cache"
  // when startUrl or accessToken is empty.
  static Result<ssoTokenCache> Decode(std::string_view json);
};

struct legacySSOProfile {
  std::string name;
  std::string startURL;
  std::string region;
  std::string accountID;
  std::string roleName;
};

struct AWSProviderOptions {
  Clock* clock = nullptr;                  // null: SystemClock()
  std::shared_ptr<AWSSharedState> shared;  // null: AWSSharedState::Process()
  // The program that shows an address in the browser; empty: "xdg-open"
  // ("open" on macOS).
  std::string browser_command;
  std::string aws_command = "aws";
  kube::CurlEngine* engine = nullptr;      // null: the process's engine
};

// Section and profile names.
inline constexpr std::string_view kHalcyraProfilePrefix = "halcyra-";
inline constexpr std::string_view kBackupProfile = "halcyra-backup-original-default";
inline constexpr std::string_view kSSOLoginTimeout =
    "SSO login timed out - please complete authentication in your browser";
inline constexpr std::string_view kSSOSessionExpired = "SSO session expired or not found - please login again";

// Normal form of an SSO start URL (the key of a session everywhere).
std::string normalizeStartURL(std::string_view start_url);
// "halcyra-sso-" + SHA-1 hex of the normalised start URL.
std::string halcyraSSOSessionName(std::string_view start_url);
// "halcyra-sso-ACCOUNT-ROLE", refused unless the account is 12 digits and
// the role of IAM's charset (letters, digits, "+=,.@_-", 1 to 64): the name
// becomes an INI section. Error: "invalid account id %q" / "invalid role name %q".
Result<std::string> SSOProfileName(std::string_view account_id, std::string_view role_name);
// Twelve digits.
bool ValidAccountID(std::string_view id);
// The preferred role of a list: the first whose lower-cased name holds
// "admin" or "readonly", else the first; empty for an empty list.
std::string preferredSSORole(const std::vector<std::string>& roles);

// Files.
Result<aws::IniFile> loadINIFile(const std::string& path);
mode_t fileModeOrDefault(const std::string& path, mode_t mode);
Status saveINIFileAtomically(const std::string& path, const aws::IniFile& file, mode_t default_mode);
// The in-place rewrite of ~/.aws/config and ~/.aws/credentials, made
// atomic: a temporary file renamed over the target, its mode kept, a new
// file 0600.
Status rewriteINIFile(const std::string& path, const aws::IniFile& file);
std::vector<legacySSOProfile> legacyHalcyraInlineProfiles(const aws::IniFile& file);
std::vector<std::string> legacyHalcyraInlineProfileCacheKeys(const aws::IniFile& file, std::string_view start_url);
bool needsNonInteractiveImportedEKSExec(const kube::KubeconfigUser* user);

// The token cache record of a sign-in and its expiry.
std::pair<ssoTokenCache, Time> buildSSOTokenCache(const Time& now, const std::string& start_url,
                                                   const std::string& region, const std::string& access_token,
                                                   const std::string& client_id, const std::string& client_secret,
                                                   int64_t client_secret_expires_at,
                                                   const std::optional<std::string>& refresh_token,
                                                   int64_t expires_in);
Status writeSSOTokenCache(std::string_view cache_key, const ssoTokenCache& record);
Result<ssoTokenCache> readSSOTokenCache(std::string_view cache_key);

class AWSProvider {
 public:
  // NewAWSProvider: loads the cached SSO tokens, migrates legacy inline
  // profiles, then the imported EKS exec users. Never fails.
  explicit AWSProvider(AWSProviderOptions options = {});
  // Stops and waits for the browser openers still running.
  ~AWSProvider();
  AWSProvider(const AWSProvider&) = delete;
  AWSProvider& operator=(const AWSProvider&) = delete;

  // --- profiles ---
  Result<std::vector<AWSProfile>> ListProfiles() const;
  std::string GetProfileRegion(const std::string& profile) const;
  // Cached per "profile:region" for the provider's life. Error:
  // "failed to load AWS config for profile %s: %w".
  Result<aws::Config> GetConfig(const Context& ctx, const std::string& profile, const std::string& region);
  // Errors: GetConfig's unchanged, "failed to get caller identity: %w".
  Result<std::string> GetAccountID(const Context& ctx, const std::string& profile);
  // Errors: "profile %s not found", "SSO login failed: %w", GetAccountID's.
  Status LoginWithProfile(const Context& ctx, const std::string& profile);
  Status RefreshSSOCredentials(const Context& ctx, const std::string& profile) { return LoginWithProfile(ctx, profile); }
  Result<aws::Config> AssumeRole(const Context& ctx, const std::string& profile, const std::string& role_arn,
                                 const std::string& role_session_name);
  // Context names of the application kubeconfig; nullopt when it cannot be
  // loaded or holds none.
  std::optional<std::vector<std::string>> GetImportedClusterIDs() const;

  // --- SSO sign-in ---
  // Blocks until the user approved, the authorisation expired or a call
  // failed. Errors: the loader's, "failed to register OIDC client: %w",
  // "failed to start device authorization: %w", "failed to create token:
  // %w", kSSOLoginTimeout.
  Result<SSOLoginResponse> StartSSOLogin(const Context& ctx, const std::string& start_url, const std::string& region);
  std::optional<std::vector<SSOSessionStatus>> GetSSOSessions() const;
  Status InvalidateSSOSession(const std::string& start_url);

  // --- SSO accounts, roles, activation ---
  Result<std::optional<std::vector<SSOAccount>>> GetSSOAccounts(const Context& ctx, const std::string& start_url);
  Result<std::optional<std::vector<std::string>>> GetSSORoles(const Context& ctx, const std::string& start_url,
                                                               const std::string& account_id);
  Result<aws::Config> GetSSOCredentials(const Context& ctx, const std::string& start_url, const std::string& account_id,
                                        const std::string& role_name);
  Result<SSOActivateResponse> ActivateSSOAccount(const Context& ctx, const std::string& start_url,
                                                 const std::string& account_id, const std::string& role_name,
                                                 const std::string& region);
  Status DeactivateSSOAccount(const Context& ctx);
  Status ensureSSOProfile(const std::string& profile_name, const std::string& start_url, const std::string& sso_region,
                          const std::string& account_id, const std::string& role_name);
  Status writeCredentialsFile(const std::string& profile, const std::string& access_key_id,
                              const std::string& secret_access_key, const std::string& session_token,
                              const std::string& region);

  // --- EKS discovery, access tests, import ---
  // Empty `regions`: the default region list. Regions are checked first
  // ("invalid region: %q"); otherwise the error is always empty: failures of
  // single regions are logged.
  Result<std::vector<DiscoveredCluster>> DiscoverClusters(const Context& ctx, const std::string& profile,
                                                          const std::vector<std::string>& regions);
  // Errors: a region or account ID of the request, the account listing's.
  Result<std::vector<DiscoveredCluster>> DiscoverClustersWithSSO(const Context& ctx, const std::string& start_url,
                                                                 const std::vector<std::string>& regions,
                                                                 const std::vector<std::string>& account_ids);
  // Put events into `events` while the scan runs and close it before
  // returning, on every path.
  void DiscoverClustersStreaming(const Context& ctx, const std::string& profile,
                                 const std::vector<std::string>& regions, DiscoveryEventQueue& events);
  void DiscoverClustersWithSSOStreaming(const Context& ctx, const std::string& start_url,
                                        const std::vector<std::string>& regions,
                                        const std::vector<std::string>& account_ids, DiscoveryEventQueue& events);
  // One region's clusters with their access-test outcome.
  Result<std::vector<DiscoveredCluster>> discoverClustersInRegion(const Context& ctx, const std::string& profile,
                                                                  const std::string& region,
                                                                  const std::string& account_id);
  // Whether the credentials open the cluster (GET /version within 5 s
  // through the `aws eks get-token` plug-in), and why not. `ctx` bounds only
  // the wait for one of the provider's 3 slots.
  std::pair<bool, std::string> testClusterAccess(const Context& ctx, const std::string& cluster_name,
                                                 const std::string& endpoint, const std::string& ca_data,
                                                 const std::string& region, const std::string& profile,
                                                 const std::string& sso_start_url, const std::string& account_id,
                                                 const std::string& role_name);
  // Writes the cluster's entries into the application kubeconfig.
  Status ImportCluster(const Context& ctx, const ImportRequest& request);

  AWSSharedState& shared() const { return *shared_; }

 private:
  void loadCachedSSOTokens();
  void migrateLegacySSOProfiles();
  void migrateImportedEKSExecAuth();
  Status cacheSSOToken(const ssoTokenCache& record);
  // The session's token, or kSSOSessionExpired.
  Result<ssoCredCache> SessionToken(const std::string& start_url) const;
  // A configuration with only a region (no profile, no credentials).
  Result<aws::Config> RegionConfig(const std::string& region) const;
  Clock& clock() const { return *clock_; }
  // Starts the browser on an https address without waiting for it.
  void OpenBrowser(const std::string& address);

  Clock* clock_;
  std::shared_ptr<AWSSharedState> shared_;
  AWSProviderOptions options_;
  // The token of a start URL when one is held (expired or not).
  std::optional<ssoCredCache> HeldSSOToken(const std::string& start_url) const;
  // An SSO account's configuration (its preferred role's credentials) and
  // role names; nullopt when either lookup failed or it has no role.
  struct AccountCreds;
  std::optional<AccountCreds> resolveSSOAccount(const Context& ctx, const std::string& start_url,
                                                const SSOAccount& account, bool log_failures);

  Semaphore accessTestSem_{3};
  mutable SharedMutex mu_;  // guards configs_
  std::map<std::string, aws::Config> configs_;
  Context browser_ctx_ = Context::WithCancel(Context::Background());
  std::mutex browsers_mu_;
  std::vector<std::jthread> browsers_;  // one per opened address, joined at destruction
};

}  // namespace halcyra::cloud
