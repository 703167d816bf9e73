// Go's regexp package as Sprig's regex functions use it, over RE2 (whose
// syntax is Go's): compile errors in Go's words, FindString, FindAllString,
// ReplaceAllString with Go's $ expansion, ReplaceAllLiteralString, Split and
// QuoteMeta, each with Go's rules for empty matches.
//
// A GoRegexp is immutable once made and safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace re2 {
class RE2;
}

namespace halcyra::helm::tmpl {

class GoRegexp {
 public:
  // regexp.Compile: errors read "error parsing regexp: CODE: `ARG`".
  static Result<GoRegexp> Compile(std::string_view expr);

  bool Match(std::string_view s) const;
  // The leftmost match, "" when there is none.
  std::string Find(std::string_view s) const;
  // At most n matches (every one when n < 0); empty matches right after a
  // match are skipped, as Go skips them.
  std::vector<std::string> FindAll(std::string_view s, int64_t n) const;
  // FindStringSubmatch / FindAllStringSubmatch: the match and its groups
  // ("" for a group that took no part).
  std::optional<std::vector<std::string>> Submatch(std::string_view s) const;
  std::vector<std::vector<std::string>> FindAllSubmatch(std::string_view s, int64_t n) const;
  // Every match replaced by `repl`, with $1, ${name} and $$ expanded unless
  // `literal`.
  std::string ReplaceAll(std::string_view s, std::string_view repl, bool literal) const;
  // Go's Split: n == 0 gives nothing (nil), n < 0 every piece.
  std::optional<std::vector<std::string>> Split(std::string_view s, int64_t n) const;

  const std::string& expr() const { return expr_; }

 private:
  // Start and end offsets of the whole match and each group (-1 unset),
  // searching from `pos` with the whole of `s` as context.
  bool MatchAt(std::string_view s, size_t pos, std::vector<std::ptrdiff_t>& m) const;
  std::vector<std::vector<std::ptrdiff_t>> AllMatches(std::string_view s, int64_t n) const;

  std::string expr_;
  std::shared_ptr<const re2::RE2> re_;
};

// regexp.QuoteMeta: a backslash before each of \.+*?()|[]{}^$.
std::string GoQuoteMeta(std::string_view s);

}  // namespace halcyra::helm::tmpl
