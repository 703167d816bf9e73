// Percent-decoding and query parsing with the rules of Go's net/url:
// in a query '+' is a space; a malformed escape keeps its text as written.
// (Escaping for outgoing requests is k8s::QueryEscape.)
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::http {

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace halcyra::http
