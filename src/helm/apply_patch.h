// The patches with which Helm updates an object that exists: a three-way
// strategic merge patch for the built-in kinds (the old manifest, the new
// manifest and the live object; merge keys and strategies read from the
// server's OpenAPI v3 schema of the kind), and a two-way JSON merge patch
// (RFC 7386, old manifest to new) for every other kind.
//
// The three-way patch is Kubernetes' own: the changes and additions that
// take the live object to the new manifest (deletions ignored) merged with
// the deletions from the old manifest to the new one (changes ignored).
// Lists whose field carries the "merge" strategy are merged by their merge
// key (maps) or as sets (scalars), with Kubernetes' directives
// "$setElementOrder/<field>", "$deleteFromPrimitiveList/<field>",
// {"$patch": "delete"} and "$retainKeys"; every other list is replaced whole.
// Numbers compare by value (1 equals 1.0), as Go's decoder reads them.
//
// Pure functions over JSON values; thread-safe. A PatchSchema points into a
// SchemaDocument that must outlive it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"

namespace halcyra::helm {

// One OpenAPI v3 document of a group-version as the server serves it
// (/openapi/v3/apis/apps/v1), with its schemas indexed by group, version and
// kind ("x-kubernetes-group-version-kind").
class SchemaDocument {
 public:
  explicit SchemaDocument(boost::json::value doc);

  // The schema of a kind, or null when the document does not hold it.
  const boost::json::object* KindSchema(std::string_view group, std::string_view version,
                                        std::string_view kind) const;
  // The schema a node stands for: itself, or what its "$ref" (or a one-entry
  // "allOf" of a "$ref") names. Null for a reference that names nothing.
  const boost::json::object* Resolve(const boost::json::object* node) const;

 private:
  boost::json::value doc_;
  const boost::json::object* schemas_ = nullptr;
  std::map<std::string, const boost::json::object*> kinds_;  // "group/version/kind"
};

// The patch strategies of one place in an object. The empty schema knows no
// field: maps are diffed key by key and lists replaced.
class PatchSchema {
 public:
  PatchSchema() = default;
  PatchSchema(const SchemaDocument* doc, const boost::json::object* node) : doc_(doc), node_(node) {}

  struct Field;
  // The field `key` of a map (its own schema), or of a list (the schema of
  // its items), with the field's strategy and merge key.
  Field ForMap(std::string_view key) const;
  Field ForList(std::string_view key) const;

 private:
  const boost::json::object* FieldNode(std::string_view key) const;

  const SchemaDocument* doc_ = nullptr;
  const boost::json::object* node_ = nullptr;
};

struct PatchSchema::Field {
  PatchSchema schema;
  std::string strategy;   // "merge", "replace", "retainKeys", "merge,retainKeys" or ""
  std::string merge_key;  // for merged lists of maps
};

// The three-way strategic merge patch (overwriting whatever the live object
// changed). Fails (kInvalid) where a merged list mixes kinds of elements or
// an element lacks its merge key, as Kubernetes refuses those.
Result<boost::json::object> ThreeWayStrategicMergePatch(const boost::json::object& original,
                                                        const boost::json::object& modified,
                                                        const boost::json::object& current,
                                                        const PatchSchema& schema);

// RFC 7386 patch from `original` to `modified`.
boost::json::object TwoWayMergePatch(const boost::json::object& original, const boost::json::object& modified);

// Deep equality with numbers compared by value.
bool SameJson(const boost::json::value& a, const boost::json::value& b);

}  // namespace halcyra::helm
