/*
 * Turns the text of a field selector into terms and tests JSON objects against them. Parse splits
 * at unescaped commas, then at the first operator of each part, and refuses fields outside the
 * kind's table. Matches reads each term's field as text through FieldValue, and all terms must
 * hold. Values are unescaped once, in Parse, so matching is plain string comparison.
 */
#include "field_selectors.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace halcyra::fake {

namespace json = boost::json;

namespace {

// Fields each kind accepts beyond metadata.name and metadata.namespace, as
// the API server's field label conversions list them.
const std::vector<std::string>* SupportedFields(std::string_view kind) {
  // The transparent comparator std::less<> lets find take the string_view without building a
  // string. The table is static, so the returned pointer stays valid.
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
  // Null means the kind has no table, which Parse reports with a different text than an unlisted
  // field of a listed kind.
  return it == kFields.end() ? nullptr : &it->second;
}

// Drops each escaping backslash and keeps the character after it: a\,b becomes a,b. A lone
// backslash at the end stays.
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
      // The backslash stays in the part, because the operator scan below must still see what is
      // escaped.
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
    // Skipped empty parts make a trailing comma harmless, and empty text gives a selector that
    // matches everything.
    if (part.empty()) continue;
    Term t;
    // Find the first unescaped operator.
    size_t op = std::string::npos, oplen = 0;
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '\\') {
        ++i;
        continue;
      }
      // Two-character operators are tried before the single =, or a==b would yield the value =b.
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
    // Renamed before the check, since the Pod table lists only spec.nodeName.
    if (t.field == "spec.host" && kind == "Pod") t.field = "spec.nodeName";
    if (t.field != "metadata.name" && t.field != "metadata.namespace") {
      // Custom resources get no table, so only the two metadata fields pass for them.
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

// Walks the dotted path one key at a time. An absent field, null, array, object or floating-point
// number gives "", so field= matches an object that lacks the field. An event's source is an
// object, hence the step to its component.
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
    // A term fails when equality and negation agree: equal under !=, or different under =.
    if (eq == t.negate) return false;
  }
  return true;
}

// The first non-negated name wins; Matches must still check the other terms.
std::optional<std::string> FieldSelector::RequiredName() const {
  for (const auto& t : terms_) {
    if (t.field == "metadata.name" && !t.negate) return t.value;
  }
  return std::nullopt;
}

}  // namespace halcyra::fake
