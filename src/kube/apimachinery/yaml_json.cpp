#include "kube/apimachinery/yaml_json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/base64.h"
#include "common/json_writer.h"

namespace halcyra::kube {
namespace {

constexpr size_t kMinNodeBudget = 100000;
constexpr int kMaxDepth = 2000;
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// ---- YAML 1.1 typing of scalars ----

struct Scalar {
  enum Kind { kString, kNull, kBool, kInt, kUint, kFloat } kind = kString;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::optional<std::string> bytes;  // the decoded text of a !!binary scalar
};

Scalar MakeBool(bool v) { Scalar s; s.kind = Scalar::kBool; s.b = v; return s; }
Scalar MakeFloat(double v) { Scalar s; s.kind = Scalar::kFloat; s.d = v; return s; }
Scalar MakeInt(int64_t v) { Scalar s; s.kind = Scalar::kInt; s.i = v; return s; }
Scalar MakeUint(uint64_t v) { Scalar s; s.kind = Scalar::kUint; s.u = v; return s; }
Scalar MakeNull() { Scalar s; s.kind = Scalar::kNull; return s; }

// The fixed words of YAML 1.1, in the three spellings the spec allows.
std::optional<Scalar> LookupWord(std::string_view in) {
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  for (auto w : kTrue) if (in == w) return MakeBool(true);
  for (auto w : kFalse) if (in == w) return MakeBool(false);
  for (auto w : kNull) if (in == w) return MakeNull();
  if (in == ".nan" || in == ".NaN" || in == ".NAN") return MakeFloat(std::numeric_limits<double>::quiet_NaN());
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" || in == "+.INF") {
    return MakeFloat(std::numeric_limits<double>::infinity());
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF") return MakeFloat(-std::numeric_limits<double>::infinity());
  return std::nullopt;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// strconv.ParseUint(s, 0, 64) on the magnitude part (no sign).
std::optional<uint64_t> ParseUintBase0(std::string_view s) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') { base = 16; s.remove_prefix(2); }
    else if (p == 'o' || p == 'O') { base = 8; s.remove_prefix(2); }
    else if (p == 'b' || p == 'B') { base = 2; s.remove_prefix(2); }
    else { base = 8; s.remove_prefix(1); }
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

// strconv.ParseInt(s, 0, 64).
std::optional<int64_t> ParseIntBase0(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseUintBase0(s);
  if (!u) return std::nullopt;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (*u > kLimit) return std::nullopt;
    return static_cast<int64_t>(0 - *u);
  }
  if (*u >= kLimit) return std::nullopt;
  return static_cast<int64_t>(*u);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYamlStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (std::isinf(v)) return std::nullopt;  // out of range: Go refuses it
  return v;
}

// What a plain (unquoted, untagged) scalar means.
Scalar ResolvePlain(std::string_view in) {
  char hint = in.empty() ? 'N' : in[0];
  bool maybe_word = hint == 'N' || std::string_view("yYnNtTfFoO~").find(hint) != std::string_view::npos;
  bool is_digit = hint >= '0' && hint <= '9';
  bool is_sign = hint == '+' || hint == '-';
  if (!maybe_word && !is_digit && !is_sign && hint != '.') return {};
  if (auto w = LookupWord(in)) return *w;
  if (hint == '.') {
    if (IsYamlStyleFloat(in)) {
      if (auto f = ParseFloat(in)) return MakeFloat(*f);
    }
    return {};
  }
  if (!is_digit && !is_sign) return {};
  std::string plain;
  plain.reserve(in.size());
  for (char c : in) {
    if (c != '_') plain.push_back(c);
  }
  if (auto i = ParseIntBase0(plain)) return MakeInt(*i);
  if (!is_sign) {
    if (auto u = ParseUintBase0(plain)) return MakeUint(*u);
  }
  if (IsYamlStyleFloat(plain)) {
    if (auto f = ParseFloat(plain)) return MakeFloat(*f);
  }
  return {};
}

// Sexagesimal numbers of YAML 1.1 ("1:20"); written quoted so that older
// readers do not take them for numbers.
bool LooksSexagesimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  bool any_colon = false;
  while (i < s.size() && s[i] == ':') {
    any_colon = true;
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i - start == 0 || i - start > 2) return false;
  }
  if (!any_colon) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// True when a string written plain would read back as something else.
bool NeedsQuoting(std::string_view s) {
  return ResolvePlain(s).kind != Scalar::kString || s == "<<" || LooksSexagesimal(s);
}

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kTagPrefix)) return "!!" + std::string(tag.substr(kTagPrefix.size()));
  return std::string(tag);
}

std::string ScalarKindTag(const Scalar& s) {
  switch (s.kind) {
    case Scalar::kString: return "!!str";
    case Scalar::kNull: return "!!null";
    case Scalar::kBool: return "!!bool";
    case Scalar::kInt:
    case Scalar::kUint: return "!!int";
    case Scalar::kFloat: return "!!float";
  }
  return "!!str";
}

// Go's strconv.FormatFloat(v, 'g', -1, 32), used for float map keys.
std::string FormatFloat32Key(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  float f = static_cast<float>(v);
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = negative ? "-" : "";
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::unexpected<Error> YamlError(std::string message) {
  return Fail(std::move(message), ErrorKind::kInvalid);
}

std::string UnsupportedFloat(double d) {
  if (std::isnan(d)) return "json: unsupported value: NaN";
  return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

class Converter {
 public:
  explicit Converter(size_t budget) : budget_(budget) {}

  Result<boost::json::value> Convert(const YAML::Node& n) {
    if (++used_ > budget_) return YamlError("yaml: document contains excessive aliasing");
    if (depth_ >= kMaxDepth) return YamlError(fmt::format("yaml: exceeded max depth of {}", kMaxDepth));
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return boost::json::value(nullptr);
      case YAML::NodeType::Scalar: {
        auto s = TypedScalar(n);
        if (!s) return Fail(s.error());
        return ToJson(*s, n.Scalar());
      }
      case YAML::NodeType::Sequence: {
        ++depth_;
        boost::json::array arr;
        arr.reserve(n.size());
        for (const auto& item : n) {
          auto v = Convert(item);
          if (!v) return v;
          arr.push_back(std::move(*v));
        }
        --depth_;
        return boost::json::value(std::move(arr));
      }
      case YAML::NodeType::Map: {
        ++depth_;
        boost::json::object obj;
        if (auto s = DecodeMapInto(obj, n); !s) return Fail(s.error());
        --depth_;
        return boost::json::value(std::move(obj));
      }
    }
    return boost::json::value(nullptr);
  }

 private:
  // Keeps `n` on the path of maps being decoded while it is in scope. The
  // maps on the path are also counted by their place in the text (built
  // nodes all share one) in a few buckets, so that most look-ups need no walk
  // of the path.
  class OnPath {
   public:
    OnPath(Converter& c, const YAML::Node& n) : c_(c), bucket_(Bucket(n)) {
      c_.path_.push_back(n);
      ++c_.path_buckets_[bucket_];
    }
    ~OnPath() {
      c_.path_.pop_back();
      --c_.path_buckets_[bucket_];
    }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;

   private:
    Converter& c_;
    size_t bucket_;
  };

  static constexpr size_t kPathBuckets = 4096;
  static size_t Bucket(const YAML::Node& n) { return static_cast<unsigned>(n.Mark().pos) % kPathBuckets; }

  bool IsOnPath(const YAML::Node& n) const {
    if (path_buckets_[Bucket(n)] == 0) return false;
    for (const YAML::Node& p : path_) {
      if (p.is(n)) return true;
    }
    return false;
  }

  Status DecodeMapInto(boost::json::object& obj, const YAML::Node& n) {
    OnPath on_path(*this, n);
    for (const auto& kv : n) {
      const YAML::Node& key = kv.first;
      const YAML::Node& value = kv.second;
      if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
        if (auto s = Merge(obj, value); !s) return s;
        continue;
      }
      auto k = KeyText(key);
      if (!k) return Fail(k.error());
      auto v = Convert(value);
      if (!v) return Fail(v.error());
      obj.insert_or_assign(*k, std::move(*v));
    }
    return {};
  }

  // YAML 1.1 merge: the maps' entries are set in order, later ones
  // overwriting; of a list of maps the earlier ones win. A merged map counts
  // as one level of nesting, and a map that is being decoded further up
  // (an alias of itself or of an enclosing map) is refused: merging it
  // would never end.
  Status Merge(boost::json::object& obj, const YAML::Node& value) {
    if (++used_ > budget_) return YamlError("yaml: document contains excessive aliasing");
    if (depth_ >= kMaxDepth) return YamlError(fmt::format("yaml: exceeded max depth of {}", kMaxDepth));
    if (!value.IsMap() && !value.IsSequence()) {
      return YamlError("yaml: map merge requires map or sequence of maps as the value");
    }
    // One map, or a list of maps taken from its end.
    const bool list = value.IsSequence();
    for (size_t i = list ? value.size() : 1; i-- > 0;) {
      const YAML::Node map = list ? value[i] : value;
      if (!map.IsMap()) return YamlError("yaml: map merge requires map or sequence of maps as the value");
      if (IsOnPath(map)) return YamlError("yaml: map merge refers to a map that contains it");
      ++depth_;
      Status merged = DecodeMapInto(obj, map);
      --depth_;
      if (!merged) return merged;
    }
    return {};
  }

  Result<std::string> KeyText(const YAML::Node& key) {
    if (++used_ > budget_) return YamlError("yaml: document contains excessive aliasing");
    switch (key.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return YamlError("unsupported map key of type: null");
      case YAML::NodeType::Sequence:
        return YamlError("unsupported map key of type: sequence");
      case YAML::NodeType::Map:
        return YamlError("unsupported map key of type: map");
      case YAML::NodeType::Scalar:
        break;
    }
    auto s = TypedScalar(key);
    if (!s) return Fail(s.error());
    switch (s->kind) {
      case Scalar::kString: return key.Scalar();
      case Scalar::kNull: return YamlError("unsupported map key of type: null");
      case Scalar::kBool: return std::string(s->b ? "true" : "false");
      case Scalar::kInt: return std::to_string(s->i);
      case Scalar::kUint: return std::to_string(s->u);
      case Scalar::kFloat: return FormatFloat32Key(s->d);
    }
    return key.Scalar();
  }

  // The scalar's meaning by its tag: quoted and !!str are strings, plain
  // ones are typed, !!int and the like must parse as that type.
  Result<Scalar> TypedScalar(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    const std::string& text = n.Scalar();
    if (tag == "!" || tag == kStrTag) return Scalar{};
    if (tag == kBinaryTag) {
      auto decoded = DecodeBase64(text);
      if (!decoded.has_value()) return YamlError("yaml: !!binary value contains invalid base64 data");
      Scalar s;
      s.bytes = std::move(*decoded);
      return s;
    }
    if (tag == "?" || tag.empty()) return ResolvePlain(text);
    if (!tag.starts_with(kTagPrefix)) return Scalar{};  // a tag of an application: its text
    std::string_view want = std::string_view(tag).substr(kTagPrefix.size());
    Scalar s = ResolvePlain(text);
    if (want == "timestamp") return Scalar{};
    bool ok = (want == "int" && (s.kind == Scalar::kInt || s.kind == Scalar::kUint)) ||
              (want == "float" && s.kind == Scalar::kFloat) ||
              (want == "bool" && s.kind == Scalar::kBool) || (want == "null" && s.kind == Scalar::kNull);
    if (want == "float" && s.kind == Scalar::kInt) return MakeFloat(static_cast<double>(s.i));
    if (want == "float" && s.kind == Scalar::kUint) return MakeFloat(static_cast<double>(s.u));
    if (want == "map" || want == "seq" || want == "set" || want == "omap" || want == "pairs") return Scalar{};
    if (!ok) {
      return YamlError(fmt::format("yaml: cannot decode {} `{}` as a {}", ScalarKindTag(s), text, ShortTag(tag)));
    }
    return s;
  }

  Result<boost::json::value> ToJson(const Scalar& s, const std::string& text) {
    switch (s.kind) {
      case Scalar::kString:
        return boost::json::value(boost::json::string(s.bytes ? *s.bytes : text));
      case Scalar::kNull: return boost::json::value(nullptr);
      case Scalar::kBool: return boost::json::value(s.b);
      case Scalar::kInt: return boost::json::value(s.i);
      case Scalar::kUint: return boost::json::value(s.u);
      case Scalar::kFloat:
        if (!std::isfinite(s.d)) return YamlError(UnsupportedFloat(s.d));
        return boost::json::value(s.d);
    }
    return boost::json::value(nullptr);
  }

  size_t budget_;
  size_t used_ = 0;
  int depth_ = 0;
  std::vector<YAML::Node> path_;  // the maps being decoded, outermost first
  std::vector<int> path_buckets_ = std::vector<int>(kPathBuckets);  // maps of path_ by Bucket
};

std::string ParseErrorText(const YAML::Exception& e) {
  if (e.mark.is_null()) return fmt::format("yaml: {}", e.msg);
  return fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg);
}

// The line (counted from 1) at which Go's reader finds that the plain
// scalar at `pos`, in column `column`, is a key with no ':'. Its scanner
// reads the scalar on over blank lines and more indented lines, up to a
// comment or a line that is not more indented; after a comment on the
// scalar's own line it passes over blank and comment lines to the next
// token. At the end of the text it is the line after the last (an
// unfinished last line counts as a line).
int MissingColonLine(std::string_view text, size_t pos, int column) {
  pos = std::min(pos, text.size());
  int line = static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  size_t end = text.find('\n', pos);
  std::string_view rest = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  bool commented = rest.find(" #") != std::string_view::npos || rest.find("\t#") != std::string_view::npos;
  while (end != std::string_view::npos) {
    size_t start = end + 1;
    ++line;
    end = text.find('\n', start);
    std::string_view l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t first = l.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    if (commented ? l[first] != '#' : l[first] == '#' || static_cast<int>(first) <= column) return line + 1;
  }
  bool unfinished = !text.empty() && text.back() != '\n';
  return line + (unfinished ? 2 : 1);
}

// yaml-cpp reads a plain line without ':' inside a block mapping as a key
// with a null value; YAML refuses it, and so does Go's reader, with "could
// not find expected ':'".
bool KeyHasIndicator(std::string_view text, int pos) {
  if (pos < 0 || static_cast<size_t>(pos) >= text.size()) return true;
  size_t i = static_cast<size_t>(pos);
  char c = text[i];
  if (c == '?') return true;  // an explicit key
  if (c == '"' || c == '\'') {
    for (++i; i < text.size(); ++i) {
      if (c == '"' && text[i] == '\\') {
        ++i;
      } else if (text[i] == c) {
        if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;
          continue;
        }
        ++i;
        break;
      }
    }
  }
  for (; i < text.size() && text[i] != '\n'; ++i) {
    if (text[i] == '#' && i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) return false;
    if (text[i] != ':') continue;
    if (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\r' ||
        text[i + 1] == '\n') {
      return true;
    }
  }
  return false;
}

std::unexpected<Error> MissingColon(std::string_view text, const YAML::Mark& mark) {
  return YamlError(fmt::format("yaml: line {}: could not find expected ':'",
                               MissingColonLine(text, static_cast<size_t>(mark.pos), mark.column)));
}

Status CheckBlockMappingKeys(std::string_view text, const YAML::Node& root) {
  std::set<int> seen;
  std::vector<YAML::Node> todo{root};
  while (!todo.empty()) {
    YAML::Node n = todo.back();
    todo.pop_back();
    if (!n.IsMap() && !n.IsSequence()) continue;
    if (!seen.insert(n.Mark().pos).second) continue;
    if (n.IsSequence()) {
      for (const auto& item : n) todo.push_back(item);
      continue;
    }
    bool block = n.Style() != YAML::EmitterStyle::Flow;
    for (const auto& kv : n) {
      if (block && kv.first.IsScalar() && kv.second.IsNull() && !KeyHasIndicator(text, kv.first.Mark().pos)) {
        return MissingColon(text, kv.first.Mark());
      }
      todo.push_back(kv.first);
      todo.push_back(kv.second);
    }
  }
  return {};
}

// What opens the document whose root node starts at `pos`: a "---" line
// (or "--- " before the root on its line), a "..." line, or nothing but the
// end of the node before it. yaml-cpp starts a new document wherever the
// root of the one before ends, so text left after a document ("- a\nb",
// "[a]\ntext") would otherwise be read as further documents, or dropped by
// a reader of the first one. Going up from the root, blank and comment
// lines are passed over; the first other line decides.
enum class Opening { kMarker, kDocumentEnd, kNothing };

Opening OpeningOf(std::string_view text, int pos) {
  if (pos < 0 || static_cast<size_t>(pos) > text.size()) return Opening::kMarker;
  auto classify = [](std::string_view line) {
    bool marker = line.starts_with("---");
    if (!marker && !line.starts_with("...")) return Opening::kNothing;
    line.remove_prefix(3);
    size_t next = line.find_first_not_of(" \t\r");
    if (next == std::string_view::npos) return marker ? Opening::kMarker : Opening::kDocumentEnd;
    if (next == 0 || line[next] != '#') return Opening::kNothing;
    return marker ? Opening::kMarker : Opening::kDocumentEnd;
  };
  size_t end = static_cast<size_t>(pos);
  size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
  size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::string_view before = text.substr(start, end - start);
  if (before.find_first_not_of(" \t") != std::string_view::npos) {
    // Only a marker may stand before the root on its line.
    return before.size() > 3 && before.starts_with("---") && (before[3] == ' ' || before[3] == '\t') &&
                   before.find_first_not_of(" \t", 3) == std::string_view::npos
               ? Opening::kMarker
               : Opening::kNothing;
  }
  while (start > 0) {
    end = start - 1;  // the newline that ends the line above
    nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    return classify(line);
  }
  return Opening::kMarker;  // the first document
}

// Documents after the first must each be opened by "---". Go's reader fails
// on a plain line after a block collection in the same column ("could not
// find expected ':'"); any other text after a document is refused as a
// document that did not start with the marker.
Status CheckDocumentStart(std::string_view text, const YAML::Node& before, const YAML::Node& doc) {
  const YAML::Mark mark = doc.Mark();
  Opening opening = OpeningOf(text, mark.pos);
  if (opening == Opening::kMarker) return {};
  bool block_before = (before.IsMap() || before.IsSequence()) && before.Style() != YAML::EmitterStyle::Flow;
  bool plain = doc.IsNull() || (doc.IsScalar() && doc.Tag() == "?");
  if (opening == Opening::kNothing && block_before && plain && before.Mark().column == mark.column) {
    return MissingColon(text, mark);
  }
  return YamlError(fmt::format("yaml: line {}: did not find expected <document start>", mark.line + 1));
}

// Every document of `text`, each checked as above (parse errors anywhere in
// the text fail the whole). yaml-cpp's marks count bytes after a UTF-8 byte
// order mark, which is dropped first; in UTF-16 or UTF-32 text (which
// yaml-cpp converts) they count other units, so those texts are read
// without the two checks.
Result<std::vector<YAML::Node>> LoadDocuments(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bool utf8 = text.size() < 2 || (text[0] != '\0' && text[1] != '\0' && !text.starts_with("\xFE\xFF") &&
                                  !text.starts_with("\xFF\xFE"));
  std::vector<YAML::Node> nodes;
  try {
    nodes = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return YamlError(ParseErrorText(e));
  }
  if (!utf8) return nodes;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) {
      if (auto st = CheckDocumentStart(text, nodes[i - 1], nodes[i]); !st) return Fail(st.error());
    }
    if (auto st = CheckBlockMappingKeys(text, nodes[i]); !st) return Fail(st.error());
  }
  return nodes;
}

size_t BudgetFor(std::string_view text, const YamlReadOptions& options) {
  if (options.max_nodes != 0) return options.max_nodes;
  return std::max(kMinNodeBudget, 4 * text.size());
}

// ---- writing ----

// The key order of the YAML writer of the Kubernetes tools: letters compare
// as characters, runs of digits as numbers, a letter sorts after a
// non-letter.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + static_cast<size_t>(len) > s.size()) len = 1;
    char32_t r = len == 1 ? c : (c & (0x7f >> len));
    for (int j = 1; j < len; ++j) r = (r << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3f);
    out.push_back(r);
    i += static_cast<size_t>(len);
  }
  return out;
}

bool IsLetterRune(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r >= 0x80; }
bool IsDigitRune(char32_t r) { return r >= '0' && r <= '9'; }

bool NaturalLess(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    bool al = IsLetterRune(a[i]), bl = IsLetterRune(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return bl;
    uint64_t an = 0, bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && IsDigitRune(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < a.size() && IsDigitRune(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && IsDigitRune(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

void EmitNode(YAML::Emitter& e, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      e << YAML::Null;
      return;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      const std::string& text = n.Scalar();
      if (tag == "?") {
        e << text;
      } else if (tag.empty() || tag == "!" || tag == kStrTag) {
        if (NeedsQuoting(text)) e << YAML::DoubleQuoted;
        e << text;
      } else {
        if (tag.starts_with(kTagPrefix)) {
          e << YAML::SecondaryTag(tag.substr(kTagPrefix.size()));
        } else if (tag.size() > 1 && tag[0] == '!' && tag.find('!', 1) == std::string::npos) {
          e << YAML::LocalTag(tag.substr(1));
        } else {
          e << YAML::VerbatimTag(tag);
        }
        e << text;
      }
      return;
    }
    // Empty collections are written "[]" and "{}" in place.
    case YAML::NodeType::Sequence:
      if (n.Style() == YAML::EmitterStyle::Flow || n.size() == 0) e << YAML::Flow;
      e << YAML::BeginSeq;
      for (const auto& item : n) EmitNode(e, item);
      e << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      if (n.Style() == YAML::EmitterStyle::Flow || n.size() == 0) e << YAML::Flow;
      e << YAML::BeginMap;
      for (const auto& kv : n) {
        e << YAML::Key;
        EmitNode(e, kv.first);
        e << YAML::Value;
        EmitNode(e, kv.second);
      }
      e << YAML::EndMap;
      return;
  }
}

YAML::Node PlainScalar(std::string text) {
  YAML::Node n(std::move(text));
  n.SetTag("?");
  return n;
}

YAML::Node StringScalar(std::string_view text) {
  YAML::Node n(std::string{text});
  n.SetTag("!");
  return n;
}

}  // namespace

std::string EmitYaml(const YAML::Node& node) {
  YAML::Emitter e;
  e.SetIndent(2);
  e.SetNullFormat(YAML::LowerNull);
  EmitNode(e, node);
  std::string out = e.c_str();
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

Result<boost::json::value> YamlNodeToJson(const YAML::Node& node, size_t max_nodes) {
  Converter c(max_nodes == 0 ? kMinNodeBudget : max_nodes);
  try {
    return c.Convert(node);
  } catch (const YAML::Exception& e) {
    return YamlError(ParseErrorText(e));
  }
}

Result<YAML::Node> LoadYamlDocument(std::string_view text) {
  auto nodes = LoadDocuments(text);
  if (!nodes) return Fail(nodes.error());
  if (nodes->empty()) return YAML::Node();
  return std::move(nodes->front());
}

Result<boost::json::value> YamlToJson(std::string_view text, const YamlReadOptions& options) {
  auto node = LoadYamlDocument(text);
  if (!node) return Fail(node.error());
  return YamlNodeToJson(*node, BudgetFor(text, options));
}

Result<std::vector<boost::json::value>> YamlDocumentsToJson(std::string_view text,
                                                            const YamlReadOptions& options) {
  auto nodes = LoadDocuments(text);
  if (!nodes) return Fail(nodes.error());
  std::vector<boost::json::value> out;
  for (const auto& n : *nodes) {
    if (n.IsNull() || !n.IsDefined()) continue;
    auto v = YamlNodeToJson(n, BudgetFor(text, options));
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

YAML::Node JsonToYamlNode(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return YAML::Node(YAML::NodeType::Null);
    case boost::json::kind::bool_:
      return PlainScalar(value.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
      return PlainScalar(std::to_string(value.get_int64()));
    case boost::json::kind::uint64:
      return PlainScalar(std::to_string(value.get_uint64()));
    case boost::json::kind::double_: {
      double d = value.get_double();
      if (std::isnan(d)) return PlainScalar(".nan");
      if (std::isinf(d)) return PlainScalar(d > 0 ? ".inf" : "-.inf");
      return PlainScalar(FormatGoFloat(d));
    }
    case boost::json::kind::string:
      return StringScalar(value.get_string());
    case boost::json::kind::array: {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (const auto& item : value.get_array()) seq.push_back(JsonToYamlNode(item));
      return seq;
    }
    case boost::json::kind::object: {
      const auto& obj = value.get_object();
      std::vector<std::pair<std::vector<char32_t>, const boost::json::key_value_pair*>> keys;
      keys.reserve(obj.size());
      for (const auto& kv : obj) keys.emplace_back(Runes(kv.key()), &kv);
      // The comparison is not a strict weak order for every input, so a
      // merge sort (which never reads out of range) does the sorting.
      std::stable_sort(keys.begin(), keys.end(),
                       [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [runes, kv] : keys) map.force_insert(StringScalar(kv->key()), JsonToYamlNode(kv->value()));
      return map;
    }
  }
  return YAML::Node(YAML::NodeType::Null);
}

std::string JsonToYaml(const boost::json::value& value) { return EmitYaml(JsonToYamlNode(value)); }

}  // namespace halcyra::kube
