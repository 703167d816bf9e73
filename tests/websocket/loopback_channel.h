// Real sockets for the channel tests: a stand-in for the HTTP engine that
// accepts on 127.0.0.1, reads the upgrade request and hands the connection
// over exactly as the engine does, and a WebSocket client built on Beast.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/error.h"
#include "http/upgrade.h"
#include "websocket/transport/server.h"

namespace halcyra::websocket::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Accepts HTTP connections on a loopback port; a request that passes the
// channel's handshake checks goes to `accept` with its socket, the bytes
// read past it and the request; a refused one gets the status line.
class LoopbackEngine {
 public:
  using Accept = std::function<void(http::UpgradedConnection&&)>;

  explicit LoopbackEngine(Accept accept, int threads = 2) : accept_(std::move(accept)), acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, AcceptLoop(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~LoopbackEngine() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }
  asio::io_context& io_context() { return ioc_; }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc_, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    beast::error_code ec;
    co_await beast::http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto refusal = transport::CheckHandshake(std::string(req.method_string()), headers)) {
      beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(refusal->status), 11};
      res.set("Sec-Websocket-Version", "13");
      res.body() = "refused\n";
      res.prepare_payload();
      co_await beast::http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    accept_(http::UpgradedConnection{std::move(socket), std::move(buffer), std::move(req)});
  }

  Accept accept_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

struct TestClientOptions {
  std::optional<std::string> origin;  // sent when set
  bool deflate = false;               // offer per-message compression
  std::string target = "/api/v1/ws";

  static TestClientOptions Origin(std::optional<std::string> origin) {
    TestClientOptions o;
    o.origin = std::move(origin);
    return o;
  }
  static TestClientOptions Deflate() {
    TestClientOptions o;
    o.deflate = true;
    return o;
  }
  static TestClientOptions Target(std::string target) {
    TestClientOptions o;
    o.target = std::move(target);
    return o;
  }
};

// A WebSocket client; every call runs one operation to its end or time-out.
class TestClient {
 public:
  using Options = TestClientOptions;

  explicit TestClient(int port, Options options = {}) : port_(port), options_(std::move(options)), ws_(ioc_) {
    ws_.read_message_max(64u << 20);
  }

  // The handshake; the HTTP status of the answer (101 when upgraded).
  int Connect(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    beast::error_code ec;
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(timeout);
    tcp_layer.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                            [&](beast::error_code e) { ec = e; });
    Run();
    if (ec) return 0;
    if (options_.deflate) {
      bws::permessage_deflate pmd;
      pmd.client_enable = true;
      ws_.set_option(pmd);
    }
    auto origin = options_.origin;
    ws_.set_option(bws::stream_base::decorator([origin](bws::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    tcp_layer.expires_after(timeout);
    ws_.async_handshake(response_, fmt::format("localhost:{}", port_), options_.target,
                        [&](beast::error_code e) { ec = e; });
    Run();
    tcp_layer.expires_never();
    return static_cast<int>(response_.result_int());
  }
  const bws::response_type& response() const { return response_; }

  Status Write(const std::string& text, bool binary = false,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    beast::error_code ec;
    ws_.binary(binary);
    beast::get_lowest_layer(ws_).expires_after(timeout);
    ws_.async_write(asio::buffer(text), [&](beast::error_code e, size_t) { ec = e; });
    Run();
    beast::get_lowest_layer(ws_).expires_never();
    if (ec) return Fail(ec.message());
    return {};
  }

  // The next message; fails with the read error (closed, timed out, ...).
  Result<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(timeout);
    ws_.async_read(buffer, [&](beast::error_code e, size_t) { ec = e; });
    Run();
    beast::get_lowest_layer(ws_).expires_never();
    last_error_ = ec;
    if (ec) return Fail(ec.message());
    return beast::buffers_to_string(buffer.data());
  }

  // The next message whose "type" is not "heartbeat".
  Result<std::string> ReadNonHeartbeat(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("timed out");
      auto m = Read(left);
      if (!m || m->find(R"("type":"heartbeat")") == std::string::npos) return m;
    }
  }

  Status Ping() {
    beast::error_code ec;
    ws_.async_ping({}, [&](beast::error_code e) { ec = e; });
    Run();
    if (ec) return Fail(ec.message());
    return {};
  }

  Status Close(bws::close_code code) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    ws_.async_close(code, [&](beast::error_code e) { ec = e; });
    Run();
    if (ec) return Fail(ec.message());
    return {};
  }

  // Drops the TCP connection without a close frame.
  void Drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The status of the server's close frame, after a read failed with "closed".
  int CloseCode() const { return static_cast<int>(ws_.reason().code); }
  const beast::error_code& last_error() const { return last_error_; }
  bool deflate_negotiated() const {
    auto it = response_.find(beast::http::field::sec_websocket_extensions);
    return it != response_.end() && it->value().find("permessage-deflate") != beast::string_view::npos;
  }

 private:
  void Run() {
    ioc_.restart();
    ioc_.run();
  }

  int port_;
  Options options_;
  asio::io_context ioc_;
  bws::stream<beast::tcp_stream> ws_;
  bws::response_type response_;
  beast::error_code last_error_;
};

}  // namespace halcyra::websocket::testing
