/*
 * The constructor wires the hub, router, subscription manager, rate limiter and upgrader together,
 * and SetupDefaultHandlers then ties subscriptions to the live-list service. A new items
 * subscription goes into the hub first and then takes one watch reference; its removal comes back
 * through a callback that returns the reference. Repeated subscriptions and messages dropped under
 * backpressure ask for a resync instead, which runs delayed on the elastic pool.
 * SetupDefaultHandlers has to run before subscribe messages can be served.
 */
#include "websocket/server.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/json.hpp>

#include "runtime/worker_pool.h"
#include "logger/logger.h"
#include "topics/topics.h"
#include "websocket/core/connection.h"
#include "websocket/core/middleware.h"
#include "websocket/transport/router.h"

namespace halcyra::websocket {

using core::ConnectionPtr;
using core::IncomingMessage;

ServerConfig DefaultServerConfig() { return ServerConfig{}; }

const std::set<core::MessageType, std::less<>>& RateLimitExemptTypes() {
  static const std::set<core::MessageType, std::less<>> exempt{"subscribe", "unsubscribe", "ping", "pong"};
  return exempt;
}

namespace {

// A payload key read as text: missing, or not a string, counts as empty.
std::string TextField(const boost::json::object& payload, std::string_view key) {
  // Clients therefore get no type error for a malformed field; it is handled as if they had left
  // it out.
  auto it = payload.find(key);
  if (it == payload.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// The canonical form of a topic: an items topic rebuilt from its parts ("_"
// group or namespace read as empty); any other topic as it is.
std::string CanonicalTopic(const std::string& topic) {
  // Subscribing and unsubscribing both go through this form, so different spellings of one items
  // topic meet in the same hub entry.
  if (auto parts = topics::ParseItemsTopic(topic)) {
    return topics::BuildItemsTopic(parts->cluster, parts->group, parts->version, parts->resource, parts->ns);
  }
  return topic;
}

}  // namespace

// The channel's binding to the live-list service: the subscribe and
// unsubscribe handlers, the release of watch references and the resync
// debouncer. Shared by the handlers, the subscription callbacks and the
// resync tasks.
struct Server::Binding : std::enable_shared_from_this<Binding> {
  Binding(std::shared_ptr<core::Hub> hub, std::shared_ptr<watcher::LiveListService> service, Clock& clock,
          core::Duration delay, core::Duration cooldown)
      : hub(std::move(hub)), service(std::move(service)), clock(clock), resync_delay(delay),
        resync_cooldown(cooldown) {}

  // A topic string takes precedence over separate fields, which are read only when the topic is
  // empty and the channel is "items". A request that matches neither form succeeds without doing
  // anything, as does an unsubscribe without a topic.
  Status HandleSubscribe(const ConnectionPtr& connection, const IncomingMessage& message) {
    auto payload = message.PayloadObject();
    if (!payload) return Fail(payload.error());
    std::string topic = TextField(*payload, "topic");
    if (TextField(*payload, "action") == "unsubscribe") {
      if (topic.empty()) return {};
      return Remove(CanonicalTopic(topic), connection);
    }
    std::string sort_by = TextField(*payload, "sortBy");
    std::string sort_order = TextField(*payload, "sortOrder");
    if (!topic.empty()) {
      if (auto parts = topics::ParseItemsTopic(topic)) {
        return SubscribeItems(connection, CanonicalTopic(topic), parts->cluster, parts->group, parts->version,
                              parts->resource, parts->ns, sort_by, sort_order);
      }
      // Other topics have no watch behind them, so the hub entry is all they need.
      auto added = hub->Subscribe(topic, connection);
      if (!added) return Fail(added.error());
      return {};
    }
    if (TextField(*payload, "channel") == "items") {
      std::string cluster = TextField(*payload, "cluster"), group = TextField(*payload, "group"),
                  version = TextField(*payload, "version"), kind = TextField(*payload, "kind"),
                  ns = TextField(*payload, "namespace");
      // The topic is built by the same function that CanonicalTopic uses, so this form and the
      // topic form share one subscription.
      return SubscribeItems(connection, topics::BuildItemsTopic(cluster, group, version, kind, ns), cluster, group,
                            version, kind, ns, sort_by, sort_order);
    }
    return {};
  }

  Status HandleUnsubscribe(const ConnectionPtr& connection, const IncomingMessage& message) {
    auto payload = message.PayloadObject();
    if (!payload) return Fail(payload.error());
    std::string topic = TextField(*payload, "topic");
    if (topic.empty()) return {};
    return Remove(CanonicalTopic(topic), connection);
  }

  Status Remove(const std::string& topic, const ConnectionPtr& connection) {
    auto removed = hub->Unsubscribe(topic, connection);
    if (!removed) return Fail(removed.error());
    return {};
  }

  Status SubscribeItems(const ConnectionPtr& connection, const std::string& topic, const std::string& cluster,
                        const std::string& group, const std::string& version, const std::string& kind,
                        const std::string& ns, const std::string& sort_by, const std::string& sort_order) {
    auto added = hub->Subscribe(topic, connection);
    if (!added) return Fail(added.error());
    // False means the connection was already subscribed. Starting the watch again would take a
    // second reference that the single removal could never give back, so only a resync is
    // requested.
    if (!*added) {
      RequestResync(topic);
      return {};
    }
    // The subscription is in place before the watch starts, so the first
    // pages of a new watch reach this connection.
    auto started = service->StartWatch(cluster, group, version, kind, ns, sort_by.empty() ? "age" : sort_by,
                                       sort_order.empty() ? "desc" : sort_order);
    if (!started) {
      logger::Logf("[WS] Failed to start watcher for topic {}: {}", topic, started.error());
      // The failed start took no reference, so its removal releases none.
      auto key = std::make_pair(topic, connection->ID());
      {
        std::lock_guard lock(mu);
        // The mark has to be in place before Unsubscribe, because ReleaseWatch looks for it. mu is
        // released in between since ReleaseWatch locks it too, and a callback run inside
        // Unsubscribe would otherwise deadlock.
        unreferenced.insert(key);
      }
      (void)hub->Unsubscribe(topic, connection);
      {
        std::lock_guard lock(mu);
        // Clears a mark that no callback used up, for instance when the subscription had already
        // gone. Left behind, it would swallow the release of a later, successful subscription to
        // the same topic.
        unreferenced.erase(key);
      }
      return started;
    }
    return {};
  }

  // The subscription-removed callback: every removed items subscription
  // gives back the one watch reference it took.
  void ReleaseWatch(const std::string& topic, const ConnectionPtr& connection) {
    // Only items topics hold a watch reference, so the removal of any other topic ends here.
    auto parts = topics::ParseItemsTopic(topic);
    if (!parts) return;
    {
      std::lock_guard lock(mu);
      // Erasing consumes the mark, so one failed start suppresses exactly one release.
      if (unreferenced.erase(std::make_pair(topic, connection->ID()))) return;
    }
    logger::Logf("[WS] Subscription removed for {}, releasing watch ref", topic);
    service->StopWatch(parts->cluster, parts->group, parts->version, parts->resource, parts->ns);
  }

  // At most one resync of a topic at a time, none within the cool-down after
  // one ended; requests meanwhile are dropped.
  void RequestResync(const std::string& topic) {
    if (!topics::ParseItemsTopic(topic)) return;
    {
      std::lock_guard lock(mu);
      if (pending.contains(topic)) return;
      // Say the delay is 1 s and the cool-down 5 s. A request at 0 s starts a task; if its resync
      // ends at 1.5 s, requests are dropped until 6.5 s, and one at exactly 6.5 s is accepted.
      if (auto it = last_end.find(topic); it != last_end.end() && clock.SteadyNow() - it->second < resync_cooldown) {
        return;
      }
      // Check and insert happen under one lock, so two threads asking at once cannot both start a
      // task.
      pending.insert(topic);
    }
    auto self = shared_from_this();
    // The task holds self because the callbacks keep only weak pointers: the binding may lose its
    // server while the task sleeps.
    bool started = ElasticPool::Shared().TrySubmit([self, topic] {
      (void)self->clock.SleepFor(Context::Background(), self->resync_delay);
      self->service->Resync(topic);
      std::lock_guard lock(self->mu);
      // The end time is stored before pending is cleared, under the same lock, so no request can
      // slip in between the two checks.
      self->last_end.insert_or_assign(topic, self->clock.SteadyNow());
      self->pending.erase(topic);
    });
    if (!started) {
      std::lock_guard lock(mu);
      // Without this the topic would count as pending for good and never be resynced again. No end
      // time is stored, so the next request may try at once.
      pending.erase(topic);
    }
  }

  const std::shared_ptr<core::Hub> hub;
  const std::shared_ptr<watcher::LiveListService> service;
  Clock& clock;
  const core::Duration resync_delay;
  const core::Duration resync_cooldown;

  // Guards the three containers below. It is not held during calls into the hub or the service.
  std::mutex mu;
  std::set<std::string> pending;                           // topics with a resync pending
  std::map<std::string, Clock::SteadyTime> last_end;       // when each topic's last resync ended
  std::set<std::pair<std::string, core::ConnectionID>> unreferenced;  // removals that release nothing
};

std::shared_ptr<Server> Server::NewServer(ServerConfig config, Clock& clock) {
  return std::shared_ptr<Server>(new Server(std::move(config), clock));
}

Server::Server(ServerConfig config, Clock& clock) : config_(std::move(config)), clock_(clock) {
  auto router = transport::NewRouter();
  sub_manager_ = transport::NewSubscriptionManager();
  hub_ = core::Hub::NewHub(config_.hub, router, sub_manager_, clock_);
  rate_limiter_ = std::make_shared<SimpleRateLimiter>(config_.rate_limit, clock_);
  hub_->AddMiddleware(core::RecoveryMiddleware());
  hub_->AddMiddleware(core::LoggingMiddleware(nullptr));
  hub_->AddMiddleware(std::make_shared<core::RateLimitMiddleware>(rate_limiter_, RateLimitExemptTypes()));
  hub_->StartHeartbeat(config_.heartbeat_message_interval);
  upgrader_ = transport::Server::NewServer(hub_, config_.transport);
}

// The middleware shares the limiter and may keep it alive longer than the server, so its thread is
// stopped here explicitly.
Server::~Server() { rate_limiter_->Stop(); }

void Server::ServeHTTP(http::RequestContext& rc) { upgrader_->ServeHTTP(rc); }

void Server::RegisterHandler(const core::MessageType& type, core::MessageHandlerPtr handler) {
  (void)hub_->GetRouter()->Register(type, handler);
  // One object can fill both roles, as MetricsStreamHandler does; it is then also told when a
  // connection closes, without a separate registration.
  if (auto close_handler = std::dynamic_pointer_cast<core::ConnectionCloseHandler>(handler)) {
    hub_->AddConnectionCloseHandler(std::move(close_handler));
  }
}

void Server::SetOnTopicEmpty(std::function<void(const std::string& topic)> fn) {
  sub_manager_->SetOnTopicEmpty(std::move(fn));
}

void Server::SetupDefaultHandlers(std::shared_ptr<watcher::LiveListService> service) {
  binding_ = std::make_shared<Binding>(hub_, std::move(service), clock_, config_.resync_delay,
                                       config_.resync_cooldown);
  // The binding owns the hub, and the hub holds the router and subscription manager that keep
  // these callbacks. Capturing the binding strongly would close that ring and none of them would
  // be freed.
  std::weak_ptr<Binding> weak = binding_;
  sub_manager_->SetOnSubscriptionRemoved([weak](const std::string& topic, const ConnectionPtr& connection) {
    if (auto b = weak.lock()) b->ReleaseWatch(topic, connection);
  });
  // A subscriber that missed messages no longer has a complete picture of the topic, so a resync
  // is requested; a burst of drops shares one task.
  sub_manager_->SetOnBackpressureDrop([weak](const std::string& topic, const ConnectionPtr&) {
    if (auto b = weak.lock()) b->RequestResync(topic);
  });
  RegisterHandler("subscribe", core::HandlerFromFunc([weak](const Context&, const ConnectionPtr& connection,
                                                            const IncomingMessage& message) -> Status {
                    auto b = weak.lock();
                    // Once the binding is gone, a late message is answered with success and
                    // ignored.
                    return b ? b->HandleSubscribe(connection, message) : Status{};
                  }));
  RegisterHandler("unsubscribe", core::HandlerFromFunc([weak](const Context&, const ConnectionPtr& connection,
                                                              const IncomingMessage& message) -> Status {
                    auto b = weak.lock();
                    return b ? b->HandleUnsubscribe(connection, message) : Status{};
                  }));
}

Status Server::Shutdown(const Context& ctx) {
  // Stopping twice is allowed, so the destructor may repeat this after a shutdown.
  rate_limiter_->Stop();
  return hub_->Shutdown(ctx);
}

}  // namespace halcyra::websocket
