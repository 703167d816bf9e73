/*
 * Implements the operations that must look at a template value's kind: truth, type name, deep
 * copy, and conversion from and to Boost.JSON. The copying and converting functions call
 * themselves for the elements of lists and maps, so nesting is handled by recursion. FromJson can
 * tag its integers as int64, and TypeName later reports that tag.
 */
#include "helm/template/value.h"

#include <cmath>

#include <boost/json.hpp>

namespace halcyra::helm::tmpl {

bool Truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil: return false;
    case Value::Kind::kBool: return v.as_bool();
    case Value::Kind::kInt: return v.as_int() != 0;
    // NaN compares unequal to 0, so it counts as true.
    case Value::Kind::kFloat: return v.as_float() != 0;
    case Value::Kind::kString: return !v.as_string().empty();
    case Value::Kind::kList: return !v.as_list().empty();
    case Value::Kind::kMap: return !v.as_map().empty();
    case Value::Kind::kObject: return true;
  }
  return false;
}

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil: return "<nil>";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return v.int_type() == IntType::kInt64 ? "int64" : "int";
    case Value::Kind::kFloat: return "float64";
    case Value::Kind::kString: return "string";
    case Value::Kind::kList: return "[]interface {}";
    case Value::Kind::kMap: return v.is_values_map() ? "chartutil.Values" : "map[string]interface {}";
    case Value::Kind::kObject: return v.as_object().TypeName();
  }
  return "";
}

// Copying a list or map value only shares its contents, so new containers are built here at every
// level. They start as plain List and Map values, so the copy of a values map does not carry that
// mark, and TypeName gives "map[string]interface {}" for it.
Value DeepCopy(const Value& v) {
  if (v.is_list()) {
    List out;
    out.reserve(v.as_list().size());
    for (const Value& e : v.as_list()) out.push_back(DeepCopy(e));
    return Value(std::move(out));
  }
  if (v.is_map()) {
    Map out;
    for (const auto& [k, e] : v.as_map()) out.emplace(k, DeepCopy(e));
    return Value(std::move(out));
  }
  return v;
}

Value FromJson(const boost::json::value& v, bool whole_as_int64) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64:
      if (whole_as_int64) return Value(v.get_int64(), IntType::kInt64);
      // A double holds every whole number only up to 2^53, so 9007199254740993 becomes
      // 9007199254740992 here.
      return Value(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      // Numbers from 2^63 up do not fit an int64, so they become floats even where integers are
      // kept.
      if (whole_as_int64 && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
        return Value(static_cast<int64_t>(v.get_uint64()), IntType::kInt64);
      }
      return Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: {
      double d = v.get_double();
      // A whole number written with an exponent or ".0" still reads as an
      // integer where integers are kept, as Go's json.Number does not; keep
      // it a float so that its text stays the writer's.
      return Value(d);
    }
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      List out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(FromJson(e, whole_as_int64));
      return Value(std::move(out));
    }
    case boost::json::kind::object: {
      Map out;
      for (const auto& kv : v.get_object()) {
        out.insert_or_assign(std::string(kv.key()), FromJson(kv.value(), whole_as_int64));
      }
      return Value(std::move(out));
    }
  }
  return Value();
}

boost::json::value ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil: return nullptr;
    case Value::Kind::kBool: return v.as_bool();
    case Value::Kind::kInt: return v.as_int();
    case Value::Kind::kFloat: return v.as_float();
    case Value::Kind::kString: return boost::json::string(v.as_string());
    case Value::Kind::kList: {
      boost::json::array out;
      for (const Value& e : v.as_list()) out.push_back(ToJson(e));
      return out;
    }
    case Value::Kind::kMap: {
      boost::json::object out;
      // A Boost.JSON object keeps insertion order, so the members come out in the map's key order.
      for (const auto& [k, e] : v.as_map()) out[k] = ToJson(e);
      return out;
    }
    case Value::Kind::kObject: {
      // An object without a value form is written as {}, not as null.
      auto as = v.as_object().AsValue();
      if (as) return ToJson(*as);
      return boost::json::object();
    }
  }
  return nullptr;
}

}  // namespace halcyra::helm::tmpl
