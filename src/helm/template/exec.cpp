/*
 * Runs parsed Go templates against a data value and returns the text they produce. Templates keeps
 * the trees by name; Execute creates a State for each run, which walks the tree, evaluates
 * pipelines and appends to an output string. A nested template goes back through Execute, so it
 * has its own variables and output, while the depth count in Templates limits recursion. Errorf
 * raises failures as ExecFailure, which Execute turns into an error result. The function map must
 * hold its names before Parse is called, because parsing checks names against it.
 */
#include "helm/template/exec.h"

#include <fmt/format.h>

#include "helm/template/gofmt.h"

namespace halcyra::helm::tmpl {
namespace {

// Carries a finished message out of the walk. Execute catches it, so it does not cross from a
// nested template into the caller as an exception.
struct ExecFailure {
  std::string message;
};
// Thrown by Walk and caught by WalkRange. The throw skips the variable cleanup of if and with
// blocks on its way, so the range must trim vars_ itself.
struct BreakSignal {};
struct ContinueSignal {};

// A value being evaluated, with Go's difference between no value at all
// (`invalid`: a nil pipeline result, a nil dot) and a nil that a map lookup or
// a call returned (an interface holding nil).
struct Eval {
  Value v;
  bool invalid = false;
  // Read out of a map or list, so that Go's static type is interface {}.
  bool iface = false;
};

// Spells the parameter types as Go does, because the names go straight into error messages.
std::string ParamName(Param p) {
  switch (p) {
    case Param::kAny: return "interface {}";
    case Param::kString: return "string";
    case Param::kInt: return "int";
    case Param::kInt64: return "int64";
    case Param::kFloat: return "float64";
    case Param::kBool: return "bool";
    case Param::kList: return "[]interface {}";
    case Param::kMap: return "map[string]interface {}";
  }
  return "";
}

// One run of one tree. It keeps references to the set, the tree and the output string, so all
// three must outlive it.
class State {
 public:
  State(Templates& set, const Tree& tree, std::string& out) : set_(set), tree_(&tree), out_(out) {}

  void Run(const Value& dot) {
    // "$" sits at the bottom of the stack for the whole run, since each later resize goes back to
    // a size taken after this push.
    vars_.push_back({"$", dot});
    Walk(dot, *tree_->root);
  }

 private:
  // Reports the error at node_, so code must call At for the right node before failing. Evaluating
  // a child moves node_, which is why several methods call At again afterwards.
  [[noreturn]] void Errorf(std::string msg) {
    if (node_ == nullptr) {
      throw ExecFailure{fmt::format("template: {}: {}", tree_->name, msg)};
    }
    // The whole node, as Go's text/template names it (older releases cut
    // it at 20 characters; the Go that builds Helm does not).
    std::string context = node_->String();
    // The location comes from the tree the node belongs to, if it has one, while the "executing"
    // name is that of the tree being run.
    const Tree* t = node_->tree ? node_->tree : tree_;
    throw ExecFailure{fmt::format("template: {}: executing \"{}\" at <{}>: {}", t->Location(*node_),
                                  tree_->name, context, msg)};
  }
  void At(const Node& n) { node_ = &n; }

  void Walk(const Value& dot, const Node& n) {
    At(n);
    switch (n.type) {
      case NodeType::kAction: {
        Eval v = EvalPipeline(dot, n.pipe.get());
        // A pipeline that declares or assigns a variable prints nothing.
        if (n.pipe->decls.empty()) PrintOut(n, v);
        return;
      }
      case NodeType::kBreak: throw BreakSignal{};
      case NodeType::kContinue: throw ContinueSignal{};
      case NodeType::kIf:
      case NodeType::kWith: {
        // Marked before the pipeline runs, so a variable declared in the if or with header is
        // visible in both branches and dropped after them.
        size_t mark = vars_.size();
        Eval v = EvalPipeline(dot, n.pipe.get());
        if (Truth(v.v)) {
          // Only the main branch of with gets the tested value as dot; the else branch keeps the
          // outer dot.
          Walk(n.type == NodeType::kWith ? v.v : dot, *n.list);
        } else if (n.else_list) {
          Walk(dot, *n.else_list);
        }
        vars_.resize(mark);
        return;
      }
      case NodeType::kList:
        // A list does not trim vars_, so a variable declared in one node stays visible to the
        // siblings after it. The enclosing if, with or range removes it.
        for (const auto& c : n.nodes) Walk(dot, *c);
        return;
      case NodeType::kRange: WalkRange(dot, n); return;
      case NodeType::kTemplate: WalkTemplate(dot, n); return;
      case NodeType::kText: out_ += n.text; return;
      default: Errorf("unknown node: " + n.String());
    }
  }

  void PrintOut(const Node& n, const Eval& v) {
    At(n);
    if (v.v.is_nil()) {
      out_ += "<no value>";
      return;
    }
    out_ += PrintValue(v.v);
  }

  void WalkRange(const Value& dot, const Node& r) {
    // Two marks are needed. The later one, mark, keeps the loop's own variables between
    // iterations, while outer removes them once the range is done.
    size_t outer = vars_.size();
    Eval val = EvalPipeline(dot, r.pipe.get());
    size_t mark = vars_.size();
    const auto& decls = r.pipe->decls;
    auto one = [&](const Value& index, const Value& elem) {
      if (!decls.empty()) {
        if (r.pipe->is_assign) {
          // With two variables the first gets the index and the second the element; a single
          // variable gets the element. In the declaring form EvalPipeline has already pushed them
          // in order, so the element belongs in the last slot and the index in the one before it.
          SetVar(decls[0]->idents[0], decls.size() > 1 ? index : elem);
        } else {
          vars_[vars_.size() - 1].second = elem;
        }
      }
      if (decls.size() > 1) {
        if (r.pipe->is_assign) SetVar(decls[1]->idents[0], elem);
        else vars_[vars_.size() - 2].second = index;
      }
      try {
        // A continue ends only this call, and the resize below still drops whatever the body
        // declared.
        Walk(elem, *r.list);
      } catch (const ContinueSignal&) {
      }
      vars_.resize(mark);
    };
    bool ran = false;
    try {
      switch (val.v.kind()) {
        case Value::Kind::kList: {
          auto keep = val.v.list_ptr();
          for (size_t i = 0; i < keep->size(); ++i) {
            ran = true;
            one(Value(static_cast<int64_t>(i)), (*keep)[i]);
          }
          break;
        }
        case Value::Kind::kMap: {
          auto keep = val.v.map_ptr();
          // The entries are copied first, so a function called in the body can change the map
          // without invalidating the iteration. Keys added meanwhile are not visited.
          std::vector<std::pair<std::string, Value>> items(keep->begin(), keep->end());
          for (const auto& [k, e] : items) {
            ran = true;
            one(Value(k), e);
          }
          break;
        }
        case Value::Kind::kInt: {
          if (decls.size() > 1) {
            Errorf(fmt::format("can't use {} to iterate over more than one variable", PrintValue(val.v)));
          }
          // Ranging over 3 gives 0, 1 and 2 in the integer type of the bound. Zero or a negative
          // number runs no iteration and falls to the else branch.
          for (int64_t i = 0; i < val.v.as_int(); ++i) {
            ran = true;
            one(Value(i, val.v.int_type()), Value(i, val.v.int_type()));
          }
          break;
        }
        case Value::Kind::kNil: break;
        default: Errorf(fmt::format("range can't iterate over {}", PrintValue(val.v)));
      }
    } catch (const BreakSignal&) {
      // A break leaves the lambda before its own resize, so the body's variables are removed here.
      vars_.resize(mark);
      ran = true;
    }
    // The else branch runs with the outer dot and outside the try, so a break thrown in it would
    // go to an enclosing range, not this one.
    if (!ran && r.else_list) Walk(dot, *r.else_list);
    vars_.resize(outer);
  }

  void WalkTemplate(const Value& dot, const Node& t) {
    At(t);
    if (!set_.Has(t.text)) Errorf(fmt::format("template \"{}\" not defined", t.text));
    // Execute has the same limit, but checking here lets the error name the template call that
    // exceeded it.
    if (set_.depth() >= kMaxTemplateDepth) {
      Errorf(fmt::format("exceeded maximum template depth ({})", kMaxTemplateDepth));
    }
    // Without a pipeline the nested template gets nil as its dot, not the caller's dot.
    Eval v = t.pipe ? EvalPipeline(dot, t.pipe.get()) : Eval{Value(), true};
    auto r = RunNested(t.text, v.v);
    // The message is passed on as it is; going through Errorf would put a second location in front
    // of it.
    if (!r) throw ExecFailure{r.error().message()};
  }

 public:
  Status RunNested(std::string_view name, const Value& dot);

 private:
  // Runs the commands from left to right and hands each result to the next as its last argument: 3
  // | printf "%d-%d" 2 calls printf with 2 and then 3, giving "2-3".
  Eval EvalPipeline(const Value& dot, const Node* pipe) {
    if (pipe == nullptr) return Eval{Value(), true};
    At(*pipe);
    std::optional<Eval> value;
    for (const auto& cmd : pipe->nodes) {
      value = EvalCommand(dot, *cmd, value);
    }
    Eval out = value.value_or(Eval{Value(), true});
    // This makes parentheses matter for missing keys. If a is not in the map, .a.b fails with a
    // nil pointer error, but (.a).b gives nil, because the inner pipeline marks its nil as
    // invalid.
    if (out.v.is_nil()) out.invalid = true;  // Go digs into interface{} results
    for (const auto& d : pipe->decls) {
      if (pipe->is_assign) SetVar(d->idents[0], out.v);
      else vars_.push_back({d->idents[0], out.v});
    }
    return out;
  }

  // Fails when a plain value is given arguments, either written after it or piped in through
  // final.
  void NotAFunction(const Node& cmd, const std::optional<Eval>& final) {
    if (cmd.nodes.size() > 1 || final) {
      Errorf(fmt::format("can't give argument to non-function {}", cmd.nodes[0]->String()));
    }
  }

  // The first node decides what the command is. Fields, chains, functions and variables receive
  // cmd and final so they can handle arguments themselves; the rest are refused arguments by
  // NotAFunction.
  Eval EvalCommand(const Value& dot, const Node& cmd, const std::optional<Eval>& final) {
    const Node& first = *cmd.nodes[0];
    switch (first.type) {
      case NodeType::kField: return EvalFieldNode(dot, first, &cmd, final);
      case NodeType::kChain: return EvalChain(dot, first, &cmd, final);
      case NodeType::kIdentifier: return EvalFunction(dot, first, &cmd, final);
      case NodeType::kPipe:
        NotAFunction(cmd, final);
        return EvalPipeline(dot, &first);
      case NodeType::kVariable: return EvalVariable(dot, first, &cmd, final);
      default: break;
    }
    At(first);
    NotAFunction(cmd, final);
    switch (first.type) {
      case NodeType::kBool: return Eval{Value(first.bool_value)};
      case NodeType::kDot: return Eval{dot};
      case NodeType::kNil: Errorf("nil is not a command");
      case NodeType::kNumber: return Eval{IdealConstant(first)};
      case NodeType::kString: return Eval{Value(first.text)};
      default: Errorf(fmt::format("can't evaluate command {}", first.String()));
    }
  }

  Value IdealConstant(const Node& n) {
    At(n);
    bool rune = !n.idents.empty();
    std::string_view t = n.text;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    // A hex integer may contain the letter e, so it must be kept out of the float test: 0x1e is
    // the int 30, while 1e3 is a float and so is 0x1p4.
    bool hex_int = (t.starts_with("0x") || t.starts_with("0X")) && t.find_first_of("pP") == std::string_view::npos;
    if (n.is_float && !hex_int && !rune && n.text.find_first_of(".eEpP") != std::string::npos) {
      return Value(n.float_value);
    }
    if (n.is_int) return Value(n.int_value);
    if (n.is_float) return Value(n.float_value);
    Errorf(fmt::format("{} overflows int", n.text));
  }

  Eval EvalFieldNode(const Value& dot, const Node& field, const Node* cmd, const std::optional<Eval>& final) {
    At(field);
    return EvalFieldChain(dot, Eval{dot}, field, field.idents, 0, cmd, final);
  }

  Eval EvalChain(const Value& dot, const Node& chain, const Node* cmd, const std::optional<Eval>& final) {
    // A literal nil is refused before evaluation, since EvalField would otherwise quietly return
    // nil for it.
    if (chain.nodes[0]->type == NodeType::kNil) {
      Errorf(fmt::format("indirection through explicit nil in {}", chain.String()));
    }
    Eval base = EvalArgRaw(dot, *chain.nodes[0]);
    return EvalFieldChain(dot, base, chain, chain.idents, 0, cmd, final);
  }

  Eval EvalVariable(const Value& dot, const Node& var, const Node* cmd, const std::optional<Eval>& final) {
    At(var);
    Value v = VarValue(var.idents[0]);
    if (var.idents.size() == 1) {
      if (cmd) NotAFunction(*cmd, final);
      return Eval{v, v.is_nil()};
    }
    // idents[0] is the variable's own name, so the field lookup starts at 1.
    return EvalFieldChain(dot, Eval{v, v.is_nil()}, var, var.idents, 1, cmd, final);
  }

  // Only the last name receives the arguments: in .a.b "x", a is looked up plainly and "x" goes to
  // b. The list must hold at least one name.
  Eval EvalFieldChain(const Value& dot, Eval receiver, const Node& node, const std::vector<std::string>& idents,
                      size_t from, const Node* cmd, const std::optional<Eval>& final) {
    size_t n = idents.size();
    for (size_t i = from; i + 1 < n; ++i) {
      receiver = EvalField(dot, idents[i], node, nullptr, std::nullopt, receiver);
    }
    return EvalField(dot, idents[n - 1], node, cmd, final, receiver);
  }

  Eval EvalField(const Value& dot, const std::string& name, const Node& node, const Node* cmd,
                 const std::optional<Eval>& final, const Eval& receiver) {
    At(node);
    if (receiver.v.is_nil()) {
      // An invalid nil receiver yields nil again, while a nil that came from a map lookup is an
      // error.
      if (receiver.invalid) return Eval{Value(), true};
      Errorf(fmt::format("nil pointer evaluating interface {{}}.{}", name));
    }
    bool has_args = (cmd && cmd->nodes.size() > 1) || final.has_value();
    if (receiver.v.is_object()) {
      const Object& obj = receiver.v.as_object();
      if (obj.IsField(name)) {
        if (has_args) Errorf(fmt::format("{} has arguments but cannot be invoked as function", name));
        // Invoke answers on two levels: an empty optional means there is no such member and leads
        // to the "can't evaluate field" error below, while a failed result inside it is the
        // member's own error.
        auto r = obj.Invoke(name, {});
        if (r && !*r) Errorf(r->error().message());
        if (r) return Eval{**r};
      } else {
        std::vector<Value> args;
        if (cmd) {
          for (size_t i = 1; i < cmd->nodes.size(); ++i) args.push_back(EvalArgRaw(dot, *cmd->nodes[i]).v);
        }
        if (final) args.push_back(final->v);
        // Evaluating the arguments moved node_, so it is set back for the errors that follow.
        At(node);
        auto r = obj.Invoke(name, args);
        if (r) {
          if (!*r) Errorf(fmt::format("error calling {}: {}", name, r->error().message()));
          return Eval{**r};
        }
      }
      Errorf(fmt::format("can't evaluate field {} in type {}", name, obj.TypeName()));
    }
    if (receiver.v.is_map()) {
      if (has_args) Errorf(fmt::format("{} is not a method but has arguments", name));
      const Map& m = receiver.v.as_map();
      auto it = m.find(name);
      // A missing key is nil and not an error, so printing it gives "<no value>". It is not marked
      // invalid, so a further field on it fails.
      if (it == m.end()) return Eval{Value(), false, true};
      return Eval{it->second, false, true};
    }
    Errorf(fmt::format("can't evaluate field {} in type {}", name,
                       receiver.iface ? std::string("interface {}") : TypeName(receiver.v)));
  }

  Value VarValue(const std::string& name) {
    // Searches from the newest entry, so an inner declaration hides an outer one of the same name.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    Errorf(fmt::format("undefined variable: {}", name));
  }
  void SetVar(const std::string& name, const Value& v) {
    // Uses the same search order as VarValue and changes the entry in place, so an assignment
    // inside an if block to a variable declared outside it is kept after the block.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    Errorf(fmt::format("undefined variable: {}", name));
  }

  // An argument's value before any parameter type is applied.
  Eval EvalArgRaw(const Value& dot, const Node& n) {
    At(n);
    switch (n.type) {
      case NodeType::kDot: return Eval{dot, dot.is_nil()};
      case NodeType::kNil: return Eval{Value(), true};
      case NodeType::kField: return EvalFieldNode(dot, n, nullptr, std::nullopt);
      case NodeType::kVariable: return EvalVariable(dot, n, nullptr, std::nullopt);
      case NodeType::kPipe: return EvalPipeline(dot, &n);
      // Passing no command means a function named as an argument is called without arguments of
      // its own.
      case NodeType::kIdentifier: return EvalFunction(dot, n, nullptr, std::nullopt);
      case NodeType::kChain: return EvalChain(dot, n, nullptr, std::nullopt);
      case NodeType::kBool: return Eval{Value(n.bool_value)};
      case NodeType::kNumber: return Eval{IdealConstant(n)};
      case NodeType::kString: return Eval{Value(n.text)};
      default: Errorf(fmt::format("can't handle {} for arg", n.String()));
    }
  }

  // Go's check of a value against a parameter type.
  Value Validate(const Eval& e, Param p) {
    if (p == Param::kAny) return e.v;
    const Value& v = e.v;
    if (v.is_nil()) {
      // Nil is accepted for two parameter types: a list parameter receives an empty list, but a
      // map parameter receives nil, so such functions must cope with it.
      if (p == Param::kList) return Value(List{});
      if (p == Param::kMap) return Value();
      if (e.invalid) Errorf(fmt::format("invalid value; expected {}", ParamName(p)));
      Errorf(fmt::format("wrong type for value; expected {}; got interface {{}}", ParamName(p)));
    }
    bool ok = false;
    switch (p) {
      case Param::kString: ok = v.is_string(); break;
      // Integer types are not converted: an int64 value is refused by an int parameter, and an int
      // by an int64 one.
      case Param::kInt: ok = v.is_int() && v.int_type() == IntType::kInt; break;
      case Param::kInt64: ok = v.is_int() && v.int_type() == IntType::kInt64; break;
      case Param::kFloat: ok = v.is_float(); break;
      case Param::kBool: ok = v.kind() == Value::Kind::kBool; break;
      case Param::kList: ok = v.is_list(); break;
      case Param::kMap: ok = v.is_map(); break;
      case Param::kAny: ok = true; break;
    }
    if (!ok) Errorf(fmt::format("wrong type for value; expected {}; got {}", ParamName(p), TypeName(v)));
    return v;
  }

  // Literals are checked against the parameter type directly, so a number literal takes the
  // integer type the parameter wants. Other nodes are evaluated first and then have to match it in
  // Validate.
  Value EvalArg(const Value& dot, const Node& n, Param p) {
    At(n);
    if (p != Param::kAny) {
      switch (n.type) {
        case NodeType::kNil:
          if (p == Param::kList) return Value(List{});
          if (p == Param::kMap) return Value();
          Errorf(fmt::format("cannot assign nil to {}", ParamName(p)));
        case NodeType::kBool:
          if (p != Param::kBool) Errorf(fmt::format("expected {}; found {}", ParamName(p), n.String()));
          return Value(n.bool_value);
        case NodeType::kString:
          if (p != Param::kString) Errorf(fmt::format("expected {}; found {}", ParamName(p), n.String()));
          return Value(n.text);
        case NodeType::kNumber:
          if (p == Param::kInt || p == Param::kInt64) {
            if (!n.is_int) Errorf(fmt::format("expected integer; found {}", n.String()));
            return Value(n.int_value, p == Param::kInt64 ? IntType::kInt64 : IntType::kInt);
          }
          if (p == Param::kFloat) {
            if (!n.is_float) Errorf(fmt::format("expected float; found {}", n.String()));
            return Value(n.float_value);
          }
          Errorf(fmt::format("expected {}; found {}", ParamName(p), n.String()));
        default: break;
      }
    }
    Eval e = EvalArgRaw(dot, n);
    At(n);
    return Validate(e, p);
  }

  Eval EvalFunction(const Value& dot, const Node& ident, const Node* cmd, const std::optional<Eval>& final) {
    At(ident);
    const std::string& name = ident.text;
    auto it = set_.funcs().find(name);
    if (it == set_.funcs().end()) Errorf(fmt::format("\"{}\" is not a defined function", name));
    const FuncDef& def = it->second;
    const Node* call_node = cmd ? cmd : &ident;
    // A piped value counts as an argument: 3 | printf "%d" gives 2. The count is checked before
    // any argument is evaluated.
    size_t given = (cmd ? cmd->nodes.size() - 1 : 0) + (final ? 1 : 0);
    size_t fixed = def.params.size();
    if (def.variadic) {
      if (given < fixed) {
        Errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name, fixed, given));
      }
    } else if (given != fixed) {
      Errorf(fmt::format("wrong number of args for {}: want {} got {}", name, fixed, given));
    }
    // and/or evaluate lazily and return the deciding operand.
    if (name == "and" || name == "or") {
      Eval v;
      // or stops at the first true operand and and at the first false one, returning the operand
      // itself: and 1 0 2 gives 0 and leaves 2 unevaluated. If none decides, the last operand is
      // returned.
      bool want = name == "or";
      if (cmd) {
        for (size_t i = 1; i < cmd->nodes.size(); ++i) {
          v = EvalArgRaw(dot, *cmd->nodes[i]);
          if (Truth(v.v) == want) return v;
        }
      }
      if (final) v = *final;
      return v;
    }
    std::vector<Value> args;
    args.reserve(given);
    size_t idx = 0;
    // Positions past the fixed parameters take the variadic type. Reading it is valid because the
    // count check has refused extra arguments for functions without one.
    auto type_of = [&](size_t i) { return i < fixed ? def.params[i] : *def.variadic; };
    if (cmd) {
      for (size_t i = 1; i < cmd->nodes.size(); ++i, ++idx) args.push_back(EvalArg(dot, *cmd->nodes[i], type_of(idx)));
    }
    if (final) {
      At(*call_node);
      // The piped value is already evaluated, so it is only validated, against the type of the
      // last position.
      args.push_back(Validate(*final, type_of(idx)));
    }
    At(*call_node);
    CallContext ctx{set_};
    try {
      Value r = def.fn(ctx, args);
      return Eval{std::move(r)};
    } catch (const FuncError& e) {
      At(*call_node);
      Errorf(fmt::format("error calling {}: {}", name, e.message));
    }
  }

  Templates& set_;
  const Tree* tree_;
  std::string& out_;
  // The node being evaluated, used only to locate errors. While it is null, Errorf reports just
  // the template name.
  const Node* node_ = nullptr;
  // A stack of names and values with the newest last. Scopes end by resizing it to an earlier
  // size.
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

Templates::Templates(std::string name, std::shared_ptr<const FuncMap> funcs)
    : name_(std::move(name)), funcs_(std::move(funcs)) {}

// Adds every tree found in the text, or none if it does not parse.
Status Templates::Parse(std::string_view name, std::string_view text) {
  auto parsed = tmpl::Parse(name, text, [this](std::string_view f) { return funcs_->contains(f); });
  if (!parsed) return std::unexpected(parsed.error());
  for (auto& tree : parsed->trees) {
    auto it = trees_.find(tree->name);
    // An empty tree does not replace a non-empty one of the same name; otherwise the latest
    // definition wins.
    if (it != trees_.end() && tree->IsEmpty() && !it->second->IsEmpty()) continue;
    trees_.insert_or_assign(tree->name, tree);
  }
  return {};
}

bool Templates::Has(std::string_view name) const { return trees_.contains(name); }

std::unique_ptr<Templates> Templates::Clone() const {
  auto c = std::make_unique<Templates>(name_, funcs_);
  // Copies the map but shares the trees, so parsing into the clone replaces only its own entries.
  // The depth is copied too, so runs on the clone still count towards the limit.
  c->trees_ = trees_;
  c->depth_ = depth_;
  return c;
}

Status State::RunNested(std::string_view name, const Value& dot) {
  auto r = set_.Execute(name, dot);
  if (!r) return std::unexpected(r.error());
  // Output is appended only after the nested run succeeds, so a failed one leaves no partial text.
  out_ += *r;
  return {};
}

Result<std::string> Templates::Execute(std::string_view name, const Value& data) {
  auto it = trees_.find(name);
  if (it == trees_.end()) {
    return std::unexpected(
        Error(fmt::format("template: no template \"{}\" associated with template \"{}\"", name, name_)));
  }
  if (depth_ >= kMaxTemplateDepth) {
    return std::unexpected(Error(fmt::format("template: {}: exceeded maximum template depth ({})",
                                             name, kMaxTemplateDepth)));
  }
  std::shared_ptr<Tree> tree = it->second;  // kept alive while it runs
  std::string out;
  // Each exit handled below must undo this increment, or later runs would reach the depth limit
  // too early.
  ++depth_;
  try {
    State st(*this, *tree, out);
    st.Run(data);
  } catch (const ExecFailure& f) {
    --depth_;
    return std::unexpected(Error(f.message));
  } catch (const BreakSignal&) {
  } catch (const ContinueSignal&) {
  }
  // A break or continue that no range caught also arrives here: it ends the template early and
  // keeps the text written so far.
  --depth_;
  return out;
}

}  // namespace halcyra::helm::tmpl
