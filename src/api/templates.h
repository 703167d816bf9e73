// Starting texts for new objects, and the table-driven kind-to-plural
// conversion of the YAML routes.
//
// For a kind of the core group: one of nineteen fixed templates, or a
// generic skeleton. For a custom kind: a commented YAML skeleton generated
// from the OpenAPI v3 schema of its CustomResourceDefinition; required
// fields carry a "<Fill here ...>" placeholder, optional ones are commented
// out with a default or a placeholder.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace halcyra::api {

// The plural resource name of a kind without asking a cluster: a 52-row
// table keyed by the exact kind text (case-sensitive: "endpoints" misses
// it), else English endings of the lower-cased kind. ("Gateway" gives
// "gateways", "Endpoints" "endpoints", "endpoints" "endpointses", "Y" "ies".)
std::string getResourceName(std::string_view kind);

// The fixed template of `kind` (exact text), or the generic skeleton. No
// newline after the last line.
std::string getBuiltInResourceTemplate(std::string_view kind);

// The skeleton for `group`/`version` `kind` from a CRD object, in either
// layout (spec.versions[].schema.openAPIV3Schema, or the legacy
// spec.validation.openAPIV3Schema). Schema oddities never fail: missing
// keys give the empty or default choices, non-map nodes are skipped.
std::string generateTemplateFromCRD(const boost::json::value& crd, std::string_view group, std::string_view version,
                                    std::string_view kind);

// The lines of one field and its children at `depth` (two spaces a level);
// an empty name writes the children only.
std::string generateSpecFromSchema(std::string_view name, const boost::json::object& node, int depth);

}  // namespace halcyra::api
