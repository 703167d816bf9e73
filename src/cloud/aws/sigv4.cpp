/*
 * Turns a request and a set of credentials into the headers that prove who sent it. SignV4 formats
 * the time, has CanonicalRequest write the request in one fixed text form, hashes that text into a
 * string to sign, and computes an HMAC over it with a derived key. The service rebuilds the same
 * text from what it receives, so one byte of difference in the path, query, signed headers or body
 * makes the signature fail. Only the fetched digest and one derived key per thread outlive a call.
 */
#include "cloud/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/strings.h"

namespace halcyra::cloud::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Lower-case digits, as Signature Version 4 requires for its hashes and signature; byte 0xaf gives
// "af".
std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// SHA-256 fetched once: the implicit fetch of EVP_sha256() in every call
// costs more than hashing a request.
const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Returns the raw 32 bytes, not hex, because SigningKey feeds each result in as the next key.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(Sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The key of one (secret, day, region, service): derived once and kept for
// the thread's next signatures with the same four.
const std::string& SigningKey(const std::string& secret, const std::string& date, std::string_view region,
                              std::string_view service) {
  struct Cached {
    std::string secret, date, region, service, key;
  };
  // One entry per thread needs no lock. The returned reference is good until this thread asks for
  // a key with different inputs, which overwrites the entry.
  thread_local Cached cached;
  if (cached.key.empty() || cached.secret != secret || cached.date != date || cached.region != region ||
      cached.service != service) {
    // The chain is date, region, service, then the fixed terminator; another order gives another
    // key. The first three must equal those in SignV4's scope.
    std::string key = Hmac("AWS4" + secret, date);
    key = Hmac(key, region);
    key = Hmac(key, service);
    cached = Cached{secret, date, std::string(region), std::string(service), Hmac(key, "aws4_request")};
  }
  return cached.key;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool Unsigned(std::string_view lower_name) {
  return lower_name == "user-agent" || lower_name == "expect" || lower_name == "transfer-encoding" ||
         lower_name == "x-amzn-trace-id" || lower_name == "authorization";
}

// Folds runs of white space to one space and trims, as the signers do.
std::string FoldSpaces(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Decodes each part and encodes it again, so raw and encoded spellings give the same text:
// "b=2&a=x y&flag" and "b=2&a=x%20y&flag" both become "a=x%20y&b=2&flag=".
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  // After a trailing "&" pos equals the size, where substr gives an empty part that is skipped, so
  // "a=1&" yields one pair.
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = PercentDecode(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1), true);
      pairs.emplace_back(UriEncode(key, false), UriEncode(value, false));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  // Bytes are read as unsigned so that those above 0x7f index kDigits correctly: "é" in UTF-8
  // becomes %C3%A9. The digits are upper case here, unlike in Hex.
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, Sha256(), nullptr);
  return Hex(out, n);
}

std::string Sha1Hex(std::string_view data) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return Hex(out, sizeof out);
}

std::string CanonicalRequest(const SignableRequest& request,
                             const std::vector<std::pair<std::string, std::string>>& extra,
                             std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size() + extra.size() + 1);
  headers.emplace_back("host", request.host);
  auto add = [&](const std::pair<std::string, std::string>& h) {
    std::string name = ToLower(h.first);
    // The host line comes from request.host alone; a Host among the headers would otherwise be
    // joined to it as a second value.
    if (Unsigned(name) || name == "host") return;
    headers.emplace_back(std::move(name), FoldSpaces(h.second));
  };
  for (const auto& h : request.headers) add(h);
  for (const auto& h : extra) add(h);
  // Stable, so the values of a repeated name are joined in the order they were added: the
  // request's own first, then extra.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical;
  canonical.reserve(256 + request.path.size() + request.query.size());
  canonical += request.method;
  canonical += '\n';
  // "%" is encoded like any other reserved character, so "/a b" gives "/a%20b" and "/a%20b" gives
  // "/a%2520b".
  canonical += request.path.empty() ? std::string("/") : UriEncode(request.path, true);
  canonical += '\n';
  canonical += CanonicalQuery(request.query);
  canonical += '\n';
  std::string names;
  for (size_t i = 0; i < headers.size(); ++i) {
    // Repeated names join their values with ",".
    if (i > 0 && headers[i].first == headers[i - 1].first) continue;
    std::string value = headers[i].second;
    for (size_t j = i + 1; j < headers.size() && headers[j].first == headers[i].first; ++j) {
      value += ',';
      value += headers[j].second;
    }
    canonical += headers[i].first;
    canonical += ':';
    canonical += value;
    canonical += '\n';
    if (!names.empty()) names += ';';
    names += headers[i].first;
  }
  canonical += '\n';
  canonical += names;
  canonical += '\n';
  canonical += Sha256Hex(request.body);
  // Moved out only after the names were appended above; a null pointer means the caller does not
  // need the list.
  if (signed_headers) *signed_headers = std::move(names);
  return canonical;
}

std::vector<std::pair<std::string, std::string>> SignV4(const SignableRequest& request, const Credentials& creds,
                                                        std::string_view region, std::string_view service,
                                                        const Time& now) {
  // Both the scope's date and X-Amz-Date come from this one UTC value, so they cannot disagree
  // around midnight. Month 3, day 5 gives "0305".
  Time::Civil c = now.UTC().ToCivil();
  std::string date = fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
  std::string amz_date = fmt::format("{}T{:02}{:02}{:02}Z", date, c.hour, c.minute, c.second);
  std::vector<std::pair<std::string, std::string>> added;
  added.emplace_back("X-Amz-Date", amz_date);
  // The token joins the list before the canonical request is built, so the signature covers it.
  // Authorization is appended last because it holds the result.
  if (!creds.session_token.empty()) added.emplace_back("X-Amz-Security-Token", creds.session_token);

  std::string signed_headers;
  std::string canonical = CanonicalRequest(request, added, &signed_headers);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  std::string to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope, Sha256Hex(canonical));

  std::string raw_signature = Hmac(SigningKey(creds.secret_access_key, date, region, service), to_sign);
  std::string signature = Hex(reinterpret_cast<const unsigned char*>(raw_signature.data()), raw_signature.size());
  added.emplace_back("Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                                  creds.access_key_id, scope, signed_headers, signature));
  return added;
}

}  // namespace halcyra::cloud::aws
