// Connection: one open application-channel WebSocket.
//
// A connection owns its socket, a bounded send queue drained by a write task
// of its own, the keep-alive (pings, and a read deadline that every message
// or pong from the client moves on) and an orderly close. Everything sends to
// a client only through Send, which never waits: a slow client loses
// messages instead of slowing the sender down.
//
// Send, Close, ID, State, Context and the metadata calls are safe from any
// thread at any time. AsyncRead belongs to the hub's read loop alone. The
// socket side lives on a strand of its own on the channel's I/O context (a
// few threads apart from the HTTP engine's); nothing here blocks an I/O
// thread. A connection is shared (shared_ptr) by the hub, the
// subscription tables and the handlers that stream to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "websocket/core/handler.h"
#include "websocket/core/message.h"

namespace halcyra::http {
struct UpgradedConnection;
}

namespace halcyra::websocket::core {

using Duration = std::chrono::steady_clock::duration;

// The per-connection settings; the hub's settings fill them (see
// transport::Server).
struct ConnectionConfig {
  int64_t max_message_size = 10 * 1024 * 1024;  // largest message read or sent
  Duration write_timeout = std::chrono::seconds(10);  // one frame write
  Duration ping_interval = std::chrono::seconds(30);
  Duration pong_wait = std::chrono::seconds(60);  // life without a message or pong
  size_t send_channel_size = 2048;  // queued messages
  // Queued bytes: a Send that would pass this fails like a full queue.
  size_t max_queued_bytes = 64u * 1024 * 1024;
  bool enable_compression = true;  // offered at the upgrade, used when negotiated
};

enum class ConnectionState : int32_t { kOpen = 1, kClosing = 2, kClosed = 3 };

enum class FrameType { kText, kBinary };

// One message read from the client.
struct Frame {
  FrameType type = FrameType::kText;
  std::string data;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using ReadCallback = std::function<void(Result<Frame>)>;

  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ConnectionID& ID() const { return id_; }
  // Gives the connection its id. REQUIRES: before it is registered with a
  // hub (the hub calls this for a connection made without one).
  void AssignID(ConnectionID id) { id_ = std::move(id); }
  // Ends when the connection is closed; every handler call gets it.
  const halcyra::Context& Context() const { return ctx_; }
  ConnectionState State() const { return static_cast<ConnectionState>(state_.load(std::memory_order_acquire)); }
  const ConnectionConfig& Config() const { return config_; }

  // Stores a value under a key, replacing an earlier one.
  void SetMetadata(std::string key, boost::json::value value);
  std::optional<boost::json::value> Metadata(const std::string& key) const;

  // Queues one encoded message to be written as one text frame. Never waits.
  // Fails with ErrConnectionClosed when the connection is not open or its
  // context has ended; ErrInvalidMessage when `data` is longer than
  // max_message_size (exactly that length passes); ErrRateLimitExceeded when
  // the queue holds send_channel_size messages or `data` would take it past
  // max_queued_bytes. Nothing already queued is dropped to make room. The
  // buffer must not change afterwards.
  Status Send(SharedBuffer data);
  Status Send(std::string data) { return Send(std::make_shared<const std::string>(std::move(data))); }

  // Closes the connection: ends the context and the write task, which
  // writes a close frame (1000) and closes the socket. Returns success at
  // once without waiting for the socket; a second call does nothing.
  Status Close();

  // Reads the next message and calls `done` with it, or with the read error
  // (a close from the client, the read deadline, a broken socket, a message
  // over max_message_size, which is refused with close status 1009). Only
  // the hub's read loop calls this, one read at a time; `done` runs on an
  // I/O thread and must not block.
  virtual void AsyncRead(ReadCallback done) = 0;

  // Closes the network connection at once, with no close frame: for a
  // connection the hub refused.
  virtual void Abort() = 0;

  size_t QueuedMessages() const;
  size_t QueuedBytes() const;

 protected:
  // Becomes open at the end of the derived class's construction.
  Connection(ConnectionID id, ConnectionConfig config);

  // The oldest queued buffer, or null when the queue is empty.
  SharedBuffer PopQueued();
  // Drops what is still queued (the connection has ended).
  void DropQueued();
  // A buffer was queued into an empty queue: wake the write task. Called
  // from Send's thread, without locks held; must not block.
  virtual void OnQueued() = 0;
  // Close began: end the write task and run the clean-up, without waiting.
  // The implementation calls FinishClose once the clean-up is done.
  virtual void OnCloseRequested() = 0;
  // Moves a closing connection to closed.
  void FinishClose();

 private:
  ConnectionID id_;
  const ConnectionConfig config_;
  std::atomic<int32_t> state_{0};
  halcyra::Context ctx_;

  mutable std::mutex queue_mu_;
  std::deque<SharedBuffer> queue_;
  size_t queued_bytes_ = 0;

  mutable std::mutex metadata_mu_;
  std::map<std::string, boost::json::value, std::less<>> metadata_;
};

// How the upgrade accepts a WebSocket (see transport::Server).
struct AcceptOptions {
  Duration handshake_timeout = std::chrono::seconds(10);
  // Offer per-message compression (only when the connection config also
  // enables it); written messages are then compressed when the client
  // accepted. No context takeover in either direction, so a message always
  // compresses to the same bytes: a broadcast is compressed once for all its
  // subscribers, and no connection keeps a compressor.
  bool offer_compression = true;
  int compression_level = 1;  // 0..9; 1 is fast and still shrinks JSON well
  int server_max_window_bits = 15;  // 9..15
  // Messages shorter than this are written uncompressed.
  size_t compression_min_bytes = 0;
  // The read buffer grows on demand up to the message size; after a
  // message larger than this it is given back, so idle connections stay small.
  size_t read_buffer_keep = 64 * 1024;
};

using OpenCallback = std::function<void(ConnectionPtr)>;

// Completes the WebSocket handshake on an upgraded HTTP connection and calls
// `on_open` with the open connection (its write task running), on an I/O
// thread of the current channel I/O (ChannelIo::Current(), channel_io.h). A failed or timed-out handshake closes the socket and calls
// nothing. The HTTP request must already have passed the handshake checks
// of transport::Server. Non-blocking.
void AcceptWebSocket(http::UpgradedConnection&& upgraded, ConnectionConfig config, AcceptOptions options,
                     OpenCallback on_open);

}  // namespace halcyra::websocket::core
