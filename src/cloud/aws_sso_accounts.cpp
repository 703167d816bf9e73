// AWSProvider: SSO accounts and roles, role credentials, the
// application-made SSO profiles, and activation of an account as the
// default profile.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/aws/client.h"
#include "cloud/aws/services.h"
#include "cloud/aws_provider.h"
#include "common/atomic_file.h"
#include "common/home.h"
#include "common/strings.h"
#include "faults/faults.h"

namespace halcyra::cloud {
namespace {

// The config file puts "profile " before the name of every section but the default one, and the
// credentials file does not. The two backups therefore need separate constants: this one for the
// config file, kBackupProfile for the credentials file.
constexpr std::string_view kBackupConfigSection = "profile halcyra-backup-original-default";
// Our record of the access key id that activation wrote into the default
// credentials, so that deactivation removes only what we wrote.
constexpr std::string_view kActivationRecord = "/.halcyra/aws-activated-key";

// Decides by the error's text, since no error kind is consulted here. An expired or rejected
// session is an ordinary state that a new sign-in ends, so it is kept out of the fault reports.
bool IsFaultWorthy(const Error& err) {
  const std::string& text = err.message();
  return text.find("ExpiredToken") == std::string::npos && text.find("UnauthorizedException") == std::string::npos;
}

// Only reports. Callers still return the error themselves, whether or not it was filtered out
// here. The fields should stay identifiers such as the account id, never the access token.
void CaptureWith(const Error& err, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  if (!IsFaultWorthy(err)) return;
  boost::json::object context;
  for (const auto& [k, v] : fields) context[k] = v;
  faults::CaptureExceptionWithContext(err, context);
}

// The role name becomes part of a profile name and so of an INI section header. The allowed set
// has no space, bracket or line break that could alter that header. The cast matters because
// isalnum is undefined for negative char values.
bool ValidRoleName(std::string_view role) {
  return !role.empty() && role.size() <= 64 && std::all_of(role.begin(), role.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("+=,.@_-").find(c) != std::string_view::npos;
  });
}

// A value written into an INI file must stay on its line.
bool SingleLine(std::string_view v) {
  // A region of "x\n[default]", for example, would otherwise open a section of its own in the
  // file.
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
}

Status EnsureAWSDir(const std::string& home) {
  std::string dir = home + "/.aws";
  // A directory that already exists counts as success and keeps its present mode; 0700 applies
  // only to one created here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failf("mkdir {}: {}", dir, ErrnoText(errno));
  return {};
}

// The keys of `section` replaced by those of `backup`, in the backup's
// order and with their lines as written; then the backup is removed.
void RestoreSection(aws::IniFile& file, std::string_view backup, std::string_view section) {
  // Cleared first so that keys the backup lacks do not survive. If the user's own default had no
  // aws_session_token, the one set by activation must not stay beside the restored keys.
  file.ClearSection(section);
  file.CopyKeys(backup, section);
  file.RemoveSection(backup);
}

std::string ReadActivationRecord(const std::string& home) {
  // A missing or unreadable record gives "", which callers take as "nothing activated". They must
  // test for that before comparing, because a default without a key could otherwise match it.
  auto bytes = ReadFileLimited(home + std::string(kActivationRecord), 4096);
  return bytes ? std::string(TrimSpace(*bytes)) : std::string();
}

Status WriteActivationRecord(const std::string& home, const std::string& access_key_id) {
  std::string dir = home + "/.halcyra";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failf("mkdir {}: {}", dir, ErrnoText(errno));
  // The trailing newline is trimmed again by ReadActivationRecord, so the comparison with the
  // stored key is exact.
  return WriteFileAtomic(home + std::string(kActivationRecord), access_key_id + "\n", 0600);
}

void RemoveActivationRecord(const std::string& home) { ::unlink((home + std::string(kActivationRecord)).c_str()); }

}  // namespace

bool ValidAccountID(std::string_view id) {
  // Compared as text, so leading zeros count: "000123456789" is valid, "123456789" is not.
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}


boost::json::value SSOAccount::ToJson() const {
  return boost::json::object{{"accountId", accountId}, {"accountName", accountName}, {"emailAddress", emailAddress}};
}

boost::json::value SSOActivateResponse::ToJson() const {
  return boost::json::object{{"profileName", profileName}, {"accountId", accountId}, {"roleName", roleName},
                             {"region", region},           {"accessKeyId", accessKeyId}, {"expiresAt", expiresAt}};
}

// Account "123456789012" with role "ReadOnly" gives "halcyra-sso-123456789012-ReadOnly".
// ensureSSOProfile accepts only names with this prefix, so the two must change together.
Result<std::string> SSOProfileName(std::string_view account_id, std::string_view role_name) {
  if (!ValidAccountID(account_id)) return Failf("invalid account id {}", aws::GoQuote(account_id));
  if (!ValidRoleName(role_name)) return Failf("invalid role name {}", aws::GoQuote(role_name));
  return fmt::format("halcyra-sso-{}-{}", account_id, role_name);
}

// List order decides between the two patterns: {"Billing", "ReadOnly", "Admin"} gives "ReadOnly",
// as neither pattern outranks the other. Without a match the first role is taken, and "" comes
// back only for an empty list.
std::string preferredSSORole(const std::vector<std::string>& roles) {
  for (const auto& r : roles) {
    std::string lower = ToLower(r);
    if (lower.find("admin") != std::string::npos || lower.find("readonly") != std::string::npos) return r;
  }
  return roles.empty() ? std::string() : roles.front();
}

// Returns a copy of the cached session, so the shared lock is released before the caller starts
// its network calls. The start URL is normalized to form the cache key.
Result<ssoCredCache> AWSProvider::SessionToken(const std::string& start_url) const {
  std::string key = normalizeStartURL(start_url);
  std::shared_lock lock(shared_->mu);
  auto it = shared_->ssoCredentials.find(key);
  // A session that was never made and one that has run out give the same error, since both call
  // for a new sign-in. At the exact instant of expiresAt the session still counts as valid.
  if (it == shared_->ssoCredentials.end() || clock().Now() > it->second.expiresAt) {
    return Fail(std::string(kSSOSessionExpired), ErrorKind::kUnauthorized);
  }
  return it->second;
}

// Gathers the pages into one list. If any page fails, the accounts read so far are dropped and
// only the error is returned, so a caller never sees a partial list as complete.
Result<std::optional<std::vector<SSOAccount>>> AWSProvider::GetSSOAccounts(const Context& ctx,
                                                                            const std::string& start_url) {
  auto token = SessionToken(start_url);
  if (!token) return Fail(token.error());
  auto config = RegionConfig(token->region);
  if (!config) return Fail(config.error());
  std::vector<SSOAccount> accounts;
  std::string next;
  // The first request goes out with an empty page token, and an empty token in the answer ends the
  // loop, hence the test at the bottom.
  do {
    auto page = aws::ListAccounts(ctx, *config, token->accessToken, next);
    if (!page) {
      CaptureWith(page.error(), {{"operation", "sso_list_accounts"}});
      return Fail(Error::Wrap("failed to list SSO accounts", page.error()));
    }
    for (auto& a : page->accounts) accounts.push_back({a.account_id, a.account_name, a.email_address});
    next = page->next_token;
  } while (!next.empty());
  // No accounts is a success without a value, distinct from an error and from a list. Callers have
  // to check both the Result and the optional.
  if (accounts.empty()) return std::optional<std::vector<SSOAccount>>();
  return std::optional(std::move(accounts));
}

// Pages in the same way as GetSSOAccounts, with the same all-or-nothing result and the same empty
// optional when there are no roles. ActivateSSOAccount relies on that when it picks a role itself.
Result<std::optional<std::vector<std::string>>> AWSProvider::GetSSORoles(const Context& ctx,
                                                                          const std::string& start_url,
                                                                          const std::string& account_id) {
  auto token = SessionToken(start_url);
  if (!token) return Fail(token.error());
  auto config = RegionConfig(token->region);
  if (!config) return Fail(config.error());
  std::vector<std::string> roles;
  std::string next;
  do {
    auto page = aws::ListAccountRoles(ctx, *config, token->accessToken, account_id, next);
    if (!page) {
      CaptureWith(page.error(), {{"operation", "sso_list_roles"}, {"accountId", account_id}});
      return Fail(Error::Wrap("failed to list SSO roles", page.error()));
    }
    for (auto& r : page->roles) roles.push_back(std::move(r));
    next = page->next_token;
  } while (!next.empty());
  if (roles.empty()) return std::optional<std::vector<std::string>>();
  return std::optional(std::move(roles));
}

// Hands the role's keys back inside a config for the session's region and leaves the files under
// ~/.aws alone, unlike ActivateSSOAccount.
Result<aws::Config> AWSProvider::GetSSOCredentials(const Context& ctx, const std::string& start_url,
                                                   const std::string& account_id, const std::string& role_name) {
  auto token = SessionToken(start_url);
  if (!token) return Fail(token.error());
  auto config = RegionConfig(token->region);
  if (!config) return Fail(config.error());
  auto creds = aws::GetRoleCredentials(ctx, *config, token->accessToken, account_id, role_name);
  if (!creds) {
    CaptureWith(creds.error(),
                {{"operation", "sso_get_credentials"}, {"accountId", account_id}, {"roleName", role_name}});
    return Fail(Error::Wrap("failed to get role credentials", creds.error()));
  }
  aws::Credentials fixed = creds->credentials;
  fixed.expires = Time();  // the expiry is not kept
  config->credentials = aws::StaticCredentials(std::move(fixed));
  return config;
}

// All network calls come before writeCredentialsFile, so a failed lookup leaves the user's files
// as they were, and the file lock, taken inside that method, is not held while waiting on AWS.
Result<SSOActivateResponse> AWSProvider::ActivateSSOAccount(const Context& ctx, const std::string& start_url,
                                                            const std::string& account_id,
                                                            const std::string& role_name, const std::string& region) {
  auto token = SessionToken(start_url);
  if (!token) return Fail(token.error());
  if (!ValidAccountID(account_id)) return Failf("invalid account id {}", aws::GoQuote(account_id));
  std::string role = role_name;
  if (role.empty()) {
    auto roles = GetSSORoles(ctx, start_url, account_id);
    if (!roles) return Fail(Error::Wrap("failed to get roles", roles.error()));
    // Tests the optional inside the Result, which GetSSORoles leaves empty when there are no
    // roles. Past this check the list has at least one entry, so preferredSSORole cannot return
    // "".
    if (!*roles) return Failf("no roles available for account {}", account_id);
    role = preferredSSORole(**roles);
  }
  std::string use_region = region.empty() ? token->region : region;
  auto config = RegionConfig(use_region);
  if (!config) return Fail(config.error());
  auto creds = aws::GetRoleCredentials(ctx, *config, token->accessToken, account_id, role);
  if (!creds) return Fail(Error::Wrap("failed to get role credentials", creds.error()));
  const aws::Credentials& c = creds->credentials;
  if (auto ok = writeCredentialsFile("default", c.access_key_id, c.secret_access_key, c.session_token, use_region);
      !ok) {
    return Fail(Error::Wrap("failed to write credentials", ok.error()));
  }
  // The answer names the access key id but leaves out the secret key and session token. The expiry
  // is in milliseconds.
  return SSOActivateResponse{"default", account_id, role, use_region, c.access_key_id, creds->expiration_millis};
}

// Works in a fixed order: back up the user's default, save the credentials, record the key, then
// treat the config file likewise. Backup and record apply to the "default" profile alone, the only
// one DeactivateSSOAccount undoes.
Status AWSProvider::writeCredentialsFile(const std::string& profile, const std::string& access_key_id,
                                         const std::string& secret_access_key, const std::string& session_token,
                                         const std::string& region) {
  // The profile also becomes a section header, where a bracket would end or corrupt the name, so
  // it is checked for more than line breaks.
  if (!SingleLine(profile) || profile.find_first_of("[]") != std::string::npos || !SingleLine(access_key_id) ||
      !SingleLine(secret_access_key) || !SingleLine(session_token) || !SingleLine(region)) {
    return Fail("refusing to write a value that spans lines", ErrorKind::kInvalid);
  }
  // Held across reading, changing and saving both files. Without it a parallel call could load the
  // old contents and save them over these changes.
  std::lock_guard lock(shared_->awsConfigMu);
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  if (auto ok = EnsureAWSDir(*home); !ok) return ok;

  std::string credentials_path = *home + "/.aws/credentials";
  auto credentials = loadINIFile(credentials_path);
  if (!credentials) return Fail(credentials.error());
  // While the default holds what an earlier activation wrote (our record),
  // it is not the user's own: neither file's default is backed up again.
  std::string recorded = ReadActivationRecord(*home);
  // On a first activation there is no record, so this is false and the user's key is backed up. On
  // a second one the default holds the recorded key, so this is true and our own key is not
  // mistaken for the original. It has to be computed before the new key is set below.
  bool activated = profile == "default" && !recorded.empty() &&
                   credentials->Get("default", "aws_access_key_id") == recorded;
  // An existing backup is never overwritten, and a default without an access key has nothing to
  // back up.
  if (profile == "default" && !activated && credentials->HasKey("default", "aws_access_key_id") &&
      !credentials->HasKey(kBackupProfile, "aws_access_key_id")) {
    credentials->CopyKeys("default", kBackupProfile);
  }
  credentials->Set(profile, "aws_access_key_id", access_key_id);
  credentials->Set(profile, "aws_secret_access_key", secret_access_key);
  credentials->Set(profile, "aws_session_token", session_token);
  if (auto ok = rewriteINIFile(credentials_path, *credentials); !ok) {
    return Fail(Error::Wrap("failed to save credentials file", ok.error()));
  }
  // Written after the credentials are saved, so the record names a key only once that key is in
  // the file.
  if (profile == "default") {
    if (auto ok = WriteActivationRecord(*home, access_key_id); !ok) {
      return Fail(Error::Wrap("failed to save credentials file", ok.error()));
    }
  }

  std::string config_path = *home + "/.aws/config";
  auto config = loadINIFile(config_path);
  if (!config) return Fail(config.error());
  // Profile "dev" is section "dev" in the credentials file but "profile dev" here.
  std::string section = profile == "default" ? "default" : "profile " + profile;
  // Reuses the earlier value of activated. Reading the record again would not do, as it already
  // names the key just written and would make every default look like ours.
  if (profile == "default" && !activated && config->HasKey("default", "region") &&
      !config->HasKey(kBackupConfigSection, "region")) {
    config->CopyKeys("default", kBackupConfigSection);
  }
  config->Set(section, "region", region);
  if (auto ok = rewriteINIFile(config_path, *config); !ok) {
    return Fail(Error::Wrap("failed to save config file", ok.error()));
  }
  return {};
}

// Prefers the backup. Without one, the default credentials are removed only if they still hold the
// recorded key, so a default the user has since written by hand stays.
Status AWSProvider::DeactivateSSOAccount(const Context&) {
  std::lock_guard lock(shared_->awsConfigMu);
  auto home = HomeDir();
  if (!home) return Fail(home.error());

  std::string credentials_path = *home + "/.aws/credentials";
  auto credentials = loadINIFile(credentials_path);
  if (!credentials) return Fail(credentials.error());
  std::string recorded = ReadActivationRecord(*home);
  // Looked up before saving, so that a credentials file that did not exist is not created just to
  // hold nothing.
  bool credentials_exist = std::filesystem::exists(credentials_path);
  if (credentials->HasKey(kBackupProfile, "aws_access_key_id")) {
    RestoreSection(*credentials, kBackupProfile, "default");
  } else if (!recorded.empty() && credentials->Get("default", "aws_access_key_id") == recorded) {
    credentials->RemoveSection("default");
  }
  if (credentials_exist || credentials->HasSection("default")) {
    if (auto ok = rewriteINIFile(credentials_path, *credentials); !ok) {
      return Fail(Error::Wrap("failed to save credentials file", ok.error()));
    }
  }
  // Comes after the save: if that fails, the record is still there and a retry can recognize our
  // key.
  RemoveActivationRecord(*home);

  std::string config_path = *home + "/.aws/config";
  auto config = loadINIFile(config_path);
  if (!config) return Fail(config.error());
  // Without a backup section the config file is not rewritten at all.
  if (config->HasKey(kBackupConfigSection, "region")) {
    RestoreSection(*config, kBackupConfigSection, "default");
    if (auto ok = rewriteINIFile(config_path, *config); !ok) {
      return Fail(Error::Wrap("failed to save config file", ok.error()));
    }
  }
  return {};
}

// Writes or refreshes one application-made profile. All inputs are checked before the lock is
// taken and before any file is touched, and repeating a call with the same arguments sets the same
// values.
Status AWSProvider::ensureSSOProfile(const std::string& profile_name, const std::string& start_url,
                                     const std::string& sso_region, const std::string& account_id,
                                     const std::string& role_name) {
  if (!ValidAccountID(account_id)) return Failf("invalid account id {}", aws::GoQuote(account_id));
  if (!ValidRoleName(role_name)) return Failf("invalid role name {}", aws::GoQuote(role_name));
  // The prefix confines this method to the application's own profiles, so it cannot overwrite one
  // the user made.
  if (!profile_name.starts_with("halcyra-sso-") || !SingleLine(profile_name) ||
      profile_name.find_first_of("[]") != std::string::npos) {
    return Failf("invalid profile name {}", aws::GoQuote(profile_name));
  }
  if (auto ok = aws::ValidateRegion(sso_region); !ok) return Fail(ok.error());
  if (!SingleLine(start_url)) return Failf("invalid start URL {}", aws::GoQuote(start_url));

  std::lock_guard lock(shared_->awsConfigMu);
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  if (auto ok = EnsureAWSDir(*home); !ok) return ok;
  std::string path = *home + "/.aws/config";
  auto config = loadINIFile(path);
  if (!config) return Fail(config.error());
  // The session name is derived from the start URL, so profiles for the same URL point to one
  // sso-session section. Changing sso_region here therefore affects each of them.
  std::string session = halcyraSSOSessionName(start_url);
  std::string session_section = "sso-session " + session;
  config->Set(session_section, "sso_start_url", start_url);
  config->Set(session_section, "sso_region", sso_region);
  config->Set(session_section, "sso_registration_scopes", "sso:account:access");
  std::string profile_section = "profile " + profile_name;
  config->Set(profile_section, "sso_session", session);
  config->Set(profile_section, "sso_account_id", account_id);
  config->Set(profile_section, "sso_role_name", role_name);
  config->Set(profile_section, "region", sso_region);
  // These settings now live in the session section. A copy left in the profile could contradict
  // it.
  config->RemoveKey(profile_section, "sso_start_url");
  config->RemoveKey(profile_section, "sso_region");
  config->RemoveKey(profile_section, "sso_registration_scopes");
  return saveINIFileAtomically(path, *config, 0600);
}

}  // namespace halcyra::cloud
