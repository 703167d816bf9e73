// A set of named templates and their execution under Helm's settings: a
// missing map key gives nil (printed "<no value>", which the caller may
// remove), functions come from one function table, and errors carry Go's
// texts ("template: NAME:LINE:COL: executing "NAME" at <NODE>: ...").
//
// A `Templates` object is not thread-safe; each rendering owns one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "helm/template/parse.h"
#include "helm/template/value.h"

namespace halcyra::helm::tmpl {

// Go parameter types a function declares; the executor checks and converts
// each argument as Go's template package does before the call.
enum class Param : uint8_t { kAny, kString, kInt, kInt64, kFloat, kBool, kList, kMap };

class Templates;

// What a function sees of the running execution.
struct CallContext {
  Templates& templates;
};

// A function's failure: the executor reports "error calling NAME: TEXT".
struct FuncError {
  std::string message;
};

struct FuncDef {
  std::vector<Param> params;
  // The type of further arguments, when the function takes any number.
  std::optional<Param> variadic;
  std::function<Value(CallContext&, std::vector<Value>&)> fn;
};

using FuncMap = std::map<std::string, FuncDef, std::less<>>;

// The builtins of Go's template package (and, or, not, len, index, slice,
// print, printf, println, eq, ne, lt, le, gt, ge, html, js, urlquery, call).
void AddBuiltins(FuncMap& funcs);

class Templates {
 public:
  // `name` is the set's own name (Helm's is "gotpl"), used in texts.
  Templates(std::string name, std::shared_ptr<const FuncMap> funcs);

  // Parses `text` under `name` and adds its templates; a define replaces an
  // earlier one of the same name unless its body is empty.
  Status Parse(std::string_view name, std::string_view text);
  bool Has(std::string_view name) const;
  const FuncMap& funcs() const { return *funcs_; }
  const std::string& name() const { return name_; }

  // Runs the template `name` with dot `data`.
  Result<std::string> Execute(std::string_view name, const Value& data);

  // A copy of the set sharing the parsed trees (for tpl, which adds one).
  std::unique_ptr<Templates> Clone() const;

  // Nesting of template calls across include/tpl; bounded.
  int& depth() { return depth_; }

 private:
  std::string name_;
  std::shared_ptr<const FuncMap> funcs_;
  std::map<std::string, std::shared_ptr<Tree>, std::less<>> trees_;
  int depth_ = 0;
};

// Most nested template calls (template, include, tpl) in one execution.
inline constexpr int kMaxTemplateDepth = 200;

}  // namespace halcyra::helm::tmpl
