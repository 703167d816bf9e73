/*
 * Cuts a raw query at each '&', then at the first '=', and decodes key and value only after that,
 * so an escaped %26 or %3D stays inside its text.
 */
#include "http/url.h"

#include "common/strings.h"

namespace halcyra::http {
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty parts yield no pair: "a=1&&b" gives (a, 1) and (b, "").
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(PercentDecode(k, true), PercentDecode(v, true));
  }
  return out;
}

}  // namespace halcyra::http
