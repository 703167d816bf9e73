/*
 * Reads typed fields out of a decoded JSON object and words the failures. Each typed read goes
 * through Get, which turns both absent and null into a null pointer; the read then succeeds with
 * its target untouched. Otherwise it checks the JSON type and assigns. Type failures meet in the
 * static TypeError, which joins the value's kind, the path from Where and the style's words.
 */
#include "common/json_reader.h"

#include <limits>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json_writer.h"

namespace halcyra {

std::string_view JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// Boost's parser stores an integer as int64 when it fits and as uint64 only above that, so both
// kinds are accepted: 5 arrives as int64, 9223372036854775808 as uint64. A double is refused even
// when whole, so 1.0 fails. Nothing is written to out on failure.
bool JsonToUint(const boost::json::value& v, uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

bool JsonToInt(const boost::json::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // The range is tested while the value is still unsigned: 9223372036854775808 is one too large
  // and is refused instead of turning negative in the cast.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

std::string JsonFieldReader::KindText(const boost::json::value& v, const Style& style) {
  std::string kind(JsonKindName(v));
  if (style.number_text && v.is_number()) kind += " " + EncodeJson(v);
  return kind;
}

std::unexpected<Error> JsonFieldReader::TypeError(const Style& style, const boost::json::value& v,
                                                  std::string_view where, std::string_view type) {
  return Fail(fmt::format("json: cannot unmarshal {} into {} {} of type {}", KindText(v, style), style.into, where,
                          type),
              ErrorKind::kInvalid);
}

std::unexpected<Error> JsonFieldReader::TypeError(const boost::json::value& v, std::string_view where,
                                                  std::string_view type) const {
  return TypeError(style_, v, where, type);
}

const boost::json::value* JsonFieldReader::Get(std::string_view key) const {
  const auto* v = object_.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::string JsonFieldReader::Where(std::string_view key) const { return fmt::format("{}.{}", where_, key); }

Status JsonFieldReader::String(std::string_view key, std::string& out) const {
  const auto* v = Get(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(*v, Where(key), "string");
  out = std::string(v->get_string());
  return {};
}

Status JsonFieldReader::Bool(std::string_view key, bool& out) const {
  const auto* v = Get(key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return TypeError(*v, Where(key), "bool");
  out = v->get_bool();
  return {};
}

Status JsonFieldReader::Int(std::string_view key, int64_t& out) const {
  const auto* v = Get(key);
  if (v == nullptr) return {};
  if (!JsonToInt(*v, out)) return TypeError(*v, Where(key), "int64");
  return {};
}

Status JsonFieldReader::Uint(std::string_view key, uint64_t& out) const {
  const auto* v = Get(key);
  if (v == nullptr) return {};
  if (!JsonToUint(*v, out)) return TypeError(*v, Where(key), "uint64");
  return {};
}

Status JsonFieldReader::Bytes(std::string_view key, std::string& out) const {
  const auto* v = Get(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(*v, Where(key), "[]uint8");
  auto decoded = DecodeBase64(v->get_string());
  // A decoding failure is passed on with its own message, without the field's path.
  if (!decoded) return Fail(decoded.error());
  out = std::move(*decoded);
  return {};
}

Status JsonFieldReader::StringList(std::string_view key, std::vector<std::string>& out) const {
  const auto* v = Get(key);
  if (v == nullptr) return {};
  if (!v->is_array()) return TypeError(*v, Where(key), "[]string");
  // Items gather in a local list, so a bad element leaves out as it was. An empty array still
  // replaces out with an empty list.
  std::vector<std::string> items;
  for (const auto& item : v->get_array()) {
    if (item.is_string()) {
      items.emplace_back(item.get_string());
    } else if (item.is_null() && style_.null_text_items) {
      items.emplace_back();
    } else {
      // The path names the list without an index, and the type is the element's: a 3 among the
      // texts is reported as a number into a string.
      return TypeError(item, Where(key), "string");
    }
  }
  out = std::move(items);
  return {};
}

}  // namespace halcyra
