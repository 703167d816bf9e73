// Google application default credentials, as the Google client libraries
// find them, and the OAuth access tokens they give.
//
// Where the credentials come from, in this order:
//   1. the key file chosen in this process (UseKeyFile; the child variable
//      GOOGLE_APPLICATION_CREDENTIALS of common/process.h), else the
//      environment variable GOOGLE_APPLICATION_CREDENTIALS;
//   2. the file `gcloud auth application-default login` writes:
//      $CLOUDSDK_CONFIG/application_default_credentials.json, else
//      $HOME/.config/gcloud/application_default_credentials.json;
//   3. the metadata server, only when the settings opt in.
// A key file is a service-account key (its RS256-signed JWT is traded at the
// key's token_uri) or an authorized-user file (its refresh token is traded
// at its token_uri, else the settings' token address).
//
// Pure functions, and a TokenSource that is thread-safe. Blocking calls
// (the token exchange): call from worker threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace halcyra::kube {
class CurlEngine;
}

namespace halcyra::cloud::gcp {

inline constexpr std::string_view kCredentialsVariable = "GOOGLE_APPLICATION_CREDENTIALS";
inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kDefaultTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kDefaultMetadataURL = "http://metadata.google.internal";
inline constexpr std::string_view kNoDefaultCredentials =
    "google: could not find default credentials. See "
    "https://cloud.google.com/docs/authentication/external/set-up-adc for more information";

struct CredentialsSettings {
  // Where an authorized-user file without a token_uri refreshes.
  std::string token_url = std::string(kDefaultTokenURL);
  // Whether the metadata server is asked when no file is found.
  bool use_metadata_server = false;
  std::string metadata_url = std::string(kDefaultMetadataURL);
  kube::CurlEngine* engine = nullptr;  // null: the process's engine
  Clock* clock = nullptr;              // null: SystemClock()
};

enum class KeyType { kServiceAccount, kAuthorizedUser };

// One key file's fields that the token exchange needs.
struct KeyFile {
  KeyType type = KeyType::kServiceAccount;
  // Service account.
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri;
  // Authorized user.
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

// Whether a bearer token, a signed assertion or a refresh token may be sent
// to `url`: https, or plain http to a loopback host (127.0.0.1, ::1,
// localhost) only.
bool CarriesCredentialsSafely(std::string_view url);
// The same as an error (kInvalid): `refusing to send credentials to "URL":
// an https address is required (plain http only to 127.0.0.1, ::1 or
// localhost)`. The token exchange and every call with a bearer token check
// their address with it before they send anything.
Status CheckCredentialAddress(std::string_view url);

// Parses a key file's JSON. Errors (kInvalid): the JSON decoder's text,
// "credentials file is not a JSON object", `unknown credential type: "X"`
// (also for a missing type), "missing client_email", "missing private_key",
// "private_key is not a PEM RSA key", "missing client_id", "missing
// client_secret", "missing refresh_token", and for a token_uri that is not
// https (plain http only to a loopback address)
// `token_uri "X" is not an https address`.
Result<KeyFile> ParseKeyFile(std::string_view json);
// Reads and parses `path`. Errors: "open PATH: <reason>" and ParseKeyFile's.
Result<KeyFile> ReadKeyFile(const std::string& path);

// Makes `path` the key file of every later credential look-up of this
// process and of every child it starts (GOOGLE_APPLICATION_CREDENTIALS in
// their environment). Thread-safe.
void UseKeyFile(const std::string& path);
// The key file chosen by UseKeyFile, else GOOGLE_APPLICATION_CREDENTIALS of
// the environment; empty when neither is set.
std::string ChosenKeyFile();

// The signed JWT (RS256) a service account trades for an access token:
// claims iss, scope, aud (the token address), iat = now, exp = now + 1 h.
// Errors: "private_key is not a PEM RSA key", "failed to sign JWT: ...".
Result<std::string> SignServiceAccountJWT(const KeyFile& key, std::string_view scope, std::string_view audience,
                                          const Time& now);

struct AccessToken {
  std::string value;
  Time expiry;  // zero: unknown
};

// The access tokens of one set of credentials. Fetches on first use and
// again once the token is within a minute of its expiry; concurrent callers
// share one exchange. Thread-safe.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Errors (kUnauthorized for a refused grant):
  //   oauth2: "invalid_grant" "Invalid JWT Signature."
  //   oauth2: cannot fetch token: 500 Internal Server Error\nResponse: BODY
  //   Post "URL": <transport error>
  Result<std::string> Token(const Context& ctx);

 protected:
  virtual Result<AccessToken> Fetch(const Context& ctx) = 0;

 private:
  std::mutex mu_;
  std::optional<AccessToken> token_;
  Clock* clock_ = nullptr;
  friend Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(const CredentialsSettings& settings);
};

// The application default credentials (see the header comment). Reads the
// file now; tokens are fetched later. Errors:
//   google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable: <cause>
//   google: error getting credentials using well-known file (PATH): <cause>
//   kNoDefaultCredentials
Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(const CredentialsSettings& settings);

}  // namespace halcyra::cloud::gcp
