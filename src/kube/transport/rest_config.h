// RestConfig: everything needed to reach one Kubernetes API server as one
// identity, resolved from a kubeconfig context. A plain value; the transport
// keys its connection pools on `Identity()`.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halcyra::kube {

// An exec credential plug-in (client.authentication.k8s.io v1 / v1beta1).
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  // In kubeconfig order; values may be empty.
  std::vector<std::pair<std::string, std::string>> env;
  std::string api_version;          // "client.authentication.k8s.io/v1" or ".../v1beta1"
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;     // "Never", "IfAvailable", "Always" (empty: IfAvailable)
  // The cluster entry's extensions["client.authentication.k8s.io/exec"], as
  // JSON text, handed to the plug-in in spec.cluster.config.
  std::string cluster_config_json;
};

struct RestConfig {
  std::string host;                 // "https://host:port[/prefix]"
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string ca_data;              // PEM bytes (file contents already read)
  std::string cert_data;            // client certificate PEM
  std::string key_data;             // client key PEM
  std::string bearer_token;
  std::string bearer_token_file;    // re-read when the token is needed
  std::string username;
  std::string password;
  std::string proxy_url;            // empty: proxies from the environment
  std::optional<ExecConfig> exec;
  std::string user_agent = "halcyra";
  double qps = 50;
  int burst = 100;
  std::chrono::milliseconds timeout{0};  // 0: none (watches and streams)
  // Ask for no gzip ("Accept-Encoding: gzip" is sent and decoded by default).
  bool disable_compression = false;

  // Text that is equal for two configs exactly when they may share
  // connections (server, TLS material and credentials source).
  std::string Identity() const;
};

}  // namespace halcyra::kube
