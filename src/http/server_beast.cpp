#include "http/server.h"

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/core/read_size.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include "runtime/crash_guard.h"
#include "runtime/worker_pool.h"
#include "http/upgrade.h"

namespace halcyra::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 1u << 20;

std::string ReasonPhrase(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(r.data(), r.size());
}

// Go's text for a socket error of a listener.
std::string ListenErrorText(const std::string& address, std::string_view op, const boost::system::error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return fmt::format("listen tcp {}: {}: {}", address, op, msg);
}

struct SessionState {
  beast::tcp_stream* stream = nullptr;
  bool idle = true;
};

}  // namespace

struct Server::Impl {
  Impl(const Engine& e, Options o)
      : engine(e),
        options(o),
        work(asio::make_work_guard(ioc)),
        acceptor(ioc),
        handlers(ElasticPool::Options{.max_threads = o.max_handler_threads,
                                      .min_threads = 0,
                                      .idle_timeout = std::chrono::seconds(60),
                                      .guard = {"[PANIC] HTTP handler: %v", "panic in HTTP handler: %v"}}) {}

  const Engine& engine;
  Options options;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  tcp::endpoint bound;
  std::vector<std::thread> io_threads;
  ElasticPool handlers;
  Context serve_ctx = Context::WithCancel(Context::Background());

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  std::optional<Error> accept_error;
  std::set<SessionState*> sessions;

  void StartThreads() {
    std::lock_guard lock(mu);
    if (!io_threads.empty()) return;
    size_t n = std::max<size_t>(1, options.io_threads);
    for (size_t i = 0; i < n; ++i) {
      io_threads.emplace_back([this] {
        InstallThreadSignalStack();
        RunIo();
      });
    }
  }

  // Runs the I/O context until it stops. An exception that escapes a
  // handler (every session catches its own; this is the last net) is
  // reported and the thread goes on serving the other connections.
  void RunIo() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        ReportEscaped("an I/O handler", e.what());
      } catch (...) {
        ReportEscaped("an I/O handler", "unknown exception");
      }
    }
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        std::lock_guard lock(mu);
        if (shutting_down) co_return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted) {
          // Temporary, as Go's server treats it: wait a little and go on.
          asio::steady_timer t(ioc, std::chrono::milliseconds(50));
          mu.unlock();
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          mu.lock();
          continue;
        }
        accept_error = Error(fmt::format("accept tcp {}: {}", address(), ec.message()));
        cv.notify_all();
        co_return;
      }
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Session(this, std::move(sock)), asio::detached);
    }
  }

  std::string address() const {
    if (bound.address().is_v6()) return fmt::format("[{}]:{}", bound.address().to_string(), bound.port());
    return fmt::format("{}:{}", bound.address().to_string(), bound.port());
  }

  // Runs `fn` on a handler thread and resumes the coroutine when it is done.
  // Returns false (without running fn) when no handler thread is free.
  template <typename Fn>
  asio::awaitable<bool> Offload(Fn fn) {
    bool submitted = false;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto ex = asio::get_associated_executor(*h, ioc.get_executor());
          submitted = handlers.TrySubmit([fn, h, ex]() mutable {
            fn();
            asio::post(ex, [h]() mutable { (*h)(); });
          });
          if (!submitted) asio::post(ex, [h]() mutable { (*h)(); });
        },
        asio::use_awaitable);
    co_return submitted;
  }

  // The sink of a streamed reply: writes from a handler thread onto the
  // connection's strand and waits for each write.
  class StreamSink : public ResponseSink {
   public:
    StreamSink(beast::tcp_stream& stream, Context ctx) : stream_(stream), ctx_(std::move(ctx)) {}

    Status BeginStream(int status, const std::vector<std::pair<std::string, std::string>>& headers) override {
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
      for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
      head += "Transfer-Encoding: chunked\r\n\r\n";
      begun_ = true;
      return WriteRaw(std::move(head));
    }

    Status WriteChunk(std::string_view data) override {
      if (data.empty()) return {};
      std::string frame = fmt::format("{:x}\r\n", data.size());
      frame.append(data);
      frame += "\r\n";
      return WriteRaw(std::move(frame));
    }

    bool begun() const { return begun_; }
    bool failed() const { return failed_; }

   private:
    Status WriteRaw(std::string bytes) {
      if (failed_) return Fail("write: broken pipe");
      auto buf = std::make_shared<std::string>(std::move(bytes));
      auto done = std::make_shared<std::promise<boost::system::error_code>>();
      auto fut = done->get_future();
      auto& stream = stream_;
      asio::post(stream.get_executor(), [&stream, buf, done] {
        asio::async_write(stream, asio::buffer(*buf),
                          [buf, done](boost::system::error_code ec, size_t) { done->set_value(ec); });
      });
      while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (ctx_.Done()) {
          failed_ = true;
          asio::post(stream.get_executor(), [&stream] {
            boost::system::error_code ignored;
            stream.socket().close(ignored);
          });
          return Fail(ctx_.Err()->message(), ctx_.Err()->kind());
        }
      }
      auto ec = fut.get();
      if (ec) {
        failed_ = true;
        return Fail(fmt::format("write: {}", ec.message()));
      }
      return {};
    }

    beast::tcp_stream& stream_;
    Context ctx_;
    bool begun_ = false;
    bool failed_ = false;
  };

  // Watches the idle socket while a handler runs: a peer that closes it
  // cancels the request's context.
  struct PeerWatch {
    bool active = true;
  };

  static void WatchPeer(beast::tcp_stream& stream, std::shared_ptr<PeerWatch> watch, Context request_ctx) {
    stream.socket().async_wait(tcp::socket::wait_read, [&stream, watch, request_ctx](boost::system::error_code ec) {
      if (!watch->active || ec == asio::error::operation_aborted) return;
      if (ec) {
        request_ctx.Cancel();
        return;
      }
      char byte;
      ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        request_ctx.Cancel();
        return;
      }
      if (n < 0) {
        WatchPeer(stream, watch, request_ctx);
      }
      // n > 0: the next pipelined request is waiting; stop watching.
    });
  }

  void SetIdle(SessionState& st, bool idle) {
    std::lock_guard lock(mu);
    st.idle = idle;
  }

  // `self` outlives every session: the server's destructor stops the I/O
  // threads before the Impl (and the frames its io_context holds) go away.
  static asio::awaitable<void> Session(Impl* self, tcp::socket socket) {
    std::string remote;
    {
      boost::system::error_code ec;
      auto ep = socket.remote_endpoint(ec);
      if (!ec) {
        remote = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                      : fmt::format("{}:{}", ep.address().to_string(), ep.port());
      }
    }
    beast::tcp_stream stream(std::move(socket));
    SessionState state;
    state.stream = &stream;
    {
      std::lock_guard lock(self->mu);
      if (self->shutting_down) co_return;
      self->sessions.insert(&state);
    }
    bool handed_over = false;
    beast::flat_buffer buffer;

    // Nothing a client sends may end more than its own connection: whatever
    // escapes from parsing or serving ends the loop here.
    try {
      for (;;) {
        {
          std::lock_guard lock(self->mu);
          state.idle = true;
          if (self->shutting_down) break;
        }
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(self->options.body_limit);
        // The header must be complete within the header time-out, counted from
        // the moment the connection waits for it (so an idle keep-alive
        // connection ends too); the body and the reply are not timed.
        stream.expires_after(self->options.header_timeout);
        auto ec = co_await Feed(stream, buffer, parser, /*whole=*/false);
        stream.expires_never();
        if (ec) {
          co_await AnswerReadError(stream, ec);
          break;
        }
        self->SetIdle(state, false);
        if (parser.get()[bhttp::field::expect] == "100-continue") {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
          auto [wec, wn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
          if (wec) break;
        }
        if (!parser.is_done()) {
          auto bec = co_await Feed(stream, buffer, parser, /*whole=*/true);
          if (bec) {
            co_await AnswerReadError(stream, bec);
            break;
          }
        }
        auto req = parser.release();

        std::vector<std::pair<std::string, std::string>> headers;
        headers.reserve(16);
        for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        RequestContext rc(std::string(req.method_string()), std::string(req.target()), std::move(headers),
                          std::move(req.body()), remote, self->serve_ctx);
        // Routes that never block run here on the I/O thread and share the
        // server's context; the others get a context of their own, cancelled
        // when the client goes away.
        bool inline_ok = self->engine.Route(rc);
        Context request_ctx = inline_ok ? self->serve_ctx : Context::WithCancel(self->serve_ctx);
        rc.SetContext(request_ctx);
        StreamSink sink(stream, request_ctx);
        rc.SetSink(&sink);
        if (inline_ok) {
          rc.Next();
        } else {
          auto watch = std::make_shared<PeerWatch>();
          WatchPeer(stream, watch, request_ctx);
          bool ran = co_await self->Offload([&rc] { rc.Next(); });
          watch->active = false;
          boost::system::error_code ignored;
          stream.socket().cancel(ignored);
          if (!ran) {
            co_await WriteSimple(stream, 503, "503 Service Unavailable");
            break;
          }
          request_ctx.Cancel();
        }

        if (rc.upgrade_handler() && !rc.written()) {
          UpgradedConnection up{stream.release_socket(), std::move(buffer), std::move(req)};
          handed_over = true;
          {
            std::lock_guard lock(self->mu);
            self->sessions.erase(&state);
          }
          self->cv.notify_all();
          rc.upgrade_handler()(std::move(up));
          co_return;
        }

        bool keep_alive = req.keep_alive();
        {
          std::lock_guard lock(self->mu);
          if (self->shutting_down) keep_alive = false;
        }
        if (sink.begun()) {
          if (sink.failed()) break;
          static const std::string kLastChunk = "0\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kLastChunk), asio::as_tuple(asio::use_awaitable));
          if (wec || !keep_alive) break;
          continue;
        }
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(rc.status()), req.version()};
        for (const auto& [k, v] : rc.response_headers()) res.insert(k, v);
        res.body() = rc.TakeResponseBody();
        res.keep_alive(keep_alive);
        res.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !keep_alive) break;
      }
    } catch (const std::exception& e) {
      ReportEscaped("connection from " + remote, e.what());
    } catch (...) {
      ReportEscaped("connection from " + remote, "unknown exception");
    }

    if (!handed_over) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.socket().close(ignored);
      {
        std::lock_guard lock(self->mu);
        self->sessions.erase(&state);
      }
      self->cv.notify_all();
    }
  }

  // Reads from the stream and feeds the parser until the header (or, with
  // `whole`, the whole request) is parsed. The parser runs here, in the
  // session's own coroutine, so that what it throws ends this connection
  // only: Beast's field store throws std::length_error for a name or value
  // of 64 KiB or more, reported as header_limit like a header block over
  // kHeaderLimit; anything else it throws counts as a malformed request.
  static asio::awaitable<boost::system::error_code> Feed(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                         bhttp::request_parser<bhttp::string_body>& parser,
                                                         bool whole) {
    auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
    for (;;) {
      if (buffer.size() > 0) {
        boost::system::error_code ec;
        size_t used = 0;
        try {
          used = parser.put(buffer.data(), ec);
        } catch (const std::length_error&) {
          co_return bhttp::error::header_limit;
        } catch (const std::exception&) {
          co_return bhttp::error::bad_value;
        }
        buffer.consume(used);
        if (ec && ec != bhttp::error::need_more) co_return ec;
        if (done()) co_return boost::system::error_code{};
        if (used > 0 && buffer.size() > 0) continue;
      }
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                     asio::as_tuple(asio::use_awaitable));
      buffer.commit(n);
      if (ec == asio::error::eof) {
        // As Beast's own read: an end before any byte is the end of the
        // stream; after some, the parser says whether the request is whole.
        if (!parser.got_some()) co_return boost::system::error_code(bhttp::error::end_of_stream);
        boost::system::error_code eof;
        parser.put_eof(eof);
        if (eof) co_return eof;
        if (done()) co_return eof;
        co_return boost::system::error_code(bhttp::error::partial_message);
      }
      if (ec) co_return ec;
    }
  }

  // The answer to a request that could not be read, before the connection
  // closes: 431 for a header (or chunk trailer) over the limits, 413 for a
  // body over the limit (announced or sent), nothing when the client went
  // away or the header time-out ran out, else 400.
  static asio::awaitable<void> AnswerReadError(beast::tcp_stream& stream, const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      co_await WriteSimple(stream, 431, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      co_await WriteSimple(stream, 413, "413 Request Entity Too Large");
    } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
               ec != beast::error::timeout && ec != asio::error::operation_aborted &&
               ec != asio::error::connection_reset && ec != asio::error::eof && ec != asio::error::bad_descriptor) {
      co_await WriteSimple(stream, 400, "400 Bad Request");
    } else {
      co_return;
    }
    co_await Linger(stream);
  }

  // After an error answer the client may still be sending the rest of its
  // request; closing with those bytes unread would reset the connection and
  // could destroy the answer before the client reads it. So: our FIN, then
  // whatever arrives is read and dropped until the client's FIN or a short,
  // fixed wait.
  static asio::awaitable<void> Linger(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::milliseconds(500));
    std::array<char, 16384> sink;
    while (!ec) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      ec = rec;
    }
    stream.expires_never();
  }

  static void ReportEscaped(std::string_view where, std::string_view what) {
    std::string report = fmt::format("[HTTP] {} ended by an exception: {}\n", where, what);
    std::fwrite(report.data(), 1, report.size(), stderr);
  }

  static asio::awaitable<void> WriteSimple(beast::tcp_stream& stream, int status, std::string body) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  }
};

Server::Options Server::OptionsFromEnvironment() {
  Options options;
  if (const char* v = std::getenv("HALCYRA_HEADER_TIMEOUT_MS")) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) options.header_timeout = std::chrono::milliseconds(ms);
  }
  return options;
}

Server::Server(const Engine& engine, Options options) : impl_(std::make_unique<Impl>(engine, options)) {}

Server::~Server() {
  impl_->serve_ctx.Cancel();
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->handlers.Shutdown();
}

Status Server::Listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("listen tcp {}: address {}: missing port in address", address, address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) {
        return Fail(fmt::format("listen tcp {}: lookup {}: no such host", address, host));
      }
      addr = results.begin()->endpoint().address();
    }
    ep = tcp::endpoint(addr, 0);
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    return Fail(fmt::format("listen tcp {}: address {}: invalid port", address, port));
  }
  ep.port(static_cast<unsigned short>(p));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return Fail(ListenErrorText(address, "socket", ec));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    Error e(ListenErrorText(address, "bind", ec));
    if (ec == asio::error::address_in_use) e.set_kind(ErrorKind::kAlreadyExists);
    return Fail(e);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ListenErrorText(address, "listen", ec));
  impl_->bound = acc.local_endpoint();
  return {};
}

int Server::port() const { return impl_->bound.port(); }
std::string Server::address() const { return impl_->address(); }
bool Server::loopback() const { return impl_->bound.address().is_loopback(); }

Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down) return Fail("http: Server closed", ErrorKind::kClosed);
  }
  asio::co_spawn(impl_->ioc, impl_->AcceptLoop(), asio::detached);
  impl_->StartThreads();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shutting_down || impl_->accept_error.has_value(); });
  if (impl_->accept_error && !impl_->shutting_down) return Fail(*impl_->accept_error);
  return Fail("http: Server closed", ErrorKind::kClosed);
}

Status Server::Shutdown(const Context& ctx) {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    impl->shutting_down = true;
  }
  impl->cv.notify_all();
  impl->StartThreads();  // a server that never served still needs its loop to close
  asio::post(impl->ioc, [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::lock_guard lock(impl->mu);
    for (SessionState* st : impl->sessions) {
      if (!st->idle) continue;
      auto* stream = st->stream;
      asio::post(stream->get_executor(), [impl, st] {
        std::lock_guard lock(impl->mu);
        if (impl->sessions.count(st) && st->idle) {
          boost::system::error_code ignored2;
          st->stream->socket().cancel(ignored2);
          st->stream->socket().close(ignored2);
        }
      });
    }
  });
  auto reg = ctx.OnDone([impl] {
    { std::lock_guard lock(impl->mu); }
    impl->cv.notify_all();
  });
  std::unique_lock lock(impl->mu);
  impl->cv.wait(lock, [&] { return impl->sessions.empty() || ctx.Done(); });
  if (!impl->sessions.empty()) {
    lock.unlock();
    impl->serve_ctx.Cancel();
    return Fail(ctx.Err().value_or(DeadlineError()));
  }
  return {};
}

boost::asio::io_context& Server::io_context() { return impl_->ioc; }

}  // namespace halcyra::http
