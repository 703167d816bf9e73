/*
 * Drives each registered connection through a repeating cycle: ReadNext asks for a frame, OnFrame
 * receives it on a handler thread, HandleFrame decodes it and sends it through the chain, and
 * ReadNext runs again. A read is requested only after the previous frame is finished, which keeps
 * a connection's messages in order without a lock. A loop ends in LeaveReadLoop, which unregisters
 * the connection and lowers the running_loops_ count that Shutdown waits on. The hub's own context
 * stops both the loops and the heartbeat thread.
 */
#include "websocket/core/hub.h"

#include <shared_mutex>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "runtime/crash_guard.h"
#include "faults/faults.h"
#include "logger/logger.h"
#include "websocket/core/channel_io.h"

namespace halcyra::websocket::core {

namespace {

// One generator per thread, because a Boost generator object must not be used by several threads
// at once; this way no lock is needed.
ConnectionID NewConnectionID() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// The threads that run handler calls of every hub: the channel's handler
// pool, owned by the channel I/O (channel_io.h) and not by a hub, so that the
// last task of a read loop may safely drop the last reference to its hub.
ElasticPool& HandlerPool() { return ChannelIo::Current().handler_pool(); }

}  // namespace

HubConfig DefaultHubConfig() { return HubConfig{}; }

std::shared_ptr<Hub> Hub::NewHub(HubConfig config, std::shared_ptr<Router> router,
                                 std::shared_ptr<SubscriptionManager> sub_manager, Clock& clock) {
  return std::shared_ptr<Hub>(new Hub(config, std::move(router), std::move(sub_manager), clock));
}

Hub::Hub(HubConfig config, std::shared_ptr<Router> router, std::shared_ptr<SubscriptionManager> sub_manager,
         Clock& clock)
    : config_(config),
      router_(std::move(router)),
      sub_manager_(std::move(sub_manager)),
      clock_(clock),
      ctx_(Context::WithCancel(Context::Background())) {}

// Cancel has to come before the join: the heartbeat loop ends only through ctx_, so joining first
// would wait forever.
Hub::~Hub() {
  ctx_.Cancel();
  if (heartbeat_.joinable()) heartbeat_.join();
}

void Hub::AddMiddleware(MiddlewarePtr middleware) {
  std::unique_lock lock(reg_mu_);
  middleware_.push_back(std::move(middleware));
  // Drops the cached chain, so that the next message builds one that includes the new stage.
  std::atomic_store(&chain_, std::shared_ptr<const MessageHandlerFunc>());
}

void Hub::AddConnectionCloseHandler(std::shared_ptr<ConnectionCloseHandler> handler) {
  std::unique_lock lock(reg_mu_);
  close_handlers_.push_back(std::move(handler));
}

// Builds from the inside out: with stages A and B added in that order, the router call is wrapped
// by B, then by A, so a message passes A, B, router. Threads that find no cached chain may build
// one at the same time, so Wrap can run more than once for a stage.
MessageHandlerFunc Hub::Chain() {
  if (auto cached = std::atomic_load(&chain_)) return *cached;
  MessageHandlerFunc chain = [router = router_](const Context& ctx, const ConnectionPtr& c,
                                                const IncomingMessage& m) { return router->Route(ctx, c, m); };
  {
    std::shared_lock lock(reg_mu_);
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) chain = (*it)->Wrap(std::move(chain));
  }
  std::atomic_store(&chain_, std::make_shared<const MessageHandlerFunc>(chain));
  return chain;
}

Status Hub::RegisterConnection(const ConnectionPtr& connection) {
  if (connection->ID().empty()) connection->AssignID(NewConnectionID());
  {
    std::lock_guard lock(connections_mu_);
    // An id already in the table passes even at the limit, since it replaces its entry and the
    // table doesn't grow. With a limit of 10000, the 10001st distinct id is refused.
    if (connections_.size() >= config_.max_connections && !connections_.contains(connection->ID())) {
      return Fail(ErrRateLimitExceeded());
    }
    connections_.insert_or_assign(connection->ID(), connection);
  }
  {
    // Counted before the first read, because the loop may end on another thread at once, and
    // lowering the unsigned count from 0 would wrap it.
    std::lock_guard lock(loops_mu_);
    ++running_loops_;
  }
  ReadNext(connection);
  return {};
}

void Hub::RunOnHandlerThread(std::function<void()> task) {
  // The task is not moved here, as it is still needed below when the pool refuses it.
  if (HandlerPool().TrySubmit(task)) return;
  // Every handler thread is busy: wait for one rather than drop a message.
  (void)HandlerPool().Submit(Context::Background(), std::move(task));
}

void Hub::ReadNext(const ConnectionPtr& connection) {
  auto self = shared_from_this();
  // Leaving also goes through the pool, so close handlers run on a handler thread and not inside
  // the caller, which may be RegisterConnection.
  if (connection->Context().Done() || ctx_.Done()) {
    RunOnHandlerThread([self, connection] { self->LeaveReadLoop(connection); });
    return;
  }
  // The callback holds both the hub and the connection, which keeps them alive while the read is
  // pending.
  connection->AsyncRead([self, connection](Result<Frame> frame) mutable {
    self->RunOnHandlerThread([self, connection, frame = std::move(frame)]() mutable {
      self->OnFrame(connection, std::move(frame));
    });
  });
}

// Each path ends in exactly one of LeaveReadLoop or ReadNext. Doing both would lower the loop
// count twice for one connection; doing neither would leave Shutdown waiting until its context
// ends.
void Hub::OnFrame(const ConnectionPtr& connection, Result<Frame> frame) {
  try {
    if (!frame) {
      LeaveReadLoop(connection);
      return;
    }
    HandleFrame(connection, *frame);
  } catch (...) {
    std::string value = CurrentExceptionText();
    std::string stack = StackText();
    logger::Logf("[WebSocket] FATAL: panic in connection {}: {}\n{}", connection->ID(), value, stack);
    boost::json::object context{{"connectionId", connection->ID()}, {"panic", value}, {"stack", stack}};
    faults::CaptureExceptionWithContext(Error(fmt::format("panic in handleConnection: {}", value)), context);
    LeaveReadLoop(connection);
    return;
  }
  ReadNext(connection);
}

// An undecodable frame is answered with an error message and does not end the loop: the normal
// return lets OnFrame read on.
void Hub::HandleFrame(const ConnectionPtr& connection, Frame& frame) {
  auto message = DecodeIncomingMessage(frame.data);
  if (!message) {
    auto reply = NewErrorMessage(ErrInvalidMessage(), "INVALID_FORMAT").Marshal();
    if (!reply) {
      logger::Logf("[WebSocket] Error marshaling message: {}", reply.error());
      return;
    }
    (void)connection->Send(std::move(*reply));
    return;
  }
  // Set from the server's clock, replacing whatever the decoder left there.
  message->timestamp = Time::NowLocal();
  // A handler's error never reaches the client.
  (void)Chain()(connection->Context(), connection, *message);
}

void Hub::LeaveReadLoop(const ConnectionPtr& connection) {
  // Exceptions stop here so that the count below is lowered in every case. If a close handler
  // threw, the entry is already out of the table and a second unregister would do nothing, so the
  // connection is closed directly.
  try {
    UnregisterConnection(connection->ID());
  } catch (...) {
    logger::Logf("[WebSocket] FATAL: panic while unregistering connection {}: {}", connection->ID(),
                 CurrentExceptionText());
    (void)connection->Close();
  }
  {
    std::lock_guard lock(loops_mu_);
    --running_loops_;
  }
  loops_done_.notify_all();
}

void Hub::UnregisterConnection(const ConnectionID& id) {
  ConnectionPtr connection;
  {
    std::lock_guard lock(connections_mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // Moving the entry out under the lock decides which of several callers does the teardown; the
    // local pointer keeps the connection alive through the steps below.
    connection = std::move(it->second);
    connections_.erase(it);
  }
  std::vector<std::shared_ptr<ConnectionCloseHandler>> close_handlers;
  {
    std::shared_lock lock(reg_mu_);
    // Copied so that handlers run without reg_mu_ held; a slow one doesn't block registration, and
    // one may add handlers itself.
    close_handlers = close_handlers_;
  }
  for (const auto& handler : close_handlers) handler->OnConnectionClose(connection);
  if (auto st = sub_manager_->UnsubscribeAll(connection); !st) {
    logger::Logf("Failed to unsubscribe all for connection {}: {}", id, st.error());
  }
  if (auto st = connection->Close(); !st) logger::Logf("Failed to close connection {}: {}", id, st.error());
  std::vector<MiddlewarePtr> middleware;
  {
    std::shared_lock lock(reg_mu_);
    middleware = middleware_;
  }
  for (const auto& m : middleware) {
    if (auto* cleanup = dynamic_cast<ConnectionCleanup*>(m.get())) cleanup->Cleanup(id);
  }
}

size_t Hub::CountConnections() const {
  std::lock_guard lock(connections_mu_);
  return connections_.size();
}

// Works on a copy so that `fn` may register or unregister connections without deadlocking on
// connections_mu_. It can therefore be given a connection that has just been unregistered.
void Hub::RangeConnections(const std::function<bool(const ConnectionPtr&)>& fn) const {
  std::vector<ConnectionPtr> snapshot;
  {
    std::lock_guard lock(connections_mu_);
    snapshot.reserve(connections_.size());
    for (const auto& [id, c] : connections_) snapshot.push_back(c);
  }
  for (const auto& c : snapshot) {
    if (!fn(c)) return;
  }
}

Status Hub::BroadcastAll(const Message& message) {
  auto bytes = message.MarshalShared();
  if (!bytes) return std::unexpected(bytes.error());
  RangeConnections([&](const ConnectionPtr& c) {
    (void)c->Send(*bytes);
    return true;
  });
  return {};
}

void Hub::StartHeartbeat(Duration interval) {
  std::lock_guard lock(heartbeat_mu_);
  if (heartbeat_started_) return;
  heartbeat_started_ = true;
  // The heartbeat owns one thread; it ends with the hub's context.
  heartbeat_ = std::jthread([this, interval] {
    InstallThreadSignalStack();
    HeartbeatLoop(interval);
  });
}

void Hub::HeartbeatLoop(Duration interval) {
  auto next = clock_.SteadyNow() + interval;
  while (clock_.WaitUntil(ctx_, next)) {
    // Advances from the last deadline and not from the current time, so sending time adds no
    // drift: with a 30 s interval, beats fall due at 30, 60 and 90 s after the start even if one
    // takes 2 s to send.
    next += interval;
    if (auto st = BroadcastAll(NewOutgoingMessage("heartbeat")); !st) {
      logger::Logf("[WebSocket] heartbeat failed: {}", st.error());
    }
  }
}

Status Hub::Shutdown(const Context& ctx) {
  ctx_.Cancel();
  {
    std::lock_guard lock(heartbeat_mu_);
    if (heartbeat_.joinable()) heartbeat_.join();
  }
  RangeConnections([](const ConnectionPtr& c) {
    (void)c->Close();
    return true;
  });
  // Wakes the wait below when `ctx` ends. Taking the lock for a moment, though it guards no
  // change, keeps the notification from falling between the waiter's check and its sleep, where it
  // would be lost.
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lock(loops_mu_); }
    loops_done_.notify_all();
  });
  std::unique_lock lock(loops_mu_);
  loops_done_.wait(lock, [&] { return running_loops_ == 0 || ctx.Done(); });
  // The count is tested first, so loops that finished just as `ctx` ended still count as success.
  if (running_loops_ == 0) return {};
  return Fail(*ctx.Err());
}

}  // namespace halcyra::websocket::core
