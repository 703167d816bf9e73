/*
 * Builds stages that wrap a message handler. Each stage takes the next function and returns a new
 * one around it, so a message travels inward through the stages and its Status comes back outward
 * through the same ones. The rate-limit stage may return a failure of its own without calling the
 * next function.
 */
#include "websocket/core/middleware.h"

#include <chrono>

#include <boost/json.hpp>

#include "runtime/crash_guard.h"
#include "faults/faults.h"
#include "websocket/core/connection.h"

namespace halcyra::websocket::core {

MiddlewarePtr RecoveryMiddleware() {
  return std::make_shared<FuncMiddleware>([](MessageHandlerFunc next) -> MessageHandlerFunc {
    return [next = std::move(next)](const Context& ctx, const ConnectionPtr& c, const IncomingMessage& m) -> Status {
      try {
        return next(ctx, c, m);
      } catch (...) {
        boost::json::object context{
            {"panic", CurrentExceptionText()}, {"conn_id", c->ID()}, {"message_type", m.message_type}};
        faults::CaptureExceptionWithContext(ErrInvalidMessage(), context);
        return Fail(ErrInvalidMessage());
      }
    };
  });
}

MiddlewarePtr LoggingMiddleware(std::shared_ptr<Logger> logger) {
  return std::make_shared<FuncMiddleware>([logger](MessageHandlerFunc next) -> MessageHandlerFunc {
    return [logger, next = std::move(next)](const Context& ctx, const ConnectionPtr& c,
                                            const IncomingMessage& m) -> Status {
      auto start = std::chrono::steady_clock::now();
      // An exception from `next` leaves before the log call, so a crash is logged only when a
      // recovery stage sits inside this one.
      Status result = next(ctx, c, m);
      if (logger) {
        std::optional<Error> err;
        if (!result) err = result.error();
        logger->LogMessage(c->ID(), m.message_type, std::chrono::steady_clock::now() - start, err);
      }
      return result;
    };
  });
}

MessageHandlerFunc RateLimitMiddleware::Wrap(MessageHandlerFunc next) {
  // The returned function holds `this` without owning it, so the stage must outlive the chain
  // built from it.
  return [this, next = std::move(next)](const Context& ctx, const ConnectionPtr& c,
                                        const IncomingMessage& m) -> Status {
    // Tested first, so an exempt type never reaches the limiter.
    if (exempt_.contains(m.message_type)) return next(ctx, c, m);
    if (limiter_ && !limiter_->Allow(c->ID())) return Fail(ErrRateLimitExceeded());
    return next(ctx, c, m);
  };
}

void RateLimitMiddleware::Cleanup(const ConnectionID& id) {
  if (limiter_) limiter_->Reset(id);
}

}  // namespace halcyra::websocket::core
