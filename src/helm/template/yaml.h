// YAML as Helm's toYaml writes it: the value goes through Go's JSON encoder
// and back through the YAML 1.1 library Helm uses, so maps are written with
// their keys in that library's natural order ("a2" before "a10"), numbers
// as JSON gave them (whole floats as integers), strings plain where they
// would read back as the same string, else double-quoted (single-quoted
// where only YAML's indicators stand in the way), strings with line breaks
// as literal blocks, and long plain or quoted strings folded at spaces past
// column 80, as that library folds them.
#pragma once

#include <string>

#include "helm/template/value.h"

namespace halcyra::helm::tmpl {

// The YAML text of `v`, ending in a newline.
std::string ToYaml(const Value& v);

// Whether a plain scalar `s` would read back as something other than a
// string under YAML 1.1 (true, ~, 12, 1e3, 2001-01-01, 1:20 ...).
bool YamlResolvesToNonString(std::string_view s);

}  // namespace halcyra::helm::tmpl
