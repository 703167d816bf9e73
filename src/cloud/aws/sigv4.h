// AWS Signature Version 4: signs an HTTP request with an access key, as the
// AWS client libraries do for every service but S3's special cases.
//
// The canonical request uses the path with each segment URI-encoded once
// (RFC 3986 unreserved characters kept), the query sorted by encoded name
// then value, every header but user-agent, expect, transfer-encoding and
// x-amzn-trace-id (names lower-cased, values trimmed with inner runs of
// spaces folded), and the SHA-256 of the body. Plain functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"

namespace halcyra::cloud::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When the credentials stop working; the zero time for never.
  Time expires;
  // Where they came from ("EnvConfigCredentials", "SharedConfigCredentials: PATH", ...).
  std::string source;

  bool HasKeys() const { return !access_key_id.empty() && !secret_access_key.empty(); }
};

struct SignableRequest {
  std::string method;
  std::string host;   // the Host header's value ("sts.us-east-1.amazonaws.com", "127.0.0.1:5000")
  std::string path;   // undecoded path, "/" when empty
  std::string query;  // the raw query without "?", may be empty
  std::vector<std::pair<std::string, std::string>> headers;  // without Host and the X-Amz ones we add
  std::string body;
};

// The headers to add to the request: X-Amz-Date, X-Amz-Security-Token (with
// a session token) and Authorization.
std::vector<std::pair<std::string, std::string>> SignV4(const SignableRequest& request, const Credentials& creds,
                                                        std::string_view region, std::string_view service,
                                                        const Time& now);

// Parts of the signature, for tests and tools.
std::string CanonicalRequest(const SignableRequest& request, const std::vector<std::pair<std::string, std::string>>& extra,
                             std::string* signed_headers);
// RFC 3986 encoding of everything but A-Z a-z 0-9 - . _ ~ (and '/' when
// `keep_slash`).
std::string UriEncode(std::string_view s, bool keep_slash);
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);

}  // namespace halcyra::cloud::aws
