/*
 * Fills the function table that chart templates call and holds the conversions behind it.
 * ChartFunctions adds Go's builtins first, then the Sprig functions and last Helm's own, so a
 * later definition replaces an earlier one of the same name. A function receives arguments already
 * converted to its declared Param types, returns a Value, and reports failure by throwing
 * FuncError through Fail. Emptiness, number and text conversion, JSON writing, merging and
 * equality sit in shared helpers, so changing one of them changes several template functions at
 * once. include and tpl also reach the running template set through CallContext, to execute
 * further templates from inside a call.
 */
#include "helm/template/funcs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/base64.h"
#include "common/strings.h"
#include "helm/template/gofmt.h"
#include "helm/template/sprig_text.h"
#include "helm/template/yaml.h"
#include "kube/apimachinery/yaml_json.h"

namespace halcyra::helm::tmpl {
namespace {

using Args = std::vector<Value>;
using P = Param;

// Being noreturn lets a function that yields a Value end in Fail without a dummy return. JSON
// writing uses it as well, and there toJson and toYaml catch the throw and give an empty string.
[[noreturn]] void Fail(std::string msg) { throw FuncError{std::move(msg)}; }

// Sprig's empty(): nil, false, 0, and empty strings, lists and maps.
bool Empty(const Value& v) { return !Truth(v) && !v.is_object(); }

// cast.ToInt64 as Sprig uses it: numbers (floats truncated), numeric
// strings ("0x1F", "12.0"), bools; anything else is 0.
int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return v.as_int();
    case Value::Kind::kFloat: return static_cast<int64_t>(v.as_float());
    case Value::Kind::kBool: return v.as_bool() ? 1 : 0;
    case Value::Kind::kString: {
      std::string s = v.as_string();
      // trimZeroDecimal: "12.000" reads as "12".
      size_t dot = s.find('.');
      // Only a fraction made of zeros is cut: "12.0" and "12." become "12", while "12.5" keeps its
      // dot, fails the full-parse test below and gives 0. A leading dot, as in ".0", is left alone
      // and also ends as 0.
      if (dot != std::string::npos && dot > 0 &&
          s.find_first_not_of('0', dot + 1) == std::string::npos) {
        s = s.substr(0, dot);
      }
      bool neg = false;
      std::string_view t = s;
      // The sign comes off by hand because from_chars accepts no sign for an unsigned type, and
      // because a base prefix follows it: "-0x1F" is read as 1F in base 16, then negated to -31.
      if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
      }
      int base = 10;
      // The length test keeps a lone "0" decimal. A longer text with a leading zero is octal, so
      // "010" gives 8 and "08" gives 0, since 8 is no octal digit.
      if (t.size() > 1 && t[0] == '0') {
        if (t[1] == 'x' || t[1] == 'X') { base = 16; t.remove_prefix(2); }
        else if (t[1] == 'o' || t[1] == 'O') { base = 8; t.remove_prefix(2); }
        else if (t[1] == 'b' || t[1] == 'B') { base = 2; t.remove_prefix(2); }
        else { base = 8; t.remove_prefix(1); }
      }
      // Reached by "", by a bare sign and by a bare prefix such as "0x".
      if (t.empty()) return 0;
      uint64_t u = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), u, base);
      // The number must use up the whole text; trailing characters or a value beyond 64 bits give
      // 0 instead of a partial result.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return 0;
      // Holding the magnitude to INT64_MAX keeps both the cast and the negation below within
      // range.
      if (u > static_cast<uint64_t>(INT64_MAX)) return 0;
      return neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    }
    default: return 0;
  }
}

// Floating counterpart of ToInt64, used by the functions whose names end in f and by floor, ceil
// and round. Kinds that are neither number, bool nor string give 0.
double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return static_cast<double>(v.as_int());
    case Value::Kind::kFloat: return v.as_float();
    case Value::Kind::kBool: return v.as_bool() ? 1 : 0;
    case Value::Kind::kString: {
      const std::string& s = v.as_string();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod stops at the first character it cannot use, so `end` short of the terminator means
      // trailing text: "1.5x" gives 0, not 1.5.
      if (s.empty() || end != s.c_str() + s.size()) return 0;
      return d;
    }
    default: return 0;
  }
}

// The tag is visible to templates: KindName reports "int64" for it, and DeepEqual tells it from a
// plain int of the same number. The integer arithmetic functions return their results this way.
Value Int64(int64_t v) { return Value(v, IntType::kInt64); }

// Guards the list functions and returns a reference into `v`, which must outlive its use. `what`
// completes the error text: a map passed to first fails with "Cannot find first on type map". Nil
// fails with Go's nil pointer text, so callers that want to accept nil, such as has, test for it
// beforehand.
const List& AsList(const Value& v, std::string_view what) {
  if (!v.is_list()) {
    if (v.is_nil()) Fail("runtime error: invalid memory address or nil pointer dereference");
    Fail(fmt::format("Cannot {} on type {}", what, v.is_map() ? "map" : TypeName(v) == "float64" ? "float64" : TypeName(v)));
  }
  return v.as_list();
}

// Gives join its strings. Nil elements are dropped, a single value becomes a list of one, and nil
// becomes an empty list, so joining "a", nil and "b" with "," gives "a,b" with no empty place
// between.
List StrSlice(const Value& v) {
  List out;
  if (v.is_list()) {
    for (const Value& e : v.as_list()) {
      if (!e.is_nil()) out.push_back(Value(StrVal(e)));
    }
  } else if (!v.is_nil()) {
    out.push_back(Value(StrVal(v)));
  }
  return out;
}

// Pads the start and the place after each newline, a trailing one and blank lines included: two
// spaces on "a\n" give "  a\n  ". A zero or negative count adds nothing. toYaml drops its final
// newline, which spares its output that padded last line.
std::string Indent(int64_t spaces, const std::string& v) {
  std::string pad(spaces > 0 ? static_cast<size_t>(spaces) : 0, ' ');
  std::string out = pad;
  for (char c : v) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

// Replaces from left to right without looking again at inserted text: "aa" to "b" in "aaa" gives
// "ba". An empty `from` needs its own branch, because find would match it at the same place
// forever.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) {
    // strings.Replace with an empty old string inserts at every rune.
    std::string out(to);
    for (size_t i = 0; i < s.size();) {
      // Utf8SequenceLength gives 0 for a malformed sequence; the minimum of 1 moves past such a
      // byte so that the loop ends. Inserting "-" into "ab" gives "-a-b-".
      size_t w = std::max<size_t>(1, Utf8SequenceLength(s, i));
      out.append(s.substr(i, w));
      out.append(to);
      i += w;
    }
    return out;
  }
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

// Looks at single bytes, so only ASCII whitespace counts; the bytes of a multibyte space are
// treated as text by trim, nospace, untitle and initials.
bool IsSpaceRune(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string TrimSpaceGo(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpaceRune(s[b])) ++b;
  while (e > b && IsSpaceRune(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Writes two lower case digits for each byte, high half first, so 0x0A gives "0a" and the result
// is exactly 2n characters long. uuidv4 relies on that fixed length when it cuts the text into
// groups.
std::string Hex(const unsigned char* d, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// The buffer fits the largest digest OpenSSL has, and `n` receives the length actually written: 20
// bytes for SHA-1, 32 for SHA-256 and 64 for SHA-512, doubled in the hex text.
std::string Digest(const EVP_MD* md, std::string_view s) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), buf, &n, md, nullptr);
  return Hex(buf, n);
}

// Draws one byte from OpenSSL's generator per character and maps it into `set` by remainder, so
// `set` must not be empty. A zero or negative count gives an empty string.
std::string RandomFrom(std::string_view set, int64_t n) {
  std::string out;
  if (n <= 0) return out;
  std::vector<unsigned char> bytes(static_cast<size_t>(n));
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  for (unsigned char b : bytes) out.push_back(set[b % set.size()]);
  return out;
}

// Writes a quoted JSON string with the escapes of Go's encoding/json. Multibyte sequences pass
// through whole, and `escape_html` is what separates toJson from toRawJson. Map keys go through
// here too, so they are escaped by the same rules as values.
void JsonString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t w = Utf8SequenceLength(s, i);
      // A malformed byte becomes U+FFFD, one for each such byte, which keeps the output valid
      // UTF-8 whatever the input holds.
      if (w == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      // U+2028 and U+2029 are escaped whatever `escape_html` says, as Go does, because older
      // JavaScript treats them as line ends inside a string.
      std::string_view r = s.substr(i, w);
      if (r == "\xE2\x80\xA8") out += "\\u2028";
      else if (r == "\xE2\x80\xA9") out += "\\u2029";
      else out.append(r);
      i += w;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Go's encoding/json number text of a float64.
std::string JsonFloat(double d) {
  double a = std::fabs(d);
  // Very small and very large magnitudes use the exponent form, the rest plain digits. Zero is
  // excluded by name, as it would otherwise fall under the lower limit.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(d, 'e', -1);
    // "1e-07" -> "1e-7"
    size_t e = s.find('e');
    // Only a two-digit exponent with a leading zero is shortened: in "1e-07" the part from "e" is
    // 4 characters and its digit after the sign is 0. "1e-10" and "1e+21" stay. The length test
    // comes before the index, so e + 2 is inside the string when it is read.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
    return s;
  }
  return FormatFloat(d, 'f', -1);
}

// Appends `v` to `out` by recursion. `depth` is the level of `v` itself, so its elements sit at
// depth + 1 and its closing bracket at depth. With two spaces of indent, {"a":[1]} puts "a" on a
// line with two spaces, 1 on a line with four, and the closing "]" back at two.
void JsonValue(std::string& out, const Value& v, bool escape_html, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    // An empty indent selects the compact form, which has no line breaks at all.
    if (indent.empty()) return;
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  switch (v.kind()) {
    case Value::Kind::kNil: out += "null"; return;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::kInt: out += std::to_string(v.as_int()); return;
    case Value::Kind::kFloat:
      // JSON has no text for NaN or the infinities. The throw leaves `out` half written, which
      // does no harm because GoJson owns it and never returns it in that case.
      if (!std::isfinite(v.as_float())) Fail("json: unsupported value: " + FormatFloat(v.as_float(), 'g', -1));
      out += JsonFloat(v.as_float());
      return;
    case Value::Kind::kString: JsonString(out, v.as_string(), escape_html); return;
    case Value::Kind::kList: {
      // An empty list stays "[]" even when indenting; the general path would put a line break
      // between the brackets. Empty maps follow the same rule.
      if (v.as_list().empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        JsonValue(out, e, escape_html, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      if (v.as_map().empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        JsonString(out, k, escape_html);
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
        JsonValue(out, e, escape_html, indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case Value::Kind::kObject: {
      // An object is written as the plain value it converts to, at the same depth since it takes
      // the object's place; one without such a value is written as {}.
      auto as = v.as_object().AsValue();
      JsonValue(out, as ? *as : Value(Map{}), escape_html, indent, depth);
      return;
    }
  }
}

// Sprig's merge and mergeOverwrite (mergo): maps merge key by key; a value
// is taken from the source where the destination has none or an empty one
// (or always, when overwriting with a non-empty source).
void MergeInto(Map& dst, const Map& src, bool overwrite) {
  for (const auto& [k, sv] : src) {
    auto it = dst.find(k);
    // Two maps under the same key merge in place at any depth. With {a:{x:1}} as destination and
    // {a:{x:2,y:3}} as source, merge gives {a:{x:1,y:3}} and mergeOverwrite gives {a:{x:2,y:3}}.
    if (it != dst.end() && it->second.is_map() && sv.is_map()) {
      MergeInto(it->second.as_map(), sv.as_map(), overwrite);
      continue;
    }
    if (it == dst.end()) {
      dst.emplace(k, sv);
      continue;
    }
    bool dst_empty = Empty(it->second);
    if (!dst_empty && (sv.is_map() || sv.is_list()) && !overwrite) continue;
    // Empty means false, 0 and "" as well as nil. A destination of false is therefore replaced by
    // true even without overwriting, and a source of 0 does not replace a destination of 3 even
    // with it.
    if (dst_empty || (overwrite && !Empty(sv))) it->second = sv;
  }
}

// Equality for deepEqual, uniq, without and has. Kinds must match first, so the int 1 and the
// float 1.0 differ. Lists compare in order, maps by key, and objects by identity, not content.
bool DeepEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNil: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    // The integer type counts too: a result of add, tagged int64, does not equal an untagged int
    // of the same number, and so has will not find it among such ints.
    case Value::Kind::kInt: return a.as_int() == b.as_int() && a.int_type() == b.int_type();
    case Value::Kind::kFloat: return a.as_float() == b.as_float();
    case Value::Kind::kString: return a.as_string() == b.as_string();
    case Value::Kind::kList: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::kMap: {
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      // With equal sizes, finding each key of `x` in `y` is enough; `y` then has no room for an
      // extra key.
      if (x.size() != y.size()) return false;
      for (const auto& [k, e] : x) {
        auto it = y.find(k);
        if (it == y.end() || !DeepEqual(e, it->second)) return false;
      }
      return true;
    }
    case Value::Kind::kObject: return a.object_ptr() == b.object_ptr();
  }
  return false;
}

// Names follow Go's reflect kinds, which templates compare against in kindIs: a list is "slice",
// an object is "ptr" and nil is "invalid". The text also appears in the errors of concat and
// slice.
std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil: return "invalid";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return v.int_type() == IntType::kInt64 ? "int64" : "int";
    case Value::Kind::kFloat: return "float64";
    case Value::Kind::kString: return "string";
    case Value::Kind::kList: return "slice";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kObject: return "ptr";
  }
  return "";
}

// Word splitting for the case functions, as the xstrings package splits.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool upper = c >= 'A' && c <= 'Z';
    // Bytes of multibyte characters count as word characters, so no such character is split.
    // Everything else that is neither ASCII letter nor digit ends the word and is dropped.
    bool alnum = upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
    if (!alnum) {
      flush();
      continue;
    }
    // A capital starts a new word after a lower case letter or digit, and also when it ends a run
    // of capitals and a lower case letter follows. "fooBar" gives foo, Bar; "HTTPServer" splits
    // before the S, giving HTTP, Server; "v2Beta" gives v2, Beta. `cur.back()` is the preceding
    // character, since a separator would have emptied `cur`.
    if (upper && !cur.empty()) {
      char prev = cur.back();
      bool prev_lower = (prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9');
      bool next_lower = i + 1 < s.size() && s[i + 1] >= 'a' && s[i + 1] <= 'z';
      bool prev_upper = prev >= 'A' && prev <= 'Z';
      if (prev_lower || (prev_upper && next_lower)) flush();
    }
    cur.push_back(c);
  }
  // The last word has no separator after it and would be lost without this.
  flush();
  return out;
}

// ASCII letters only, independent of the locale; bytes of multibyte characters fall outside the
// range and stay unchanged. Upper works alike.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// strings.Title: the first letter of each word upper case.
std::string Title(std::string s) {
  bool prev_letter = false;
  for (char& c : s) {
    // Digits and underscores belong to a word, so "foo-bar" becomes "Foo-Bar" but "foo_bar"
    // becomes "Foo_bar".
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  static_cast<unsigned char>(c) >= 0x80;
    if (letter && !prev_letter && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    prev_letter = letter || c == '\'';
  }
  return s;
}

// Adds Sprig's functions over whatever `f` holds; this replaces Go's builtin slice with the list
// version below. The value worked on mostly comes last in the parameters, because a template
// pipeline passes its value as the last argument. Lambdas read their arguments as the declared
// type without checking, so the declared Param and the accessor used must agree. A kMap argument
// may still be nil, hence the nil tests in the dictionary functions.
void AddSprig(FuncMap& f) {
  auto def = [&](const char* name, std::vector<P> params, std::optional<P> variadic, auto fn) {
    f[name] = FuncDef{std::move(params), variadic, fn};
  };
  const std::optional<P> none;

  // Strings.
  def("trunc", {P::kInt, P::kString}, none, [](CallContext&, Args& a) {
    int64_t c = a[0].as_int();
    const std::string& s = a[1].as_string();
    int64_t n = static_cast<int64_t>(s.size());
    // A negative count keeps the end: -3 on "abcdef" gives n + c = 3 and so "def". A count at
    // least as long as the text keeps it all. Lengths are bytes, not characters.
    if (c < 0 && n + c > 0) return Value(s.substr(n + c));
    if (c >= 0 && n > c) return Value(s.substr(0, c));
    return Value(s);
  });
  def("trim", {P::kString}, none, [](CallContext&, Args& a) { return Value(TrimSpaceGo(a[0].as_string())); });
  def("upper", {P::kString}, none, [](CallContext&, Args& a) { return Value(Upper(a[0].as_string())); });
  def("lower", {P::kString}, none, [](CallContext&, Args& a) { return Value(Lower(a[0].as_string())); });
  def("title", {P::kString}, none, [](CallContext&, Args& a) { return Value(Title(a[0].as_string())); });
  def("untitle", {P::kString}, none, [](CallContext&, Args& a) {
    std::string s = a[0].as_string();
    // Starting as if after a space makes the first letter count as a word start: "Hello World"
    // becomes "hello world".
    bool prev_space = true;
    for (char& c : s) {
      if (prev_space && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      prev_space = IsSpaceRune(c);
    }
    return Value(s);
  });
  def("substr", {P::kInt, P::kInt, P::kString}, none, [](CallContext&, Args& a) {
    int64_t start = a[0].as_int(), end = a[1].as_int();
    const std::string& s = a[2].as_string();
    int64_t n = static_cast<int64_t>(s.size());
    // A negative start means the beginning of the text, with the end clamped into range, so a
    // negative end gives an empty string here.
    if (start < 0) return Value(s.substr(0, std::clamp<int64_t>(end, 0, n)));
    // A negative or too large end means the rest of the text, and a start beyond it gives an empty
    // string, because std::string::substr would throw there.
    if (end < 0 || end > n) return Value(start > n ? std::string() : s.substr(start));
    if (start > end) Fail(fmt::format("runtime error: slice bounds out of range [{}:{}]", start, end));
    // Past the checks above, 0 <= start <= end <= n holds. With 1, 3 and "hello" the result is
    // "el".
    return Value(s.substr(start, end - start));
  });
  def("repeat", {P::kInt, P::kString}, none, [](CallContext&, Args& a) {
    int64_t n = a[0].as_int();
    // Go's strings.Repeat panics on a negative count; this keeps the text of that failure.
    if (n < 0) Fail("strings: negative Repeat count");
    if (n * static_cast<int64_t>(a[1].as_string().size()) > (64 << 20)) Fail("strings: Repeat output length overflow");
    std::string out;
    for (int64_t i = 0; i < n; ++i) out += a[1].as_string();
    return Value(out);
  });
  // The first argument is a set of characters, not a prefix: "$-" on "-$5.00$" gives "5.00". Both
  // spellings of the name are registered with this one function.
  auto trim_all = [](CallContext&, Args& a) {
    const std::string& cut = a[0].as_string();
    std::string_view s = a[1].as_string();
    size_t b = 0, e = s.size();
    while (b < e && cut.find(s[b]) != std::string::npos) ++b;
    while (e > b && cut.find(s[e - 1]) != std::string::npos) --e;
    return Value(std::string(s.substr(b, e - b)));
  };
  def("trimAll", {P::kString, P::kString}, none, trim_all);
  def("trimall", {P::kString, P::kString}, none, trim_all);
  // Removes the suffix once only: "-" from "a--" leaves "a-". trimPrefix does the same at the
  // front.
  def("trimSuffix", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    const std::string& suf = a[0].as_string();
    const std::string& s = a[1].as_string();
    if (s.ends_with(suf)) return Value(s.substr(0, s.size() - suf.size()));
    return Value(s);
  });
  def("trimPrefix", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    const std::string& pre = a[0].as_string();
    const std::string& s = a[1].as_string();
    if (s.starts_with(pre)) return Value(s.substr(pre.size()));
    return Value(s);
  });
  def("nospace", {P::kString}, none, [](CallContext&, Args& a) {
    std::string out;
    for (char c : a[0].as_string()) {
      if (!IsSpaceRune(c)) out.push_back(c);
    }
    return Value(out);
  });
  def("contains", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    return Value(a[1].as_string().find(a[0].as_string()) != std::string::npos);
  });
  def("hasPrefix", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    return Value(a[1].as_string().starts_with(a[0].as_string()));
  });
  def("hasSuffix", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    return Value(a[1].as_string().ends_with(a[0].as_string()));
  });
  // Nil arguments vanish together with their separator, so quoting a single nil gives an empty
  // string and not a pair of quotes. The other arguments are quoted one by one and joined by
  // spaces.
  def("quote", {}, P::kAny, [](CallContext&, Args& a) {
    std::string out;
    bool first = true;
    for (const Value& v : a) {
      if (v.is_nil()) continue;
      if (!first) out.push_back(' ');
      first = false;
      out += GoQuote(StrVal(v));
    }
    return Value(out);
  });
  // Skips nil as quote does, but puts the text between the quotes unchanged.
  def("squote", {}, P::kAny, [](CallContext&, Args& a) {
    std::string out;
    bool first = true;
    for (const Value& v : a) {
      if (v.is_nil()) continue;
      if (!first) out.push_back(' ');
      first = false;
      out += "'" + StrVal(v) + "'";
    }
    return Value(out);
  });
  def("cat", {}, P::kAny, [](CallContext&, Args& a) {
    std::string out;
    bool first = true;
    for (const Value& v : a) {
      if (v.is_nil()) continue;
      if (!first) out.push_back(' ');
      first = false;
      out += PrintValue(v);
    }
    return Value(out);
  });
  def("indent", {P::kInt, P::kString}, none, [](CallContext&, Args& a) {
    return Value(Indent(a[0].as_int(), a[1].as_string()));
  });
  // The leading newline lets a block follow its key on the same template line: with 2, "a\nb"
  // becomes "\n  a\n  b".
  def("nindent", {P::kInt, P::kString}, none, [](CallContext&, Args& a) {
    return Value("\n" + Indent(a[0].as_int(), a[1].as_string()));
  });
  // Templates pass old, new, source, while ReplaceAll takes the source first; hence the order 2,
  // 0, 1.
  def("replace", {P::kString, P::kString, P::kString}, none, [](CallContext&, Args& a) {
    return Value(ReplaceAll(a[2].as_string(), a[0].as_string(), a[1].as_string()));
  });
  // Only exactly 1 selects the singular; 0 and negative counts take the plural.
  def("plural", {P::kString, P::kString, P::kInt}, none, [](CallContext&, Args& a) {
    return a[2].as_int() == 1 ? a[0] : a[1];
  });
  // Words never returns an empty word, so a filled `out` means a word came before:
  // "HTTPServerName" gives "http_server_name". kebabcase differs only in the joining character.
  def("snakecase", {P::kString}, none, [](CallContext&, Args& a) {
    std::string out;
    for (const auto& w : Words(a[0].as_string())) {
      if (!out.empty()) out.push_back('_');
      out += Lower(w);
    }
    return Value(out);
  });
  def("kebabcase", {P::kString}, none, [](CallContext&, Args& a) {
    std::string out;
    for (const auto& w : Words(a[0].as_string())) {
      if (!out.empty()) out.push_back('-');
      out += Lower(w);
    }
    return Value(out);
  });
  def("camelcase", {P::kString}, none, [](CallContext&, Args& a) {
    // xstrings.ToCamelCase: "_" and spaces separate words; each word's first
    // letter upper case, the rest kept.
    std::string out;
    bool up = true;
    for (char c : a[0].as_string()) {
      // A hyphen separates too, and separators are dropped: "foo-bar_baz" becomes "FooBarBaz".
      if (c == '_' || c == ' ' || c == '-') {
        up = true;
        continue;
      }
      if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      up = false;
      out.push_back(c);
    }
    return Value(out);
  });
  def("swapcase", {P::kString}, none, [](CallContext&, Args& a) {
    std::string s = a[0].as_string();
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return Value(s);
  });
  // Takes the first byte after each stretch of whitespace and keeps its case: "First Try" gives
  // "FT".
  def("initials", {P::kString}, none, [](CallContext&, Args& a) {
    std::string out;
    bool start = true;
    for (char c : a[0].as_string()) {
      if (IsSpaceRune(c)) {
        start = true;
        continue;
      }
      if (start) out.push_back(c);
      start = false;
    }
    return Value(out);
  });
  def("abbrev", {P::kInt, P::kString}, none, [](CallContext&, Args& a) {
    int64_t w = a[0].as_int();
    const std::string& s = a[1].as_string();
    // The width includes the three dots, so a width below 4 leaves no room for text and returns it
    // whole. Width 5 on "hello world" gives "he...".
    if (w < 4 || static_cast<int64_t>(s.size()) <= w) return Value(s);
    return Value(s.substr(0, w - 3) + "...");
  });
  def("wrap", {P::kInt, P::kString}, none, [](CallContext&, Args& a) {
    // goutils.Wrap: break lines longer than the width at spaces.
    int64_t width = std::max<int64_t>(1, a[0].as_int());
    const std::string& s = a[1].as_string();
    std::string out;
    size_t offset = 0;
    // `offset` marks the start of the text not yet written; the loop ends once the rest fits. At
    // width 5, "hello big world" breaks at the spaces 5 and 9 and leaves "world" for the final
    // append.
    while (s.size() - offset > static_cast<size_t>(width)) {
      // Spaces at the start of a line are dropped; otherwise a run of spaces would produce empty
      // lines.
      if (s[offset] == ' ') {
        ++offset;
        continue;
      }
      // The search includes the place just past the width, so a line may be exactly `width` long.
      // A space before `offset` belongs to an earlier line and does not count.
      size_t space = s.rfind(' ', offset + width);
      if (space != std::string::npos && space >= offset) {
        out += s.substr(offset, space - offset) + "\n";
        offset = space + 1;
      } else {
        // No space within the width means a long word: it is kept whole and the line breaks at the
        // next space after it, or takes all the rest when there is none.
        space = s.find(' ', offset + width);
        if (space == std::string::npos) break;
        out += s.substr(offset, space - offset) + "\n";
        offset = space + 1;
      }
    }
    out += s.substr(offset);
    return Value(out);
  });
  def("toString", {P::kAny}, none, [](CallContext&, Args& a) { return Value(StrVal(a[0])); });
  // Keeps one string for each element, nil ones included as their printed text, unlike StrSlice,
  // which drops them.
  def("toStrings", {P::kAny}, none, [](CallContext&, Args& a) {
    List out;
    if (a[0].is_list()) {
      for (const Value& e : a[0].as_list()) out.push_back(Value(StrVal(e)));
    } else {
      out.push_back(Value(StrVal(a[0])));
    }
    return Value(std::move(out));
  });
  def("atoi", {P::kString}, none, [](CallContext&, Args& a) {
    const std::string& s = a[0].as_string();
    int64_t v = 0;
    // from_chars refuses a leading plus that Go accepts, so it is stepped over. The base is always
    // 10: "010" gives 10 here but 8 through int.
    auto r = std::from_chars(s.data() + (s.starts_with('+') ? 1 : 0), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) v = 0;
    return Value(v);
  });
  // int and int64 share the conversion and differ in the integer type of the result.
  def("int", {P::kAny}, none, [](CallContext&, Args& a) { return Value(ToInt64(a[0])); });
  def("int64", {P::kAny}, none, [](CallContext&, Args& a) { return Int64(ToInt64(a[0])); });
  def("float64", {P::kAny}, none, [](CallContext&, Args& a) { return Value(ToFloat64(a[0])); });
  // Returns a map with the keys _0, _1 and so on, so that a template can write ._1 for the second
  // part. Adjacent separators give empty parts: "a..b" at "." has an empty _1. splitList cuts in
  // the same way but returns a list.
  def("split", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    Map out;
    const std::string& sep = a[0].as_string();
    std::string_view s = a[1].as_string();
    size_t i = 0;
    int n = 0;
    // An empty separator matches everywhere, so the text is cut into its UTF-8 characters instead,
    // with a malformed byte standing alone. Empty text gives an empty map here, while with a real
    // separator it gives a single empty _0.
    if (sep.empty()) {
      for (size_t k = 0; k < s.size();) {
        size_t w = std::max<size_t>(1, Utf8SequenceLength(s, k));
        out.emplace("_" + std::to_string(n++), Value(s.substr(k, w)));
        k += w;
      }
      return Value(std::move(out));
    }
    while (true) {
      size_t j = s.find(sep, i);
      out.emplace("_" + std::to_string(n++), Value(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
      if (j == std::string_view::npos) break;
      i = j + sep.size();
    }
    return Value(std::move(out));
  });
  def("splitList", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    List out;
    const std::string& sep = a[0].as_string();
    std::string_view s = a[1].as_string();
    if (sep.empty()) {
      for (size_t k = 0; k < s.size();) {
        size_t w = std::max<size_t>(1, Utf8SequenceLength(s, k));
        out.push_back(Value(s.substr(k, w)));
        k += w;
      }
      return Value(std::move(out));
    }
    size_t i = 0;
    while (true) {
      size_t j = s.find(sep, i);
      out.push_back(Value(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
      if (j == std::string_view::npos) break;
      i = j + sep.size();
    }
    return Value(std::move(out));
  });
  def("join", {P::kString, P::kAny}, none, [](CallContext&, Args& a) {
    std::string out;
    bool first = true;
    for (const Value& e : StrSlice(a[1])) {
      if (!first) out += a[0].as_string();
      first = false;
      out += e.as_string();
    }
    return Value(out);
  });
  // Compares the printed text byte by byte, so 10 sorts before 9 and capitals before small
  // letters. The result is a new list of strings whatever the elements were.
  def("sortAlpha", {P::kAny}, none, [](CallContext&, Args& a) {
    List out;
    if (a[0].is_list()) {
      for (const Value& e : a[0].as_list()) out.push_back(Value(StrVal(e)));
    } else {
      out.push_back(Value(StrVal(a[0])));
    }
    std::sort(out.begin(), out.end(), [](const Value& x, const Value& y) { return x.as_string() < y.as_string(); });
    return Value(std::move(out));
  });
  def("b64enc", {P::kString}, none, [](CallContext&, Args& a) { return Value(EncodeBase64(a[0].as_string())); });
  // A decoding error does not stop the rendering: its message becomes the result.
  def("b64dec", {P::kString}, none, [](CallContext&, Args& a) {
    auto r = DecodeBase64(a[0].as_string());
    return Value(r ? *r : r.error().message());
  });
  def("sha1sum", {P::kString}, none, [](CallContext&, Args& a) { return Value(Digest(EVP_sha1(), a[0].as_string())); });
  def("sha256sum", {P::kString}, none, [](CallContext&, Args& a) {
    return Value(Digest(EVP_sha256(), a[0].as_string()));
  });
  def("sha512sum", {P::kString}, none, [](CallContext&, Args& a) {
    return Value(Digest(EVP_sha512(), a[0].as_string()));
  });
  // Adler-32 keeps two sums modulo 65521, the largest prime below 65536, so each fits 16 bits and
  // both pack into one word. For "a" both are 98, and 98 * 65536 + 98 is printed as "6422626", in
  // decimal unlike the hex digests above.
  def("adler32sum", {P::kString}, none, [](CallContext&, Args& a) {
    uint32_t s1 = 1, s2 = 0;
    for (unsigned char c : a[0].as_string()) {
      s1 = (s1 + c) % 65521;
      s2 = (s2 + s1) % 65521;
    }
    return Value(std::to_string((s2 << 16) | s1));
  });
  constexpr std::string_view kAlpha = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::string_view kDigits = "0123456789";
  def("randAlphaNum", {P::kInt}, none, [=](CallContext&, Args& a) {
    return Value(RandomFrom("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", a[0].as_int()));
  });
  def("randAlpha", {P::kInt}, none, [=](CallContext&, Args& a) { return Value(RandomFrom(kAlpha, a[0].as_int())); });
  def("randNumeric", {P::kInt}, none, [=](CallContext&, Args& a) { return Value(RandomFrom(kDigits, a[0].as_int())); });
  def("randAscii", {P::kInt}, none, [](CallContext&, Args& a) {
    std::string set;
    // The range is printable ASCII from space to tilde, so results may hold spaces, quotes and
    // backslashes.
    for (char c = 32; c < 127; ++c) set.push_back(c);
    return Value(RandomFrom(set, a[0].as_int()));
  });
  def("uuidv4", {}, none, [](CallContext&, Args&) {
    unsigned char b[16];
    RAND_bytes(b, 16);
    // Sets the version to 4 and the variant bits to 10, as a random UUID needs: the third group
    // starts with 4 and the fourth with 8, 9, a or b.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string h = Hex(b, 16);
    return Value(h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                 h.substr(20));
  });

  // Defaults, flow and types.
  def("default", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    // The fallback comes first and the tested value second, as the pipeline delivers it. Emptiness
    // follows Empty, so an explicit false or 0 also yields the fallback. With one argument only,
    // that argument is returned.
    if (a.size() < 2 || Empty(a[1])) return a[0];
    return a[1];
  });
  def("empty", {P::kAny}, none, [](CallContext&, Args& a) { return Value(Empty(a[0])); });
  // Gives nil when every argument is empty or there is none.
  def("coalesce", {}, P::kAny, [](CallContext&, Args& a) {
    for (const Value& v : a) {
      if (!Empty(v)) return v;
    }
    return Value();
  });
  // With no arguments all is true and any is false.
  def("all", {}, P::kAny, [](CallContext&, Args& a) {
    for (const Value& v : a) {
      if (Empty(v)) return Value(false);
    }
    return Value(true);
  });
  def("any", {}, P::kAny, [](CallContext&, Args& a) {
    for (const Value& v : a) {
      if (!Empty(v)) return Value(true);
    }
    return Value(false);
  });
  // The condition comes last so that it can be piped in. Both results were computed before the
  // call, so an error in the unused one still stops the rendering.
  def("ternary", {P::kAny, P::kAny, P::kBool}, none, [](CallContext&, Args& a) {
    return a[2].as_bool() ? a[0] : a[1];
  });
  def("toJson", {P::kAny}, none, [](CallContext&, Args& a) {
    // A value JSON cannot hold, such as an infinity, gives an empty string instead of failing the
    // template; toPrettyJson and toRawJson do the same.
    try {
      return Value(GoJson(a[0], true));
    } catch (const FuncError&) {
      return Value("");
    }
  });
  def("toPrettyJson", {P::kAny}, none, [](CallContext&, Args& a) {
    try {
      return Value(GoJson(a[0], true, "  "));
    } catch (const FuncError&) {
      return Value("");
    }
  });
  def("toRawJson", {P::kAny}, none, [](CallContext&, Args& a) {
    try {
      return Value(GoJson(a[0], false));
    } catch (const FuncError&) {
      return Value("");
    }
  });
  def("deepCopy", {P::kAny}, none, [](CallContext&, Args& a) { return DeepCopy(a[0]); });
  def("typeOf", {P::kAny}, none, [](CallContext&, Args& a) { return Value(TypeName(a[0])); });
  def("typeIs", {P::kString, P::kAny}, none, [](CallContext&, Args& a) {
    return Value(a[0].as_string() == TypeName(a[1]));
  });
  // Also accepts the name without its leading "*", so a pointer type matches the name of what it
  // points to.
  def("typeIsLike", {P::kString, P::kAny}, none, [](CallContext&, Args& a) {
    std::string t = TypeName(a[1]);
    return Value(a[0].as_string() == t || "*" + a[0].as_string() == t);
  });
  def("kindOf", {P::kAny}, none, [](CallContext&, Args& a) { return Value(KindName(a[0])); });
  def("kindIs", {P::kString, P::kAny}, none, [](CallContext&, Args& a) {
    return Value(a[0].as_string() == KindName(a[1]));
  });
  def("deepEqual", {P::kAny, P::kAny}, none, [](CallContext&, Args& a) { return Value(DeepEqual(a[0], a[1])); });

  // Numbers.
  def("add1", {P::kAny}, none, [](CallContext&, Args& a) { return Int64(ToInt64(a[0]) + 1); });
  // Each argument goes through ToInt64 before it is added, so 1.9 and "2" sum to 3, and text that
  // is no number counts as 0.
  def("add", {}, P::kAny, [](CallContext&, Args& a) {
    int64_t s = 0;
    for (const Value& v : a) s += ToInt64(v);
    return Int64(s);
  });
  def("sub", {P::kAny, P::kAny}, none, [](CallContext&, Args& a) { return Int64(ToInt64(a[0]) - ToInt64(a[1])); });
  def("mul", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    int64_t p = ToInt64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) p *= ToInt64(a[i]);
    return Int64(p);
  });
  def("div", {P::kAny, P::kAny}, none, [](CallContext&, Args& a) {
    int64_t d = ToInt64(a[1]);
    // The test follows the conversion, so a divisor of 0.5 becomes 0 and fails as well. Integer
    // division by zero is undefined in C++, so it must be caught here. The quotient rounds toward
    // zero: -7 by 2 gives -3.
    if (d == 0) Fail("runtime error: integer divide by zero");
    return Int64(ToInt64(a[0]) / d);
  });
  def("mod", {P::kAny, P::kAny}, none, [](CallContext&, Args& a) {
    int64_t d = ToInt64(a[1]);
    if (d == 0) Fail("runtime error: integer divide by zero");
    // The remainder takes the sign of the dividend, as in Go: -7 and 3 give -1.
    return Int64(ToInt64(a[0]) % d);
  });
  auto max_fn = [](CallContext&, Args& a) {
    int64_t m = ToInt64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) m = std::max(m, ToInt64(a[i]));
    return Int64(m);
  };
  def("max", {P::kAny}, P::kAny, max_fn);
  def("biggest", {P::kAny}, P::kAny, max_fn);
  def("min", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    int64_t m = ToInt64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) m = std::min(m, ToInt64(a[i]));
    return Int64(m);
  });
  def("add1f", {P::kAny}, none, [](CallContext&, Args& a) { return Value(ToFloat64(a[0]) + 1); });
  def("addf", {}, P::kAny, [](CallContext&, Args& a) {
    double s = 0;
    for (const Value& v : a) s += ToFloat64(v);
    return Value(s);
  });
  def("subf", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    double s = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) s -= ToFloat64(a[i]);
    return Value(s);
  });
  def("mulf", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    double s = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) s *= ToFloat64(a[i]);
    return Value(s);
  });
  // Divides from left to right. A zero divisor is not caught: floating division gives an infinity
  // or NaN, which toJson then turns into an empty string.
  def("divf", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    double s = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) s /= ToFloat64(a[i]);
    return Value(s);
  });
  def("maxf", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    double m = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) m = std::fmax(m, ToFloat64(a[i]));
    return Value(m);
  });
  def("minf", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    double m = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) m = std::fmin(m, ToFloat64(a[i]));
    return Value(m);
  });
  def("floor", {P::kAny}, none, [](CallContext&, Args& a) { return Value(std::floor(ToFloat64(a[0]))); });
  def("ceil", {P::kAny}, none, [](CallContext&, Args& a) { return Value(std::ceil(ToFloat64(a[0]))); });
  def("round", {P::kAny, P::kInt}, P::kFloat, [](CallContext&, Args& a) {
    // The optional third argument is the fraction from which a digit rounds up; without it the
    // usual half applies.
    double rounder = a.size() > 2 ? a[2].as_float() : 0.5;
    double pow = std::pow(10.0, static_cast<double>(a[1].as_int()));
    // Shifts the wanted digits before the point, splits off the fraction and shifts back:
    // 123.555555 at 3 places becomes 123555.555, the fraction .555 reaches .5, and 123556 / 1000
    // gives 123.556.
    double digit = pow * ToFloat64(a[0]);
    double intpart;
    double div = std::modf(digit, &intpart);
    if (div >= rounder) intpart += 1;
    return Value(intpart / pow);
  });
  // Counts from 0 toward `n` without reaching it: 3 gives 0, 1, 2 and -3 gives 0, -1, -2. The
  // limit is tested before the list grows.
  def("until", {P::kInt}, none, [](CallContext&, Args& a) {
    int64_t n = a[0].as_int();
    if (std::llabs(n) > 1000000) Fail("until: too many elements");
    List out;
    int64_t step = n < 0 ? -1 : 1;
    for (int64_t i = 0; i != n; i += step) out.push_back(Value(i));
    return Value(std::move(out));
  });
  def("untilStep", {P::kInt, P::kInt, P::kInt}, none, [](CallContext&, Args& a) {
    int64_t start = a[0].as_int(), stop = a[1].as_int(), step = a[2].as_int();
    List out;
    // A zero step, or one that leads away from `stop`, would never end the loop below, so it gives
    // an empty list. 3, 6 and 2 give 3, 5.
    if (step == 0 || (step > 0 && start >= stop) || (step < 0 && start <= stop)) return Value(std::move(out));
    if ((stop - start) / step > 1000000) Fail("untilStep: too many elements");
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(Value(i));
    return Value(std::move(out));
  });
  // Works like the shell's seq: the end is included and the result is a string of numbers joined
  // by spaces. Zero or more than three arguments give an empty string.
  def("seq", {}, P::kInt, [](CallContext&, Args& a) -> Value {
    int64_t start = 1, end = 0, step = 1;
    if (a.empty()) return Value("");
    if (a.size() == 1) {
      end = a[0].as_int();
      // One argument counts from 1, downward when the end lies below it: 0 gives "1 0". Two
      // arguments choose their direction in the same way, so 5 and 3 give "5 4 3".
      if (end < 1) step = -1;
    } else if (a.size() == 2) {
      start = a[0].as_int();
      end = a[1].as_int();
      if (end < start) step = -1;
    } else if (a.size() == 3) {
      start = a[0].as_int();
      // The step stands between start and end: 0, 2, 10 gives "0 2 4 6 8 10".
      step = a[1].as_int();
      end = a[2].as_int();
      if (step == 0 || (end < start && step > 0) || (end > start && step < 0)) return Value("");
    } else {
      return Value("");
    }
    // The step is never 0 at this division: the branch for three arguments refuses it, and the
    // others use 1 or -1.
    if (std::llabs((end - start) / step) > 1000000) Fail("seq: too many elements");
    std::string out;
    for (int64_t i = start; step > 0 ? i <= end : i >= end; i += step) {
      if (!out.empty()) out.push_back(' ');
      out += std::to_string(i);
    }
    return Value(out);
  });

  // Lists.
  def("list", {}, P::kAny, [](CallContext&, Args& a) { return Value(List(a.begin(), a.end())); });
  def("tuple", {}, P::kAny, [](CallContext&, Args& a) { return Value(List(a.begin(), a.end())); });
  // An empty list gives nil, while a nil argument fails in AsList; last behaves the same.
  def("first", {P::kAny}, none, [](CallContext&, Args& a) {
    const List& l = AsList(a[0], "find first");
    return l.empty() ? Value() : l.front();
  });
  def("last", {P::kAny}, none, [](CallContext&, Args& a) {
    const List& l = AsList(a[0], "find last");
    return l.empty() ? Value() : l.back();
  });
  // An empty list gives nil, but a list of one gives an empty list. initial mirrors this at the
  // other end.
  def("rest", {P::kAny}, none, [](CallContext&, Args& a) {
    const List& l = AsList(a[0], "find rest");
    if (l.empty()) return Value();
    return Value(List(l.begin() + 1, l.end()));
  });
  def("initial", {P::kAny}, none, [](CallContext&, Args& a) {
    const List& l = AsList(a[0], "find initial");
    if (l.empty()) return Value();
    return Value(List(l.begin(), l.end() - 1));
  });
  def("reverse", {P::kAny}, none, [](CallContext&, Args& a) {
    const List& l = AsList(a[0], "find reverse");
    return Value(List(l.rbegin(), l.rend()));
  });
  // Works on a copy of the list, so a template must assign the result to keep it.
  def("append", {P::kAny, P::kAny}, none, [](CallContext&, Args& a) {
    List out = AsList(a[0], "append");
    out.push_back(a[1]);
    return Value(std::move(out));
  });
  // Must follow the definition of append; before it, the lookup would insert and copy an empty
  // FuncDef.
  f["push"] = f["append"];
  def("prepend", {P::kAny, P::kAny}, none, [](CallContext&, Args& a) {
    List out = AsList(a[0], "prepend");
    out.insert(out.begin(), a[1]);
    return Value(std::move(out));
  });
  def("concat", {}, P::kAny, [](CallContext&, Args& a) {
    List out;
    for (const Value& l : a) {
      // Nil is refused too, with the text "Cannot concat type invalid as list".
      if (!l.is_list()) Fail(fmt::format("Cannot concat type {} as list", KindName(l)));
      out.insert(out.end(), l.as_list().begin(), l.as_list().end());
    }
    return Value(std::move(out));
  });
  def("uniq", {P::kAny}, none, [](CallContext&, Args& a) {
    List out;
    for (const Value& e : AsList(a[0], "find uniq")) {
      bool seen = false;
      // The first of equal elements stays and the order is kept. Each element is compared with all
      // those kept so far, so the cost grows with the square of the list.
      for (const Value& o : out) seen = seen || DeepEqual(o, e);
      if (!seen) out.push_back(e);
    }
    return Value(std::move(out));
  });
  def("without", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    List out;
    for (const Value& e : AsList(a[0], "find without")) {
      bool drop = false;
      // The arguments after the list are the values to drop; each one removes all its equals.
      for (size_t i = 1; i < a.size(); ++i) drop = drop || DeepEqual(a[i], e);
      if (!drop) out.push_back(e);
    }
    return Value(std::move(out));
  });
  def("has", {P::kAny, P::kAny}, none, [](CallContext&, Args& a) {
    // A nil list simply contains nothing, whereas the other list functions fail on nil through
    // AsList.
    if (a[1].is_nil()) return Value(false);
    for (const Value& e : AsList(a[1], "find has")) {
      if (DeepEqual(a[0], e)) return Value(true);
    }
    return Value(false);
  });
  // Drops what Empty calls empty, so 0 and false go as well as nil and "".
  def("compact", {P::kAny}, none, [](CallContext&, Args& a) {
    List out;
    for (const Value& e : AsList(a[0], "compact")) {
      if (!Empty(e)) out.push_back(e);
    }
    return Value(std::move(out));
  });
  // Takes lists only and replaces the builtin of the same name. The end is exclusive: 1 and 3 on a
  // list of four give the second and third elements.
  def("slice", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    if (!a[0].is_list()) Fail(fmt::format("list should be type of slice or array but {}", KindName(a[0])));
    const List& l = a[0].as_list();
    int64_t n = static_cast<int64_t>(l.size());
    int64_t start = a.size() > 1 ? ToInt64(a[1]) : 0;
    int64_t end = a.size() > 2 ? ToInt64(a[2]) : n;
    // The three tests together give 0 <= start <= end <= n, which the iterator arithmetic below
    // needs.
    if (start < 0 || end > n || start > end) Fail(fmt::format("runtime error: slice bounds out of range [{}:{}]", start, end));
    return Value(List(l.begin() + start, l.begin() + end));
  });
  def("chunk", {P::kInt, P::kAny}, none, [](CallContext&, Args& a) {
    int64_t size = a[0].as_int();
    // A zero size would never move the loop below forward.
    if (size <= 0) Fail("runtime error: integer divide by zero");
    List out;
    const List& l = AsList(a[1], "chunk");
    for (size_t i = 0; i < l.size(); i += size) {
      // The last chunk takes what is left: five elements at size 2 give chunks of 2, 2 and 1.
      out.push_back(Value(List(l.begin() + i, l.begin() + std::min(l.size(), i + static_cast<size_t>(size)))));
    }
    return Value(std::move(out));
  });

  // Dictionaries.
  def("dict", {}, P::kAny, [](CallContext&, Args& a) {
    Map out;
    // Arguments are read as key and value pairs. Keys become text, so 1 is stored as "1"; a
    // repeated key keeps its last value, and a final key without a value gets "".
    for (size_t i = 0; i < a.size(); i += 2) {
      out.insert_or_assign(StrVal(a[i]), i + 1 < a.size() ? a[i + 1] : Value(""));
    }
    return Value(std::move(out));
  });
  def("get", {P::kMap, P::kString}, none, [](CallContext&, Args& a) {
    // A nil map and a missing key both give "", not the nil that plain field access gives for a
    // missing key.
    if (a[0].is_nil()) return Value("");
    auto it = a[0].as_map().find(a[1].as_string());
    return it == a[0].as_map().end() ? Value("") : it->second;
  });
  def("set", {P::kMap, P::kString, P::kAny}, none, [](CallContext&, Args& a) {
    if (a[0].is_nil()) Fail("assignment to entry in nil map");
    // Writes into the map held by the first argument and returns that argument, so calls can be
    // chained; unset and merge also work on their first argument instead of building a new map as
    // pick and omit do.
    a[0].as_map().insert_or_assign(a[1].as_string(), a[2]);
    return a[0];
  });
  def("unset", {P::kMap, P::kString}, none, [](CallContext&, Args& a) {
    if (a[0].is_nil()) return Value();
    a[0].as_map().erase(a[1].as_string());
    return a[0];
  });
  def("hasKey", {P::kMap, P::kString}, none, [](CallContext&, Args& a) {
    return Value(!a[0].is_nil() && a[0].as_map().contains(a[1].as_string()));
  });
  // The key comes first and maps without it are skipped, so the result may be shorter than the
  // number of maps: "a" over {a:1}, {b:2}, {a:3} gives 1, 3.
  def("pluck", {P::kString}, P::kMap, [](CallContext&, Args& a) {
    List out;
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i].is_nil()) continue;
      auto it = a[i].as_map().find(a[0].as_string());
      if (it != a[i].as_map().end()) out.push_back(it->second);
    }
    return Value(std::move(out));
  });
  def("keys", {}, P::kMap, [](CallContext&, Args& a) {
    // Go's map order is random; ours is the keys' order.
    List out;
    // The keys of several maps follow one another, and a key found in two maps appears twice.
    for (const Value& m : a) {
      if (m.is_nil()) continue;
      for (const auto& kv : m.as_map()) out.push_back(Value(kv.first));
    }
    return Value(std::move(out));
  });
  def("values", {P::kMap}, none, [](CallContext&, Args& a) {
    List out;
    if (!a[0].is_nil()) {
      // Walks the map as keys does, so for one map the two results line up by position.
      for (const auto& kv : a[0].as_map()) out.push_back(kv.second);
    }
    return Value(std::move(out));
  });
  // Names the map lacks are ignored and a repeated name has no further effect.
  def("pick", {P::kMap}, P::kString, [](CallContext&, Args& a) {
    Map out;
    if (!a[0].is_nil()) {
      for (size_t i = 1; i < a.size(); ++i) {
        auto it = a[0].as_map().find(a[i].as_string());
        if (it != a[0].as_map().end()) out.insert_or_assign(it->first, it->second);
      }
    }
    return Value(std::move(out));
  });
  def("omit", {P::kMap}, P::kString, [](CallContext&, Args& a) {
    Map out;
    if (!a[0].is_nil()) {
      for (const auto& kv : a[0].as_map()) {
        bool drop = false;
        for (size_t i = 1; i < a.size(); ++i) drop = drop || a[i].as_string() == kv.first;
        if (!drop) out.insert_or_assign(kv.first, kv.second);
      }
    }
    return Value(std::move(out));
  });
  // Builds the function for either mode. Sources apply from left to right, so without overwriting
  // the first non-empty value wins and with it the last: {a:1} and {a:2} merged into {} give a = 1
  // for merge and a = 2 for mergeOverwrite.
  auto merge = [](bool overwrite) {
    return [overwrite](CallContext&, Args& a) {
      // A nil destination is replaced in the argument slot only, so the merged map is reachable
      // through the returned value alone.
      if (a[0].is_nil()) a[0] = Value(Map{});
      for (size_t i = 1; i < a.size(); ++i) {
        if (!a[i].is_nil()) MergeInto(a[0].as_map(), a[i].as_map(), overwrite);
      }
      return a[0];
    };
  };
  def("merge", {P::kMap}, P::kMap, merge(false));
  def("mergeOverwrite", {P::kMap}, P::kMap, merge(true));
  // The last argument is the map, the one before it the default, and those before both are the
  // keys to follow: "a", "b", 0 and a map look up a, then b in it, and give 0 when a key is
  // missing.
  def("dig", {P::kAny}, P::kAny, [](CallContext&, Args& a) {
    if (a.size() < 3) Fail("dig needs at least three arguments");
    // In Go the chart's values are a named map type, which fails the assertion to a plain map;
    // is_values_map keeps that failure.
    if (!a.back().is_map() || a.back().is_values_map()) Fail(fmt::format("interface conversion: interface {{}} is {}, not map[string]interface {{}}", TypeName(a.back())));
    Value cur = a.back();
    // i + 2 < size stops before the default and the map. A key that is present with nil yields
    // nil, not the default.
    for (size_t i = 0; i + 2 < a.size(); ++i) {
      if (!a[i].is_string()) Fail(fmt::format("interface conversion: interface {{}} is {}, not string", TypeName(a[i])));
      if (!cur.is_map()) return a[a.size() - 2];
      auto it = cur.as_map().find(a[i].as_string());
      if (it == cur.as_map().end()) return a[a.size() - 2];
      cur = it->second;
    }
    return cur;
  });

  // Paths.
  def("base", {P::kString}, none, [](CallContext&, Args& a) {
    std::string p = a[0].as_string();
    if (p.empty()) return Value(".");
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t s = p.rfind('/');
    // Trailing slashes are gone by now, so "a/b/" gives "b". A path of slashes only has shrunk to
    // "/", and the size test keeps it from being cut to nothing.
    if (s != std::string::npos && p.size() > 1) p = p.substr(s + 1);
    return Value(p);
  });
  def("dir", {P::kString}, none, [](CallContext&, Args& a) {
    const std::string& p = a[0].as_string();
    size_t s = p.rfind('/');
    // Passes the part up to and including the last slash, or an empty string when there is none,
    // and leaves the normal form to CleanPath.
    return Value(CleanPath(s == std::string::npos ? "" : p.substr(0, s + 1)));
  });
  def("clean", {P::kString}, none, [](CallContext&, Args& a) { return Value(CleanPath(a[0].as_string())); });
  def("ext", {P::kString}, none, [](CallContext&, Args& a) {
    const std::string& p = a[0].as_string();
    // Scans back and stops at a slash, so a dot in a directory name is not taken: "a.b/c" has no
    // extension, "x.tar.gz" has ".gz". Testing before the decrement keeps the unsigned index from
    // wrapping on an empty path.
    for (size_t i = p.size(); i-- > 0 && p[i] != '/';) {
      if (p[i] == '.') return Value(p.substr(i));
    }
    return Value("");
  });
  def("isAbs", {P::kString}, none, [](CallContext&, Args& a) { return Value(a[0].as_string().starts_with('/')); });
}

}  // namespace

std::string StrVal(const Value& v) {
  if (v.is_string()) return v.as_string();
  return PrintValue(v);
}

// A FuncError from JsonValue passes through to the caller, which decides between failing and
// giving an empty string. `indent` is the text for one level, empty for compact output.
std::string GoJson(const Value& v, bool escape_html, std::string_view indent) {
  std::string out;
  JsonValue(out, v, escape_html, indent, 0);
  return out;
}

// The order of the Add calls matters, since definitions under the same name replace one another.
// The result is const behind a shared pointer, so many template sets can share one table.
std::shared_ptr<const FuncMap> ChartFunctions(LookupFn lookup) {
  auto f = std::make_shared<FuncMap>();
  AddBuiltins(*f);
  AddSprig(*f);
  AddSprigText(*f);
  AddSprigCrypto(*f);
  auto def = [&](const char* name, std::vector<P> params, std::optional<P> variadic, auto fn) {
    (*f)[name] = FuncDef{std::move(params), variadic, fn};
  };
  const std::optional<P> none;
  def("toYaml", {P::kAny}, none, [](CallContext&, Args& a) {
    try {
      GoJson(a[0], false);  // what JSON cannot hold makes toYaml empty
    } catch (const FuncError&) {
      return Value("");
    }
    std::string y = ToYaml(a[0]);
    // One final newline is removed, so that a following indent or nindent adds no line of bare
    // padding.
    if (!y.empty() && y.back() == '\n') y.pop_back();
    return Value(y);
  });
  // Shared by fromYaml and fromYamlArray. Errors become data, not failures: the map form carries
  // the message under "Error" and the list form as its only element, so a template has to look for
  // them itself.
  auto from_yaml = [](const std::string& text, bool array) -> Value {
    auto parsed = kube::YamlToJson(text);
    if (!parsed) {
      if (array) return Value(List{Value(parsed.error().message())});
      return Value(Map{{"Error", Value(parsed.error().message())}});
    }
    Value v = FromJson(*parsed, false);
    if (array) {
      // A null document gives an empty list, and in the map form below an empty map, not an error.
      if (v.is_nil()) return Value(List{});
      if (!v.is_list()) {
        return Value(List{Value(fmt::format("error unmarshaling JSON: while decoding JSON: json: cannot unmarshal {} into Go value of type []interface {{}}", v.is_map() ? "object" : v.is_string() ? "string" : "number"))});
      }
      return v;
    }
    if (v.is_nil()) return Value(Map{});
    if (!v.is_map()) {
      return Value(Map{{"Error", Value(fmt::format("error unmarshaling JSON: while decoding JSON: json: cannot unmarshal {} into Go value of type map[string]interface {{}}", v.is_list() ? "array" : v.is_string() ? "string" : v.kind() == Value::Kind::kBool ? "bool" : "number"))}});
    }
    return v;
  };
  def("fromYaml", {P::kString}, none, [=](CallContext&, Args& a) { return from_yaml(a[0].as_string(), false); });
  def("fromYamlArray", {P::kString}, none, [=](CallContext&, Args& a) { return from_yaml(a[0].as_string(), true); });
  auto from_json = [](const std::string& text, bool array) -> Value {
    boost::system::error_code ec;
    // The overload with an error code reports malformed text through `ec` instead of throwing, so
    // the error can be returned as data as in from_yaml.
    boost::json::value parsed = boost::json::parse(text, ec);
    if (ec) {
      std::string msg = "invalid character looking for beginning of value";
      if (array) return Value(List{Value(msg)});
      return Value(Map{{"Error", Value(msg)}});
    }
    Value v = FromJson(parsed, false);
    // True when the shape differs from the one asked for. For text "5" and a map, the first test
    // compares false with false and passes it on, and the second finds it is no map.
    if (array != v.is_list() || (!array && !v.is_map())) {
      // The Go type names are passed as arguments, so their braces are not read as format fields
      // and need no doubling.
      std::string msg = fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                    v.is_map() ? "object" : v.is_list() ? "array" : v.is_string() ? "string" : "number",
                                    array ? "[]interface {}" : "map[string]interface {}");
      // JSON null fails both shape tests, so it is sorted out here, before the message is used,
      // and gives an empty container.
      if (v.is_nil()) return array ? Value(List{}) : Value(Map{});
      if (array) return Value(List{Value(msg)});
      return Value(Map{{"Error", Value(msg)}});
    }
    return v;
  };
  def("fromJson", {P::kString}, none, [=](CallContext&, Args& a) { return from_json(a[0].as_string(), false); });
  def("fromJsonArray", {P::kString}, none, [=](CallContext&, Args& a) { return from_json(a[0].as_string(), true); });
  // Runs a named template of the same set and returns its output as a string, which can then be
  // piped on, unlike the template action.
  def("include", {P::kString, P::kAny}, none, [](CallContext& ctx, Args& a) {
    const std::string& name = a[0].as_string();
    // Reaching kMaxTemplateDepth, 200, fails with a message instead of letting a template that
    // includes itself use up the stack.
    if (ctx.templates.depth() >= kMaxTemplateDepth) {
      Fail(fmt::format("rendering template has a nested reference name: {}: unable to execute template", name));
    }
    auto r = ctx.templates.Execute(name, a[1]);
    // The error of the inner execution becomes the text of this call's failure, so nested includes
    // build up a chain of messages.
    if (!r) Fail(r.error().message());
    return Value(std::move(*r));
  });
  def("tpl", {P::kString, P::kAny}, none, [](CallContext& ctx, Args& a) {
    const std::string& text = a[0].as_string();
    // Parsing into a clone keeps the text's own defines, and the text itself, out of the running
    // set, while it can still use that set's templates.
    auto clone = ctx.templates.Clone();
    // The text is parsed under the set's own name, the name executed below; parsing has to come
    // first.
    auto st = clone->Parse(clone->name(), text);
    if (!st) Fail(fmt::format("cannot parse template {}: {}", GoQuote(text), st.error().message()));
    auto r = clone->Execute(clone->name(), a[1]);
    if (!r) Fail(fmt::format("error during tpl function execution for {}: {}", GoQuote(text), r.error().message()));
    // A missing value prints as "<no value>", and each such text is removed here, so the caller of
    // tpl receives the output without it.
    return Value(ReplaceAll(*r, "<no value>", ""));
  });
  def("required", {P::kString, P::kAny}, none, [](CallContext&, Args& a) {
    // Only nil and the empty string count as missing; 0, false and empty lists or maps pass,
    // unlike with Empty.
    if (a[1].is_nil() || (a[1].is_string() && a[1].as_string().empty())) {
      Fail(fmt::format("{}{}{}", kWarnStart, a[0].as_string(), kWarnEnd));
    }
    return a[1];
  });
  // The explicit return type is needed because the body returns nothing; a deduced void would not
  // fit the function type that yields a Value.
  def("fail", {P::kString}, none, [](CallContext&, Args& a) -> Value {
    Fail(fmt::format("{}{}{}", kWarnStart, a[0].as_string(), kWarnEnd));
  });
  def("lookup", {P::kString, P::kString, P::kString, P::kString}, none, [lookup](CallContext&, Args& a) {
    // Without a lookup callback the result is an empty map, so a template that tests it sees
    // nothing found. The callback is captured by value because the table outlives this call.
    if (!lookup) return Value(Map{});
    auto r = lookup(a[0].as_string(), a[1].as_string(), a[2].as_string(), a[3].as_string());
    if (!r) Fail(r.error().message());
    return *r;
  });
  // No name resolution from a chart.
  def("getHostByName", {P::kString}, none, [](CallContext&, Args&) { return Value(""); });
  return f;
}

}  // namespace halcyra::helm::tmpl
