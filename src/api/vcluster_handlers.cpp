// Virtual-cluster routes: list the virtual clusters of a host, connect one
// (waiting for its tunnel) and disconnect it. Once connected, its id works
// as the `cluster` of every other route; tunnel state changes reach the
// shell over the channel, not here. Nothing is cached or announced.
#include <boost/json.hpp>

#include "api/binding.h"
#include "api/handler.h"
#include "http/request_context.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

struct ConnectRequest {
  std::string host, namespace_, name;
};

// The body's three keys, all required and non-empty.
Result<ConnectRequest> DecodeConnect(std::string_view body) {
  auto v = DecodeJsonBody(body);
  if (!v) return Fail(v.error());
  ConnectRequest req;
  if (auto st = RecordReader(*v, "VClusterConnectRequest")
                    .String("host", req.host)
                    .String("namespace", req.namespace_)
                    .String("name", req.name)
                    .Done();
      !st) {
    return Fail(st.error());
  }
  if (auto st = Validator("VClusterConnectRequest")
                    .Required("Host", !req.host.empty())
                    .Required("Namespace", !req.namespace_.empty())
                    .Required("Name", !req.name.empty())
                    .Done();
      !st) {
    return Fail(st.error());
  }
  return req;
}

}  // namespace

void Handler::ListVClusters(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto found = k8s_->ListVClusters(*cluster);
  if (!found) return respond(rc, 500, Error::Wrap("list vclusters", found.error()));
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("vclusters");
            w.BeginArray();
            for (const auto& info : *found) info.ToJson(w);
            w.EndArray();
            w.EndObject();
          }));
}

void Handler::ConnectVCluster(http::RequestContext& rc) {
  auto req = DecodeConnect(rc.body());
  if (!req) return respond(rc, 400, Error("invalid request: " + req.error().message(), ErrorKind::kInvalid));
  auto conn = k8s_->ConnectVCluster(req->host, req->namespace_, req->name);
  if (!conn) {
    // The tunnel did not come up in time: its supervisor goes on trying.
    int status = conn.error().message().starts_with("vcluster_not_ready") ? 404 : 500;
    return respond(rc, status, conn.error());
  }
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) { conn->ToJson(w); }));
}

void Handler::DisconnectVCluster(http::RequestContext& rc) {
  std::string id = CatchAllParam(rc, "id");
  if (id.empty()) return respond(rc, 400, Error("id is required", ErrorKind::kInvalid));
  if (auto st = k8s_->DisconnectVCluster(id); !st) {
    return respond(rc, 500, Error::Wrap("disconnect", st.error()));
  }
  respond(rc, 200, ReplyBody(json::object{{"success", true}}));
}

}  // namespace halcyra::api
