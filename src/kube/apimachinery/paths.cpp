/*
 * Builds request paths for Kubernetes API resources and encodes query strings. BuildApiPath checks
 * its fields from the version and group down to the suffix and starts joining only when all have
 * passed, so a failure gives an error and no partial path. The segment checks see the raw text,
 * and PathEscape is applied afterwards, as each segment is written. EncodeQuery works apart from
 * that and escapes its pairs with QueryEscape. Both escapers work byte by byte and share the same
 * set of plain characters.
 */
#include "kube/apimachinery/paths.h"

#include <algorithm>

#include <fmt/format.h>

namespace halcyra::kube {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes one byte as '%' and two hex digits: 0xC3 gives "%C3". The parameter has to be unsigned,
// since a negative char would index kHex below its start.
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Empty parts are kept: "a//b" gives "a", "", "b", and an empty text gives one empty part, so
// callers skip those. The views point into the text behind `s` and must not outlive it.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    out.push_back(s.substr(start, slash - start));
    // For the last part `slash` is s.size(), so this steps past the end and stops the loop.
    start = slash + 1;
  }
  return out;
}

}  // namespace

// An empty segment passes, so callers test for that themselves. The dot names count only as the
// whole segment ("..a" passes), while '/' and '%' are looked for independently: "a/%" gives two
// reasons.
std::vector<std::string> IsValidPathSegmentName(std::string_view segment) {
  if (segment == ".") return {"may not be '.'"};
  if (segment == "..") return {"may not be '..'"};
  std::vector<std::string> reasons;
  if (segment.find('/') != std::string_view::npos) reasons.push_back("may not contain '/'");
  if (segment.find('%') != std::string_view::npos) reasons.push_back("may not contain '%'");
  return reasons;
}

Status ValidatePathSegment(std::string_view what, std::string_view segment) {
  auto reasons = IsValidPathSegmentName(segment);
  if (reasons.empty()) return {};
  return Fail(fmt::format("invalid {} \"{}\": [{}]", what, segment, fmt::join(reasons, " ")), ErrorKind::kInvalid);
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    switch (c) {
      case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '@':
        out.push_back(static_cast<char>(c));
        // Goes on with the next byte of the loop; a break would leave only the switch, and the
        // byte would be written again below in escaped form.
        continue;
      default:
        break;
    }
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Only keys are compared, and the sort must be stable: b=2, a=1, b=1 becomes "a=1&b=2&b=1".
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

Result<std::string> BuildApiPath(const ApiPath& p) {
  if (p.version.empty()) return Fail("API path needs a version", ErrorKind::kInvalid);
  if (!p.group.empty()) {
    if (auto s = ValidatePathSegment("group", p.group); !s) return Fail(s.error());
  }
  if (auto s = ValidatePathSegment("version", p.version); !s) return Fail(s.error());
  if (!p.namespace_.empty()) {
    if (auto s = ValidatePathSegment("namespace", p.namespace_); !s) return Fail(s.error());
  }
  if (!p.resource.empty()) {
    if (auto s = ValidatePathSegment("resource", p.resource); !s) return Fail(s.error());
  }
  if (!p.name.empty()) {
    if (p.resource.empty()) return Fail("resource name needs a resource", ErrorKind::kInvalid);
    if (auto s = ValidatePathSegment("resource name", p.name); !s) return Fail(s.error());
  }
  std::vector<std::string_view> sub;
  if (!p.subresource.empty()) {
    if (p.name.empty()) return Fail("subresource needs a resource name", ErrorKind::kInvalid);
    for (std::string_view part : SplitSlash(p.subresource)) {
      if (part.empty()) continue;
      if (auto s = ValidatePathSegment("subresource", part); !s) return Fail(s.error());
      sub.push_back(part);
    }
  }
  std::vector<std::string_view> suffix;
  for (std::string_view part : SplitSlash(p.suffix)) {
    if (part.empty()) continue;
    // Unlike the fields above, a suffix part may hold '%', which PathEscape later turns into
    // "%25".
    if (part == "." || part == "..") {
      return Fail(fmt::format("invalid path suffix \"{}\": may not hold '{}'", p.suffix, part), ErrorKind::kInvalid);
    }
    suffix.push_back(part);
  }

  // The core group has no group segment. Group "apps", version "v1", namespace "ns", resource
  // "deployments" and name "web" give "/apis/apps/v1/namespaces/ns/deployments/web".
  std::string path = p.group.empty() ? "/api" : "/apis/" + PathEscape(p.group);
  path += "/" + PathEscape(p.version);
  if (!p.namespace_.empty()) path += "/namespaces/" + PathEscape(p.namespace_);
  if (!p.resource.empty()) path += "/" + PathEscape(p.resource);
  if (!p.name.empty()) path += "/" + PathEscape(p.name);
  for (std::string_view part : sub) path += "/" + PathEscape(part);
  for (std::string_view part : suffix) path += "/" + PathEscape(part);
  return path;
}

}  // namespace halcyra::kube
