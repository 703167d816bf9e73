// The functions a chart template may call: Sprig's (as Sprig v3.3.0 behaves)
// and Helm's own (include, tpl, required, fail, toYaml, fromYaml, toJson,
// fromJson and their array forms, lookup). Only these names parse: a
// template calling any other function is refused when it is parsed.
#pragma once

#include <functional>
#include <string>

#include "helm/template/exec.h"

namespace halcyra::helm::tmpl {

// Helm's error markers around the texts of required and fail.
inline constexpr std::string_view kWarnStart = "HELM_ERR_START";
inline constexpr std::string_view kWarnEnd = "HELM_ERR_END";

// lookup(apiVersion, kind, namespace, name): a map, empty when nothing is
// found (and always in a dry run).
using LookupFn = std::function<Result<Value>(const std::string&, const std::string&, const std::string&,
                                             const std::string&)>;

// Every function: Go's builtins, Sprig's, Helm's. `lookup` nullptr: lookup
// finds nothing.
std::shared_ptr<const FuncMap> ChartFunctions(LookupFn lookup = nullptr);

// Go's encoding/json text of a value (sorted keys; `escape_html` writes
// <, > and & as \u003c ...; `indent` non-empty: MarshalIndent's layout).
std::string GoJson(const Value& v, bool escape_html, std::string_view indent = {});

// The value as text, as Sprig's strval gives it.
std::string StrVal(const Value& v);

}  // namespace halcyra::helm::tmpl
