/*
 * Computes the patch that brings one object to its new manifest, either schema-aware with
 * Kubernetes' strategic merge directives or as a plain JSON merge patch. The strategic path runs
 * DiffMaps twice, once against the live object for changes and once against the old manifest for
 * deletions, and MergePatches folds the first result into the second. DiffMaps recurses through
 * nested maps and, for lists the schema marks as merged, through DiffLists. A PatchSchema walks
 * down the OpenAPI document in step with that recursion, supplying each field's strategy and merge
 * key. Errors travel up unchanged, so a failed diff yields no partial patch.
 */
#include "helm/apply_patch.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

namespace halcyra::helm {
namespace json = boost::json;

namespace {

// This prefix and the next are joined to a list field's name to form a sibling key in the patch:
// for `containers`, the wanted order goes under "$setElementOrder/containers".
constexpr std::string_view kSetOrderPrefix = "$setElementOrder/";
constexpr std::string_view kDeletePrimitivePrefix = "$deleteFromPrimitiveList/";
constexpr std::string_view kRetainKeys = "$retainKeys";
constexpr std::string_view kPatchDirective = "$patch";

// Kinds of values as Go's decoder types them (every number is a float64).
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Folds the three number kinds of Boost.JSON into one, so a field that is 1 on one side and 1.0 on
// the other does not count as a change of type.
Kind KindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return Kind::kNull;
    case json::kind::bool_: return Kind::kBool;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return Kind::kNumber;
    case json::kind::string: return Kind::kString;
    case json::kind::array: return Kind::kArray;
    case json::kind::object: return Kind::kObject;
  }
  return Kind::kNull;
}

// The value must already be a number. Integers beyond 2^53 are rounded to the nearest double, so
// two neighbouring large values can compare equal here.
double Number(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Go's %v of a decoded scalar: the text used to sort and match list items.
std::string Text(const json::value& v) {
  switch (KindOf(v)) {
    case Kind::kString: return std::string(v.get_string());
    case Kind::kBool: return v.get_bool() ? "true" : "false";
    case Kind::kNull: return "<nil>";
    case Kind::kNumber: {
      double d = Number(v);
      // A whole double prints without a fraction: 8080 and 8080.0 both give "8080" and so match as
      // the same merge key.
      if (std::floor(d) == d && std::fabs(d) < 1e21) return fmt::format("{}", static_cast<int64_t>(d));
      return fmt::format("{}", d);
    }
    default: return json::serialize(v);
  }
}

// Compares whole comma-separated parts, not substrings. For "merge,retainKeys" and "retainKeys",
// the first part "merge" fails, the search resumes at index 6 and the second part matches. An
// empty strategy list holds no named strategy.
bool HasStrategy(std::string_view strategies, std::string_view one) {
  size_t start = 0;
  while (start <= strategies.size()) {
    size_t comma = strategies.find(',', start);
    auto part = strategies.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part == one) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Selects which half of a diff is produced. The first three flags pass down unchanged through
// nested maps and lists, while build_retain_keys applies to a single level and is worked out again
// for each field.
struct DiffOptions {
  bool ignore_deletions = false;
  bool ignore_changes_and_additions = false;
  bool set_element_order = false;
  bool build_retain_keys = false;
};

Result<json::object> DiffMaps(const json::object& original, const json::object& modified, const PatchSchema& schema,
                              DiffOptions options);

void ReplaceIfNotEqual(std::string_view key, const json::value& original, const json::value& modified,
                       json::object& patch, const DiffOptions& options) {
  // The value is sent whole when it differs at all. This serves scalars and also lists without a
  // merge strategy, where one changed element resends the entire list.
  if (options.ignore_changes_and_additions || SameJson(original, modified)) return;
  patch[key] = modified;
}

// The merge-key value of each map of a list (each must be a map with it).
Result<std::vector<std::string>> MergeKeys(const json::array& list, std::string_view merge_key) {
  // The result runs parallel to the list: out[i] is the key text of list[i]. Success also proves
  // that each element is an object holding the key, which later code relies on when it calls
  // get_object() and at() unchecked.
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_object()) return Fail("invalid value for a merged list: not a map", ErrorKind::kInvalid);
    const auto* v = item.get_object().if_contains(merge_key);
    if (!v) {
      return Fail(fmt::format("map: {} does not contain declared merge key: {}", json::serialize(item), merge_key),
                  ErrorKind::kInvalid);
    }
    out.push_back(Text(*v));
  }
  return out;
}

// Items of `list` in the order their merge key (or value) has in `order`;
// items `order` lacks keep their place after those it has. Items carrying
// {"$patch": "delete"} go last.
json::array OrderLike(const json::array& list, const json::array& order, std::string_view merge_key, bool maps) {
  auto key_of = [&](const json::value& v) -> std::string {
    if (maps) {
      const auto* k = v.is_object() ? v.get_object().if_contains(merge_key) : nullptr;
      return k ? Text(*k) : "";
    }
    return Text(v);
  };
  // Both calls in DiffLists pass items drawn from the modified list, with that same list as the
  // order, so each item has a position. When a key occurs twice in the order, try_emplace keeps
  // the first index.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < order.size(); ++i) position.try_emplace(key_of(order[i]), i);
  std::vector<const json::value*> keep, deletes;
  for (const auto& v : list) {
    bool is_delete = maps && v.is_object() && v.get_object().if_contains(kPatchDirective) &&
                     v.get_object().at(kPatchDirective) == "delete";
    (is_delete ? deletes : keep).push_back(&v);
  }
  std::stable_sort(keep.begin(), keep.end(), [&](const json::value* a, const json::value* b) {
    auto ia = position.find(key_of(*a)), ib = position.find(key_of(*b));
    if (ia != position.end() && ib != position.end()) return ia->second < ib->second;
    return false;
  });
  json::array out;
  for (const auto* v : keep) out.push_back(*v);
  for (const auto* v : deletes) out.push_back(*v);
  return out;
}

// For lists of maps, `remove` holds delete markers that DiffLists appends to `add`; for lists of
// scalars it holds bare values that end up under their own patch key. `order` stays empty unless
// an order directive is needed.
struct ListDiff {
  json::array add, remove, order;
};

Result<ListDiff> DiffListsOfMaps(const json::array& original, const json::array& modified, const PatchSchema& schema,
                                 std::string_view merge_key, const DiffOptions& options) {
  auto okeys = MergeKeys(original, merge_key);
  if (!okeys) return Fail(okeys.error());
  auto mkeys = MergeKeys(modified, merge_key);
  if (!mkeys) return Fail(mkeys.error());
  // Sorts indexes rather than elements, so the inputs stay untouched and the key arrays remain
  // aligned with them. The order is textual ("443" before "80"), which is enough because both
  // lists use the same one.
  auto sorted = [](const json::array& list, const std::vector<std::string>& keys) {
    std::vector<size_t> idx(list.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    return idx;
  };
  auto os = sorted(original, *okeys), ms = sorted(modified, *mkeys);
  ListDiff d;
  size_t oi = 0, mi = 0;
  // Walks both sorted lists together, always advancing the side with the smaller key. Original
  // keys a, b against modified b, c: a is only in the original and becomes a delete marker, b is
  // in both and is diffed, c is only in the modified list and is added whole.
  while (oi < os.size() || mi < ms.size()) {
    bool oin = oi < os.size(), min = mi < ms.size();
    if (oin && min && (*okeys)[os[oi]] == (*mkeys)[ms[mi]]) {
      const auto& oe = original[os[oi]].get_object();
      const auto& me = modified[ms[mi]].get_object();
      auto p = DiffMaps(oe, me, schema, options);
      if (!p) return Fail(p.error());
      // An unchanged element leaves no trace. A changed one gets its merge key put back, since the
      // diff omits equal fields and the server could not otherwise tell which element the patch is
      // for.
      if (!p->empty()) {
        (*p)[merge_key] = me.at(merge_key);
        d.add.push_back(std::move(*p));
      }
      ++oi;
      ++mi;
    } else if (!oin || (min && (*okeys)[os[oi]] > (*mkeys)[ms[mi]])) {
      if (!options.ignore_changes_and_additions) d.add.push_back(modified[ms[mi]]);
      ++mi;
    } else {
      if (!options.ignore_deletions) {
        // A deletion carries just the merge key and the directive, for example {"name": "a",
        // "$patch": "delete"}; the other fields of the element are not needed to find it.
        json::object del;
        del[merge_key] = original[os[oi]].get_object().at(merge_key);
        del[kPatchDirective] = "delete";
        d.remove.push_back(std::move(del));
      }
      ++oi;
    }
  }
  return d;
}

// The same two-pointer walk as for maps, but the element's text is its identity, so a changed
// value appears as one removal and one addition. From [a, b] to [b, c], `remove` is [a] and `add`
// is [c].
ListDiff DiffListsOfScalars(const json::array& original, const json::array& modified, const DiffOptions& options) {
  auto sorted = [](const json::array& list) {
    std::vector<const json::value*> out;
    for (const auto& v : list) out.push_back(&v);
    std::stable_sort(out.begin(), out.end(), [](const json::value* a, const json::value* b) { return Text(*a) < Text(*b); });
    return out;
  };
  auto os = sorted(original), ms = sorted(modified);
  ListDiff d;
  size_t oi = 0, mi = 0;
  std::vector<std::string> removed;
  while (oi < os.size() || mi < ms.size()) {
    bool oin = oi < os.size(), min = mi < ms.size();
    // The empty text for an exhausted side is only a filler. The oin and min flags are tested
    // before the texts are compared, so it is never mistaken for a real empty string in the list.
    std::string ot = oin ? Text(*os[oi]) : "", mt = min ? Text(*ms[mi]) : "";
    if (oin && min && ot == mt) {
      ++oi;
      ++mi;
    } else if (!oin || (min && ot > mt)) {
      if (!options.ignore_changes_and_additions) d.add.push_back(*ms[mi]);
      ++mi;
    } else {
      if (!options.ignore_deletions && std::find(removed.begin(), removed.end(), ot) == removed.end()) {
        removed.push_back(ot);
        d.remove.push_back(*os[oi]);
      }
      ++oi;
    }
  }
  return d;
}

Result<ListDiff> DiffLists(const json::array& original, const json::array& modified, const PatchSchema& schema,
                           std::string_view merge_key, const DiffOptions& options) {
  ListDiff d;
  // With nothing to merge into, the whole modified list is the addition, and neither element kinds
  // nor merge keys are checked. The deletions run gets an empty result here.
  if (original.empty()) {
    if (!modified.empty() && !options.ignore_changes_and_additions) d.add = modified;
    return d;
  }
  // Every element of both lists must be of one kind.
  Kind kind = KindOf(original.front());
  // The first original element sets the kind. The branches below read the elements as that kind
  // without checking again, so one stray element fails the whole patch instead of being skipped.
  for (const auto* list : {&original, &modified}) {
    for (const auto& v : *list) {
      if (KindOf(v) != kind) return Fail("mixed kinds of elements in a merged list", ErrorKind::kInvalid);
    }
  }
  if (kind == Kind::kArray) return Fail("lists of lists are not supported", ErrorKind::kInvalid);
  if (kind == Kind::kObject) {
    auto maps = DiffListsOfMaps(original, modified, schema, merge_key, options);
    if (!maps) return Fail(maps.error());
    // The walk produced additions in key order, so they are put back into manifest order before
    // the delete markers are appended further down.
    d.add = OrderLike(maps->add, modified, merge_key, true);
    // Compares merge keys position by position; a difference in length already counts as a
    // different order. Contents do not matter here, since changed elements are found by the diff
    // itself.
    bool order_same = original.size() == modified.size();
    for (size_t i = 0; order_same && i < modified.size(); ++i) {
      order_same = SameJson(original[i].get_object().at(merge_key), modified[i].get_object().at(merge_key));
    }
    for (auto& r : maps->remove) d.add.push_back(std::move(r));
    // By now d.add also holds the delete markers, so testing it covers both runs. The changes run
    // sends the order even when no element changed: live [a, b] against modified [b, a] gives an
    // empty `add` but the order [{name: b}, {name: a}].
    if (options.set_element_order &&
        ((!options.ignore_changes_and_additions && (!d.add.empty() || !order_same)) ||
         (!options.ignore_deletions && !d.add.empty()))) {
      for (const auto& v : modified) {
        json::object key;
        key[merge_key] = v.get_object().at(merge_key);
        d.order.push_back(std::move(key));
      }
    }
    return d;
  }
  auto scalars = DiffListsOfScalars(original, modified, options);
  d.add = OrderLike(scalars.add, modified, merge_key, false);
  d.remove = std::move(scalars.remove);
  // Removals trigger the order directive in the deletions run, and any difference, including pure
  // reordering, triggers it in the changes run. The directive is the complete modified list, not
  // just the moved values.
  if (options.set_element_order && ((!options.ignore_deletions && !d.remove.empty()) ||
                                    (!options.ignore_changes_and_additions && !SameJson(original, modified)))) {
    d.order = modified;
  }
  return d;
}

Result<json::object> DiffMaps(const json::object& original, const json::object& modified, const PatchSchema& schema,
                              DiffOptions options) {
  json::object patch;
  std::vector<std::string> retain;
  // The flag is taken for this level and then cleared, so that nested values do not inherit it.
  // Both recursive branches below set it again from the field's own strategy.
  bool build_retain = options.build_retain_keys;
  options.build_retain_keys = false;
  for (const auto& [key, mv] : modified) {
    if (build_retain && !mv.is_null()) retain.emplace_back(key);
    auto it = original.find(key);
    if (it == original.end()) {
      if (!options.ignore_changes_and_additions) patch[key] = mv;
      continue;
    }
    const auto& ov = it->value();
    // A directive written in the manifest is compared as text and never descended into. A
    // differing one is copied whichever half of the diff is being built.
    if (key == kPatchDirective) {
      if (ov.is_string() && mv.is_string() && ov != mv) patch[key] = mv;
      continue;
    }
    // Values of different kinds cannot be merged, so the new one replaces the old. This counts as
    // a change, not a deletion, and is left out of the deletions run.
    if (KindOf(ov) != KindOf(mv)) {
      if (!options.ignore_changes_and_additions) patch[key] = mv;
      continue;
    }
    if (ov.is_object()) {
      auto field = schema.ForMap(key);
      if (field.strategy == "replace") {
        if (!options.ignore_changes_and_additions) patch[key] = mv;
        continue;
      }
      // Anything but an exact "replace" is merged deeply, which includes fields the schema does
      // not know, as their strategy is empty. An empty nested patch is dropped so that untouched
      // maps do not appear.
      DiffOptions sub = options;
      sub.build_retain_keys = HasStrategy(field.strategy, "retainKeys");
      auto p = DiffMaps(ov.get_object(), mv.get_object(), field.schema, sub);
      if (!p) return Fail(p.error());
      if (!p->empty()) patch[key] = std::move(*p);
    } else if (ov.is_array()) {
      auto field = schema.ForList(key);
      // Lists work the other way round from maps: without an explicit merge strategy, as for a
      // field missing from the schema, the list is atomic and replaced whole.
      if (!HasStrategy(field.strategy, "merge")) {
        ReplaceIfNotEqual(key, ov, mv, patch, options);
        continue;
      }
      DiffOptions sub = options;
      sub.build_retain_keys = HasStrategy(field.strategy, "retainKeys");
      auto d = DiffLists(ov.get_array(), mv.get_array(), field.schema, field.merge_key, sub);
      if (!d) return Fail(d.error());
      // One merged list can yield up to three sibling keys. A scalar list `finalizers` going from
      // [a, b] to [b] gives, in the deletions run, "$deleteFromPrimitiveList/finalizers": [a] and
      // "$setElementOrder/finalizers": [b], with no plain `finalizers` key.
      if (!d->add.empty()) patch[key] = std::move(d->add);
      if (!d->remove.empty()) patch[std::string(kDeletePrimitivePrefix) + std::string(key)] = std::move(d->remove);
      if (!d->order.empty()) patch[std::string(kSetOrderPrefix) + std::string(key)] = std::move(d->order);
    } else {
      ReplaceIfNotEqual(key, ov, mv, patch, options);
    }
  }
  // A null value tells the server to drop the key. The changes run must skip this loop, because
  // its original is the live object, and fields set by the server or by controllers would
  // otherwise be wiped.
  if (!options.ignore_deletions) {
    for (const auto& [key, ov] : original) {
      if (!modified.contains(key)) patch[key] = nullptr;
    }
  }
  if (!retain.empty()) {
    // Additions are left out of the patch in the deletions run, so new fields are looked for
    // separately. Without any change or new field no $retainKeys is written, and an unchanged map
    // still gives an empty patch. Sorting makes the directive independent of the manifest's key
    // order.
    bool new_field = false;
    for (const auto& [key, mv] : modified) {
      if (!mv.is_null() && !original.contains(key)) new_field = true;
    }
    if (!patch.empty() || new_field) {
      std::sort(retain.begin(), retain.end());
      json::array keys;
      for (auto& k : retain) keys.emplace_back(k);
      patch[kRetainKeys] = std::move(keys);
    }
  }
  return patch;
}

// Merges the changes patch `delta` into the deletions patch `into` (which
// share no deleted element), as Kubernetes merges the two halves.
void MergePatches(json::object& into, const json::object& delta, const PatchSchema& schema) {
  for (const auto& [key, dv] : delta) {
    auto it = into.find(key);
    // Directive keys are overwritten, not merged. Both runs build the element order and retain
    // keys from the same modified object, so the copies agree, and primitive deletions exist only
    // in the deletions patch.
    if (it == into.end() || KindOf(it->value()) != KindOf(dv) || key.starts_with("$")) {
      into[key] = dv;
      continue;
    }
    auto& iv = it->value();
    if (dv.is_object()) {
      auto field = schema.ForMap(key);
      if (field.strategy == "replace") {
        iv = dv;
      } else {
        MergePatches(iv.get_object(), dv.get_object(), field.schema);
      }
    } else if (dv.is_array()) {
      auto field = schema.ForList(key);
      if (!HasStrategy(field.strategy, "merge")) {
        iv = dv;
        continue;
      }
      auto& list = iv.get_array();
      for (const auto& item : dv.get_array()) {
        // Finds the counterpart by merge key for maps and by full equality otherwise. With merge
        // key `name`, {name: a, env: null} and {name: a, image: v2} join into {name: a, env: null,
        // image: v2}. The pointer refers into `list`, which push_back may reallocate, so it is
        // looked up afresh for each item.
        json::value* same = nullptr;
        for (auto& existing : list) {
          if (item.is_object() && existing.is_object() && !field.merge_key.empty()) {
            const auto* a = item.get_object().if_contains(field.merge_key);
            const auto* b = existing.get_object().if_contains(field.merge_key);
            if (a && b && SameJson(*a, *b)) same = &existing;
          } else if (SameJson(item, existing)) {
            same = &existing;
          }
          if (same) break;
        }
        if (!same) {
          list.push_back(item);
        } else if (item.is_object()) {
          MergePatches(same->get_object(), item.get_object(), field.schema);
        }
      }
    } else {
      iv = dv;
    }
  }
}

}  // namespace

// Indexes the schemas by group, version and kind. The index holds pointers into doc_, so doc_ must
// not be modified once this has run. A document without component schemas is accepted and simply
// knows no kinds.
SchemaDocument::SchemaDocument(json::value doc) : doc_(std::move(doc)) {
  const auto* components = doc_.is_object() ? doc_.get_object().if_contains("components") : nullptr;
  const auto* schemas = components && components->is_object() ? components->get_object().if_contains("schemas") : nullptr;
  if (!schemas || !schemas->is_object()) return;
  schemas_ = &schemas->get_object();
  for (const auto& [name, schema] : *schemas_) {
    if (!schema.is_object()) continue;
    const auto* gvks = schema.get_object().if_contains("x-kubernetes-group-version-kind");
    if (!gvks || !gvks->is_array()) continue;
    // One schema can serve several group-version-kinds, and each gets its own entry; the first
    // schema to claim a key keeps it.
    for (const auto& gvk : gvks->get_array()) {
      if (!gvk.is_object()) continue;
      auto text = [&](std::string_view k) {
        const auto* v = gvk.get_object().if_contains(k);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
      };
      kinds_.try_emplace(text("group") + "/" + text("version") + "/" + text("kind"), &schema.get_object());
    }
  }
}

// The key must be built exactly as in the constructor. The core group is the empty string, so a
// Pod is found under "/v1/Pod" and a Deployment under "apps/v1/Deployment".
const json::object* SchemaDocument::KindSchema(std::string_view group, std::string_view version,
                                               std::string_view kind) const {
  auto it = kinds_.find(fmt::format("{}/{}/{}", group, version, kind));
  return it == kinds_.end() ? nullptr : it->second;
}

// Follows references until a node has none, accepting both a direct $ref and one wrapped in a
// single-element allOf. The limit of eight steps ends reference cycles. A reference that leads
// nowhere gives null, as does a null node.
const json::object* SchemaDocument::Resolve(const json::object* node) const {
  for (int depth = 0; node && depth < 8; ++depth) {
    const json::value* ref = node->if_contains("$ref");
    if (!ref) {
      const auto* all = node->if_contains("allOf");
      if (all && all->is_array() && all->get_array().size() == 1 && all->get_array()[0].is_object()) {
        ref = all->get_array()[0].get_object().if_contains("$ref");
      }
    }
    if (!ref || !ref->is_string()) return node;
    std::string_view target = ref->get_string();
    constexpr std::string_view kPrefix = "#/components/schemas/";
    if (!schemas_ || !target.starts_with(kPrefix)) return nullptr;
    const auto* next = schemas_->if_contains(target.substr(kPrefix.size()));
    node = next && next->is_object() ? &next->get_object() : nullptr;
  }
  return node;
}

// Returns the field's node with its own reference still unresolved, because the patch extensions
// sit beside the reference and would be lost by following it. When `properties` exists, an unknown
// key gives null without trying additionalProperties.
const json::object* PatchSchema::FieldNode(std::string_view key) const {
  const auto* node = doc_ ? doc_->Resolve(node_) : nullptr;
  if (!node) return nullptr;
  if (const auto* props = node->if_contains("properties"); props && props->is_object()) {
    if (const auto* f = props->get_object().if_contains(key); f && f->is_object()) return &f->get_object();
    return nullptr;
  }
  // A map of named values (labels, data): every key has the value schema.
  if (const auto* extra = node->if_contains("additionalProperties"); extra && extra->is_object()) {
    return &extra->get_object();
  }
  return nullptr;
}

namespace {
std::string StringField(const json::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : "";
}
}  // namespace

// Strategy and merge key come from the field's own node, while the schema for the next level comes
// from the resolved one. An unknown field gets empty strings and an empty schema, so its whole
// subtree is diffed without schema knowledge.
PatchSchema::Field PatchSchema::ForMap(std::string_view key) const {
  const auto* f = FieldNode(key);
  Field out;
  if (!f) return out;
  out.strategy = StringField(f, "x-kubernetes-patch-strategy");
  out.merge_key = StringField(f, "x-kubernetes-patch-merge-key");
  out.schema = PatchSchema(doc_, doc_->Resolve(f));
  return out;
}

// The returned schema describes one element, not the list, since DiffLists hands it straight to
// DiffMaps for each pair of elements.
PatchSchema::Field PatchSchema::ForList(std::string_view key) const {
  const auto* f = FieldNode(key);
  Field out;
  if (!f) return out;
  out.strategy = StringField(f, "x-kubernetes-patch-strategy");
  out.merge_key = StringField(f, "x-kubernetes-patch-merge-key");
  const auto* resolved = doc_->Resolve(f);
  const auto* items = resolved ? resolved->if_contains("items") : nullptr;
  if (items && items->is_object()) out.schema = PatchSchema(doc_, doc_->Resolve(&items->get_object()));
  return out;
}

// Deep equality in which numbers compare by value and the key order of objects is ignored, while
// arrays must match position by position.
bool SameJson(const json::value& a, const json::value& b) {
  Kind ka = KindOf(a), kb = KindOf(b);
  if (ka != kb) return false;
  switch (ka) {
    case Kind::kNumber: return Number(a) == Number(b);
    case Kind::kArray: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!SameJson(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kObject: {
      const auto &x = a.get_object(), &y = b.get_object();
      // Keys are unique within an object, so equal sizes plus finding each key of x in y proves
      // that the key sets are the same.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const auto* w = y.if_contains(k);
        if (!w || !SameJson(v, *w)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Example: original {image: v1, debug: true}, modified {image: v2}, live {image: v1, debug: true,
// replicas: 3}. The first diff gives {image: v2} and passes over the live-only replicas; the
// second gives {debug: null}; the merged patch is {debug: null, image: v2}.
Result<json::object> ThreeWayStrategicMergePatch(const json::object& original, const json::object& modified,
                                                 const json::object& current, const PatchSchema& schema) {
  auto delta = DiffMaps(current, modified, schema, {.ignore_deletions = true, .set_element_order = true});
  if (!delta) return Fail(delta.error());
  // Deletions are measured against the old manifest rather than the live object, so only fields
  // the previous manifest set itself can be removed.
  auto deletions =
      DiffMaps(original, modified, schema, {.ignore_changes_and_additions = true, .set_element_order = true});
  if (!deletions) return Fail(deletions.error());
  MergePatches(*deletions, *delta, schema);
  return std::move(*deletions);
}

// From {a: 1, b: {c: 1, d: 2}} to {b: {c: 1, d: 3}} the patch is {a: null, b: {d: 3}}. Only pairs
// of objects are descended into; arrays are sent whole on any difference, as a JSON merge patch
// cannot address single elements.
json::object TwoWayMergePatch(const json::object& original, const json::object& modified) {
  json::object patch;
  for (const auto& [key, ov] : original) {
    if (!modified.contains(key)) patch[key] = nullptr;
  }
  for (const auto& [key, mv] : modified) {
    const auto* ov = original.if_contains(key);
    if (ov && ov->is_object() && mv.is_object()) {
      auto sub = TwoWayMergePatch(ov->get_object(), mv.get_object());
      if (!sub.empty()) patch[key] = std::move(sub);
    } else if (!ov || !SameJson(*ov, mv)) {
      patch[key] = mv;
    }
  }
  return patch;
}

}  // namespace halcyra::helm
