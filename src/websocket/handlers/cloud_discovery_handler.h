// CloudDiscoveryHandler: streamed cluster discovery over the application
// channel (message type "cloud.discover", actions "start" and "stop"). A
// "start" runs one discovery of the channel's cloud service under a key the
// client chooses and sends every event of it as a "cloud.discover" message
// (payload keys "type", and "cluster", "progress" or "error" as the event
// carries them); the messages name neither the key nor the request.
//
// Streams belong to their connection: (connection id, key) names one, so two
// connections may use one key. A stream ends when its discovery ends, on a
// "stop" of its key, on a new "start" of its key (which waits until the old
// stream's forwarding has ended) and when its connection closes.
//
// Sending never waits for the client, except for a stream's last event: a
// "complete" or "error" that the connection's full send queue refuses is
// offered again every retry interval until the queue takes it, the stream
// ends or the connection closes, so a slow client never waits for ever.
// Other events the queue refuses are dropped.
//
// Thread-safe: HandleMessage and OnConnectionClose run on the connections'
// read tasks. Each stream has two threads of the handler (forwarding and
// discovery). Lifetime: one per process, shared; the destructor cancels every
// stream and joins their threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "cloud/cloud_service.h"
#include "runtime/task_threads.h"
#include "websocket/core/handler.h"

namespace halcyra::websocket::handlers {

// The payload of a client "cloud.discover" message. `subscription` (Azure)
// is optional; the other keys as the discovery request names them.
struct CloudDiscoverPayload {
  std::string action;  // "start" or "stop", exactly
  std::string key;
  std::string provider;
  std::string ssoStartUrl;
  std::string profile;
  std::vector<std::string> accountIds;
  std::string region;
  bool allRegions = false;  // accepted, no effect
  std::string projectId;
  std::string subscription;

  // Exact keys, unknown ones ignored, a value of the wrong type fails with
  // the decoder's text.
  static Result<CloudDiscoverPayload> Decode(const boost::json::object& payload);
  // The discovery request: provider, ssoStartUrl, profile, accountIds,
  // region, projectId and subscription copied.
  cloud::DiscoverRequest Request() const;
};

class CloudDiscoveryHandler : public core::MessageHandler,
                              public core::ConnectionCloseHandler,
                              public std::enable_shared_from_this<CloudDiscoveryHandler> {
 public:
  struct Options {
    size_t event_queue = 100;  // events between the discovery and the forwarding
    std::chrono::milliseconds final_event_retry{20};
  };

  static std::shared_ptr<CloudDiscoveryHandler> NewCloudDiscoveryHandler(std::shared_ptr<cloud::Service> service);
  static std::shared_ptr<CloudDiscoveryHandler> NewCloudDiscoveryHandler(std::shared_ptr<cloud::Service> service,
                                                                         Options options);
  ~CloudDiscoveryHandler() override;
  CloudDiscoveryHandler(const CloudDiscoveryHandler&) = delete;
  CloudDiscoveryHandler& operator=(const CloudDiscoveryHandler&) = delete;

  std::vector<core::MessageType> MessageTypes() const override { return {"cloud.discover"}; }
  // Fails with "failed to unmarshal cloud.discover payload: %w" or "unknown
  // action: %s"; nothing is sent for either.
  Status HandleMessage(const Context& ctx, const core::ConnectionPtr& connection,
                       const core::IncomingMessage& message) override;
  // Cancels and forgets every stream of the connection; waits for nothing.
  void OnConnectionClose(const core::ConnectionPtr& connection) override;

  // Streams in the table now.
  size_t ActiveStreams() const;

  struct Stream;

 private:
  CloudDiscoveryHandler(std::shared_ptr<cloud::Service> service, Options options);

  using StreamKey = std::pair<core::ConnectionID, std::string>;

  void handleStart(const Context& ctx, const core::ConnectionPtr& connection, const CloudDiscoverPayload& payload);
  void handleStop(const core::ConnectionPtr& connection, const std::string& key);
  void runDiscovery(const std::shared_ptr<Stream>& stream);
  void sendEvent(const Stream& stream, const cloud::DiscoveryEvent& event) const;

  const std::shared_ptr<cloud::Service> cloudService_;
  const Options options_;
  mutable std::mutex mu_;
  std::map<StreamKey, std::shared_ptr<Stream>> activeStreams_;
  TaskThreads tasks_{TaskGuardTexts{"[PANIC] CloudDiscovery: %v", "panic in cloud discovery: %v"}};
};

}  // namespace halcyra::websocket::handlers
