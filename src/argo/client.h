// Client: Argo CD's REST API for one cluster, reached through the cluster's
// API server and its service proxy
//   API/api/v1/namespaces/NS/services/https:SERVICE:https/proxy/PATH
// on the cluster's own transport (its TLS settings and credentials), so no
// port-forward and no connection of our own to Argo CD is opened.
//
// The client logs in as the built-in "admin" with the password of the
// Secret "argocd-initial-admin-secret" at its first operation and keeps the
// session token until it is dropped. The API server strips Authorization
// from every request it has authenticated (and a bearer token of ours would
// replace our own credential for a cluster reached by a token), so the
// session travels as the cookie "argocd.token", which Argo CD reads too.
//
// Argo CD finds an application outside its own namespace only by
// `appNamespace`: every operation takes the application's namespace and
// sends it when it is not Argo CD's (empty sends nothing).
//
// One client belongs to the one request that made it: not thread-safe.
// Calls block; make them from worker threads. Waits between tries run on the
// injected clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "kube/rest/client.h"
#include "kube/transport/rest_config.h"
#include "kube/transport/transport.h"

namespace halcyra::argo {

struct SyncResourceRef {
  std::string group;
  std::string kind;
  std::string namespace_;  // omitted when empty
  std::string name;
};

struct SyncOptions {
  bool prune = false;
  bool dry_run = false;
  std::string strategy;  // "apply" when empty; sent in lower case
  bool force = false;
  bool replace = false;
  std::vector<SyncResourceRef> resources;
  std::string revision;
};

// One entry of Argo CD's managed-resources answer; the states are the JSON
// texts Argo CD returns, unchanged.
struct ManagedResource {
  std::string group;
  std::string version;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string target_state;
  std::string live_state;
  std::string normalized_live_state;
  std::string predicted_live_state;
  std::string diff;  // omitted when empty

  friend bool operator==(const ManagedResource&, const ManagedResource&) = default;
  void ToJson(JsonWriter& w) const;
};

// "503 Service Unavailable": the code and its reason phrase.
std::string StatusLine(int status);

// No error below 400; 502/503/504 give "Argo API temporarily unavailable
// (status N). Try again in a moment."; others "argo WORD failed: LINE: BODY".
Status readError(const kube::HttpResponse& resp, std::string_view word);

class Client {
 public:
  // The tries' waits run on `clock`.
  Client(kube::TypedClient kube, std::shared_ptr<const kube::RestConfig> config, std::string ns,
         std::string service, Clock& clock = SystemClock());

  Status Sync(const Context& ctx, const std::string& name, const std::string& app_namespace,
              const SyncOptions& opts);
  Status Refresh(const Context& ctx, const std::string& name, const std::string& app_namespace, bool hard);
  Status Rollback(const Context& ctx, const std::string& name, const std::string& app_namespace, int64_t id,
                  bool prune);
  // Null when Argo CD's answer held no `items`.
  Result<std::optional<std::vector<ManagedResource>>> ManagedResources(const Context& ctx, const std::string& name,
                                                                       const std::string& app_namespace);

  const std::string& namespace_() const { return namespace__; }
  const std::string& service() const { return service_; }
  bool has_token() const { return !token_.empty(); }

 private:
  Status ensureToken(const Context& ctx);
  Result<std::string> fetchAdminTokenFromAPI(const Context& ctx);
  Result<std::string> adminPassword(const Context& ctx);
  // The request through the service proxy; `path` is Argo CD's.
  kube::HttpRequest newProxyRequest(std::string method, const std::string& path, std::string body = "") const;
  Result<std::shared_ptr<kube::ClusterTransport>> transport();
  Result<kube::HttpResponse> do_(const Context& ctx, const kube::HttpRequest& req);
  Result<kube::HttpResponse> doIdempotent(const Context& ctx, const kube::HttpRequest& req);
  // Whether `app_namespace` must be sent.
  bool SendsAppNamespace(const std::string& app_namespace) const;

  kube::TypedClient kube_;
  std::shared_ptr<const kube::RestConfig> config_;
  std::string namespace__;
  std::string service_;
  std::string token_;
  Clock& clock_;
  std::shared_ptr<kube::ClusterTransport> transport_;
};

Client NewClient(kube::TypedClient kube, std::shared_ptr<const kube::RestConfig> config, std::string ns,
                 std::string service, Clock& clock = SystemClock());

}  // namespace halcyra::argo
