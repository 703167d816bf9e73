// The session of a terminal socket, shared by the pod exec and node shell
// routes: it bridges an ExecSocket and an interactive exec with a terminal
// in a container.
//
//   client -> server: binary frames, and text frames that are not a JSON
//     object, are keystrokes for the shell's standard input; a text frame
//     {"type":"resize","cols":N,"rows":N} queues a terminal size (10
//     places; a size arriving while 10 wait is dropped); any other JSON
//     object is swallowed.
//   server -> client: the shell's output, one binary frame per read of at
//     most 1024 bytes; "Exec error: %v" when the exec stream fails.
//   About 500 ms after the start three prompt lines set PS1 and PROMPT to
//   "$ " and clear the screen, 50 ms apart; each is left out once the user
//   has typed anything, so it cannot land inside a half-typed command.
//
// The session ends when the socket's read fails (the client closed it, the
// connection broke, or the keep-alive time-out passed): the exec is closed
// and the socket with it. When the shell ends first the socket stays open
// until the client closes it; input that arrives then is dropped, never
// waited on. Output waits for the client: past 1 MiB not yet written, the
// exec's output is paused until the backlog falls under 256 KiB.
//
// Thread-safe; the session keeps itself alive while its socket reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/exec_socket.h"
#include "common/bounded_queue.h"
#include "common/context.h"
#include "kube/streams/exec_session.h"
#include "kube/transport/transport.h"

namespace halcyra::api {

// The timing of the terminal sockets; tests shorten it.
struct TerminalOptions {
  ExecSocketOptions socket;
  std::chrono::milliseconds prompt_delay{500};
  std::chrono::milliseconds prompt_gap{50};
  std::chrono::milliseconds probe_timeout{2000};  // one shell probe
  int debug_pod_polls = 30;                        // node shells: waits for Running
  std::chrono::milliseconds debug_pod_poll_interval{1000};
};

// A terminal size in the form of the exec stream's resize messages.
struct TerminalSize {
  uint16_t width = 0;   // columns
  uint16_t height = 0;  // rows
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The bounded queue of sizes one session waits to pass to the exec stream.
class terminalSizeQueue {
 public:
  static constexpr size_t kPlaces = 10;
  terminalSizeQueue() : resizeChan(kPlaces) {}

  // Without waiting; false (the size dropped) when full or closed.
  bool Push(TerminalSize size) { return resizeChan.TryPush(size); }
  // Waits for the next size; absent once the queue is closed (or `ctx` ends).
  std::optional<TerminalSize> Next(const Context& ctx) { return resizeChan.Pop(ctx); }
  std::optional<TerminalSize> TryNext() { return resizeChan.TryPop(); }
  void Close() { resizeChan.Close(); }

 private:
  BoundedQueue<TerminalSize> resizeChan;
};

// What a text frame from the client means.
struct ClientText {
  enum class Kind { kKeystrokes, kResize, kIgnored };
  Kind kind = Kind::kKeystrokes;
  TerminalSize size;  // kResize
};
// A text that decodes as a JSON object never reaches the shell: a "resize"
// whose "cols" and "rows" are numbers (truncated toward zero, kept to 16
// bits) is a resize, any other object is ignored; any other text is
// keystrokes.
ClientText ReadClientText(std::string_view text);

// Starts the session on `socket` (open, nothing read yet): the exec of
// `request` (stdin, stdout and tty on) over `transport`, ended also when
// `parent` ends. Returns at once.
void StartTerminalSession(ExecSocketPtr socket, std::shared_ptr<kube::ClusterTransport> transport,
                          kube::ExecRequest request, const Context& parent, const TerminalOptions& options);

// Runs `request` without standard input to its end, at most `timeout`; the
// outcome and what it wrote to standard output. For shell probes.
struct ProbeOutcome {
  Status status;
  std::string stdout_data;
};
ProbeOutcome RunExecProbe(const std::shared_ptr<kube::ClusterTransport>& transport, kube::ExecRequest request,
                          const Context& parent, std::chrono::milliseconds timeout);

}  // namespace halcyra::api
