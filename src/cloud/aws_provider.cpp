// AWSProvider: construction, profiles and their files, configurations,
// caller identity, sign-in by profile, assume-role and the application
// kubeconfig's imported entries.
#include "cloud/aws_provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/aws/client.h"
#include "cloud/aws/services.h"
#include "common/atomic_file.h"
#include "common/home.h"
#include "common/process.h"
#include "kube/clientcmd/kubeconfig.h"
#include "logger/logger.h"

namespace halcyra::cloud {

namespace {

std::string_view SourceName(AWSProfileSource s) {
  switch (s) {
    case AWSProfileSource::kConfig: return "config";
    case AWSProfileSource::kCredentials: return "credentials";
    case AWSProfileSource::kNone: break;
  }
  return "";
}

// An empty value leaves its key out altogether, so a reader of the JSON sees an absent field and
// not an empty string.
void PutIfSet(boost::json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

// The listing load: a missing or unparsable file contributes nothing.
aws::IniFile ListingLoad(const std::string& path) {
  auto file = aws::IniFile::Load(path, true);
  return file ? std::move(*file) : aws::IniFile{};
}

// Strips the eight characters of "profile ", so "profile dev" gives "dev". A section without that
// prefix keeps its name unchanged.
std::string ProfileNameOf(std::string_view section) {
  if (section.starts_with("profile ")) section.remove_prefix(8);
  return std::string(section);
}

}  // namespace

std::shared_ptr<AWSSharedState> AWSSharedState::Process() {
  // Built once, on first use, even when several threads arrive together. Providers created without
  // their own shared state all hold this one.
  static const auto state = std::make_shared<AWSSharedState>();
  return state;
}

boost::json::value AWSProfile::ToJson() const {
  boost::json::object o;
  o["name"] = Name;
  PutIfSet(o, "region", Region);
  PutIfSet(o, "accountId", AccountID);
  PutIfSet(o, "roleArn", RoleArn);
  o["isSso"] = IsSSO;
  PutIfSet(o, "ssoSession", SSOSession);
  PutIfSet(o, "ssoStartUrl", SSOStartURL);
  o["source"] = SourceName(Source);
  return o;
}

Result<aws::IniFile> loadINIFile(const std::string& path) { return aws::IniFile::Load(path, true); }

mode_t fileModeOrDefault(const std::string& path, mode_t mode) {
  struct stat st {};
  // Any stat failure, not just a missing file, yields the caller's default. The mask below drops
  // the file type and special bits, so 0100644 becomes 0644.
  if (::stat(path.c_str(), &st) != 0) return mode;
  return st.st_mode & 0777;
}

Status saveINIFileAtomically(const std::string& path, const aws::IniFile& file, mode_t default_mode) {
  // An existing file keeps its permission bits across the replacement; default_mode matters only
  // when they can't be read.
  return WriteFileAtomic(path, file.Text(), fileModeOrDefault(path, default_mode));
}

Status rewriteINIFile(const std::string& path, const aws::IniFile& file) {
  // Sets owner-only access whatever mode the file had before, unlike saveINIFileAtomically.
  return WriteFileAtomic(path, file.Text(), 0600);
}

std::vector<legacySSOProfile> legacyHalcyraInlineProfiles(const aws::IniFile& file) {
  std::vector<legacySSOProfile> out;
  for (const auto& s : file.sections()) {
    if (s.name == aws::kIniDefaultSection || s.name.starts_with("sso-session ")) continue;
    std::string name = ProfileNameOf(s.name);
    if (!name.starts_with("halcyra-sso-")) continue;
    // The legacy form carries its start URL inside the profile and names no sso_session. A section
    // with a session, or with no start URL, is therefore left out.
    if (!file.Get(s.name, "sso_session").empty() || file.Get(s.name, "sso_start_url").empty()) continue;
    out.push_back({name, file.Get(s.name, "sso_start_url"), file.Get(s.name, "sso_region"),
                   file.Get(s.name, "sso_account_id"), file.Get(s.name, "sso_role_name")});
  }
  return out;
}

// Matches on the normalized URL but returns each profile's own spelling, because legacy token
// cache entries are looked up by the URL as written. Profiles that share a URL produce repeated
// keys.
std::vector<std::string> legacyHalcyraInlineProfileCacheKeys(const aws::IniFile& file, std::string_view start_url) {
  std::vector<std::string> keys;
  std::string wanted = normalizeStartURL(start_url);
  for (const auto& p : legacyHalcyraInlineProfiles(file)) {
    if (normalizeStartURL(p.startURL) == wanted) keys.push_back(p.startURL);
  }
  return keys;
}

// Tells whether a user's exec entry is the AWS CLI token command and isn't yet marked "Never". The
// command is compared by its last path component, so "/usr/local/bin/aws" matches too. "eks" and
// "get-token" must be the first two arguments; an entry with global options ahead of them is not
// recognised.
bool needsNonInteractiveImportedEKSExec(const kube::KubeconfigUser* user) {
  if (!user || !user->exec) return false;
  const kube::ExecConfig& exec = *user->exec;
  if (exec.interactive_mode == "Never") return false;
  std::string_view command = exec.command;
  if (size_t slash = command.rfind('/'); slash != std::string_view::npos) command.remove_prefix(slash + 1);
  return command == "aws" && exec.args.size() >= 2 && exec.args[0] == "eks" && exec.args[1] == "get-token";
}

// Members are initialised in declaration order, so shared_ must be declared before options_. If
// options were moved from first, the shared state passed by the caller would be lost and the
// process-wide one used instead.
AWSProvider::AWSProvider(AWSProviderOptions options)
    : clock_(options.clock ? options.clock : &SystemClock()),
      shared_(options.shared ? options.shared : AWSSharedState::Process()),
      options_(std::move(options)) {
  // These steps read, and may rewrite, files during construction. Both migrations only log their
  // failures, so a damaged file doesn't stop the provider from being created.
  loadCachedSSOTokens();
  migrateLegacySSOProfiles();
  migrateImportedEKSExecAuth();
}

AWSProvider::~AWSProvider() {
  // Cancels before waiting for the lock, so work watching this context is told to stop before the
  // browser entries are destroyed.
  browser_ctx_.Cancel();
  std::lock_guard lock(browsers_mu_);
  browsers_.clear();
}

// Lists config profiles in file order, then those found only in credentials. It fails only when
// the home directory is unknown, as unreadable files count as empty.
Result<std::vector<AWSProfile>> AWSProvider::ListProfiles() const {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  aws::IniFile config = ListingLoad(*home + "/.aws/config");
  aws::IniFile credentials = ListingLoad(*home + "/.aws/credentials");

  struct Session {
    std::string start_url, region;
  };
  // Sessions are collected in a pass of their own because a profile may refer to one that appears
  // later in the file. The key is the text after the 12 characters of "sso-session ", so
  // "sso-session corp" is stored as "corp".
  std::map<std::string, Session, std::less<>> sessions;
  for (const auto& s : config.sections()) {
    if (!s.name.starts_with("sso-session ")) continue;
    sessions[s.name.substr(12)] = {config.Get(s.name, "sso_start_url"), config.Get(s.name, "sso_region")};
  }
  std::vector<AWSProfile> profiles;
  for (const auto& s : config.sections()) {
    if (s.name == aws::kIniDefaultSection || s.name.starts_with("sso-session ")) continue;
    std::string name = ProfileNameOf(s.name);
    if (name.starts_with(kHalcyraProfilePrefix)) continue;
    // Reads the keys of this very section (a name may occur twice).
    auto get = [&](std::string_view key) -> std::string {
      for (const auto& k : s.keys) {
        if (k.name == key) return k.value;
      }
      return {};
    };
    AWSProfile p;
    p.Name = name;
    p.Source = AWSProfileSource::kConfig;
    p.Region = get("region");
    // A named session takes precedence over an inline start URL. If the session isn't defined, the
    // profile still counts as SSO but has no start URL. The profile's own region wins over the SSO
    // region in both branches.
    if (std::string session = get("sso_session"); !session.empty()) {
      p.IsSSO = true;
      p.SSOSession = session;
      if (auto it = sessions.find(session); it != sessions.end()) {
        p.SSOStartURL = it->second.start_url;
        if (p.Region.empty()) p.Region = it->second.region;
      }
    } else if (std::string start = get("sso_start_url"); !start.empty()) {
      p.IsSSO = true;
      p.SSOStartURL = start;
      if (p.Region.empty()) p.Region = get("sso_region");
    }
    p.RoleArn = get("role_arn");
    p.AccountID = get("aws_account_id");
    if (p.AccountID.empty()) p.AccountID = get("sso_account_id");
    profiles.push_back(std::move(p));
  }
  std::unordered_set<std::string> listed;
  for (const auto& p : profiles) listed.insert(p.Name);
  for (const auto& s : credentials.sections()) {
    if (s.name == aws::kIniDefaultSection || s.name.starts_with(kHalcyraProfilePrefix)) continue;
    // The insert fails for a name already listed, so the config entry wins over a credentials
    // entry of the same name. Repeats within the config file itself are kept.
    if (!listed.insert(s.name).second) continue;
    AWSProfile p;
    p.Name = s.name;
    p.Source = AWSProfileSource::kCredentials;
    profiles.push_back(std::move(p));
  }
  // Callers get at least one entry on success, even with no files on disk.
  if (profiles.empty()) {
    AWSProfile fallback;
    fallback.Name = "default";
    profiles.push_back(std::move(fallback));
  }
  return profiles;
}

// Takes the first non-empty region listed under this name. Unknown names, profiles without a
// region and listing errors all get the fixed fallback.
std::string AWSProvider::GetProfileRegion(const std::string& profile) const {
  auto profiles = ListProfiles();
  if (profiles) {
    for (const auto& p : *profiles) {
      if (p.Name == profile && !p.Region.empty()) return p.Region;
    }
  }
  return "us-east-1";
}

Result<aws::Config> AWSProvider::GetConfig(const Context&, const std::string& profile, const std::string& region) {
  // An empty region has its own cache slot: "dev:" is separate from "dev:us-east-1".
  std::string key = profile + ":" + region;
  {
    // The lock is released before loading, so a slow load doesn't hold up other callers. Two
    // threads may then load the same key, and the later store replaces the earlier one. Failed
    // loads are not cached, so the next call tries again.
    std::shared_lock lock(mu_);
    if (auto it = configs_.find(key); it != configs_.end()) return it->second;
  }
  aws::LoadOptions load;
  load.profile = profile;
  load.region = region;
  load.engine = options_.engine;
  load.clock = clock_;
  auto config = aws::LoadConfig(load);
  if (!config) return Fail(Error::Wrapf(config.error(), "failed to load AWS config for profile {}", profile));
  std::unique_lock lock(mu_);
  configs_[key] = *config;
  return config;
}

Result<std::string> AWSProvider::GetAccountID(const Context& ctx, const std::string& profile) {
  auto config = GetConfig(ctx, profile, GetProfileRegion(profile));
  if (!config) return Fail(config.error());
  auto identity = aws::GetCallerIdentity(ctx, *config);
  if (!identity) return Fail(Error::Wrap("failed to get caller identity", identity.error()));
  return identity->account;
}

Status AWSProvider::LoginWithProfile(const Context& ctx, const std::string& profile) {
  auto profiles = ListProfiles();
  if (!profiles) return Fail(profiles.error());
  auto it = std::find_if(profiles->begin(), profiles->end(), [&](const AWSProfile& p) { return p.Name == profile; });
  if (it == profiles->end()) return Failf("profile {} not found", profile);
  // Only SSO profiles need the external login command; others go straight to the identity check.
  if (it->IsSSO) {
    ProcessOptions run;
    run.argv = {options_.aws_command, "sso", "login", "--profile", profile};
    run.max_output_bytes = 64 * 1024;
    auto result = RunProcess(ctx, run);
    if (!result) return Fail(Error::Wrap("SSO login failed", result.error()));
    // The earlier check covers a command that could not be run; this one covers a command that ran
    // and reported failure.
    if (auto err = result->ExitError()) return Fail(Error::Wrap("SSO login failed", *err));
  }
  // The account value is discarded. The call shows that the profile's credentials work, for SSO
  // and other profiles alike.
  auto account = GetAccountID(ctx, profile);
  if (!account) return Fail(account.error());
  return {};
}

Result<aws::Config> AWSProvider::AssumeRole(const Context& ctx, const std::string& profile, const std::string& role_arn,
                                            const std::string& role_session_name) {
  auto base = GetConfig(ctx, profile, "");
  if (!base) return Fail(base.error());
  aws::AssumeRoleInput input;
  input.role_arn = role_arn;
  input.role_session_name = role_session_name;
  input.duration_seconds = 3600;
  // Works on a copy that keeps the base settings and replaces only the credentials. The result
  // isn't put in configs_, so GetConfig continues to return the profile's own identity.
  aws::Config assumed = *base;
  assumed.credentials = aws::AssumeRoleCredentials(*base, input);
  return assumed;
}

std::optional<std::vector<std::string>> AWSProvider::GetImportedClusterIDs() const {
  auto config = kube::LoadKubeconfigFile(HalcyraKubeconfigPath());
  // An unreadable kubeconfig and one without contexts give the same answer, so a returned list is
  // never empty. The IDs are the context names.
  if (!config || config->contexts.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& [name, _] : config->contexts) ids.push_back(name);
  return ids;
}

void AWSProvider::migrateLegacySSOProfiles() {
  auto home = HomeDir();
  if (!home) return;
  auto config = loadINIFile(*home + "/.aws/config");
  if (!config) {
    logger::Logf("Warning: failed to inspect legacy Halcyra SSO profiles: {}", config.error());
    return;
  }
  for (const auto& p : legacyHalcyraInlineProfiles(*config)) {
    // All three values are needed to write the new profile, so an incomplete one is left as it is.
    if (p.region.empty() || p.accountID.empty() || p.roleName.empty()) continue;
    // Reads the token under its old key, the start URL as written, before the profile is
    // converted. It is copied below to the session name.
    auto legacy_record = readSSOTokenCache(p.startURL);
    if (auto ok = ensureSSOProfile(p.name, p.startURL, p.region, p.accountID, p.roleName); !ok) {
      logger::Logf("Warning: failed to migrate legacy Halcyra SSO profile {}: {}", p.name, ok.error());
      continue;
    }
    std::string session = halcyraSSOSessionName(p.startURL);
    // A token already stored under the session name is kept, so an older legacy token can't
    // overwrite it.
    if (!readSSOTokenCache(session) && legacy_record) {
      if (auto ok = writeSSOTokenCache(session, *legacy_record); !ok) {
        logger::Logf("Warning: failed to migrate legacy Halcyra SSO token cache for {}: {}", p.name, ok.error());
      }
    }
  }
}

void AWSProvider::migrateImportedEKSExecAuth() {
  auto file = kube::KubeconfigFile::Load(HalcyraKubeconfigPath());
  if (!file) {
    // A missing kubeconfig just means nothing was imported, so it isn't logged.
    if (file.error().kind() != ErrorKind::kNotFound) {
      logger::Logf("Warning: failed to inspect imported EKS kubeconfig entries: {}", file.error());
    }
    return;
  }
  std::set<std::string> seen;
  bool changed = false;
  // Iterates over a copy because SetUserExecInteractiveMode modifies the loaded file during the
  // loop.
  std::vector<std::pair<std::string, kube::KubeconfigContext>> contexts(file->config().contexts.begin(),
                                                                        file->config().contexts.end());
  for (const auto& [name, context] : contexts) {
    // Either ARN is enough, so a context that was renamed is still found through its cluster.
    if (!name.starts_with("arn:aws:eks:") && !context.cluster.starts_with("arn:aws:eks:")) continue;
    // Several contexts can share one user, which needs checking only once.
    if (context.user.empty() || !seen.insert(context.user).second) continue;
    if (needsNonInteractiveImportedEKSExec(file->config().FindUser(context.user))) {
      // The call must stay to the left of ||. With the operands swapped, the first change would
      // short-circuit the rest and later users would not be updated.
      changed = file->SetUserExecInteractiveMode(context.user, "Never") || changed;
    }
  }
  // Users already set to "Never" cause no change, so later starts leave the file untouched.
  if (!changed) return;
  // The folder exists: the file was just read from it.
  if (auto ok = file->Save(); !ok) logger::Logf("Warning: failed to migrate imported EKS kubeconfig auth: {}", ok.error());
}

}  // namespace halcyra::cloud
