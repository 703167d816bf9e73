// TlsFrontend: terminates TLS for the fake API server. It accepts on a
// listening socket, completes the handshake (asking for, but not requiring,
// a client certificate signed by the CA), and hands the server a plain
// socket-pair end per connection together with the client's identity, then
// relays bytes both ways on its own I/O thread.
//
// Thread-safe. Stop() ends the I/O thread and every relay.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "certs.h"
#include "common/error.h"
#include "net.h"

namespace halcyra::fake {

class TlsFrontend {
 public:
  // Called on the frontend's thread for each connection that finished its
  // handshake: `fd` is the server's end (the callee owns it); setting
  // `*reset` before closing `fd` makes the relay end the TCP connection with
  // a reset.
  using OnConnection = std::function<void(int fd, Identity identity, std::shared_ptr<std::atomic<bool>> reset)>;

  static Result<std::unique_ptr<TlsFrontend>> Start(const TlsMaterial& material, int listen_fd, OnConnection cb);
  virtual ~TlsFrontend() = default;
  // Starts accepting on another listening socket (after a pause), or stops
  // accepting with -1. Takes ownership of `listen_fd`.
  virtual void SetListener(int listen_fd) = 0;
  virtual void Stop() = 0;
};

}  // namespace halcyra::fake
