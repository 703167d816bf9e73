// DashboardHandler: the live dashboard of a cluster over the application
// channel (message type "dashboard", actions "start" and "stop"). One stream
// per cluster, shared by every subscriber of the topic "dashboard:<cluster>":
// it recomputes the cluster's dashboard record at once and then every 30 s
// and broadcasts it as a "dashboard" message (keys "type", "timestamp",
// "cluster", "data"). A stream ends when a "stop" or a closing connection
// leaves its topic without subscribers, or at Shutdown.
//
// One update never overlaps the next and runs under a deadline of 25 s
// (below the period), so a hung cluster call cannot freeze the stream. A
// "start" subscribes and starts, a "stop" unsubscribes, looks for the
// subscribers left and stops, each as one step under the stream table's
// lock, so a start racing another connection's stop never leaves a
// subscriber without a stream.
//
// Thread-safe: HandleMessage and OnConnectionClose run on the connections'
// read tasks, several at once, and never wait for a cluster. Each stream is
// one thread of the handler; cluster facts (version, platform, provider,
// architecture) are kept 10 minutes per cluster for the life of the handler.
// Lifetime: one per process, shared; the destructor stops every stream and
// joins its thread. It keeps only a weak reference to the hub, which holds
// it; without the hub, messages fail and updates go nowhere.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/shared_mutex.h"
#include "common/time.h"
#include "dashboard/records.h"
#include "k8s/interface.h"
#include "runtime/task_threads.h"
#include "websocket/core/handler.h"
#include "websocket/core/message.h"

namespace halcyra::websocket::core {
class Hub;
}

namespace halcyra::websocket::handlers {

// One update as it goes on the wire.
struct DashboardMessage final : core::Message, core::BaseMessage {
  std::string cluster;
  dashboard::DashboardMetrics data;

  Result<std::string> Marshal() const override;
  const core::MessageType& Type() const override { return message_type; }
};

class DashboardHandler : public core::MessageHandler,
                         public core::ConnectionCloseHandler,
                         public std::enable_shared_from_this<DashboardHandler> {
 public:
  // The pacing of the streams; tests shorten it.
  struct Options {
    std::chrono::milliseconds period{30000};
    std::chrono::milliseconds update_deadline{25000};
    std::chrono::milliseconds info_ttl{600000};
    std::chrono::milliseconds metrics_check_limit{5000};
  };

  static std::shared_ptr<DashboardHandler> NewDashboardHandler(std::shared_ptr<k8s::Interface> client,
                                                               std::shared_ptr<core::Hub> hub);
  static std::shared_ptr<DashboardHandler> NewDashboardHandler(std::shared_ptr<k8s::Interface> client,
                                                               std::shared_ptr<core::Hub> hub, Options options);
  ~DashboardHandler() override;
  DashboardHandler(const DashboardHandler&) = delete;
  DashboardHandler& operator=(const DashboardHandler&) = delete;

  std::vector<core::MessageType> MessageTypes() const override { return {"dashboard"}; }
  // "start" or "stop" of one cluster. Fails with the payload's decode error,
  // "cluster parameter is required", "unknown action: %s" (case kept) or the
  // subscription manager's error; no reply is sent for any of them.
  Status HandleMessage(const Context& ctx, const core::ConnectionPtr& connection,
                       const core::IncomingMessage& message) override;
  // Stops every stream that has no subscriber but the closing connection.
  void OnConnectionClose(const core::ConnectionPtr& connection) override;

  bool HasActiveStream(const std::string& cluster) const;
  // Stops every stream and empties the table.
  void Shutdown();

  // One update's record; fails only when the cluster has no client.
  Result<dashboard::DashboardMetrics> fetchDashboardMetrics(const Context& ctx, const std::string& cluster);

 private:
  DashboardHandler(std::shared_ptr<k8s::Interface> client, std::shared_ptr<core::Hub> hub, Options options);

  struct Watcher {
    Context ctx;  // cancelled to stop the stream
  };
  struct ClusterInfoEntry {
    std::string version, platform, provider, arch;
    std::chrono::steady_clock::time_point at;
  };

  // REQUIRES: mu_ held for writing.
  void startDashboardStreamLocked(const std::string& cluster, const std::string& topic);
  void stopDashboardStreamLocked(const std::string& cluster);
  void streamDashboard(const Context& ctx, const std::string& cluster, const std::string& topic);
  void sendUpdate(const Context& ctx, const std::string& cluster, const std::string& topic);
  std::optional<ClusterInfoEntry> clusterInfo(const Context& ctx, const std::string& cluster,
                                              const kube::TypedClient& client, const boost::json::array* nodes);

  const std::shared_ptr<k8s::Interface> k8s_client_;
  // Weak: the hub's router and close handlers hold this handler.
  const std::weak_ptr<core::Hub> hub_;
  const Options options_;
  mutable SharedMutex mu_;
  std::map<std::string, Watcher> watchers_;
  std::mutex info_mu_;
  std::map<std::string, ClusterInfoEntry> info_;
  TaskThreads tasks_;
};

}  // namespace halcyra::websocket::handlers
