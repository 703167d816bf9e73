// The parts of an absolute URL that the client's connections are dialled
// from: the HTTP transport, the WebSocket client and their proxies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halcyra::kube {

struct UrlParts {
  std::string scheme;    // lower-case
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // as written; empty when the URL names none
  std::string rest;      // path, query and fragment as written; empty when none
  std::string user;      // of the userinfo, percent-decoded
  std::string password;  // likewise; empty when the userinfo has no ':'
};

// Splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
// nullopt without "://" or with an IPv6 literal whose '[' is not closed.
std::optional<UrlParts> SplitUrl(std::string_view url);

// The host as a URL or a Host header writes it: an IPv6 literal in
// brackets (a host already in brackets is kept as it is).
std::string UrlHost(std::string_view host);

// "host:port", with the host as UrlHost writes it.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace halcyra::kube
