// The terminal WebSocket on Beast: the handshake, a write queue drained one
// frame at a time, reads, and Beast's own idle time-out with keep-alive
// pings. Everything runs on one strand of the channel's I/O context.
#include "api/exec_socket.h"

#include <deque>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "http/upgrade.h"
#include "logger/logger.h"
#include "websocket/core/channel_io.h"

namespace halcyra::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A close frame from the client carries a code and a text, so code 1000 with "bye" becomes
// "websocket: close 1000 bye" with kind kClosed. The other errors have no such reason to show.
Error SocketError(const error_code& ec, const ws::close_reason& reason) {
  if (ec == ws::error::closed) {
    return Error(fmt::format("websocket: close {} {}", static_cast<int>(reason.code),
                             std::string_view(reason.reason.data(), reason.reason.size())),
                 ErrorKind::kClosed);
  }
  if (ec == beast::error::timeout) return Error("read tcp: i/o timeout", ErrorKind::kTimeout);
  return Error(fmt::format("websocket: {}", ec.message()));
}

// Handlers capture a shared pointer to the socket, so it outlives its pending operations and must
// be owned by a shared_ptr from the start. The public overrides dispatch to the stream's executor,
// a strand, which is why the plain fields need no lock.
class BeastExecSocket final : public ExecSocket, public std::enable_shared_from_this<BeastExecSocket> {
 public:
  BeastExecSocket(tcp::socket socket, ExecSocketOptions options) : ws_(std::move(socket)), options_(options) {}

  void Accept(beast::http::request<beast::http::string_body> request, std::function<void(ExecSocketPtr)> on_open) {
    // No handshake time-out, no idle time-out until reading begins.
    ws_.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    ws_.read_message_max(0);  // no read limit
    // async_accept takes the request by reference; the copy of this pointer in the handler keeps
    // the request alive until the handshake is over.
    auto req = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
    ws_.async_accept(*req, [self = shared_from_this(), req, on_open = std::move(on_open)](error_code ec) {
      if (ec) {
        logger::Logf("Failed to upgrade websocket: {}", ec.message());
        self->CloseNow();
        return;
      }
      on_open(self);
    });
  }

  void SendText(std::string text, Written written) override { Queue({Kind::kText, std::move(text), std::move(written)}); }
  void SendBinary(std::string bytes, Written written) override {
    Queue({Kind::kBinary, std::move(bytes), std::move(written)});
  }
  void Close() override { Queue({Kind::kClose, {}, nullptr}); }
  void Abort() override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  void Read(ReadDone done) override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->closed_) return done(Fail(Error("use of closed network connection", ErrorKind::kClosed)));
      // Switched on by the first read, since pongs are processed only while a read is pending:
      // without one, a live client could not reset the idle timer.
      if (!self->keepalive_on_) {
        self->keepalive_on_ = true;
        self->ws_.set_option(ws::stream_base::timeout{ws::stream_base::none(),
                                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          self->options_.idle_timeout),
                                                      true});
      }
      self->ws_.async_read(self->read_buffer_, [self, done = std::move(done)](error_code ec, size_t) {
        if (ec) return done(Fail(SocketError(ec, self->ws_.reason())));
        Frame frame{self->ws_.got_text(), beast::buffers_to_string(self->read_buffer_.data())};
        // The buffer is emptied before `done` runs, because `done` may start the next read and
        // async_read appends to what is there. A buffer grown past 64 KiB, say by a 1 MiB paste,
        // is then given back instead of staying with the session.
        self->read_buffer_.consume(self->read_buffer_.size());
        if (self->read_buffer_.capacity() > (64u << 10)) self->read_buffer_.shrink_to_fit();
        done(std::move(frame));
      });
    });
  }

 private:
  enum class Kind { kText, kBinary, kClose };
  struct Item {
    Kind kind;
    std::string data;
    Written written;
  };

  void Queue(Item item) {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), item = std::move(item)]() mutable {
      if (self->closed_) {
        if (item.written) item.written(Fail(Error("use of closed network connection", ErrorKind::kClosed)));
        return;
      }
      self->queue_.push_back(std::move(item));
      self->Pump();
    });
  }

  // Starts the front item if no write is running; Beast allows one write at a time. With A, B and
  // a close queued, A's completion starts B, and B's completion reaches the close marker and ends
  // the connection.
  void Pump() {
    if (closed_ && !writing_) return FailQueued();
    while (!writing_ && !queue_.empty()) {
      Item& next = queue_.front();
      if (next.kind == Kind::kClose) {
        queue_.pop_front();
        CloseNow();
        return;
      }
      writing_ = true;
      ws_.text(next.kind == Kind::kText);
      // The buffer points into the front item, which stays in the deque until the write completes;
      // push_back on a deque leaves references to its elements valid.
      ws_.async_write(asio::buffer(next.data), [self = shared_from_this()](error_code ec, size_t) {
        self->writing_ = false;
        // The item leaves the queue before its callback runs: a callback that sends another frame
        // enters Queue and Pump inline on this strand, and would otherwise write the same front
        // again.
        Item done = std::move(self->queue_.front());
        self->queue_.pop_front();
        if (done.written) done.written(ec ? Status(Fail(SocketError(ec, self->ws_.reason()))) : Status{});
        if (ec) self->CloseNow();
        self->Pump();
      });
    }
  }

  void FailQueued() {
    // Moving the queue out first lets a callback queue another frame without disturbing the loop;
    // closed_ is already set here, so that frame is refused at once.
    auto pending = std::move(queue_);
    queue_.clear();
    for (auto& item : pending) {
      if (item.written) item.written(Fail(Error("use of closed network connection", ErrorKind::kClosed)));
    }
  }

  // Closes the network connection at once; pending operations fail.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // With a write in flight the front item's bytes are still in use; its completion calls Pump,
    // which then fails the rest.
    if (!writing_) FailQueued();
  }

  ws::stream<tcp::socket> ws_;
  const ExecSocketOptions options_;
  beast::flat_buffer read_buffer_;
  // Strand-only state.
  std::deque<Item> queue_;  // the front is being written while `writing_`
  bool writing_ = false;
  bool closed_ = false;
  bool keepalive_on_ = false;
};

}  // namespace

void AcceptExecSocket(http::UpgradedConnection&& upgraded, ExecSocketOptions options,
                      std::function<void(ExecSocketPtr)> on_open) {
  // The socket moves to a strand of its own on the channel's I/O context,
  // which outlives the HTTP engine's: the session ends on its own time.
  auto strand = asio::make_strand(websocket::core::ChannelIo::Current().context());
  error_code ec;
  tcp::socket socket = http::MoveSocket(upgraded, strand, ec);
  if (ec) {
    logger::Logf("Failed to upgrade websocket: {}", ec.message());
    return;
  }
  auto exec_socket = std::make_shared<BeastExecSocket>(std::move(socket), options);
  // Accept touches the stream without dispatching, so it must be started on the strand. The
  // captured pointer keeps the socket alive until Accept's own handler holds it.
  asio::dispatch(strand, [exec_socket, request = std::move(upgraded.request), on_open = std::move(on_open)]() mutable {
    exec_socket->Accept(std::move(request), std::move(on_open));
  });
}

}  // namespace halcyra::api
