/*
 * Builds label selectors from text, from JSON or from ready-made requirements, and matches them
 * against label sets. Text runs through Lex and then SelectorParser, a recursive-descent parser
 * with one token of lookahead; JSON is translated by LabelSelectorFromJson. Each of these routes
 * passes its requirements through ValidateRequirement and ends with them sorted by key, so String
 * gives a stable text. Both Matches overloads share MatchesWith and differ only in how a label is
 * looked up. Failures come back as kInvalid errors and are not thrown.
 */
#include "kube/apimachinery/labels.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace halcyra::kube {
namespace {

constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character";
constexpr std::string_view kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character";
constexpr std::string_view kDns1123SubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kDns1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character";

// Each example is written with a trailing comma, so the last one leads straight into the regex
// clause, which also closes the parenthesis opened before the loop.
std::string RegexError(std::string_view msg, std::string_view format,
                       std::initializer_list<std::string_view> examples) {
  std::string out(msg);
  out += " (e.g. ";
  bool first = true;
  for (std::string_view e : examples) {
    if (!first) out += " or ";
    first = false;
    out += fmt::format("'{}', ", e);
  }
  out += fmt::format("regex used for validation is '{}')", format);
  return out;
}

std::string MaxLenError(int n) { return fmt::format("must be no more than {} characters", n); }

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool MatchesQualifiedNamePart(std::string_view s) {
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Checks the name label by label instead of running the regex. Splitting "a..b" gives "a" and then
// an empty label, which fails; a leading or trailing dot fails the same way. Length is not checked
// here but by the caller.
bool MatchesDns1123Subdomain(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // For the last label `dot` is npos and the rest of the text is taken. After a trailing dot
    // `start` equals the size, which substr allows and turns into an empty label.
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (label.empty() || !lower_alnum(label.front()) || !lower_alnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [&](char c) { return lower_alnum(c) || c == '-'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// All complaints about one value go into a single message joined by "; ", so Aggregate later
// counts them as one error.
std::string InvalidValue(std::string_view field, std::string_view value, const std::vector<std::string>& errs) {
  return fmt::format("{}: Invalid value: \"{}\": {}", field, value, fmt::join(errs, "; "));
}

std::unexpected<Error> Invalid(std::string message) {
  return Fail(std::move(message), ErrorKind::kInvalid);
}

// The field paths of the API machinery's messages: the parser checks a key
// under no path at all (printed "<nil>"), a requirement built from parts
// under "key"; a value is named by its index and key ("values[0][app]").
constexpr std::string_view kParsedKeyField = "<nil>";
constexpr std::string_view kKeyField = "key";

// Returns the finished message, or nullopt when the key is valid. `field` only sets the path
// printed in front.
std::optional<std::string> KeyError(std::string_view key, std::string_view field) {
  auto errs = IsQualifiedName(key);
  if (errs.empty()) return std::nullopt;
  return InvalidValue(field, key, errs);
}

// strconv.ParseInt(s, 10, 64): an optional sign, then decimal digits only.
std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // std::from_chars takes a leading '-' but not '+', so a plus sign is dropped first. The digit
  // check above has already ruled out an empty text, which makes front() valid.
  std::string_view text = s.front() == '+' ? digits : s;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Values outside the 64-bit range, such as 9223372036854775808, fail through `ec` rather than
  // wrap or saturate.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Several errors read as the API machinery aggregates them: one alone as it
// is, more in brackets joined by ", ", repeats dropped.
Status Aggregate(std::vector<std::string> errs) {
  std::vector<std::string> unique;
  for (auto& e : errs) {
    // A linear search keeps the first occurrence of each message in its original order, which
    // sorting would lose.
    if (std::find(unique.begin(), unique.end(), e) == unique.end()) unique.push_back(std::move(e));
  }
  if (unique.empty()) return {};
  if (unique.size() == 1) return Invalid(std::move(unique.front()));
  return Invalid(fmt::format("[{}]", fmt::join(unique, ", ")));
}

// The checks the API machinery's NewRequirement makes, every failure
// reported.
Status ValidateRequirement(const LabelRequirement& r) {
  // Errors are collected rather than returned at the first one: an "in" requirement with a bad key
  // and no values reports both, in that order, inside brackets.
  std::vector<std::string> errs;
  if (auto e = KeyError(r.key, kKeyField)) errs.push_back(std::move(*e));
  switch (r.op) {
    case SelectorOperator::kIn:
    case SelectorOperator::kNotIn:
      if (r.values.empty()) {
        errs.push_back("values: Invalid value: []: for 'in', 'notin' operators, values set can't be empty");
      }
      break;
    case SelectorOperator::kEquals:
    case SelectorOperator::kDoubleEquals:
    case SelectorOperator::kNotEquals:
      if (r.values.size() != 1) {
        errs.push_back(fmt::format("values: Invalid value: [{}]: exact-match compatibility requires one single value",
                                   fmt::join(r.values, " ")));
      }
      break;
    case SelectorOperator::kExists:
    case SelectorOperator::kDoesNotExist:
      if (!r.values.empty()) {
        errs.push_back(fmt::format("values: Invalid value: [{}]: values set must be empty for exists and does not exist",
                                   fmt::join(r.values, " ")));
      }
      break;
    case SelectorOperator::kGreaterThan:
    case SelectorOperator::kLessThan:
      if (r.values.size() != 1) {
        errs.push_back(fmt::format("values: Invalid value: [{}]: for 'Gt', 'Lt' operators, exactly one value is required",
                                   fmt::join(r.values, " ")));
      }
      // Each value is tested even when the count is already wrong, so two non-integers give three
      // errors here.
      for (size_t i = 0; i < r.values.size(); ++i) {
        if (!ParseInt64(r.values[i])) {
          errs.push_back(fmt::format("values[{}]: Invalid value: \"{}\": for 'Gt', 'Lt' operators, the value must be an integer",
                                     i, r.values[i]));
        }
      }
      break;
  }
  for (size_t i = 0; i < r.values.size(); ++i) {
    // Applies to every operator. A bound of "-5" passes the integer test above but fails here,
    // because a label value must start with an alphanumeric character.
    auto value_errs = IsValidLabelValue(r.values[i]);
    if (!value_errs.empty()) {
      errs.push_back(InvalidValue(fmt::format("values[{}][{}]", i, r.key), r.values[i], value_errs));
    }
  }
  return Aggregate(std::move(errs));
}

void SortByKey(std::vector<LabelRequirement>& rs) {
  // The sort must be stable: requirements on the same key keep the order they were given in, and
  // so does the text String makes of them.
  std::stable_sort(rs.begin(), rs.end(),
                   [](const LabelRequirement& a, const LabelRequirement& b) { return a.key < b.key; });
}

// ---- selector text parser (the API machinery's lexer and grammar) ----

enum class Tok {
  kError,
  kEndOfString,
  kClosedPar,
  kComma,
  kDoesNotExist,  // "!"
  kDoubleEquals,
  kEquals,
  kGreaterThan,
  kIdentifier,
  kIn,
  kLessThan,
  kNotEquals,
  kNotIn,
  kOpenPar,
};

// `literal` is the source text of the token, empty for the end of the string. It serves as key or
// value and is quoted in error messages.
struct Token {
  Tok tok;
  std::string literal;
};

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSpecialSymbol(char c) {
  switch (c) {
    case '=': case '!': case '(': case ')': case ',': case '>': case '<':
      return true;
    default:
      return false;
  }
}

// Looks for an exact match of the whole text, so Lex can ask again after each added character to
// find the longest symbol.
std::optional<Tok> SymbolToken(std::string_view s) {
  static constexpr std::pair<std::string_view, Tok> kTable[] = {
      {")", Tok::kClosedPar}, {",", Tok::kComma},       {"!", Tok::kDoesNotExist},
      {"==", Tok::kDoubleEquals}, {"=", Tok::kEquals},  {">", Tok::kGreaterThan},
      {"<", Tok::kLessThan},  {"!=", Tok::kNotEquals},  {"(", Tok::kOpenPar}};
  for (const auto& [text, tok] : kTable) {
    if (s == text) return tok;
  }
  return std::nullopt;
}

// Splits the text into tokens and always closes the list with kEndOfString, so the result is never
// empty. SelectorParser relies on that when it clamps its index.
std::vector<Token> Lex(std::string_view s) {
  std::vector<Token> out;
  size_t pos = 0;
  while (true) {
    while (pos < s.size() && IsWhitespace(s[pos])) ++pos;
    // A NUL byte counts as the end of the text, just as running out of characters does.
    if (pos >= s.size() || s[pos] == '\0') {
      out.push_back({Tok::kEndOfString, ""});
      return out;
    }
    if (IsSpecialSymbol(s[pos])) {
      std::string buffer;
      std::optional<Token> last;
      while (pos < s.size() && IsSpecialSymbol(s[pos])) {
        buffer.push_back(s[pos]);
        // Takes the longest symbol. In "!=" the "!" is remembered first and then replaced by "!=".
        // In ",!" the second step finds no match, so the loop stops with `pos` still on "!", which
        // begins the next token.
        if (auto t = SymbolToken(buffer)) {
          last = Token{*t, buffer};
          ++pos;
        } else if (last) {
          break;
        } else {
          ++pos;
        }
      }
      if (!last) {
        out.push_back({Tok::kError, fmt::format("error expected: keyword found '{}'", buffer)});
        continue;
      }
      out.push_back(*last);
      continue;
    }
    size_t start = pos;
    while (pos < s.size() && s[pos] != '\0' && !IsWhitespace(s[pos]) && !IsSpecialSymbol(s[pos])) ++pos;
    std::string word(s.substr(start, pos - start));
    // Only the exact lower-case words are operators here; whether they act as such is decided by
    // the parser, which can also read them as names.
    Tok tok = word == "in" ? Tok::kIn : (word == "notin" ? Tok::kNotIn : Tok::kIdentifier);
    out.push_back({tok, std::move(word)});
  }
}

// Holds the whole token list and a position that only moves forward. Lookahead shows the current
// token, Consume also steps past it. One object parses one text, since nothing resets the
// position.
class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : tokens_(Lex(text)) {}

  // Reads requirements separated by commas. Empty text gives an empty list, not an error. Each
  // requirement leaves its following token unread, and this loop takes it: a comma continues, the
  // end finishes, and anything else fails.
  Result<std::vector<LabelRequirement>> Parse() {
    std::vector<LabelRequirement> requirements;
    while (true) {
      auto [tok, lit] = Lookahead(true);
      switch (tok) {
        case Tok::kIdentifier:
        case Tok::kDoesNotExist: {
          auto r = ParseRequirement();
          if (!r) return Fail(Error(fmt::format("unable to parse requirement: {}", r.error().message()), ErrorKind::kInvalid));
          requirements.push_back(std::move(*r));
          auto [t, l] = Consume(true);
          if (t == Tok::kEndOfString) return requirements;
          if (t == Tok::kComma) {
            // The token after a comma is checked at once, so "a," is rejected instead of being
            // taken as the end of a complete list.
            auto [t2, l2] = Lookahead(true);
            if (t2 != Tok::kIdentifier && t2 != Tok::kDoesNotExist) {
              return Invalid(fmt::format("found '{}', expected: identifier after ','", l2));
            }
            continue;
          }
          return Invalid(fmt::format("found '{}', expected: ',' or 'end of string'", l));
        }
        case Tok::kEndOfString:
          return requirements;
        default:
          return Invalid(fmt::format("found '{}', expected: !, identifier, or 'end of string'", lit));
      }
    }
  }

 private:
  // In value position "in" and "notin" are plain identifiers.
  std::pair<Tok, std::string> Peek(size_t index, bool values) const {
    // An index past the end reads the closing token again, so looking ahead at the end always
    // gives kEndOfString.
    const Token& t = tokens_[std::min(index, tokens_.size() - 1)];
    Tok tok = t.tok;
    if (values && (tok == Tok::kIn || tok == Tok::kNotIn)) tok = Tok::kIdentifier;
    return {tok, t.literal};
  }
  std::pair<Tok, std::string> Lookahead(bool values) const { return Peek(position_, values); }
  std::pair<Tok, std::string> Consume(bool values) {
    auto t = Peek(position_, values);
    // The position stops on the closing token, which can therefore be consumed repeatedly.
    if (position_ < tokens_.size() - 1) ++position_;
    return t;
  }

  // Parses one requirement: "!key", "key", or a key with an operator and values. It validates the
  // result before returning, so Parse only has to add its own prefix to the message.
  Result<LabelRequirement> ParseRequirement() {
    LabelRequirement r;
    bool unary = false;
    auto [tok, lit] = Consume(true);
    if (tok == Tok::kDoesNotExist) {
      r.op = SelectorOperator::kDoesNotExist;
      unary = true;
      std::tie(tok, lit) = Consume(true);
    }
    if (tok != Tok::kIdentifier) return Invalid(fmt::format("found '{}', expected: identifier", lit));
    if (auto e = KeyError(lit, kParsedKeyField)) return Invalid(std::move(*e));
    r.key = lit;
    auto [next, next_lit] = Lookahead(true);
    // A key followed by nothing or by a comma is an existence test. With a leading "!" the
    // operator is already set and must not be overwritten.
    if (next == Tok::kEndOfString || next == Tok::kComma) {
      if (!unary) r.op = SelectorOperator::kExists;
      unary = true;
    }
    // "!a=b" also returns here, right after the key; Parse then finds "=" where it wants a comma
    // or the end, and rejects it.
    if (unary) {
      if (auto s = ValidateRequirement(r); !s) return Fail(s.error());
      return r;
    }
    // The only place that reads "in" and "notin" as operators. Elsewhere they count as
    // identifiers, so "in in (in)" is a valid requirement with key "in" and value "in".
    auto [op_tok, op_lit] = Consume(false);
    switch (op_tok) {
      case Tok::kIn: r.op = SelectorOperator::kIn; break;
      case Tok::kNotIn: r.op = SelectorOperator::kNotIn; break;
      case Tok::kEquals: r.op = SelectorOperator::kEquals; break;
      case Tok::kDoubleEquals: r.op = SelectorOperator::kDoubleEquals; break;
      case Tok::kNotEquals: r.op = SelectorOperator::kNotEquals; break;
      case Tok::kGreaterThan: r.op = SelectorOperator::kGreaterThan; break;
      case Tok::kLessThan: r.op = SelectorOperator::kLessThan; break;
      default:
        return Invalid(fmt::format("found '{}', expected: in, notin, =, ==, !=, gt, lt", op_lit));
    }
    Result<std::vector<std::string>> values =
        (r.op == SelectorOperator::kIn || r.op == SelectorOperator::kNotIn) ? ParseValues() : ParseExactValue();
    if (!values) return Fail(values.error());
    // A set: sorted, without duplicates.
    std::sort(values->begin(), values->end());
    // std::unique only drops neighbours, so it depends on the sort before it. "a in (y,x,y)" ends
    // up with the values x and y.
    values->erase(std::unique(values->begin(), values->end()), values->end());
    r.values = std::move(*values);
    if (auto s = ValidateRequirement(r); !s) return Fail(s.error());
    return r;
  }

  // Parses the bracketed list after "in" or "notin", including both parentheses.
  // ParseIdentifiersList stops in front of the closing one, which is consumed here.
  Result<std::vector<std::string>> ParseValues() {
    auto [tok, lit] = Consume(true);
    if (tok != Tok::kOpenPar) return Invalid(fmt::format("found '{}' expected: '('", lit));
    std::tie(tok, lit) = Lookahead(true);
    switch (tok) {
      case Tok::kIdentifier:
      case Tok::kComma: {
        auto list = ParseIdentifiersList();
        if (!list) return list;
        if (Consume(true).first != Tok::kClosedPar) return Invalid(fmt::format("found '{}', expected: ')'", lit));
        return list;
      }
      case Tok::kClosedPar:
        Consume(true);
        // "()" stands for one empty value, not for an empty set, so the later check for missing
        // values does not reject it.
        return std::vector<std::string>{""};
      default:
        return Invalid(fmt::format("found '{}', expected: ',', ')' or identifier", lit));
    }
  }

  // Empty places between commas become empty strings: "(a,,b)" gives a, "" and b, and "(,a)" gives
  // "" and a. Repeats are left in, as ParseRequirement removes them.
  Result<std::vector<std::string>> ParseIdentifiersList() {
    std::vector<std::string> s;
    while (true) {
      auto [tok, lit] = Consume(true);
      switch (tok) {
        case Tok::kIdentifier: {
          s.push_back(lit);
          auto [t2, l2] = Lookahead(true);
          if (t2 == Tok::kComma) continue;
          if (t2 == Tok::kClosedPar) return s;
          return Invalid(fmt::format("found '{}', expected: ',' or ')'", l2));
        }
        case Tok::kComma: {
          // Only a comma at the very start adds an empty value of its own; later ones merely
          // separate what has already been read.
          if (s.empty()) s.push_back("");  // "(,"
          auto [t2, l2] = Lookahead(true);
          if (t2 == Tok::kClosedPar) {  // ",)"
            s.push_back("");
            return s;
          }
          if (t2 == Tok::kComma) {  // ",,"
            // Taking the second comma here together with its empty value keeps the next round from
            // handling the same gap twice.
            Consume(true);
            s.push_back("");
          }
          break;
        }
        default:
          return Invalid(fmt::format("found '{}', expected: ',', or identifier", lit));
      }
    }
  }

  Result<std::vector<std::string>> ParseExactValue() {
    auto [tok, lit] = Lookahead(true);
    // "a=" and "a=,b" mean an empty value. The token is only looked at, since Parse still needs it
    // to end or continue the list.
    if (tok == Tok::kEndOfString || tok == Tok::kComma) return std::vector<std::string>{""};
    std::tie(tok, lit) = Consume(true);
    if (tok == Tok::kIdentifier) return std::vector<std::string>{lit};
    return Invalid(fmt::format("found '{}', expected: identifier", lit));
  }

  std::vector<Token> tokens_;
  size_t position_ = 0;
};

// Requirements are joined by AND, so the first failure decides and an empty list matches
// everything. `lookup` returns whether the key exists and points `value` at its string; it leaves
// the pointer null when the label is present but not a string.
template <typename Lookup>
bool MatchesWith(const std::vector<LabelRequirement>& requirements, Lookup lookup) {
  for (const auto& r : requirements) {
    const std::string* value = nullptr;
    bool present = lookup(r.key, value);
    // Also serves = and !=, whose value list has exactly one entry after validation. A null value
    // is in no set.
    auto in_values = [&] {
      return value != nullptr && std::find(r.values.begin(), r.values.end(), *value) != r.values.end();
    };
    switch (r.op) {
      case SelectorOperator::kEquals:
      case SelectorOperator::kDoubleEquals:
      case SelectorOperator::kIn:
        if (!present || !in_values()) return false;
        break;
      case SelectorOperator::kNotEquals:
      case SelectorOperator::kNotIn:
        // A missing key satisfies != and notin: "env!=prod" matches an object without any env
        // label.
        if (present && in_values()) return false;
        break;
      case SelectorOperator::kExists:
        if (!present) return false;
        break;
      case SelectorOperator::kDoesNotExist:
        if (present) return false;
        break;
      case SelectorOperator::kGreaterThan:
      case SelectorOperator::kLessThan: {
        // Unlike notin, a missing label fails both comparisons, as does one that is not an
        // integer.
        if (!present || value == nullptr || r.values.size() != 1) return false;
        auto have = ParseInt64(*value);
        auto want = ParseInt64(r.values.front());
        if (!have || !want) return false;
        // Compares numbers, not text, so "10" passes for "a>9". Both bounds are strict: "9" does
        // not.
        if (r.op == SelectorOperator::kGreaterThan ? !(*have > *want) : !(*have < *want)) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace

// Returns one message per broken rule and an empty list for a valid name. "example.com/app" is
// checked as prefix "example.com" and name "app"; without a slash the whole value is the name.
// Lengths are counted in bytes.
std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name = value;
  size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back("a qualified name " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                     " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      // With two slashes there is no clear prefix or name to check, so this is the one early
      // return.
      return errs;
    }
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      if (prefix.size() > 253) errs.push_back("prefix part " + MaxLenError(253));
      if (!MatchesDns1123Subdomain(prefix)) {
        errs.push_back("prefix part " + RegexError(kDns1123SubdomainErrMsg, kDns1123SubdomainFmt, {"example.com"}));
      }
    }
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > 63) {
    errs.push_back("name part " + MaxLenError(63));
  }
  // Deliberately not an else branch: an empty name is reported both as empty and as not matching
  // the pattern, and an overlong one can also have bad characters.
  if (!MatchesQualifiedNamePart(name)) {
    errs.push_back("name part " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> IsValidLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.push_back(MaxLenError(63));
  // Label values follow the rule for name parts except that they may be empty, which is why the
  // regex shown is wrapped in "(...)?".
  if (!value.empty() && !MatchesQualifiedNamePart(value)) {
    errs.push_back(RegexError(kLabelValueErrMsg, fmt::format("({})?", kQualifiedNameFmt), {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

// Writes the requirement in selector syntax, for example "app in (a,b)", "!app" or "app=web". The
// two existence operators return from the switch, so values are not printed for them.
std::string LabelRequirement::String() const {
  std::string out;
  if (op == SelectorOperator::kDoesNotExist) out += "!";
  out += key;
  switch (op) {
    case SelectorOperator::kEquals: out += "="; break;
    case SelectorOperator::kDoubleEquals: out += "=="; break;
    case SelectorOperator::kNotEquals: out += "!="; break;
    case SelectorOperator::kIn: out += " in "; break;
    case SelectorOperator::kNotIn: out += " notin "; break;
    case SelectorOperator::kGreaterThan: out += ">"; break;
    case SelectorOperator::kLessThan: out += "<"; break;
    case SelectorOperator::kExists:
    case SelectorOperator::kDoesNotExist:
      return out;
  }
  bool set = op == SelectorOperator::kIn || op == SelectorOperator::kNotIn;
  if (set) out += "(";
  // Sorts a copy, because the method is const and requirements given directly to FromRequirements
  // may hold their values in any order.
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  fmt::format_to(std::back_inserter(out), "{}", fmt::join(sorted, ","));
  if (set) out += ")";
  return out;
}

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  SelectorParser parser(text);
  auto requirements = parser.Parse();
  if (!requirements) return Fail(requirements.error());
  LabelSelector s;
  s.requirements_ = std::move(*requirements);
  // Parsing keeps the written order, so "b,a=1" is reordered here and prints as "a=1,b".
  SortByKey(s.requirements_);
  return s;
}

// Stops at the first invalid requirement but reports all errors of that one. Duplicate keys are
// allowed and must all hold.
Result<LabelSelector> LabelSelector::FromRequirements(std::vector<LabelRequirement> requirements) {
  for (const auto& r : requirements) {
    if (auto st = ValidateRequirement(r); !st) return Fail(st.error());
  }
  LabelSelector s;
  s.requirements_ = std::move(requirements);
  SortByKey(s.requirements_);
  return s;
}

bool LabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  return MatchesWith(requirements_, [&](const std::string& key, const std::string*& value) {
    auto it = labels.find(key);
    if (it == labels.end()) return false;
    // Points into the caller's map without a copy, which holds because `labels` outlives the
    // matching.
    value = &it->second;
    return true;
  });
}

bool LabelSelector::Matches(const boost::json::object* labels) const {
  // Keeps the current label as a std::string for `value` to point at. Each lookup may overwrite
  // it, which works because MatchesWith finishes one requirement before it looks up the next.
  std::string holder;
  return MatchesWith(requirements_, [&](const std::string& key, const std::string*& value) {
    // A null object behaves like one without labels: notin, != and \"!key\" still match.
    if (labels == nullptr) return false;
    auto it = labels->find(key);
    if (it == labels->end()) return false;
    if (const auto* s = it->value().if_string()) {
      holder.assign(s->data(), s->size());
      value = &holder;
    }
    // A label that is not a string is still present: it satisfies an existence test and notin, but
    // never = or in.
    return true;
  });
}

std::string LabelSelector::String() const {
  std::string out;
  for (size_t i = 0; i < requirements_.size(); ++i) {
    if (i > 0) out += ",";
    out += requirements_[i].String();
  }
  return out;
}

// Translates a selector object with matchLabels and matchExpressions into one list of
// requirements. Here and in the fields below, JSON null is treated like an absent field, while any
// other wrong type is an error.
Result<LabelSelector> LabelSelectorFromJson(const boost::json::value* selector) {
  if (selector == nullptr || selector->is_null()) return LabelSelector();
  const auto* obj = selector->if_object();
  if (obj == nullptr) return Invalid("label selector must be an object");
  std::vector<LabelRequirement> requirements;
  if (const auto* ml = obj->if_contains("matchLabels"); ml != nullptr && !ml->is_null()) {
    const auto* labels = ml->if_object();
    if (labels == nullptr) return Invalid("matchLabels must be an object");
    std::vector<std::pair<std::string, std::string>> sorted;
    for (const auto& kv : *labels) {
      const auto* v = kv.value().if_string();
      if (v == nullptr) return Invalid(fmt::format("matchLabels value of {} must be a string", std::string_view(kv.key())));
      sorted.emplace_back(std::string(kv.key()), std::string(*v));
    }
    // Boost.JSON objects keep insertion order; sorting by key makes the error for the first bad
    // label independent of how the document was written.
    std::sort(sorted.begin(), sorted.end());
    for (auto& [k, v] : sorted) requirements.push_back({k, SelectorOperator::kEquals, {v}});
  }
  if (const auto* me = obj->if_contains("matchExpressions"); me != nullptr && !me->is_null()) {
    const auto* exprs = me->if_array();
    if (exprs == nullptr) return Invalid("matchExpressions must be a list");
    for (const auto& e : *exprs) {
      const auto* expr = e.if_object();
      if (expr == nullptr) return Invalid("matchExpressions entry must be an object");
      LabelRequirement r;
      // A missing or non-string field reads as empty and is rejected later: an empty operator by
      // the chain below, an empty key by FromRequirements.
      auto text = [&](std::string_view field) -> std::string {
        const auto* v = expr->if_contains(field);
        if (v == nullptr || !v->is_string()) return {};
        return std::string(v->get_string());
      };
      r.key = text("key");
      std::string op = text("operator");
      if (op == "In") r.op = SelectorOperator::kIn;
      else if (op == "NotIn") r.op = SelectorOperator::kNotIn;
      else if (op == "Exists") r.op = SelectorOperator::kExists;
      else if (op == "DoesNotExist") r.op = SelectorOperator::kDoesNotExist;
      else return Invalid(fmt::format("\"{}\" is not a valid label selector operator", op));
      if (const auto* vals = expr->if_contains("values"); vals != nullptr && !vals->is_null()) {
        const auto* arr = vals->if_array();
        if (arr == nullptr) return Invalid("matchExpressions values must be a list");
        for (const auto& v : *arr) {
          if (!v.is_string()) return Invalid("matchExpressions values must be strings");
          r.values.emplace_back(v.get_string());
        }
      }
      requirements.push_back(std::move(r));
    }
  }
  // Checks that depend on the operator, such as "Exists" with values, are left to this call. For a
  // shared key, matchLabels entries stay ahead of the expressions.
  return LabelSelector::FromRequirements(std::move(requirements));
}

std::string FormatLabelSelector(const boost::json::value* selector) {
  auto s = LabelSelectorFromJson(selector);
  if (!s) return "<error>";
  std::string text = s->String();
  return text.empty() ? "<none>" : text;
}

// The map is ordered by key, so equal sets give equal text: app=web with an empty tier gives
// "app=web,tier=". Keys and values are written unchecked, and an empty map gives an empty string.
std::string SelectorFromSet(const std::map<std::string, std::string>& labels) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ",";
    out += k;
    out += "=";
    out += v;
  }
  return out;
}

}  // namespace halcyra::kube
