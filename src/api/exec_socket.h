// ExecSocket: the server side of one terminal WebSocket (GET /api/v1/ws/exec
// and /api/v1/ws/node-exec): raw text and binary frames, no envelope, no
// subprotocol, no compression, no read limit. Control frames get Beast's
// answers (a ping its pong, a close its close, after which a read fails).
//
// Keep-alive: once reading has begun, a ping goes out after half the idle
// time-out without a frame from the client, and the connection ends when
// the whole time-out passes without one (a peer that vanished without a
// close), failing the pending read and writes.
//
// Thread-safe: every method may be called from any thread; frames go out
// whole and in the order they were queued, one at a time. Callbacks run on
// the socket's strand (a channel I/O thread) and must not block. Lifetime:
// shared; the socket lives while a pending operation or a holder keeps it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace halcyra::http {
struct UpgradedConnection;
}

namespace halcyra::api {

struct ExecSocketOptions {
  // A ping after half of this without a frame from the client; the end
  // after all of it (so a ping every 30 s, the end 60 s without a pong).
  std::chrono::milliseconds idle_timeout{60000};
};

class ExecSocket {
 public:
  struct Frame {
    bool text = false;  // else binary
    std::string data;
  };
  using ReadDone = std::function<void(Result<Frame>)>;
  using Written = std::function<void(const Status&)>;

  virtual ~ExecSocket() = default;

  // Queue one frame. `written`, if set, runs once the frame is on the wire,
  // or with the failure when it never will be.
  virtual void SendText(std::string text, Written written = nullptr) = 0;
  virtual void SendBinary(std::string bytes, Written written = nullptr) = 0;

  // Reads the next data frame and calls `done` with it, or with the read's
  // failure (the client's close, a broken connection, the keep-alive
  // time-out, a Close). REQUIRES: one read at a time.
  virtual void Read(ReadDone done) = 0;

  // Ends the network connection (no closing handshake) once the frames
  // queued before have gone out or failed. Idempotent.
  virtual void Close() = 0;
  // Ends the network connection at once; queued frames fail. Idempotent.
  virtual void Abort() = 0;
};

using ExecSocketPtr = std::shared_ptr<ExecSocket>;

// Takes over an upgraded request (whose handshake checks passed), moves it
// to the channel I/O threads, answers the WebSocket handshake and calls
// `on_open` with the open socket on its strand. A failed handshake closes
// the connection and calls nothing. Non-blocking.
void AcceptExecSocket(http::UpgradedConnection&& upgraded, ExecSocketOptions options,
                      std::function<void(ExecSocketPtr)> on_open);

}  // namespace halcyra::api
