/*
 * Turns a request body into checked fields in three steps: the first JSON value is parsed, a
 * chained reader copies its fields out, and a validator gathers missing ones. The reader stops at
 * its first failure, while the validator collects all of its own; both report only from Done, so a
 * chain that never calls it loses its errors.
 */
#include "api/binding.h"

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
  // Far above the library's default of 32, so deeply nested bodies still parse.
  opts.max_depth = 10000;
  boost::json::stream_parser parser({}, opts);
  boost::system::error_code ec;
  const std::string_view rest = body.substr(start);
  size_t used = parser.write_some(rest.data(), rest.size(), ec);
  // For the body 12 the parser cannot know that no digit follows, so it is not done until finish
  // says the input has ended.
  if (!ec && !parser.done()) parser.finish(ec);  // a number at the very end
  if (ec) {
    if (ec == boost::json::error::incomplete || (used >= rest.size() && !parser.done())) {
      return Fail(DecodeError("unexpected EOF"));
    }
    // Clamped so that rest[at] stays in range. The reported offset counts from 1 in the whole
    // body: with two leading blanks and at 0, it is 3.
    size_t at = std::min(used, rest.size() - 1);
    return Fail(DecodeError(fmt::format("invalid character '{}' at offset {}: {}", rest[at], start + at + 1,
                                        ec.message())));
  }
  return parser.release();
}

std::string JsonKindText(const boost::json::value& v) { return JsonFieldReader::KindText(v, kRecordStyle); }

RecordReader::RecordReader(const boost::json::value& value, std::string record) {
  if (value.is_object()) {
    fields_.emplace(value.get_object(), std::move(record), kRecordStyle);
  } else if (!value.is_null()) {
    error_ = DecodeError(fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindText(value), record));
  }
}

RecordReader& RecordReader::String(std::string_view key, std::string& out) {
  return Apply([&](const JsonFieldReader& r) { return r.String(key, out); });
}

RecordReader& RecordReader::Uint(std::string_view key, uint64_t& out) {
  return Apply([&](const JsonFieldReader& r) { return r.Uint(key, out); });
}

RecordReader& RecordReader::Int(std::string_view key, int64_t& out) {
  return Apply([&](const JsonFieldReader& r) { return r.Int(key, out); });
}

RecordReader& RecordReader::Bool(std::string_view key, bool& out) {
  return Apply([&](const JsonFieldReader& r) { return r.Bool(key, out); });
}

RecordReader& RecordReader::StringList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  return Apply([&](const JsonFieldReader& r) -> Status {
    if (!r.Has(key)) return {};
    std::vector<std::string> items;
    if (auto st = r.StringList(key, items); !st) return st;
    // Set only after the whole list has been read, so a bad item leaves out untouched, and an
    // empty list is present, not absent.
    out = std::move(items);
    return {};
  });
}

Status RecordReader::Done() const {
  if (error_) return Fail(*error_);
  return {};
}

// Failures add up in call order; for record R and field Name the text starts with Key: 'R.Name'.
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
