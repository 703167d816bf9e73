// The socket side of a channel connection: the WebSocket handshake, the
// write task, the keep-alive watchdog and the reads, all on one strand.
//
// Three pieces run per connection, each a coroutine or callback on the
// connection's strand, so they never race with each other:
//   - the write task: writes a due ping, else the next queued buffer, else
//     waits to be woken (by Send, by the watchdog, by Close); on its end it
//     runs the clean-up (close frame 1000, then the socket is closed);
//   - the watchdog: one timer for every deadline the connection has: the
//     read deadline (moved on by each message and pong from the client), the
//     write deadline of the frame being written, and the next ping;
//   - the reads that the hub's read loop asks for, one at a time.

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "http/upgrade.h"
#include "logger/logger.h"
#include "websocket/core/connection.h"

namespace halcyra::websocket::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using Stream = ws::stream<tcp::socket>;

namespace {

constexpr auto kNever = SteadyClock::time_point::max();

class WsConnection final : public Connection {
 public:
  WsConnection(Stream&& stream, ConnectionConfig config, const AcceptOptions& options)
      : Connection(ConnectionID(), config),
        ws_(std::move(stream)),
        wake_(ws_.get_executor()),
        watchdog_(ws_.get_executor()),
        read_buffer_keep_(options.read_buffer_keep) {}

  // Starts the write task and the watchdog. Runs on the strand.
  void Start() {
    auto self = Self();
    auto now = SteadyClock::now();
    read_deadline_ = now + Config().pong_wait;
    next_ping_ = now + Config().ping_interval;
    ws_.read_message_max(static_cast<size_t>(Config().max_message_size));
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) read_deadline_ = SteadyClock::now() + Config().pong_wait;
    });
    asio::co_spawn(ws_.get_executor(), WriteTask(self), asio::detached);
    asio::co_spawn(ws_.get_executor(), Watchdog(self), asio::detached);
  }

  void AsyncRead(ReadCallback done) override {
    asio::dispatch(ws_.get_executor(), [self = Self(), done = std::move(done)]() mutable {
      self->DoRead(std::move(done));
    });
  }

  void Abort() override {
    asio::dispatch(ws_.get_executor(), [self = Self()] {
      self->aborted_ = true;
      self->CloseSocket();
    });
  }

 protected:
  void OnQueued() override {
    asio::post(ws_.get_executor(), [self = Self()] { self->wake_.cancel(); });
  }

  void OnCloseRequested() override {
    asio::post(ws_.get_executor(), [self = Self()] {
      self->close_requested_ = true;
      if (self->cleanup_done_) {
        self->FinishClose();
      } else {
        self->wake_.cancel();
      }
    });
  }

 private:
  std::shared_ptr<WsConnection> Self() { return std::static_pointer_cast<WsConnection>(shared_from_this()); }

  void DoRead(ReadCallback done) {
    if (socket_closed_) {
      done(Fail(ReadError(asio::error::operation_aborted)));
      return;
    }
    ws_.async_read(read_buffer_, [self = Self(), done = std::move(done)](error_code ec, size_t) mutable {
      if (ec) {
        done(Fail(self->ReadError(ec)));
        return;
      }
      self->read_deadline_ = SteadyClock::now() + self->Config().pong_wait;
      Frame frame{self->ws_.got_text() ? FrameType::kText : FrameType::kBinary,
                  beast::buffers_to_string(self->read_buffer_.data())};
      self->read_buffer_.consume(self->read_buffer_.size());
      // Idle connections keep no large buffer: a big message's room goes back.
      if (self->read_buffer_.capacity() > self->read_buffer_keep_) self->read_buffer_.shrink_to_fit();
      done(std::move(frame));
    });
  }

  Error ReadError(const error_code& ec) const {
    if (timed_out_) return Error("read tcp: i/o timeout", ErrorKind::kTimeout);
    if (ec == ws::error::closed) {
      return Error(fmt::format("websocket: close {} {}", static_cast<int>(ws_.reason().code),
                               std::string_view(ws_.reason().reason.data(), ws_.reason().reason.size())),
                   ErrorKind::kClosed);
    }
    if (ec == ws::error::message_too_big) return Error("websocket: read limit exceeded", ErrorKind::kInvalid);
    return Error(fmt::format("websocket: {}", ec.message()));
  }

  // A frame write is about to start: it must end by the write deadline.
  void BeginWrite() {
    writing_ = true;
    write_deadline_ = SteadyClock::now() + Config().write_timeout;
    if (write_deadline_ < watchdog_.expiry()) watchdog_.expires_at(write_deadline_);  // wakes the watchdog
  }
  void EndWrite() { writing_ = false; }

  void CloseSocket() {
    if (socket_closed_) return;
    socket_closed_ = true;
    error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    wake_.cancel();
    watchdog_.cancel();
  }

  asio::awaitable<void> WriteTask(std::shared_ptr<WsConnection> self) {
    error_code ec;
    try {
      while (!close_requested_ && !socket_closed_) {
        if (ping_due_) {
          ping_due_ = false;
          BeginWrite();
          co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
          EndWrite();
          if (ec) break;
          continue;
        }
        if (SharedBuffer next = PopQueued()) {
          BeginWrite();
          co_await ws_.async_write(asio::buffer(*next), asio::redirect_error(asio::use_awaitable, ec));
          EndWrite();
          if (ec) break;
          continue;
        }
        wake_.expires_at(kNever);
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // Clean-up: the close frame, then the socket.
      cleanup_started_ = true;
      if (!socket_closed_ && !aborted_) {
        BeginWrite();
        co_await ws_.async_close(ws::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        EndWrite();
      }
    } catch (const std::exception& e) {
      logger::Logf("[WebSocket] write task of connection {} failed: {}", ID(), e.what());
    }
    CloseSocket();
    DropQueued();
    cleanup_done_ = true;
    if (close_requested_) FinishClose();
  }

  asio::awaitable<void> Watchdog(std::shared_ptr<WsConnection> self) {
    error_code ec;
    while (!socket_closed_) {
      auto now = SteadyClock::now();
      if (now >= read_deadline_) {
        timed_out_ = true;
        CloseSocket();
        break;
      }
      if (writing_ && now >= write_deadline_) {
        CloseSocket();
        break;
      }
      if (!cleanup_started_ && now >= next_ping_) {
        next_ping_ = now + Config().ping_interval;
        ping_due_ = true;
        wake_.cancel();
      }
      auto next = std::min(read_deadline_, cleanup_started_ ? kNever : next_ping_);
      if (writing_) next = std::min(next, write_deadline_);
      watchdog_.expires_at(next);
      co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Stream ws_;
  asio::steady_timer wake_;      // the write task waits on it; cancel() wakes it
  asio::steady_timer watchdog_;  // fires at the earliest deadline
  beast::flat_buffer read_buffer_;
  const size_t read_buffer_keep_;

  // Strand-only state.
  SteadyClock::time_point read_deadline_{};
  SteadyClock::time_point write_deadline_{};
  SteadyClock::time_point next_ping_{};
  bool writing_ = false;
  bool ping_due_ = false;
  bool close_requested_ = false;
  bool cleanup_started_ = false;
  bool cleanup_done_ = false;
  bool socket_closed_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
};

// The WebSocket handshake of one upgraded request, bounded by a timer.
struct Handshake : std::enable_shared_from_this<Handshake> {
  Handshake(tcp::socket&& socket, http::UpgradedConnection&& upgraded, ConnectionConfig config,
            AcceptOptions options, OpenCallback on_open)
      : ws(std::move(socket)),
        timer(ws.get_executor()),
        request(std::move(upgraded.request)),
        config(config),
        options(options),
        on_open(std::move(on_open)) {}

  void Start() {
    if (options.offer_compression && config.enable_compression) {
      ws::permessage_deflate pmd;
      pmd.server_enable = true;
      pmd.server_no_context_takeover = true;
      pmd.client_no_context_takeover = true;
      pmd.server_max_window_bits = options.server_max_window_bits;
      pmd.compLevel = options.compression_level;
      pmd.msg_size_threshold = options.compression_min_bytes;
      ws.set_option(pmd);
    }
    ws.compress(config.enable_compression);
    ws.auto_fragment(false);
    ws.set_option(ws::stream_base::decorator([](ws::response_type& res) { res.erase(beast::http::field::server); }));

    timer.expires_after(options.handshake_timeout);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->done) return;
      self->done = true;
      error_code ignored;
      self->ws.next_layer().close(ignored);
    });
    ws.async_accept(request, [self = shared_from_this()](error_code ec) {
      if (self->done) return;  // timed out
      self->done = true;
      self->timer.cancel();
      if (ec) {
        logger::Logf("[WebSocket] handshake failed: {}", ec.message());
        error_code ignored;
        self->ws.next_layer().close(ignored);
        return;
      }
      auto conn = std::make_shared<WsConnection>(std::move(self->ws), self->config, self->options);
      conn->Start();
      self->on_open(std::move(conn));
    });
  }

  Stream ws;
  asio::steady_timer timer;
  beast::http::request<beast::http::string_body> request;
  ConnectionConfig config;
  AcceptOptions options;
  OpenCallback on_open;
  bool done = false;
};

}  // namespace

void AcceptWebSocket(http::UpgradedConnection&& upgraded, ConnectionConfig config, AcceptOptions options,
                     OpenCallback on_open) {
  // The connection gets a strand of its own on the I/O context that owns the
  // socket, so its reads, writes and timers never run at the same time.
  error_code ec;
  auto protocol = upgraded.socket.local_endpoint(ec).protocol();
  if (ec) protocol = tcp::v4();
  auto strand = asio::make_strand(upgraded.socket.get_executor());
  tcp::socket socket(strand);
  auto native = upgraded.socket.release(ec);
  if (ec) {
    logger::Logf("[WebSocket] cannot take over the upgraded socket: {}", ec.message());
    return;
  }
  socket.assign(protocol, native, ec);
  if (ec) {
    logger::Logf("[WebSocket] cannot take over the upgraded socket: {}", ec.message());
    ::close(native);
    return;
  }
  if (upgraded.buffer.size() > 0) {
    // A client sends no frame before the handshake answer; bytes past the
    // request cannot be frames and are dropped.
    logger::Logf("[WebSocket] dropping {} bytes read past the upgrade request", upgraded.buffer.size());
  }
  auto handshake = std::make_shared<Handshake>(std::move(socket), std::move(upgraded), config, options,
                                               std::move(on_open));
  asio::dispatch(handshake->ws.get_executor(), [handshake] { handshake->Start(); });
}

}  // namespace halcyra::websocket::core
