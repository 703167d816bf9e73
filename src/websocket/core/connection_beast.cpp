// The socket side of a channel connection: the WebSocket handshake, the
// write task, the keep-alive watchdog and the reads, all on one strand.
//
// Beast does the handshake and reads (frames, masks, control frames,
// inflating compressed client messages, the read limit). Everything the
// server writes goes out through the connection's own write task, which
// frames the queued messages itself: that lets one broadcast be compressed
// once for every connection (with no context takeover a message always
// deflates to the same bytes) and lets several queued messages leave in one
// write. The frames Beast itself writes while reading (pongs, close replies)
// reach the write task through the socket wrapper below, so they take their
// turn in the same order and nothing is ever written twice at once.
//
// Three pieces run per connection, each a coroutine or callback on the
// connection's strand, so they never race with each other:
//   - the write task: writes Beast's control frames, a due ping and the
//     queued messages, else waits to be woken (by Send, by the watchdog, by
//     Close); on its end it runs the clean-up (close frame 1000, then the
//     socket is closed);
//   - the watchdog: one timer for every deadline the connection has: the
//     read deadline (moved on by each message and pong from the client), the
//     write deadline of the write in progress, and the next ping;
//   - the reads that the hub's read loop asks for, one at a time.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "http/upgrade.h"
#include "logger/logger.h"
#include "runtime/crash_guard.h"
#include "common/process_instance.h"
#include "runtime/worker_pool.h"
#include "websocket/core/channel_io.h"
#include "websocket/core/connection.h"

namespace halcyra::websocket::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kNever = SteadyClock::time_point::max();
constexpr size_t kMaxFramesPerWrite = 64;
constexpr size_t kMaxBytesPerWrite = 4u << 20;

// --- compression -------------------------------------------------------------

// Raw deflate of one message with a window of `window_bits`, flushed and
// without the final empty block's 00 00 FF FF, as per-message compression
// sends it.
std::string Deflate(std::string_view text, int window_bits, int level) {
  struct Stream {
    z_stream z{};
    int bits = 0, level = 0;
    bool ready = false;
    ~Stream() {
      if (ready) deflateEnd(&z);
    }
  };
  thread_local Stream s;
  if (!s.ready || s.bits != window_bits || s.level != level) {
    if (s.ready) deflateEnd(&s.z);
    s.z = z_stream{};
    s.ready = deflateInit2(&s.z, level, Z_DEFLATED, -window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    s.bits = window_bits;
    s.level = level;
  } else {
    deflateReset(&s.z);
  }
  std::string out(deflateBound(&s.z, text.size()) + 16, '\0');
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.z.avail_in = static_cast<uInt>(text.size());
  s.z.next_out = reinterpret_cast<Bytef*>(out.data());
  s.z.avail_out = static_cast<uInt>(out.size());
  deflate(&s.z, Z_SYNC_FLUSH);
  out.resize(out.size() - s.z.avail_out);
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string_view("\x00\x00\xff\xff", 4)) == 0) {
    out.resize(out.size() - 4);
  }
  return out;
}

// The compressed forms of recent messages, shared by every connection with
// the same window: a broadcast is compressed once, not once per subscriber.
class DeflateCache {
 public:
  SharedBuffer Get(const SharedBuffer& message, int window_bits, int level) {
    {
      std::lock_guard lock(mu_);
      for (const auto& e : entries_) {
        if (e.raw == message.get() && e.bits == window_bits && e.level == level && e.message.lock() == message) {
          return e.deflated;
        }
      }
    }
    auto deflated = std::make_shared<const std::string>(Deflate(*message, window_bits, level));
    std::lock_guard lock(mu_);
    entries_.push_front(Entry{message.get(), message, window_bits, level, deflated});
    // Only recent broadcasts are worth keeping; a dead message's entry goes first.
    std::erase_if(entries_, [](const Entry& e) { return e.message.expired(); });
    while (entries_.size() > 32) entries_.pop_back();
    return deflated;
  }

 private:
  struct Entry {
    const std::string* raw;
    std::weak_ptr<const std::string> message;
    int bits, level;
    SharedBuffer deflated;
  };
  std::mutex mu_;
  std::list<Entry> entries_;  // newest first
};

}  // namespace

struct ChannelIo::Impl {
  static ElasticPool::Options HandlerPoolOptions() {
    ElasticPool::Options options;
    options.max_threads = 512;
    options.min_threads = 0;
    options.idle_timeout = std::chrono::seconds(60);
    options.guard.log_format = "[WebSocket] FATAL: panic in handler task: %v";
    options.guard.error_format = "panic in handler task: %v";
    return options;
  }

  // Declared before the context: the handlers it destroys may still reach
  // them.
  ElasticPool handlers{HandlerPoolOptions()};
  DeflateCache deflate;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> threads;
  std::mutex stop_mu;
};

ChannelIo::ChannelIo(unsigned threads) : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      InstallThreadSignalStack();
      // Each connection's coroutines catch their own failures; this is the
      // last net: an exception that escapes a handler (from a handshake or a
      // read of a client's bytes) is logged and the thread goes on serving
      // every other connection. Stop ends run() normally.
      for (;;) {
        try {
          impl->context.run();
          return;
        } catch (const std::exception& e) {
          logger::Logf("[WebSocket] exception escaped a channel I/O handler: {}", e.what());
        } catch (...) {
          logger::Write("[WebSocket] exception escaped a channel I/O handler");
        }
      }
    });
  }
}

ChannelIo::~ChannelIo() { Stop(); }

void ChannelIo::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  impl_->work.reset();
  impl_->context.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->handlers.Shutdown();
}

asio::io_context& ChannelIo::context() { return impl_->context; }
ElasticPool& ChannelIo::handler_pool() { return impl_->handlers; }

ChannelIo& ChannelIo::Current() {
  return ProcessInstance<ChannelIo>::Get([] { return new ChannelIo(); });
}

namespace {

// What the handshake agreed about compression.
struct Negotiated {
  bool enabled = false;
  int window_bits = 15;
};

Negotiated ParseNegotiation(std::string_view extensions) {
  Negotiated d;
  if (extensions.find("permessage-deflate") == std::string_view::npos) return d;
  d.enabled = true;
  constexpr std::string_view kBits = "server_max_window_bits=";
  if (auto at = extensions.find(kBits); at != std::string_view::npos) {
    int bits = 0;
    for (size_t i = at + kBits.size(); i < extensions.size() && std::isdigit(static_cast<unsigned char>(extensions[i]));
         ++i) {
      bits = bits * 10 + (extensions[i] - '0');
    }
    d.window_bits = bits;
  }
  // zlib cannot keep to a window below 9: such a connection gets plain frames.
  if (d.window_bits < 9 || d.window_bits > 15) d.enabled = false;
  return d;
}

// --- the socket under Beast ----------------------------------------------------

// The TCP socket as Beast's next layer. Until the connection is open it is
// the plain socket (the handshake answer goes straight out); then Beast's
// writes (pongs, close replies) are handed to the write task instead, and
// Beast's tear-down asks the write task to close once they are out.
class ChannelSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit ChannelSocket(tcp::socket socket) : socket_(std::move(socket)) {}
  ChannelSocket(ChannelSocket&&) = default;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  void Divert(std::function<void(std::string)> write, std::function<void()> teardown) {
    divert_write_ = std::move(write);
    divert_teardown_ = std::move(teardown);
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return asio::async_initiate<WriteToken, void(error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (!divert_write_) {
            socket_.async_write_some(b, std::move(handler));
            return;
          }
          std::string bytes(asio::buffer_size(b), '\0');
          asio::buffer_copy(asio::buffer(bytes), b);
          size_t n = bytes.size();
          divert_write_(std::move(bytes));
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          asio::post(ex, [h = std::move(handler), n]() mutable { h(error_code{}, n); });
        },
        token, buffers);
  }

  friend void teardown(beast::role_type, ChannelSocket& s, error_code& ec) {
    if (s.divert_teardown_) {
      s.divert_teardown_();
      return;
    }
    s.socket_.shutdown(tcp::socket::shutdown_both, ec);
    s.socket_.close(ec);
  }

  // Beast closes the socket this way when its own time-outs fire (none are set).
  friend void beast_close_socket(ChannelSocket& s) {
    error_code ignored;
    s.socket_.close(ignored);
  }

  template <class TeardownHandler>
  friend void async_teardown(beast::role_type role, ChannelSocket& s, TeardownHandler&& handler) {
    error_code ec;
    teardown(role, s, ec);
    auto ex = asio::get_associated_executor(handler, s.get_executor());
    asio::post(ex, [h = std::forward<TeardownHandler>(handler)]() mutable { h(error_code{}); });
  }

 private:
  tcp::socket socket_;
  std::function<void(std::string)> divert_write_;
  std::function<void()> divert_teardown_;
};

using Stream = ws::stream<ChannelSocket>;

// A server frame header (never masked) for a payload of `n` bytes.
struct FrameHeader {
  std::array<uint8_t, 10> bytes{};
  size_t size = 0;

  FrameHeader(uint8_t opcode, bool compressed, size_t n) {
    bytes[0] = static_cast<uint8_t>(0x80 | (compressed ? 0x40 : 0) | opcode);
    if (n < 126) {
      bytes[1] = static_cast<uint8_t>(n);
      size = 2;
    } else if (n < 65536) {
      bytes[1] = 126;
      bytes[2] = static_cast<uint8_t>(n >> 8);
      bytes[3] = static_cast<uint8_t>(n);
      size = 4;
    } else {
      bytes[1] = 127;
      for (int i = 0; i < 8; ++i) bytes[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (56 - 8 * i));
      size = 10;
    }
  }
};

constexpr uint8_t kText = 0x1;
const std::string kPingFrame("\x89\x00", 2);
const std::string kNormalClose("\x88\x02\x03\xe8", 4);  // close, status 1000, no reason

// What wakes the write task: a suspended Wait resumes at the next Notify.
// Strand-only. Cheaper than a timer's cancel: no timer queue, no reactor
// lock, and a Notify from a handler on the strand resumes the task in place.
class WriteSignal {
 public:
  template <typename Token>
  auto Wait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) { waiter_.emplace(std::move(handler)); }, token);
  }
  // Resumes the waiting task, if any, before returning.
  void Notify() {
    if (!waiter_) return;
    auto handler = std::move(*waiter_);
    waiter_.reset();
    std::move(handler)();
  }

 private:
  std::optional<asio::any_completion_handler<void()>> waiter_;
};

class WsConnection final : public Connection {
 public:
  WsConnection(Stream&& stream, ConnectionConfig config, const AcceptOptions& options, Negotiated deflate,
               DeflateCache& deflate_cache)
      : Connection(ConnectionID(), config),
        ws_(std::move(stream)),
        watchdog_(ws_.get_executor()),
        deflate_cache_(deflate_cache),
        read_buffer_keep_(options.read_buffer_keep),
        deflate_(deflate),
        compression_level_(options.compression_level),
        compression_min_bytes_(options.compression_min_bytes) {}

  // Starts the write task and the watchdog. Runs on the strand.
  void Start() {
    auto self = Self();
    auto now = SteadyClock::now();
    read_deadline_ = now + Config().pong_wait;
    next_ping_ = now + Config().ping_interval;
    ws_.read_message_max(static_cast<size_t>(Config().max_message_size));
    // The write task writes without waiting and waits for room only when
    // the socket is full; Asio's asynchronous operations work the same.
    error_code ignored;
    ws_.next_layer().socket().non_blocking(true, ignored);
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) read_deadline_ = SteadyClock::now() + Config().pong_wait;
    });
    ws_.next_layer().Divert(
        [this](std::string bytes) {
          if (close_sent_) return;  // nothing may follow our close frame
          control_.push_back(std::move(bytes));
          WakeLater();
        },
        [this] {
          teardown_requested_ = true;
          WakeLater();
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
    asio::post(ws_.get_executor(), [self = Self()] { self->wake_.Notify(); });
  }

  void OnCloseRequested() override {
    asio::post(ws_.get_executor(), [self = Self()] {
      self->close_requested_ = true;
      if (self->cleanup_done_) {
        self->FinishClose();
      } else {
        self->wake_.Notify();
      }
    });
  }

 private:
  std::shared_ptr<WsConnection> Self() { return std::static_pointer_cast<WsConnection>(shared_from_this()); }

  // Wakes the write task from a later handler: for callers deep inside
  // Beast's operations or the watchdog, which must not run the task inline.
  void WakeLater() {
    asio::post(ws_.get_executor(), [self = Self()] { self->wake_.Notify(); });
  }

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

  // A write is about to start: it must end by the write deadline.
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
    auto& socket = ws_.next_layer().socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    WakeLater();
    watchdog_.cancel();
  }

  // One write's frames: Beast's control frames first, a due ping, then
  // queued messages up to the per-write bounds. `buffers` point into the
  // other members' heap storage, so a moved batch stays valid.
  struct Batch {
    std::vector<std::string> control;
    std::vector<FrameHeader> headers;
    std::vector<SharedBuffer> payloads;
    std::vector<asio::const_buffer> buffers;
    size_t bytes = 0;

    // Empties it, keeping the room for the next write.
    void Clear() {
      control.clear();
      headers.clear();
      payloads.clear();
      buffers.clear();
      bytes = 0;
    }
  };

  // The batch of the write being made on this thread. A write that the
  // socket takes at once (nearly all) needs no room of the connection's own,
  // so idle connections hold no batch. Valid until the task's next co_await.
  [[gnu::noinline]] static Batch& ThreadBatch() {
    thread_local Batch batch;
    return batch;
  }

  // Writes what the socket takes now, without waiting; returns the bytes
  // written. `ec` is would_block when some are left, or the socket's error.
  size_t WriteNow(const std::vector<asio::const_buffer>& buffers, error_code& ec) {
    auto& socket = ws_.next_layer().socket();
    std::array<asio::const_buffer, 64> iov;
    size_t written = 0, index = 0, offset = 0;
    for (;;) {
      while (index < buffers.size() && buffers[index].size() == offset) {
        ++index;
        offset = 0;
      }
      if (index == buffers.size()) return written;
      size_t n = 0, offered = 0;
      for (size_t i = index; i < buffers.size() && n < iov.size(); ++i) {
        iov[n] = i == index ? buffers[i] + offset : buffers[i];
        offered += iov[n++].size();
      }
      size_t done = socket.write_some(std::span<const asio::const_buffer>(iov.data(), n), ec);
      if (ec) return written;
      written += done;
      for (size_t left = done; left > 0;) {
        size_t here = std::min(left, buffers[index].size() - offset);
        left -= here;
        offset += here;
        if (offset == buffers[index].size()) {
          ++index;
          offset = 0;
        }
      }
      if (done < offered) {  // the socket is full: waiting beats another try
        ec = asio::error::would_block;
        return written;
      }
    }
  }

  static void DropWritten(std::vector<asio::const_buffer>& buffers, size_t n) {
    size_t i = 0;
    while (i < buffers.size() && n >= buffers[i].size()) n -= buffers[i++].size();
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(i));
    if (n > 0) buffers.front() += n;
  }

  // With `data` false only Beast's control frames (the connection is closing).
  bool FillBatch(Batch& b, bool data) {
    b.Clear();
    while (!control_.empty()) {
      b.control.push_back(std::move(control_.front()));
      control_.pop_front();
    }
    for (const auto& c : b.control) b.buffers.emplace_back(asio::buffer(c));
    if (!data) return !b.buffers.empty();
    if (ping_due_) {
      ping_due_ = false;
      b.buffers.emplace_back(asio::buffer(kPingFrame));
    }
    b.headers.reserve(kMaxFramesPerWrite);
    while (b.headers.size() < kMaxFramesPerWrite && b.bytes < kMaxBytesPerWrite) {
      SharedBuffer next = PopQueued();
      if (!next) break;
      bool compress = deflate_.enabled && next->size() >= compression_min_bytes_;
      SharedBuffer payload =
          compress ? deflate_cache_.Get(next, deflate_.window_bits, compression_level_) : next;
      b.headers.emplace_back(kText, compress, payload->size());
      b.buffers.emplace_back(asio::buffer(b.headers.back().bytes.data(), b.headers.back().size));
      b.buffers.emplace_back(asio::buffer(*payload));
      b.bytes += payload->size();
      b.payloads.push_back(std::move(payload));
    }
    return !b.buffers.empty();
  }

  asio::awaitable<void> WriteTask(std::shared_ptr<WsConnection> self) {
    error_code ec;
    Batch waiting;  // a write the socket could not take at once, while it waits
    try {
      while (!socket_closed_) {
        // Once closing, queued messages are dropped; Beast's frames still go.
        bool closing = close_requested_;
        Batch& batch = ThreadBatch();
        if (FillBatch(batch, !closing)) {
          size_t written = WriteNow(batch.buffers, ec);
          if (ec == asio::error::would_block) {
            // The rest waits for room, within the write deadline.
            waiting = std::move(batch);
            batch.Clear();
            DropWritten(waiting.buffers, written);
            ec = {};
            BeginWrite();
            co_await asio::async_write(ws_.next_layer().socket(), waiting.buffers,
                                       asio::redirect_error(asio::use_awaitable, ec));
            EndWrite();
            waiting = Batch{};
          } else {
            batch.Clear();
          }
          if (ec) break;
          continue;
        }
        if (closing || teardown_requested_) break;  // (after a tear-down, Beast's close reply is out)
        co_await wake_.Wait(asio::use_awaitable);
      }
      // Clean-up: our close frame, unless the close came from the client or
      // the socket is gone; then a short wait (bounded by the write deadline)
      // for the client's reply, so that it sees a clean close.
      cleanup_started_ = true;
      if (!socket_closed_ && !aborted_ && !teardown_requested_) {
        close_sent_ = true;
        BeginWrite();
        co_await asio::async_write(ws_.next_layer().socket(), asio::buffer(kNormalClose),
                                   asio::redirect_error(asio::use_awaitable, ec));
        while (!ec && !socket_closed_ && !teardown_requested_) co_await wake_.Wait(asio::use_awaitable);
        EndWrite();
      }
    } catch (const std::exception& e) {
      logger::Logf("[WebSocket] write task of connection {} failed: {}", ID(), e.what());
    }
    if (teardown_requested_ && !socket_closed_) co_await GracefulEnd();
    CloseSocket();
    DropQueued();
    cleanup_done_ = true;
    if (close_requested_) FinishClose();
  }

  // The end of a close handshake, as the server side does it: our FIN, then
  // whatever the client still sends is read and dropped until its FIN (or the
  // write deadline), so that closing never resets the connection under the
  // client's last frames.
  asio::awaitable<void> GracefulEnd() {
    error_code ec;
    auto& socket = ws_.next_layer().socket();
    socket.shutdown(tcp::socket::shutdown_send, ec);
    BeginWrite();
    std::array<char, 4096> sink;
    while (!ec && !socket_closed_) {
      co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
    EndWrite();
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
        WakeLater();
      }
      auto next = std::min(read_deadline_, cleanup_started_ ? kNever : next_ping_);
      if (writing_) next = std::min(next, write_deadline_);
      watchdog_.expires_at(next);
      co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Stream ws_;
  WriteSignal wake_;             // the write task waits on it
  asio::steady_timer watchdog_;  // fires at the earliest deadline
  beast::flat_buffer read_buffer_;
  DeflateCache& deflate_cache_;
  const size_t read_buffer_keep_;
  const Negotiated deflate_;
  const int compression_level_;
  const size_t compression_min_bytes_;

  // Strand-only state.
  std::deque<std::string> control_;  // frames Beast wrote while reading
  SteadyClock::time_point read_deadline_{};
  SteadyClock::time_point write_deadline_{};
  SteadyClock::time_point next_ping_{};
  bool writing_ = false;
  bool ping_due_ = false;
  bool close_requested_ = false;
  bool close_sent_ = false;
  bool teardown_requested_ = false;
  bool cleanup_started_ = false;
  bool cleanup_done_ = false;
  bool socket_closed_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
};

// The WebSocket handshake of one upgraded request, bounded by a timer.
struct Handshake : std::enable_shared_from_this<Handshake> {
  Handshake(tcp::socket&& socket, http::UpgradedConnection&& upgraded, ConnectionConfig config,
            AcceptOptions options, OpenCallback on_open, DeflateCache& deflate_cache)
      : deflate_cache(deflate_cache),
        ws(ChannelSocket(std::move(socket))),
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
      ws.set_option(pmd);
    }
    ws.set_option(ws::stream_base::decorator([this](ws::response_type& res) {
      // The answer as sent tells what compression was agreed.
      if (auto it = res.find(beast::http::field::sec_websocket_extensions); it != res.end()) {
        deflate = ParseNegotiation(std::string_view(it->value().data(), it->value().size()));
      }
    }));

    timer.expires_after(options.handshake_timeout);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->done) return;
      self->done = true;
      error_code ignored;
      self->ws.next_layer().socket().close(ignored);
    });
    ws.async_accept(request, [self = shared_from_this()](error_code ec) {
      if (self->done) return;  // timed out
      self->done = true;
      self->timer.cancel();
      if (ec) {
        logger::Logf("[WebSocket] handshake failed: {}", ec.message());
        error_code ignored;
        self->ws.next_layer().socket().close(ignored);
        return;
      }
      auto conn = std::make_shared<WsConnection>(std::move(self->ws), self->config, self->options, self->deflate,
                                                 self->deflate_cache);
      conn->Start();
      self->on_open(std::move(conn));
    });
  }

  DeflateCache& deflate_cache;
  Stream ws;
  asio::steady_timer timer;
  beast::http::request<beast::http::string_body> request;
  ConnectionConfig config;
  AcceptOptions options;
  OpenCallback on_open;
  Negotiated deflate;
  bool done = false;
};

}  // namespace

void AcceptWebSocket(http::UpgradedConnection&& upgraded, ConnectionConfig config, AcceptOptions options,
                     OpenCallback on_open) {
  // The connection gets a strand of its own on the channel's I/O context, so
  // its reads, writes and timers never run at the same time.
  ChannelIo& io = ChannelIo::Current();
  auto strand = asio::make_strand(io.context());
  error_code ec;
  tcp::socket socket = http::MoveSocket(upgraded, strand, ec);
  if (ec) {
    logger::Logf("[WebSocket] cannot take over the upgraded socket: {}", ec.message());
    return;
  }
  if (upgraded.buffer.size() > 0) {
    // A client sends no frame before the handshake answer; bytes past the
    // request cannot be frames and are dropped.
    logger::Logf("[WebSocket] dropping {} bytes read past the upgrade request", upgraded.buffer.size());
  }
  auto handshake = std::make_shared<Handshake>(std::move(socket), std::move(upgraded), config, options,
                                               std::move(on_open), io.impl().deflate);
  asio::dispatch(handshake->ws.get_executor(), [handshake] { handshake->Start(); });
}

}  // namespace halcyra::websocket::core
