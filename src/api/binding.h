// Request bodies of the resource routes: one JSON value read from the start
// of the body, decoded into a route's request record, then the record's
// required fields validated.
//
// Decoding: keys the record lacks are ignored; keys match exactly; a null
// leaves the field at its zero value; an empty body fails with "EOF"; a
// value of the wrong JSON type fails ("json: cannot unmarshal ..."). What
// follows the first JSON value is not read. Validation: a required text must
// be non-empty, a required number non-zero, a required list present (an
// empty one passes). Each route says in which form it answers a failure.
//
// Pure functions and values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/json_reader.h"

namespace halcyra::api {

// The first JSON value of `body`.
Result<boost::json::value> DecodeJsonBody(std::string_view body);

// Reads the fields of one request record from a decoded value (with the
// shared JsonFieldReader). The value must be an object or null (null: every
// field stays as it is). Failures name the record and the key ("field
// Record.key", numbers with their text); the first one is kept and later
// reads do nothing.
class RecordReader {
 public:
  // REQUIRES: `value` outlives the reader.
  RecordReader(const boost::json::value& value, std::string record);

  RecordReader& String(std::string_view key, std::string& out);
  RecordReader& Uint(std::string_view key, uint64_t& out);
  RecordReader& Int(std::string_view key, int64_t& out);
  RecordReader& Bool(std::string_view key, bool& out);
  // A list of texts; null leaves `out` absent.
  RecordReader& StringList(std::string_view key, std::optional<std::vector<std::string>>& out);

  // The first failure, or success.
  Status Done() const;

 private:
  // Runs `read` on the object's reader unless a failure is kept already.
  template <typename Read>
  RecordReader& Apply(Read&& read) {
    if (error_ || !fields_) return *this;
    if (auto st = read(*fields_); !st) error_ = st.error();
    return *this;
  }

  std::optional<JsonFieldReader> fields_;
  std::optional<Error> error_;
};

// How request records name JSON types in decoding failures.
inline constexpr JsonFieldReader::Style kRecordStyle{.into = "field", .number_text = true, .null_text_items = true};

// "string", "number -1", "bool", "array", "object" or "null": the JSON kind
// of `v` as request decoding failures name it.
std::string JsonKindText(const boost::json::value& v);

// The list under `key` of a request record `record` decoded from `body`,
// each item (a record `item_record`) read by read(RecordReader&, T&); a
// missing or null list is empty.
template <typename T, typename Read>
Result<std::vector<T>> DecodeRecordList(std::string_view body, const std::string& record, std::string_view key,
                                        const std::string& item_record, Read&& read) {
  auto v = DecodeJsonBody(body);
  if (!v) return Fail(v.error());
  if (auto st = RecordReader(*v, record).Done(); !st) return Fail(st.error());
  std::vector<T> items;
  const boost::json::value* list = v->is_object() ? v->as_object().if_contains(key) : nullptr;
  if (!list || list->is_null()) return items;
  if (!list->is_array()) {
    return Fail(Error("json: cannot unmarshal " + JsonKindText(*list) + " into field " + record + "." +
                          std::string(key) + " of type []" + item_record,
                      ErrorKind::kInvalid));
  }
  for (const boost::json::value& item : list->as_array()) {
    T t;
    RecordReader reader(item, item_record);
    read(reader, t);
    if (auto st = reader.Done(); !st) return Fail(st.error());
    items.push_back(std::move(t));
  }
  return items;
}

// Collects the failed required fields of one record into one error.
class Validator {
 public:
  explicit Validator(std::string record) : record_(std::move(record)) {}
  // Marks `field` (the record's field name) failed unless `ok`.
  Validator& Required(std::string_view field, bool ok);
  // Every failure, one line each, or success.
  Status Done() const;

 private:
  std::string record_;
  std::vector<std::string> failures_;
};

}  // namespace halcyra::api
