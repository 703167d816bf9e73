// ASCII text helpers, with the meaning of Go's strings.ToLower, EqualFold
// and TrimSpace for ASCII text (schemes, host and header names, kinds):
// bytes outside A-Z and the ASCII white space are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace halcyra {

// `s` with A-Z lower-cased.
std::string ToLower(std::string_view s);

// Whether `a` and `b` are equal but for the case of A-Z.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing " \t\n\v\f\r"; a view into `s`.
std::string_view TrimSpace(std::string_view s);

// Percent-decoding as Go's net/url does it: a malformed escape keeps its
// text as written; with plus_is_space (queries) '+' is a space.
std::string PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace halcyra
