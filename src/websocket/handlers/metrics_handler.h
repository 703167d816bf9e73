// MetricsStreamHandler: metric streams over the application channel
// (message type "metrics"). A "start" opens a stream under the key
// connection id + ":" + topic: a task that fetches a series from the
// metrics service at once and then at the stream interval (2 s to 30 s),
// and sends each result, or its failure, to the starting connection only.
// One pod or node gives "metrics" replies, a set of pods of one namespace
// "workload_metrics". A second "start" of the same topic replaces the
// first; "stop" or the connection's close ends it.
//
// One refresh has one deadline (10 s) for its attempts and pauses (pod and
// node: up to 3 attempts, 1 s and 2 s apart; workload: one); when the
// refresh ends, its fetch is cancelled. A source that answers errors is
// reported ("Failed after %d attempts: %v", the attempts made) and the
// stream goes on; only a refresh that got no answer at all within the
// deadline sends "metrics provider unavailable: query timed out" and stops
// the stream. A time-out or a failed send stops only the stream that ran
// that refresh, never a newer one started under the same key.
//
// Thread-safe: HandleMessage runs on the connection's read task and
// returns at once; every stream runs on a task of its own (the process's
// elastic pool) and each refresh starts one more for its fetch. Lifetime:
// one per process, shared (stream tasks keep it alive).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/clock.h"
#include "metrics/service.h"
#include "websocket/core/handler.h"

namespace halcyra::websocket::handlers {

// The payload of a client "metrics" message.
struct MetricsStreamRequest {
  std::string action;  // "start" or "stop"
  std::string cluster;
  std::string namespace_;
  std::string pod;
  std::vector<std::string> pod_names;  // non-empty: the per-pod form
  std::string node_name;
  std::string container;
  std::string metric_type;
  std::string time_range;
  std::string provider;
  int64_t streaming_rate = 0;  // wished refresh interval in seconds

  // Exact keys, unknown keys ignored, a value of the wrong type fails with
  // the decoder's text.
  static Result<MetricsStreamRequest> Decode(const boost::json::object& payload);
};

// "workload_metrics:CLUSTER:NS:TYPE:RANGE" for the per-pod form, else
// "metrics:CLUSTER:NS:NODE-OR-POD:TYPE:RANGE". Container, provider, rate
// and pod names are not part of it.
std::string buildTopic(const MetricsStreamRequest& request);

struct MetricsStreamOptions {
  Clock* clock = nullptr;  // null: the system clock (ticks and pauses)
  std::chrono::milliseconds refresh_deadline{10000};
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds second_pause{2000};
};

class MetricsStreamHandler : public core::MessageHandler,
                             public core::ConnectionCloseHandler,
                             public std::enable_shared_from_this<MetricsStreamHandler> {
 public:
  using Options = MetricsStreamOptions;

  static std::shared_ptr<MetricsStreamHandler> NewMetricsStreamHandler(std::shared_ptr<metrics::Service> service,
                                                                      Options options = {});
  MetricsStreamHandler(const MetricsStreamHandler&) = delete;
  MetricsStreamHandler& operator=(const MetricsStreamHandler&) = delete;

  std::vector<core::MessageType> MessageTypes() const override { return {"metrics"}; }
  // Handle.
  Status HandleMessage(const Context& ctx, const core::ConnectionPtr& connection,
                       const core::IncomingMessage& message) override;
  // Starts or stops a stream. Fails with "failed to unmarshal metrics
  // request: %w" or "unknown action: %s"; such requests get no reply.
  Status Handle(const Context& ctx, const core::ConnectionPtr& connection, const core::IncomingMessage& message);
  // Stops every stream of the connection.
  void OnConnectionClose(const core::ConnectionPtr& connection) override;
  // Cancels and forgets the stream under `key`; no error, also when none.
  Status stopStream(const std::string& key);

  size_t ActiveStreams() const;
  // Stream and fetch tasks still running (a stopped stream's task ends at
  // its next wait). The clock passed in Options must outlive them.
  size_t RunningTasks() const { return running_tasks_.load(); }

  struct Stream;

 private:
  MetricsStreamHandler(std::shared_ptr<metrics::Service> service, Options options);
  void startStream(const core::ConnectionPtr& connection, const std::string& key, const std::string& topic,
                   MetricsStreamRequest request);
  void RunStream(const std::shared_ptr<Stream>& stream);
  // One refresh; false when the stream must end.
  bool fetchAndSendWithTimeout(const std::shared_ptr<Stream>& stream);
  // Forgets `stream` when it still holds its key, and cancels it.
  void stopOwnStream(const std::shared_ptr<Stream>& stream);

  const std::shared_ptr<metrics::Service> metrics_service_;
  const Options options_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  std::atomic<size_t> running_tasks_{0};
};

}  // namespace halcyra::websocket::handlers
