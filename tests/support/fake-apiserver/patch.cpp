/*
 * Applies three kinds of patch to JSON documents and turns YAML text into the same kind of JSON
 * values. The two merge styles walk target and patch together recursively, while the JSON patch
 * runs its operations one after another on a single working copy. Targets are read through const
 * references and copied, so a rejected patch leaves the caller's document as it was. Failures come
 * back inside ApiResult, and exceptions raised while reading YAML are caught and turned into that
 * form too. In the strategic merge, objects and lists recurse into each other, and a null result
 * from an object merge tells the caller to delete it.
 */
#include "patch.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace halcyra::fake {

namespace json = boost::json;

// ---------------------------------------------------------------------------
// JSON merge patch

json::value ApplyMergePatch(const json::value& target, const json::value& patch) {
  // A scalar, array or null patch replaces the target whole, so arrays are not merged item by item
  // here.
  if (!patch.is_object()) return patch;
  // A target that is not an object counts as empty, so a nested patch still passes through the
  // loop and its nulls are dropped rather than stored. Patching {"a":1} with
  // {"a":{"b":null,"c":2}} gives {"a":{"c":2}}.
  json::object out = target.is_object() ? target.as_object() : json::object();
  for (const auto& kv : patch.as_object()) {
    if (kv.value().is_null()) {
      out.erase(kv.key());
    } else {
      const json::value* cur = out.if_contains(kv.key());
      // The right side is evaluated before out[] can insert a key, so cur stays valid during the
      // recursive call.
      out[kv.key()] = ApplyMergePatch(cur ? *cur : json::value(), kv.value());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// JSON patch

namespace {

// Status 422 is for operations that are malformed or do not apply to the document; a patch whose
// top level has the wrong type gets BadRequest instead.
ApiError PatchError(std::string msg) { return ApiError{422, "Invalid", std::move(msg), {}}; }

// Splits a JSON pointer into decoded segments. The empty pointer gives an empty list, which means
// the whole document, while "/" gives one empty segment; text without a leading slash gives
// nullopt.
std::optional<std::vector<std::string>> SplitPointer(std::string_view ptr) {
  std::vector<std::string> out;
  if (ptr.empty()) return out;
  if (ptr[0] != '/') return std::nullopt;
  size_t i = 1;
  while (true) {
    size_t next = ptr.find('/', i);
    std::string part(ptr.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    // Escapes are decoded after the split, so an escaped slash stays inside its segment:
    // "/labels/app~1name" becomes "labels" and "app/name".
    std::string dec;
    for (size_t j = 0; j < part.size(); ++j) {
      if (part[j] == '~' && j + 1 < part.size()) {
        dec.push_back(part[j + 1] == '1' ? '/' : '~');
        ++j;
      } else {
        dec.push_back(part[j]);
      }
    }
    out.push_back(dec);
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return out;
}

// Turns a segment into an array position. With allow_end the range is 0 to size and "-" means
// size, which suits insertion; without it the range stops at size - 1, so the result can be
// dereferenced.
std::optional<size_t> Index(const std::string& s, size_t size, bool allow_end) {
  if (allow_end && s == "-") return size;
  size_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole segment must be digits, so "1x" and "-1" are rejected rather than read in part.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  if (n > size || (!allow_end && n == size)) return std::nullopt;
  return n;
}

// The container that holds the last segment of `path`.
json::value* Parent(json::value& doc, const std::vector<std::string>& path) {
  json::value* cur = &doc;
  // Writing i + 1 < size rather than i < size - 1 keeps an empty path from wrapping around. Empty
  // and one-segment paths both return the document itself, so callers must handle the empty path
  // on their own.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (cur->is_object()) {
      cur = cur->as_object().if_contains(path[i]);
    } else if (cur->is_array()) {
      auto idx = Index(path[i], cur->as_array().size(), false);
      cur = idx ? &cur->as_array()[*idx] : nullptr;
    } else {
      cur = nullptr;
    }
    if (!cur) return nullptr;
  }
  return cur;
}

// Returns a copy, so the value outlives later changes to the document; a move relies on this when
// it removes the source before adding. nullopt means the path leads nowhere, which differs from
// finding a JSON null.
std::optional<json::value> GetAt(json::value& doc, const std::vector<std::string>& path) {
  if (path.empty()) return doc;
  json::value* p = Parent(doc, path);
  if (!p) return std::nullopt;
  if (p->is_object()) {
    auto* v = p->as_object().if_contains(path.back());
    if (!v) return std::nullopt;
    return *v;
  }
  if (p->is_array()) {
    auto idx = Index(path.back(), p->as_array().size(), false);
    if (!idx) return std::nullopt;
    return p->as_array()[*idx];
  }
  return std::nullopt;
}

bool Remove(json::value& doc, const std::vector<std::string>& path) {
  json::value* p = Parent(doc, path);
  // The root has no container to be erased from, so an empty path is refused.
  if (!p || path.empty()) return false;
  if (p->is_object()) return p->as_object().erase(path.back()) > 0;
  if (p->is_array()) {
    auto idx = Index(path.back(), p->as_array().size(), false);
    if (!idx) return false;
    p->as_array().erase(p->as_array().begin() + *idx);
    return true;
  }
  return false;
}

// Serves both add and replace. Replace needs an existing object key or array element, while add
// creates or overwrites a key and inserts into an array. Either way the parent container must
// already exist, and an empty path swaps the whole document.
bool Add(json::value& doc, const std::vector<std::string>& path, json::value v, bool replace) {
  if (path.empty()) {
    doc = std::move(v);
    return true;
  }
  json::value* p = Parent(doc, path);
  if (!p) return false;
  if (p->is_object()) {
    if (replace && !p->as_object().contains(path.back())) return false;
    p->as_object()[path.back()] = std::move(v);
    return true;
  }
  if (p->is_array()) {
    auto& arr = p->as_array();
    // Adding at index 1 of [a,b] gives [a,v,b], and index 2 or "-" appends. Replace passes false
    // here, so both of those fail for it.
    auto idx = Index(path.back(), arr.size(), !replace);
    if (!idx) return false;
    if (replace) arr[*idx] = std::move(v);
    else arr.insert(arr.begin() + *idx, std::move(v));
    return true;
  }
  return false;
}

}  // namespace

ApiResult<json::value> ApplyJsonPatch(const json::value& target, const json::value& patch) {
  if (!patch.is_array()) return std::unexpected(BadRequest("json: cannot unmarshal object into Go value of type jsonpatch.Patch"));
  // Operations see the results of earlier ones through this copy. The first failure returns an
  // error and drops the copy, so a patch applies completely or not at all.
  json::value doc = target;
  for (const auto& opv : patch.as_array()) {
    if (!opv.is_object()) return std::unexpected(PatchError("invalid JSON patch operation"));
    const auto& op = opv.as_object();
    std::string kind = op.contains("op") && op.at("op").is_string() ? std::string(op.at("op").as_string()) : "";
    std::string path_text = op.contains("path") && op.at("path").is_string() ? std::string(op.at("path").as_string()) : "";
    auto path = SplitPointer(path_text);
    if (!path) return std::unexpected(PatchError(fmt::format("JSON pointer is not valid: {}", path_text)));
    // Checked up front because the branches below read the value with at(), which throws when the
    // key is absent. An explicit null passes as a value.
    if (kind == "add" || kind == "replace" || kind == "test") {
      if (!op.contains("value")) return std::unexpected(PatchError(fmt::format("missing value for {}", kind)));
    }
    if (kind == "add") {
      if (!Add(doc, *path, op.at("value"), false)) {
        return std::unexpected(PatchError(fmt::format("add operation does not apply: doc is missing path: \"{}\": missing value", path_text)));
      }
    } else if (kind == "remove") {
      if (!Remove(doc, *path)) {
        return std::unexpected(PatchError(fmt::format("remove operation does not apply: doc is missing path: \"{}\": missing value", path_text)));
      }
    } else if (kind == "replace") {
      if (!Add(doc, *path, op.at("value"), true)) {
        return std::unexpected(PatchError(fmt::format("replace operation does not apply: doc is missing key: {}: missing value", path_text)));
      }
    } else if (kind == "move" || kind == "copy") {
      std::string from_text = op.contains("from") && op.at("from").is_string() ? std::string(op.at("from").as_string()) : "";
      auto from = SplitPointer(from_text);
      if (!from) return std::unexpected(PatchError(fmt::format("JSON pointer is not valid: {}", from_text)));
      auto v = GetAt(doc, *from);
      if (!v) return std::unexpected(PatchError(fmt::format("{} operation does not apply: doc is missing from path: {}: missing value", kind, from_text)));
      // The source goes before the destination is resolved, so destination indexes count the
      // shortened array: moving /0 to /2 in [a,b,c] first leaves [b,c], then gives [b,c,a]. Moving
      // /a to /a/b fails because its parent is gone by then.
      if (kind == "move") Remove(doc, *from);
      if (!Add(doc, *path, *v, false)) {
        return std::unexpected(PatchError(fmt::format("{} operation does not apply: doc is missing destination path: {}", kind, path_text)));
      }
    } else if (kind == "test") {
      auto v = GetAt(doc, *path);
      if (!v || *v != op.at("value")) {
        return std::unexpected(PatchError(fmt::format("testing value {} failed: test failed", path_text)));
      }
    } else {
      return std::unexpected(PatchError(fmt::format("Unexpected kind: {}", kind)));
    }
  }
  return doc;
}

// ---------------------------------------------------------------------------
// Strategic merge patch

namespace {

// Lists of primitives that merge (union) instead of being replaced.
bool IsMergingPrimitiveList(std::string_view field) { return field == "finalizers"; }

// The merge key of a list field, judged from its items.
std::string MergeKey(std::string_view field, const json::array& sample) {
  // An empty result means the list has no merge key and is replaced as a whole, both for fields
  // missing here and for those mapped to "". The transparent comparator lets find() take a
  // string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"containers", "name"},
      {"initContainers", "name"},
      {"ephemeralContainers", "name"},
      {"env", "name"},
      {"volumes", "name"},
      {"volumeMounts", "mountPath"},
      {"volumeDevices", "devicePath"},
      {"imagePullSecrets", "name"},
      {"hostAliases", "ip"},
      {"conditions", "type"},
      {"ownerReferences", "uid"},
      {"topologySpreadConstraints", "topologyKey"},
      {"resourceClaims", "name"},
      {"schedulingGates", "name"},
      {"taints", "key"},
      {"addresses", "type"},
      {"subjects", ""},
  };
  // The same field name occurs with two item shapes, so one item holding containerPort decides for
  // the whole list; otherwise, also for an empty list, the key is port.
  if (field == "ports") {
    for (const auto& item : sample) {
      if (item.is_object() && item.as_object().contains("containerPort")) return "containerPort";
    }
    return "port";
  }
  auto it = kKeys.find(field);
  return it == kKeys.end() ? "" : it->second;
}

// Removes directive keys from a value that is put in as is.
json::value StripDirectives(const json::value& v) {
  if (v.is_object()) {
    json::object out;
    for (const auto& kv : v.as_object()) {
      if (kv.key().starts_with("$")) continue;
      out[kv.key()] = StripDirectives(kv.value());
    }
    return out;
  }
  if (v.is_array()) {
    json::array out;
    for (const auto& item : v.as_array()) {
      // An item with $patch is an instruction rather than data, so it is dropped whole instead of
      // losing just that key.
      if (item.is_object() && item.as_object().contains("$patch")) continue;
      out.push_back(StripDirectives(item));
    }
    return out;
  }
  return v;
}

// Declared ahead because lists merge their matching items through it, and it merges list fields
// through MergeList.
json::value MergeObject(const json::object& orig, const json::object& patch);

json::array MergeList(std::string_view field, const json::array& orig, const json::array& patch) {
  // A {"$patch": "replace"} item replaces the whole list.
  for (const auto& item : patch) {
    if (item.is_object() && item.as_object().contains("$patch") &&
        item.as_object().at("$patch") == json::value("replace")) {
      // The directive item itself carries $patch, so stripping removes it and leaves the other
      // patch items as the new list.
      return StripDirectives(patch).as_array();
    }
  }
  if (IsMergingPrimitiveList(field)) {
    json::array out = orig;
    for (const auto& item : patch) {
      // Existing entries keep their places and new ones go to the end: [a,b] patched with [b,c]
      // gives [a,b,c].
      if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    }
    return out;
  }
  // The key is judged from both lists together, so a ports patch that lists no containerPort still
  // matches on it when the existing items have one.
  json::array sample = orig;
  for (const auto& p : patch) sample.push_back(p);
  std::string key = MergeKey(field, sample);
  if (key.empty()) return StripDirectives(patch).as_array();
  json::array out = orig;
  for (const auto& item : patch) {
    if (!item.is_object()) {
      out.push_back(item);
      continue;
    }
    const auto& pi = item.as_object();
    const json::value* kv = pi.if_contains(key);
    // An item without the merge key matches nothing and is appended below.
    auto match = kv ? std::find_if(out.begin(), out.end(),
                                   [&](const json::value& o) {
                                     return o.is_object() && o.as_object().contains(key) && o.as_object().at(key) == *kv;
                                   })
                    : out.end();
    const json::value* directive = pi.if_contains("$patch");
    if (directive && *directive == json::value("delete")) {
      // Deleting an item that is not there is no error. Since deletes end here, MergeObject does
      // not get one for a list item and its null marker cannot land in the list.
      if (match != out.end()) out.erase(match);
      continue;
    }
    if (match != out.end()) {
      *match = MergeObject(match->as_object(), pi);
    } else {
      out.push_back(StripDirectives(item));
    }
  }
  return out;
}

// Orders `list` as `order` says (items named there first, in that order).
void SetElementOrder(json::array& list, const json::array& order, std::string_view field) {
  std::string key = MergeKey(field, list);
  // Reduces an item to what is compared: the merge key's value for keyed objects, the value itself
  // for primitives. Order entries pass through it too, so they need to hold just the key.
  auto key_of = [&](const json::value& v) -> json::value {
    if (!key.empty() && v.is_object()) {
      const auto* k = v.as_object().if_contains(key);
      return k ? *k : json::value();
    }
    return v;
  };
  auto rank = [&](const json::value& v) -> size_t {
    json::value k = key_of(v);
    for (size_t i = 0; i < order.size(); ++i) {
      if (key_of(order[i]) == k) return i;
    }
    // Items the order does not name share the last rank, and the stable sort keeps their relative
    // order. With order [b,a], the list [a,c,b] has ranks 1, 2, 0 and becomes [b,a,c].
    return order.size();
  };
  std::stable_sort(list.begin(), list.end(), [&](const json::value& a, const json::value& b) { return rank(a) < rank(b); });
}

// Merges one object level. Field changes are made first, then $retainKeys filters the result, then
// the requested list orders are applied, whatever order the keys have in the patch.
json::value MergeObject(const json::object& orig, const json::object& patch) {
  if (const auto* d = patch.if_contains("$patch")) {
    if (*d == json::value("replace")) return StripDirectives(patch);
    // Null is the delete marker: an enclosing object erases the key, and the top-level call turns
    // it into an empty object.
    if (*d == json::value("delete")) return json::value();
  }
  json::object out = orig;
  // Orders are held back because the list they refer to may be patched later in this loop.
  std::vector<std::pair<std::string, json::array>> orders;
  for (const auto& kv : patch) {
    std::string_view k = kv.key();
    if (k == "$patch" || k == "$retainKeys") continue;
    if (k.starts_with("$setElementOrder/")) {
      // 17 is the length of "$setElementOrder/", so the rest is the field name; the prefix below
      // is 25 characters long.
      if (kv.value().is_array()) orders.emplace_back(std::string(k.substr(17)), kv.value().as_array());
      continue;
    }
    if (k.starts_with("$deleteFromPrimitiveList/")) {
      std::string field(k.substr(25));
      if (auto* cur = out.if_contains(field); cur && cur->is_array() && kv.value().is_array()) {
        auto& arr = cur->as_array();
        for (const auto& del : kv.value().as_array()) {
          // Takes out all equal entries, and values that are not in the list are ignored.
          arr.erase(std::remove(arr.begin(), arr.end(), del), arr.end());
        }
      }
      continue;
    }
    if (kv.value().is_null()) {
      out.erase(k);
      continue;
    }
    json::value* cur = out.if_contains(k);
    if (kv.value().is_object() && cur && cur->is_object()) {
      json::value merged = MergeObject(cur->as_object(), kv.value().as_object());
      if (merged.is_null()) out.erase(k);
      else *cur = std::move(merged);
    } else if (kv.value().is_array() && cur && cur->is_array()) {
      *cur = MergeList(k, cur->as_array(), kv.value().as_array());
    } else if (kv.value().is_object() && kv.value().as_object().contains("$patch") &&
               kv.value().as_object().at("$patch") == json::value("delete")) {
      out.erase(k);
    } else {
      // Covers new keys and changes of type. The value has nothing to merge with, so its
      // directives are removed before it is stored.
      out[k] = StripDirectives(kv.value());
    }
  }
  if (const auto* retain = patch.if_contains("$retainKeys"); retain && retain->is_array()) {
    std::vector<std::string> keep;
    for (const auto& r : retain->as_array()) {
      if (r.is_string()) keep.emplace_back(r.as_string());
    }
    // Runs after the merge, so it also drops keys the patch has just set unless they are listed:
    // keeping ["type"] turns {type, rollingUpdate} into {type}.
    for (auto it = out.begin(); it != out.end();) {
      if (std::find(keep.begin(), keep.end(), std::string(it->key())) == keep.end()) it = out.erase(it);
      else ++it;
    }
  }
  for (auto& [field, order] : orders) {
    if (auto* cur = out.if_contains(field); cur && cur->is_array()) SetElementOrder(cur->as_array(), order, field);
  }
  return out;
}

}  // namespace

ApiResult<json::value> ApplyStrategicMergePatch(const json::value& target, const json::value& patch) {
  if (!patch.is_object()) {
    return std::unexpected(BadRequest("json: cannot unmarshal array into Go value of type map[string]interface {}"));
  }
  json::value merged = MergeObject(target.is_object() ? target.as_object() : json::object(), patch.as_object());
  if (merged.is_null()) merged = json::object();
  return merged;
}

// ---------------------------------------------------------------------------
// YAML

namespace {

json::value ScalarToJson(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // yaml-cpp gives quoted scalars the tag "!", so "8080" or "true" in quotes stays a string. This
  // must come before the checks below, which go by the text alone.
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return json::value(s);
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  {
    int64_t v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // from_chars does not accept a leading plus sign, so it is skipped by hand.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    // Integers are tried first so that 80 does not become a double. The whole text must be used
    // up: 1.5 and numbers beyond int64 fall through to the double, and 10Gi ends as a string.
    if (r.ec == std::errc() && r.ptr == e) return v;
  }
  {
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // from_chars also reads words such as inf and nan as doubles; asking for a digit keeps them as
    // strings.
    bool has_digit = std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && has_digit) return d;
  }
  return json::value(s);
}

json::value NodeToJson(const YAML::Node& n, int depth) {
  // Bounds the recursion so that deeply nested input ends in an error, which YamlToJson catches,
  // rather than exhausting the stack. The root counts as depth 0.
  if (depth > 200) throw std::runtime_error("yaml: nesting too deep");
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return ScalarToJson(n);
    case YAML::NodeType::Sequence: {
      json::array a;
      for (const auto& item : n) a.push_back(NodeToJson(item, depth + 1));
      return a;
    }
    case YAML::NodeType::Map: {
      json::object o;
      // Keys are taken as raw text without type detection, since JSON keys are strings: the key
      // 8080 becomes "8080".
      for (const auto& kv : n) o[kv.first.Scalar()] = NodeToJson(kv.second, depth + 1);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

// With multi the result is an array with one entry for each non-null document, so empty text gives
// []. Without it the first document is returned directly, and empty text gives null.
ApiResult<json::value> YamlToJson(const std::string& text, bool multi) {
  try {
    if (!multi) return NodeToJson(YAML::Load(text), 0);
    json::array docs;
    for (const auto& d : YAML::LoadAll(text)) {
      // Skips the empty documents that stray "---" separators produce.
      if (d.IsNull()) continue;
      docs.push_back(NodeToJson(d, 0));
    }
    return docs;
  } catch (const std::exception& e) {
    return std::unexpected(BadRequest(fmt::format("error converting YAML to JSON: {}", e.what())));
  }
}

}  // namespace halcyra::fake
