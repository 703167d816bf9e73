// Pod logs: GET /api/v1/namespaces/NS/pods/NAME/log as a line reader.
//
// ReadLine returns one line at a time without its "\n" (a "\r" before it is
// dropped too); a last line without newline still counts. A line longer than
// LogStream::kMaxLineBytes (1 MiB) is cut: ReadLine returns its first 1 MiB
// with `truncated` set, and the rest of that line, up to and including its
// newline, is skipped. The cut may fall inside a UTF-8 sequence.
//
// One thread reads at a time; Close may come from any thread and ends the
// transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "kube/rest/client.h"
#include "kube/transport/transport.h"

namespace halcyra::kube {

struct PodLogOptions {
  std::string container;  // empty: the server picks (the only container)
  bool follow = false;
  bool previous = false;    // the previous instance of the container
  bool timestamps = false;  // each line starts with an RFC 3339 time and a space
  std::optional<int64_t> tail_lines;
  std::optional<int64_t> since_seconds;
  std::optional<Time> since_time;  // sent in whole seconds, UTC
  std::optional<int64_t> limit_bytes;
};

struct LogLine {
  std::string text;
  bool truncated = false;  // the line was longer than kMaxLineBytes
};

class LogStream {
 public:
  static constexpr size_t kMaxLineBytes = 1 << 20;

  explicit LogStream(std::unique_ptr<ResponseStream> stream) : stream_(std::move(stream)) {}
  ~LogStream() { Close(); }
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // The next line, or nullopt at the end of the log (or after Close). Fails
  // with `ctx`'s error when it is done first (the stream stays usable), or
  // with the transport's error when the stream broke off.
  Result<std::optional<LogLine>> ReadLine(const Context& ctx);

  // Ends the stream. Idempotent; thread-safe.
  void Close();

 private:
  std::unique_ptr<ResponseStream> stream_;
  std::atomic<bool> closed_{false};
  bool ended_ = false;
  bool skipping_ = false;  // inside the rest of a cut line
  std::string pending_;
  size_t pos_ = 0;
};

// The log request's path and query ("/api/v1/namespaces/ns/pods/p/log?...").
Result<RestRequest> PodLogRequest(const std::string& ns, const std::string& pod, const PodLogOptions& opts);

// Opens the log of a pod. An answer outside 2xx is the Error (its Status).
Result<std::unique_ptr<LogStream>> OpenPodLogs(const Context& ctx, Client& client, const std::string& ns,
                                               const std::string& pod, const PodLogOptions& opts);

}  // namespace halcyra::kube
