// A chart's values.schema.json checked as Helm checks it (JSON Schema, the
// draft the document names), for the keywords charts use: type, enum,
// const, required, properties, additionalProperties, items, minimum,
// maximum, exclusiveMinimum, exclusiveMaximum, multipleOf, minLength,
// maxLength, pattern, minItems, maxItems, uniqueItems, minProperties,
// maxProperties, $ref to the document's own definitions, and the
// annotations ($schema, $id, title, description, default, examples,
// $comment, definitions, $defs, deprecated, readOnly, writeOnly). A schema
// with any other keyword is refused rather than half checked.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "helm/template/value.h"

namespace halcyra::helm::render {

// The failures, one "- at 'POINTER': REASON" line each in the validator's
// order, each line ending in a newline; empty when the values conform.
// Errors: the schema is no JSON, or uses a keyword that is not checked.
Result<std::string> CheckSchema(std::string_view schema_json, const tmpl::Value& values);

}  // namespace halcyra::helm::render
