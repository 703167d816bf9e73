/*
 * Renders template values as text in the layout of Go's fmt and strconv packages. Sprintf parses
 * each directive into a Spec and hands it with the next argument to FormatOne, which picks a
 * formatter by the value's kind and calls itself for list and map elements. Scalar text then
 * passes through Pad, which fits it to the width. Floats take a further path: FormatFloat gets
 * decimal digits from DecimalDigits and lays them out with FmtE or FmtF. No state outlives a call,
 * and a verb that does not suit its value leaves a marker in the output instead of raising an
 * error.
 */
#include "helm/template/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/strings.h"

namespace halcyra::helm::tmpl {
namespace {

// A float's decimal digits (no leading or trailing zeros) and the place of
// the decimal point: value = 0.DIGITS x 10^dp.
struct Digits {
  // Empty for zero, which the layout functions test for. 1234.5 is held as "12345" with dp 4, and
  // 0.00012 as "12" with dp -3.
  std::string d;
  int dp = 0;
};

// `sig` significant digits, or the shortest round-trip digits when sig < 0.
Digits DecimalDigits(double v, int sig) {
  char buf[64];
  std::to_chars_result r;
  if (sig < 0) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    // to_chars counts the digits after the point, and scientific form has one more before it,
    // hence sig - 1.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sig > 0 ? sig - 1 : 0);
  }
  std::string_view s(buf, r.ptr - buf);
  Digits out;
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') out.d.push_back(c);
  }
  // The copy gives atoi the terminating null that a string_view lacks; atoi accepts the sign, so
  // "+03" reads as 3.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  } else {
    // Scientific form has its point after the first digit, while dp counts from before it: 1.5e+03
    // gives digits "15" and dp 4.
    out.dp = exp + 1;
  }
  return out;
}

// Writes one digit, then `prec` more, with zeros once the digits run out, and an exponent of at
// least two digits. Digits "15" with dp 4 and prec 3 give 1.500e+03.
void FmtE(std::string& out, const Digits& dg, int prec, char e) {
  out.push_back(dg.d.empty() ? '0' : dg.d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      out.push_back(i < static_cast<int>(dg.d.size()) ? dg.d[i] : '0');
    }
  }
  out.push_back(e);
  int exp = dg.d.empty() ? 0 : dg.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

void FmtF(std::string& out, const Digits& dg, int prec) {
  int nd = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i) out.push_back(i < nd ? dg.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit at this decimal place. It is negative for the zeros between the point
      // and the first digit: "12" with dp -3 and prec 5 starts at j = -3 and gives 0.00012.
      int j = dg.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? dg.d[j] : '0');
    }
  }
}

}  // namespace

// A negative `prec` asks for the shortest digits that read back as the same double. Otherwise
// `prec` counts places after the point for 'e' and 'f', but significant digits for 'g'.
std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches negative zero, which a test for v < 0 would miss. The later steps then
  // see no sign.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  bool shortest = prec < 0;
  Digits dg;
  if (shortest) {
    dg = DecimalDigits(v, -1);
    int nd = static_cast<int>(dg.d.size());
    // The precision follows from the digits found: 1234.5 has nd 5 and dp 4, so 'e' needs 4
    // places, 'f' needs 1, and 'g' takes 5 significant digits.
    if (fmt == 'e' || fmt == 'E') prec = std::max(nd - 1, 0);
    if (fmt == 'f') prec = std::max(nd - dg.dp, 0);
    if (fmt == 'g' || fmt == 'G') prec = nd;
  } else if (fmt == 'e' || fmt == 'E') {
    dg = DecimalDigits(v, prec + 1);
  } else if (fmt == 'f') {
    char buf[512];
    // Rounding happens at a fixed decimal place, so to_chars does the whole layout here; FmtF
    // serves 'f' only for shortest digits.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
    out.append(buf, r.ptr);
    return out;
  } else {
    if (prec == 0) prec = 1;
    dg = DecimalDigits(v, prec);
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, dg, prec, fmt);
      break;
    case 'f':
      FmtF(out, dg, prec);
      break;
    default: {
      int nd = static_cast<int>(dg.d.size());
      int eprec = prec;
      if (eprec > nd && nd >= dg.dp) eprec = nd;
      // Shortest form switches to an exponent at 6, however many digits there are: 100000 stays
      // plain, 1000000 becomes 1e+06.
      if (shortest) eprec = 6;
      int exp = dg.dp - 1;
      if (dg.d.empty()) exp = 0;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(out, dg, prec - 1, fmt == 'G' ? 'E' : 'e');
      } else {
        // Turns significant digits into places after the point without adding trailing zeros:
        // 1234.5 at precision 10 drops to nd 5, and 5 - 4 leaves one place.
        if (prec > dg.dp) prec = nd;
        FmtF(out, dg, std::max(prec - dg.dp, 0));
      }
    }
  }
  return out;
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 is treated as a byte that starts no valid sequence; it is escaped alone, as
      // \xff for 0xff, and the scan moves on by one. Valid sequences are copied unescaped.
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

namespace {

// One parsed directive. A width or precision of -1 means none was given, and the defaults as a
// whole mean plain %v, which PrintValue, Sprint and Sprintln rely on.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx, so skipping them counts each multi-byte character
    // once.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Pads `s` to the width (spaces, or zeros after the sign when `zero_ok`).
void Pad(std::string& out, std::string s, const Spec& sp, bool zero_ok) {
  if (sp.width < 0) {
    out += s;
    return;
  }
  size_t n = RuneCount(s);
  if (n >= static_cast<size_t>(sp.width)) {
    out += s;
    return;
  }
  size_t fill = sp.width - n;
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero && zero_ok) {
    // Zeros go between the sign and the digits: -42 at width 6 becomes -00042.
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out += s.substr(0, sign);
    out.append(fill, '0');
    out += s.substr(sign);
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

std::string IntText(int64_t v, const Spec& sp) {
  bool neg = v < 0;
  // Negating in unsigned arithmetic avoids signed overflow for the smallest int64, whose magnitude
  // does not fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'b': base = 2; break;
    case 'o': case 'O': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    default: break;
  }
  std::string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The body runs at least once, so that zero yields "0".
  do {
    digits.insert(digits.begin(), set[u % base]);
    u /= base;
  } while (u != 0);
  if (sp.prec >= 0) {
    // Precision is a minimum digit count, so %.5d of 42 gives 00042; an explicit precision of 0
    // prints no digits for the value 0.
    if (sp.prec == 0 && v == 0) digits.clear();
    while (static_cast<int>(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
  }
  std::string prefix;
  if (sp.verb == 'O') prefix = "0o";
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // The octal prefix is added only when precision has not already supplied a leading zero.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + digits;
}

// Builds the marker for a verb that does not suit the value: %d of nil gives %!d(<nil>).
// PrintValue cannot lead back here, as each kind accepts 'v'.
std::string BadVerb(const Value& v, char verb) {
  if (v.is_nil()) return fmt::format("%!{}(<nil>)", verb);
  return fmt::format("%!{}({}={})", verb, TypeName(v), PrintValue(v));
}

void FormatOne(std::string& out, const Value& v, const Spec& sp);

void FormatFloatVerb(std::string& out, double f, const Spec& sp) {
  char verb = sp.verb;
  std::string s;
  switch (verb) {
    case 'v': s = FormatFloat(f, 'g', sp.prec); break;
    // %e and %f default to six places, while %v and %g pass the -1 on for shortest digits: 1.5
    // prints as 1.500000 under %f but 1.5 under %v.
    case 'e': case 'E': s = FormatFloat(f, verb, sp.prec < 0 ? 6 : sp.prec); break;
    case 'f': case 'F': s = FormatFloat(f, 'f', sp.prec < 0 ? 6 : sp.prec); break;
    case 'g': case 'G': s = FormatFloat(f, verb, sp.prec); break;
    default: out += BadVerb(Value(f), verb); return;
  }
  // FormatFloat already puts a plus on positive infinity, so a second one must not be added.
  if (sp.plus && s[0] != '-' && s[0] != '+') s = "+" + s;
  else if (sp.space && s[0] != '-') s = " " + s;
  if (s == "+Inf" && !sp.plus) s = "+Inf";
  // Infinities and NaN are padded with spaces even when zeros were asked for.
  Pad(out, s, sp, std::isfinite(f));
}

void FormatString(std::string& out, const std::string& str, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      std::string s = str;
      if (sp.prec >= 0) {
        size_t runes = 0, i = 0;
        for (; i < s.size(); ++i) {
          if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Precision counts characters, not bytes. Stopping at the start of the next character
            // keeps a multi-byte one whole.
            if (runes == static_cast<size_t>(sp.prec)) break;
            ++runes;
          }
        }
        s.resize(i);
      }
      Pad(out, s, sp, false);
      return;
    }
    case 'q':
      Pad(out, GoQuote(str), sp, false);
      return;
    case 'x':
    case 'X': {
      std::string s;
      // Reading the bytes as unsigned keeps those above 0x7f from formatting as negative numbers.
      for (unsigned char c : str) s += sp.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      Pad(out, s, sp, false);
      return;
    }
    default:
      out += BadVerb(Value(str), sp.verb);
  }
}

void FormatOne(std::string& out, const Value& v, const Spec& sp) {
  // Handled before the switch, so %T names a list or map as a whole and works on nil.
  if (sp.verb == 'T') {
    Pad(out, TypeName(v), sp, false);
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kNil:
      if (sp.verb == 'v') Pad(out, "<nil>", sp, false);
      else out += BadVerb(v, sp.verb);
      return;
    case Value::Kind::kBool:
      if (sp.verb == 'v' || sp.verb == 't') Pad(out, v.as_bool() ? "true" : "false", sp, false);
      else out += BadVerb(v, sp.verb);
      return;
    case Value::Kind::kInt:
      switch (sp.verb) {
        case 'v': case 'd': case 'b': case 'o': case 'O': case 'x': case 'X':
          // An explicit precision turns zero padding off: %08.3d of 5 gives 005 after five spaces.
          Pad(out, IntText(v.as_int(), sp), sp, sp.prec < 0);
          return;
        case 'c': {
          std::string s;
          // Encodes the code point as UTF-8, with the byte count set by its range: 0xE9 needs two
          // bytes, C3 A9.
          uint32_t cp = static_cast<uint32_t>(v.as_int());
          if (cp < 0x80) s.push_back(static_cast<char>(cp));
          else if (cp < 0x800) { s.push_back(static_cast<char>(0xC0 | (cp >> 6))); s.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
          else if (cp < 0x10000) { s.push_back(static_cast<char>(0xE0 | (cp >> 12))); s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))); s.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
          else { s.push_back(static_cast<char>(0xF0 | (cp >> 18))); s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F))); s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))); s.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
          Pad(out, s, sp, false);
          return;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 's': case 'q': case 't':
        default:
          out += BadVerb(v, sp.verb);
          return;
      }
    case Value::Kind::kFloat:
      FormatFloatVerb(out, v.as_float(), sp);
      return;
    case Value::Kind::kString:
      FormatString(out, v.as_string(), sp);
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out.push_back(' ');
        first = false;
        // The same Spec goes to each element, so width applies to the items and not to the list:
        // %3d of 1 and 2 gives [  1   2].
        FormatOne(out, e, sp);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out.push_back(' ');
        first = false;
        // Keys are formatted with the same verb as the values, so %d yields a marker for each key,
        // even when the values are integers.
        FormatString(out, k, sp);
        out.push_back(':');
        FormatOne(out, e, sp);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject:
      Pad(out, v.as_object().Print(), sp, false);
      return;
  }
}

}  // namespace

std::string PrintValue(const Value& v) {
  std::string out;
  FormatOne(out, v, Spec{});
  return out;
}

std::string Sprint(std::span<const Value> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].is_string();
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives 1
    // 2a3.
    if (i > 0 && !is_string && !prev_string) out.push_back(' ');
    FormatOne(out, args[i], Spec{});
    prev_string = is_string;
  }
  return out;
}

std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    FormatOne(out, args[i], Spec{});
  }
  out.push_back('\n');
  return out;
}

// Arguments are consumed in order through `argn`, which '*' advances too. A directive with no
// argument left prints MISSING, and leftover arguments are listed under EXTRA at the end.
std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  size_t argn = 0;
  size_t i = 0;
  // Leaves `dst` untouched when no number follows, so the caller's preset stands. A '*' uses up an
  // argument even when that argument is not an integer.
  auto parse_num = [&](int& dst) {
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (argn < args.size() && args[argn].is_int()) {
        dst = static_cast<int>(args[argn].as_int());
      } else {
        out += "%!(BADWIDTH)";
      }
      ++argn;
      return;
    }
    if (i >= format.size() || format[i] < '0' || format[i] > '9') return;
    dst = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      dst = dst * 10 + (format[i] - '0');
      ++i;
    }
  };
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < format.size(); ++i) {
      char c = format[i];
      // Left alignment beats zero padding in whichever order the flags come, since zeros on the
      // right would change the number.
      if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    parse_num(sp.width);
    if (sp.width < 0 && sp.width != -1) {
      // A negative width taken from '*' means left alignment: -5 becomes width 5 with minus set.
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, so %.f of 2.7 gives 3.
      sp.prec = 0;
      parse_num(sp.prec);
    }
    if (i >= format.size()) {
      // The format ended inside a directive: "100%" gives 100%!(NOVERB).
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    size_t n = Utf8SequenceLength(format, i);
    // An invalid byte still counts as a one-byte verb, so the loop always advances.
    if (n == 0) n = 1;
    std::string_view verb = format.substr(i, n);
    i += n;
    // A literal percent sign consumes no argument.
    if (verb == "%") {
      out.push_back('%');
      continue;
    }
    if (argn >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // A multi-byte verb does not fit in a char, so '?' stands in for it; the marker below prints
    // the verb's original text.
    sp.verb = verb.size() == 1 ? verb[0] : '?';
    if (sp.verb == '?') {
      out += fmt::format("%!{}({}={})", verb, TypeName(args[argn]), PrintValue(args[argn]));
    } else {
      FormatOne(out, args[argn], sp);
    }
    ++argn;
  }
  if (argn < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argn; k < args.size(); ++k) {
      if (k > argn) out += ", ";
      if (args[k].is_nil()) out += "<nil>";
      else out += TypeName(args[k]) + "=" + PrintValue(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace halcyra::helm::tmpl
