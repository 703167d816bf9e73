// The contracts between the channel core, its transport pieces and the
// message handlers of the feature areas.
//
// A handler runs on the read task of the connection the message came from:
// one message of a connection at a time, in arrival order. Handlers that
// stream do their work on tasks of their own. What a handler returns never
// reaches the client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/context.h"
#include "common/error.h"
#include "websocket/core/message.h"

namespace halcyra::websocket::core {

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// The handler of one message type. Implementations must be safe for calls
// from many connections' read tasks at once.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // `ctx` is the connection's context (it ends when the connection closes).
  // A handler replies, if at all, by sending on `connection` or publishing
  // to a topic.
  virtual Status HandleMessage(const Context& ctx, const ConnectionPtr& connection, const IncomingMessage& message) = 0;
  // The types the handler declares; informational (the router dispatches on
  // the type given at registration).
  virtual std::vector<MessageType> MessageTypes() const = 0;
};
using MessageHandlerPtr = std::shared_ptr<MessageHandler>;

// A handler function, and the handler that calls it (no declared types).
using MessageHandlerFunc = std::function<Status(const Context&, const ConnectionPtr&, const IncomingMessage&)>;
class FuncHandler final : public MessageHandler {
 public:
  explicit FuncHandler(MessageHandlerFunc fn) : fn_(std::move(fn)) {}
  Status HandleMessage(const Context& ctx, const ConnectionPtr& c, const IncomingMessage& m) override {
    return fn_(ctx, c, m);
  }
  std::vector<MessageType> MessageTypes() const override { return {}; }

 private:
  MessageHandlerFunc fn_;
};
inline MessageHandlerPtr HandlerFromFunc(MessageHandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

// Told once for each connection that goes away, while the connection's topic
// subscriptions are still in place. A handler registered on the channel
// server that also derives from this is enrolled automatically.
class ConnectionCloseHandler {
 public:
  virtual ~ConnectionCloseHandler() = default;
  virtual void OnConnectionClose(const ConnectionPtr& connection) = 0;
};

// A stage of the handler chain around the router.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual MessageHandlerFunc Wrap(MessageHandlerFunc next) = 0;
};
using MiddlewarePtr = std::shared_ptr<Middleware>;

// A middleware function, and the middleware that applies it.
using MiddlewareFunc = std::function<MessageHandlerFunc(MessageHandlerFunc)>;
class FuncMiddleware final : public Middleware {
 public:
  explicit FuncMiddleware(MiddlewareFunc fn) : fn_(std::move(fn)) {}
  MessageHandlerFunc Wrap(MessageHandlerFunc next) override { return fn_(std::move(next)); }

 private:
  MiddlewareFunc fn_;
};

// A middleware that also derives from this is told each unregistered
// connection, after the connection was closed.
class ConnectionCleanup {
 public:
  virtual ~ConnectionCleanup() = default;
  virtual void Cleanup(const ConnectionID& id) = 0;
};

// Admission of messages per connection. Thread-safe.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // True when one more message of the connection may pass now.
  virtual bool Allow(const ConnectionID& id) = 0;
  // Forgets the connection's state.
  virtual void Reset(const ConnectionID& id) = 0;
};

// The table from message type to handler at the end of the chain. Thread-safe.
class Router {
 public:
  virtual ~Router() = default;
  // Binds `handler` to `type`, replacing an earlier binding.
  virtual Status Register(const MessageType& type, MessageHandlerPtr handler) = 0;
  // Runs the handler bound to the message's type, or fails with
  // ErrHandlerNotFound. The handler never runs under the router's lock.
  virtual Status Route(const Context& ctx, const ConnectionPtr& connection, const IncomingMessage& message) = 0;
  virtual Status Unregister(const MessageType& type) = 0;
};

// Topics (opaque strings) and the connections subscribed to them. Thread-safe.
class SubscriptionManager {
 public:
  virtual ~SubscriptionManager() = default;
  // Encodes `message` once and queues it to every subscriber of `topic`.
  virtual Status Broadcast(const std::string& topic, const Message& message) = 0;
  virtual std::vector<ConnectionPtr> GetSubscribers(const std::string& topic) = 0;
  virtual std::vector<std::string> GetTopics(const ConnectionPtr& connection) = 0;
  virtual bool HasSubscribers(const std::string& topic) = 0;
  // Added is false when the connection already held the topic.
  virtual Result<bool> Subscribe(const std::string& topic, const ConnectionPtr& connection) = 0;
  // Removed is false when the connection did not hold the topic.
  virtual Result<bool> Unsubscribe(const std::string& topic, const ConnectionPtr& connection) = 0;
  virtual Status UnsubscribeAll(const ConnectionPtr& connection) = 0;
};

// An optional observer of handled messages (the system installs none).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void LogConnection(const ConnectionID& id, const std::string& event, const boost::json::object& fields) = 0;
  virtual void LogMessage(const ConnectionID& id, const MessageType& type, std::chrono::nanoseconds duration,
                          const std::optional<Error>& error) = 0;
};

}  // namespace halcyra::websocket::core
