/*
 * Looks up the handler bound to an incoming message's type and returns that handler's result.
 * Changes to the table take the lock exclusively, lookups share it.
 */
#include "websocket/transport/router.h"

#include <mutex>
#include <shared_mutex>

namespace halcyra::websocket::transport {

std::shared_ptr<DefaultRouter> NewRouter() { return std::make_shared<DefaultRouter>(); }

Status DefaultRouter::Register(const core::MessageType& type, core::MessageHandlerPtr handler) {
  std::unique_lock lock(mu_);
  handlers_.insert_or_assign(type, std::move(handler));
  return {};
}

Status DefaultRouter::Unregister(const core::MessageType& type) {
  std::unique_lock lock(mu_);
  handlers_.erase(type);
  return {};
}

Status DefaultRouter::Route(const Context& ctx, const core::ConnectionPtr& connection,
                            const core::IncomingMessage& message) {
  // Copying the shared pointer keeps the handler alive if its type is rebound meanwhile, and lets
  // it call Register or Unregister itself.
  core::MessageHandlerPtr handler;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(message.message_type);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) return Fail(core::ErrHandlerNotFound());
  return handler->HandleMessage(ctx, connection, message);
}

}  // namespace halcyra::websocket::transport
