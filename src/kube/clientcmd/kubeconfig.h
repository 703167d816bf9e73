// Kubeconfig files: loading one file, resolving a context into a RestConfig,
// and editing and writing a file back without losing what we do not read.
//
// `Kubeconfig` is the parsed content as plain values (copy it, change it:
// nothing of it touches a file). `KubeconfigFile` keeps the parsed YAML
// document beside it, so that entries can be added, replaced or removed and
// the file saved with every unknown field and the order of entries intact
// (comments are not kept: the YAML library drops them). Both are
// thread-compatible values.
//
// Parsing follows the Kubernetes client library: YAML 1.1 typing, "*-data"
// fields in base64, relative file paths (certificate-authority,
// client-certificate, client-key, tokenFile, and an exec command that holds
// a "/") resolved against the folder of the file, duplicate names refused,
// exec interactiveMode defaulted to "IfAvailable" for v1beta1.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <yaml-cpp/node/node.h>

#include "common/error.h"
#include "kube/transport/rest_config.h"

namespace halcyra::kube {

// The name of the cluster extension handed to exec plug-ins as
// spec.cluster.config.
inline constexpr std::string_view kExecClusterExtension = "client.authentication.k8s.io/exec";

// Extensions of an entry, by name, as JSON.
using KubeconfigExtensions = std::map<std::string, boost::json::value>;

struct KubeconfigCluster {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;       // file path
  std::string certificate_authority_data;  // the bytes (base64-decoded)
  std::string proxy_url;
  bool disable_compression = false;
  KubeconfigExtensions extensions;
};

struct KubeconfigUser {
  std::string client_certificate;       // file path
  std::string client_certificate_data;  // bytes
  std::string client_key;               // file path
  std::string client_key_data;          // bytes
  std::string token;
  std::string token_file;
  std::string username;
  std::string password;
  // `cluster_config_json` is not part of a user entry and stays empty here.
  std::optional<ExecConfig> exec;
  // The legacy auth-provider's name (gcp, oidc, azure, ...) when the entry
  // has one.
  std::optional<std::string> auth_provider;
  // True when the entry asks for impersonation (as, as-uid, as-groups,
  // as-user-extra).
  bool impersonates = false;
  KubeconfigExtensions extensions;
};

struct KubeconfigContext {
  std::string cluster;
  std::string user;
  std::string namespace_;
  KubeconfigExtensions extensions;
};

struct Kubeconfig {
  // The file it was read from (absolute), empty for text.
  std::string path;
  std::string current_context;
  std::map<std::string, KubeconfigCluster> clusters;
  std::map<std::string, KubeconfigUser> users;
  std::map<std::string, KubeconfigContext> contexts;
  boost::json::object preferences;
  KubeconfigExtensions extensions;

  const KubeconfigContext* FindContext(std::string_view name) const;
  const KubeconfigCluster* FindCluster(std::string_view name) const;
  const KubeconfigUser* FindUser(std::string_view name) const;
  // Raw access to a user entry, e.g. to extend an exec plug-in's
  // environment before building a RestConfig; changes stay in this value.
  KubeconfigUser* MutableUser(std::string_view name);
  // The user entry of context `context_name`, or nullptr when the context or
  // its user does not exist.
  KubeconfigUser* MutableUserOfContext(std::string_view context_name);
};

// Parses kubeconfig text. `base_dir` resolves relative file paths (empty:
// they stay relative). An empty text, or one of comments only, is an empty
// config. Errors describe the YAML or the field at fault.
Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view base_dir = {});

// Reads and parses one file. Errors: the read error ("open PATH: no such
// file or directory", kind kNotFound) or
// "error loading config file \"PATH\": <reason>".
Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);

// The RestConfig of one context (`context_name`, or the file's
// current-context when empty), built from this config alone. Files named by
// the entries (CA, client certificate and key, token file) are read now.
// Errors, as the Kubernetes client library words them:
//   context "x" does not exist
//   auth info "u" does not exist
//   cluster "c" does not exist
//   invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable
//   invalid configuration: <reason> | [<reason>, <reason>]   (no server, unreadable files, exec settings, ...)
//   no Auth Provider found for name "gcp"                      (legacy auth providers are not supported)
// A user entry that asks for impersonation is refused: requests would
// otherwise run with the user's own, possibly wider, rights.
// The fixed client settings (QPS, burst, user agent) keep RestConfig's
// defaults.
Result<RestConfig> ClientConfigFor(const Kubeconfig& config, std::string_view context_name);

// A kubeconfig file held for editing. The document is the file as parsed;
// edits change the document and the parsed view together.
class KubeconfigFile {
 public:
  // Loads `path`; fails (see LoadKubeconfigFile) when it cannot be read or
  // parsed, so that an unparsable file is never rewritten.
  static Result<KubeconfigFile> Load(const std::string& path);
  // Loads `path`, or starts an empty config (apiVersion v1, kind Config)
  // when the file does not exist.
  static Result<KubeconfigFile> LoadOrCreate(const std::string& path);
  // An empty config (apiVersion v1, kind Config) to be saved at `path`,
  // whatever the file holds now.
  static KubeconfigFile Empty(const std::string& path);

  const std::string& path() const { return path_; }
  const Kubeconfig& config() const { return config_; }

  // Adds the named entry at the end of its list, or replaces the entry of
  // that name in place (the whole entry: fields of the old one are not
  // kept). Relative file paths are written as given.
  Status SetCluster(std::string_view name, const KubeconfigCluster& cluster);
  Status SetUser(std::string_view name, const KubeconfigUser& user);
  Status SetContext(std::string_view name, const KubeconfigContext& context);
  // Remove the named entry; false when there was none.
  bool RemoveCluster(std::string_view name);
  bool RemoveUser(std::string_view name);
  bool RemoveContext(std::string_view name);
  void SetCurrentContext(std::string_view name);
  // Sets `exec.interactiveMode` of the named user in place, keeping every
  // other field of the entry. False when the user has no exec section.
  bool SetUserExecInteractiveMode(std::string_view user, std::string_view mode);

  // The document as YAML text.
  std::string Text() const;
  // Writes the document to path() atomically (mode of the old file kept, a
  // new file 0600). Refuses, leaving the file as it is, when the file on
  // disk now exists and does not parse as a kubeconfig.
  Status Save() const;

 private:
  KubeconfigFile() = default;
  Status SetEntry(std::string_view list, std::string_view field, std::string_view name, const boost::json::value& body);
  bool RemoveEntry(std::string_view list, std::string_view name);
  Status Reparse();

  std::string path_;
  size_t node_budget_ = 100000;  // alias expansion allowed when parsing doc_
  YAML::Node doc_;
  Kubeconfig config_;
};

// The kubeconfig JSON forms of entries (only fields that are set; "*-data"
// base64-encoded), as written inside a named list entry. A user's
// auth-provider and impersonation settings are not written.
boost::json::object ClusterToJson(const KubeconfigCluster& cluster);
boost::json::object UserToJson(const KubeconfigUser& user);
boost::json::object ContextToJson(const KubeconfigContext& context);

}  // namespace halcyra::kube
