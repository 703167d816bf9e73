// Hub: the registry of live application-channel connections.
//
// It admits connections up to a limit, runs one read loop per connection that
// decodes each client message and passes it through the handler chain
// (middleware stages around the router), tells the close handlers when a
// connection goes, sends the heartbeat to all connections, and forwards
// topic operations to its subscription manager.
//
// A read loop is a sequence of tasks on the channel's handler pool (threads
// made on demand, up to 512, shared by every hub): read (on the
// socket's I/O thread, without blocking it), then handle the message on a
// handler thread, then read again. So the messages of one connection are
// handled one at a time in arrival order, handlers may block without holding
// up an I/O thread, and different connections are handled in parallel.
//
// Thread-safe. One hub exists per process; it is shared (shared_ptr) by the
// read loops, so it outlives every connection it registered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "runtime/worker_pool.h"
#include "websocket/core/connection.h"
#include "websocket/core/handler.h"
#include "websocket/core/message.h"

namespace halcyra::websocket::core {

struct HubConfig {
  // The connections' ping period; their pong wait is twice this.
  Duration heartbeat_interval = std::chrono::seconds(30);
  size_t max_connections = 10000;
  int64_t max_message_size = 10 * 1024 * 1024;  // each connection's read and send limit
  bool enable_compression = true;
  size_t send_channel_size = 2048;  // messages per send queue
  size_t max_queued_bytes = 64u * 1024 * 1024;  // bytes per send queue
};

HubConfig DefaultHubConfig();

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Keeps the three; starts nothing. `clock` paces the heartbeat.
  static std::shared_ptr<Hub> NewHub(HubConfig config, std::shared_ptr<Router> router,
                                     std::shared_ptr<SubscriptionManager> sub_manager,
                                     Clock& clock = SystemClock());
  // Shutdown must have run (or no connection was ever registered).
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const HubConfig& Config() const { return config_; }

  // Appends a stage; the first added is the outermost. Stages are added
  // before the first connection.
  void AddMiddleware(MiddlewarePtr middleware);
  // Appends a close handler; they are called in the order added.
  void AddConnectionCloseHandler(std::shared_ptr<ConnectionCloseHandler> handler);
  const std::shared_ptr<Router>& GetRouter() const { return router_; }

  // Admits the connection (giving it a random id when it has none) and
  // starts its read loop. Fails with ErrRateLimitExceeded at the connection
  // limit; the connection is then not registered.
  Status RegisterConnection(const ConnectionPtr& connection);
  // Removes and closes the connection, in this order: out of the table; the
  // close handlers (its subscriptions still in place); its subscriptions
  // removed; closed; the middlewares' Cleanup. Only the first call for an id
  // does anything.
  void UnregisterConnection(const ConnectionID& id);
  size_t CountConnections() const;
  // Calls `fn` for each registered connection (no fixed order) until it
  // returns false. Connections added or removed meanwhile may be missed.
  void RangeConnections(const std::function<bool(const ConnectionPtr&)>& fn) const;

  Status Broadcast(const std::string& topic, const Message& message) { return sub_manager_->Broadcast(topic, message); }
  Result<bool> Subscribe(const std::string& topic, const ConnectionPtr& c) { return sub_manager_->Subscribe(topic, c); }
  Result<bool> Unsubscribe(const std::string& topic, const ConnectionPtr& c) {
    return sub_manager_->Unsubscribe(topic, c);
  }
  std::vector<ConnectionPtr> Subscribers(const std::string& topic) { return sub_manager_->GetSubscribers(topic); }
  bool HasSubscribers(const std::string& topic) { return sub_manager_->HasSubscribers(topic); }

  // Encodes once and queues the bytes to every registered connection,
  // ignoring each send's result. Fails only when encoding fails.
  Status BroadcastAll(const Message& message);

  // Starts the heartbeat: every `interval`, a "heartbeat" message (type and
  // timestamp only) to every connection. Later calls do nothing.
  void StartHeartbeat(Duration interval);

  // Ends the hub's context (heartbeat and read loops stop), closes every
  // connection, and waits until every read loop has ended (success) or `ctx`
  // is done (its error). The heartbeat has ended when it returns, so the
  // clock may go then even while a read loop's last task still holds the hub.
  Status Shutdown(const Context& ctx);

 private:
  Hub(HubConfig config, std::shared_ptr<Router> router, std::shared_ptr<SubscriptionManager> sub_manager,
      Clock& clock);

  MessageHandlerFunc Chain();
  void ReadNext(const ConnectionPtr& connection);
  void OnFrame(const ConnectionPtr& connection, Result<Frame> frame);
  void HandleFrame(const ConnectionPtr& connection, Frame& frame);
  void LeaveReadLoop(const ConnectionPtr& connection);
  void RunOnHandlerThread(std::function<void()> task);
  void HeartbeatLoop(Duration interval);

  const HubConfig config_;
  const std::shared_ptr<Router> router_;
  const std::shared_ptr<SubscriptionManager> sub_manager_;
  Clock& clock_;
  const Context ctx_;

  mutable std::mutex connections_mu_;
  std::unordered_map<ConnectionID, ConnectionPtr> connections_;

  mutable SharedMutex reg_mu_;
  std::vector<MiddlewarePtr> middleware_;
  std::vector<std::shared_ptr<ConnectionCloseHandler>> close_handlers_;
  std::shared_ptr<const MessageHandlerFunc> chain_;  // atomic access; null until built

  std::mutex loops_mu_;
  std::condition_variable loops_done_;
  size_t running_loops_ = 0;

  std::mutex heartbeat_mu_;  // heartbeat_started_, heartbeat_
  bool heartbeat_started_ = false;
  std::jthread heartbeat_;  // the heartbeat loop, when started
};

}  // namespace halcyra::websocket::core
