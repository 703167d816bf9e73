// Server: serves an Engine over HTTP/1.1 on one TCP listener.
//
// A small pool of I/O threads runs every connection (Asio coroutines). Routes
// marked non-blocking run on the I/O thread; every other request runs on a
// handler thread of an elastic pool, since handlers may block on SQLite or
// the network and streams run for minutes. Keep-alive; the only time-out is
// the header time-out: a request's header must arrive within it, counted
// from when the connection starts waiting for it (after the accept, or after
// the previous reply), so a slow or idle connection cannot hold a descriptor
// for ever. Bodies, replies, streams and upgraded connections are never
// timed. A header block over 1 MiB or a single header field of 64 KiB or
// more is answered 431, a malformed request 400, a body over body_limit 413,
// and the connection is closed; nothing a client sends ends more than its
// own connection. A request's Context ends when its client goes away or when a
// shutdown runs out of time. Thread-safe; Shutdown may be called from any
// thread while Serve runs.
#pragma once

#include <chrono>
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
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  };

  // The defaults, with the header time-out taken from
  // HALCYRA_HEADER_TIMEOUT_MS when it holds a positive number of milliseconds.
  static Options OptionsFromEnvironment();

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
