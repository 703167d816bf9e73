// MimirStandIn: the HTTP face of a multi-tenant Mimir on 127.0.0.1, in
// front of one real Prometheus per tenant (Debian's, started with
// --web.route-prefix=/prometheus, so its API answers under /prometheus
// only). It serves on any number of "doors" (a listening port each), so a
// test that points each pod's port-forward at a door of its own sees which
// pod served a request.
//
// What it takes from Mimir's published HTTP API reference, and nothing
// more:
//   - the Prometheus-compatible API lives under the prefix "/prometheus";
//   - every request to it names its tenant in the header "X-Scope-OrgID";
//     without the header Mimir answers 401 ("no org id");
//   - a tenant that has written nothing is no error: queries succeed with
//     no data (an empty result, an empty label list);
//   - GET /distributor/all_user_stats lists the tenants that send data: a
//     JSON list of objects with "userID" when the client's Accept asks for
//     JSON, an HTML page otherwise.
// Other paths answer 404. A test can also make every answer a canned one
// (status, content type, body) to stand for a broken gateway.
//
// Requests to known tenants are passed on unchanged (path and query) to
// that tenant's Prometheus, and its status, Content-Type and body come
// back. Uses no test framework, so benchmarks can use it too.
// Thread-safe; Stop (also the destructor) closes every door.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/mini_http_server.h"

namespace halcyra::testing {

class MimirStandIn {
 public:
  struct Seen {
    int door = 0;        // index of the door, in AddDoor order
    std::string path;    // as sent, without the query
    std::string tenant;  // the X-Scope-OrgID header ("" when absent)
    bool has_tenant = false;
    std::string accept;
  };
  struct Canned {
    int status = 200;
    std::string content_type;
    std::string body;
  };

  // `tenants`: tenant -> port of its Prometheus (route prefix
  // "/prometheus"); `user_stats`: the userIDs all_user_stats lists.
  MimirStandIn(std::map<std::string, int> tenants, std::vector<std::string> user_stats);
  ~MimirStandIn();
  MimirStandIn(const MimirStandIn&) = delete;
  MimirStandIn& operator=(const MimirStandIn&) = delete;

  // Opens one more door; its port.
  int AddDoor();
  // Closes door `index` (its port then refuses connections).
  void CloseDoor(int index);
  // Every answer becomes `canned` (nullopt: back to normal).
  void SetCanned(std::optional<Canned> canned);
  // Every request so far, in arrival order.
  std::vector<Seen> seen() const;
  void ClearSeen();
  void Stop();

 private:
  void Serve(int door, const MiniRequest& req, MiniResponse& resp);

  const std::map<std::string, int> tenants_;
  const std::vector<std::string> user_stats_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<MiniHttpServer>> doors_;
  std::vector<Seen> seen_;
  std::optional<Canned> canned_;
};

}  // namespace halcyra::testing
