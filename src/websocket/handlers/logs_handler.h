// LogsHandler: pod log streams over the application channel (message type
// "logs"). A "start" opens a stream under a key the client chooses: the last
// lines of one container of a pod, or of every pod of a workload, merged by
// time and sent in batches of at most 200 lines; when following, new lines
// keep coming (a workload's new pods are followed too) until "stop", a new
// "start" with the same key, or the connection's close. Replies are "logs"
// messages whose payload "type" is "connected", "pods", "containers",
// "batch", "end" or "error".
//
// Thread-safe: HandleMessage runs on the connection's read task and never
// blocks (the cluster work of a stream runs on tasks of its own, on the
// process's elastic pool). Every task of a stream ends with the stream's
// context, which derives from the connection's. Lifetime: one per process,
// shared (the tasks of a stream keep it alive).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "common/time.h"
#include "k8s/interface.h"
#include "websocket/core/handler.h"

namespace halcyra::websocket::handlers {

// The payload of a client "logs" message.
struct LogsPayload {
  std::string action;  // "start" or "stop"
  std::string key;
  std::string cluster;
  std::string namespace_;
  std::string name;
  std::string container;
  std::string resource_type;  // any letter case; empty means "pod"
  std::string selected_container;
  int64_t tail_lines = 0;  // 0 or less means 1000
  bool follow = false;
  bool previous = false;

  // Decodes a payload object as the channel's JSON codec does (exact keys,
  // unknown keys ignored, a value of the wrong type fails with the decoder's
  // text).
  static Result<LogsPayload> Decode(const boost::json::object& payload);
};

// One log line.
struct LogEntry {
  std::string data;  // the text without its timestamp
  std::string pod_name;
  std::string container;
  Time timestamp;
};

// A line as the log serves it with timestamps: when the text before the
// first space (after at least one character) reads as an RFC 3339 time,
// that time and the rest of the line; otherwise the whole line at `now`.
LogEntry ParseLogLine(std::string_view line, const std::string& pod, const std::string& container, Time now);

class LogsHandler : public core::MessageHandler,
                    public core::ConnectionCloseHandler,
                    public std::enable_shared_from_this<LogsHandler> {
 public:
  // The pacing of a stream; tests shorten it.
  struct Options {
    std::chrono::milliseconds collect_interval{100};  // live lines wait at most this long
    std::chrono::milliseconds retry_delay{2000};      // between a follower's reconnections
    int max_attempts_without_progress = 30;
    std::chrono::milliseconds workload_history_limit{5000};
    size_t live_queue = 4096;
    size_t batch_lines = 200;
    // History reads of one workload running at once.
    size_t history_parallelism = 32;
  };

  static std::shared_ptr<LogsHandler> NewLogsHandler(std::shared_ptr<k8s::Interface> client);
  static std::shared_ptr<LogsHandler> NewLogsHandler(std::shared_ptr<k8s::Interface> client, Options options);

  LogsHandler(const LogsHandler&) = delete;
  LogsHandler& operator=(const LogsHandler&) = delete;

  std::vector<core::MessageType> MessageTypes() const override { return {"logs"}; }
  // "start" and "stop". Fails with "failed to unmarshal logs payload: %w"
  // or "unknown action: %s"; such requests get no reply.
  Status HandleMessage(const Context& ctx, const core::ConnectionPtr& connection,
                       const core::IncomingMessage& message) override;
  // Cancels and forgets every stream of the connection.
  void OnConnectionClose(const core::ConnectionPtr& connection) override;

  // Streams in the table now.
  size_t ActiveStreams() const;

  struct Stream;

 private:
  LogsHandler(std::shared_ptr<k8s::Interface> client, Options options);

  using StreamKey = std::pair<core::ConnectionID, std::string>;

  void handleStart(const core::ConnectionPtr& connection, LogsPayload payload);
  void handleStop(const core::ConnectionPtr& connection, const LogsPayload& payload);
  // The stream's task: `run`, then the reporting of its failure and the
  // removal of its entry.
  void RunStream(const std::shared_ptr<Stream>& stream);
  Status run(const std::shared_ptr<Stream>& stream);
  void Forget(const StreamKey& key, const std::shared_ptr<Stream>& stream);

  const std::shared_ptr<k8s::Interface> k8s_client_;
  const Options options_;
  mutable std::mutex mu_;
  std::map<StreamKey, std::shared_ptr<Stream>> active_streams_;
};

}  // namespace halcyra::websocket::handlers
