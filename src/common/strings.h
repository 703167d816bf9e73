// ASCII text helpers, with the meaning of Go's strings.ToLower, EqualFold
// and TrimSpace for ASCII text (schemes, host and header names, kinds):
// bytes outside A-Z and the ASCII white space are left as they are. Also the
// UTF-8 checks of Go's utf8 package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra {

// `s` with A-Z lower-cased.
std::string ToLower(std::string_view s);

// Whether `a` and `b` are equal but for the case of A-Z.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing " \t\n\v\f\r"; a view into `s`.
std::string_view TrimSpace(std::string_view s);

// A slash-separated path cleaned lexically as Go's path.Clean does it:
// repeated slashes, "." elements and ".." elements that can be resolved are
// removed, and so is a trailing slash; "" gives ".".
std::string CleanPath(std::string_view p);

// Percent-decoding as Go's net/url does it: a malformed escape keeps its
// text as written; with plus_is_space (queries) '+' is a space.
std::string PercentDecode(std::string_view s, bool plus_is_space);

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes
// there are not one (a stray or missing continuation byte, an overlong form,
// a surrogate, past U+10FFFF, or cut off by the end of `s`).
// REQUIRES: i < s.size().
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Whether all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace halcyra
