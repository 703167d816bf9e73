// FakeArgoCD: a small Argo CD API server for tests, on 127.0.0.1 port 0
// over TLS (a certificate of its own that nobody verifies, as the API
// server's service proxy does not). Its request and answer shapes come from
// Argo CD's own swagger.json (downloaded by delivery-modules/fetch.sh):
// every body of a login, sync or rollback is checked against the swagger's
// definition (unknown keys and wrong types answer 400), and, like Argo CD,
// every request but the login without a valid "argocd.token" cookie answers
// 401 with Argo CD's body. A bearer token alone is no session.
//
// Applications are known by namespace and name; an action names one by its
// name and, outside Argo CD's namespace, by `appNamespace`. One Argo CD
// cannot tell a missing application from a forbidden one: both answer 403.
//
// Scripted answers (a status and a body) can be queued per path prefix;
// they are used up, oldest first, before the normal handling.
//
// Thread-safe. Stop() (or the destructor) closes it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/mini_http_server.h"

namespace halcyra::testing {

// Where the downloaded modules are (delivery-modules/fetch.sh runs once per
// process). Empty dirs with the reason when they cannot be had.
struct DeliveryModules {
  std::string argocd_dir;
  std::string crossplane_dir;
  std::string message;
  bool ok() const { return !argocd_dir.empty() && !crossplane_dir.empty(); }
};
const DeliveryModules& GetDeliveryModules();

// The shape checker over one swagger document.
class SwaggerShapes {
 public:
  static std::optional<SwaggerShapes> Load(const std::string& path, std::string* error);
  // Empty when `value` fits the definition named `definition`, else why not.
  std::string Check(const boost::json::value& value, const std::string& definition) const;
  bool Has(const std::string& definition) const;

 private:
  std::string CheckSchema(const boost::json::value& v, const boost::json::object& schema,
                          const std::string& where, int depth) const;
  const boost::json::object* Resolve(const boost::json::object& schema) const;
  boost::json::object definitions_;
};

class FakeArgoCD {
 public:
  struct Scripted {
    int status;
    std::string body;
  };

  FakeArgoCD(SwaggerShapes shapes, std::string argo_namespace, std::string admin_password);
  ~FakeArgoCD();

  int port() const;
  std::string target() const;  // "127.0.0.1:PORT"

  void AddApplication(const std::string& ns, const std::string& name);
  void SetManagedResources(boost::json::array items);
  void Script(const std::string& path_prefix, std::vector<Scripted> answers);

  // The requests that reached it (after the proxy), in arrival order.
  std::vector<MiniRequest> requests() const;
  // Requests whose path starts with `prefix`.
  std::vector<MiniRequest> RequestsTo(const std::string& prefix) const;
  void Stop();

 private:
  void Handle(const MiniRequest& req, MiniResponse& resp);
  void HandleAuthenticated(const MiniRequest& req, MiniResponse& resp, const std::string& app_path);
  std::optional<Scripted> NextScripted(const std::string& path);

  SwaggerShapes shapes_;
  std::string argo_namespace_;
  std::string password_;
  mutable std::mutex mu_;
  std::set<std::string> apps_;  // "ns/name"
  std::set<std::string> tokens_;
  int issued_ = 0;
  boost::json::array managed_;
  std::map<std::string, std::deque<Scripted>> scripted_;
  std::unique_ptr<MiniHttpServer> server_;
};

}  // namespace halcyra::testing
