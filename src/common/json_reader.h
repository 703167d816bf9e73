// Typed reading of JSON objects in the manner of Go's encoding/json decoding
// into a struct: keys match exactly, absent keys and nulls leave the target
// as it is, and a value of another JSON type fails with
//   "json: cannot unmarshal <kind> into <into> <where>.<key> of type <type>"
// whose words the reader's Style gives (the resource API's request records
// and the kubeconfig decoder each name their types in their own way).
//
// Pure functions and values; a reader is thread-compatible and refers to the
// object it reads (REQUIRES: the object outlives it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"

namespace halcyra {

// The JSON kind of `v` as Go's decoder names it in type errors: "null",
// "bool", "number", "string", "array" or "object".
std::string_view JsonKindName(const boost::json::value& v);

// The unsigned integer of a JSON value for a field of type uint64 (false for
// anything else: a negative number, a fraction, a text ...).
bool JsonToUint(const boost::json::value& v, uint64_t& out);
// The same for a signed 64-bit field.
bool JsonToInt(const boost::json::value& v, int64_t& out);

class JsonFieldReader {
 public:
  struct Style {
    // The words before the field's path: "field" or "Go struct field".
    std::string_view into;
    // A number is named with its text ("number -1") rather than as "number".
    bool number_text = false;
    // A null element of a list of texts reads as "" rather than failing.
    bool null_text_items = false;
  };

  // Reads the fields of `object`; `where` names it in failures.
  JsonFieldReader(const boost::json::object& object, std::string where, Style style)
      : object_(object), where_(std::move(where)), style_(style) {}

  Status String(std::string_view key, std::string& out) const;
  Status Bool(std::string_view key, bool& out) const;
  Status Int(std::string_view key, int64_t& out) const;
  Status Uint(std::string_view key, uint64_t& out) const;
  // Standard Base64 text, decoded (Go's []byte).
  Status Bytes(std::string_view key, std::string& out) const;
  // A list of texts; replaces `out` when the key is present.
  Status StringList(std::string_view key, std::vector<std::string>& out) const;

  // The key's value, or null when it is absent or JSON null.
  const boost::json::value* Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  // "<where>.<key>".
  std::string Where(std::string_view key) const;
  // The type failure of `v` found at `where`, in this reader's words.
  std::unexpected<Error> TypeError(const boost::json::value& v, std::string_view where, std::string_view type) const;

  // The kind of `v` as a style names it.
  static std::string KindText(const boost::json::value& v, const Style& style);
  // The type failure of `v` found at `where`, in the words of `style`.
  static std::unexpected<Error> TypeError(const Style& style, const boost::json::value& v, std::string_view where,
                                          std::string_view type);

 private:
  const boost::json::object& object_;
  std::string where_;
  Style style_;
};

}  // namespace halcyra
