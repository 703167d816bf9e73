/*
 * Checks chart values against a JSON schema and returns the mismatches as text, one line per
 * failure. CheckSchema parses the schema, refuses it if UnknownKeyword finds a keyword outside the
 * two sets below, then lets Checker walk schema and values side by side. Check calls itself for
 * properties, items and $ref targets, and each call appends to the same failure vector, so the
 * lines come out in walk order. An empty result string means the values passed, while a failed
 * Result means the schema itself could not be used. The small helpers translate between template
 * values and JSON values and word the messages.
 */
#include "helm/render/schema.h"

#include <cmath>
#include <regex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_writer.h"
#include "helm/template/gofmt.h"

namespace halcyra::helm::render {
namespace {

namespace json = boost::json;
using tmpl::Value;

// Keywords accepted without constraining a value. "definitions" and "$defs" belong here because
// they only hold schemas for a $ref to reach, though UnknownKeyword still looks inside them.
const std::set<std::string, std::less<>>& Annotations() {
  static const std::set<std::string, std::less<>> kSet = {
      "$schema", "$id", "id", "title", "description", "default", "examples", "$comment", "definitions", "$defs",
      "deprecated", "readOnly", "writeOnly"};
  return kSet;
}
// Keywords that Checker acts on. Adding a name here without handling it there would let a schema
// through with that constraint silently ignored.
const std::set<std::string, std::less<>>& Checked() {
  static const std::set<std::string, std::less<>> kSet = {
      "type", "enum", "const", "required", "properties", "additionalProperties", "items", "minimum", "maximum",
      "exclusiveMinimum", "exclusiveMaximum", "multipleOf", "minLength", "maxLength", "pattern", "minItems",
      "maxItems", "uniqueItems", "minProperties", "maxProperties", "$ref"};
  return kSet;
}

// The keyword the check does not know, anywhere in the schema.
std::optional<std::string> UnknownKeyword(const json::value& s, bool is_schema = true) {
  // Boolean schemas and other non-objects carry no keywords, which also ends the recursion.
  if (!s.is_object()) return std::nullopt;
  for (const auto& kv : s.get_object()) {
    std::string_view k = kv.key();
    if (is_schema && !Annotations().contains(k) && !Checked().contains(k)) return std::string(k);
    // The keys of these maps are names chosen by the chart, so only their values are scanned as
    // schemas. In {"properties": {"port": {"type": "integer"}}}, "port" is not looked up as a
    // keyword but "type" is.
    if (k == "properties" || k == "definitions" || k == "$defs") {
      if (kv.value().is_object()) {
        for (const auto& p : kv.value().get_object()) {
          if (auto u = UnknownKeyword(p.value())) return u;
        }
      }
    } else if (k == "additionalProperties" || k == "items") {
      // "items" may list one schema per position. The contents of "enum", "const" and "default"
      // are data, so they are never descended into.
      if (kv.value().is_array()) {
        for (const auto& e : kv.value().get_array()) {
          if (auto u = UnknownKeyword(e)) return u;
        }
      } else if (auto u = UnknownKeyword(kv.value())) {
        return u;
      }
    }
  }
  return std::nullopt;
}

// JSON Pointer escaping for one key, so a slash inside it cannot be read as a path step: "a/b~c"
// becomes "a~1b~0c". Working character by character keeps the added tildes from being escaped
// again.
std::string Escape(std::string_view tok) {
  std::string out;
  for (char c : tok) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

// The validator's quoting: Go's %q with single quotes outside.
std::string Quote(std::string_view s) {
  std::string q = tmpl::GoQuote(s);
  // Relies on GoQuote wrapping its result in a pair of double quotes, which are dropped here.
  std::string inner = q.substr(1, q.size() - 2);
  std::string out = "'";
  for (size_t i = 0; i < inner.size(); ++i) {
    // With single quotes outside, a double quote needs no backslash and a single quote does: say
    // "hi" it's becomes 'say "hi" it\'s'. Other escapes pass through unchanged.
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else if (inner[i] == '\'') {
      out += "\\'";
    } else {
      out.push_back(inner[i]);
    }
  }
  return out + "'";
}

bool IsNumber(const Value& v) { return v.is_int() || v.is_float(); }
double Num(const Value& v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float(); }
double Num(const json::value& v) { return v.to_number<double>(); }
// A float without a fraction counts as an integer, so 3.0 passes and 3.5 does not.
bool IsInteger(const Value& v) { return v.is_int() || (v.is_float() && std::floor(v.as_float()) == v.as_float()); }

std::string JsonType(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil: return "null";
    case Value::Kind::kBool: return "boolean";
    case Value::Kind::kInt: return "integer";
    case Value::Kind::kFloat: return IsInteger(v) ? "integer" : "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kList: return "array";
    default: return "object";
  }
}

// An integer also satisfies "number", but not the reverse: 3 matches both names, 3.5 only
// "number".
bool TypeMatches(const Value& v, std::string_view want) {
  std::string got = JsonType(v);
  if (want == got) return true;
  return want == "number" && got == "integer";
}

// Deep comparison led by the kind of the schema's side. Numbers compare as doubles, so 1 equals
// 1.0, while values of different JSON types never match.
bool Equal(const Value& a, const json::value& b) {
  switch (b.kind()) {
    case json::kind::null: return a.is_nil();
    case json::kind::bool_: return a.kind() == Value::Kind::kBool && a.as_bool() == b.get_bool();
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return IsNumber(a) && Num(a) == Num(b);
    case json::kind::string: return a.is_string() && a.as_string() == b.get_string();
    case json::kind::array: {
      if (!a.is_list() || a.as_list().size() != b.get_array().size()) return false;
      for (size_t i = 0; i < a.as_list().size(); ++i) {
        if (!Equal(a.as_list()[i], b.get_array()[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      // Equal sizes plus every schema key being found in the value prove the key sets are the
      // same, whatever their order.
      if (!a.is_map() || a.as_map().size() != b.get_object().size()) return false;
      for (const auto& kv : b.get_object()) {
        auto it = a.as_map().find(std::string(kv.key()));
        if (it == a.as_map().end() || !Equal(it->second, kv.value())) return false;
      }
      return true;
    }
  }
  return false;
}

// Arrays and objects shrink to a bare word; the const and enum checks pick another message before
// reaching that case. Booleans and null fall through to plain JSON text.
std::string Display(const json::value& v) {
  if (v.is_string()) return Quote(v.get_string());
  if (v.is_array() || v.is_object()) return "value";
  if (v.is_number()) return tmpl::PrintValue(Value(Num(v)));
  return EncodeJson(v);
}

std::string NumText(double d) { return tmpl::PrintValue(Value(d)); }

// "at" is a JSON Pointer into the values, not into the schema, and is empty for the root.
struct Failure {
  std::string at;
  std::string what;
};

// Keeps only a reference to the schema root, needed to resolve $ref, so the parsed schema must
// outlive the checker.
class Checker {
 public:
  explicit Checker(const json::value& root) : root_(root) {}

  // A failed type, const or enum returns at once, since further messages about such a value would
  // be noise. The later keywords add their failure and carry on, so one value can collect several.
  void Check(const json::value& s, const Value& v, const std::string& at, std::vector<Failure>& out, int depth = 0) {
    // A $ref may lead back to itself, so the depth limit is what ends the recursion. Levels beyond
    // it add no failures.
    if (depth > 100) return;
    // The schema true accepts any value and false rejects any, for instance a property declared as
    // "x": false.
    if (s.is_bool()) {
      if (!s.get_bool()) out.push_back({at, "false schema"});
      return;
    }
    if (!s.is_object()) return;
    const json::object& o = s.get_object();
    auto add = [&](std::string what) { out.push_back({at, std::move(what)}); };
    if (const auto* t = o.if_contains("type")) {
      std::vector<std::string> want;
      if (t->is_string()) want.emplace_back(t->get_string());
      if (t->is_array()) {
        for (const auto& e : t->get_array()) {
          if (e.is_string()) want.emplace_back(e.get_string());
        }
      }
      // An empty list means no usable type was given, hence no constraint. With ["string", "null"]
      // and the value 5 the message is "got integer, want string or null".
      bool ok = want.empty();
      for (const auto& w : want) ok = ok || TypeMatches(v, w);
      if (!ok) {
        std::string joined;
        for (const auto& w : want) joined += (joined.empty() ? "" : " or ") + w;
        return add(fmt::format("got {}, want {}", JsonType(v), joined));
      }
    }
    if (const auto* c = o.if_contains("const"); c && !Equal(v, *c)) {
      return add(c->is_array() || c->is_object() ? "'const' failed" : "value must be " + Display(*c));
    }
    if (const auto* e = o.if_contains("enum"); e && e->is_array()) {
      bool ok = false;
      for (const auto& x : e->get_array()) ok = ok || Equal(v, x);
      if (!ok) {
        const auto& arr = e->get_array();
        bool simple = true;
        for (const auto& x : arr) simple = simple && !x.is_array() && !x.is_object();
        // Composite candidates have no short printed form, so a single one among them switches to
        // the generic message.
        if (!simple) return add("'enum' failed");
        if (arr.size() == 1) return add("value must be " + Display(arr[0]));
        std::string list;
        for (const auto& x : arr) list += (list.empty() ? "" : ", ") + Display(x);
        return add("value must be one of " + list);
      }
    }
    if (const auto* r = o.if_contains("$ref"); r && r->is_string()) {
      // Before 2019-09 a $ref stands alone.
      const json::value* target = Resolve(r->get_string());
      if (!target) return add(fmt::format("$ref {} not found", Quote(r->get_string())));
      // The value and its path stay the same, so failures name the place in the values rather than
      // the definition. The depth still grows, which bounds reference cycles.
      Check(*target, v, at, out, depth + 1);
      return;
    }
    if (v.is_map()) {
      const auto& m = v.as_map();
      if (const auto* n = o.if_contains("minProperties"); n && n->is_number() && m.size() < Num(*n)) {
        add(fmt::format("minProperties: got {}, want {}", m.size(), NumText(Num(*n))));
      }
      if (const auto* n = o.if_contains("maxProperties"); n && n->is_number() && m.size() > Num(*n)) {
        add(fmt::format("maxProperties: got {}, want {}", m.size(), NumText(Num(*n))));
      }
      if (const auto* req = o.if_contains("required"); req && req->is_array()) {
        std::vector<std::string> missing;
        for (const auto& e : req->get_array()) {
          // Only absence counts as missing; a key present with a null value meets "required".
          if (e.is_string() && !m.contains(std::string(e.get_string()))) missing.emplace_back(e.get_string());
        }
        if (missing.size() == 1) add("missing property " + Quote(missing[0]));
        if (missing.size() > 1) {
          std::string list;
          for (const auto& x : missing) list += (list.empty() ? "" : ", ") + Quote(x);
          add("missing properties " + list);
        }
      }
      const json::object* props = nullptr;
      if (const auto* p = o.if_contains("properties"); p && p->is_object()) props = &p->get_object();
      // Applies only to keys not named in "properties"; when absent, such keys are accepted. With
      // only "a" declared and false here, a map holding a, b and c gives one message naming 'b'
      // and 'c'.
      const json::value* additional = o.if_contains("additionalProperties");
      std::vector<std::string> extra;
      for (const auto& [k, pv] : m) {
        std::string sub = at + "/" + Escape(k);
        if (props) {
          if (const auto* ps = props->if_contains(k)) {
            Check(*ps, pv, sub, out, depth + 1);
            continue;
          }
        }
        if (additional) {
          if (additional->is_bool()) {
            if (!additional->get_bool()) extra.push_back(k);
          } else {
            Check(*additional, pv, sub, out, depth + 1);
          }
        }
      }
      if (!extra.empty()) {
        std::string list;
        for (const auto& x : extra) list += (list.empty() ? "" : ", ") + Quote(x);
        add(fmt::format("additional properties {} not allowed", list));
      }
    }
    if (v.is_list()) {
      const auto& l = v.as_list();
      if (const auto* n = o.if_contains("minItems"); n && n->is_number() && l.size() < Num(*n)) {
        add(fmt::format("minItems: got {}, want {}", l.size(), NumText(Num(*n))));
      }
      if (const auto* n = o.if_contains("maxItems"); n && n->is_number() && l.size() > Num(*n)) {
        add(fmt::format("maxItems: got {}, want {}", l.size(), NumText(Num(*n))));
      }
      // Stops at the first equal pair: [1, 2, 1, 2] reports only items 0 and 2. The second item is
      // converted because Equal expects JSON on its right side.
      if (const auto* u = o.if_contains("uniqueItems"); u && u->is_bool() && u->get_bool()) {
        for (size_t i = 0; i < l.size(); ++i) {
          bool dup = false;
          for (size_t j = i + 1; j < l.size() && !dup; ++j) {
            if (Equal(l[i], tmpl::ToJson(l[j]))) {
              add(fmt::format("items at {} and {} are equal", i, j));
              dup = true;
            }
          }
          if (dup) break;
        }
      }
      if (const auto* items = o.if_contains("items")) {
        // The array form pairs schemas and items by position and stops at the shorter of the two,
        // so surplus items are accepted.
        if (items->is_array()) {
          for (size_t i = 0; i < l.size() && i < items->get_array().size(); ++i) {
            Check(items->get_array()[i], l[i], at + "/" + std::to_string(i), out, depth + 1);
          }
        } else {
          for (size_t i = 0; i < l.size(); ++i) Check(*items, l[i], at + "/" + std::to_string(i), out, depth + 1);
        }
      }
    }
    if (v.is_string()) {
      const std::string& str = v.as_string();
      size_t runes = 0;
      // Lengths count code points, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so
      // "é" takes two bytes but counts as one.
      for (unsigned char c : str) runes += (c & 0xC0) != 0x80;
      if (const auto* n = o.if_contains("minLength"); n && n->is_number() && runes < Num(*n)) {
        add(fmt::format("minLength: got {}, want {}", runes, NumText(Num(*n))));
      }
      if (const auto* n = o.if_contains("maxLength"); n && n->is_number() && runes > Num(*n)) {
        add(fmt::format("maxLength: got {}, want {}", runes, NumText(Num(*n))));
      }
      if (const auto* p = o.if_contains("pattern"); p && p->is_string()) {
        // The regex constructor throws on bad syntax; catching it turns a bad pattern into a
        // failure at this path. The search is unanchored, so "b" matches "abc".
        try {
          std::regex re(std::string(p->get_string()), std::regex::ECMAScript);
          if (!std::regex_search(str, re)) {
            add(fmt::format("{} does not match pattern {}", Quote(str), Quote(p->get_string())));
          }
        } catch (const std::regex_error&) {
          add(fmt::format("invalid pattern {}", Quote(p->get_string())));
        }
      }
    }
    if (IsNumber(v)) {
      double d = Num(v);
      // "fails" returns true when the value breaks the limit. A limit of 1 lets 1 through under
      // "minimum" but not under "exclusiveMinimum".
      auto bound = [&](const char* key, auto fails) {
        if (const auto* n = o.if_contains(key); n && n->is_number() && fails(d, Num(*n))) {
          add(fmt::format("{}: got {}, want {}", key, NumText(d), NumText(Num(*n))));
        }
      };
      bound("minimum", [](double a, double b) { return a < b; });
      bound("maximum", [](double a, double b) { return a > b; });
      bound("exclusiveMinimum", [](double a, double b) { return a <= b; });
      bound("exclusiveMaximum", [](double a, double b) { return a >= b; });
      // A zero divisor is skipped before dividing. 9 by 3 gives 3 and passes; 10 by 4 gives 2.5
      // and fails.
      if (const auto* n = o.if_contains("multipleOf"); n && n->is_number() && Num(*n) != 0) {
        double q = d / Num(*n);
        if (std::floor(q) != q) add(fmt::format("{} not multipleOf {}", NumText(d), NumText(Num(*n))));
      }
    }
  }

 private:
  // Follows a pointer inside this schema document: "#" is the root, "#/definitions/port" steps
  // through two keys. Returns null for a reference outside the document, an absent key or a step
  // into a non-object.
  const json::value* Resolve(std::string_view ref) {
    if (!ref.starts_with("#")) return nullptr;
    ref.remove_prefix(1);
    const json::value* cur = &root_;
    while (!ref.empty()) {
      if (ref[0] != '/') return nullptr;
      ref.remove_prefix(1);
      size_t slash = ref.find('/');
      std::string tok(ref.substr(0, slash));
      // The remainder keeps its leading slash because the top of the loop demands one; an empty
      // remainder ends the loop.
      ref = slash == std::string_view::npos ? std::string_view() : ref.substr(slash);
      std::string unescaped;
      // Reverses Escape in a single pass, so "a~1b" finds the key "a/b" and "~01" yields "~1"
      // rather than a slash.
      for (size_t i = 0; i < tok.size(); ++i) {
        if (tok[i] == '~' && i + 1 < tok.size()) {
          unescaped.push_back(tok[i + 1] == '1' ? '/' : '~');
          ++i;
        } else {
          unescaped.push_back(tok[i]);
        }
      }
      if (!cur->is_object()) return nullptr;
      cur = cur->get_object().if_contains(unescaped);
      if (!cur) return nullptr;
    }
    return cur;
  }

  const json::value& root_;
};

}  // namespace

Result<std::string> CheckSchema(std::string_view schema_json, const Value& values) {
  json::value schema;
  std::string err;
  if (!ParseJson(schema_json, schema, &err)) return Fail("invalid values.schema.json: " + err);
  // Must come before the check, otherwise a constraint nobody evaluates would look like a pass.
  if (auto unknown = UnknownKeyword(schema)) {
    return Fail(fmt::format("values.schema.json uses the keyword \"{}\", which is not checked here", *unknown));
  }
  std::vector<Failure> failures;
  Checker(schema).Check(schema, values, "", failures);
  std::string out;
  // Gives lines such as "- at '/replicas': got string, want integer"; the root shows as ''.
  for (const auto& f : failures) out += fmt::format("- at {}: {}\n", Quote(f.at), f.what);
  return out;
}

}  // namespace halcyra::helm::render
