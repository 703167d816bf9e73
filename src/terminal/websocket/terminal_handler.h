// TerminalHandler: the channel's handler of the message type "terminal",
// which runs local shells for the client (actions "create", "input",
// "resize", "close") and answers with "terminal" replies whose payload type
// is "created", "output" or "error".
//
// Each session is tied to the connection that created it: its output goes
// to that connection only, in chunks of at most 4096 bytes, each sent as it
// is read ("utf8" when the chunk is valid UTF-8 as a whole, else "base64",
// so a character cut between two reads arrives as two base64 chunks whose
// bytes join up), and the session ends when that connection closes. A reply
// that cannot be sent (the send queue is full, the connection is closing)
// ends the session rather than slow the shell down.
//
// Thread-safe. HandleMessage runs on the connection's read task; every
// session has its output task (a thread owned by the handler) and a
// registration on its connection's context that ends it with the
// connection; the service watches its process. The handler's lock is never
// held while the service is called or a reply is sent. Destroying the
// handler ends every session it streams (Cleanup) and joins its threads.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "runtime/task_threads.h"
#include "terminal/terminal.h"
#include "terminal/terminal_service.h"
#include "websocket/core/connection.h"
#include "websocket/core/handler.h"

namespace halcyra::terminal {

class TerminalHandler final : public websocket::core::MessageHandler {
 public:
  using ConnectionPtr = websocket::core::ConnectionPtr;

  explicit TerminalHandler(std::shared_ptr<TerminalService> terminalService);
  ~TerminalHandler() override;
  TerminalHandler(const TerminalHandler&) = delete;
  TerminalHandler& operator=(const TerminalHandler&) = delete;

  // {"terminal"}.
  std::vector<websocket::core::MessageType> MessageTypes() const override;
  // Runs the payload's action. Fails with "failed to unmarshal payload: %w"
  // or "unknown action: %s" (the client hears nothing of either); every
  // reply is sent by the action itself.
  Status HandleMessage(const Context& ctx, const ConnectionPtr& connection,
                       const websocket::core::IncomingMessage& message) override;

  // Ends every active stream and its session. The process does not call it
  // at shutdown.
  void Cleanup();

 private:
  struct terminalStream;

  Status handleCreate(const Context& ctx, const ConnectionPtr& connection, const boost::json::object& payload);
  Status handleInput(const Context& ctx, const ConnectionPtr& connection, const boost::json::object& payload);
  Status handleResize(const Context& ctx, const ConnectionPtr& connection, const boost::json::object& payload);
  Status handleClose(const Context& ctx, const ConnectionPtr& connection, const boost::json::object& payload);
  // The output task of a session.
  void streamOutput(const Context& ctx, const std::string& id);
  // Ends the session with its connection.
  void monitorConnection(const ConnectionPtr& connection, const std::string& id);
  // Ends the session's stream and the session; nothing when it has none.
  void cleanupStream(const std::string& id);
  std::shared_ptr<terminalStream> findStream(const std::string& id);
  static Status sendError(const ConnectionPtr& connection, const std::string& text);

  const std::shared_ptr<TerminalService> terminalService_;
  std::map<std::string, std::shared_ptr<terminalStream>> activeStreams_;
  SharedMutex mu_;
  TaskThreads tasks_;  // last: joined before the streams go
};

}  // namespace halcyra::terminal
