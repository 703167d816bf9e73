// DefaultRouter: the table from message type to handler at the end of the
// channel's handler chain. Filled at start-up and then only read.
// Thread-safe; a handler never runs under the router's lock.
#pragma once

#include <map>
#include <memory>

#include "common/shared_mutex.h"
#include "websocket/core/handler.h"

namespace halcyra::websocket::transport {

class DefaultRouter final : public core::Router {
 public:
  // Always succeeds; a second registration of a type replaces the first.
  Status Register(const core::MessageType& type, core::MessageHandlerPtr handler) override;
  // The bound handler's result, or ErrHandlerNotFound.
  Status Route(const Context& ctx, const core::ConnectionPtr& connection,
               const core::IncomingMessage& message) override;
  // Always succeeds.
  Status Unregister(const core::MessageType& type) override;

 private:
  SharedMutex mu_;
  std::map<core::MessageType, core::MessageHandlerPtr, std::less<>> handlers_;
};

std::shared_ptr<DefaultRouter> NewRouter();

}  // namespace halcyra::websocket::transport
