// The stages of the channel's handler chain: crash recovery, message logging
// and the per-connection rate limit. Each is thread-safe; the chain runs them
// on the read task of the message's connection.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "websocket/core/handler.h"

namespace halcyra::websocket::core {

// Catches a crash in the rest of the chain: captures it (ErrInvalidMessage
// with the keys "panic", "conn_id" and "message_type") and returns
// ErrInvalidMessage. The client gets no reply; the connection goes on.
MiddlewarePtr RecoveryMiddleware();

// Times the rest of the chain and tells `logger`, when there is one.
MiddlewarePtr LoggingMiddleware(std::shared_ptr<Logger> logger);

// Drops messages the limiter refuses (ErrRateLimitExceeded, no reply);
// types in `exempt` pass unlimited. Its Cleanup forgets a connection.
class RateLimitMiddleware final : public Middleware, public ConnectionCleanup {
 public:
  RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter, std::set<MessageType, std::less<>> exempt)
      : limiter_(std::move(limiter)), exempt_(std::move(exempt)) {}

  MessageHandlerFunc Wrap(MessageHandlerFunc next) override;
  void Cleanup(const ConnectionID& id) override;

 private:
  const std::shared_ptr<RateLimiter> limiter_;  // may be null: nothing is limited
  const std::set<MessageType, std::less<>> exempt_;
};

}  // namespace halcyra::websocket::core
