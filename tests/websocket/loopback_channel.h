// Real sockets for the channel tests: a stand-in for the HTTP engine that
// accepts on 127.0.0.1, reads the upgrade request and hands the connection
// over exactly as the engine does; the WebSocket client built on Beast is
// shared test support.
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
#include "support/channel_client.h"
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

// The channel client is shared test support (support/channel_client.h).
using halcyra::testing::TestClient;
using halcyra::testing::TestClientOptions;

}  // namespace halcyra::websocket::testing
