// The patch formats kubectl sends: JSON merge patch (RFC 7386), JSON patch
// (RFC 6902) and strategic merge patch with the merge keys of the common
// built-in kinds. Pure functions.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "store.h"

namespace halcyra::fake {

boost::json::value ApplyMergePatch(const boost::json::value& target, const boost::json::value& patch);
ApiResult<boost::json::value> ApplyJsonPatch(const boost::json::value& target, const boost::json::value& patch);
// Strategic merge: lists with a merge key ("containers" by name, "ports" by
// containerPort or port, "volumeMounts" by mountPath ...) merge item by
// item; the directives $patch, $retainKeys, $setElementOrder/<list> and
// $deleteFromPrimitiveList/<list> are honoured.
ApiResult<boost::json::value> ApplyStrategicMergePatch(const boost::json::value& target,
                                                       const boost::json::value& patch);

// YAML (or JSON) text to JSON: one document; multi-document text yields an array.
ApiResult<boost::json::value> YamlToJson(const std::string& text, bool multi = false);

}  // namespace halcyra::fake
