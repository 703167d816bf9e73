// FakeApiServer: an in-memory Kubernetes API server for tests, faithful
// enough that the real kubectl works against it. It serves discovery (legacy
// and aggregated), /version, enough of /openapi/v3 and /openapi/v2 (JSON and
// protobuf) for kubectl apply and diff from 1.27 on, a
// generic object store for built-in kinds and custom resources, list paging,
// selectors, Table and metadata-only answers, watches with bookmarks and
// 410s, the patch types, delete with finalizers and propagation, status and
// scale, pod logs, exec/attach over WebSocket (v5 and v4), port-forward over
// the older WebSocket protocol (its streams end when the pod goes, as a
// kubelet ends them), the service proxy and metrics.k8s.io. Request
// bodies are JSON or YAML (other media types, protobuf among them, answer
// 415); answers past 128 KiB are gzipped for clients that ask, as the real
// server does.
//
// Over HTTP or HTTPS (a CA and certificates made at start), with anonymous,
// bearer-token, client-certificate or exec-plug-in authentication. It
// listens on 127.0.0.1 port 0. Runtime controls (compaction, stream drops,
// faults, logs, port-forward targets) are methods here and routes under
// /_fake/ on the same port.
//
// Admin routes (same authentication as the API; POST unless noted):
//   /_fake/compact                      older resourceVersions answer 410
//   /_fake/watches/expire               open watches get an ERROR 410 event
//   /_fake/list-zero?mode=ignore-limit|honor-limit
//   /_fake/remaining-item-count?omit=true|false
//   /_fake/streams/drop                 open streams end abruptly
//   /_fake/streams/stall?on=true|false
//   /_fake/logs?namespace=&pod=&container=[&previous=true]   body: the text
//   /_fake/portforward?namespace=&pod=&port=&target=127.0.0.1:N
//   /_fake/proxy?namespace=&service=&port=&target=127.0.0.1:N
//   /_fake/shells?namespace=&pod=&container=&shells=sh,bash
//   /_fake/exec/rewrites?prefix=chroot,/host[&prefix=...]   (none: no rewrite)
//   /_fake/faults (DELETE clears)       body: {"path","method","latencyMs",
//       "status","reason","message","body","contentType","action"
//       (reset|close|stall|slow|stall-stream),"bytesPerSecond","times",
//       "errorCode" (a Fault::ForErrorCode preset)}
//   /_fake/objects                      body: YAML/JSON objects to upsert
//   /_fake/refuse?ms=N                  connections refused for N ms
//   /_fake/churn?rate=N                 N changes a second to existing pods (0 stops)
//   GET /_fake/counters
//
// Exec runs real commands on this machine (in a scratch folder); requests
// that carry an Origin header (browsers) are refused for that reason. The
// shells of the shell table that a Linux machine lacks (busybox, cmd,
// powershell, pwsh) run as stand-ins: busybox runs its applet, the others
// the command they are given, or an interactive sh. A pod's exec streams
// end when the pod is deleted, as a kubelet ends them.
//
// Thread-safe: every method may be called from any thread while the server
// runs. Stop() (or the destructor) closes every connection and joins every
// thread the server started.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/error.h"
#include "store.h"

namespace halcyra::fake {

enum class AuthMode { kNone, kToken, kCert, kExec };

// Sizes of a generated cluster. Zero counts generate nothing of that kind.
struct ClusterShape {
  int namespaces = 0;
  int nodes = 0;
  int pods = 0;              // spread over deployments of `replicas` pods
  int replicas = 3;
  int events_per_pod = 0;
  int configmaps_per_namespace = 0;
  int secrets_per_namespace = 0;
  int crds = 0;              // CRDs in groups of their own, with one object each
  int log_lines = 20;        // per container
  bool metrics = true;       // NodeMetrics and PodMetrics for what exists
};

struct FakeOptions {
  bool tls = false;
  AuthMode auth = AuthMode::kNone;
  // kExec: the plug-in the written kubeconfig runs.
  std::string exec_command;
  std::vector<std::string> exec_args;
  std::vector<std::pair<std::string, std::string>> exec_env;
  std::string exec_api_version = "client.authentication.k8s.io/v1beta1";
  // Bearer tokens accepted besides the generated one (token -> user name).
  std::map<std::string, std::string> tokens;
  // Accept EKS tokens ("k8s-aws-v1." + base64url of a presigned
  // GetCallerIdentity URL), checked for that shape.
  bool accept_eks_tokens = true;
  // When set ("http://127.0.0.1:PORT", moto behind tests/support/aws), EKS
  // tokens are checked as EKS's authenticator checks them instead: the
  // presigned URL must point there, is fetched with `eks_cluster_id` in
  // x-k8s-aws-id, must answer 200 with the caller's identity, and its key id
  // (X-Amz-Credential) must be one of `eks_key_ids` (any when empty). The
  // request then runs as the identity's ARN; a token that fails answers 401.
  std::string eks_sts_endpoint;
  std::string eks_cluster_id;
  std::vector<std::string> eks_key_ids;
  // Users whose every request (but /version and discovery) answers 403.
  std::vector<std::string> forbidden_users;
  // With an authentication mode other than kNone: a request that carries no
  // credentials runs as "system:anonymous", and RBAC refuses it everything
  // but /version and the health checks (403 with the authorizer's text), as
  // on a real server (its --anonymous-auth). Off, it answers 401, as with
  // --anonymous-auth=false. A credential that fails answers 401 either way.
  bool anonymous_auth = false;
  int latency_ms = 0;              // added to every API request
  std::string git_version = "v1.32.0";
  bool aggregated_discovery = true;
  // Exec and attach offer v5.channel.k8s.io; off, v4 is the newest they
  // accept, as on API servers before 1.30.
  bool exec_v5 = true;
  // Watches that allow bookmarks get one this often, and one more this long
  // before their end (none when the watch is shorter than that), as the
  // real server's watch cache sends them.
  std::chrono::milliseconds bookmark_interval{60000};
  std::chrono::milliseconds bookmark_before_end{2000};
  // Watches end after this long unless timeoutSeconds says otherwise.
  std::chrono::seconds default_watch_timeout{1800};
  // A watch from a compacted resourceVersion answers 200 and an ERROR event
  // with the 410 Status, as the real server does; off, it answers an HTTP
  // 410 with that Status instead (the form some servers and proxies use).
  bool gone_as_event = true;
  // The server certificate is already expired (x509 errors in clients).
  bool expired_server_cert = false;
  // DNS names the server certificate names besides localhost and kubernetes
  // (a server reached through a tunnel under its in-cluster name).
  std::vector<std::string> server_names;
  // Objects to start with: the default namespaces, a generated cluster, and
  // fixture files (*.yaml, *.yml, *.json) of a folder.
  bool default_objects = true;
  ClusterShape shape;
  std::string fixtures_dir;
};

// A fault injected on requests whose path starts with `path_prefix`.
struct Fault {
  enum class Action {
    kNone,          // only latency / status
    kReset,         // the connection is reset before any answer
    kClose,         // the connection is closed before any answer (EOF)
    kStall,         // no answer until the client gives up or the fault goes
    kSlowBody,      // the answer trickles out `slow_bytes_per_second`
    kStallStream,   // streams (watch, logs) send their head, then nothing
  };
  std::string path_prefix;
  std::string method;          // empty: every method
  int latency_ms = 0;
  int status = 0;              // answer this code with a Status body
  std::string reason;          // default: the code's usual reason
  std::string message;         // default: the code's usual message
  std::string raw_body;        // instead of a Status (non-JSON error bodies)
  std::string content_type;    // of raw_body
  Action action = Action::kNone;
  int slow_bytes_per_second = 1024;
  int times = -1;              // requests it applies to; -1: until cleared

  // A fault whose Status message makes a client's error text fall into one
  // of the error codes a client classifies ("aws_sso_expired",
  // "aws_token_expired", "azure_auth_expired", "azure_kubelogin",
  // "gcp_auth_expired", "exec_failed", "unauthorized", "forbidden",
  // "token_expired", "timeout", "connection_failed", "cert_error").
  static std::optional<Fault> ForErrorCode(std::string_view code, std::string path_prefix = "/");
};

struct ServerCounters {
  uint64_t requests = 0;
  uint64_t watches_open = 0;
  uint64_t connections = 0;
};

class FakeApiServer {
 public:
  FakeApiServer();
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  // Makes certificates (for TLS), loads the starting objects, listens on
  // 127.0.0.1:0 and serves from threads of its own. Returns the URL
  // ("https://127.0.0.1:PORT"). REQUIRES: not started yet.
  Result<std::string> Start(FakeOptions options);
  // Closes the listener and every connection; joins every thread. Idempotent.
  void Stop();
  std::string url() const;
  int port() const;

  // Writes a kubeconfig whose current context `context` reaches this server
  // with the configured authentication (CA data, token, client cert or exec).
  Status WriteKubeconfig(const std::string& path, const std::string& context = "fake") const;
  std::string KubeconfigText(const std::string& context = "fake") const;

  // TLS and credential material (empty where not used).
  std::string ca_pem() const;
  std::string client_cert_pem() const;
  std::string client_key_pem() const;
  std::string token() const;

  Store& store();

  // --- Controls ---------------------------------------------------------
  // Older resourceVersions answer 410 from now on (watches, continue tokens).
  void Compact();
  // Every open watch gets an ERROR event with a 410 Status and ends.
  void ExpireWatches();
  void SetListZeroMode(ListZeroMode mode);
  void SetOmitRemainingItemCount(bool omit);
  // Ends every open stream (watch, logs, exec, port-forward) abruptly.
  void DropStreams();
  // Streams keep their connection but send nothing until unstalled.
  void StallStreams(bool stalled);
  void AppendLog(const std::string& ns, const std::string& pod, const std::string& container,
                 const std::string& text);
  void SetPreviousLog(const std::string& ns, const std::string& pod, const std::string& container,
                      const std::string& text);
  // Where port-forward of a pod port connects ("127.0.0.1:PORT").
  void SetPortForwardTarget(const std::string& ns, const std::string& pod, int port, const std::string& target);
  // Where the service proxy of service NAME port PORT (name or number) goes.
  void SetServiceProxyTarget(const std::string& ns, const std::string& service, const std::string& port,
                             const std::string& target);
  // The shells a container has (exec of another shell fails as the runtime
  // says). Default: sh and bash.
  void SetShells(const std::string& ns, const std::string& pod, const std::string& container,
                 std::vector<std::string> shells);
  // The PATH that exec commands in a container see (what a command looks up
  // inside the container). Default: the machine's usual folders.
  void SetExecPath(const std::string& ns, const std::string& pod, const std::string& container, std::string path);
  // Exec commands that begin with one of these word lists run without
  // them, in the scratch folder. Default: "chroot /host" (a node's root is
  // the scratch folder, for node shells through a debug pod).
  void SetCommandRewrites(std::vector<std::vector<std::string>> prefixes);
  void InjectFault(Fault fault);
  void ClearFaults();
  // The listener stops accepting (connection refused) until re-enabled; the
  // port stays the same.
  Status SetRefuseConnections(bool refuse);
  // Changes existing pods `per_second` times a second, round robin over the
  // pods there are (the annotation "fake.halcyra.dev/churn" counts up, so
  // each change is a MODIFIED event with a new resourceVersion); 0 stops.
  void SetChurn(int per_second);
  // Changes made by the churn so far.
  uint64_t ChurnChanges() const;

  ServerCounters counters() const;
  // Requests seen whose path starts with `prefix`.
  uint64_t RequestsTo(const std::string& prefix) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Fills `store` with a realistic cluster of `shape` (and the logs of its
// containers through `log`). Returns the number of objects made.
size_t GenerateCluster(Store& store, const ClusterShape& shape,
                       const std::function<void(const std::string& ns, const std::string& pod,
                                                const std::string& container, const std::string& text)>& log);
// Loads every *.yaml, *.yml and *.json file of `dir` (multi-document YAML and
// List kinds included) into `store`.
Result<size_t> LoadFixtures(Store& store, const std::string& dir);
// The folder of the fixture files that ship with the fake.
std::string DefaultFixturesDir();

}  // namespace halcyra::fake
