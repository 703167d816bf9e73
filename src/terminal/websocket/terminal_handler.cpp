/*
 * Turns websocket messages into terminal actions and streams shell output back as JSON.
 * HandleMessage dispatches on the payload's action; create opens a session, enters a stream in
 * activeStreams_ and starts a task that reads the terminal until a read or send fails or the
 * context ends. Input and resize look the stream up by session id. A client's close, the end of
 * output, a lost connection and Cleanup all lead to cleanupStream, where the caller that takes the
 * entry out of the table does the work. One lock guards that table and is not held while a
 * terminal is read, written or closed.
 */
#include "terminal/websocket/terminal_handler.h"

#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "common/base64.h"
#include "common/strings.h"
#include "logger/logger.h"
#include "websocket/core/message.h"

namespace halcyra::terminal {
namespace {

constexpr std::string_view kMessageType = "terminal";

// A payload key counts only with the expected JSON kind; any other kind
// reads as absent.
std::string StringKey(const boost::json::object& payload, std::string_view key) {
  const auto* v = payload.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Boost.JSON parses 80 as int64, 80.5 as double and only integers above int64's maximum as uint64,
// so each kind is tried. The result 0 means absent, not a number or a real 0; callers cannot tell
// these apart.
double NumberKey(const boost::json::object& payload, std::string_view key) {
  const auto* v = payload.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return 0;
}

// Truncated toward zero, then kept modulo 2^16 as a 16-bit unsigned value.
uint16_t WindowDimension(double value) {
  if (!std::isfinite(value)) return 0;
  double whole = std::trunc(value);
  constexpr double kLimit = 9.2e18;  // inside int64's range
  if (whole > kLimit || whole < -kLimit) return 0;
  // 65616 gives 80 (65616 - 65536) and -1 gives 65535. The step through int64 matters, since a
  // direct cast of such a double to uint16_t is undefined.
  return static_cast<uint16_t>(static_cast<int64_t>(whole));
}

std::string Reply(boost::json::object payload) {
  auto message = websocket::core::NewOutgoingMessage(kMessageType, boost::json::value(std::move(payload)));
  auto text = message.Marshal();
  return text ? std::move(*text) : std::string();
}

}  // namespace

// Held by the table and, while they run, by the stream task and the request handlers, so the
// terminal and connection stay usable after cleanupStream has removed the entry.
struct TerminalHandler::terminalStream {
  std::string sessionID;
  TerminalPtr terminal;
  ConnectionPtr connection;
  Context context = Context::Background();  // derived from the connection's; Cancel ends it
  Context::Registration connectionWatch;  // ends the session with its connection
};

TerminalHandler::TerminalHandler(std::shared_ptr<TerminalService> terminalService)
    : terminalService_(std::move(terminalService)),
      tasks_(TaskGuardTexts{"[PANIC] Terminal stream: %v", "panic in terminal stream: %v"}) {}

TerminalHandler::~TerminalHandler() {
  // Closing the terminals ends pending reads; without that, JoinAll would wait for stream tasks
  // stuck in Read.
  Cleanup();
  tasks_.JoinAll();
}

std::vector<websocket::core::MessageType> TerminalHandler::MessageTypes() const {
  return {std::string(kMessageType)};
}

Status TerminalHandler::HandleMessage(const Context& ctx, const ConnectionPtr& connection,
                                      const websocket::core::IncomingMessage& message) {
  auto payload = message.PayloadObject();
  if (!payload) return Fail(Error::Wrap("failed to unmarshal payload", payload.error()));
  std::string action = StringKey(*payload, "action");
  if (action == "close") return handleClose(ctx, connection, *payload);
  if (action == "input") return handleInput(ctx, connection, *payload);
  if (action == "create") return handleCreate(ctx, connection, *payload);
  if (action == "resize") return handleResize(ctx, connection, *payload);
  return Failf("unknown action: {}", action);
}

Status TerminalHandler::handleCreate(const Context& ctx, const ConnectionPtr& connection,
                                     const boost::json::object& payload) {
  std::string shell = StringKey(payload, "shell");
  double cols = NumberKey(payload, "cols");
  double rows = NumberKey(payload, "rows");
  if (cols == 0) cols = 80;
  if (rows == 0) rows = 24;
  TerminalSize size{.Rows = WindowDimension(rows), .Cols = WindowDimension(cols)};

  auto session = terminalService_->CreateSession(ctx, shell, size);
  if (!session) return sendError(connection, "Failed to create session: " + session.error().message());
  const std::string id = session->ID;
  auto terminal = terminalService_->GetTerminal(id);
  // Possible when the shell ends at once and the service's monitor removes the session between the
  // two calls; the close below then fails too and is logged.
  if (!terminal) {
    if (auto st = terminalService_->CloseSession(id); !st) {
      logger::Logf("Failed to close session {}: {}", id, st.error().message());
    }
    return sendError(connection, "Failed to get terminal: " + terminal.error().message());
  }

  auto stream = std::make_shared<terminalStream>();
  stream->sessionID = id;
  stream->terminal = *terminal;
  stream->connection = connection;
  stream->context = Context::WithCancel(connection->Context());
  {
    std::unique_lock lock(mu_);
    // Entered before the output task starts, because streamOutput finds its stream by id and
    // returns at once when there is none.
    activeStreams_[id] = stream;
  }

  boost::json::object created;
  created["type"] = "created";
  created["sessionId"] = id;
  // Sent before any output is read, so the client knows the session id when the first output
  // message arrives.
  if (auto st = connection->Send(Reply(std::move(created))); !st) {
    cleanupStream(id);
    return Fail(Error::Wrap("failed to send response", st.error()));
  }
  tasks_.Start([this, streamCtx = stream->context, id] { streamOutput(streamCtx, id); });
  monitorConnection(connection, id);
  logger::Logf("Created terminal session {} for connection {}", id, connection->ID());
  return {};
}

Status TerminalHandler::handleInput(const Context&, const ConnectionPtr& connection,
                                    const boost::json::object& payload) {
  std::string id = StringKey(payload, "sessionId");
  std::string data = StringKey(payload, "data");
  if (id.empty()) return sendError(connection, "Session ID required");
  auto stream = findStream(id);
  if (!stream) return sendError(connection, "Session not found");
  // findStream has released the lock by now, so a shell that is slow to take its input does not
  // hold up the other streams.
  if (auto [written, err] = stream->terminal->Write(data); err) {
    return sendError(connection, "Failed to write: " + err->message());
  }
  return {};
}

Status TerminalHandler::handleResize(const Context&, const ConnectionPtr& connection,
                                     const boost::json::object& payload) {
  std::string id = StringKey(payload, "sessionId");
  // Unlike create, no defaults: an absent size is 0 by 0.
  TerminalSize size{.Rows = WindowDimension(NumberKey(payload, "rows")),
                    .Cols = WindowDimension(NumberKey(payload, "cols"))};
  if (id.empty()) return sendError(connection, "Session ID required");
  auto stream = findStream(id);
  if (!stream) return sendError(connection, "Session not found");
  if (auto st = stream->terminal->Resize(size); !st) {
    return sendError(connection, "Failed to resize: " + st.error().message());
  }
  return {};
}

Status TerminalHandler::handleClose(const Context&, const ConnectionPtr& connection,
                                    const boost::json::object& payload) {
  std::string id = StringKey(payload, "sessionId");
  if (id.empty()) return sendError(connection, "Session ID required");
  cleanupStream(id);
  return {};
}

void TerminalHandler::streamOutput(const Context& ctx, const std::string& id) {
  auto stream = findStream(id);
  if (!stream) return;
  // Cancelling the context does not wake a pending Read; closing the terminal does. This check
  // stops the loop between chunks.
  while (!ctx.Done()) {
    auto data = stream->terminal->Read();
    if (!data) {
      logger::Logf("Terminal read error for session {}: {}", id, data.error().message());
      if (auto st = sendError(stream->connection, "Terminal closed: " + data.error().message()); !st) {
        logger::Logf("Failed to send error for session {}: {}", id, st.error().message());
      }
      break;
    }
    if (data->empty()) continue;
    boost::json::object output;
    output["type"] = "output";
    output["sessionId"] = id;
    // JSON text has to be UTF-8. The test covers this chunk alone: when a 3-byte character is cut
    // by the 4096-byte limit, both chunks are invalid and go out as base64, so the client must
    // join decoded bytes, not characters.
    if (IsValidUtf8(*data)) {
      output["data"] = *data;
      output["encoding"] = "utf8";
    } else {
      output["data"] = EncodeBase64(*data);
      output["encoding"] = "base64";
    }
    if (auto st = stream->connection->Send(Reply(std::move(output))); !st) {
      logger::Logf("Failed to send output for session {}: {}", id, st.error().message());
      break;
    }
  }
  cleanupStream(id);
}

void TerminalHandler::monitorConnection(const ConnectionPtr& connection, const std::string& id) {
  // A registration rather than a waiting thread: it goes with the stream.
  // The callback may run on the thread that closes the connection, so the
  // clean-up, which closes a process, runs on a task of its own.
  auto watch = connection->Context().OnDone([this, id] { tasks_.Start([this, id] { cleanupStream(id); }); });
  // cleanupStream takes the entry out under the same lock, so it either sees the registration
  // stored here or this lookup finds nothing.
  std::unique_lock lock(mu_);
  if (auto it = activeStreams_.find(id); it != activeStreams_.end()) {
    it->second->connectionWatch = std::move(watch);
    return;
  }
  lock.unlock();
  // The stream has ended already: `watch` goes here, outside the lock.
}

void TerminalHandler::cleanupStream(const std::string& id) {
  std::shared_ptr<terminalStream> stream;
  {
    std::unique_lock lock(mu_);
    auto it = activeStreams_.find(id);
    if (it == activeStreams_.end()) return;
    stream = std::move(it->second);
    activeStreams_.erase(it);
  }
  // Cancelled first, so the stream task stops after its current chunk instead of reading out what
  // the closed terminal still holds.
  stream->context.Cancel();
  if (auto st = terminalService_->CloseSession(id); !st) {
    logger::Logf("Error closing session {}: {}", id, st.error().message());
  }
  stream->connectionWatch.Reset();
  logger::Logf("Cleaned up terminal stream for session {}", id);
}

std::shared_ptr<TerminalHandler::terminalStream> TerminalHandler::findStream(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = activeStreams_.find(id);
  return it == activeStreams_.end() ? nullptr : it->second;
}

// Returns the send's own result: once the error has been sent, the request counts as handled and
// HandleMessage returns success.
Status TerminalHandler::sendError(const ConnectionPtr& connection, const std::string& text) {
  boost::json::object error;
  error["type"] = "error";
  error["error"] = text;
  return connection->Send(Reply(std::move(error)));
}

void TerminalHandler::Cleanup() {
  // Only ids are collected under the lock, since cleanupStream locks mu_ itself and erases from
  // the map.
  std::vector<std::string> ids;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, stream] : activeStreams_) ids.push_back(id);
  }
  for (const auto& id : ids) cleanupStream(id);
}

}  // namespace halcyra::terminal
