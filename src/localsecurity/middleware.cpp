/*
 * Builds the handlers that decide whether a request may go on down the chain: each one either
 * calls Next or aborts with its own status. The Host guard and the CORS check work on headers
 * alone, while the session check compares a supplied value with one process-wide secret. That
 * secret also feeds the CORS check, because file origins pass only while it is non-empty. The
 * allow lists are constants, and the origin list is normalised once, on first use.
 */
#include "localsecurity/middleware.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <set>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "common/strings.h"

namespace halcyra::localsecurity {
namespace {

// The string is heap-allocated and never freed, so references handed out stay valid even during
// static destruction. An unset variable and an empty one both give "", which turns the session
// check off.
std::string& SecretStorage() {
  static std::string* secret = [] {
    const char* v = std::getenv("HALCYRA_SESSION_SECRET");
    return new std::string(v ? v : "");
  }();
  return *secret;
}

constexpr std::array<std::string_view, 2> kAllowedOrigins = {"http://localhost:3000", "http://localhost:5173"};
constexpr std::array<std::string_view, 5> kAllowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
constexpr std::array<std::string_view, 10> kAllowedHeaders = {
    "Origin", "Content-Type", "Cache-Control", "Upgrade", "Connection", "Sec-WebSocket-Key",
    "Sec-WebSocket-Version", "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol", "X-Session-Secret"};

// "sec-websocket-key" -> "Sec-Websocket-Key", as Go canonicalises header names.
std::string Canonical(std::string_view h) {
  std::string out = ToLower(h);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = c == '-';
  }
  return out;
}

const std::vector<std::string>& NormalisedOrigins() {
  static const std::vector<std::string> list = [] {
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (auto o : kAllowedOrigins) {
      std::string n = ToLower(o);
      auto b = n.find_first_not_of(" \t"), e = n.find_last_not_of(" \t");
      n = b == std::string::npos ? "" : n.substr(b, e - b + 1);
      // The set only detects repeats; the vector keeps the order of first appearance.
      if (!n.empty() && seen.insert(n).second) out.push_back(n);
    }
    return out;
  }();
  return list;
}

std::string Join(const auto& items, std::string_view sep, auto transform) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += transform(i);
  }
  return out;
}

}  // namespace

const std::string& SessionSecret() { return SecretStorage(); }
void SetSessionSecretForTesting(std::string secret) { SecretStorage() = std::move(secret); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(host);
  // Strip the port: "[::1]:80" -> "::1", "localhost:80" -> "localhost".
  std::string name;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:80", close is 4, so three characters from index 1 give "::1" and the rest is
    // ":80".
    name = h.substr(1, close - 1);
    std::string rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    auto colon = h.find(':');
    name = h.substr(0, colon);
    // A second colon means an IPv6 address without brackets, where a port cannot be told from the
    // last group, so plain "::1" is refused.
    if (colon != std::string::npos && h.find(':', colon + 1) != std::string::npos) return false;
  }
  if (name == "localhost") return true;
  boost::system::error_code ec;
  // The error_code overload reports a name such as "example.com" as an error instead of throwing;
  // no DNS lookup takes place.
  auto addr = boost::asio::ip::make_address(name, ec);
  if (ec) return false;
  if (addr.is_v4()) return (addr.to_v4().to_uint() >> 24) == 127;
  return addr.is_loopback();
}

http::HandlerFunc LoopbackHostGuard(std::function<bool()> enabled) {
  return [enabled = std::move(enabled)](http::RequestContext& rc) {
    if (enabled()) {
      std::string host = rc.Header("Host");
      // A request without a Host header passes.
      if (!host.empty() && !IsLoopbackHost(host)) {
        rc.AbortWithStatus(403);
        return;
      }
    }
    rc.Next();
  };
}

bool FileOriginsAllowed() { return !SessionSecret().empty(); }

bool IsAllowedOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  if (origin == "file://" || origin == "null") return FileOriginsAllowed();
  if (origin.starts_with("app://") || origin.starts_with("capacitor://")) return true;
  constexpr std::string_view kLocal = "http://localhost:";
  if (origin.starts_with(kLocal)) {
    std::string_view port = origin.substr(kLocal.size());
    return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

http::HandlerFunc CORS() {
  return [](http::RequestContext& rc) {
    std::string origin = rc.Header("Origin");
    if (origin.empty()) {
      rc.Next();
      return;
    }
    std::string host = rc.Header("Host");
    // Host carries no scheme, so both are tried. A match gets no CORS headers, since browsers do
    // not need them for same-origin responses.
    if (origin == "http://" + host || origin == "https://" + host) {
      rc.Next();
      return;
    }
    const auto& list = NormalisedOrigins();
    bool allowed = std::find(list.begin(), list.end(), origin) != list.end() || IsAllowedOrigin(origin);
    if (!allowed) {
      rc.AbortWithStatus(403);
      return;
    }
    // A preflight is answered here and never reaches the later handlers.
    if (rc.method() == "OPTIONS") {
      rc.AddHeader("Access-Control-Allow-Credentials", "true");
      rc.AddHeader("Access-Control-Allow-Methods", Join(kAllowedMethods, ",", [](auto m) { return std::string(m); }));
      rc.AddHeader("Access-Control-Allow-Headers", Join(kAllowedHeaders, ",", [](auto h) { return Canonical(h); }));
      rc.AddHeader("Vary", "Origin");
      rc.AddHeader("Vary", "Access-Control-Request-Method");
      rc.AddHeader("Vary", "Access-Control-Request-Headers");
      rc.AddHeader("Access-Control-Allow-Origin", origin);
      rc.AbortWithStatus(204);
      return;
    }
    rc.AddHeader("Access-Control-Allow-Credentials", "true");
    rc.AddHeader("Vary", "Origin");
    // The origin is echoed because browsers reject "*" on credentialed requests; Vary then stops a
    // cache from reusing the response for another origin.
    rc.AddHeader("Access-Control-Allow-Origin", origin);
    rc.Next();
  };
}

http::HandlerFunc SessionSecretMiddleware() {
  return [](http::RequestContext& rc) {
    const std::string& secret = SessionSecret();
    if (secret.empty()) {
      rc.Next();
      return;
    }
    std::string supplied = rc.Header("X-Session-Secret");
    // The query parameter is read only when the header is empty, so a wrong header value is not
    // rescued by a correct parameter.
    if (supplied.empty()) supplied = rc.Query("session_secret");
    if (!supplied.empty() && ConstantTimeEquals(supplied, secret)) {
      rc.Next();
      return;
    }
    rc.SetHeader("X-Session-Refresh-Required", "true");
    boost::json::object body;
    // The error code lets a client tell an absent secret from a stale one; both get the same
    // status and retry hint.
    if (supplied.empty()) {
      body["error"] = "session_secret_missing";
      body["message"] = "Session secret not provided";
    } else {
      body["error"] = "session_secret_mismatch";
      body["message"] = "Session secret mismatch";
    }
    body["retry_hint"] = "refresh_session";
    rc.AbortWithJSON(403, body);
  };
}

}  // namespace halcyra::localsecurity
