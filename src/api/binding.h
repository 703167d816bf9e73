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

namespace halcyra::api {

// The first JSON value of `body`.
Result<boost::json::value> DecodeJsonBody(std::string_view body);

// Reads the fields of one request record from a decoded value. The value
// must be an object or null (null: every field stays as it is). Failures
// name the record and the key; the first one is kept and later reads do
// nothing.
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
  const boost::json::value* Field(std::string_view key);
  void TypeError(std::string_view key, const boost::json::value& v, std::string_view type);

  const boost::json::object* object_ = nullptr;
  std::string record_;
  std::optional<Error> error_;
};

// The unsigned integer of a JSON value for a field of type uint64 (false for
// anything else: a negative number, a fraction, a text ...).
bool JsonToUint(const boost::json::value& v, uint64_t& out);
// The same for a signed 64-bit field.
bool JsonToInt(const boost::json::value& v, int64_t& out);
// "string", "number", "bool", "array", "object" or "null": the JSON kind
// of `v` as decoding failures name it ("number -1" for numbers).
std::string JsonKindText(const boost::json::value& v);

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
