/*
 * Builds and shuts down the API handler and holds helpers its routes share: reading parameters,
 * writing JSON replies and sending messages to open channel connections. The constructor wires the
 * given services together and makes an event recorder when none is passed in. Replies are encoded
 * to text before they reach the request context, and a broadcast is encoded once for the
 * connections it goes to. Shutdown stops the background tasks, the recorders and the search
 * service before it closes the store.
 */
#include "api/handler.h"

#include "metrics/service.h"

#include <stdexcept>

#include <boost/json.hpp>

#include "api/detail_tabs.h"
#include "api/navigation_service.h"
#include "cache/cache.h"
#include "cache/invalidation.h"
#include "events/listener.h"
#include "faults/faults.h"
#include "http/request_context.h"
#include "k8s/cluster_errors.h"
#include "logger/logger.h"
#include "search/service.h"
#include "websocket/core/hub.h"

namespace halcyra::api {

ReplyBody::ReplyBody(const boost::json::value& value) : json_(EncodeJson(value, JsonMode::kHttp)) {}
ReplyBody::ReplyBody(const boost::json::object& object) : ReplyBody(boost::json::value(object)) {}
ReplyBody::ReplyBody(const boost::json::array& array) : ReplyBody(boost::json::value(array)) {}

watcher::ClusterErrorMessage ClusterErrorMessageFor(const std::string& cluster, const std::string& error_text) {
  watcher::ClusterErrorMessage msg;
  msg.cluster = cluster;
  k8s::ClusterErrorClass c = k8s::ClassifyClusterError(error_text);
  if (c.matched) {
    msg.error_code = std::move(c.code);
    msg.error_message = std::move(c.message);
  } else {
    msg.error_code = "cluster_error";
    msg.error_message = error_text;
  }
  // The raw text is kept here even when a rule matched and replaced the message shown to the user.
  msg.details = error_text;
  msg.recoverable = true;
  return msg;
}

std::string ClustersRefreshedMessage::Marshal() const {
  // Keys come out in the order of these calls, and an empty cluster list is written as [] rather
  // than left out.
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  w.Field("type", type);
  w.Field("reason", reason);
  w.Key("clusters");
  w.BeginArray();
  for (const auto& c : clusters) c.ToJson(w);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::shared_ptr<Handler> Handler::NewHandlerWithDeps(std::shared_ptr<k8s::Interface> k8s,
                                                     std::shared_ptr<cache::Cache> cache,
                                                     std::shared_ptr<cache::InvalidationBus> bus) {
  auto db = db::New();
  if (!db) {
    logger::Logf("CRITICAL ERROR: Failed to initialize database: {}", db.error().message());
    faults::CaptureExceptionWithContext(db.error(), {{"component", "database_init"}, {"stage", "handler_creation"}});
    throw std::runtime_error(fmt::format("Failed to initialize database: {}", db.error().message()));
  }
  logger::Write("Database initialized successfully");
  // Must come before the moves below, which leave these pointers empty.
  auto search = search::Service::NewService(k8s, cache, *db, bus);
  return FromParts(Parts{.k8s = std::move(k8s),
                         .cache = std::move(cache),
                         .invalidation_bus = std::move(bus),
                         .db = std::move(*db),
                         .search = std::move(search)});
}

std::shared_ptr<Handler> Handler::FromParts(Parts parts) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Handler>(new Handler(std::move(parts)));
}

// Members are initialised in the order the class declares them. k8s_ and db_ come before
// event_listener_, whose default is built from them; parts.k8s and parts.db have been moved out by
// then.
Handler::Handler(Parts parts)
    : k8s_(std::move(parts.k8s)),
      cache_(std::move(parts.cache)),
      invalidation_bus_(std::move(parts.invalidation_bus)),
      db_(std::move(parts.db)),
      search_(std::move(parts.search)),
      detail_tabs_(std::make_shared<DetailTabManager>()),
      navigation_(std::make_shared<NavigationService>(NavigationService::kDefaultMaxEntries)),
      event_listener_(parts.event_listener ? std::move(parts.event_listener)
                                           : events::EventListener::NewEventListener(k8s_, db_)) {
  if (k8s_ && cache_) metrics_ = metrics::Service::NewService(k8s_, cache_, invalidation_bus_);
}

// Stop runs a second time when Shutdown came first. The store is not closed explicitly here.
Handler::~Handler() { background_->Stop(); }

void Handler::Shutdown() {
  logger::Write("Shutting down handler components...");
  // Cancelled before Stop, which waits for its tasks: one working under this context could hold
  // the wait up.
  terminals_ctx_.Cancel();
  background_->Stop();
  event_listener_->StopAll();
  // The live lists have stopped: what the search service still holds is
  // written before the store closes.
  if (search_) search_->Stop();
  if (db_) (void)db_->Close();
  logger::Write("Handler shutdown complete");
}

void Handler::respond(http::RequestContext& rc, int status, const ReplyBody& data,
                      const std::optional<Error>& err) const {
  if (!err) {
    rc.RawJSON(status, data.json());
    return;
  }
  if (status >= 500) {
    faults::CaptureExceptionWithContext(err, {{"path", rc.path()}, {"method", rc.method()}, {"status", status}});
  }
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Field("error", err->message());
  w.EndObject();
  rc.RawJSON(status, w.Take());
}

void Handler::respond(http::RequestContext& rc, int status, const Error& err) const {
  // A placeholder that is not sent, since an error is passed along with it. As a function static
  // it is encoded once, and its initialisation is thread-safe.
  static const ReplyBody kNoData(boost::json::value(nullptr));
  respond(rc, status, kNoData, err);
}

void Handler::WriteErrorReply(http::RequestContext& rc, int status, const std::string& text) {
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Field("error", text);
  w.EndObject();
  rc.RawJSON(status, w.Take());
}

std::optional<std::string> Handler::requireCluster(http::RequestContext& rc) const {
  std::string cluster = rc.Query("cluster");
  if (cluster.empty()) {
    // The reply is already written when this returns none, so the caller must return without
    // writing another.
    respond(rc, 400, Error("cluster parameter is required", ErrorKind::kInvalid));
    return std::nullopt;
  }
  return cluster;
}

std::string Handler::CatchAllParam(const http::RequestContext& rc, std::string_view name) {
  std::string value = rc.Param(name);
  if (!value.empty() && value.front() == '/') value.erase(0, 1);
  return value;
}

std::string Handler::PathSegment(const http::RequestContext& rc, std::string_view name) {
  std::string v = rc.Param(name);
  // Only a segment that is exactly "_" is mapped; "_x" stays as it is.
  return v == "_" ? std::string() : v;
}

void Handler::SendToAll(const std::string& message) const {
  // The connections are handed one immutable copy, so a long cluster list is not duplicated for
  // each. The callers have tested ws_hub_, which is used here without a check.
  auto bytes = std::make_shared<const std::string>(message);
  ws_hub_->RangeConnections([&](const websocket::core::ConnectionPtr& c) {
    (void)c->Send(bytes);
    // Goes on to the next connection even if this send failed.
    return true;
  });
}

void Handler::broadcastClusterError(const std::string& cluster, const std::string& error_text) const {
  // The hub is set after construction, so a message sent before SetWSHub is logged and dropped.
  if (!ws_hub_) {
    logger::Write("Cannot broadcast cluster error: wsHub is nil");
    return;
  }
  SendToAll(ClusterErrorMessageFor(cluster, error_text).MarshalPlain());
}

void Handler::BroadcastClustersRefreshed(const std::vector<k8s::ClusterInfo>& clusters,
                                         const std::string& reason) const {
  if (!ws_hub_) {
    logger::Write("Cannot broadcast clusters refreshed event: wsHub is nil");
    return;
  }
  SendToAll(ClustersRefreshedMessage{.reason = reason, .clusters = clusters}.Marshal());
}

}  // namespace halcyra::api
