#include "api/binding.h"

#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_writer.h"

namespace halcyra::api {
namespace {

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error DecodeError(std::string message) { return Error(std::move(message), ErrorKind::kInvalid); }

}  // namespace

Result<boost::json::value> DecodeJsonBody(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && JsonSpace(body[start])) ++start;
  if (start == body.size()) return Fail(DecodeError("EOF"));

  boost::json::parse_options opts;
  opts.max_depth = 10000;
  boost::json::stream_parser parser({}, opts);
  boost::system::error_code ec;
  const std::string_view rest = body.substr(start);
  size_t used = parser.write_some(rest.data(), rest.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);  // a number at the very end
  if (ec) {
    if (ec == boost::json::error::incomplete || (used >= rest.size() && !parser.done())) {
      return Fail(DecodeError("unexpected EOF"));
    }
    size_t at = std::min(used, rest.size() - 1);
    return Fail(DecodeError(fmt::format("invalid character '{}' at offset {}: {}", rest[at], start + at + 1,
                                        ec.message())));
  }
  return parser.release();
}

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
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

std::string JsonKindText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
    default: return "number " + EncodeJson(v);
  }
}

RecordReader::RecordReader(const boost::json::value& value, std::string record) : record_(std::move(record)) {
  if (value.is_object()) {
    object_ = &value.get_object();
  } else if (!value.is_null()) {
    error_ = DecodeError(
        fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindText(value), record_));
  }
}

const boost::json::value* RecordReader::Field(std::string_view key) {
  if (error_ || !object_) return nullptr;
  const boost::json::value* v = object_->if_contains(key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

void RecordReader::TypeError(std::string_view key, const boost::json::value& v, std::string_view type) {
  error_ = DecodeError(
      fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", JsonKindText(v), record_, key, type));
}

RecordReader& RecordReader::String(std::string_view key, std::string& out) {
  if (const auto* v = Field(key)) {
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else {
      TypeError(key, *v, "string");
    }
  }
  return *this;
}

RecordReader& RecordReader::Uint(std::string_view key, uint64_t& out) {
  if (const auto* v = Field(key)) {
    if (!JsonToUint(*v, out)) TypeError(key, *v, "uint64");
  }
  return *this;
}

RecordReader& RecordReader::Int(std::string_view key, int64_t& out) {
  if (const auto* v = Field(key)) {
    if (!JsonToInt(*v, out)) TypeError(key, *v, "int64");
  }
  return *this;
}

RecordReader& RecordReader::Bool(std::string_view key, bool& out) {
  if (const auto* v = Field(key)) {
    if (v->is_bool()) {
      out = v->get_bool();
    } else {
      TypeError(key, *v, "bool");
    }
  }
  return *this;
}

RecordReader& RecordReader::StringList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (const auto* v = Field(key)) {
    if (!v->is_array()) {
      TypeError(key, *v, "[]string");
      return *this;
    }
    std::vector<std::string> items;
    for (const auto& item : v->get_array()) {
      if (item.is_null()) {
        items.emplace_back();
      } else if (item.is_string()) {
        items.emplace_back(item.get_string());
      } else {
        TypeError(key, item, "string");
        return *this;
      }
    }
    out = std::move(items);
  }
  return *this;
}

Status RecordReader::Done() const {
  if (error_) return Fail(*error_);
  return {};
}

Validator& Validator::Required(std::string_view field, bool ok) {
  if (!ok) {
    failures_.push_back(fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag",
                                    record_, field, field));
  }
  return *this;
}

Status Validator::Done() const {
  if (failures_.empty()) return {};
  std::string text;
  for (const auto& f : failures_) {
    if (!text.empty()) text += "\n";
    text += f;
  }
  return Fail(DecodeError(std::move(text)));
}

}  // namespace halcyra::api
