// The builtin functions of Go's template package.
#include <fmt/format.h>

#include "helm/template/exec.h"
#include "helm/template/gofmt.h"

namespace halcyra::helm::tmpl {
namespace {

// The comparison classes used by Eq and Lt. Nil maps to kInvalid, and kinds without a class of
// their own, such as lists, maps and objects, share kOther.
enum class Basic { kInvalid, kBool, kInt, kFloat, kString, kOther };

Basic KindOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil: return Basic::kInvalid;
    case Value::Kind::kBool: return Basic::kBool;
    case Value::Kind::kInt: return Basic::kInt;
    case Value::Kind::kFloat: return Basic::kFloat;
    case Value::Kind::kString: return Basic::kString;
    default: return Basic::kOther;
  }
}

// True when a equals at least one of the others. The loop stops at the first match, so later
// arguments are not type-checked: eq 1 1 "x" is true, but eq 1 "x" 1 throws at "x".
bool Eq(const Value& a, std::span<const Value> others) {
  if (others.empty()) throw FuncError{"missing argument for comparison"};
  Basic k1 = KindOf(a);
  for (const Value& b : others) {
    Basic k2 = KindOf(b);
    bool truth = false;
    if (k1 != k2) {
      // Nil against a value of another class is simply unequal. Two different non-nil classes
      // throw, and that includes int against float, since no numeric conversion is done.
      if (k1 != Basic::kInvalid && k2 != Basic::kInvalid) {
        throw FuncError{fmt::format("incompatible types for comparison: {} and {}", TypeName(a), TypeName(b))};
      }
    } else {
      switch (k1) {
        case Basic::kBool: truth = a.as_bool() == b.as_bool(); break;
        case Basic::kInt: truth = a.as_int() == b.as_int(); break;
        case Basic::kFloat: truth = a.as_float() == b.as_float(); break;
        case Basic::kString: truth = a.as_string() == b.as_string(); break;
        case Basic::kInvalid: truth = true; break;
        case Basic::kOther:
          // kOther covers several kinds, so the exact kinds must be compared as well before the
          // values can be.
          if (a.kind() != b.kind()) {
            throw FuncError{fmt::format("non-comparable types {}: {}, {}: {}", PrintValue(a), TypeName(a),
                                        TypeName(b), PrintValue(b))};
          }
          if (a.is_object()) {
            // Objects are equal only when they are the same instance; their contents are not
            // looked at. Lists and maps throw below, even when compared with themselves.
            truth = a.object_ptr() == b.object_ptr();
          } else {
            throw FuncError{fmt::format("non-comparable type {}: {}", PrintValue(b), TypeName(b))};
          }
      }
    }
    if (truth) return true;
  }
  return false;
}

// Orders two ints, two floats or two strings. Nil, bools and the kOther kinds are refused first,
// so the default case of the switch is not reached.
bool Lt(const Value& a, const Value& b) {
  Basic k1 = KindOf(a), k2 = KindOf(b);
  if (k1 == Basic::kInvalid || k1 == Basic::kOther || k1 == Basic::kBool ||
      k2 == Basic::kInvalid || k2 == Basic::kOther || k2 == Basic::kBool) {
    throw FuncError{"invalid type for comparison"};
  }
  if (k1 != k2) {
    throw FuncError{fmt::format("incompatible types for comparison: {} and {}", TypeName(a), TypeName(b))};
  }
  switch (k1) {
    case Basic::kInt: return a.as_int() < b.as_int();
    case Basic::kFloat: return a.as_float() < b.as_float();
    case Basic::kString: return a.as_string() < b.as_string();
    default: return false;
  }
}

// Checks an index for both index and slice. A value equal to cap is let through because a slice
// may end at the length: with cap 3, 3 passes and 4 throws. Callers that read an element must
// refuse cap themselves.
int64_t IndexArg(const Value& v, size_t cap) {
  if (v.is_nil()) throw FuncError{"cannot index slice/array with nil"};
  if (!v.is_int()) throw FuncError{fmt::format("cannot index slice/array with type {}", TypeName(v))};
  int64_t x = v.as_int();
  if (x < 0 || static_cast<uint64_t>(x) > cap) throw FuncError{fmt::format("index out of range: {}", x)};
  return x;
}

// Escapes byte by byte in a single pass, so the ampersands it writes are not escaped again. All
// the special characters are ASCII, so multi-byte UTF-8 text passes through unchanged. A NUL byte
// becomes the UTF-8 form of U+FFFD.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string JsEscape(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned so that those from 0x80 up do not look negative and fall under
  // the control character test below.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control characters without a short form become four-digit escapes, so byte 0x0B is
        // written as a backslash followed by u000B.
        if (c < 0x20) out += fmt::format("\\u{:04X}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Percent-encodes for a query string, one byte at a time: "a b/é" in UTF-8 becomes "a+b%2F%C3%A9".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// html, js and urlquery print their arguments as fmt.Sprint does, except
// that one string argument is taken as it is.
std::string EvalArgs(std::span<const Value> args) {
  if (args.size() == 1 && args[0].is_string()) return args[0].as_string();
  return Sprint(args);
}

}  // namespace

// Adds the builtins to f, replacing entries that have the same name. The lambdas read a[0] and
// a[1] without checking the size, relying on State::EvalFunction to have compared the argument
// count with the declared parameters before the call.
void AddBuiltins(FuncMap& f) {
  using P = Param;
  auto def = [&](const char* name, std::vector<P> params, std::optional<P> variadic, auto fn) {
    f[name] = FuncDef{std::move(params), variadic, fn};
  };
  // and/or are evaluated by the executor itself.
  def("and", {P::kAny}, P::kAny, [](CallContext&, std::vector<Value>&) { return Value(); });
  // The bodies of and and or do not run during template execution, but their entries are needed:
  // the parser looks names up in this map, and the executor takes the argument count rule from it.
  def("or", {P::kAny}, P::kAny, [](CallContext&, std::vector<Value>&) { return Value(); });
  def("not", {P::kAny}, std::nullopt, [](CallContext&, std::vector<Value>& a) { return Value(!Truth(a[0])); });
  def("len", {P::kAny}, std::nullopt, [](CallContext&, std::vector<Value>& a) {
    const Value& v = a[0];
    switch (v.kind()) {
      // Counts bytes, not characters, so "é" in UTF-8 has length 2.
      case Value::Kind::kString: return Value(static_cast<int64_t>(v.as_string().size()));
      case Value::Kind::kList: return Value(static_cast<int64_t>(v.as_list().size()));
      case Value::Kind::kMap: return Value(static_cast<int64_t>(v.as_map().size()));
      case Value::Kind::kNil: throw FuncError{"reflect: call of reflect.Value.Type on zero Value"};
      default: throw FuncError{fmt::format("len of type {}", TypeName(v))};
    }
  });
  // Applies the keys from left to right, each to the result of the one before: index x 1 "a" takes
  // element 1 of x and then its key "a". Without keys the item itself is returned.
  def("index", {P::kAny}, P::kAny, [](CallContext&, std::vector<Value>& a) {
    Value item = a[0];
    if (item.is_nil()) throw FuncError{"index of untyped nil"};
    for (size_t i = 1; i < a.size(); ++i) {
      const Value& key = a[i];
      if (item.is_list()) {
        int64_t x = IndexArg(key, item.as_list().size());
        if (static_cast<size_t>(x) == item.as_list().size()) throw FuncError{fmt::format("index out of range: {}", x)};
        // The element is copied out before item is overwritten, because item may be what keeps the
        // list alive.
        Value next = item.as_list()[x];
        item = next;
      } else if (item.is_string()) {
        int64_t x = IndexArg(key, item.as_string().size());
        if (static_cast<size_t>(x) == item.as_string().size()) throw FuncError{fmt::format("index out of range: {}", x)};
        // Indexing a string gives the byte as an int from 0 to 255; the unsigned cast keeps bytes
        // from 0x80 up positive.
        item = Value(static_cast<int64_t>(static_cast<unsigned char>(item.as_string()[x])));
      } else if (item.is_map()) {
        if (key.is_nil()) {
          item = Value();
          continue;
        }
        if (!key.is_string()) throw FuncError{fmt::format("value has type {}; should be string", TypeName(key))};
        auto it = item.as_map().find(key.as_string());
        // A missing key gives nil without an error. Only a further key applied to that nil throws.
        Value next = it == item.as_map().end() ? Value() : it->second;
        item = next;
      } else if (item.is_nil()) {
        throw FuncError{"index of nil pointer"};
      } else {
        throw FuncError{fmt::format("can't index item of type {}", TypeName(item))};
      }
    }
    return item;
  });
  def("slice", {P::kAny}, P::kAny, [](CallContext&, std::vector<Value>& a) {
    const Value& item = a[0];
    if (item.is_nil()) throw FuncError{"slice of untyped nil"};
    if (a.size() > 4) throw FuncError{fmt::format("too many slice indexes: {}", a.size() - 1)};
    size_t cap = 0;
    if (item.is_string()) {
      if (a.size() == 4) throw FuncError{"cannot 3-index slice a string"};
      cap = item.as_string().size();
    } else if (item.is_list()) {
      cap = item.as_list().size();
    } else {
      throw FuncError{fmt::format("can't slice item of type {}", TypeName(item))};
    }
    // Start, end and capacity default to 0, length and length, and the given arguments overwrite
    // them in order. For slice "abcdef" 1 3 this holds 1, 3, 6 and the result is "bc".
    int64_t idx[3] = {0, static_cast<int64_t>(cap), static_cast<int64_t>(cap)};
    for (size_t i = 1; i < a.size(); ++i) idx[i - 1] = IndexArg(a[i], cap);
    if (idx[0] > idx[1]) throw FuncError{fmt::format("invalid slice index: {} > {}", idx[0], idx[1])};
    // The third index is only checked against the end; it does not change which elements are
    // returned.
    if (a.size() == 4 && idx[1] > idx[2]) throw FuncError{fmt::format("invalid slice index: {} > {}", idx[1], idx[2])};
    if (item.is_string()) return Value(item.as_string().substr(idx[0], idx[1] - idx[0]));
    // The elements are copied into a new list, so the result does not share its storage with the
    // source list.
    List out(item.as_list().begin() + idx[0], item.as_list().begin() + idx[1]);
    return Value(std::move(out));
  });
  def("print", {}, P::kAny, [](CallContext&, std::vector<Value>& a) { return Value(Sprint(a)); });
  def("println", {}, P::kAny, [](CallContext&, std::vector<Value>& a) { return Value(Sprintln(a)); });
  def("printf", {P::kString}, P::kAny, [](CallContext&, std::vector<Value>& a) {
    return Value(Sprintf(a[0].as_string(), std::span<const Value>(a).subspan(1)));
  });
  def("eq", {P::kAny}, P::kAny, [](CallContext&, std::vector<Value>& a) {
    return Value(Eq(a[0], std::span<const Value>(a).subspan(1)));
  });
  // Takes exactly two arguments, so the negation applies to a single comparison.
  def("ne", {P::kAny, P::kAny}, std::nullopt, [](CallContext&, std::vector<Value>& a) {
    return Value(!Eq(a[0], std::span<const Value>(a).subspan(1)));
  });
  def("lt", {P::kAny, P::kAny}, std::nullopt, [](CallContext&, std::vector<Value>& a) { return Value(Lt(a[0], a[1])); });
  def("le", {P::kAny, P::kAny}, std::nullopt, [](CallContext&, std::vector<Value>& a) {
    // Lt runs first and throws for bools, nil and the kOther kinds, so Eq is reached only with two
    // ints, two floats or two strings.
    return Value(Lt(a[0], a[1]) || Eq(a[0], std::span<const Value>(a).subspan(1)));
  });
  def("gt", {P::kAny, P::kAny}, std::nullopt, [](CallContext&, std::vector<Value>& a) {
    return Value(!(Lt(a[0], a[1]) || Eq(a[0], std::span<const Value>(a).subspan(1))));
  });
  def("ge", {P::kAny, P::kAny}, std::nullopt, [](CallContext&, std::vector<Value>& a) { return Value(!Lt(a[0], a[1])); });
  def("html", {}, P::kAny, [](CallContext&, std::vector<Value>& a) { return Value(HtmlEscape(EvalArgs(a))); });
  def("js", {}, P::kAny, [](CallContext&, std::vector<Value>& a) { return Value(JsEscape(EvalArgs(a))); });
  def("urlquery", {}, P::kAny, [](CallContext&, std::vector<Value>& a) { return Value(QueryEscape(EvalArgs(a))); });
  // Both paths throw, so the explicit return type is needed: without it the lambda would be
  // deduced to return void.
  def("call", {P::kAny}, P::kAny, [](CallContext&, std::vector<Value>& a) -> Value {
    if (a[0].is_nil()) throw FuncError{"call of nil"};
    throw FuncError{fmt::format("non-function {} of type {}", PrintValue(a[0]), TypeName(a[0]))};
  });
}

}  // namespace halcyra::helm::tmpl
