// Server: the application channel assembled. It builds the router, the
// subscription manager, the hub, the per-connection rate limiter and the
// three middleware stages (recovery, logging, rate limit), starts the
// heartbeat, and puts the upgrade front before it all. SetupDefaultHandlers
// binds it to the live-list service: "subscribe" and "unsubscribe", the
// release of a watch reference whenever a subscription to an items topic
// ends, and a debounced resync when a topic is subscribed again or a
// subscriber falls behind.
//
// Thread-safe. Handlers are registered before serving. One exists per
// process; GET /api/v1/ws is served by ServeHTTP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "k8s/watcher/live_list_service.h"
#include "websocket/core/handler.h"
#include "websocket/core/hub.h"
#include "websocket/rate_limiter.h"
#include "websocket/transport/server.h"
#include "websocket/transport/subscription_manager.h"

namespace halcyra::http {
class RequestContext;
}

namespace halcyra::websocket {

struct ServerConfig {
  core::HubConfig hub = core::DefaultHubConfig();
  // Period of the "heartbeat" message to every connection.
  core::Duration heartbeat_message_interval = std::chrono::seconds(10);
  RateLimiterConfig rate_limit;
  transport::ServerConfig transport = transport::DefaultServerConfig();
  // A resync runs this long after it was asked for...
  core::Duration resync_delay = std::chrono::milliseconds(250);
  // ...and requests within this time after one ended are dropped.
  core::Duration resync_cooldown = std::chrono::seconds(2);
};

ServerConfig DefaultServerConfig();

// Message types that pass the rate limit unlimited.
const std::set<core::MessageType, std::less<>>& RateLimitExemptTypes();

class Server {
 public:
  // Builds and starts the channel; `clock` paces the heartbeat, the rate
  // limiter and the resync debouncer.
  static std::shared_ptr<Server> NewServer(ServerConfig config = DefaultServerConfig(), Clock& clock = SystemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The hub, for the channel broadcaster, the stream handlers and the HTTP
  // layer (GetBroadcaster is the same hub).
  const std::shared_ptr<core::Hub>& Hub() const { return hub_; }
  const std::shared_ptr<core::Hub>& GetBroadcaster() const { return hub_; }
  // The upgrade front (ServeHTTP goes through it).
  transport::Server& Upgrader() { return *upgrader_; }

  // GET /api/v1/ws.
  void ServeHTTP(http::RequestContext& rc);

  // Binds `handler` to `type` on the router (replacing an earlier one); a
  // handler that is also a ConnectionCloseHandler is enrolled as one.
  void RegisterHandler(const core::MessageType& type, core::MessageHandlerPtr handler);

  // Runs `fn` with each topic whose last subscriber left (by an unsubscribe
  // or a closed connection), after the subscription lock is released. One
  // callback; a later call replaces it.
  void SetOnTopicEmpty(std::function<void(const std::string& topic)> fn);

  // Binds the channel to the live-list service (see the header comment).
  void SetupDefaultHandlers(std::shared_ptr<watcher::LiveListService> service);

  // Stops the rate limiter's clean-up, then shuts the hub down.
  Status Shutdown(const Context& ctx);

 private:
  struct Binding;
  Server(ServerConfig config, Clock& clock);

  const ServerConfig config_;
  Clock& clock_;
  std::shared_ptr<transport::DefaultSubscriptionManager> sub_manager_;
  std::shared_ptr<core::Hub> hub_;
  std::shared_ptr<SimpleRateLimiter> rate_limiter_;
  std::shared_ptr<transport::Server> upgrader_;
  std::shared_ptr<Binding> binding_;
};

}  // namespace halcyra::websocket
