// The default Azure credential: the environment's client secret, the Azure
// CLI, and (opted in) the managed identity endpoint, chained as
// azure_provider.h describes.
#include <ctime>
#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/aws/client.h"
#include "cloud/azure_arm.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "common/strings.h"
#include "kube/apimachinery/paths.h"
#include "kube/transport/url_parts.h"
#include "logger/logger.h"

namespace halcyra::cloud::azure {
namespace {

using namespace std::chrono_literals;

// What one source of the chain answers: a token, or an error that either
// hands over to the next source (`unavailable`) or ends the chain.
struct SourceAnswer {
  // When this is set, the chain takes it as success and reads neither of the other two fields.
  std::optional<AzureAccessToken> token;
  Error error;
  // Matters only without a token: true lets the chain go on to its next source, false makes
  // `error` the final result of the call.
  bool unavailable = false;
};

// These three builders keep the fields consistent, so a source never fills a SourceAnswer by hand.
// The choice between Unavailable and Failed is what steers the chain: "not set up here" against
// "set up, but refused".
SourceAnswer Unavailable(std::string message) { return {std::nullopt, Error(std::move(message)), true}; }
SourceAnswer Failed(Error error) { return {std::nullopt, std::move(error), false}; }
SourceAnswer Token(AzureAccessToken token) { return {std::move(token), Error(), false}; }

// One link of the chain. ChainedCredential calls Get while it holds its mutex, so a source needs
// no locking of its own, but a slow Get holds up other callers of the same credential.
class Source {
 public:
  // Virtual because the chain owns its sources as unique_ptr<Source> and destroys them through
  // this base.
  virtual ~Source() = default;
  virtual std::string_view name() const = 0;
  virtual SourceAnswer Get(const Context& ctx, const std::string& scope) = 0;
};

// An unset variable and one set to nothing both give "", so callers test for empty alone.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The resource of a ".default" scope ("https://management.core.windows.net/").
std::string ResourceOf(std::string_view scope) {
  if (scope.ends_with("/.default")) scope.remove_suffix(std::string_view("/.default").size());
  return std::string(scope);
}

// The tenant is pasted unescaped into the token URL's path, so characters such as "/", "?" or "%"
// must not get through: they would change which address is called. Letters are compared as ASCII
// ranges, independent of the locale.
bool ValidTenantID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "expires_in"/"expires_on" as a number or a decimal text.
std::optional<int64_t> Seconds(const boost::json::object& o, std::string_view key) {
  // A missing key and an unusable value both give nullopt; the caller decides whether another
  // field can stand in.
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  if (v.is_double()) return static_cast<int64_t>(v.get_double());
  if (v.is_string()) {
    std::string_view s = v.get_string();
    // Eighteen digits at most keeps std::stoll from throwing: 999999999999999999 still fits in
    // int64_t. Digits alone are accepted, so "3599" gives 3599, while "-5", "3599.0" and " 3599"
    // give nullopt.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoll(std::string(s));
  }
  return std::nullopt;
}

// The error of a token endpoint's answer: its "error" and the first line
// of "error_description", or the body's start.
std::string OAuthError(const std::string& body) {
  boost::json::value v;
  if (ParseJson(body, v) && v.is_object()) {
    std::string code = Text(v.get_object(), "error");
    std::string description = Text(v.get_object(), "error_description");
    // Cuts at the first CR or LF so the message stays on one line: error "invalid_client" with
    // description "bad secret\r\nTrace ID: 1" becomes "invalid_client: bad secret".
    if (size_t nl = description.find_first_of("\r\n"); nl != std::string::npos) description.resize(nl);
    if (!code.empty()) return description.empty() ? code : code + ": " + description;
  }
  // Reached when the body is not a JSON object or has no "error" text, such as a proxy's HTML
  // page. At most 200 bytes of it enter the message.
  std::string_view s = TrimSpace(body);
  return std::string(s.substr(0, 200));
}

// The client secret of AZURE_TENANT_ID, AZURE_CLIENT_ID and
// AZURE_CLIENT_SECRET at AZURE_AUTHORITY_HOST.
class EnvironmentSource : public Source {
 public:
  EnvironmentSource(std::string token_url, std::string client_id, std::string secret, const HttpSettings& http,
                    Clock& clock)
      : token_url_(std::move(token_url)), client_id_(std::move(client_id)), secret_(std::move(secret)),
        http_(http), clock_(clock) {}

  // Null with the reason when the variables do not make a credential.
  static std::unique_ptr<Source> Make(const HttpSettings& http, Clock& clock, std::string* why) {
    // The checks run in a fixed order and the first one that fails sets `*why`, so with nothing
    // set the reason names AZURE_TENANT_ID. `*why` is written on the paths that return null and
    // left untouched on success.
    std::string tenant = Env("AZURE_TENANT_ID"), client = Env("AZURE_CLIENT_ID");
    std::string secret = Env("AZURE_CLIENT_SECRET");
    if (tenant.empty()) {
      *why = "missing environment variable AZURE_TENANT_ID";
    } else if (client.empty()) {
      *why = "missing environment variable AZURE_CLIENT_ID";
    } else if (secret.empty()) {
      *why = "missing environment variable AZURE_CLIENT_SECRET";
    } else if (!ValidTenantID(tenant)) {
      *why = fmt::format("invalid tenant ID {}: only letters, digits, \"-\" and \".\" are allowed",
                         aws::GoQuote(tenant));
    } else {
      std::string host = Env("AZURE_AUTHORITY_HOST");
      if (host.empty()) host = "https://login.microsoftonline.com/";
      // The host is checked before the tenant is appended, so a bad setting shows up when the
      // chain is built and not at the first token request.
      auto parts = kube::SplitUrl(host);
      // The secret goes to this address: never over plain HTTP.
      if (!parts || parts->scheme != "https" || parts->host.empty()) {
        *why = fmt::format("invalid AZURE_AUTHORITY_HOST {}: an https address is required", aws::GoQuote(host));
        return nullptr;
      }
      while (host.ends_with('/')) host.pop_back();
      return std::make_unique<EnvironmentSource>(host + "/" + tenant + "/oauth2/v2.0/token", client, secret, http,
                                                 clock);
    }
    return nullptr;
  }

  std::string_view name() const override { return "EnvironmentCredential"; }

  SourceAnswer Get(const Context& ctx, const std::string& scope) override {
    // The secret travels in the POST body, which keeps it out of the URL; token_url_ is quoted in
    // error messages below.
    std::string form = kube::EncodeQuery({{"client_id", client_id_},
                                          {"client_secret", secret_},
                                          {"grant_type", "client_credentials"},
                                          {"scope", scope}});
    auto answer = Send(ctx, http_, "POST", token_url_,
                       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}}, form);
    // Every failure in this method goes through here and so ends the chain, a network error
    // included. Once the three variables form a credential, the Azure CLI is not tried as a
    // fallback.
    auto failed = [&](const std::string& why) {
      return Failed(Error(fmt::format("ClientSecretCredential authentication failed: {}", why),
                          ErrorKind::kUnauthorized));
    };
    if (!answer) return failed(answer.error().message());
    if (answer->status != 200) {
      return failed(fmt::format("POST {}: RESPONSE {}: {}", token_url_, answer->status, OAuthError(answer->body)));
    }
    boost::json::value v;
    if (!ParseJson(answer->body, v) || !v.is_object()) return failed("the token answer is not a JSON object");
    std::string token = Text(v.get_object(), "access_token");
    auto expires_in = Seconds(v.get_object(), "expires_in");
    if (token.empty()) return failed("the token answer holds no access_token");
    // The chain's cache needs an expiry to compare with, so a token without a readable one is
    // refused.
    if (!expires_in) return failed("the token answer holds no expires_in");
    // The answer gives a lifetime, the cache needs a moment: an expires_in of 3599 becomes the
    // clock's present time plus 59 minutes 59 seconds.
    return Token({token, clock_.Now().Add(std::chrono::seconds(*expires_in))});
  }

 private:
  std::string token_url_, client_id_, secret_;
  HttpSettings http_;
  // Held by reference: the clock must outlive this source and thus the credential that owns it.
  Clock& clock_;
};

// `az account get-access-token`, standard input from /dev/null.
class AzureCliSource : public Source {
 public:
  explicit AzureCliSource(std::string command) : command_(std::move(command)) {}
  std::string_view name() const override { return "AzureCLICredential"; }

  SourceAnswer Get(const Context& ctx, const std::string& scope) override {
    ProcessOptions run;
    // The CLI is asked for a resource, not a scope, hence ResourceOf. The arguments are separate
    // elements, so the resource needs no quoting.
    run.argv = {command_, "account", "get-access-token", "--output", "json", "--resource", ResourceOf(scope)};
    // Caps the captured output at 1 MiB; the expected answer is one small JSON object.
    run.max_output_bytes = 1 << 20;
    // `ctx` stays at hand beside `bounded` so that the check below can tell the caller's
    // cancellation from this ten-second limit.
    Context bounded = Context::WithTimeout(ctx, 10s);
    auto result = RunProcess(bounded, run);
    if (!result) {
      // Asks the caller's context, not `bounded`. If the caller gave up, trying further sources is
      // pointless and the chain ends; if only the ten seconds ran out, the CLI counts as
      // unavailable and the next source gets its turn.
      if (ctx.Done()) return Failed(result.error());
      if (result.error().message().starts_with("exec: ")) return Unavailable("Azure CLI not found on path");
      return Unavailable(result.error().message());
    }
    // A non-zero exit, as when nobody is signed in, hands over to the next source. The reason is
    // the first line of standard error, or the exit error when that is blank.
    if (!result->Success()) {
      std::string why(TrimSpace(result->stderr_data));
      if (size_t nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
      if (why.empty()) why = result->ExitError() ? result->ExitError()->message() : "az failed";
      return Unavailable(why);
    }
    boost::json::value v;
    // From here on `az` has reported success, so output that cannot be used is a failure that ends
    // the chain, not a sign that the CLI is absent.
    auto bad = [&](std::string_view why) {
      return Failed(Error(fmt::format("AzureCLICredential: unexpected output of az account get-access-token: {}", why),
                          ErrorKind::kUnauthorized));
    };
    if (!ParseJson(result->stdout_data, v) || !v.is_object()) return bad("not a JSON object");
    const auto& o = v.get_object();
    std::string token = Text(o, "accessToken");
    if (token.empty()) return bad("no accessToken");
    // Preferred over expiresOn because Unix seconds carry no time zone; the local text is parsed
    // when this field is missing or unreadable.
    if (auto on = Seconds(o, "expires_on")) return Token({token, Time::FromUnix(*on)});
    auto local = ParseLocal(Text(o, "expiresOn"));
    if (!local) return bad("no expires_on or expiresOn");
    return Token({token, *local});
  }

 private:
  // "2006-01-02 15:04:05.999999" in the local time zone, as older CLIs
  // write expiresOn.
  static std::optional<Time> ParseLocal(const std::string& text) {
    std::tm tm{};
    // Drops the fraction: "2024-05-01 12:00:00.123456" is read as its first 19 characters,
    // "2024-05-01 12:00:00". The length test comes first, so shorter text, an absent field
    // included, gives nullopt.
    if (text.size() < 19 || !strptime(text.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return std::nullopt;
    // A negative value makes mktime work out whether daylight saving time applies on that date.
    // Left at 0 from the initialisation, summer times would be read as standard time and usually
    // come out an hour off.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == -1) return std::nullopt;
    return Time::FromUnix(static_cast<int64_t>(t));
  }

  std::string command_;
};

// The managed identity token endpoint (the instance metadata service).
class ManagedIdentitySource : public Source {
 public:
  ManagedIdentitySource(std::string endpoint, const HttpSettings& http, Clock& clock)
      : endpoint_(std::move(endpoint)), http_(http), clock_(clock) {}
  std::string_view name() const override { return "ManagedIdentityCredential"; }

  SourceAnswer Get(const Context& ctx, const std::string& scope) override {
    // EncodeQuery escapes the resource, which itself holds ":" and "/".
    std::string url = endpoint_ + "?" + kube::EncodeQuery({{"api-version", "2018-02-01"}, {"resource", ResourceOf(scope)}});
    std::string client = Env("AZURE_CLIENT_ID");
    // Names which identity is wanted when the machine has several. The variable is read anew on
    // each fetch, and it is the same one the environment source uses. The query already has
    // parameters, hence the "&".
    if (!client.empty()) url += "&client_id=" + kube::QueryEscape(client);
    // The metadata service refuses requests without the "Metadata: true" header. Five seconds
    // bounds the wait on a machine where nothing answers at that address.
    auto answer = Send(Context::WithTimeout(ctx, 5s), http_, "GET", url, {{"Metadata", "true"}});
    if (!answer) {
      // The same split as in AzureCliSource: the caller's cancellation ends the chain, while an
      // endpoint that cannot be reached hands over.
      if (ctx.Done()) return Failed(answer.error());
      return Unavailable("no managed identity endpoint: " + answer.error().message());
    }
    // These two statuses are read as "no identity here" and hand over. Other statuses than 200
    // come from an endpoint that is present but failing, and end the chain below.
    if (answer->status == 400 || answer->status == 404) {
      return Unavailable(fmt::format("no managed identity: RESPONSE {}: {}", answer->status, OAuthError(answer->body)));
    }
    auto failed = [&](const std::string& why) {
      return Failed(Error(fmt::format("ManagedIdentityCredential authentication failed: {}", why),
                          ErrorKind::kUnauthorized));
    };
    if (answer->status != 200) return failed(fmt::format("RESPONSE {}: {}", answer->status, OAuthError(answer->body)));
    boost::json::value v;
    if (!ParseJson(answer->body, v) || !v.is_object()) return failed("the token answer is not a JSON object");
    std::string token = Text(v.get_object(), "access_token");
    if (token.empty()) return failed("the token answer holds no access_token");
    // The absolute time wins; expires_in is counted from the local clock and serves as the
    // fallback.
    if (auto on = Seconds(v.get_object(), "expires_on")) return Token({token, Time::FromUnix(*on)});
    if (auto in = Seconds(v.get_object(), "expires_in")) return Token({token, clock_.Now().Add(std::chrono::seconds(*in))});
    return failed("the token answer holds no expiry");
  }

 private:
  std::string endpoint_;
  HttpSettings http_;
  Clock& clock_;
};

// A source whose making failed: always hands over, with the reason.
class UnmadeSource : public Source {
 public:
  UnmadeSource(std::string_view name, std::string why) : name_(name), why_(std::move(why)) {}
  std::string_view name() const override { return name_; }
  SourceAnswer Get(const Context&, const std::string&) override { return Unavailable(why_); }

 private:
  std::string name_, why_;
};

// Walks the sources in order and remembers both the tokens, per scope, and the source that first
// gave one. That choice holds for the life of the object and for all scopes; to choose again, a
// new credential must be built, as AzureProvider::Login does.
class ChainedCredential : public AzureTokenCredential {
 public:
  ChainedCredential(std::vector<std::unique_ptr<Source>> sources, Clock& clock)
      : sources_(std::move(sources)), clock_(clock) {}

  Result<AzureAccessToken> GetToken(const Context& ctx, const std::string& scope) override {
    // One fetch at a time: parallel first uses make one `az` run, not many.
    std::lock_guard lock(mu_);
    // With a token expiring at 12:00, a call at 11:54 gets the cached one (11:59 < 12:00), while a
    // call at 11:55 fetches anew (12:00 < 12:00 is false).
    if (auto it = tokens_.find(scope); it != tokens_.end() && clock_.Now().Add(5min) < it->second.expiresOn) {
      return it->second;
    }
    std::vector<std::string> reasons;
    for (size_t i = 0; i < sources_.size(); ++i) {
      // After a first success the other sources are skipped, so the identity cannot change between
      // calls. If the chosen source is later unavailable, the call fails and the choice stays.
      if (chosen_ && *chosen_ != i) continue;
      SourceAnswer answer = sources_[i]->Get(ctx, scope);
      if (answer.token) {
        chosen_ = i;
        // Replaces the scope's earlier token. Failures are not stored, so the next call asks
        // again.
        tokens_[scope] = *answer.token;
        return *answer.token;
      }
      // Reasons collected from earlier sources are dropped here: the caller sees just the error of
      // the source that was set up and failed.
      if (!answer.unavailable) return Fail(answer.error);
      reasons.push_back(fmt::format("{}: {}", sources_[i]->name(), answer.error.message()));
    }
    return Fail(Error(fmt::format("DefaultAzureCredential: failed to acquire a token; attempted credentials: {}",
                                  fmt::join(reasons, "; ")),
                      ErrorKind::kUnauthorized));
  }

 private:
  // Order is priority. The list does not change after construction, which keeps the index in
  // chosen_ valid.
  std::vector<std::unique_ptr<Source>> sources_;
  Clock& clock_;
  std::mutex mu_;  // guards tokens_ and chosen_, held over a fetch
  std::map<std::string, AzureAccessToken> tokens_;
  std::optional<size_t> chosen_;
};

}  // namespace

// Builds the chain without fetching a token: it reads the environment and checks settings, so a
// wrong secret or a missing `az` shows up at the first GetToken. The clock, given or default, is
// kept by reference.
Result<std::shared_ptr<AzureTokenCredential>> NewDefaultCredential(const CredentialOptions& options) {
  Clock& clock = options.clock ? *options.clock : SystemClock();
  std::vector<std::unique_ptr<Source>> sources;
  std::string why;
  if (auto env = EnvironmentSource::Make(options.http, clock, &why)) {
    sources.push_back(std::move(env));
  } else {
    // Keeps the place and the reason, so the final "attempted credentials" message also explains
    // why this source was passed over.
    sources.push_back(std::make_unique<UnmadeSource>("EnvironmentCredential", why));
  }
  if (options.az_command.empty()) {
    sources.push_back(std::make_unique<UnmadeSource>("AzureCLICredential", "no az command"));
  } else {
    // A non-empty command is enough here; whether it can be run is found out in Get.
    sources.push_back(std::make_unique<AzureCliSource>(options.az_command));
  }
  if (options.managed_identity) {
    std::string endpoint = options.managed_identity_endpoint.empty()
                               ? "http://169.254.169.254/metadata/identity/oauth2/token"
                               : options.managed_identity_endpoint;
    sources.push_back(std::make_unique<ManagedIdentitySource>(endpoint, options.http, clock));
  }
  bool any = false;
  // Fails early when the chain holds nothing but placeholders. That takes missing or invalid
  // environment variables, an empty az_command and managed identity off together; `why` then holds
  // the environment's reason, since a made environment source would have set `any`.
  for (const auto& s : sources) any = any || dynamic_cast<UnmadeSource*>(s.get()) == nullptr;
  if (!any) return Failf("no credential source could be made: {}", why);
  return std::make_shared<ChainedCredential>(std::move(sources), clock);
}

}  // namespace halcyra::cloud::azure
