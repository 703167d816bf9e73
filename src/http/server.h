// Server: serves an Engine over HTTP/1.1 on one TCP listener.
//
// A small pool of I/O threads runs every connection (Asio coroutines). Routes
// marked non-blocking run on the I/O thread; every other request runs on a
// handler thread of an elastic pool, since handlers may block on SQLite or
// the network and streams run for minutes. Keep-alive, no read/write/idle
// time-outs. A request's Context ends when its client goes away or when a
// shutdown runs out of time. Thread-safe; Shutdown may be called from any
// thread while Serve runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "http/engine.h"

namespace boost::asio {
class io_context;
}

namespace halcyra::http {

class Server {
 public:
  struct Options {
    size_t io_threads = 2;
    size_t max_handler_threads = 512;
    size_t body_limit = 64u << 20;  // bytes of one request body
  };

  explicit Server(const Engine& engine) : Server(engine, Options{}) {}
  Server(const Engine& engine, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (host may be a name, an IPv4 address or
  // a bracketed IPv6 address; port 0 picks a free one). Errors read like
  // Go's: "listen tcp 127.0.0.1:53727: bind: address already in use" (kind
  // kAlreadyExists for that case).
  Status Listen(const std::string& address);
  int port() const;
  // The bound address, "127.0.0.1:53727".
  std::string address() const;
  // Whether the bound address is a loopback address.
  bool loopback() const;

  // Accepts and serves until Shutdown begins; then returns the closed error
  // ("http: Server closed", kind kClosed). Another error means accepting
  // failed for good.
  Status Serve();

  // Stops accepting, closes idle connections, and waits for requests in
  // progress until they finish or `ctx` is done; in the latter case it
  // cancels their contexts and returns the context's error. Upgraded
  // connections are not waited for. Idempotent.
  Status Shutdown(const Context& ctx);

  // The I/O context, for code that owns upgraded connections.
  boost::asio::io_context& io_context();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::http
