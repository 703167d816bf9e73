/*
 * Builds a client config from explicit options, environment variables and the shared config and
 * credentials files, and chooses where credentials come from. LoadConfig settles region and
 * endpoints first, because the credential sources copy them for their own calls. It then picks one
 * source, following a profile through its source profiles if needed. Choosing a source makes no
 * network call: files and processes named by it are read or run when Retrieve is first called, and
 * CachingProvider keeps the result until near its expiry.
 */
#include "cloud/aws/config.h"

#include <cstdlib>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/aws/client.h"
#include "cloud/aws/ini.h"
#include "cloud/aws/services.h"
#include "common/atomic_file.h"
#include "common/home.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "common/strings.h"

namespace halcyra::cloud::aws {
namespace {

// Credentials are fetched again this long before they expire.
constexpr auto kExpiryWindow = std::chrono::minutes(5);
// 1 MiB, for web identity token files and cached SSO token files.
constexpr size_t kMaxTokenFileBytes = size_t{1} << 20;
// Bounds the recursion through source_profile; there is no list of visited profiles, so a loop is
// found by depth alone.
constexpr int kMaxSourceProfileDepth = 16;

class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : creds_(std::move(c)) {}
  Result<Credentials> Retrieve(const Context&) override { return creds_; }

 private:
  Credentials creds_;
};

// Postpones a "no credentials" error until someone asks for them, so a config can still be loaded
// and used for unsigned calls.
class FailingProvider : public CredentialsProvider {
 public:
  explicit FailingProvider(Error e) : error_(std::move(e)) {}
  Result<Credentials> Retrieve(const Context&) override { return Fail(error_); }

 private:
  Error error_;
};

// Keeps what `fetch` gave until shortly before it expires. One fetch at a
// time; callers wait for it.
class CachingProvider : public CredentialsProvider {
 public:
  using Fetch = std::function<Result<Credentials>(const Context&)>;
  CachingProvider(Clock& clock, Fetch fetch) : clock_(clock), fetch_(std::move(fetch)) {}

  Result<Credentials> Retrieve(const Context& ctx) override {
    // Held during the fetch as well, so callers that arrive meanwhile wait and then find the fresh
    // value instead of starting a second fetch.
    std::lock_guard lock(mu_);
    // A zero expiry means the credentials do not expire. With an expiry of 12:00, a call at 11:54
    // reuses them, since 11:59 is before 12:00; a call at 11:55 fetches again, since the
    // comparison is strict.
    if (cached_ && (cached_->expires.IsZero() || clock_.Now().Add(kExpiryWindow) < cached_->expires)) return *cached_;
    auto fresh = fetch_(ctx);
    // A failed refresh is reported even if the old credentials have minutes left. Failures are not
    // cached, so the next call tries again.
    if (!fresh) {
      return Fail(Error(fmt::format("failed to refresh cached credentials, {}", fresh.error().message()),
                        fresh.error().kind()));
    }
    cached_ = *fresh;
    return fresh;
  }

 private:
  Clock& clock_;
  Fetch fetch_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

struct SharedFiles {
  IniFile config;
  IniFile credentials;
  std::string config_path;
  std::string credentials_path;
};

// A view of one profile across both files. It points into SharedFiles and must not outlive it.
struct Profile {
  std::string name;
  const IniFile* config = nullptr;
  std::string config_section;  // empty when the config file lacks it
  const IniFile* credentials = nullptr;
  bool in_credentials = false;

  std::string Get(std::string_view key) const {
    // For the three key settings a non-empty value in the credentials file beats the config file;
    // other settings are read from the config file alone.
    if (in_credentials && (key == "aws_access_key_id" || key == "aws_secret_access_key" || key == "aws_session_token")) {
      std::string v = credentials->Get(name, key);
      if (!v.empty()) return v;
    }
    return config_section.empty() ? std::string() : config->Get(config_section, key);
  }
};

std::optional<Profile> FindProfile(const SharedFiles& files, const std::string& name) {
  Profile p;
  p.name = name;
  p.config = &files.config;
  p.credentials = &files.credentials;
  // The config file prefixes its sections, "profile dev" for dev, while the credentials file uses
  // the bare name. For the default profile a "profile default" section wins over a plain
  // "default".
  std::string section = "profile " + name;
  if (files.config.HasSection(section)) {
    p.config_section = section;
  } else if (name == "default" && files.config.HasSection("default")) {
    p.config_section = "default";
  }
  p.in_credentials = files.credentials.HasSection(name);
  // Being in one of the two files is enough to exist.
  if (p.config_section.empty() && !p.in_credentials) return std::nullopt;
  return p;
}

// Folds an unset variable and an empty one into the same empty string, so both let the next choice
// apply.
std::string Env(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : std::string();
}

std::optional<Credentials> EnvCredentials(const EnvLookup& env) {
  Credentials c;
  c.access_key_id = Env(env, "AWS_ACCESS_KEY_ID");
  c.secret_access_key = Env(env, "AWS_SECRET_ACCESS_KEY");
  c.session_token = Env(env, "AWS_SESSION_TOKEN");
  c.source = "EnvConfigCredentials";
  // An incomplete set yields nothing, which lets the caller go on to the next source.
  if (!c.HasKeys()) return std::nullopt;
  return c;
}

// The surrounding whitespace goes, so a final newline in the file does not become part of the
// token.
Result<std::string> ReadTokenFile(const std::string& path) {
  auto bytes = ReadFileLimited(path, kMaxTokenFileBytes);
  if (!bytes) return Fail(bytes.error());
  return std::string(TrimSpace(*bytes));
}

std::string DefaultSessionName(Clock& clock) { return fmt::format("aws-go-sdk-{}", clock.Now().UnixNanos()); }

// Everything a credential source needs to make its own calls.
struct ChainContext {
  // References into LoadConfig's locals, valid only while the chain is being built. Providers live
  // longer, so they must copy what they need from here.
  const SharedFiles& files;
  const Config& base;  // region, endpoints, clock, engine; no credentials
  std::string home;
};

Result<std::shared_ptr<CredentialsProvider>> ProfileCredentials(const ChainContext& chain, const std::string& name,
                                                                int depth);

// Exchanges a token file for role credentials. The file is read again on each fetch, so a token
// replaced on disk is picked up at the next refresh.
std::shared_ptr<CredentialsProvider> WebIdentity(const ChainContext& chain, const std::string& token_file,
                                                 const std::string& role_arn, std::string session_name) {
  Config sts = chain.base;
  Clock& clock = sts.clock_ref();
  // Fixed when the provider is built, so later refreshes keep the same session name.
  if (session_name.empty()) session_name = DefaultSessionName(clock);
  return std::make_shared<CachingProvider>(clock, [sts, token_file, role_arn, session_name](const Context& ctx)
                                                      -> Result<Credentials> {
    auto token = ReadTokenFile(token_file);
    if (!token) return Fail(Error::Wrap("failed to retrieve credentials, unable to read file at " + token_file, token.error()));
    return AssumeRoleWithWebIdentity(ctx, sts, role_arn, session_name, *token);
  });
}

// Trades the access token in the SSO cache file for role credentials. The token is read, not
// renewed: once it has expired a fetch fails as unauthorized until the file holds a newer one.
std::shared_ptr<CredentialsProvider> SSOCredentials(const ChainContext& chain, std::string cache_file,
                                                    std::string region, std::string account, std::string role) {
  Config portal = chain.base;
  // The portal is called in the SSO region, which may differ from the region the config uses for
  // other services.
  portal.region = std::move(region);
  portal.credentials = nullptr;
  Clock& clock = portal.clock_ref();
  return std::make_shared<CachingProvider>(clock, [portal, cache_file, account, role](const Context& ctx)
                                                      -> Result<Credentials> {
    auto bytes = ReadFileLimited(cache_file, kMaxTokenFileBytes);
    if (!bytes) return Fail(Error::Wrap("failed to read cached SSO token file", bytes.error()));
    boost::json::value v;
    if (!ParseJson(*bytes, v) || !v.is_object()) {
      return Fail(Error(fmt::format("failed to read cached SSO token file, {}: invalid JSON", cache_file)));
    }
    const auto& o = v.get_object();
    auto text = [&](std::string_view k) {
      auto it = o.find(k);
      return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
    };
    std::string token = text("accessToken");
    auto expires = Time::ParseRFC3339(text("expiresAt"));
    // A token without a readable expiry is treated as expired, as is one expiring at this very
    // moment.
    if (token.empty() || !expires || *expires <= portal.clock_ref().Now()) {
      return Fail("the SSO session has expired or is invalid", ErrorKind::kUnauthorized);
    }
    auto role_creds = GetRoleCredentials(ctx, portal, token, account, role);
    if (!role_creds) return Fail(role_creds.error());
    return role_creds->credentials;
  });
}

std::shared_ptr<CredentialsProvider> ProcessCredentials(const Config& base, std::string command) {
  Clock& clock = base.clock_ref();
  return std::make_shared<CachingProvider>(clock, [command](const Context& ctx) -> Result<Credentials> {
    ProcessOptions opts;
    // Run through the shell, so the profile's command may contain arguments and quoting.
    opts.argv = {"sh", "-c", command};
    opts.max_output_bytes = 1 << 20;
    auto run = RunProcess(ctx, opts);
    if (!run) return Fail(Error::Wrap("error in credential_process", run.error()));
    if (auto err = run->ExitError()) return Fail(Error::Wrap("error in credential_process", *err));
    boost::json::value v;
    if (!ParseJson(run->stdout_data, v) || !v.is_object()) {
      return Fail("parse failed of process output: the output is not a JSON object");
    }
    const auto& o = v.get_object();
    int64_t version = 0;
    // Checked before the keys are read: a missing, non-integer or different version rejects the
    // output.
    if (auto it = o.find("Version"); it == o.end() || !JsonToInt(it->value(), version) || version != 1) {
      return Fail("invalid version of process output, expected 1");
    }
    auto text = [&](std::string_view k) {
      auto it = o.find(k);
      return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
    };
    Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("SessionToken"), {}, "ProcessProvider"};
    if (c.access_key_id.empty()) return Fail("missing AccessKeyId in process output");
    if (c.secret_access_key.empty()) return Fail("missing SecretAccessKey in process output");
    // Expiration is optional, but a value that is present and does not parse is an error, as the
    // cache could not tell when to run the command again.
    if (std::string exp = text("Expiration"); !exp.empty()) {
      auto t = Time::ParseRFC3339(exp);
      if (!t) return Fail(fmt::format("invalid Expiration in process output: {}", GoQuote(exp)));
      c.expires = *t;
    }
    return c;
  });
}

// Resolves one profile to a provider in two stages: first a source of base credentials, then, if
// the profile has a role_arn, a provider that assumes that role with them. With dev having a role
// and source_profile base, the call for dev recurses into base at depth 1 and wraps the result.
// Broken settings are errors at once; a mere lack of keys can become a FailingProvider.
Result<std::shared_ptr<CredentialsProvider>> ProfileCredentials(const ChainContext& chain, const std::string& name,
                                                                int depth) {
  // Depths 0 to 16 are allowed. Two profiles naming each other as source alternate until depth 17
  // and then fail here.
  if (depth > kMaxSourceProfileDepth) return Failf("infinite loop in credential configuration at profile {}", name);
  auto profile = FindProfile(chain.files, name);
  if (!profile) return Failf("failed to get shared config profile, {}", name);
  const Config& base = chain.base;
  Clock& clock = base.clock_ref();
  std::string role_arn = profile->Get("role_arn");
  std::string source_profile = profile->Get("source_profile");
  Credentials statics{profile->Get("aws_access_key_id"), profile->Get("aws_secret_access_key"),
                      profile->Get("aws_session_token"), {}, "SharedConfigCredentials"};

  std::shared_ptr<CredentialsProvider> source;
  // Comes before the static keys: with a role and a source profile, the profile's own keys are
  // used only when it names itself as the source.
  if (!role_arn.empty() && !source_profile.empty()) {
    // A profile that names itself would recurse without end, so its own keys are the source.
    // Without keys it takes the other branch and is stopped by the depth limit.
    if (source_profile == name && statics.HasKeys()) {
      source = std::make_shared<StaticProvider>(statics);
    } else {
      // Looked up beforehand so that the error names the missing source profile instead of giving
      // the general lookup failure.
      if (!FindProfile(chain.files, source_profile)) return Failf("source profile {} does not exist", source_profile);
      auto src = ProfileCredentials(chain, source_profile, depth + 1);
      if (!src) return Fail(src.error());
      source = *src;
    }
  } else if (statics.HasKeys()) {
    source = std::make_shared<StaticProvider>(statics);
  } else if (std::string cs = profile->Get("credential_source"); !cs.empty()) {
    if (cs != "Environment") {
      return Failf("credential source {} of profile {} needs the instance or container metadata service, which is not "
                   "used",
                   cs, name);
    }
    auto env = EnvCredentials(base.env);
    // The cast gives the conditional one common type, as the two providers are unrelated apart
    // from their base class.
    source = env ? std::static_pointer_cast<CredentialsProvider>(std::make_shared<StaticProvider>(*env))
                 : std::make_shared<FailingProvider>(
                       Error("failed to resolve credentials from source Environment: environment has no keys"));
  } else if (std::string token_file = profile->Get("web_identity_token_file"); !token_file.empty()) {
    // Returns directly because this source already assumes role_arn itself; going on to the code
    // below would assume it a second time.
    return WebIdentity(chain, token_file, role_arn, profile->Get("role_session_name"));
  } else if (!profile->Get("sso_session").empty() || !profile->Get("sso_start_url").empty() ||
             !profile->Get("sso_account_id").empty()) {
    std::string session = profile->Get("sso_session");
    std::string start_url = profile->Get("sso_start_url");
    std::string region = profile->Get("sso_region");
    // The cache file is named after the session if the profile has one, otherwise after the start
    // URL, so the key must change together with the section the settings come from.
    std::string cache_key = start_url;
    if (!session.empty()) {
      std::string section = "sso-session " + session;
      if (!chain.files.config.HasSection(section)) {
        return Failf("failed to get shared config profile, {}: sso-session {} not found", name, session);
      }
      // With a session, start URL and region come from its section and replace those in the
      // profile; account and role still come from the profile.
      start_url = chain.files.config.Get(section, "sso_start_url");
      region = chain.files.config.Get(section, "sso_region");
      cache_key = session;
    }
    std::string account = profile->Get("sso_account_id");
    std::string role = profile->Get("sso_role_name");
    if (start_url.empty() || region.empty() || account.empty() || role.empty()) {
      return Failf("profile {} is configured to use SSO but is missing required configuration: sso_region, "
                   "sso_start_url, sso_account_id, sso_role_name",
                   name);
    }
    source = SSOCredentials(chain, SSOCacheFile(chain.home, cache_key), region, account, role);
  } else if (std::string process = profile->Get("credential_process"); !process.empty()) {
    source = ProcessCredentials(base, process);
  } else {
    // Instance and container metadata would be next; they are not asked.
    source = std::make_shared<FailingProvider>(Error(fmt::format(
        "no credentials found for profile {} (instance and container metadata are not used)", name)));
  }
  // Without a role the base source is the answer. Past this point the source serves to sign the
  // AssumeRole call, whichever branch chose it.
  if (role_arn.empty()) return source;
  // Refused while loading, since there is no way here to ask for a code.
  if (!profile->Get("mfa_serial").empty()) {
    return Failf("profile {}: assume role with MFA enabled, but no token provider is available", name);
  }
  AssumeRoleInput input;
  input.role_arn = role_arn;
  input.role_session_name = profile->Get("role_session_name");
  if (input.role_session_name.empty()) input.role_session_name = DefaultSessionName(clock);
  input.external_id = profile->Get("external_id");
  // atoi gives 0 for text that is not a number, and the next line turns zero or less into an hour:
  // "900" stays 900, while "abc" and "-5" become 3600.
  if (std::string d = profile->Get("duration_seconds"); !d.empty()) input.duration_seconds = std::atoi(d.c_str());
  if (input.duration_seconds <= 0) input.duration_seconds = 3600;
  // A copy, so the source credentials are set for the role call and the shared base config stays
  // without them.
  Config sts = base;
  sts.credentials = source;
  return AssumeRoleCredentials(sts, input);
}

}  // namespace

Clock& Config::clock_ref() const { return clock ? *clock : SystemClock(); }

// Captures base and input by value, so the provider can refresh long after the caller's objects
// are gone. The clock is kept by reference and must outlive the provider.
std::shared_ptr<CredentialsProvider> AssumeRoleCredentials(const Config& base, const AssumeRoleInput& input) {
  return std::make_shared<CachingProvider>(base.clock_ref(),
                                           [base, input](const Context& ctx) { return AssumeRole(ctx, base, input); });
}

std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials creds) {
  return std::make_shared<StaticProvider>(std::move(creds));
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise. A variable set to
    // nothing gives an empty string, not nullopt.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string SSOCacheFile(const std::string& home, std::string_view cache_key) {
  // Hashing gives a file name of fixed form even for a start URL with slashes in it.
  return fmt::format("{}/.aws/sso/cache/{}.json", home, Sha1Hex(cache_key));
}

Result<Config> LoadConfig(const LoadOptions& options) {
  Config config;
  // An injected lookup replaces the process environment completely; names it lacks are not looked
  // up there.
  config.env = options.env ? options.env : ProcessEnv();
  config.engine = options.engine;
  config.clock = options.clock;
  const EnvLookup& env = config.env;

  std::string home = options.home;
  if (home.empty()) {
    if (auto h = HomeDir()) home = *h;
  }
  SharedFiles files;
  // Without shared files both stay empty, so no profile is found: a named one other than "default"
  // is then an error.
  if (!options.without_shared_files) {
    files.config_path = Env(env, "AWS_CONFIG_FILE");
    if (files.config_path.empty() && !home.empty()) files.config_path = home + "/.aws/config";
    files.credentials_path = Env(env, "AWS_SHARED_CREDENTIALS_FILE");
    if (files.credentials_path.empty() && !home.empty()) files.credentials_path = home + "/.aws/credentials";
    if (!files.config_path.empty()) {
      auto f = IniFile::Load(files.config_path, true);
      if (!f) return Fail(f.error());
      files.config = std::move(*f);
    }
    if (!files.credentials_path.empty()) {
      auto f = IniFile::Load(files.credentials_path, true);
      if (!f) return Fail(f.error());
      files.credentials = std::move(*f);
    }
  }

  std::string profile_name = options.profile;
  if (profile_name.empty()) profile_name = Env(env, "AWS_PROFILE");
  // Remembers that a profile was asked for, by option or AWS_PROFILE. This decides below whether
  // the profile or the environment keys come first.
  bool named = !profile_name.empty();
  std::optional<Profile> profile = FindProfile(files, named ? profile_name : "default");
  if (named && !profile) {
    // A missing "default" is no error: the rest of the chain still applies.
    if (profile_name != "default") return Failf("failed to get shared config profile, {}", profile_name);
    named = false;
  }

  // The first non-empty value wins: option, AWS_REGION, AWS_DEFAULT_REGION, then the profile.
  config.region = options.region;
  if (config.region.empty()) config.region = Env(env, "AWS_REGION");
  if (config.region.empty()) config.region = Env(env, "AWS_DEFAULT_REGION");
  if (config.region.empty() && profile) config.region = profile->Get("region");
  // An empty region is let through, so loading succeeds without one; ResolveEndpoint rejects it
  // when a call is made.
  if (!config.region.empty()) {
    if (auto ok = ValidateRegion(config.region); !ok) return Fail(ok.error());
  }

  // These must equal the env_suffix values of the service descriptors, the keys ResolveEndpoint
  // looks up. A new service needs its suffix here, or its override is ignored.
  for (std::string_view suffix : {"STS", "SSO", "SSO_OIDC", "EKS"}) {
    std::string v = Env(env, fmt::format("AWS_ENDPOINT_URL_{}", suffix));
    if (!v.empty()) config.service_endpoints[std::string(suffix)] = v;
  }
  config.endpoint_url = Env(env, "AWS_ENDPOINT_URL");
  if (config.endpoint_url.empty() && profile) config.endpoint_url = profile->Get("endpoint_url");

  // Credentials given by the caller end the search, so a profile with broken credential settings
  // causes no error here.
  if (options.credentials) {
    config.credentials = options.credentials;
    return config;
  }
  // Built after region and endpoints are final, since providers copy this config. Its credentials
  // are still unset at this point.
  ChainContext chain{files, config, home};
  // A profile asked for by name beats keys in the environment; the implicit default profile
  // further down ranks below both the environment keys and the web identity token file.
  if (named) {
    auto creds = ProfileCredentials(chain, profile_name, 0);
    if (!creds) return Fail(creds.error());
    config.credentials = *creds;
  } else if (auto env_creds = EnvCredentials(env)) {
    config.credentials = StaticCredentials(*env_creds);
  } else if (std::string token_file = Env(env, "AWS_WEB_IDENTITY_TOKEN_FILE"); !token_file.empty()) {
    config.credentials = WebIdentity(chain, token_file, Env(env, "AWS_ROLE_ARN"), Env(env, "AWS_ROLE_SESSION_NAME"));
  } else if (profile) {
    auto creds = ProfileCredentials(chain, "default", 0);
    if (!creds) return Fail(creds.error());
    config.credentials = *creds;
  } else {
    config.credentials = std::make_shared<FailingProvider>(
        Error("no credentials found: no environment keys and no profile (instance and container metadata are not used)"));
  }
  return config;
}

}  // namespace halcyra::cloud::aws
