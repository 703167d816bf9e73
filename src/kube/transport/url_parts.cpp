/*
 * Cuts an absolute URL into its parts by searching for delimiters, without checking the characters
 * between them, and writes hosts back in URL form. SplitUrl takes the brackets off an IPv6 literal
 * and UrlHost puts them on again.
 */
#include "kube/transport/url_parts.h"

#include <fmt/format.h>

#include "common/strings.h"

namespace halcyra::kube {

std::optional<UrlParts> SplitUrl(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = ToLower(url.substr(0, sep));
  std::string_view after = url.substr(sep + 3);
  // Cut first, so that an '@' or ':' in the path or query is not taken for userinfo or a port.
  auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  if (end != std::string_view::npos) p.rest = std::string(after.substr(end));
  // The last '@' counts: "u:p@x@h" has the password "p@x" and the host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    auto colon = info.find(':');
    p.user = PercentDecode(info.substr(0, colon), false);
    if (colon != std::string_view::npos) p.password = PercentDecode(info.substr(colon + 1), false);
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') p.port = std::string(authority.substr(close + 2));
  } else {
    auto colon = authority.rfind(':');
    // Without a colon this is substr(0, npos), the whole authority.
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
  }
  return p;
}

std::string UrlHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
  return std::string(host);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  return fmt::format("{}:{}", UrlHost(host), port);
}

}  // namespace halcyra::kube
