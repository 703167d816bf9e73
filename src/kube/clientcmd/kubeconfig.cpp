/*
 * Reads kubeconfig YAML into a typed Kubeconfig, turns one context of it into a RestConfig for
 * connecting, and edits kubeconfig files in place. Decoding runs in one direction: text to YAML
 * node, node to JSON, JSON to structs, with relative paths resolved at the end. ClientConfigFor
 * then picks context, user and cluster, validates them and loads the files they name.
 * KubeconfigFile holds two views of the same file, the YAML document and the decoded config; entry
 * edits go to the document first and the config is decoded from it again. Saving emits the
 * document, so keys that the structs do not model can survive an edit.
 */
#include "kube/clientcmd/kubeconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "kube/apimachinery/yaml_json.h"

namespace halcyra::kube {
namespace {

// Kubeconfig files are small; anything larger is not one.
constexpr size_t kMaxKubeconfigBytes = 64 * 1024 * 1024;
// Applies to the certificates, keys and token files that a kubeconfig names, not to the kubeconfig
// itself.
constexpr size_t kMaxReferencedFileBytes = 16 * 1024 * 1024;

// Returns the unexpected form so the same call can end functions returning Status and functions
// returning Result.
std::unexpected<Error> Invalid(std::string message) { return Fail(std::move(message), ErrorKind::kInvalid); }

// ---- typed reading of the JSON form ----

// How the kubeconfig decoder names JSON types in decoding failures.
constexpr JsonFieldReader::Style kGoStyle{.into = "Go struct field"};

// The where argument is the dotted field path shown in the message, and go_type is the Go type the
// decoder wanted at that place.
std::unexpected<Error> TypeError(const boost::json::value& v, std::string_view where, std::string_view go_type) {
  return JsonFieldReader::TypeError(kGoStyle, v, where, go_type);
}

// Reads the fields of one JSON object; absent and null fields leave the
// target as it is (as Go's decoder does).
class FieldReader : public JsonFieldReader {
 public:
  // Fixes the message style, so the readers below pass just the object and the path prefix used in
  // their errors.
  FieldReader(const boost::json::object& obj, std::string where) : JsonFieldReader(obj, std::move(where), kGoStyle) {}
};

// Turns a list of name and extension pairs into a map keyed by name. An absent list leaves the
// target untouched. Names must be unique, and a missing name counts as the empty string, so two
// nameless items collide as duplicates.
Status ReadExtensions(FieldReader& r, std::string_view key, KubeconfigExtensions& out) {
  const auto* v = r.Get(key);
  if (v == nullptr) return {};
  if (!v->is_array()) return TypeError(*v, r.Where(key), "[]v1.NamedExtension");
  for (const auto& item : v->get_array()) {
    const auto* obj = item.if_object();
    if (obj == nullptr) return TypeError(item, r.Where(key), "v1.NamedExtension");
    FieldReader er(*obj, "NamedExtension");
    std::string name;
    if (auto s = er.String("name", name); !s) return s;
    if (out.contains(name)) {
      return Invalid(fmt::format("error converting *[]NamedExtension into *map[string]runtime.Object: duplicate name \"{}\" in list", name));
    }
    // An item without a body is kept with a JSON null, so its name is not lost; ClientConfigFor
    // checks for that null before passing an extension on.
    const auto* ext = er.Get("extension");
    out.emplace(name, ext ? *ext : boost::json::value(nullptr));
  }
  return {};
}

// Stops at the first field of the wrong type and may leave the struct half filled. That is
// harmless to the config because ReadNamedList reads into a local entry and drops it on failure.
Status ReadCluster(const boost::json::object& obj, KubeconfigCluster& c) {
  FieldReader r(obj, "Cluster.clusters.cluster");
  if (auto s = r.String("server", c.server); !s) return s;
  if (auto s = r.String("tls-server-name", c.tls_server_name); !s) return s;
  if (auto s = r.Bool("insecure-skip-tls-verify", c.insecure_skip_tls_verify); !s) return s;
  if (auto s = r.String("certificate-authority", c.certificate_authority); !s) return s;
  // The struct holds raw bytes, not the base64 text; ClusterToJson encodes them again when an
  // entry is written.
  if (auto s = r.Bytes("certificate-authority-data", c.certificate_authority_data); !s) return s;
  if (auto s = r.String("proxy-url", c.proxy_url); !s) return s;
  if (auto s = r.Bool("disable-compression", c.disable_compression); !s) return s;
  return ReadExtensions(r, "extensions", c.extensions);
}

// Fills the exec plug-in settings without judging them: an empty command or apiVersion gets
// through here and is reported by ValidateUser when the user is put to use.
Status ReadExec(const boost::json::object& obj, ExecConfig& e) {
  FieldReader r(obj, "AuthInfo.users.user.exec");
  if (auto s = r.String("command", e.command); !s) return s;
  if (auto s = r.StringList("args", e.args); !s) return s;
  if (auto s = r.String("apiVersion", e.api_version); !s) return s;
  if (auto s = r.String("installHint", e.install_hint); !s) return s;
  if (auto s = r.Bool("provideClusterInfo", e.provide_cluster_info); !s) return s;
  if (auto s = r.String("interactiveMode", e.interactive_mode); !s) return s;
  if (const auto* env = r.Get("env")) {
    if (!env->is_array()) return TypeError(*env, r.Where("env"), "[]v1.ExecEnvVar");
    for (const auto& item : env->get_array()) {
      const auto* entry = item.if_object();
      if (entry == nullptr) return TypeError(item, r.Where("env"), "v1.ExecEnvVar");
      FieldReader er(*entry, "ExecEnvVar.users.user.exec.env");
      std::string name, value;
      if (auto s = er.String("name", name); !s) return s;
      if (auto s = er.String("value", value); !s) return s;
      // Order and repeated names are preserved, since the variables go into a sequence rather than
      // a map.
      e.env.emplace_back(std::move(name), std::move(value));
    }
  }
  // Older plug-in versions predate interactive mode and default to it.
  if (e.interactive_mode.empty() && (e.api_version == "client.authentication.k8s.io/v1beta1" ||
                                     e.api_version == "client.authentication.k8s.io/v1alpha1")) {
    // With any other apiVersion, such as client.authentication.k8s.io/v1, the mode stays empty
    // here, and ValidateUser later reports that interactiveMode must be specified.
    e.interactive_mode = "IfAvailable";
  }
  return {};
}

// Reads one user's credentials of every supported kind side by side. Whether the combination is
// usable is decided later by ClientConfigFor and ValidateUser, so a file with one bad user still
// loads and its other users remain usable.
Status ReadUser(const boost::json::object& obj, KubeconfigUser& u) {
  FieldReader r(obj, "AuthInfo.users.user");
  if (auto s = r.String("client-certificate", u.client_certificate); !s) return s;
  if (auto s = r.Bytes("client-certificate-data", u.client_certificate_data); !s) return s;
  if (auto s = r.String("client-key", u.client_key); !s) return s;
  if (auto s = r.Bytes("client-key-data", u.client_key_data); !s) return s;
  if (auto s = r.String("token", u.token); !s) return s;
  if (auto s = r.String("tokenFile", u.token_file); !s) return s;
  if (auto s = r.String("username", u.username); !s) return s;
  if (auto s = r.String("password", u.password); !s) return s;
  if (const auto* exec = r.Get("exec")) {
    if (!exec->is_object()) return TypeError(*exec, r.Where("exec"), "v1.ExecConfig");
    ExecConfig e;
    if (auto s = ReadExec(exec->get_object(), e); !s) return s;
    // Set after the whole block has decoded, so a filled optional means that an exec section was
    // present and well typed.
    u.exec = std::move(e);
  }
  if (const auto* ap = r.Get("auth-provider")) {
    if (!ap->is_object()) return TypeError(*ap, r.Where("auth-provider"), "v1.AuthProviderConfig");
    FieldReader ar(ap->get_object(), "AuthProviderConfig.users.user.auth-provider");
    std::string provider;
    if (auto s = ar.String("name", provider); !s) return s;
    // Just the provider's name is kept; ClientConfigFor needs it to refuse the user with a message
    // naming the provider.
    u.auth_provider = std::move(provider);
  }
  // Impersonation settings are reduced to one flag, because ClientConfigFor rejects such users
  // instead of applying the settings. Empty values count as unset: as-groups given as an empty
  // list leaves the flag false, while a list with one group sets it.
  for (std::string_view key : {"as", "as-uid", "as-groups", "as-user-extra"}) {
    const auto* v = r.Get(key);
    if (v == nullptr) continue;
    bool empty = (v->is_string() && v->get_string().empty()) || (v->is_array() && v->get_array().empty()) ||
                 (v->is_object() && v->get_object().empty());
    if (!empty) u.impersonates = true;
  }
  return ReadExtensions(r, "extensions", u.extensions);
}

// The cluster and user read here are names, not checked against the other lists, so a context may
// point at entries that do not exist until ClientConfigFor looks them up.
Status ReadContext(const boost::json::object& obj, KubeconfigContext& c) {
  FieldReader r(obj, "Context.contexts.context");
  if (auto s = r.String("cluster", c.cluster); !s) return s;
  if (auto s = r.String("user", c.user); !s) return s;
  if (auto s = r.String("namespace", c.namespace_); !s) return s;
  return ReadExtensions(r, "extensions", c.extensions);
}

// Reads one named list ("clusters", "users", "contexts") into `out`.
template <typename Entry, typename ReadFn>
Status ReadNamedList(const boost::json::object& top, std::string_view list, std::string_view field,
                     std::string_view go_list, std::string_view go_map, std::map<std::string, Entry>& out,
                     ReadFn read) {
  // An absent or null list means no entries, while a value of another type is an error.
  const auto* v = top.if_contains(list);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return TypeError(*v, fmt::format("Config.{}", list), go_list);
  for (const auto& item : v->get_array()) {
    const auto* obj = item.if_object();
    if (obj == nullptr) return TypeError(item, fmt::format("Config.{}", list), go_list);
    FieldReader r(*obj, fmt::format("Named.{}", list));
    std::string name;
    if (auto s = r.String("name", name); !s) return s;
    // The check comes before the body is read, and is needed because emplace on the map would
    // silently keep the first of two entries with the same name.
    if (out.contains(name)) {
      return Invalid(fmt::format("error converting *{} into *{}: duplicate name \"{}\" in list", go_list, go_map, name));
    }
    // An entry with a name but no body is still added, holding default values, so lookups by name
    // find it.
    Entry entry;
    if (const auto* body = r.Get(field)) {
      if (!body->is_object()) return TypeError(*body, fmt::format("{}.{}", list, field), "object");
      if (auto s = read(body->get_object(), entry); !s) return s;
    }
    out.emplace(std::move(name), std::move(entry));
  }
  return {};
}

// Joins a relative path to the base directory and tidies it by text alone: base /home/u/.kube with
// ../pki/ca.crt gives /home/u/pki/ca.crt. Empty paths must stay empty because they mean "not set";
// absolute paths, and any path when there is no base directory, come back unchanged.
std::string Resolve(std::string_view base_dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
  return (std::filesystem::path(base_dir) / path).lexically_normal().string();
}

// Rewrites the file references in place so that later reads do not depend on the working
// directory. An exec command is treated as a path when it contains a slash: bin/login is resolved,
// login is left for the PATH search.
void ResolvePaths(Kubeconfig& cfg, std::string_view base_dir) {
  for (auto& [name, c] : cfg.clusters) c.certificate_authority = Resolve(base_dir, c.certificate_authority);
  for (auto& [name, u] : cfg.users) {
    u.client_certificate = Resolve(base_dir, u.client_certificate);
    u.client_key = Resolve(base_dir, u.client_key);
    u.token_file = Resolve(base_dir, u.token_file);
    // A command found through PATH stays a bare name.
    if (u.exec && u.exec->command.find('/') != std::string::npos) u.exec->command = Resolve(base_dir, u.exec->command);
  }
}

// Builds the whole config or returns the first decoding error, never a partial config. The keys
// apiVersion and kind are not looked at here, so their values do not affect the result.
Result<Kubeconfig> FromJson(const boost::json::value& doc, std::string_view base_dir) {
  Kubeconfig cfg;
  // A null document is accepted as a config with no entries.
  if (doc.is_null()) return cfg;
  const auto* top = doc.if_object();
  if (top == nullptr) {
    return Invalid(fmt::format("couldn't get version/kind; json parse error: json: cannot unmarshal {} into Go value of type struct", JsonKindName(doc)));
  }
  // Used for the single top-level fields; the three named lists are read straight from the object
  // by ReadNamedList.
  FieldReader r(*top, "Config");
  if (auto s = r.String("current-context", cfg.current_context); !s) return Fail(s.error());
  if (auto s = ReadNamedList(*top, "clusters", "cluster", "[]NamedCluster", "map[string]*api.Cluster", cfg.clusters, ReadCluster); !s) {
    return Fail(s.error());
  }
  if (auto s = ReadNamedList(*top, "users", "user", "[]NamedAuthInfo", "map[string]*api.AuthInfo", cfg.users, ReadUser); !s) {
    return Fail(s.error());
  }
  if (auto s = ReadNamedList(*top, "contexts", "context", "[]NamedContext", "map[string]*api.Context", cfg.contexts, ReadContext); !s) {
    return Fail(s.error());
  }
  if (const auto* p = r.Get("preferences")) {
    if (!p->is_object()) return TypeError(*p, "Config.preferences", "v1.Preferences");
    // Kept as raw JSON: it must be an object, but its contents are not decoded.
    cfg.preferences = p->get_object();
  }
  if (auto s = ReadExtensions(r, "extensions", cfg.extensions); !s) return Fail(s.error());
  // Runs once the entries are in place, since it walks the finished cluster and user maps.
  ResolvePaths(cfg, base_dir);
  return cfg;
}

// Node budget for the alias expansion of a file of `size` bytes.
size_t NodeBudget(size_t size) { return std::max<size_t>(100000, 4 * size); }

// Going through JSON lets one set of readers serve both fresh text and an edited document. The
// node limit matters because YAML aliases are expanded in the conversion, and a short text with
// nested aliases can otherwise grow enormously.
Result<Kubeconfig> FromNode(const YAML::Node& node, std::string_view base_dir, size_t max_nodes) {
  auto json = YamlNodeToJson(node, max_nodes);
  if (!json) return Fail(json.error());
  return FromJson(*json, base_dir);
}

Result<YAML::Node> ParseDocument(std::string_view text) { return LoadYamlDocument(text); }

// Takes relative paths from the current directory. If that fails, the path comes back as given
// instead of raising an error. Cleaning is by text alone, so symbolic links are not followed.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// For /home/u/.kube/config this gives /home/u/.kube, the base for relative paths inside that file.
std::string ParentDir(const std::string& abs_path) {
  return std::filesystem::path(abs_path).parent_path().string();
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, kMaxReferencedFileBytes); }

// Tests by reading the file in full under the same limit as ReadFile, so a file above the limit
// counts as unreadable too. The reason is written on failure and otherwise left alone, so callers
// should look at it after a false result.
bool FileReadable(const std::string& path, std::string* reason) {
  auto r = ReadFileLimited(path, kMaxReferencedFileBytes);
  if (!r) *reason = r.error().message();
  return r.has_value();
}

// A single error is returned bare, several are bracketed: errors a and b give "[a, b]". An empty
// list would give "[]", so ClientConfigFor calls this path when there is something to report.
std::string JoinErrors(const std::vector<std::string>& errs) {
  if (errs.size() == 1) return errs[0];
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += ", ";
    out += errs[i];
  }
  return out + "]";
}

// Appends problems to the shared list instead of stopping at the first, so the user sees them
// together. Naming a certificate authority file along with inline data is itself reported as a
// problem.
void ValidateCluster(std::string_view name, const KubeconfigCluster& c, std::vector<std::string>& errs) {
  if (c.server.empty()) errs.push_back(fmt::format("no server found for cluster \"{}\"", name));
  if (!c.certificate_authority.empty() && !c.certificate_authority_data.empty()) {
    errs.push_back(fmt::format(
        "certificate-authority-data and certificate-authority are both specified for {}. certificate-authority-data will override.",
        name));
  }
  // The file is checked here even when inline data is also present, so one run can report both the
  // clash and an unreadable path.
  if (!c.certificate_authority.empty()) {
    std::string reason;
    if (!FileReadable(c.certificate_authority, &reason)) {
      errs.push_back(fmt::format("unable to read certificate-authority {} for {} due to {}", c.certificate_authority, name, reason));
    }
  }
}

// Collects problems with one user's credentials in the same manner as ValidateCluster. It appends
// to the list and does not clear what is already there.
void ValidateUser(std::string_view name, const KubeconfigUser& u, std::vector<std::string>& errs) {
  // Holds the methods that exclude each other. A client certificate is not added, so it may
  // accompany a token; a token together with a username yields "found [token basicAuth]" and an
  // error.
  std::vector<std::string> methods;
  if (!u.token.empty()) methods.push_back("token");
  // Either half is enough to count as basic authentication, so a username without a password still
  // conflicts with a token.
  if (!u.username.empty() || !u.password.empty()) methods.push_back("basicAuth");
  // The key checks sit inside this branch because a key is required as the partner of a
  // certificate; without a certificate the key fields are not examined.
  if (!u.client_certificate.empty() || !u.client_certificate_data.empty()) {
    if (!u.client_certificate.empty() && !u.client_certificate_data.empty()) {
      errs.push_back(fmt::format("client-cert-data and client-cert are both specified for {}. client-cert-data will override.", name));
    }
    if (!u.client_key.empty() && !u.client_key_data.empty()) {
      errs.push_back(fmt::format("client-key-data and client-key are both specified for {}; client-key-data will override", name));
    }
    if (u.client_key.empty() && u.client_key_data.empty()) {
      errs.push_back(fmt::format("client-key-data or client-key must be specified for {} to use the clientCert authentication method.", name));
    }
    std::string reason;
    if (!u.client_certificate.empty() && !FileReadable(u.client_certificate, &reason)) {
      errs.push_back(fmt::format("unable to read client-cert {} for {} due to {}", u.client_certificate, name, reason));
    }
    if (!u.client_key.empty() && !FileReadable(u.client_key, &reason)) {
      errs.push_back(fmt::format("unable to read client-key {} for {} due to {}", u.client_key, name, reason));
    }
  }
  if (u.exec) {
    // An auth provider without exec does not get this far, because ClientConfigFor refuses it
    // beforehand.
    if (u.auth_provider) {
      errs.push_back(fmt::format("authProvider cannot be provided in combination with an exec plugin for {}", name));
    }
    if (u.exec->command.empty()) errs.push_back(fmt::format("command must be specified for {} to use exec authentication plugin", name));
    if (u.exec->api_version.empty()) {
      errs.push_back(fmt::format("apiVersion must be specified for {} to use exec authentication plugin", name));
    }
    for (const auto& [k, v] : u.exec->env) {
      if (k.empty()) errs.push_back(fmt::format("env variable name must be specified for {} to use exec authentication plugin", name));
    }
    // The older beta and alpha plug-in versions had an empty mode filled in by ReadExec, so an
    // empty one here comes from another apiVersion or from a config built in code.
    const std::string& mode = u.exec->interactive_mode;
    if (mode.empty()) {
      errs.push_back(fmt::format("interactiveMode must be specified for {} to use exec authentication plugin", name));
    } else if (mode != "Never" && mode != "IfAvailable" && mode != "Always") {
      errs.push_back(fmt::format("invalid interactiveMode for {}: \"{}\"", name, mode));
    }
  }
  if (methods.size() > 1) {
    errs.push_back(fmt::format("more than one authentication method found for {}; found [{}], only one is allowed", name,
                               fmt::join(methods, " ")));
  }
}

std::unexpected<Error> ConfigurationInvalid(const std::vector<std::string>& errs) {
  return Invalid(fmt::format("invalid configuration: {}", JoinErrors(errs)));
}

// The reverse of ReadExtensions. With no extensions the key is left out rather than written as an
// empty list.
void PutExtensions(boost::json::object& obj, const KubeconfigExtensions& extensions) {
  if (extensions.empty()) return;
  boost::json::array list;
  for (const auto& [name, ext] : extensions) {
    boost::json::object entry;
    entry["name"] = name;
    entry["extension"] = ext;
    list.push_back(std::move(entry));
  }
  obj["extensions"] = std::move(list);
}

// Leaving out empty strings loses nothing on a round trip, because an absent field reads back as
// the empty default.
void PutString(boost::json::object& obj, std::string_view key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

// The "name" of a named-list entry, if it has one. Reads through a const node so
// that looking does not add keys.
std::optional<std::string> EntryName(const YAML::Node& entry) {
  // List items in a file can have any shape, so one that is not a map is treated as nameless and
  // passed over by the callers' searches.
  if (!entry.IsMap()) return std::nullopt;
  const YAML::Node name = entry["name"];
  if (!name.IsScalar()) return std::nullopt;
  return name.Scalar();
}

}  // namespace

// Returns a pointer into this config, or null if the name is unknown. The config owns the entry,
// so the pointer must not outlive it or be used after the entry is removed.
const KubeconfigContext* Kubeconfig::FindContext(std::string_view name) const {
  auto it = contexts.find(std::string(name));
  return it == contexts.end() ? nullptr : &it->second;
}
const KubeconfigCluster* Kubeconfig::FindCluster(std::string_view name) const {
  auto it = clusters.find(std::string(name));
  return it == clusters.end() ? nullptr : &it->second;
}
const KubeconfigUser* Kubeconfig::FindUser(std::string_view name) const {
  auto it = users.find(std::string(name));
  return it == users.end() ? nullptr : &it->second;
}
// Changes made through this pointer stay in the struct. To get them into a file, the user has to
// be handed to KubeconfigFile::SetUser.
KubeconfigUser* Kubeconfig::MutableUser(std::string_view name) {
  auto it = users.find(std::string(name));
  return it == users.end() ? nullptr : &it->second;
}
// Goes from context name to user name to user, and returns null if either step finds nothing.
KubeconfigUser* Kubeconfig::MutableUserOfContext(std::string_view context_name) {
  const auto* ctx = FindContext(context_name);
  return ctx == nullptr ? nullptr : MutableUser(ctx->user);
}

// Relative paths in the text are resolved against base_dir; an empty one leaves them as written.
Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view base_dir) {
  auto node = ParseDocument(text);
  if (!node) return Fail(node.error());
  // The budget follows the text size with a floor: 10000 bytes get 100000 nodes, 50000 bytes get
  // 200000.
  return FromNode(*node, base_dir, NodeBudget(text.size()));
}

Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  auto text = ReadFileLimited(path, kMaxKubeconfigBytes);
  if (!text) return Fail(text.error());
  std::string abs = AbsolutePath(path);
  // The base is the file's own directory, so a relative certificate path means the same wherever
  // the program is started.
  auto cfg = ParseKubeconfig(*text, ParentDir(abs));
  // Decoding errors gain the path as given by the caller, while a failed read above is passed on
  // unwrapped.
  if (!cfg) return Fail(Error::Wrapf(cfg.error(), "error loading config file \"{}\"", path));
  cfg->path = abs;
  return cfg;
}

// Lookup comes first, then refusal of unsupported users, then validation, and the RestConfig is
// filled last. Files are therefore opened after the names have been resolved, and a missing entry
// is reported as not found rather than as an invalid configuration.
Result<RestConfig> ClientConfigFor(const Kubeconfig& config, std::string_view context_name) {
  std::string name(context_name.empty() ? std::string_view(config.current_context) : context_name);
  // Stands in when neither the argument nor current-context names a context. Its cluster and user
  // are empty, so the call ends at the "no configuration has been provided" error without null
  // checks on the way.
  static const KubeconfigContext kNoContext;
  const KubeconfigContext* ctx = &kNoContext;
  if (!name.empty()) {
    ctx = config.FindContext(name);
    if (ctx == nullptr) return Fail(fmt::format("context \"{}\" does not exist", name), ErrorKind::kNotFound);
  }
  static const KubeconfigUser kAnonymous;
  // A context that names no user is legal and connects without credentials; a context naming an
  // unknown user is an error.
  const KubeconfigUser* user = &kAnonymous;
  if (!ctx->user.empty()) {
    user = config.FindUser(ctx->user);
    if (user == nullptr) return Fail(fmt::format("auth info \"{}\" does not exist", ctx->user), ErrorKind::kNotFound);
  }
  if (ctx->cluster.empty()) {
    return ConfigurationInvalid({"no configuration has been provided, try setting KUBERNETES_MASTER environment variable"});
  }
  const KubeconfigCluster* cluster = config.FindCluster(ctx->cluster);
  if (cluster == nullptr) return Fail(fmt::format("cluster \"{}\" does not exist", ctx->cluster), ErrorKind::kNotFound);

  // When exec is present as well, the case is left to ValidateUser, which reports the forbidden
  // combination.
  if (user->auth_provider && !user->exec) {
    return Invalid(fmt::format("no Auth Provider found for name \"{}\"", *user->auth_provider));
  }
  // Refusing is deliberate in effect: ignoring these settings would send requests under the user's
  // own identity instead of the requested one.
  if (user->impersonates) {
    return Invalid(fmt::format("impersonation (as, as-uid, as-groups, as-user-extra) of user \"{}\" is not supported", ctx->user));
  }

  std::vector<std::string> errs;
  // Both validators share one list, user problems first, so a missing client key and a missing
  // server appear in a single message.
  ValidateUser(ctx->user, *user, errs);
  ValidateCluster(ctx->cluster, *cluster, errs);
  if (!errs.empty()) return ConfigurationInvalid(errs);

  RestConfig rc;
  rc.host = cluster->server;
  rc.tls_server_name = cluster->tls_server_name;
  rc.insecure_skip_tls_verify = cluster->insecure_skip_tls_verify;
  rc.proxy_url = cluster->proxy_url;
  // Inline data wins over the file an entry names.
  auto data_or_file = [](const std::string& data, const std::string& path) -> Result<std::string> {
    // With neither data nor a path this returns the empty string, which means "not configured" in
    // the RestConfig and is not an error.
    if (!data.empty() || path.empty()) return data;
    return ReadFile(path);
  };
  auto ca = data_or_file(cluster->certificate_authority_data, cluster->certificate_authority);
  if (!ca) return Fail(ca.error());
  rc.ca_data = std::move(*ca);
  auto cert = data_or_file(user->client_certificate_data, user->client_certificate);
  if (!cert) return Fail(cert.error());
  rc.cert_data = std::move(*cert);
  auto key = data_or_file(user->client_key_data, user->client_key);
  if (!key) return Fail(key.error());
  rc.key_data = std::move(*key);
  if (!user->token.empty()) {
    // An inline token is used directly and the token file is not read here; its path is still
    // handed over.
    rc.bearer_token = user->token;
    rc.bearer_token_file = user->token_file;
  } else if (!user->token_file.empty()) {
    auto token = ReadFile(user->token_file);
    if (!token) {
      // Rebuilds the message to name the file and user but keeps the original error kind, so
      // callers can still tell a missing file from other failures.
      return Fail(Error(fmt::format("unable to read tokenFile {} for {} due to {}", user->token_file, ctx->user,
                                    token.error().message()),
                        token.error().kind()));
    }
    // Token files commonly end in a newline, which must not become part of the authorization
    // header.
    rc.bearer_token = std::string(TrimSpace(*token));
    rc.bearer_token_file = user->token_file;
  }
  rc.username = user->username;
  rc.password = user->password;
  if (user->exec) {
    // A copy, so that attaching cluster data below does not alter the shared Kubeconfig.
    rc.exec = *user->exec;
    // A plug-in can receive settings specific to the cluster; they come from a reserved extension
    // on the cluster entry and are passed along as JSON text. A null extension counts as none.
    auto ext = cluster->extensions.find(std::string(kExecClusterExtension));
    if (ext != cluster->extensions.end() && !ext->second.is_null()) {
      rc.exec->cluster_config_json = EncodeJson(ext->second, JsonMode::kHttp);
    }
  }
  // A server written without a scheme is reached over TLS when TLS settings
  // are present, else in plain HTTP (as the client library does).
  if (rc.host.find("://") == std::string::npos) {
    bool tls = !rc.ca_data.empty() || !rc.cert_data.empty() || rc.insecure_skip_tls_verify;
    rc.host = (tls ? "https://" : "http://") + rc.host;
  }
  return rc;
}

// ---- entries as JSON ----

boost::json::object ClusterToJson(const KubeconfigCluster& c) {
  boost::json::object o;
  PutString(o, "certificate-authority", c.certificate_authority);
  if (!c.certificate_authority_data.empty()) o["certificate-authority-data"] = EncodeBase64(c.certificate_authority_data);
  if (c.disable_compression) o["disable-compression"] = true;
  PutExtensions(o, c.extensions);
  if (c.insecure_skip_tls_verify) o["insecure-skip-tls-verify"] = true;
  PutString(o, "proxy-url", c.proxy_url);
  o["server"] = c.server;
  PutString(o, "tls-server-name", c.tls_server_name);
  return o;
}

// Produces the body that SetUser stores. Certificate and key bytes are base64-encoded, matching
// the form the reader expects.
boost::json::object UserToJson(const KubeconfigUser& u) {
  boost::json::object o;
  PutString(o, "client-certificate", u.client_certificate);
  if (!u.client_certificate_data.empty()) o["client-certificate-data"] = EncodeBase64(u.client_certificate_data);
  PutString(o, "client-key", u.client_key);
  if (!u.client_key_data.empty()) o["client-key-data"] = EncodeBase64(u.client_key_data);
  if (u.exec) {
    const ExecConfig& e = *u.exec;
    boost::json::object x;
    x["apiVersion"] = e.api_version;
    if (e.args.empty()) {
      // Empty args and env are written as an explicit null rather than omitted; reading null back
      // leaves the lists empty.
      x["args"] = nullptr;
    } else {
      boost::json::array args;
      for (const auto& a : e.args) args.emplace_back(a);
      x["args"] = std::move(args);
    }
    x["command"] = e.command;
    if (e.env.empty()) {
      x["env"] = nullptr;
    } else {
      boost::json::array env;
      for (const auto& [k, v] : e.env) env.push_back(boost::json::object{{"name", k}, {"value", v}});
      x["env"] = std::move(env);
    }
    PutString(x, "installHint", e.install_hint);
    x["interactiveMode"] = e.interactive_mode;
    x["provideClusterInfo"] = e.provide_cluster_info;
    o["exec"] = std::move(x);
  }
  PutExtensions(o, u.extensions);
  PutString(o, "password", u.password);
  PutString(o, "token", u.token);
  PutString(o, "tokenFile", u.token_file);
  PutString(o, "username", u.username);
  return o;
}

// Both references are written even when empty, while an empty namespace is left out.
boost::json::object ContextToJson(const KubeconfigContext& c) {
  boost::json::object o;
  o["cluster"] = c.cluster;
  PutExtensions(o, c.extensions);
  PutString(o, "namespace", c.namespace_);
  o["user"] = c.user;
  return o;
}

// ---- KubeconfigFile ----

Result<KubeconfigFile> KubeconfigFile::Load(const std::string& path) {
  // Repeats the steps of LoadKubeconfigFile instead of calling it, because the YAML node has to be
  // kept for later edits.
  auto text = ReadFileLimited(path, kMaxKubeconfigBytes);
  if (!text) return Fail(text.error());
  KubeconfigFile f;
  f.path_ = AbsolutePath(path);
  auto node = ParseDocument(*text);
  if (!node) return Fail(Error::Wrapf(node.error(), "error loading config file \"{}\"", path));
  f.doc_ = *node;
  // An empty file becomes an empty map, since the editing methods refuse a document that is not a
  // map.
  if (f.doc_.IsNull() || !f.doc_.IsDefined()) f.doc_ = YAML::Node(YAML::NodeType::Map);
  // Remembered because Reparse no longer has the original text to measure.
  f.node_budget_ = NodeBudget(text->size());
  // Decoding at load time means a file with badly typed entries is rejected before any edit is
  // attempted.
  auto cfg = FromNode(f.doc_, ParentDir(f.path_), f.node_budget_);
  if (!cfg) return Fail(Error::Wrapf(cfg.error(), "error loading config file \"{}\"", path));
  f.config_ = std::move(*cfg);
  f.config_.path = f.path_;
  return f;
}

Result<KubeconfigFile> KubeconfigFile::LoadOrCreate(const std::string& path) {
  auto f = Load(path);
  // Success and errors other than "not found" are returned as they are, so a damaged or forbidden
  // file is not mistaken for a new one.
  if (f || !f.error().Is(ErrorKind::kNotFound)) return f;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return f;  // exists but unreadable for another reason
  // Nothing is written to disk at this point; the file comes into being when Save is called.
  return Empty(path);
}

// Builds the skeleton of a new kubeconfig. The decoded config needs no parsing, since its defaults
// already match a document with empty lists and no current context.
KubeconfigFile KubeconfigFile::Empty(const std::string& path) {
  KubeconfigFile created;
  created.path_ = AbsolutePath(path);
  created.doc_ = YAML::Node(YAML::NodeType::Map);
  created.doc_["apiVersion"] = "v1";
  created.doc_["clusters"] = YAML::Node(YAML::NodeType::Sequence);
  created.doc_["contexts"] = YAML::Node(YAML::NodeType::Sequence);
  created.doc_["current-context"] = "";
  created.doc_["kind"] = "Config";
  created.doc_["preferences"] = YAML::Node(YAML::NodeType::Map);
  created.doc_["users"] = YAML::Node(YAML::NodeType::Sequence);
  created.config_.path = created.path_;
  return created;
}

// Decodes the edited document again so that config_ follows doc_. The old config is replaced only
// after decoding succeeds, and the path is set again because decoding does not fill it in.
Status KubeconfigFile::Reparse() {
  // Entries added since loading are small: some headroom over the budget
  // the file was read with.
  auto cfg = FromNode(doc_, ParentDir(path_), node_budget_ + 100000);
  if (!cfg) return Fail(cfg.error());
  config_ = std::move(*cfg);
  config_.path = path_;
  return {};
}

// Adds or replaces one entry by name, then decodes the document again and returns that result. The
// list argument is the top-level key and field is the key of the body inside an entry, such as
// "clusters" and "cluster".
Status KubeconfigFile::SetEntry(std::string_view list, std::string_view field, std::string_view name,
                                const boost::json::value& body) {
  if (!doc_.IsMap()) return Invalid("kubeconfig document is not a map");
  const std::string key(list);
  {
    // The look goes through a const reference so that checking for the list does not add it. A
    // missing or null list is then created as an empty sequence.
    const YAML::Node& doc = doc_;
    const YAML::Node existing = doc[key];
    if (!existing.IsDefined() || existing.IsNull()) doc_[key] = YAML::Node(YAML::NodeType::Sequence);
  }
  // YAML::Node is a handle to shared data, so changes made through seq and its entries below show
  // up in doc_ without being assigned back.
  YAML::Node seq = doc_[key];
  if (!seq.IsSequence()) return Invalid(fmt::format("kubeconfig field {} is not a list", list));
  YAML::Node value = JsonToYamlNode(body);
  for (size_t i = 0; i < seq.size(); ++i) {
    YAML::Node entry = seq[i];
    auto entry_name = EntryName(entry);
    if (entry_name && *entry_name == name) {
      // Replaces the body as a whole and leaves the entry's position, name and other keys alone.
      // Unmodelled keys inside the old body are not carried over.
      entry[std::string(field)] = value;
      return Reparse();
    }
  }
  YAML::Node entry(YAML::NodeType::Map);
  // force_insert adds a pair without searching for an existing key, which is fine on a map that
  // was created just above. It puts the body before the name.
  entry.force_insert(JsonToYamlNode(boost::json::value(field)), value);
  entry.force_insert(JsonToYamlNode(boost::json::value("name")), JsonToYamlNode(boost::json::value(name)));
  seq.push_back(entry);
  return Reparse();
}

// Changes a single key inside a user's exec section, unlike SetUser, which replaces the whole body
// and with it any keys the struct does not model. Returns true after the change is made and the
// document decodes again.
bool KubeconfigFile::SetUserExecInteractiveMode(std::string_view user, std::string_view mode) {
  if (!doc_.IsMap()) return false;
  YAML::Node seq = doc_["users"];
  if (!seq.IsSequence()) return false;
  for (size_t i = 0; i < seq.size(); ++i) {
    YAML::Node entry = seq[i];
    auto entry_name = EntryName(entry);
    if (!entry_name || *entry_name != user) continue;
    // Looked up through const nodes: a missing key is not created.
    const YAML::Node& read_entry = entry;
    const YAML::Node body = read_entry["user"];
    if (!body.IsMap()) return false;
    YAML::Node exec = body["exec"];
    if (!exec.IsMap()) return false;
    // The exec handle still refers to data inside doc_, so this assignment edits the document
    // itself.
    exec["interactiveMode"] = std::string(mode);
    return Reparse().has_value();
  }
  return false;
}

// Returns whether an entry was dropped; if none matches, the document is left as it was.
bool KubeconfigFile::RemoveEntry(std::string_view list, std::string_view name) {
  if (!doc_.IsMap()) return false;
  const YAML::Node& doc = doc_;
  const YAML::Node seq = doc[std::string(list)];
  if (!seq.IsSequence()) return false;
  // Builds a new list from the entries to keep instead of deleting by index while looping:
  // removing b from a, b, c leaves a, c in their old order.
  YAML::Node kept(YAML::NodeType::Sequence);
  bool removed = false;
  for (size_t i = 0; i < seq.size(); ++i) {
    const YAML::Node entry = seq[i];
    auto entry_name = EntryName(entry);
    if (entry_name && *entry_name == name) {
      removed = true;
      continue;
    }
    kept.push_back(entry);
  }
  if (!removed) return false;
  // Carries over block or flow layout, so the list is not reformatted by the removal.
  kept.SetStyle(seq.Style());
  doc_[std::string(list)] = kept;
  (void)Reparse();  // removing an entry cannot make a valid document invalid
  return true;
}

// The three setters differ in the list, the body key and the converter they pass; the replacing,
// adding and decoding is done by SetEntry.
Status KubeconfigFile::SetCluster(std::string_view name, const KubeconfigCluster& cluster) {
  return SetEntry("clusters", "cluster", name, ClusterToJson(cluster));
}
Status KubeconfigFile::SetUser(std::string_view name, const KubeconfigUser& user) {
  return SetEntry("users", "user", name, UserToJson(user));
}
Status KubeconfigFile::SetContext(std::string_view name, const KubeconfigContext& context) {
  return SetEntry("contexts", "context", name, ContextToJson(context));
}
// Removes just the cluster entry. Contexts that name it stay, and ClientConfigFor answers for them
// that the cluster does not exist.
bool KubeconfigFile::RemoveCluster(std::string_view name) { return RemoveEntry("clusters", name); }
bool KubeconfigFile::RemoveUser(std::string_view name) { return RemoveEntry("users", name); }
bool KubeconfigFile::RemoveContext(std::string_view name) { return RemoveEntry("contexts", name); }

// Updates both views by hand instead of decoding again, as a single string changes. The name is
// not checked against the contexts; an unknown one is reported when ClientConfigFor uses it.
void KubeconfigFile::SetCurrentContext(std::string_view name) {
  if (!doc_.IsMap()) doc_ = YAML::Node(YAML::NodeType::Map);
  doc_["current-context"] = JsonToYamlNode(boost::json::value(name));
  config_.current_context = std::string(name);
}

// Emits the document rather than config_, so a change made to the struct alone does not appear in
// the text.
std::string KubeconfigFile::Text() const { return EmitYaml(doc_); }

Status KubeconfigFile::Save() const {
  // The file may have changed since it was loaded: never replace one that
  // does not parse (it may be the user's half-edited file).
  auto current = ReadFileLimited(path_, kMaxKubeconfigBytes);
  // A file that parses may be replaced, and one that is not found is simply created by the write
  // below. Any other read error stops the save, because the contents could not be checked.
  if (current) {
    if (auto parsed = ParseKubeconfig(*current); !parsed) {
      return Fail(Error::Wrapf(parsed.error(), "refusing to overwrite {}: it does not parse", path_));
    }
  } else if (!current.error().Is(ErrorKind::kNotFound)) {
    return Fail(current.error());
  }
  // Mode 0600 limits access to the owner, as the file can hold tokens, passwords and private keys.
  return WriteFileAtomic(path_, Text(), 0600);
}

}  // namespace halcyra::kube
