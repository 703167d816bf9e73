/*
 * Parses Kubernetes label and field selector strings into lists of requirements and tests JSON
 * objects against them. A small lexer walks label selector text from left to right, while field
 * selector text is first split at commas and each piece is then cut at its operator. Both parsers
 * stop at the first error, write it through the error pointer if there is one and return nullopt.
 * Both matchers AND their terms, so a selector parsed from empty text has no terms and accepts any
 * object.
 */
#include "selectors.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace halcyra::fake {

namespace json = boost::json;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// A cursor over text it does not own, so the caller's string must outlive it. pos never passes
// s.size(), which keeps the substr calls below in range.
struct Lexer {
  std::string_view s;
  size_t pos = 0;
  void Skip() {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
  }
  bool AtEnd() {
    Skip();
    return pos >= s.size();
  }
  // A key or value: everything up to a delimiter.
  std::string Word() {
    Skip();
    size_t start = pos;
    while (pos < s.size()) {
      char c = s[pos];
      if (IsSpace(c) || c == ',' || c == '=' || c == '!' || c == '(' || c == ')' || c == '<' || c == '>') break;
      ++pos;
    }
    // The word is empty, with pos on the delimiter or the end, when no word character follows the
    // blanks. The callers decide whether an empty word is acceptable.
    return std::string(s.substr(start, pos - start));
  }
  // Blanks are consumed even when the token does not match, so after a failed Eat pos rests on the
  // next significant character, which the error messages quote.
  bool Eat(std::string_view tok) {
    Skip();
    if (s.substr(pos, tok.size()) == tok) {
      pos += tok.size();
      return true;
    }
    return false;
  }
};

// The empty string passes, which lets a selector such as "env=" ask for an empty value. Other
// values need a letter or digit at both ends.
bool ValidLabelValue(std::string_view v) {
  if (v.size() > 63) return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return v.empty() || (std::isalnum(static_cast<unsigned char>(v.front())) &&
                       std::isalnum(static_cast<unsigned char>(v.back())));
}

// The index of the first slash equals the length of the prefix, so 1 to 253 passes. The rest must
// be a valid, nonempty label value, and as that alphabet has no slash, "a/b/c" is refused.
bool ValidLabelKey(std::string_view k) {
  if (k.empty()) return false;
  auto slash = k.find('/');
  std::string_view name = slash == std::string_view::npos ? k : k.substr(slash + 1);
  if (slash != std::string_view::npos && (slash == 0 || slash > 253)) return false;
  return !name.empty() && ValidLabelValue(name);
}

}  // namespace

std::optional<LabelSelector> LabelSelector::Parse(std::string_view text, std::string* error) {
  LabelSelector sel;
  Lexer lx{text};
  if (lx.AtEnd()) return sel;
  auto fail = [&](std::string msg) -> std::optional<LabelSelector> {
    if (error) *error = std::move(msg);
    return std::nullopt;
  };
  while (true) {
    Requirement req;
    // This takes the "!" of "!env". The one in "env!=prod" comes after the key, where Word stops
    // at it, and is read with the operators below.
    bool negated_exists = lx.Eat("!");
    req.key = lx.Word();
    if (!ValidLabelKey(req.key)) {
      return fail(fmt::format("unable to parse requirement: <nil>: Invalid value: \"{}\": name part must consist of "
                              "alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
                              "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
                              "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')",
                              req.key));
    }
    // Longer operators are tried before their prefixes: with "=" first, "env==prod" would leave
    // "=prod" behind and be refused as a value that starts with an operator.
    if (negated_exists) {
      req.op = Op::kNotExists;
    } else if (lx.Eat("==") || lx.Eat("=")) {
      req.op = Op::kEq;
    } else if (lx.Eat("!=")) {
      req.op = Op::kNotEq;
    } else if (lx.Eat(">")) {
      req.op = Op::kGt;
    } else if (lx.Eat("<")) {
      req.op = Op::kLt;
    } else {
      lx.Skip();
      // The next word may turn out not to be an operator. The position is kept so that it can be
      // handed back.
      size_t save = lx.pos;
      std::string word = lx.Word();
      if (word == "in" || word == "notin") {
        req.op = word == "in" ? Op::kIn : Op::kNotIn;
        if (!lx.Eat("(")) {
          // The whole next token, as the server's lexer reads it.
          size_t at = lx.pos;
          std::string token = lx.Word();
          // Word gives nothing when a delimiter comes next, so that single character is quoted
          // instead. "env in prod" reports 'prod' and "env in =x" reports '='.
          if (token.empty()) token = std::string(lx.s.substr(at, 1));
          return fail(fmt::format("unable to parse requirement: found '{}' expected: '('", token));
        }
        while (true) {
          // Empty values are kept: "env in ()" yields one empty value, and "env in (a,)" yields
          // "a" and "".
          std::string v = lx.Word();
          if (!ValidLabelValue(v)) return fail(fmt::format("invalid label value: \"{}\"", v));
          req.values.push_back(v);
          if (lx.Eat(",")) continue;
          if (lx.Eat(")")) break;
          return fail("found '', expected: ',', ')'");
        }
      } else {
        // A bare key is an existence test. For "env prod" the rewind puts pos back on "prod", so
        // the separator check at the end of the loop rejects it.
        lx.pos = save;
        req.op = Op::kExists;
      }
    }
    if (req.op == Op::kEq || req.op == Op::kNotEq || req.op == Op::kGt || req.op == Op::kLt) {
      lx.Skip();
      // A comma is not in this set, so "env=,tier=web" reads as an empty value for env followed by
      // a second requirement.
      if (lx.pos < lx.s.size() && std::string_view("=!()<>").find(lx.s[lx.pos]) != std::string_view::npos) {
        return fail(fmt::format("unable to parse requirement: found '{}', expected: identifier", lx.s.substr(lx.pos, 1)));
      }
      std::string v = lx.Word();
      if (!ValidLabelValue(v)) return fail(fmt::format("invalid label value: \"{}\"", v));
      // Digits alone pass here, so the bound is a non-negative integer written without a sign.
      if ((req.op == Op::kGt || req.op == Op::kLt) &&
          (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))) {
        return fail(fmt::format("unable to parse requirement: values[0]: Invalid value: \"{}\": for 'Gt', 'Lt' "
                                "operators, the value must be an integer",
                                v));
      }
      req.values.push_back(v);
    }
    sel.reqs_.push_back(std::move(req));
    if (lx.AtEnd()) break;
    // After a comma the loop needs another key, so a trailing comma as in "env=prod," fails the
    // key check rather than ending the selector.
    if (!lx.Eat(",")) return fail(fmt::format("found '{}', expected: ',' or 'end of string'", lx.s.substr(lx.pos, 1)));
  }
  return sel;
}

bool LabelSelector::Matches(const json::object& labels) const {
  for (const auto& r : reqs_) {
    const json::value* v = labels.if_contains(r.key);
    // A label whose value is not a string counts as present with an empty value.
    std::string value = v && v->is_string() ? std::string(v->as_string()) : std::string();
    bool has = v != nullptr;
    switch (r.op) {
      case Op::kEq:
        if (!has || value != r.values[0]) return false;
        break;
      // The negative operators accept an object without the key: "env!=prod" and "env notin
      // (prod)" both match an unlabelled object.
      case Op::kNotEq:
        if (has && value == r.values[0]) return false;
        break;
      case Op::kIn:
        if (!has || std::find(r.values.begin(), r.values.end(), value) == r.values.end()) return false;
        break;
      case Op::kNotIn:
        if (has && std::find(r.values.begin(), r.values.end(), value) != r.values.end()) return false;
        break;
      case Op::kExists:
        if (!has) return false;
        break;
      case Op::kNotExists:
        if (has) return false;
        break;
      case Op::kGt:
      case Op::kLt: {
        if (!has) return false;
        char* end = nullptr;
        // end must reach the terminator, so a label of "12a" does not match any bound. The
        // comparison is strict: "cpu>4" accepts 5 but not 4.
        long long n = std::strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0') return false;
        long long want = std::stoll(r.values[0]);
        if (r.op == Op::kGt ? !(n > want) : !(n < want)) return false;
        break;
      }
    }
  }
  return true;
}

namespace {

// Fields each kind accepts beyond metadata.name and metadata.namespace, as
// the API server's field label conversions list them.
const std::vector<std::string>* SupportedFields(std::string_view kind) {
  // The transparent comparator allows lookup by string_view without building a string. The table
  // is static, so the returned pointer stays valid; nullptr means that the kind has no fields
  // beyond the two metadata ones.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kFields = {
      {"Pod",
       {"spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName", "spec.hostNetwork",
        "status.phase", "status.podIP", "status.podIPs", "status.nominatedNodeName"}},
      {"Event",
       {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name", "involvedObject.uid",
        "involvedObject.apiVersion", "involvedObject.resourceVersion", "involvedObject.fieldPath", "reason",
        "reportingComponent", "source", "type"}},
      {"Secret", {"type"}},
      {"Namespace", {"status.phase"}},
      {"Node", {"spec.unschedulable"}},
      {"ReplicaSet", {"status.replicas"}},
      {"ReplicationController", {"status.replicas"}},
      {"Job", {"status.successful"}},
      {"CertificateSigningRequest", {"spec.signerName"}},
  };
  auto it = kFields.find(kind);
  return it == kFields.end() ? nullptr : &it->second;
}

// A backslash makes the next character literal, so "a\,b" becomes "a,b". A lone backslash at the
// end is kept.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<FieldSelector> FieldSelector::Parse(std::string_view text, std::string_view kind, bool custom,
                                                  std::string* error) {
  FieldSelector sel;
  auto fail = [&](std::string msg) -> std::optional<FieldSelector> {
    if (error) *error = std::move(msg);
    return std::nullopt;
  };
  // Split on unescaped commas.
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // The backslash stays in the part, because the operator search below must still see which
      // characters are escaped.
      cur.push_back(text[i]);
      cur.push_back(text[++i]);
    } else if (text[i] == ',') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(text[i]);
    }
  }
  parts.push_back(cur);
  for (auto& part : parts) {
    if (part.empty()) continue;
    Term t;
    // Find the first unescaped operator.
    size_t op = std::string::npos, oplen = 0;
    // The leftmost unescaped operator splits the part, so "status.phase!=Running" gives field
    // "status.phase", value "Running" and negate. At each position "==" is tested before "=", or
    // the second "=" would end up in the value.
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '\\') {
        ++i;
        continue;
      }
      if (part.compare(i, 2, "!=") == 0) {
        op = i; oplen = 2; t.negate = true;
        break;
      }
      if (part.compare(i, 2, "==") == 0) {
        op = i; oplen = 2; t.negate = false;
        break;
      }
      if (part[i] == '=') {
        op = i; oplen = 1; t.negate = false;
        break;
      }
    }
    if (op == std::string::npos) return fail(fmt::format("invalid selector: '{}'; can't understand '{}'", text, part));
    t.field = part.substr(0, op);
    t.value = Unescape(std::string_view(part).substr(op + oplen));
    // Pods accept spec.host as another name for spec.nodeName. Renaming it here lets both the
    // support check and FieldValue work with one name.
    if (t.field == "spec.host" && kind == "Pod") t.field = "spec.nodeName";
    if (t.field != "metadata.name" && t.field != "metadata.namespace") {
      // Custom resources accept the two metadata fields and nothing else, so the table is not
      // consulted for them. The two messages below differ by whether the kind has a table entry or
      // is custom.
      const auto* supported = custom ? nullptr : SupportedFields(kind);
      bool ok = supported && std::find(supported->begin(), supported->end(), t.field) != supported->end();
      if (!ok) {
        if (supported || custom) return fail(fmt::format("field label not supported: {}", t.field));
        return fail(fmt::format("\"{}\" is not a known field selector: only \"metadata.name\", \"metadata.namespace\"",
                                t.field));
      }
    }
    sel.terms_.push_back(std::move(t));
  }
  return sel;
}

// Walks the dotted path and renders the scalar at its end as text. An absent field gives "", so
// "spec.nodeName=" finds pods without a node. Null, arrays, objects and floating-point numbers
// also give "".
std::string FieldValue(const json::object& obj, std::string_view field) {
  if (field == "source") field = "source.component";
  if (field == "status.podIPs") field = "status.podIP";
  const json::value* cur = nullptr;
  const json::object* o = &obj;
  size_t start = 0;
  while (true) {
    size_t dot = field.find('.', start);
    std::string_view part = field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    cur = o->if_contains(part);
    if (!cur) return "";
    if (dot == std::string_view::npos) break;
    if (!cur->is_object()) return "";
    o = &cur->as_object();
    start = dot + 1;
  }
  if (cur->is_string()) return std::string(cur->as_string());
  if (cur->is_bool()) return cur->as_bool() ? "true" : "false";
  if (cur->is_int64()) return std::to_string(cur->as_int64());
  if (cur->is_uint64()) return std::to_string(cur->as_uint64());
  return "";
}

bool FieldSelector::Matches(const json::object& obj) const {
  for (const auto& t : terms_) {
    bool eq = FieldValue(obj, t.field) == t.value;
    // Equality has to differ from negate: an equal value fails a "!=" term, and an unequal one
    // fails a "=" term.
    if (eq == t.negate) return false;
  }
  return true;
}

// Gives the first name demanded by equality, without looking at the other terms. With
// "metadata.name=a,metadata.name=b" it returns "a" although Matches accepts nothing, so a caller
// that looks up this name must still apply Matches.
std::optional<std::string> FieldSelector::RequiredName() const {
  for (const auto& t : terms_) {
    if (t.field == "metadata.name" && !t.negate) return t.value;
  }
  return std::nullopt;
}

}  // namespace halcyra::fake
