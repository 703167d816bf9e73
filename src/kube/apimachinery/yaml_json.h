// The one YAML <-> JSON converter of the process.
//
// Reading types plain scalars as the YAML 1.1 reader of the Kubernetes tools
// does: y/yes/on/true and n/no/off/false (each lower case, Capitalised or
// UPPER case) are booleans; "", ~ and null are null; integers in decimal,
// hex (0x1F), octal (0777, 0o777) and binary (0b101), with "_" separators;
// floats (1.5, 1e3, .5); .inf and .nan are floats that JSON cannot hold, so
// a document with one fails as Go's JSON encoder fails ("json: unsupported
// value: +Inf"). Timestamps stay strings. Quoted scalars are always strings;
// the tags !!str, !!int, !!float, !!bool, !!null and !!binary are honoured;
// other tags are ignored. Map keys that are not strings become their text
// ("1", "true"); merge keys ("<<") merge maps. Aliases are expanded, but a
// document whose expansion exceeds a node budget is refused ("yaml: document
// contains excessive aliasing"), so an alias bomb costs no more than a few
// times its own size. A merge counts as a level of nesting (documents
// nested deeper than 2000 levels fail "yaml: exceeded max depth of 2000"),
// and a merge of a map into itself or into a map that holds it is refused
// ("yaml: map merge refers to a map that contains it"). Stateless
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <yaml-cpp/node/node.h>

#include "common/error.h"

namespace halcyra::kube {

struct YamlReadOptions {
  // Most nodes (counting every expansion of an alias) one document may
  // produce. 0: max(100000, 4 x the text's length in bytes).
  size_t max_nodes = 0;
};

// The first document of `text` as a yaml-cpp node (null for an empty text).
// The whole text must read: every document after the first opened by "---"
// (text left after a document is refused, never dropped: "yaml: line N: did
// not find expected <document start>", or Go's "could not find expected
// ':'" for a plain line after a block list), and no plain line without ':'
// inside a block mapping. Errors: "yaml: line N: <reason>" (N counted from 1).
Result<YAML::Node> LoadYamlDocument(std::string_view text);

// The first document of `text` as JSON (null for an empty text), read and
// checked as LoadYamlDocument reads it. Errors: "yaml: line N: <reason>"
// for text that does not parse (N counted from 1), the aliasing and
// unsupported-value errors above, and "unsupported map key" errors for
// null, list or map keys.
Result<boost::json::value> YamlToJson(std::string_view text, const YamlReadOptions& options = {});

// Every document of a multi-document text ("---" separators), in order.
// Empty (null) documents are skipped, as kubectl skips them.
Result<std::vector<boost::json::value>> YamlDocumentsToJson(std::string_view text,
                                                            const YamlReadOptions& options = {});

// One parsed yaml-cpp node as JSON, with the same typing. `max_nodes` 0
// means 100000.
Result<boost::json::value> YamlNodeToJson(const YAML::Node& node, size_t max_nodes = 0);

// YAML text for a JSON value as the Kubernetes tools write it: block style,
// map keys in the YAML writer's natural order ("a2" before "a10"), strings
// quoted wherever they would read back as something else ("true", "1",
// "null", ""), no document marker, ending in a newline.
std::string JsonToYaml(const boost::json::value& value);

// A yaml-cpp node (parsed, built, or mixed) as YAML text in block style
// (flow style where the node asks for it), ending in a newline. Plain
// scalars that were read plain are written as they were; every other string
// scalar is quoted wherever it would read back as something else, so a
// loaded document written back keeps its types. Anchors, aliases and
// comments are not kept (aliases are written out in full).
std::string EmitYaml(const YAML::Node& node);

// The same value as a yaml-cpp node (strings that need it carry the tag
// "!" so that an emitter quotes them), for writing into a YAML document.
YAML::Node JsonToYamlNode(const boost::json::value& value);

}  // namespace halcyra::kube
