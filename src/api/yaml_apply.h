// Reading objects for the YAML create and update routes.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace halcyra::api {

// One object read from YAML as the unstructured decoder reads it: the YAML
// reader (YAML 1.1 scalars as the Kubernetes tools read them, the alias
// budget), converted to JSON, which must be an object with a `kind`.
struct YamlObject {
  boost::json::value object;
  std::string group;    // from apiVersion ("" for the core group)
  std::string version;  // from apiVersion
  std::string kind;
  std::string ns;    // metadata.namespace ("" when absent)
  std::string name;  // metadata.name ("" when absent)
};

// Errors: the YAML reader's ("error converting YAML to JSON: yaml: line 3:
// ..."), "json: cannot unmarshal array into Go value of type
// map[string]interface {}" for a document that is no map, and "Object 'Kind'
// is missing in '<the JSON>'".
Result<YamlObject> DecodeYamlObject(std::string_view text);

// The pieces of a create body: split at every "\n---\n" (no other form
// separates), in body order, skipped ones included (so their numbers stay).
std::vector<std::string_view> SplitYamlDocuments(std::string_view body);

// True for a piece that is skipped silently: empty or "---" once trimmed,
// or only blank and "#" comment lines.
bool SkippedYamlPiece(std::string_view piece);

// Removes what a live object carries that a create must not send:
// metadata.resourceVersion, uid, selfLink, generation and the top-level
// status.
void StripServerFields(boost::json::value& object);

}  // namespace halcyra::api
