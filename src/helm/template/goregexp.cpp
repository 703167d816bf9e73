/*
 * Carries out Go-style regular expression operations on RE2 by working with byte offsets into the
 * subject text. Compile builds an RE2 object that copies of the result share. MatchAt turns one
 * search into a flat list of start and end pairs, and AllMatches repeats it from position to
 * position and filters empty matches. The finding and splitting methods cut text out of those
 * pairs. ReplaceAll runs its own loop over MatchAt because it treats empty matches differently,
 * and Match asks RE2 directly.
 */
#include "helm/template/goregexp.h"

#include <re2/re2.h>

#include <fmt/format.h>

namespace halcyra::helm::tmpl {
namespace {

// Go's regexp/syntax error codes for RE2's.
std::string_view GoErrorCode(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    default: return "expression too large";
  }
}

// Takes the length from the lead byte alone, so 0xC3 gives 2 and a stray continuation byte gives
// 1. The result is cut to the bytes left, so a truncated character cannot push a position past the
// end. At the end it is 0, a case ReplaceAll has to handle.
size_t RuneWidth(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[pos]);
  size_t w = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(w, s.size() - pos);
}

// Any byte from 0x80 up counts as part of a name, so a multi-byte UTF-8 letter is never cut in
// half.
bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Result<GoRegexp> GoRegexp::Compile(std::string_view expr) {
  RE2::Options opts;
  // The error goes back to the caller, so RE2 need not log it as well.
  opts.set_log_errors(false);
  // A 64 MiB budget for RE2; a pattern that does not fit in it fails below and reads "expression
  // too large".
  opts.set_max_mem(64 << 20);
  auto re = std::make_shared<RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  if (!re->ok()) {
    return Fail(fmt::format("error parsing regexp: {}: `{}`", GoErrorCode(re->error_code()), re->error_arg()));
  }
  GoRegexp out;
  out.expr_ = std::string(expr);
  out.re_ = std::move(re);
  return out;
}

bool GoRegexp::MatchAt(std::string_view s, size_t pos, std::vector<std::ptrdiff_t>& m) const {
  // One more than the captures, since slot 0 holds the whole match.
  int groups = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups));
  // The full text is passed with a start position, not a substring, so ^ and \b still see what
  // precedes pos: "^a" on "aa" from position 1 finds nothing.
  if (!re_->Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, sub.data(), groups)) {
    return false;
  }
  m.assign(static_cast<size_t>(groups) * 2, -1);
  for (int i = 0; i < groups; ++i) {
    if (sub[static_cast<size_t>(i)].data() == nullptr) continue;
    // The pieces point into s itself, so subtracting pointers gives byte offsets.
    m[static_cast<size_t>(2 * i)] = sub[static_cast<size_t>(i)].data() - s.data();
    m[static_cast<size_t>(2 * i + 1)] = m[static_cast<size_t>(2 * i)] + static_cast<std::ptrdiff_t>(sub[static_cast<size_t>(i)].size());
  }
  return true;
}

std::vector<std::vector<std::ptrdiff_t>> GoRegexp::AllMatches(std::string_view s, int64_t n) const {
  std::vector<std::vector<std::ptrdiff_t>> out;
  // No text can give more matches than this: one at each byte and one at the end. The empty
  // pattern on "ab" gives three, at 0, 1 and 2.
  if (n < 0) n = static_cast<int64_t>(s.size()) + 1;
  std::ptrdiff_t prev_end = -1;
  size_t pos = 0;
  std::vector<std::ptrdiff_t> m;
  while (static_cast<int64_t>(out.size()) < n && pos <= s.size()) {
    if (!MatchAt(s, pos, m)) break;
    bool accept = true;
    // A match ending at pos is empty, so pos must step over a character or the loop would not end;
    // at the end of s it steps by 1 to leave the loop. With a* on "ab", [0,1] is taken, the empty
    // match at 1 is dropped and the one at 2 is kept.
    if (m[1] == static_cast<std::ptrdiff_t>(pos)) {
      // An empty match right after the previous match does not count.
      if (m[0] == prev_end) accept = false;
      pos += pos < s.size() ? RuneWidth(s, pos) : 1;
    } else {
      // An empty match further on also comes here. The next round finds it again at pos, where
      // prev_end causes the repeat to be dropped.
      pos = static_cast<size_t>(m[1]);
    }
    prev_end = m[1];
    if (accept) out.push_back(m);
  }
  return out;
}

bool GoRegexp::Match(std::string_view s) const {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
}

std::string GoRegexp::Find(std::string_view s) const {
  std::vector<std::ptrdiff_t> m;
  if (!MatchAt(s, 0, m)) return "";
  return std::string(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0])));
}

std::vector<std::string> GoRegexp::FindAll(std::string_view s, int64_t n) const {
  std::vector<std::string> out;
  for (const auto& m : AllMatches(s, n)) {
    out.emplace_back(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0])));
  }
  return out;
}

namespace {
std::vector<std::string> Texts(std::string_view s, const std::vector<std::ptrdiff_t>& m) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < m.size(); i += 2) {
    // An unset group becomes "", so callers cannot tell it from a group that matched empty text.
    out.emplace_back(m[i] < 0 ? std::string_view() : s.substr(static_cast<size_t>(m[i]), static_cast<size_t>(m[i + 1] - m[i])));
  }
  return out;
}
}  // namespace

std::optional<std::vector<std::string>> GoRegexp::Submatch(std::string_view s) const {
  std::vector<std::ptrdiff_t> m;
  if (!MatchAt(s, 0, m)) return std::nullopt;
  return Texts(s, m);
}

std::vector<std::vector<std::string>> GoRegexp::FindAllSubmatch(std::string_view s, int64_t n) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& m : AllMatches(s, n)) out.push_back(Texts(s, m));
  return out;
}

std::string GoRegexp::ReplaceAll(std::string_view s, std::string_view repl, bool literal) const {
  const auto& names = re_->NamedCapturingGroups();
  auto group = [&](const std::vector<std::ptrdiff_t>& m, size_t i, std::string& dst) {
    // An index beyond the pattern's groups adds nothing, just like a group that is unset.
    if (2 * i + 1 < m.size() && m[2 * i] >= 0) {
      dst.append(s.substr(static_cast<size_t>(m[2 * i]), static_cast<size_t>(m[2 * i + 1] - m[2 * i])));
    }
  };
  // Go's Regexp.Expand of the template for one match.
  auto expand = [&](std::string& dst, const std::vector<std::ptrdiff_t>& m) {
    std::string_view t = repl;
    while (!t.empty()) {
      size_t dollar = t.find('$');
      if (dollar == std::string_view::npos) break;
      dst.append(t.substr(0, dollar));
      t.remove_prefix(dollar + 1);
      if (!t.empty() && t[0] == '$') {
        dst.push_back('$');
        t.remove_prefix(1);
        continue;
      }
      bool brace = !t.empty() && t[0] == '{';
      std::string_view rest = brace ? t.substr(1) : t;
      size_t i = 0;
      while (i < rest.size() && NameByte(rest[i])) ++i;
      // The name is the longest run of name bytes, so $1x asks for a group called "1x"; ${1}x is
      // group 1 followed by x.
      if (i == 0 || (brace && (i >= rest.size() || rest[i] != '}'))) {
        dst.push_back('$');  // malformed: the $ stays as it is
        continue;
      }
      std::string_view name = rest.substr(0, i);
      t = rest.substr(brace ? i + 1 : i);
      int64_t num = 0;
      for (char c : name) {
        // The limit stops the number before it can overflow; -1 sends the text to the lookup by
        // name instead.
        if (c < '0' || c > '9' || num >= 100000000) {
          num = -1;
          break;
        }
        num = num * 10 + (c - '0');
      }
      // "0" is the whole match, but a form such as "01" is taken as a name.
      if (name.size() > 1 && name[0] == '0') num = -1;
      if (num >= 0) {
        group(m, static_cast<size_t>(num), dst);
      } else if (auto it = names.find(std::string(name)); it != names.end()) {
        group(m, static_cast<size_t>(it->second), dst);
      }
    }
    dst.append(t);
  };
  std::string out;
  std::ptrdiff_t last_end = 0;
  size_t search = 0;
  std::vector<std::ptrdiff_t> m;
  // Replacing a* by x in "baaac" gives "xbxcx": x at 0, "b", x for [1,4], nothing for the empty
  // match at 4, "c", then x at 5.
  while (search <= s.size()) {
    if (!MatchAt(s, search, m)) break;
    out.append(s.substr(static_cast<size_t>(last_end), static_cast<size_t>(m[0] - last_end)));
    // No replacement for an empty match right after another match.
    if (m[1] > last_end || m[0] == 0) {
      if (literal) {
        out.append(repl);
      } else {
        expand(out, m);
      }
    }
    last_end = m[1];
    size_t width = RuneWidth(s, search);
    if (static_cast<std::ptrdiff_t>(search + width) > m[1]) {
      search += width;
    } else if (static_cast<std::ptrdiff_t>(search + 1) > m[1]) {
      // Reached at the end of s, where the width is 0; without this step the same empty match
      // would be found forever.
      ++search;
    } else {
      search = static_cast<size_t>(m[1]);
    }
  }
  out.append(s.substr(static_cast<size_t>(last_end)));
  return out;
}

std::optional<std::vector<std::string>> GoRegexp::Split(std::string_view s, int64_t n) const {
  if (n == 0) return std::nullopt;
  // Empty input gives one empty piece, except for an empty pattern, which falls through and gives
  // an empty list.
  if (!expr_.empty() && s.empty()) return std::vector<std::string>{""};
  std::vector<std::string> out;
  size_t beg = 0, end = 0;
  for (const auto& m : AllMatches(s, n)) {
    // The last piece is the unsplit rest: "a,b,c" on "," with n = 2 gives "a" and "b,c".
    if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) break;
    end = static_cast<size_t>(m[0]);
    // An empty match at the very start would otherwise add an empty first piece.
    if (m[1] != 0) out.emplace_back(s.substr(beg, end - beg));
    beg = static_cast<size_t>(m[1]);
  }
  // When the last match starts at the end of s, the text before it is already stored and no empty
  // tail is added. "a," on "," still gets one, because its match starts at 1.
  if (end != s.size()) out.emplace_back(s.substr(beg));
  return out;
}

std::string GoQuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace halcyra::helm::tmpl
