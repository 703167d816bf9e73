// The fake API server's insides, shared by its translation units:
// fake_apiserver.cpp (lifecycle, connections, authentication, faults, admin
// routes), rest.cpp (object routes) and streams.cpp (watch, logs, exec,
// attach, port-forward, service proxy).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "certs.h"
#include "fake_apiserver.h"
#include "net.h"
#include "store.h"
#include "tls.h"

namespace halcyra::fake {

// One container's log as the kubelet would serve it.
struct ContainerLog {
  struct Line {
    std::string time;  // RFC 3339 with nanoseconds
    std::string text;  // without the newline
  };
  std::vector<Line> lines;
  std::optional<std::string> previous;  // the last terminated instance's log
};

// The parsed resource part of an API path.
struct ApiPath {
  std::string group, version;
  std::string namespace_;   // "" for cluster scope or all namespaces
  std::string resource;
  std::string name;
  std::string subresource;  // "status", "scale", "log", "exec", "proxy", ...
  std::string rest;         // after "proxy": the proxied path, leading "/"
};

class FakeApiServer::Impl {
 public:
  FakeOptions opts;
  Store store;
  TlsMaterial tls;
  std::string token;
  std::string url;
  int port = 0;

  std::string workdir;  // cwd of exec'd commands

  // Listening and connections.
  int listen_fd = -1;
  std::unique_ptr<TlsFrontend> frontend;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> refusing{false};
  std::mutex conn_mu;
  std::condition_variable conn_cv;
  std::set<int> conn_fds;
  int live_connections = 0;

  // Stream controls.
  std::atomic<uint64_t> drop_generation{0};
  std::atomic<uint64_t> expire_generation{0};
  std::atomic<bool> stalled{false};
  std::atomic<uint64_t> watches_open{0};

  // Logs, targets, shells, faults.
  std::mutex mu;
  std::condition_variable log_cv;
  std::map<std::string, ContainerLog> logs;  // "ns/pod/container"
  std::map<std::string, std::string> portforward_targets;  // "ns/pod/port"
  std::map<std::string, std::string> proxy_targets;        // "ns/service/port"
  std::map<std::string, std::vector<std::string>> shells;  // "ns/pod/container"
  std::map<std::string, std::string> exec_paths;            // "ns/pod/container" -> PATH
  // Exec command prefixes dropped before the command runs.
  std::vector<std::vector<std::string>> command_rewrites{{"chroot", "/host"}};
  std::vector<Fault> faults;
  std::map<std::string, uint64_t> path_counts;
  uint64_t requests = 0;
  uint64_t connections_total = 0;
  std::map<std::string, Identity> eks_identities;  // EKS tokens already checked

  // Churn of existing pods (SetChurn).
  std::mutex churn_mu;
  std::condition_variable churn_cv;
  int churn_rate = 0;  // guarded by churn_mu
  std::thread churn_thread;
  std::atomic<uint64_t> churn_changes{0};
  void ChurnLoop();
  void SetChurnRate(int per_second);

  // Lifecycle (fake_apiserver.cpp).
  int OpenListener(int want_port);
  void AcceptLoop();
  void SpawnConnection(int fd, Identity tls_identity, std::shared_ptr<std::atomic<bool>> reset);
  void ServeConnection(int fd, Identity tls_identity, std::shared_ptr<std::atomic<bool>> reset);
  void HandleRequest(Connection& conn, HttpRequest& req);
  std::optional<Identity> Authenticate(const HttpRequest& req, std::string* failure);
  // A token checked against the configured STS (FakeOptions::eks_sts_endpoint).
  std::optional<Identity> VerifyEksToken(const std::string& token);
  void HandleAdmin(Connection& conn, HttpRequest& req);
  void AddLogLines(const std::string& key, const std::string& text);

  // Object routes (rest.cpp).
  void HandleApi(Connection& conn, HttpRequest& req, const Identity& who, bool stall_streams);
  bool HandleDiscovery(Connection& conn, HttpRequest& req);

  // Streams (streams.cpp).
  void ServeWatch(Connection& conn, HttpRequest& req, const ResourceType& type, const ApiPath& p,
                  bool stall_stream);
  void ServeLogs(Connection& conn, HttpRequest& req, const ResourceType& type, const ApiPath& p, bool stall_stream);
  void ServeExec(Connection& conn, HttpRequest& req, const ApiPath& p, bool attach);
  void ServePortForward(Connection& conn, HttpRequest& req, const ApiPath& p);
  void ServeServiceProxy(Connection& conn, HttpRequest& req, const ApiPath& p);

  // True when the stream a request opened at `drop_gen` must end now.
  bool StreamDropped(uint64_t drop_gen) const { return stopping || drop_generation != drop_gen; }
};

// Writes a Status reply.
void ReplyError(Connection& conn, const ApiError& e);
void ReplyJson(Connection& conn, int code, const boost::json::value& v,
               std::string_view content_type = "application/json");
std::string LogKey(const std::string& ns, const std::string& pod, const std::string& container);

}  // namespace halcyra::fake
