/*
 * Plays a multi-tenant metrics server on several ports, called doors, that share one set of
 * tenants. Every request is recorded first, then answered from the canned reply if one is set,
 * from the built-in user list, or by forwarding to the local port of the tenant named in the
 * header. The mutex guards the doors, the canned reply and the record, while the tenant map and
 * user list are only read after construction.
 */
#include "support/mimir_stand_in.h"

#include <strings.h>

#include <boost/json.hpp>

#include "support/http_client.h"

namespace halcyra::testing {

MimirStandIn::MimirStandIn(std::map<std::string, int> tenants, std::vector<std::string> user_stats)
    : tenants_(std::move(tenants)), user_stats_(std::move(user_stats)) {}

MimirStandIn::~MimirStandIn() { Stop(); }

int MimirStandIn::AddDoor() {
  std::lock_guard lock(mu_);
  // Taken before the push, so it equals the door's position, which CloseDoor expects and each Seen
  // entry reports.
  int index = static_cast<int>(doors_.size());
  doors_.push_back(std::make_unique<MiniHttpServer>(
      [this, index](const MiniRequest& req, MiniResponse& resp) { Serve(index, req, resp); }));
  return doors_.back()->port();
}

void MimirStandIn::CloseDoor(int index) {
  MiniHttpServer* door = nullptr;
  {
    std::lock_guard lock(mu_);
    door = doors_.at(index).get();
  }
  // Stopped outside the lock because Serve takes mu_, and a stop that waits for a running handler
  // would deadlock. The stopped door keeps its slot, so other indexes stay valid.
  door->Stop();
}

void MimirStandIn::SetCanned(std::optional<Canned> canned) {
  std::lock_guard lock(mu_);
  canned_ = std::move(canned);
}

std::vector<MimirStandIn::Seen> MimirStandIn::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void MimirStandIn::ClearSeen() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

void MimirStandIn::Stop() {
  std::vector<MiniHttpServer*> doors;
  {
    std::lock_guard lock(mu_);
    for (auto& d : doors_) doors.push_back(d.get());
  }
  for (auto* d : doors) d->Stop();
}

void MimirStandIn::Serve(int door, const MiniRequest& req, MiniResponse& resp) {
  Seen seen{door, req.path, "", false, req.Header("Accept")};
  for (const auto& [name, value] : req.headers) {
    if (strcasecmp(name.c_str(), "X-Scope-OrgID") == 0) {
      seen.tenant = value;
      // Separate from the text, so an empty header value counts as a tenant and only a missing
      // header gets the 401.
      seen.has_tenant = true;
    }
  }
  std::optional<Canned> canned;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    // Copied under the lock, so SetCanned can replace it while this reply is being written.
    canned = canned_;
  }
  if (canned) {
    resp.Reply(canned->status, canned->body, canned->content_type);
    return;
  }
  if (req.path == "/distributor/all_user_stats") {
    if (seen.accept.find("application/json") != std::string::npos) {
      boost::json::array list;
      for (const auto& id : user_stats_) list.push_back(boost::json::object{{"userID", id}});
      resp.Reply(200, boost::json::serialize(list), "application/json");
    } else {
      std::string html = "<!DOCTYPE html><html><body><table><tr><th>User</th></tr>";
      for (const auto& id : user_stats_) html += "<tr><td>" + id + "</td></tr>";
      resp.Reply(200, html + "</table></body></html>", "text/html; charset=utf-8");
    }
    return;
  }
  if (!req.path.starts_with("/prometheus/")) {
    resp.Reply(404, "404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (!seen.has_tenant) {
    resp.Reply(401, "no org id\n", "text/plain; charset=utf-8");
    return;
  }
  auto tenant = tenants_.find(seen.tenant);
  if (tenant == tenants_.end()) {
    // An unknown tenant looks like one without data: range queries and labels succeed with empty
    // results, other paths give 404.
    if (req.path == "/prometheus/api/v1/query_range") {
      resp.Reply(200, R"({"status":"success","data":{"resultType":"matrix","result":[]}})");
    } else if (req.path == "/prometheus/api/v1/labels") {
      resp.Reply(200, R"({"status":"success","data":[]})");
    } else {
      resp.Reply(404, "404 page not found\n", "text/plain; charset=utf-8");
    }
    return;
  }
  HttpClient upstream("127.0.0.1", tenant->second);
  // Forwards only the target, always as a GET; the caller's headers and body are not passed on.
  HttpReply reply = upstream.Get(req.target);
  if (reply.status == 0) {
    resp.Reply(502, "upstream unreachable\n", "text/plain; charset=utf-8");
    return;
  }
  resp.Reply(reply.status, reply.body, reply.Header("Content-Type"));
}

}  // namespace halcyra::testing
