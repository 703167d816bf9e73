/*
 * Validates names before they go into PromQL expressions and escapes text for use inside them. The
 * series and workload checks run the two DNS checks in a fixed order and return the first failure,
 * so a caller sees one error at a time. PodPattern quotes for the regex first and passes the
 * result through PromQLString last, because the query parser undoes the string escaping before the
 * regex engine sees the pattern.
 */
#include "metrics/promql.h"

#include <cctype>

#include <fmt/format.h>

namespace halcyra::metrics {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

Status CheckDNSLabel(std::string_view what, std::string_view name) {
  if (IsLabel(name)) return {};
  return Failf(
      "invalid {} name \"{}\": a lowercase RFC 1123 label must consist of at most 63 lower case alphanumeric "
      "characters or '-', and must start and end with an alphanumeric character",
      what, name);
}

Status CheckDNSSubdomain(std::string_view what, std::string_view name) {
  bool ok = !name.empty() && name.size() <= 253;
  // Each pass checks the part from start up to the next dot. A trailing dot is refused: for "a."
  // the second pass starts at 2, the end of the text, where substr yields an empty part.
  for (size_t start = 0; ok;) {
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Each dot-separated part is a label (the length limit is the whole name's).
    ok = !part.empty() && IsAlnum(part.front()) && IsAlnum(part.back());
    for (char c : part) ok = ok && (IsAlnum(c) || c == '-');
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (ok) return {};
  return Failf(
      "invalid {} name \"{}\": a lowercase RFC 1123 subdomain must consist of at most 253 lower case "
      "alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character",
      what, name);
}

Status CheckSeriesNames(std::string_view pod, std::string_view ns, std::string_view container,
                        std::string_view node) {
  if (!node.empty()) return CheckDNSSubdomain("node", node);
  if (auto st = CheckDNSSubdomain("pod", pod); !st) return st;
  if (auto st = CheckDNSLabel("namespace", ns); !st) return st;
  // An empty container is accepted here, while an empty pod or namespace has already failed above.
  if (!container.empty()) return CheckDNSLabel("container", container);
  return {};
}

Status CheckWorkloadNames(std::string_view ns, const std::vector<std::string>& pods) {
  if (auto st = CheckDNSLabel("namespace", ns); !st) return st;
  for (const auto& pod : pods) {
    if (auto st = CheckDNSSubdomain("pod", pod); !st) return st;
  }
  return {};
}

std::string PromQLString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// The separator is added outside the escaping loop, so it stays a regex alternation. Pods "web-0"
// and "db.1" give web\-0|db\.1, and the final call then doubles each backslash. An empty list
// gives an empty pattern.
std::string PodPattern(const std::vector<std::string>& pods) {
  std::string pattern;
  for (size_t i = 0; i < pods.size(); ++i) {
    if (i > 0) pattern += '|';
    for (char c : pods[i]) {
      // RE2 syntax: any ASCII punctuation character may be escaped.
      if (std::ispunct(static_cast<unsigned char>(c)) && c != '_') pattern += '\\';
      pattern += c;
    }
  }
  return PromQLString(pattern);
}

}  // namespace halcyra::metrics
