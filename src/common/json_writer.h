// JsonWriter: the one JSON encoder of the process, in two modes.
//
//   kHttp:    HTTP reply bodies. Map keys (boost::json::object) sorted; '<',
//             '>' and '&' written as \u003c \u003e \u0026.
//   kChannel: application-channel messages. Keys in insertion order; no HTML
//             escaping.
//
// Both modes write numbers as Go does (1, 0.1, 37.5, 1e+21), replace invalid
// UTF-8 with U+FFFD and escape U+2028/U+2029. Records are written field by
// field with the streaming calls (BeginObject/Key/...), so their fields keep
// declared order in both modes. A writer is not thread-safe; use one per reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace halcyra {

enum class JsonMode { kHttp, kChannel };

class JsonWriter {
 public:
  explicit JsonWriter(JsonMode mode = JsonMode::kHttp) : mode_(mode) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes an object key; the next call writes its value.
  void Key(std::string_view k);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A JSON value: objects as maps (sorted in kHttp mode).
  void Value(const boost::json::value& v);
  // The same for an object or an array held on its own (no copy into a value).
  void Value(const boost::json::object& o);
  void Value(const boost::json::array& a);
  // Text that already is valid JSON, inserted as one value.
  void Raw(std::string_view json);

  // Shorthands for `Key(k)` followed by the value.
  void Field(std::string_view k, std::string_view v) { Key(k); String(v); }
  void Field(std::string_view k, const char* v) { Key(k); String(v); }
  void Field(std::string_view k, int64_t v) { Key(k); Int(v); }
  void Field(std::string_view k, int v) { Key(k); Int(v); }
  void Field(std::string_view k, double v) { Key(k); Double(v); }
  void Field(std::string_view k, bool v) { Key(k); Bool(v); }
  void Field(std::string_view k, const boost::json::value& v) { Key(k); Value(v); }
  void Field(std::string_view k, const boost::json::object& o) { Key(k); Value(o); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separator();
  void Escaped(std::string_view s);

  JsonMode mode_;
  std::string out_;
  // Per nesting level: whether the next element needs a comma.
  std::string needs_comma_;  // used as a stack of '0'/'1'
  bool after_key_ = false;
};

// Encodes a value in one call.
std::string EncodeJson(const boost::json::value& v, JsonMode mode = JsonMode::kHttp);
// Go's formatting of a float64 in JSON: shortest text that reads back the
// same, plain decimal for 1e-6 <= |v| < 1e21, else exponent form ("1e+21",
// "1e-7"). NaN and infinities, which JSON cannot hold, are written as null.
std::string FormatGoFloat(double v);

// Parses JSON with a nesting limit far above Boost's default (CRD schemas are
// deep). Returns false and sets `error` on failure.
bool ParseJson(std::string_view text, boost::json::value& out, std::string* error = nullptr);

}  // namespace halcyra
