// The values a chart template works on, shaped after the Go values that the
// template language sees: nil, bool, int, float64, string, lists and
// string-keyed maps (iterated in key order), and host objects with fields
// and methods (.Release, .Chart, .Files, .Capabilities).
//
// Maps and lists are shared by reference, as Go's maps and slices are:
// `set $d "k" v` changes the map every holder of `$d` sees. Values are not
// thread-safe; one rendering owns its values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace halcyra::helm::tmpl {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
class Object;

// Go's integer types that matter for printing and type names: template
// number literals and Sprig results are `int`; whole numbers read from a
// request (as `--set` reads them) are `int64`.
enum class IntType : uint8_t { kInt, kInt64 };

class Value {
 public:
  enum class Kind : uint8_t { kNil, kBool, kInt, kFloat, kString, kList, kMap, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : data_(int64_t{v}) {}
  Value(int64_t v, IntType type = IntType::kInt) : data_(v), int_type_(type) {}
  Value(double v) : data_(v) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(List l) : data_(std::make_shared<List>(std::move(l))) {}
  Value(Map m) : data_(std::make_shared<Map>(std::move(m))) {}
  Value(std::shared_ptr<List> l) : data_(std::move(l)) {}
  Value(std::shared_ptr<Map> m) : data_(std::move(m)) {}
  Value(std::shared_ptr<const Object> o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_nil() const { return kind() == Kind::kNil; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_object() const { return kind() == Kind::kObject; }

  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const { return std::get<int64_t>(data_); }
  IntType int_type() const { return int_type_; }
  // A map of Helm's own named map type (chartutil.Values, what .Values
  // is): functions that want a plain map refuse it, as Go's do.
  bool is_values_map() const { return is_map() && values_map_; }
  Value& set_values_map() {
    values_map_ = true;
    return *this;
  }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const List& as_list() const { return *std::get<std::shared_ptr<List>>(data_); }
  List& as_list() { return *std::get<std::shared_ptr<List>>(data_); }
  const std::shared_ptr<List>& list_ptr() const { return std::get<std::shared_ptr<List>>(data_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<Map>>(data_); }
  Map& as_map() { return *std::get<std::shared_ptr<Map>>(data_); }
  const std::shared_ptr<Map>& map_ptr() const { return std::get<std::shared_ptr<Map>>(data_); }
  const Object& as_object() const { return *std::get<std::shared_ptr<const Object>>(data_); }
  const std::shared_ptr<const Object>& object_ptr() const {
    return std::get<std::shared_ptr<const Object>>(data_);
  }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>, std::shared_ptr<const Object>>
      data_;
  IntType int_type_ = IntType::kInt;
  bool values_map_ = false;
};

// A host value with named fields and methods, as a Go struct or a Go type
// with methods is to the template language.
class Object {
 public:
  virtual ~Object() = default;
  // Go's type name ("*chart.Metadata"), for error texts and %T.
  virtual std::string TypeName() const = 0;
  // The field or method `name` called with `args` (empty for a field), or
  // nullopt when there is no such field or method. Errors are the method's.
  virtual std::optional<Result<Value>> Invoke(std::string_view name,
                                              std::span<const Value> args) const = 0;
  // The text of %v (a Go Stringer's String(), or Go's struct form).
  virtual std::string Print() const = 0;
  // Whether `name` is a field that takes no arguments (false for methods).
  virtual bool IsField(std::string_view name) const = 0;
  // The same object as a map for functions that walk values (toYaml, deepCopy).
  virtual std::optional<Value> AsValue() const { return std::nullopt; }
};

// Go's truth: false, 0, nil, and empty strings, lists and maps are false.
bool Truth(const Value& v);

// Go's type name of a value ("string", "float64", "[]interface {}",
// "map[string]interface {}", "<nil>").
std::string TypeName(const Value& v);

// A deep copy of lists and maps (objects are shared).
Value DeepCopy(const Value& v);

// JSON in and out, as Go's encoding/json gives and takes these values:
// numbers decode as float64, or with `whole_as_int64` whole numbers as int64.
Value FromJson(const boost::json::value& v, bool whole_as_int64 = false);
boost::json::value ToJson(const Value& v);

}  // namespace halcyra::helm::tmpl
