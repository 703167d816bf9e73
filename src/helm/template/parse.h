// The parser of the Go template language: text and actions between "{{" and
// "}}", trim markers ("{{- ", " -}}"), comments, pipelines with variables,
// if/range/with with else (and "else if", "else with"), define, template,
// block, break and continue. A call of a function the caller does not know is
// refused here, with Go's text ("template: NAME:LINE: function "F" not
// defined"), as are undefined variables and malformed actions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halcyra::helm::tmpl {

enum class NodeType : uint8_t {
  kList,
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue,
  kPipe,
  kCommand,
  kField,       // .A.B: idents
  kVariable,    // $x.A: idents[0] is the variable
  kDot,
  kNil,
  kBool,
  kNumber,
  kString,
  kIdentifier,  // a function name
  kChain,       // (pipe).A.B or f.A: nodes[0] and idents
};

struct Tree;

struct Node {
  NodeType type;
  size_t pos = 0;
  const Tree* tree = nullptr;
  // Text: the text; String: the value; Identifier: the name; Number: the
  // literal; Template: the template name.
  std::string text;
  std::vector<std::string> idents;
  // List: the items; Pipe: the commands; Command: the operands; Chain: the
  // operand.
  std::vector<std::unique_ptr<Node>> nodes;
  // Pipe: the declared variables (kVariable nodes).
  std::vector<std::unique_ptr<Node>> decls;
  bool is_assign = false;
  // If/Range/With/Template/Action: the pipeline; else-branch and body.
  std::unique_ptr<Node> pipe;
  std::unique_ptr<Node> list;
  std::unique_ptr<Node> else_list;
  // Number and Bool.
  bool bool_value = false;
  bool is_int = false;
  bool is_float = false;
  int64_t int_value = 0;
  double float_value = 0;

  // Go's text of the node, as its error context shows it.
  std::string String() const;
};

// One parsed template: its name, the name of the text it came from (for
// error locations) and its root list.
struct Tree {
  std::string name;
  std::string parse_name;
  std::shared_ptr<const std::string> text;
  std::unique_ptr<Node> root;

  // "PARSENAME:LINE:COL" of a node.
  std::string Location(const Node& n) const;
  // Whether the tree holds only blank text (and defines).
  bool IsEmpty() const;
};

struct ParseResult {
  // The tree of the text itself first, then one tree per define/block.
  std::vector<std::shared_ptr<Tree>> trees;
};

// Parses `text` as the template `name`. `has_function` says whether a
// function name is known.
Result<ParseResult> Parse(std::string_view name, std::string_view text,
                          const std::function<bool(std::string_view)>& has_function);

}  // namespace halcyra::helm::tmpl
