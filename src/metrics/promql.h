// Checks and quoting for the names that go into PromQL expressions, shared
// by every range-query source. Pod and node names must be DNS-1123
// subdomains, namespaces and containers DNS-1123 labels; anything else is
// refused before a request is made, so outside input never changes the
// shape of an expression. Label values are escaped for a PromQL
// double-quoted string, and the names of a regular-expression match are
// quoted so that "." matches only a dot.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halcyra::metrics {

// Fails with `invalid WHAT name "NAME": a lowercase RFC 1123 subdomain must
// consist of ...` (or "label") unless `name` is one.
Status CheckDNSSubdomain(std::string_view what, std::string_view name);
Status CheckDNSLabel(std::string_view what, std::string_view name);

// The names of one pod or node series: the node name when it is set (a
// node expression uses nothing else), else pod, namespace and, when set,
// container.
Status CheckSeriesNames(std::string_view pod, std::string_view ns, std::string_view container,
                        std::string_view node);
// The names of a per-pod query: the namespace and every pod name.
Status CheckWorkloadNames(std::string_view ns, const std::vector<std::string>& pods);

// `value` escaped for the inside of a PromQL double-quoted string.
std::string PromQLString(std::string_view value);
// The pod names, each regex-quoted, joined with "|" and escaped for the
// inside of a PromQL double-quoted string.
std::string PodPattern(const std::vector<std::string>& pods);

}  // namespace halcyra::metrics
