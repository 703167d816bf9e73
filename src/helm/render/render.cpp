/*
 * Renders a chart's templates into a manifest, hooks and notes. ChartFromRecord decodes the chart
 * held in a release record, CoalesceValues lays user values over its defaults, and RenderChart
 * runs the templates. RenderChart does not merge defaults itself, so the caller passes values that
 * are already coalesced. The Object subclasses present chart, cluster and file data to templates
 * as Go values: Invoke resolves a name, IsField tells fields from methods, Print gives the text
 * form and AsValue a plain value. The first error ends rendering without a partial result.
 */
#include "helm/render/render.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "helm/render/schema.h"
#include "helm/template/exec.h"
#include "helm/template/gofmt.h"
#include "helm/template/semver.h"
#include "helm/template/yaml.h"
#include "kube/apimachinery/yaml_json.h"

namespace halcyra::helm::render {
namespace {

using tmpl::List;
using tmpl::Map;
using tmpl::Object;
using tmpl::Value;
namespace json = boost::json;

// Missing and mistyped values both read as empty, so callers cannot tell them from a real empty
// string.
std::string JsonString(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// Elements that are not strings become empty strings, which keeps the count and positions of the
// others. A missing key gives an empty list, not nil.
Value StringList(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  List out;
  if (it != o.end() && it->value().is_array()) {
    for (const auto& e : it->value().get_array()) {
      out.push_back(e.is_string() ? Value(std::string(e.get_string())) : Value(""));
    }
  }
  return Value(std::move(out));
}

// A struct of named fields for the template language.
class Struct : public Object {
 public:
  Struct(std::string type, std::vector<std::pair<std::string, Value>> fields, std::string json_form = {})
      : type_(std::move(type)), fields_(std::move(fields)) {}
  std::string TypeName() const override { return type_; }
  // An empty optional means that the name is unknown, whereas a Result holding an error means that
  // a known name was called wrongly. Arguments are ignored, since these are plain fields.
  std::optional<Result<Value>> Invoke(std::string_view name, std::span<const Value>) const override {
    for (const auto& [k, v] : fields_) {
      if (k == name) return Result<Value>(v);
    }
    return std::nullopt;
  }
  bool IsField(std::string_view name) const override {
    for (const auto& f : fields_) {
      if (f.first == name) return true;
    }
    return false;
  }
  // Prints values without their names in the order of the field list, as Go prints a struct:
  // fields printing as a and b give "{a b}". Reordering the list changes this text.
  std::string Print() const override {
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += tmpl::PrintValue(fields_[i].second);
    }
    return out + "}";
  }
  // Empty until SetJson has been called. Call it before the object is shared as a pointer to
  // const.
  std::optional<Value> AsValue() const override { return json_value_; }
  void SetJson(Value v) { json_value_ = std::move(v); }

 private:
  std::string type_;
  std::vector<std::pair<std::string, Value>> fields_;
  std::optional<Value> json_value_;
};

// Templates see the metadata under Go field names such as AppVersion, while the plain value keeps
// the JSON keys as stored. Missing fields get empty values of their own type, so a template can
// loop over Maintainers or Annotations without a nil check.
Value ChartObject(const Chart& chart) {
  const json::object& m = chart.metadata;
  Value maintainers{List{}};
  if (auto it = m.find("maintainers"); it != m.end() && it->value().is_array()) {
    List l;
    for (const auto& e : it->value().get_array()) {
      // An entry that is not an object still yields a maintainer with empty fields, so the list
      // keeps its length.
      json::object mo = e.is_object() ? e.get_object() : json::object();
      auto s = std::make_shared<Struct>(
          "*chart.Maintainer",
          std::vector<std::pair<std::string, Value>>{
              {"Name", Value(JsonString(mo, "name"))}, {"Email", Value(JsonString(mo, "email"))},
              {"URL", Value(JsonString(mo, "url"))}});
      s->SetJson(tmpl::FromJson(json::value(mo)));
      l.push_back(Value(std::shared_ptr<const Object>(s)));
    }
    maintainers = Value(std::move(l));
  }
  Value annotations{Map{}};
  if (auto it = m.find("annotations"); it != m.end() && it->value().is_object()) {
    annotations = tmpl::FromJson(it->value());
  }
  Value deps{List{}};
  if (auto it = m.find("dependencies"); it != m.end() && it->value().is_array()) deps = tmpl::FromJson(it->value());
  bool deprecated = false;
  if (auto it = m.find("deprecated"); it != m.end() && it->value().is_bool()) deprecated = it->value().get_bool();
  auto s = std::make_shared<Struct>(
      "struct { *chart.Metadata; IsRoot bool }",
      std::vector<std::pair<std::string, Value>>{
          {"Name", Value(JsonString(m, "name"))},
          {"Home", Value(JsonString(m, "home"))},
          {"Sources", StringList(m, "sources")},
          {"Version", Value(JsonString(m, "version"))},
          {"Description", Value(JsonString(m, "description"))},
          {"Keywords", StringList(m, "keywords")},
          {"Maintainers", maintainers},
          {"Icon", Value(JsonString(m, "icon"))},
          {"APIVersion", Value(JsonString(m, "apiVersion"))},
          {"Condition", Value(JsonString(m, "condition"))},
          {"Tags", Value(JsonString(m, "tags"))},
          {"AppVersion", Value(JsonString(m, "appVersion"))},
          {"Deprecated", Value(deprecated)},
          {"Annotations", annotations},
          {"KubeVersion", Value(JsonString(m, "kubeVersion"))},
          {"Dependencies", deps},
          {"Type", Value(JsonString(m, "type"))},
          {"IsRoot", Value(true)},
      });
  // Built from the raw metadata, so it also holds keys that have no field above, and IsRoot is not
  // added to it.
  s->SetJson(tmpl::FromJson(json::value(m)));
  return Value(std::shared_ptr<const Object>(s));
}

// .Capabilities.APIVersions
class VersionSet : public Object {
 public:
  explicit VersionSet(std::vector<std::string> v) : versions_(std::move(v)) {}
  std::string TypeName() const override { return "chartutil.VersionSet"; }
  // Has is the one name known here. The wrong count or type of arguments gives an error inside the
  // optional, not an empty optional, so the caller learns that the method exists.
  std::optional<Result<Value>> Invoke(std::string_view name, std::span<const Value> args) const override {
    if (name != "Has") return std::nullopt;
    if (args.size() != 1) {
      return Result<Value>(std::unexpected(Error(fmt::format("wrong number of args for Has: want 1 got {}", args.size()))));
    }
    if (!args[0].is_string()) {
      return Result<Value>(std::unexpected(
          Error(fmt::format("wrong type for value; expected string; got {}", tmpl::TypeName(args[0])))));
    }
    // An exact text match: with "apps/v1" listed, "apps" is not found.
    bool has = std::find(versions_.begin(), versions_.end(), args[0].as_string()) != versions_.end();
    return Result<Value>(Value(has));
  }
  bool IsField(std::string_view) const override { return false; }
  std::string Print() const override {
    List l;
    for (const auto& v : versions_) l.push_back(Value(v));
    return tmpl::PrintValue(Value(std::move(l)));
  }
  // Gives the versions as a plain list, in the order they were supplied.
  std::optional<Value> AsValue() const override {
    List l;
    for (const auto& v : versions_) l.push_back(Value(v));
    return Value(std::move(l));
  }

 private:
  std::vector<std::string> versions_;
};

// .Capabilities.KubeVersion
class KubeVersion : public Object {
 public:
  KubeVersion(std::string v, std::string major, std::string minor)
      : version_(std::move(v)), major_(std::move(major)), minor_(std::move(minor)) {}
  std::string TypeName() const override { return "chartutil.KubeVersion"; }
  std::optional<Result<Value>> Invoke(std::string_view name, std::span<const Value>) const override {
    // Three names give the same text, but IsField accepts only Version of them; GitVersion and
    // String count as methods.
    if (name == "Version" || name == "GitVersion" || name == "String") return Result<Value>(Value(version_));
    if (name == "Major") return Result<Value>(Value(major_));
    if (name == "Minor") return Result<Value>(Value(minor_));
    return std::nullopt;
  }
  bool IsField(std::string_view name) const override {
    return name == "Version" || name == "Major" || name == "Minor";
  }
  std::string Print() const override { return version_; }
  std::optional<Value> AsValue() const override {
    return Value(Map{{"Version", Value(version_)}, {"Major", Value(major_)}, {"Minor", Value(minor_)}});
  }

 private:
  std::string version_, major_, minor_;
};

// Only the Helm version is filled in; the other build fields are empty strings. SetJson is not
// called for either Struct, so their AsValue stays empty.
Value CapabilitiesObject(const Capabilities& caps) {
  auto helm = std::make_shared<Struct>(
      "version.BuildInfo", std::vector<std::pair<std::string, Value>>{{"Version", Value(caps.helm_version)},
                                                                       {"GitCommit", Value("")},
                                                                       {"GitTreeState", Value("")},
                                                                       {"GoVersion", Value("")}});
  auto s = std::make_shared<Struct>(
      "*chartutil.Capabilities",
      std::vector<std::pair<std::string, Value>>{
          {"APIVersions", Value(std::shared_ptr<const Object>(std::make_shared<VersionSet>(caps.api_versions)))},
          {"KubeVersion", Value(std::shared_ptr<const Object>(
                              std::make_shared<KubeVersion>(caps.kube_version, caps.kube_major, caps.kube_minor)))},
          {"HelmVersion", Value(std::shared_ptr<const Object>(helm))},
      });
  return Value(std::shared_ptr<const Object>(s));
}

// Shell-style glob with "**" across "/" and "*" within one segment, as the
// glob package Helm uses matches with '/' as separator.
bool GlobMatch(std::string_view p, std::string_view s) {
  // The pattern must cover the whole text. Each step consumes the front of the pattern and
  // recurses on the rest, so success needs both to run out together.
  if (p.empty()) return s.empty();
  // Must be tested before the single star, which would otherwise take the first character and stop
  // at a slash.
  if (p.starts_with("**")) {
    for (size_t i = 0; i <= s.size(); ++i) {
      if (GlobMatch(p.substr(2), s.substr(i))) return true;
    }
    return false;
  }
  switch (p[0]) {
    case '*':
      for (size_t i = 0; i <= s.size(); ++i) {
        if (GlobMatch(p.substr(1), s.substr(i))) return true;
        if (i < s.size() && s[i] == '/') break;
      }
      return false;
    case '?':
      return !s.empty() && s[0] != '/' && GlobMatch(p.substr(1), s.substr(1));
    case '{': {
      size_t close = p.find('}');
      // Without a closing brace the character is compared literally after the switch.
      if (close == std::string_view::npos) break;
      std::string_view alts = p.substr(1, close - 1);
      size_t i = 0;
      while (true) {
        size_t comma = alts.find(',', i);
        std::string alt(alts.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
        // Each alternative is joined to the rest of the pattern and matched afresh: "*.{yml,yaml}"
        // reaches this point with an empty rest and tries "yml", then "yaml".
        if (GlobMatch(alt + std::string(p.substr(close + 1)), s)) return true;
        if (comma == std::string_view::npos) break;
        i = comma + 1;
      }
      return false;
    }
    case '[': {
      size_t close = p.find(']', 1);
      // An unclosed bracket is compared literally below; an empty text fails there as well.
      if (close == std::string_view::npos || s.empty()) break;
      std::string_view set = p.substr(1, close - 1);
      bool neg = !set.empty() && set[0] == '!';
      if (neg) set.remove_prefix(1);
      bool in = false;
      for (size_t i = 0; i < set.size(); ++i) {
        // A range needs a character on both sides of the dash. In "a-c" the three characters are
        // used at once, while the dash of "a-" is matched as itself.
        if (i + 2 < set.size() && set[i + 1] == '-') {
          if (s[0] >= set[i] && s[0] <= set[i + 2]) in = true;
          i += 2;
        } else if (set[i] == s[0]) {
          in = true;
        }
      }
      // For a negated set `neg` is true, so the character must be absent from the set.
      return in != neg && GlobMatch(p.substr(close + 1), s.substr(1));
    }
    case '\\':
      // The escaped character loses its special meaning. A backslash that ends the pattern matches
      // itself.
      if (p.size() > 1) return !s.empty() && s[0] == p[1] && GlobMatch(p.substr(2), s.substr(1));
      break;
    default:
      break;
  }
  return !s.empty() && s[0] == p[0] && GlobMatch(p.substr(1), s.substr(1));
}

std::string BaseName(std::string_view p) {
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// .Files: the chart's other files by name.
class Files : public Object {
 public:
  explicit Files(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::string TypeName() const override { return "engine.files"; }
  std::optional<Result<Value>> Invoke(std::string_view name, std::span<const Value> args) const override {
    // Checks the arguments for the branches below: it returns the error to pass on, or nothing
    // when the count is `n` and each argument is a string.
    auto want = [&](size_t n) -> std::optional<Result<Value>> {
      if (args.size() != n) {
        return Result<Value>(
            std::unexpected(Error(fmt::format("wrong number of args for {}: want {} got {}", name, n, args.size()))));
      }
      for (const Value& a : args) {
        if (!a.is_string()) {
          return Result<Value>(std::unexpected(
              Error(fmt::format("wrong type for value; expected string; got {}", tmpl::TypeName(a)))));
        }
      }
      return std::nullopt;
    };
    if (name == "Get" || name == "GetBytes") {
      if (auto e = want(1)) return e;
      auto it = files_.find(args[0].as_string());
      // A file that does not exist reads as empty text rather than an error.
      return Result<Value>(Value(it == files_.end() ? std::string() : it->second));
    }
    if (name == "Glob") {
      if (auto e = want(1)) return e;
      std::map<std::string, std::string> out;
      for (const auto& [k, v] : files_) {
        if (GlobMatch(args[0].as_string(), k)) out.emplace(k, v);
      }
      // Returns another Files object, so calls can be chained, for instance AsConfig on the result
      // of Glob.
      return Result<Value>(Value(std::shared_ptr<const Object>(std::make_shared<Files>(std::move(out)))));
    }
    if (name == "Lines") {
      if (auto e = want(1)) return e;
      List out;
      auto it = files_.find(args[0].as_string());
      if (it != files_.end() && !it->second.empty()) {
        std::string s = it->second;
        // Drops one final newline so that it does not add an empty last line: "a\nb\n" gives a and
        // b, and "a\n\n" gives a and an empty line.
        if (s.back() == '\n') s.pop_back();
        size_t i = 0;
        while (true) {
          size_t j = s.find('\n', i);
          out.push_back(Value(s.substr(i, j == std::string::npos ? std::string::npos : j - i)));
          if (j == std::string::npos) break;
          i = j + 1;
        }
      }
      return Result<Value>(Value(std::move(out)));
    }
    if (name == "AsConfig" || name == "AsSecrets") {
      if (auto e = want(0)) return e;
      Map m;
      for (const auto& [k, v] : files_) {
        // Keys are bare file names, so files of the same name in different directories collide.
        // Paths are visited in sorted order and the last wins: for "conf/x" and "extra/x" the
        // content of "extra/x" remains.
        m.insert_or_assign(BaseName(k), Value(name == "AsConfig" ? v : EncodeBase64(v)));
      }
      std::string y = tmpl::ToYaml(Value(std::move(m)));
      // ToYaml's final newline is dropped, leaving line breaks to the template that places the
      // text.
      if (!y.empty() && y.back() == '\n') y.pop_back();
      return Result<Value>(Value(y));
    }
    return std::nullopt;
  }
  bool IsField(std::string_view) const override { return false; }
  // Contents appear as decimal bytes, the way Go prints a map of byte slices: a file a holding
  // "hi" gives "map[a:[104 105]]". The cast keeps bytes above 127 from printing as negative
  // numbers.
  std::string Print() const override {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : files_) {
      if (!first) out.push_back(' ');
      first = false;
      out += k + ":[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += std::to_string(static_cast<unsigned char>(v[i]));
      }
      out += "]";
    }
    return out + "]";
  }
  std::optional<Value> AsValue() const override {
    Map m;
    // Base64 is how Go's JSON encoding writes byte slices.
    for (const auto& [k, v] : files_) m.insert_or_assign(k, Value(EncodeBase64(v)));
    return Value(std::move(m));
  }

 private:
  std::map<std::string, std::string> files_;
};

// Fills `dst` from `src` in place, with `dst` winning. A nil in `dst` removes the key when `src`
// has a non-nil value for it, and otherwise stays: {a: nil, b: nil} with {a: 1, c: 2} gives {b:
// nil, c: 2}.
void CoalesceTables(Map& dst, const Map& src) {
  std::set<std::string> src_non_nil;
  for (const auto& [k, v] : src) {
    if (!v.is_nil()) src_non_nil.insert(k);
  }
  // The merge below walks this copy while it changes `dst`, so erasing and inserting there cannot
  // disturb the loop.
  Map s = src;
  for (const auto& [k, v] : dst) {
    if (v.is_nil()) s.insert_or_assign(k, Value());
  }
  for (const auto& [k, v] : s) {
    auto it = dst.find(k);
    // The test uses the set and not `v`, because the overlay above has already put nil into `s`
    // for this key.
    if (it != dst.end() && it->second.is_nil() && src_non_nil.contains(k)) {
      dst.erase(it);
    } else if (it == dst.end()) {
      // A deep copy, so that later changes to nested values in `dst` do not reach the defaults.
      dst.emplace(k, tmpl::DeepCopy(v));
    } else if (v.is_map() && it->second.is_map()) {
      CoalesceTables(it->second.as_map(), v.as_map());
    }
  }
}

// Helm's byPathLen order, reversed: more "/" first, then reverse name order.
bool ParseOrderLess(const std::string& a, const std::string& b) {
  // "web/templates/sub/a.yaml" has three slashes and goes before "web/templates/z.yaml" with two;
  // at equal depth z goes before a.
  auto ca = std::count(a.begin(), a.end(), '/');
  auto cb = std::count(b.begin(), b.end(), '/');
  if (ca != cb) return ca > cb;
  return a > b;
}

// The same sequence as the install table in src/helm/manifest.cpp. Change both together, or
// rendered manifests and those sorted by SortByKind will be ordered differently.
constexpr std::string_view kInstallOrder[] = {
    "PriorityClass", "Namespace", "NetworkPolicy", "ResourceQuota", "LimitRange", "PodSecurityPolicy",
    "PodDisruptionBudget", "ServiceAccount", "Secret", "SecretList", "ConfigMap", "StorageClass",
    "PersistentVolume", "PersistentVolumeClaim", "CustomResourceDefinition", "ClusterRole",
    "ClusterRoleList", "ClusterRoleBinding", "ClusterRoleBindingList", "Role", "RoleList", "RoleBinding",
    "RoleBindingList", "Service", "DaemonSet", "Pod", "ReplicationController", "ReplicaSet", "Deployment",
    "HorizontalPodAutoscaler", "StatefulSet", "Job", "CronJob", "IngressClass", "Ingress", "APIService"};

int KindRank(const std::string& kind) {
  for (size_t i = 0; i < std::size(kInstallOrder); ++i) {
    if (kInstallOrder[i] == kind) return static_cast<int>(i);
  }
  return -1;
}

// Documents without a kind have an empty name here and so rank as unlisted: they follow the listed
// kinds and precede other unlisted ones.
bool KindLess(const std::string& a, const std::string& b) {
  int ra = KindRank(a), rb = KindRank(b);
  if (ra < 0 && rb < 0) return a < b;
  if (ra < 0) return false;
  if (rb < 0) return true;
  return ra < rb;
}

// Maps an accepted hook name to the event stored for it; "test-success" becomes "test". The map is
// built on first use and shared afterwards.
const std::map<std::string, std::string>& HookEvents() {
  static const std::map<std::string, std::string> kEvents = {
      {"pre-install", "pre-install"},     {"post-install", "post-install"}, {"pre-delete", "pre-delete"},
      {"post-delete", "post-delete"},     {"pre-upgrade", "pre-upgrade"},   {"post-upgrade", "post-upgrade"},
      {"pre-rollback", "pre-rollback"},   {"post-rollback", "post-rollback"}, {"test", "test"},
      {"test-success", "test"}};
  return kEvents;
}

// Returns an owned copy, so the result may outlive the text it was cut from.
std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part. Callers
// must allow for that.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(',', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// Helm's tidy-up of template errors: parse errors keep the location and the
// last part; execution errors from required/fail show their message.
Error CleanParseError(const std::string& filename, const Error& err) {
  const std::string& m = err.message();
  std::vector<std::string> tokens;
  size_t i = 0;
  while (true) {
    // "template: web/templates/a.yaml:3: unexpected x" splits into three tokens and becomes "parse
    // error at (web/templates/a.yaml:3): unexpected x".
    size_t j = m.find(": ", i);
    tokens.push_back(m.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 2;
  }
  // Without a separator there is no location token to use, so the file name takes its place.
  if (tokens.size() == 1) return Error(fmt::format("parse error in ({}): {}", filename, m));
  return Error(fmt::format("parse error at ({}): {}", tokens[1], tokens.back()));
}

Error CleanExecError(const std::string& filename, const Error& err) {
  const std::string& m = err.message();
  // Errors that lack the template prefix carry no location to extract and are passed through
  // unchanged.
  if (!m.starts_with("template: ")) return err;
  size_t a = m.find(": ");
  size_t b = m.find(": ", a + 2);
  if (b == std::string::npos) return Error(fmt::format("execution error in ({}): {}", filename, m));
  // The location is the text between the first and the second ": ".
  std::string location = m.substr(a + 2, b - a - 2);
  std::string rest = m.substr(b + 2);
  size_t s = rest.find(tmpl::kWarnStart);
  if (s != std::string::npos) {
    size_t e = rest.rfind(tmpl::kWarnEnd);
    // Ensures that the end marker starts after the whole start marker; otherwise the unsigned
    // length below would wrap around. Without a usable pair of markers the original error is
    // returned.
    if (e != std::string::npos && e >= s + tmpl::kWarnStart.size()) {
      return Error(fmt::format("execution error at ({}): {}", location,
                               rest.substr(s + tmpl::kWarnStart.size(), e - s - tmpl::kWarnStart.size())));
    }
  }
  return err;
}

// Removes the text that Go templates print for a missing value: "a<no value>b" becomes "ab". The
// same words written literally in a template are removed too.
std::string ReplaceNoValue(std::string s) {
  static constexpr std::string_view kNoValue = "<no value>";
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(kNoValue, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    i = j + kNoValue.size();
  }
  // After a match `i` is at least the marker's length, so 0 means that nothing was found and no
  // copy is needed.
  if (i == 0) return s;
  out.append(s, i, std::string::npos);
  return out;
}

}  // namespace

std::string Chart::Name() const { return JsonString(metadata, "name"); }

bool Chart::HasDependencies() const {
  auto it = metadata.find("dependencies");
  return it != metadata.end() && it->value().is_array() && !it->value().get_array().empty();
}

// Lenient about shape but strict about encoding: missing or mistyped parts stay empty, whereas bad
// base64 in the schema or in a file fails the whole chart.
Result<Chart> ChartFromRecord(const json::object& c) {
  Chart chart;
  auto files = [](const json::object& o, std::string_view key, std::vector<ChartFile>& out) -> Status {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_array()) return {};
    for (const auto& e : it->value().get_array()) {
      // An entry that is not an object is skipped without an error.
      if (!e.is_object()) continue;
      const auto& fo = e.get_object();
      auto data = DecodeBase64(JsonString(fo, "data"));
      // The error names the file, so that the broken entry can be found in the record.
      if (!data) return std::unexpected(Error::Wrap(fmt::format("chart file {}", JsonString(fo, "name")), data.error()));
      out.push_back(ChartFile{JsonString(fo, "name"), std::move(*data)});
    }
    return {};
  };
  if (auto it = c.find("metadata"); it != c.end() && it->value().is_object()) chart.metadata = it->value().get_object();
  if (auto it = c.find("values"); it != c.end() && it->value().is_object()) chart.values = it->value().get_object();
  if (auto it = c.find("schema"); it != c.end() && it->value().is_string()) {
    auto s = DecodeBase64(it->value().get_string());
    if (!s) return std::unexpected(Error::Wrap("chart schema", s.error()));
    chart.schema = std::move(*s);
  }
  if (auto st = files(c, "templates", chart.templates); !st) return std::unexpected(st.error());
  if (auto st = files(c, "files", chart.files); !st) return std::unexpected(st.error());
  return chart;
}

Value CoalesceValues(const Chart& chart, const Value& user) {
  // A deep copy keeps the merge from changing the caller's values. User values that are not a map
  // count as none.
  Map v = user.is_map() ? tmpl::DeepCopy(user).as_map() : Map{};
  Value defaults = tmpl::FromJson(json::value(chart.values));
  for (const auto& [k, dv] : defaults.as_map()) {
    auto it = v.find(k);
    if (it != v.end()) {
      // At this top level a user nil removes the key even if the default is nil as well; in nested
      // maps CoalesceTables keeps it in that case.
      if (it->second.is_nil()) {
        v.erase(it);
      } else if (it->second.is_map() && dv.is_map()) {
        // Merges only map with map. If one side is a scalar or a list, the user's value is left
        // whole.
        CoalesceTables(it->second.as_map(), dv.as_map());
      }
    } else {
      v.emplace(k, dv);
    }
  }
  return Value(std::move(v));
}

// Unlike the function of the same name in src/helm/manifest.cpp, this one honours a separator
// directly after another: "---\n---\na" gives "a" here and "---\na" there. The two are not
// interchangeable.
std::vector<std::string> SplitManifests(std::string_view text) {
  std::string all = TrimSpace(text);
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  auto push = [&](size_t end) {
    // Blank stretches, such as the one before a leading separator, yield no document.
    std::string d = TrimSpace(std::string_view(all).substr(start, end - start));
    if (!d.empty()) out.push_back(std::move(d));
  };
  while (i + 3 <= all.size()) {
    if ((i == 0 || all[i - 1] == '\n') && all.compare(i, 3, "---") == 0) {
      push(i);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  push(all.size());
  return out;
}

Result<Rendered> RenderChart(const Chart& chart, const Value& values, const ReleaseOptions& options,
                             const Capabilities& caps, tmpl::LookupFn lookup) {
  const std::string chart_name = chart.Name();
  if (!chart.schema.empty()) {
    // Two outcomes are kept apart: an error means that the check itself could not run, while a
    // non-empty text lists how the values break the schema.
    auto failures = CheckSchema(chart.schema, values);
    if (!failures) return std::unexpected(failures.error());
    if (!failures->empty()) {
      return Fail(fmt::format(
          "values don't meet the schema(s) of the following chart(s):\n{}:\n{}", chart_name,
          *failures));
    }
  }
  // The chart's kubeVersion constraint against the cluster's version.
  if (std::string kube_version = JsonString(chart.metadata, "kubeVersion"); !kube_version.empty()) {
    auto constraint = tmpl::SemConstraints::Parse(kube_version);
    auto version = tmpl::SemVersion::Parse(caps.kube_version);
    // An unreadable constraint or cluster version is refused with the same message as a real
    // mismatch.
    if (!constraint || !version || !constraint->Check(*version)) {
      return Fail(fmt::format("chart requires kubeVersion: {} which is incompatible with Kubernetes {}", kube_version,
                              caps.kube_version));
    }
  }
  std::map<std::string, std::string> file_map;
  for (const auto& f : chart.files) file_map.insert_or_assign(f.name, f.data);

  Map top;
  // Values that are not a map are replaced by an empty one, so that .Values can still be indexed.
  Value vals_map = values.is_map() ? values : Value(Map{});
  top.emplace("Values", vals_map.set_values_map());
  top.emplace("Release", Value(Map{{"Name", Value(options.name)},
                                   {"Namespace", Value(options.ns)},
                                   {"IsUpgrade", Value(options.is_upgrade)},
                                   {"IsInstall", Value(options.is_install)},
                                   {"Revision", Value(options.revision)},
                                   {"Service", Value("Helm")}}));
  top.emplace("Chart", ChartObject(chart));
  top.emplace("Capabilities", CapabilitiesObject(caps));
  top.emplace("Files", Value(std::shared_ptr<const Object>(std::make_shared<Files>(std::move(file_map)))));
  // No subchart is rendered here, so the map has no entries.
  top.emplace("Subcharts", Value(Map{}));

  // Holds pointers into `chart.templates`, which stays unchanged for the whole call. The chart
  // name is put in front of each path, as in "web/templates/a.yaml".
  std::vector<std::pair<std::string, const ChartFile*>> tpls;
  for (const auto& t : chart.templates) tpls.emplace_back(chart_name + "/" + t.name, &t);
  std::sort(tpls.begin(), tpls.end(), [](const auto& a, const auto& b) { return ParseOrderLess(a.first, b.first); });
  bool library = JsonString(chart.metadata, "type") == "library" || JsonString(chart.metadata, "type") == "Library";

  // One set serves the whole chart, so a template defined in one file can be used from another.
  tmpl::Templates set("gotpl", tmpl::ChartFunctions(std::move(lookup)));
  for (const auto& [name, file] : tpls) {
    // A library chart contributes just its underscore files, which hold definitions for others to
    // use.
    if (library && !BaseName(file->name).starts_with("_")) continue;
    if (auto st = set.Parse(name, file->data); !st) return std::unexpected(CleanParseError(name, st.error()));
  }
  std::map<std::string, std::string> rendered;
  // A second loop, because a template may use definitions from a file that is parsed after its
  // own.
  for (const auto& [name, file] : tpls) {
    // Underscore files produce no output of their own.
    if (BaseName(name).starts_with("_")) continue;
    if (library) continue;
    // A fresh copy of the top-level map for each template, since Template differs from one to the
    // next.
    Map vals = top;
    vals.insert_or_assign("Template", Value(Map{{"Name", Value(name)}, {"BasePath", Value(chart_name + "/templates")}}));
    auto out = set.Execute(name, Value(std::move(vals)));
    if (!out) return std::unexpected(CleanExecError(name, out.error()));
    rendered.insert_or_assign(name, ReplaceNoValue(std::move(*out)));
  }

  Rendered result;
  const std::string notes_name = chart_name + "/templates/NOTES.txt";
  // Notes must leave the map before the documents are split, or their prose would be parsed as
  // YAML. A NOTES.txt in a subdirectory is removed too but does not enter the notes. Erasing
  // returns the next iterator, so the loop advances itself only when it keeps an entry.
  for (auto it = rendered.begin(); it != rendered.end();) {
    if (it->first.ends_with("NOTES.txt")) {
      if (it->first == notes_name) result.notes += it->second;
      it = rendered.erase(it);
    } else {
      ++it;
    }
  }

  struct Doc {
    std::string path;
    std::string content;
    std::string kind;
  };
  std::vector<Doc> generic;
  std::vector<std::pair<Hook, std::string>> hooks;
  // The map is walked in path order, which the stable sorts below preserve among documents of one
  // kind.
  for (const auto& [path, content] : rendered) {
    if (TrimSpace(content).empty()) continue;
    for (auto& doc : SplitManifests(content)) {
      // The conversion serves to find kind, name and annotations; the output keeps the text as the
      // template wrote it.
      auto head = kube::YamlToJson(doc);
      if (!head) {
        return std::unexpected(Error(fmt::format("YAML parse error on {}: error converting YAML to JSON: {}", path,
                                                 head.error().message())));
      }
      std::string kind, name;
      const json::object* annotations = nullptr;
      if (head->is_object()) {
        kind = JsonString(head->get_object(), "kind");
        if (auto m = head->get_object().find("metadata"); m != head->get_object().end() && m->value().is_object()) {
          name = JsonString(m->value().get_object(), "name");
          if (auto a = m->value().get_object().find("annotations");
              a != m->value().get_object().end() && a->value().is_object()) {
            annotations = &a->value().get_object();
          }
        }
      } else if (!head->is_null()) {
        return std::unexpected(Error(fmt::format(
            "YAML parse error on {}: error unmarshaling JSON: while decoding JSON: json: cannot unmarshal {} into Go "
            "value of type releaseutil.SimpleHead",
            path, head->is_array() ? "array" : head->is_string() ? "string" : "number")));
      }
      std::string hook_types = annotations ? JsonString(*annotations, "helm.sh/hook") : "";
      // Tests for the key and not for empty text: a document whose hook annotation is empty is
      // still not an ordinary resource, and the event check below drops it.
      if (!annotations || annotations->find("helm.sh/hook") == annotations->end()) {
        generic.push_back(Doc{path, std::move(doc), kind});
        continue;
      }
      Hook h;
      h.name = name;
      h.kind = kind;
      h.path = path;
      h.manifest = doc;
      std::string weight = JsonString(*annotations, "helm.sh/hook-weight");
      try {
        size_t used = 0;
        // "-5" gives -5, while "5x" stops after one of its two characters and counts as 0. Empty,
        // non-numeric and too large texts throw and also give 0. An unquoted number in the YAML is
        // no string, so it arrives here as empty text.
        h.weight = std::stoi(weight, &used);
        if (used != weight.size()) h.weight = 0;
      } catch (...) {
        h.weight = 0;
      }
      bool unknown = false;
      for (const auto& t : SplitComma(hook_types)) {
        std::string ev;
        // Names match regardless of case and surrounding blanks, so " Pre-Install" is accepted.
        // The cast is needed because tolower is undefined for negative characters.
        for (char c : TrimSpace(t)) ev.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        auto e = HookEvents().find(ev);
        if (e == HookEvents().end()) {
          unknown = true;
          break;
        }
        h.events.push_back(e->second);
      }
      // One unknown event drops the whole document: it becomes neither a hook nor part of the
      // manifest.
      if (unknown) continue;
      std::string policies = JsonString(*annotations, "helm.sh/hook-delete-policy");
      // Checked because splitting an empty text gives one empty part, which would add an empty
      // policy to hooks that name none.
      if (annotations->find("helm.sh/hook-delete-policy") != annotations->end()) {
        for (const auto& p : SplitComma(policies)) h.delete_policies.push_back(TrimSpace(p));
      }
      hooks.emplace_back(std::move(h), kind);
    }
  }
  // A Service (rank 23) moves ahead of a Deployment (28) even when the Deployment's file name
  // sorts first.
  std::stable_sort(generic.begin(), generic.end(), [](const Doc& a, const Doc& b) { return KindLess(a.kind, b.kind); });
  // Hooks are ordered by kind alone here; their weight is carried along but does not affect this
  // order.
  std::stable_sort(hooks.begin(), hooks.end(), [](const auto& a, const auto& b) { return KindLess(a.second, b.second); });
  // Each document gets its own separator and a comment naming its template, so the joined text can
  // be split again and traced to its source.
  for (const auto& d : generic) result.manifest += fmt::format("---\n# Source: {}\n{}\n", d.path, d.content);
  for (auto& [h, k] : hooks) result.hooks.push_back(std::move(h));
  return result;
}

}  // namespace halcyra::helm::render
