// TestClient: a WebSocket client of the application channel built on Beast,
// for tests that talk to the channel over a real socket (the channel's own
// tests and the binary-level tests). Every call runs one operation to its end
// or time-out on the caller's thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/error.h"

namespace halcyra::testing {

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
    boost::beast::error_code ec;
    auto& tcp_layer = boost::beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(timeout);
    tcp_layer.async_connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_),
                            [&](boost::beast::error_code e) { ec = e; });
    Run();
    if (ec) return 0;
    if (options_.deflate) {
      boost::beast::websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      ws_.set_option(pmd);
    }
    auto origin = options_.origin;
    ws_.set_option(
        boost::beast::websocket::stream_base::decorator([origin](boost::beast::websocket::request_type& req) {
          if (origin) req.set(boost::beast::http::field::origin, *origin);
        }));
    tcp_layer.expires_after(timeout);
    ws_.async_handshake(response_, fmt::format("localhost:{}", port_), options_.target,
                        [&](boost::beast::error_code e) { ec = e; });
    Run();
    tcp_layer.expires_never();
    return static_cast<int>(response_.result_int());
  }
  const boost::beast::websocket::response_type& response() const { return response_; }

  Status Write(const std::string& text, bool binary = false,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    boost::beast::error_code ec;
    ws_.binary(binary);
    boost::beast::get_lowest_layer(ws_).expires_after(timeout);
    ws_.async_write(boost::asio::buffer(text), [&](boost::beast::error_code e, size_t) { ec = e; });
    Run();
    boost::beast::get_lowest_layer(ws_).expires_never();
    if (ec) return Fail(ec.message());
    return {};
  }

  // The next message; fails with the read error (closed, timed out, ...).
  Result<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    boost::beast::error_code ec;
    boost::beast::flat_buffer buffer;
    boost::beast::get_lowest_layer(ws_).expires_after(timeout);
    ws_.async_read(buffer, [&](boost::beast::error_code e, size_t) { ec = e; });
    Run();
    boost::beast::get_lowest_layer(ws_).expires_never();
    last_error_ = ec;
    if (ec) return Fail(ec.message());
    return boost::beast::buffers_to_string(buffer.data());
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
    boost::beast::error_code ec;
    ws_.async_ping({}, [&](boost::beast::error_code e) { ec = e; });
    Run();
    if (ec) return Fail(ec.message());
    return {};
  }

  Status Close(boost::beast::websocket::close_code code) {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    ws_.async_close(code, [&](boost::beast::error_code e) { ec = e; });
    Run();
    if (ec) return Fail(ec.message());
    return {};
  }

  // Drops the TCP connection without a close frame.
  void Drop() {
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The status of the server's close frame, after a read failed with "closed".
  int CloseCode() const { return static_cast<int>(ws_.reason().code); }
  const boost::beast::error_code& last_error() const { return last_error_; }
  bool deflate_negotiated() const {
    auto it = response_.find(boost::beast::http::field::sec_websocket_extensions);
    return it != response_.end() && it->value().find("permessage-deflate") != boost::beast::string_view::npos;
  }

 private:
  void Run() {
    ioc_.restart();
    ioc_.run();
  }

  int port_;
  Options options_;
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::websocket::response_type response_;
  boost::beast::error_code last_error_;
};

}  // namespace halcyra::testing
