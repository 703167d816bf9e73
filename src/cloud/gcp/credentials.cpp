/*
 * Finds Google credentials and turns them into access tokens that are cached until shortly before
 * they expire. FindDefaultCredentials tries the chosen key file, then the well-known file, then
 * the metadata server if the settings allow it, and returns a matching TokenSource. Callers use
 * Token, which answers from the cache or calls the source's Fetch under a lock. Fetch sends its
 * request through PostForm or directly through Send, and ReadTokenAnswer turns the answer into a
 * token with an expiry.
 */
#include "cloud/gcp/credentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/gcp/client.h"
#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/home.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "common/strings.h"
#include "kube/apimachinery/paths.h"
#include "kube/transport/url_parts.h"

namespace halcyra::cloud::gcp {
namespace {

namespace json = boost::json;

// 1 MiB, applied to the chosen key file and the well-known file alike.
constexpr size_t kMaxKeyFileBytes = size_t{1} << 20;
// The lifetime claimed in the signed JWT. How long the access token itself lasts comes from the
// server's expires_in.
constexpr auto kTokenLifetime = std::chrono::hours(1);
constexpr int64_t kRefreshMarginSeconds = 60;

// A missing key and a value of another type both give "", so ParseKeyFile reports {"client_email":
// 5} as a missing client_email.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Quotes as a JSON string, so quotes and line breaks in a server's or a file's text are escaped
// and cannot break up the error message.
std::string Quoted(std::string_view s) {
  json::string js(s);
  return json::serialize(json::value(js));
}

// Lets unique_ptr release the key through OpenSSL on every return path.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

Result<PKey> LoadPrivateKey(std::string_view pem) {
  // The BIO reads straight from `pem` without copying it, so the text must stay alive until the
  // key has been read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail("private_key is not a PEM RSA key", ErrorKind::kInvalid);
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The JWT header names RS256, which needs an RSA key; an EC key parses as PEM but is refused
  // here.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return Fail("private_key is not a PEM RSA key", ErrorKind::kInvalid);
  }
  return key;
}

// A token address a key may send its grant to: https, or plain http to a
// loopback address (a local token server).
std::string HttpStatusLine(int status) {
  static const std::pair<int, std::string_view> kTexts[] = {
      {400, "Bad Request"}, {401, "Unauthorized"},          {403, "Forbidden"},   {404, "Not Found"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  // Statuses outside the table give the bare number: 503 becomes "503 Service Unavailable", 418
  // just "418".
  for (const auto& [code, text] : kTexts) {
    if (code == status) return fmt::format("{} {}", code, text);
  }
  return std::to_string(status);
}

// The token endpoint's answer: {"access_token", "expires_in"} or an OAuth
// error.
Result<AccessToken> ReadTokenAnswer(const kube::HttpResponse& resp, const Time& now) {
  json::value v;
  // Guards each get_object() below: a non-empty `code` or `token` can only come from a parsed
  // object.
  bool parsed = ParseJson(resp.body, v) && v.is_object();
  if (resp.status < 200 || resp.status > 299) {
    std::string code = parsed ? Text(v.get_object(), "error") : "";
    // OAuth token endpoints answer 400, not just 401, when a grant is invalid or revoked, so both
    // count as unauthorized.
    ErrorKind kind = resp.status == 400 || resp.status == 401 ? ErrorKind::kUnauthorized : ErrorKind::kUnknown;
    if (!code.empty()) {
      // With error "invalid_grant" and description "Token revoked" the text is: oauth2:
      // "invalid_grant" "Token revoked".
      std::string text = fmt::format("oauth2: {}", Quoted(code));
      if (std::string desc = Text(v.get_object(), "error_description"); !desc.empty()) {
        text += " " + Quoted(desc);
      }
      return Fail(text, kind);
    }
    return Fail(fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", HttpStatusLine(resp.status), resp.body),
                kind);
  }
  std::string token = parsed ? Text(v.get_object(), "access_token") : "";
  // A 2xx answer that is not a JSON object ends here too, since `token` is then empty.
  if (token.empty()) return Fail("oauth2: server response missing access_token");
  AccessToken out;
  out.value = std::move(token);
  int64_t expires_in = 0;
  if (const json::value* e = v.get_object().if_contains("expires_in"); e && e->is_number()) {
    // A fraction is cut off, so 3599.5 counts as 3599; to_number would throw on it because the
    // conversion is not exact.
    expires_in = e->is_double() ? static_cast<int64_t>(e->get_double()) : e->to_number<int64_t>();
  }
  // Relative seconds become an absolute time: received at 1000 with expires_in 3599, the token
  // expires at 4599. Without a positive value the expiry keeps its default.
  if (expires_in > 0) out.expiry = Time::FromUnix(now.Unix() + expires_in);
  return out;
}

Result<AccessToken> PostForm(const Context& ctx, const CredentialsSettings& settings, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& form) {
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body += '&';
    // Both sides are escaped, so an "&" or "=" inside a secret is not taken for a separator.
    body += kube::QueryEscape(k) + "=" + kube::QueryEscape(v);
  }
  // Needed even though ParseKeyFile checks token_uri: an authorized user's key may have none, and
  // the address then comes from the settings.
  if (auto ok = CheckCredentialAddress(url); !ok) return Fail(ok.error());
  kube::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(body);
  auto resp = Send(ctx, settings.engine, std::move(req));
  if (!resp) return Fail(resp.error());
  Clock& clock = settings.clock ? *settings.clock : SystemClock();
  // The clock is read after the answer has arrived, so the token's lifetime counts from its
  // receipt.
  return ReadTokenAnswer(*resp, clock.Now());
}

class ServiceAccountSource : public TokenSource {
 public:
  ServiceAccountSource(KeyFile key, CredentialsSettings settings) : key_(std::move(key)), settings_(settings) {}

 protected:
  Result<AccessToken> Fetch(const Context& ctx) override {
    Clock& clock = settings_.clock ? *settings_.clock : SystemClock();
    // A new assertion is signed for each fetch, since it carries its own issue and expiry times.
    // Its audience is the same token_uri the form is posted to, which ParseKeyFile has filled in
    // for service accounts.
    auto jwt = SignServiceAccountJWT(key_, kCloudPlatformScope, key_.token_uri, clock.Now());
    if (!jwt) return Fail(jwt.error());
    return PostForm(ctx, settings_, key_.token_uri,
                    {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *jwt}});
  }

 private:
  KeyFile key_;
  CredentialsSettings settings_;
};

class AuthorizedUserSource : public TokenSource {
 public:
  AuthorizedUserSource(KeyFile key, CredentialsSettings settings) : key_(std::move(key)), settings_(settings) {}

 protected:
  Result<AccessToken> Fetch(const Context& ctx) override {
    // ParseKeyFile leaves token_uri empty for this key type when the file has none, which is what
    // lets the configured address apply.
    const std::string& url = key_.token_uri.empty() ? settings_.token_url : key_.token_uri;
    return PostForm(ctx, settings_, url,
                    {{"client_id", key_.client_id},
                     {"client_secret", key_.client_secret},
                     {"grant_type", "refresh_token"},
                     {"refresh_token", key_.refresh_token}});
  }

 private:
  KeyFile key_;
  CredentialsSettings settings_;
};

class MetadataSource : public TokenSource {
 public:
  explicit MetadataSource(CredentialsSettings settings) : settings_(settings) {}

 protected:
  // This request carries no credential, so it goes through Send without the address check in
  // PostForm; metadata_url can therefore be plain http on any host.
  Result<AccessToken> Fetch(const Context& ctx) override {
    kube::HttpRequest req;
    req.url = settings_.metadata_url + "/computeMetadata/v1/instance/service-accounts/default/token";
    // Google's metadata server refuses requests without this header.
    req.headers.Add("Metadata-Flavor", "Google");
    auto resp = Send(ctx, settings_.engine, std::move(req));
    if (!resp) return Fail(resp.error());
    Clock& clock = settings_.clock ? *settings_.clock : SystemClock();
    // The metadata server answers with the same access_token and expires_in keys as the token
    // endpoint, so one reader serves both.
    return ReadTokenAnswer(*resp, clock.Now());
  }

 private:
  CredentialsSettings settings_;
};

// Two branches are enough because ParseKeyFile rejects every type but these two.
std::shared_ptr<TokenSource> SourceFor(KeyFile key, const CredentialsSettings& settings) {
  if (key.type == KeyType::kServiceAccount) return std::make_shared<ServiceAccountSource>(std::move(key), settings);
  return std::make_shared<AuthorizedUserSource>(std::move(key), settings);
}

std::string WellKnownFile() {
  const char* dir = std::getenv("CLOUDSDK_CONFIG");
  // An empty CLOUDSDK_CONFIG counts as unset.
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/application_default_credentials.json";
  auto home = HomeDir();
  // Without a home directory the path is relative to the current directory.
  return (home ? *home : std::string(".")) + "/.config/gcloud/application_default_credentials.json";
}

}  // namespace

bool CarriesCredentialsSafely(std::string_view url) {
  auto parts = kube::SplitUrl(url);
  if (!parts || parts->host.empty()) return false;
  if (parts->scheme == "https") return true;
  if (parts->scheme != "http") return false;
  std::string host = ToLower(parts->host);
  // The whole host is compared: a longer name that begins with "localhost" fails, and so does
  // another loopback address such as 127.0.0.2. The IPv6 form is matched without brackets.
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

Status CheckCredentialAddress(std::string_view url) {
  if (CarriesCredentialsSafely(url)) return {};
  return Fail(fmt::format("refusing to send credentials to {}: an https address is required (plain http only to "
                          "127.0.0.1, ::1 or localhost)",
                          Quoted(std::string(url))),
              ErrorKind::kInvalid);
}

Result<KeyFile> ParseKeyFile(std::string_view text) {
  json::value v;
  std::string parse_error;
  if (!ParseJson(text, v, &parse_error)) return Fail(parse_error, ErrorKind::kInvalid);
  if (!v.is_object()) return Fail("credentials file is not a JSON object", ErrorKind::kInvalid);
  const json::object& o = v.get_object();
  KeyFile key;
  std::string type = Text(o, "type");
  auto missing = [](std::string_view field) {
    return Fail(fmt::format("missing {}", field), ErrorKind::kInvalid);
  };
  // Read before the type is known because both kinds of key may carry it.
  key.token_uri = Text(o, "token_uri");
  if (type == "service_account") {
    key.type = KeyType::kServiceAccount;
    key.client_email = Text(o, "client_email");
    key.private_key = Text(o, "private_key");
    key.private_key_id = Text(o, "private_key_id");
    if (key.client_email.empty()) return missing("client_email");
    if (key.private_key.empty()) return missing("private_key");
    // Loads the key once just to report a bad one when the file is read rather than at the first
    // token. The result is dropped; SignServiceAccountJWT loads it again from the text.
    if (auto pkey = LoadPrivateKey(key.private_key); !pkey) return Fail(pkey.error());
    // Filled in because the address also serves as the JWT's audience. For an authorized user it
    // stays empty, so that the settings decide.
    if (key.token_uri.empty()) key.token_uri = std::string(kDefaultTokenURL);
  } else if (type == "authorized_user") {
    key.type = KeyType::kAuthorizedUser;
    key.client_id = Text(o, "client_id");
    key.client_secret = Text(o, "client_secret");
    key.refresh_token = Text(o, "refresh_token");
    if (key.client_id.empty()) return missing("client_id");
    if (key.client_secret.empty()) return missing("client_secret");
    if (key.refresh_token.empty()) return missing("refresh_token");
  } else {
    return Fail(fmt::format("unknown credential type: {}", Quoted(type)), ErrorKind::kInvalid);
  }
  // Applies to both types; an empty address is possible only for an authorized user and is checked
  // in PostForm once chosen.
  if (!key.token_uri.empty() && !CarriesCredentialsSafely(key.token_uri)) {
    return Fail(fmt::format("token_uri {} is not an https address", Quoted(key.token_uri)), ErrorKind::kInvalid);
  }
  return key;
}

Result<KeyFile> ReadKeyFile(const std::string& path) {
  auto text = ReadFileLimited(path, kMaxKeyFileBytes);
  // The error passes through with its kind, so a caller can still tell a missing file from an
  // unreadable one.
  if (!text) return Fail(text.error());
  return ParseKeyFile(*text);
}

// ChosenKeyFile looks here before the process environment, so a path set this way wins over an
// inherited one.
void UseKeyFile(const std::string& path) { SetChildVariable(std::string(kCredentialsVariable), path); }

std::string ChosenKeyFile() {
  // A value that is set but empty is returned as well and hides the environment;
  // FindDefaultCredentials then moves on to the well-known file.
  if (auto chosen = ChildVariable(kCredentialsVariable)) return *chosen;
  const char* env = std::getenv(std::string(kCredentialsVariable).c_str());
  return env ? std::string(env) : std::string();
}

// Returns header.claims.signature, each part in unpadded URL-safe base64 as the JWT format
// requires. `now` is a parameter, so the caller's clock decides both times.
Result<std::string> SignServiceAccountJWT(const KeyFile& key, std::string_view scope, std::string_view audience,
                                          const Time& now) {
  auto pkey = LoadPrivateKey(key.private_key);
  if (!pkey) return Fail(pkey.error());
  JsonWriter header(JsonMode::kChannel);
  header.BeginObject();
  header.Key("alg");
  header.String("RS256");
  header.Key("typ");
  header.String("JWT");
  // Without a key ID the header leaves "kid" out instead of sending an empty one.
  if (!key.private_key_id.empty()) {
    header.Key("kid");
    header.String(key.private_key_id);
  }
  header.EndObject();
  // Read once so that both claims agree: with iat 1000, exp is 1000 + 3600 = 4600.
  const int64_t iat = now.Unix();
  JsonWriter claims(JsonMode::kChannel);
  claims.BeginObject();
  claims.Key("iss");
  claims.String(key.client_email);
  claims.Key("scope");
  claims.String(scope);
  claims.Key("aud");
  claims.String(audience);
  claims.Key("exp");
  claims.Int(iat + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count());
  claims.Key("iat");
  claims.Int(iat);
  claims.EndObject();
  // The signature covers exactly these bytes, so the same string is signed and returned; building
  // the JSON again for the result could break the match.
  std::string signing_input = EncodeBase64(header.str(), Base64Alphabet::kUrl, Base64Padding::kRaw) + "." +
                              EncodeBase64(claims.str(), Base64Alphabet::kUrl, Base64Padding::kRaw);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t sig_len = 0;
  auto sign_error = [] { return Fail("failed to sign JWT: the RSA signature failed"); };
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey->get()) != 1) return sign_error();
  const auto* data = reinterpret_cast<const unsigned char*>(signing_input.data());
  // With a null buffer this call just reports the space a signature may need, 256 bytes for a
  // 2048-bit key; the second call signs.
  if (EVP_DigestSign(md.get(), nullptr, &sig_len, data, signing_input.size()) != 1) return sign_error();
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len, data, signing_input.size()) !=
      1) {
    return sign_error();
  }
  // The second call sets sig_len to the bytes written. Any spare zero bytes must go before
  // encoding, or they would become part of the signature.
  sig.resize(sig_len);
  return signing_input + "." + EncodeBase64(sig, Base64Alphabet::kUrl, Base64Padding::kRaw);
}

Result<std::string> TokenSource::Token(const Context& ctx) {
  // Held during Fetch as well, so threads that arrive together wait for one request and then share
  // its token. A slow fetch therefore holds up every caller of this source.
  std::lock_guard lock(mu_);
  Clock& clock = clock_ ? *clock_ : SystemClock();
  // With expiry 1000, a call at 939 has 61 seconds left and reuses the token; at 940 it has 60 and
  // fetches a new one. A zero expiry means the token is reused for as long as the source lives.
  if (token_ && (token_->expiry.IsZero() || token_->expiry.Unix() - clock.Now().Unix() > kRefreshMarginSeconds)) {
    return token_->value;
  }
  auto fetched = Fetch(ctx);
  // A failure is not cached: `token_` stays as it was and the next call tries again. The old token
  // is not handed out instead, even if it has a few seconds left.
  if (!fetched) return Fail(fetched.error());
  token_ = std::move(*fetched);
  return token_->value;
}

Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(const CredentialsSettings& settings) {
  // Sets the clock before the source is handed out, so Token compares expiries on the same clock
  // that Fetch used to compute them. Null means the system clock in both places.
  auto with_clock = [&](std::shared_ptr<TokenSource> source) {
    source->clock_ = settings.clock;
    return source;
  };
  // A chosen file settles the matter: if it cannot be read or parsed, the error is returned and no
  // other place is tried.
  if (std::string chosen = ChosenKeyFile(); !chosen.empty()) {
    auto key = ReadKeyFile(chosen);
    if (!key) {
      return Fail(Error::Wrap(
          "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable", key.error()));
    }
    return with_clock(SourceFor(std::move(*key), settings));
  }
  std::string well_known = WellKnownFile();
  auto text = ReadFileLimited(well_known, kMaxKeyFileBytes);
  if (text) {
    auto key = ParseKeyFile(*text);
    if (!key) {
      return Fail(Error::Wrap(fmt::format("google: error getting credentials using well-known file ({})", well_known),
                              key.error()));
    }
    return with_clock(SourceFor(std::move(*key), settings));
  }
  // Only a file that does not exist lets the search go on. One that is there but unreadable stops
  // it, so the user sees the problem instead of being signed in as another identity.
  if (text.error().kind() != ErrorKind::kNotFound) {
    return Fail(Error::Wrap(fmt::format("google: error getting credentials using well-known file ({})", well_known),
                            text.error()));
  }
  // The server is not contacted here; if it cannot be reached, the first call to Token fails.
  if (settings.use_metadata_server) return with_clock(std::make_shared<MetadataSource>(settings));
  return Fail(std::string(kNoDefaultCredentials), ErrorKind::kUnauthorized);
}

}  // namespace halcyra::cloud::gcp
