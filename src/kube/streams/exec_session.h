// ExecSession: a command run in a container of a pod (the exec subresource),
// or an attach to its main process (attach), over a WebSocket with the
// cluster's identity. The session offers v5.channel.k8s.io and
// v4.channel.k8s.io in one header and speaks what the server chose:
// channel 0 carries standard input, 1 standard output, 2 standard error,
// 3 the final Status, 4 terminal sizes. Closing standard input is the
// message [0xFF, 0] under v5; v4 has no such message, so there CloseStdin
// closes the socket, which ends the session without an exit status and
// drops output still on its way.
//
// The session is asynchronous: it runs on the given io_context and every
// callback runs on an I/O thread, one at a time, in the order the data came.
// Callbacks must not block; the next message is read only after a data
// callback returned. on_done runs exactly once, after the last data
// callback. A non-zero exit reads "command terminated with exit code N".
//
// Thread-safe: every method may be called from any thread, also from inside
// a callback. Destroying the session closes it; once the destructor has
// returned no callback runs any more (a callback running on another thread
// is waited for, so do not destroy a session while holding a lock that a
// callback takes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kube/transport/transport.h"

namespace boost::asio {
class io_context;
}

namespace halcyra::kube {

inline constexpr std::string_view kExecProtocolV5 = "v5.channel.k8s.io";
inline constexpr std::string_view kExecProtocolV4 = "v4.channel.k8s.io";

struct ExecRequest {
  std::string namespace_;
  std::string pod;
  std::string container;             // empty: the server picks (pods of one container)
  std::vector<std::string> command;  // REQUIRES: not empty for exec; unused by attach
  bool stdin_ = false;
  bool stdout_ = true;
  bool stderr_ = true;  // not asked for with tty: a terminal carries both streams
  bool tty = false;
  bool attach = false;  // the attach subresource instead of exec
};

struct ExecResult {
  // Ok when the command exited with 0, or the stream ended with a clean close
  // and no Status (as a v4 session does after CloseStdin). Otherwise the
  // error: "command terminated with exit code N", the server's Status
  // message (the command could not start), an upgrade refusal (errors.h
  // kinds: IsNotFound, IsForbidden, ...), a network failure, or "context
  // canceled" after Close.
  Status status;
  // The exit code when the server reported one (0 with success).
  std::optional<int> exit_code;
};

class ExecSession {
 public:
  struct Callbacks {
    // Runs once the socket is open (the protocol chosen), before any data.
    std::function<void()> on_open;
    std::function<void(std::string_view data)> on_stdout;
    std::function<void(std::string_view data)> on_stderr;
    std::function<void(const ExecResult& result)> on_done;
  };

  // REQUIRES: `io` outlives the session's work (it is run by the caller).
  ExecSession(boost::asio::io_context& io, std::shared_ptr<ClusterTransport> transport, Callbacks callbacks);
  ~ExecSession();
  ExecSession(const ExecSession&) = delete;
  ExecSession& operator=(const ExecSession&) = delete;

  // Starts the session: credentials (off the I/O threads), dial, upgrade,
  // then the streams. Returns at once; failures arrive through on_done.
  // REQUIRES: called once.
  void Start(ExecRequest request);

  // Queues bytes for the command's standard input (sent in order, in frames
  // of at most 64 KiB, also when queued before the socket opened).
  // `written`, if set, runs on an I/O thread once the bytes were handed to
  // the socket, or with the error when they never will be (the session
  // ended, stdin was closed or not asked for).
  void Write(std::string bytes, std::function<void(const Status&)> written = nullptr);
  // Ends standard input after what was queued before. Idempotent.
  void CloseStdin();
  // Sends a terminal size (columns, rows); ignored without tty.
  void Resize(uint16_t width, uint16_t height);
  // Ends the session at once; on_done gets "context canceled" unless it ran
  // already. Idempotent.
  void Close();

  // Flow control of the output: while paused, no data callback runs and at
  // most one message is held, so the command's output waits in the network
  // (and then in the command) instead of piling up in the reader. Resume
  // delivers the held message and reads on. Both idempotent.
  void PauseOutput();
  void ResumeOutput();

  // The subprotocol the server chose; empty until the socket is open.
  std::string protocol() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halcyra::kube
