/*
 * Fills a function map with template functions for regular expressions, semantic versions, base32,
 * URLs, dates and strict JSON. AddSprigText is the way in: the entries it stores unpack their
 * Values, call a helper here or a regexp, time or version class, and wrap the result again.
 * Versions and times pass between template calls as SemverObject and TimeObject, which answer
 * method calls themselves. Parsers such as ParseUrl return a Result, and the registered function
 * decides whether a failure throws, becomes text or falls back to a default. The closing loop
 * copies entries already in the map, so the plain list functions have to be registered beforehand.
 */
#include "helm/template/sprig_text.h"

#include <charconv>
#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "helm/template/funcs.h"
#include "helm/template/gofmt.h"
#include "helm/template/goregexp.h"
#include "helm/template/gotime.h"
#include "helm/template/semver.h"

namespace halcyra::helm::tmpl {
namespace {

using Args = std::vector<Value>;
using P = Param;

// A failure of the call (Sprig panics or returns an error).
[[noreturn]] void Throw(std::string msg) { throw FuncError{std::move(msg)}; }

// strconv.CanBackquote, then Go's quote of regexp.MustCompile's panic.
std::string QuoteExpr(std::string_view s) {
  // A backquote, DEL or a control character other than tab forces the quoted form. The expression
  // "a(" is shown between backquotes as written, while one containing a newline goes through
  // GoQuote.
  for (unsigned char c : s) {
    if (c == '`' || c == 0x7F || (c < ' ' && c != '\t')) return GoQuote(s);
  }
  return "`" + std::string(s) + "`";
}

// regexp.MustCompile: its panic text is the call's error.
GoRegexp MustCompile(const std::string& expr) {
  auto re = GoRegexp::Compile(expr);
  if (!re) Throw(fmt::format("regexp: Compile({}): {}", QuoteExpr(expr), re.error().message()));
  return std::move(*re);
}

// Same signature as MustCompile but with the bare compile error as its text, so AddSprigText can
// pick either one through a function pointer.
GoRegexp Compile(const std::string& expr) {
  auto re = GoRegexp::Compile(expr);
  if (!re) Throw(re.error().message());
  return std::move(*re);
}

// An empty vector becomes an empty list, not nil; regexSplit handles its nil case before calling
// this.
Value Strings(const std::vector<std::string>& v) {
  List out;
  out.reserve(v.size());
  for (const auto& s : v) out.emplace_back(s);
  return Value(std::move(out));
}

// A *semver.Version: its accessors and comparisons as methods, printed and
// encoded as its String().
class SemverObject : public Object {
 public:
  explicit SemverObject(SemVersion v) : v_(std::move(v)) {}
  std::string TypeName() const override { return "*semver.Version"; }
  // An empty optional tells the caller that the name is not a method here; a Result carries either
  // the value or the call's error.
  std::optional<Result<Value>> Invoke(std::string_view name, std::span<const Value> args) const override {
    // Reads the other way round from Invoke: an empty optional means the argument count is right,
    // and a filled one is the error to return.
    auto none = [&]() -> std::optional<Result<Value>> {
      if (!args.empty()) return Result<Value>(std::unexpected(Error(fmt::format("wrong number of args for {}: want 0 got {}", name, args.size()))));
      return std::nullopt;
    };
    auto value = [](Value v) { return std::optional<Result<Value>>(Result<Value>(std::move(v))); };
    if (name == "Major" || name == "Minor" || name == "Patch" || name == "Prerelease" || name == "Metadata" ||
        name == "Original" || name == "String") {
      if (auto bad = none()) return bad;
      if (name == "Major") return value(Value(static_cast<int64_t>(v_.major)));
      if (name == "Minor") return value(Value(static_cast<int64_t>(v_.minor)));
      if (name == "Patch") return value(Value(static_cast<int64_t>(v_.patch)));
      if (name == "Prerelease") return value(Value(v_.pre));
      if (name == "Metadata") return value(Value(v_.metadata));
      if (name == "Original") return value(Value(v_.original));
      return value(Value(v_.String()));
    }
    if (name == "Compare" || name == "LessThan" || name == "GreaterThan" || name == "Equal" ||
        name == "LessThanEqual" || name == "GreaterThanEqual") {
      if (args.size() != 1) {
        return Result<Value>(std::unexpected(Error(fmt::format("wrong number of args for {}: want 1 got {}", name, args.size()))));
      }
      // The argument has to be a version object already. A string such as "1.2.3" is not parsed
      // here and ends in the type error, so templates must pass it through semver first.
      const auto* other = args[0].is_object() ? dynamic_cast<const SemverObject*>(&args[0].as_object()) : nullptr;
      if (!other) {
        return Result<Value>(std::unexpected(Error(fmt::format(
            "wrong type for value; expected *semver.Version; got {}", tmpl::TypeName(args[0])))));
      }
      // All six comparisons derive from this one result, so they cannot disagree. Build metadata
      // is left out of it, which makes 1.0.0+a and 1.0.0+b Equal.
      int c = v_.Compare(other->v_);
      if (name == "Compare") return value(Value(c));
      if (name == "LessThan") return value(Value(c < 0));
      if (name == "GreaterThan") return value(Value(c > 0));
      if (name == "LessThanEqual") return value(Value(c <= 0));
      if (name == "GreaterThanEqual") return value(Value(c >= 0));
      return value(Value(c == 0));
    }
    return std::nullopt;
  }
  bool IsField(std::string_view) const override { return false; }
  std::string Print() const override { return v_.String(); }
  std::optional<Value> AsValue() const override { return Value(v_.String()); }

 private:
  SemVersion v_;
};

// encoding/base32's standard alphabet with padding.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Packs up to five bytes into a 40-bit block and reads it back as eight 5-bit letters from the
// top. For "f", n is 1 and chars is (8 + 4) / 5 = 2, giving "MY" and six '=' signs.
std::string Base32Encode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 5) {
    uint64_t block = 0;
    size_t n = std::min<size_t>(5, in.size() - i);
    // Missing bytes are shifted in as zeros, so the shifts in the next loop hold for a short last
    // block too.
    for (size_t j = 0; j < 5; ++j) block = (block << 8) | (j < n ? static_cast<unsigned char>(in[i + j]) : 0);
    size_t chars = (n * 8 + 4) / 5;
    for (size_t j = 0; j < 8; ++j) out.push_back(j < chars ? kBase32[(block >> (35 - 5 * j)) & 31] : '=');
  }
  return out;
}

// Go's decoder: newlines are skipped; the error names the first bad byte
// of what is left (the start of a block cut short).
Result<std::string> Base32Decode(std::string_view text) {
  std::string in;
  for (char c : text) {
    if (c != '\n' && c != '\r') in.push_back(c);
  }
  // Positions count in the text without its newlines, so they can be lower than the position in
  // the original argument.
  auto bad = [](size_t i) { return Fail(fmt::format("illegal base32 data at input byte {}", i)); };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 8) {
    uint64_t block = 0;
    size_t chars = 8;
    for (size_t j = 0; j < 8; ++j) {
      // Input that stops inside a block is reported at the block's first byte, not at the point
      // where it ends.
      if (i + j >= in.size()) return bad(i);
      char c = in[i + j];
      // The allowed stops mirror the encoder: 1, 2, 3 or 4 leftover bytes produce 2, 4, 5 or 7
      // letters. The rest of the block must then be '=' throughout.
      if (c == '=') {
        // Padding only at the end, after 2, 4, 5 or 7 characters.
        if (i + 8 != in.size() || (j != 2 && j != 4 && j != 5 && j != 7)) return bad(i + j);
        for (size_t k = j; k < 8; ++k) {
          if (in[i + k] != '=') return bad(i + k);
        }
        chars = j;
        break;
      }
      // The lookup is case-sensitive, so lower-case letters are refused, as are the digits 0, 1, 8
      // and 9.
      size_t v = kBase32.find(c);
      if (v == std::string_view::npos) return bad(i + j);
      block |= static_cast<uint64_t>(v) << (35 - 5 * j);
    }
    // Spare low bits are dropped by the division: two letters carry 10 bits and yield one byte, so
    // "MY======" decodes to "f".
    size_t bytes = chars * 5 / 8;
    for (size_t j = 0; j < bytes; ++j) out.push_back(static_cast<char>((block >> (32 - 8 * j)) & 0xFF));
  }
  return out;
}

// net/url's escaping, for the parts urlJoin writes.
enum class UrlPart { kPath, kHost, kUserPassword, kFragment, kQueryComponent };

bool ShouldEscape(unsigned char c, UrlPart mode) {
  if (std::isalnum(c)) return false;
  // Checked ahead of the general rules so that ports and bracketed IPv6 addresses stay readable.
  // Of the reserved characters in the switch, only '/', '?' and '@' are left to be escaped in a
  // host.
  if (mode == UrlPart::kHost) {
    if (std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // A character is escaped where it would end or split its part: '?' would start the query
      // after a path, and '@', '/', '?' or ':' would break up the userinfo.
      switch (mode) {
        case UrlPart::kPath: return c == '?';
        case UrlPart::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case UrlPart::kFragment: return false;
        default: return true;
      }
    default: break;
  }
  if (mode == UrlPart::kFragment && std::string_view("!()*").find(static_cast<char>(c)) != std::string_view::npos) {
    return false;
  }
  // Whatever no rule let through is escaped, including '%', space and '#'.
  return true;
}

// Works byte by byte and expects decoded text: "a b" becomes "a%20b", but "a%20b" becomes
// "a%2520b" because the percent sign is itself escaped.
std::string Escape(std::string_view s, UrlPart mode) {
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Returns -1 for a character that is no hex digit; Unescape relies on this to detect bad escapes.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// url.PathUnescape-like decoding of one part ("%zz" refused as Go does).
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first so the two lookups stay inside the text. The message quotes at
    // most three characters: "%zz" for "100%zz", and just "%" for "5%".
    if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return Fail(fmt::format("invalid URL escape {}", GoQuote(bad)));
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter A. A '+' is not turned into a space.
    out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
    i += 2;
  }
  return out;
}

// Host, path and fragment are held decoded, raw_query and opaque as written, and userinfo decoded
// and escaped again. has_user tells an empty user, as in "//@host", from none at all.
struct ParsedUrl {
  std::string scheme, opaque, userinfo, host, path, raw_query, fragment;
  bool has_user = false;
};

// url.Parse for the parts Sprig's urlParse hands out.
Result<ParsedUrl> ParseUrl(std::string_view raw) {
  auto fail = [&](const std::string& why) { return Fail(fmt::format("parse {}: {}", GoQuote(raw), why)); };
  ParsedUrl u;
  std::string_view rest = raw;
  // The fragment is cut off first, so a '?', ':' or '/' behind the '#' cannot be taken for a
  // delimiter of the other parts.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return fail(frag.error().message());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
  }
  // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon. Any other
  // character ends the search without one. So "localhost:8080" is read as scheme "localhost" with
  // opaque "8080".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query goes before opaque and authority are looked at, so "mailto:a?x=1" gives opaque "a"
  // and query "x=1".
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a colon ahead of the first slash is ambiguous: "1a:b" is refused here,
    // since a scheme cannot start with a digit, while "x/y:z" passes as a path.
    if (size_t colon = rest.find(':'); colon != std::string_view::npos &&
                                       (rest.find('/') == std::string_view::npos || colon < rest.find('/'))) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last '@' ends the userinfo, and the first ':' inside it starts the password. For
    // "u@b:p@h" the host is "h", the user is "u@b" and userinfo is stored as "u%40b:p".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      std::string_view info = authority.substr(0, at);
      for (unsigned char c : info) {
        if (!std::isalnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) {
          return fail("net/url: invalid userinfo");
        }
      }
      host = authority.substr(at + 1);
      size_t colon = info.find(':');
      // When there is no colon, substr takes the whole text as the user and no password part is
      // added.
      auto user = Unescape(info.substr(0, colon));
      if (!user) return fail(user.error().message());
      u.userinfo = Escape(*user, UrlPart::kUserPassword);
      if (colon != std::string_view::npos) {
        auto pass = Unescape(info.substr(colon + 1));
        if (!pass) return fail(pass.error().message());
        u.userinfo += ":" + Escape(*pass, UrlPart::kUserPassword);
      }
    }
    // A port stays part of host; Hostname strips it later for urlParse.
    auto h = Unescape(host);
    if (!h) return fail(h.error().message());
    u.host = *h;
  }
  auto path = Unescape(rest);
  if (!path) return fail(path.error().message());
  u.path = *path;
  return u;
}

// "[::1]:8080" gives "::1" and "web:8080" gives "web". A lone trailing colon is dropped too, but
// "web:http" is returned whole because what follows the colon is not all digits.
std::string Hostname(const std::string& host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    return host.substr(0, colon);
  }
  return host;
}

// reflect.Kind's name of a value.
std::string KindOf(const Value& v) {
  // DictString calls this only for values that are not strings, so strings have no case here; nil
  // ends up in the default.
  switch (v.kind()) {
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return v.int_type() == IntType::kInt64 ? "int64" : "int";
    case Value::Kind::kFloat: return "float64";
    case Value::Kind::kList: return "slice";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kObject: return "ptr";
    default: return "invalid";
  }
}

// A missing key and an empty string give the same result, so urlJoin treats both as an absent
// part. A key that is present but nil throws.
std::string DictString(const Map& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return "";
  if (!it->second.is_string()) {
    Throw(fmt::format("unable to parse {} key, must be of type string, but {} found", key, KindOf(it->second)));
  }
  return it->second.as_string();
}


// A time.Time: Format, Unix, UTC, Local, Year as methods; printed as
// Time.String, encoded as RFC 3339 with nanoseconds.
class TimeObject : public Object {
 public:
  explicit TimeObject(GoTime t) : t_(std::move(t)) {}
  const GoTime& time() const { return t_; }
  std::string TypeName() const override { return "time.Time"; }
  // Follows the same convention as SemverObject: `want` returns an empty optional when the
  // argument count fits, and Invoke returns one for an unknown name.
  std::optional<Result<Value>> Invoke(std::string_view name, std::span<const Value> args) const override {
    auto want = [&](size_t n) -> std::optional<Result<Value>> {
      if (args.size() == n) return std::nullopt;
      return Result<Value>(std::unexpected(Error(fmt::format("wrong number of args for {}: want {} got {}", name, n, args.size()))));
    };
    if (name == "Format") {
      if (auto bad = want(1)) return bad;
      if (!args[0].is_string()) {
        return Result<Value>(std::unexpected(Error(fmt::format("wrong type for value; expected string; got {}", tmpl::TypeName(args[0])))));
      }
      return Result<Value>(Value(t_.Format(args[0].as_string())));
    }
    if (name == "Unix" || name == "UTC" || name == "Local" || name == "Year" || name == "String") {
      if (auto bad = want(0)) return bad;
      // The int64 type matters to later calls: duration and durationRound take an integer into
      // account only when it has that type.
      if (name == "Unix") return Result<Value>(Value(t_.sec, IntType::kInt64));
      // UTC and Local wrap a new time and leave this object unchanged, so one value can be shown
      // in both zones.
      if (name == "UTC") return Result<Value>(Wrap(t_.In(GoTime::Zone::kUtc)));
      if (name == "Local") return Result<Value>(Wrap(t_.In(GoTime::Zone::kLocal)));
      // The year is read by formatting with Go's year layout and parsing the digits back.
      if (name == "Year") return Result<Value>(Value(static_cast<int64_t>(std::stoll(t_.Format("2006")))));
      return Result<Value>(Value(t_.String()));
    }
    return std::nullopt;
  }
  bool IsField(std::string_view) const override { return false; }
  std::string Print() const override { return t_.String(); }
  std::optional<Value> AsValue() const override { return Value(t_.Format("2006-01-02T15:04:05.999999999Z07:00")); }

  static Value Wrap(GoTime t) { return Value(std::shared_ptr<const Object>(std::make_shared<TimeObject>(std::move(t)))); }

 private:
  GoTime t_;
};

// The pointer leads into the object held by v and is valid only while v keeps it alive; null means
// v is not a time.
const GoTime* AsTime(const Value& v) {
  if (!v.is_object()) return nullptr;
  const auto* t = dynamic_cast<const TimeObject*>(&v.as_object());
  return t ? &t->time() : nullptr;
}

const GoTime& MustTime(const Value& v) {
  const GoTime* t = AsTime(v);
  if (!t) Throw(fmt::format("wrong type for value; expected time.Time; got {}", TypeName(v)));
  return *t;
}

// The date argument of Sprig's date functions: a time, or Unix seconds as
// an int or int64; anything else is now.
GoTime DateArg(const Value& v) {
  // Strings are not parsed here, so a date given as text is formatted as the current moment.
  // toDate has to turn it into a time first.
  if (const GoTime* t = AsTime(v)) return *t;
  if (v.is_int()) return GoTime::Unix(v.as_int());
  return GoTime::Now();
}

GoTime::Zone ZoneNamed(const std::string& zone) {
  // An empty zone name means UTC, not the local zone.
  if (zone.empty() || zone == "UTC") return GoTime::Zone::kUtc;
  if (zone == "Local") return GoTime::Zone::kLocal;
  // Named zones would need the zone database; refused rather than shown
  // in the wrong zone.
  Throw(fmt::format("time zone {} is not supported here (only UTC and Local)", GoQuote(zone)));
}

// Duration.Round(time.Second): halves away from zero.
int64_t RoundToSecond(int64_t ns) {
  constexpr int64_t s = 1000000000;
  int64_t r = ns % s;
  // The remainder takes the sign of ns, so negative values are flipped and rounded in mirror
  // image: 1.5 s goes to 2 s, -1.5 s to -2 s, and 1.4 s to 1 s.
  if (ns < 0) {
    r = -r;
    return r + r < s ? ns + r : ns - (s - r);
  }
  return r + r < s ? ns - r : ns + (s - r);
}

// Counts from the Unix epoch like GoTime's seconds, so subtracting a time from it gives its age.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void AddSprigText(FuncMap& f) {
  // Stores under the name whatever it is given and replaces an entry of that name already in the
  // map.
  auto def = [&](const char* name, std::vector<P> params, std::optional<P> variadic, auto fn) {
    f[name] = FuncDef{std::move(params), variadic, fn};
  };
  const std::optional<P> none;

  // Regular expressions: the plain forms panic on a bad expression (with
  // MustCompile's text), the must- forms return the compile error.
  def("regexMatch", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    // Unlike the other plain forms, a bad expression does not throw here: the test short-circuits
    // and the answer is false.
    auto re = GoRegexp::Compile(a[0].as_string());
    return Value(re && re->Match(a[1].as_string()));
  });
  def("mustRegexMatch", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    return Value(Compile(a[0].as_string()).Match(a[1].as_string()));
  });
  for (bool must : {false, true}) {
    // Both functions have the same type, so one variable holds either. The lambdas below copy it,
    // because it ends with each turn of the loop while they live on in the map.
    auto compile = must ? Compile : MustCompile;
    def(must ? "mustRegexFindAll" : "regexFindAll", {P::kString, P::kString, P::kInt}, none,
        [compile](CallContext&, Args& a) { return Strings(compile(a[0].as_string()).FindAll(a[1].as_string(), a[2].as_int())); });
    def(must ? "mustRegexFind" : "regexFind", {P::kString, P::kString}, none,
        [compile](CallContext&, Args& a) { return Value(compile(a[0].as_string()).Find(a[1].as_string())); });
    def(must ? "mustRegexReplaceAll" : "regexReplaceAll", {P::kString, P::kString, P::kString}, none,
        [compile](CallContext&, Args& a) {
          // This flag is all that separates the two replace functions: false here, true for the
          // Literal form.
          return Value(compile(a[0].as_string()).ReplaceAll(a[1].as_string(), a[2].as_string(), false));
        });
    def(must ? "mustRegexReplaceAllLiteral" : "regexReplaceAllLiteral", {P::kString, P::kString, P::kString}, none,
        [compile](CallContext&, Args& a) {
          return Value(compile(a[0].as_string()).ReplaceAll(a[1].as_string(), a[2].as_string(), true));
        });
    def(must ? "mustRegexSplit" : "regexSplit", {P::kString, P::kString, P::kInt}, none,
        [compile](CallContext&, Args& a) {
          auto parts = compile(a[0].as_string()).Split(a[1].as_string(), a[2].as_int());
          return parts ? Strings(*parts) : Value();  // Go's nil slice
        });
  }
  def("regexQuoteMeta", {P::kString}, none, [](CallContext&, Args& a) { return Value(GoQuoteMeta(a[0].as_string())); });

  // Semantic versions.
  def("semver", {P::kString}, none, [](CallContext&, Args& a) {
    // The parsed version moves into a shared object, so templates can call Major, Compare and the
    // other methods on the result.
    auto v = SemVersion::Parse(a[0].as_string());
    if (!v) Throw(v.error().message());
    return Value(std::shared_ptr<const Object>(std::make_shared<SemverObject>(std::move(*v))));
  });
  def("semverCompare", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    // The constraint comes first and is parsed first, so when both arguments are bad its error is
    // the one reported.
    auto c = SemConstraints::Parse(a[0].as_string());
    if (!c) Throw(c.error().message());
    auto v = SemVersion::Parse(a[1].as_string());
    if (!v) Throw(v.error().message());
    return Value(c->Check(*v));
  });

  // Base32.
  def("b32enc", {P::kString}, none, [](CallContext&, Args& a) { return Value(Base32Encode(a[0].as_string())); });
  def("b32dec", {P::kString}, none, [](CallContext&, Args& a) {
    auto r = Base32Decode(a[0].as_string());
    // A decoding error becomes the returned text instead of a failed call: "a" yields "illegal
    // base32 data at input byte 0".
    return Value(r ? *r : r.error().message());
  });

  // URLs.
  def("urlParse", {P::kString}, none, [](CallContext&, Args& a) {
    auto u = ParseUrl(a[0].as_string());
    if (!u) Throw(fmt::format("unable to parse url: {}", u.error().message()));
    // urlJoin reads these same keys except hostname, so a parsed URL can be changed and joined
    // again. To change the name or the port, set host.
    return Value(Map{{"scheme", Value(u->scheme)},
                     {"host", Value(u->host)},
                     {"hostname", Value(Hostname(u->host))},
                     {"path", Value(u->path)},
                     {"query", Value(u->raw_query)},
                     {"opaque", Value(u->opaque)},
                     {"fragment", Value(u->fragment)},
                     {"userinfo", Value(u->userinfo)}});
  });
  def("urlJoin", {P::kMap}, none, [](CallContext&, Args& a) {
    const Map& d = a[0].as_map();
    std::string scheme = DictString(d, "scheme"), host = DictString(d, "host"), path = DictString(d, "path");
    std::string query = DictString(d, "query"), opaque = DictString(d, "opaque");
    std::string fragment = DictString(d, "fragment"), userinfo = DictString(d, "userinfo");
    std::string user;
    bool has_user = false;
    if (!userinfo.empty()) {
      // Placing the userinfo in a made-up URL lets ParseUrl check and normalise it: "user:p%40ss"
      // is decoded and escaped back to the same text, while a space in it throws.
      auto parsed = ParseUrl("proto://" + userinfo + "@host");
      if (!parsed) Throw(fmt::format("unable to parse userinfo in dict: {}", parsed.error().message()));
      user = parsed->userinfo;
      has_user = parsed->has_user;
    }
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    // An opaque part wins: host, path and userinfo are then left out, and only the query and
    // fragment follow it.
    if (!opaque.empty()) {
      out += opaque;
    } else {
      if (!scheme.empty() || !host.empty() || has_user) {
        if (!host.empty() || !path.empty() || has_user) out += "//";
        if (has_user) out += user + "@";
        if (!host.empty()) out += Escape(host, UrlPart::kHost);
      }
      std::string escaped = Escape(path, UrlPart::kPath);
      // Host "h" and path "a" need this separator to become "//h/a"; otherwise the path would run
      // into the host name.
      if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out.push_back('/');
      // Nothing has been written yet, so this is a bare relative path. "a:b" is written as
      // "./a:b", since a reader would otherwise take "a" for a scheme.
      if (out.empty()) {
        std::string_view segment = std::string_view(escaped).substr(0, escaped.find('/'));
        if (segment.find(':') != std::string_view::npos) out += "./";
      }
      out += escaped;
    }
    // The query is added as it stands and has to be encoded already, whereas the fragment is
    // escaped here.
    if (!query.empty()) out += "?" + query;
    if (!fragment.empty()) out += "#" + Escape(fragment, UrlPart::kFragment);
    return Value(out);
  });


  // Dates.
  def("now", {}, none, [](CallContext&, Args&) { return TimeObject::Wrap(GoTime::Now()); });
  auto date_in_zone = [](const std::string& layout, const Value& date, const std::string& zone) {
    return Value(DateArg(date).In(ZoneNamed(zone)).Format(layout));
  };
  def("dateInZone", {P::kString, P::kAny, P::kString}, none,
      [=](CallContext&, Args& a) { return date_in_zone(a[0].as_string(), a[1], a[2].as_string()); });
  // The alias copies the entry, so it has to follow the definition; earlier, the lookup would just
  // insert an empty one. The same holds for the two aliases below.
  f["date_in_zone"] = f["dateInZone"];
  def("date", {P::kString, P::kAny}, none,
      [=](CallContext&, Args& a) { return date_in_zone(a[0].as_string(), a[1], "Local"); });
  def("htmlDate", {P::kAny}, none, [=](CallContext&, Args& a) { return date_in_zone("2006-01-02", a[0], "Local"); });
  def("htmlDateInZone", {P::kAny, P::kString}, none,
      [=](CallContext&, Args& a) { return date_in_zone("2006-01-02", a[0], a[1].as_string()); });
  def("toDate", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    auto t = GoTime::ParseLocal(a[0].as_string(), a[1].as_string());
    // Text that does not match the layout gives a default-constructed time instead of an error;
    // mustToDate throws in that case.
    return TimeObject::Wrap(t ? *t : GoTime{});
  });
  def("mustToDate", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    auto t = GoTime::ParseLocal(a[0].as_string(), a[1].as_string());
    if (!t) Throw(t.error().message());
    return TimeObject::Wrap(*t);
  });
  // Needs a real time value: an integer, which date accepts, is refused here. The result is a
  // string, not a number.
  def("unixEpoch", {P::kAny}, none, [](CallContext&, Args& a) { return Value(std::to_string(MustTime(a[0]).sec)); });
  def("dateModify", {P::kString, P::kAny}, none, [](CallContext&, Args& a) {
    const GoTime& t = MustTime(a[1]);
    auto d = ParseGoDuration(a[0].as_string());
    // A duration that cannot be parsed leaves the time unchanged, while mustDateModify reports it.
    // A wrong second argument throws in both.
    return TimeObject::Wrap(d ? t.Add(*d) : t);
  });
  f["date_modify"] = f["dateModify"];
  def("mustDateModify", {P::kString, P::kAny}, none, [](CallContext&, Args& a) {
    const GoTime& t = MustTime(a[1]);
    auto d = ParseGoDuration(a[0].as_string());
    if (!d) Throw(d.error().message());
    return TimeObject::Wrap(t.Add(*d));
  });
  f["must_date_modify"] = f["mustDateModify"];
  def("ago", {P::kAny}, none, [](CallContext&, Args& a) {
    GoTime t = DateArg(a[0]);
    // An argument that is neither time nor integer counts as now and so gives "0s". A time 90.4
    // seconds back gives "1m30s", and a future one a negative duration.
    int64_t since = NowNanos() - (t.sec * 1000000000 + t.nsec);
    return Value(GoDurationString(RoundToSecond(since)));
  });
  def("duration", {P::kAny}, none, [](CallContext&, Args& a) {
    int64_t n = 0;
    if (a[0].is_string()) {
      const std::string& s = a[0].as_string();
      auto r = std::from_chars(s.data(), s.data() + s.size(), n);
      // The whole string has to be a number: "95" gives "1m35s", while "95s" or a number too large
      // for int64 counts as 0. Integers of a type other than int64 also leave n at 0.
      if (r.ec != std::errc() || r.ptr != s.data() + s.size()) n = 0;
    } else if (a[0].is_int() && a[0].int_type() == IntType::kInt64) {
      n = a[0].as_int();
    }
    return Value(GoDurationString(n * 1000000000));
  });
  def("durationRound", {P::kAny}, none, [](CallContext&, Args& a) {
    int64_t d = 0;
    if (a[0].is_string()) {
      auto r = ParseGoDuration(a[0].as_string());
      d = r ? *r : 0;
    } else if (a[0].is_int() && a[0].int_type() == IntType::kInt64) {
      d = a[0].as_int();
    } else if (const GoTime* t = AsTime(a[0])) {
      d = NowNanos() - (t->sec * 1000000000 + t->nsec);
    }
    // Only the magnitude is shown. Negating in unsigned arithmetic keeps the smallest int64, which
    // has no positive counterpart, from overflowing.
    uint64_t u = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    constexpr uint64_t second = 1000000000, minute = 60 * second, hour = 60 * minute, day = 24 * hour;
    constexpr uint64_t month = 30 * day, year = 365 * day;
    // The largest unit exceeded is used and the rest cut off, so 400 days give "1y" and 45 days
    // "1mo". The comparisons are strict: exactly one day prints as "24h", and exactly one second
    // as "0s".
    if (u > year) return Value(std::to_string(u / year) + "y");
    if (u > month) return Value(std::to_string(u / month) + "mo");
    if (u > day) return Value(std::to_string(u / day) + "d");
    if (u > hour) return Value(std::to_string(u / hour) + "h");
    if (u > minute) return Value(std::to_string(u / minute) + "m");
    if (u > second) return Value(std::to_string(u / second) + "s");
    return Value("0s");
  });

  // JSON's must- forms return the encoder's or decoder's error.
  def("mustToJson", {P::kAny}, none, [](CallContext&, Args& a) { return Value(GoJson(a[0], true)); });
  def("mustToPrettyJson", {P::kAny}, none, [](CallContext&, Args& a) { return Value(GoJson(a[0], true, "  ")); });
  def("mustToRawJson", {P::kAny}, none, [](CallContext&, Args& a) { return Value(GoJson(a[0], false)); });
  def("mustFromJson", {P::kString}, none, [](CallContext&, Args& a) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(a[0].as_string(), ec);
    // Whatever the parser objects to, the call fails with this one text; the details in ec are not
    // passed on.
    if (ec) Throw("invalid character looking for beginning of value");
    return FromJson(parsed, false);
  });

  // The must- forms whose plain form already fails with the same text
  // (Sprig's plain list functions panic with their must- form's error).
  for (const char* name : {"Compact", "DeepCopy", "Merge", "MergeOverwrite", "Append", "Push", "Prepend", "First",
                           "Rest", "Last", "Initial", "Reverse", "Uniq", "Without", "Has", "Slice", "Chunk"}) {
    // Only the first letter is lowered: "MergeOverwrite" looks up "mergeOverwrite" and is stored
    // as "mustMergeOverwrite".
    std::string plain(name);
    plain[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(plain[0])));
    // A plain function not yet in the map is skipped without an error and gets no must form. The
    // entry is a copy, so replacing the plain one later does not change it.
    if (auto it = f.find(plain); it != f.end()) f[std::string("must") + name] = it->second;
  }
}

}  // namespace halcyra::helm::tmpl
