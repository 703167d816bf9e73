/*
 * Writes JSON text into one growing string and parses text back through Boost.JSON. Keys and
 * values pass through Separator, which keeps one stack entry per open container to decide on
 * commas. Value walks a decoded tree recursively with the same calls that build JSON by hand.
 * Begin and End calls must pair up, and each Key needs one value after it.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json.hpp>

#include "common/strings.h"

namespace halcyra {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// JSON has no NaN or infinity, so both become null, while zero keeps its sign. Magnitudes below
// 1e-6 or from 1e21 up stay in exponent form; the rest become plain decimals.
std::string FormatGoFloat(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  // The shortest digits that read back the same, in exponent form; the plain
  // decimal form is laid out from those digits, as Go does (to_chars' own
  // fixed form prints the exact binary value: 999999999999999868928 where Go
  // writes 999999999999999900000).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    // "1e-07" -> "1e-7", as Go cleans up two-digit negative exponents.
    auto e = s.find('e');
    // The length test admits only the e, a sign and two digits, so 1e-10 and 1e-300 stay
    // unchanged.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 1] == '-' && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
    return s;
  }
  bool negative = s[0] == '-';
  if (a == 0) return negative ? "-0" : "0";
  auto e = s.find('e');
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  int exponent = std::stoi(s.substr(e + 1));
  // The layout depends on point and the digit count n. 0.00015 has digits 15 and point -3, giving
  // three zeros after "0."; 1200 has digits 12 and point 4, so two zeros follow; 12.5 has digits
  // 125 and point 2, so the dot comes after 12.
  int point = exponent + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// A value right after its key takes no comma. Otherwise the top entry tells whether the container
// already holds something: '0' before its first element, '1' from then on. At the top level the
// stack is empty and nothing is written.
void JsonWriter::Separator() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!needs_comma_.empty()) {
    if (needs_comma_.back() == '1') out_.push_back(',');
    needs_comma_.back() = '1';
  }
}

void JsonWriter::BeginObject() {
  Separator();
  out_.push_back('{');
  needs_comma_.push_back('0');
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  needs_comma_.pop_back();
}

void JsonWriter::BeginArray() {
  Separator();
  out_.push_back('[');
  needs_comma_.push_back('0');
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  needs_comma_.pop_back();
}

void JsonWriter::Key(std::string_view k) {
  Separator();
  Escaped(k);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separator();
  Escaped(s);
}

void JsonWriter::Int(int64_t v) {
  Separator();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  Separator();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  Separator();
  out_ += FormatGoFloat(v);
}

void JsonWriter::Bool(bool v) {
  Separator();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  Separator();
  out_ += "null";
}

// The text goes in as it is, so it must be one complete JSON value.
void JsonWriter::Raw(std::string_view json) {
  Separator();
  out_.append(json);
}

void JsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_: Double(v.get_double()); break;
    case boost::json::kind::string: String(v.get_string()); break;
    case boost::json::kind::array: Value(v.get_array()); break;
    case boost::json::kind::object: Value(v.get_object()); break;
  }
}

void JsonWriter::Value(const boost::json::array& a) {
  BeginArray();
  for (const auto& e : a) Value(e);
  EndArray();
}

void JsonWriter::Value(const boost::json::object& obj) {
  BeginObject();
  // HTTP mode orders keys by their bytes, sorting pointers so that no value is copied. Otherwise
  // the object's own order stands.
  if (mode_ == JsonMode::kHttp && obj.size() > 1) {
    std::vector<const boost::json::key_value_pair*> sorted;
    sorted.reserve(obj.size());
    for (const auto& kv : obj) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    for (auto* kv : sorted) {
      Key(kv->key());
      Value(kv->value());
    }
  } else {
    for (const auto& kv : obj) {
      Key(kv.key());
      Value(kv.value());
    }
  }
  EndObject();
}

void JsonWriter::Escaped(std::string_view s) {
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
        !(mode_ == JsonMode::kHttp && (c == '<' || c == '>' || c == '&'))) {
      // Copy the run of plain characters in one go.
      size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' ||
            (mode_ == JsonMode::kHttp && (d == '<' || d == '>' || d == '&')))
          break;
        ++j;
      }
      out_.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          out_ += "\\u00";
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    // Length 0 marks an invalid sequence. Only one byte is replaced before scanning resumes, so
    // each further invalid byte gets its own U+FFFD.
    if (n == 0) {
      out_ += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON strings but end a line in older JavaScript, so they are
    // escaped in every mode.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.data() + i, n);
    }
    i += n;
  }
  out_.push_back('"');
}

std::string EncodeJson(const boost::json::value& v, JsonMode mode) {
  JsonWriter w(mode);
  w.Value(v);
  return w.Take();
}

bool ParseJson(std::string_view text, boost::json::value& out, std::string* error) {
  boost::json::parse_options opts;
  // Boost's default limit is 32 levels, which would refuse more deeply nested documents.
  opts.max_depth = 10000;
  boost::system::error_code ec;
  out = boost::json::parse(text, ec, {}, opts);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  return true;
}

}  // namespace halcyra
