// PortForwarder: forwards a loopback TCP port to one port of a pod through
// the API server's portforward subresource, with the WebSocket protocol the
// kubelet serves (subprotocol v4.channel.k8s.io): every accepted local
// connection gets a WebSocket of its own, made with the cluster's identity,
// that carries the bytes on channel 0 and the server's errors on channel 1
// (each channel starts with a frame holding the port). Bytes are relayed
// both ways with back-pressure: a side is read only once what was read
// before has been written to the other.
//
// The protocol has no half-close: when the local side ends its writing the
// WebSocket is closed, so the pod's connection ends too and what the pod
// still sends is dropped; when the pod's side ends, the local connection is
// closed after what came before.
//
// Runs on the given io_context. Thread-safe; Stop may be called from any
// thread, also from a callback. Destroying the forwarder stops it; once the
// destructor has returned no callback runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "kube/transport/transport.h"

namespace boost::asio {
class io_context;
}

namespace halcyra::kube {

inline constexpr std::string_view kPortForwardProtocol = "v4.channel.k8s.io";

// "/api/v1/namespaces/NS/pods/POD/portforward?ports=PORT": where a
// port-forward WebSocket goes. Fails for an invalid namespace or pod name.
Result<std::string> PortForwardPathAndQuery(const std::string& ns, const std::string& pod, int port);

struct PortForwardOptions {
  std::string namespace_;
  std::string pod;
  int remote_port = 0;  // REQUIRES: 1..65535
  int local_port = 0;   // on 127.0.0.1; 0: a free port chosen by the system
};

class PortForwarder {
 public:
  struct Callbacks {
    // One forwarded connection failed; its local connection is closed and
    // the forwarder goes on. Texts: "an error occurred forwarding L -> R:
    // <server text>" for the error channel, "error creating stream for
    // port L -> R: <cause>" when the WebSocket could not be opened, "error
    // copying from remote stream to local connection: <cause>" when it broke.
    // Runs on an I/O thread; must not block.
    std::function<void(const Error& error)> on_error;
  };

  // Listens on 127.0.0.1:local_port (the listener is ready when this
  // returns) and accepts connections until Stop. Fails for invalid names or
  // ports, or with Go's text when the port cannot be bound ("listen tcp
  // 127.0.0.1:8080: bind: address already in use").
  static Result<std::unique_ptr<PortForwarder>> Start(boost::asio::io_context& io,
                                                      std::shared_ptr<ClusterTransport> transport,
                                                      PortForwardOptions options, Callbacks callbacks = {});
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  // The port the listener is bound to.
  int local_port() const;
  // Closes the listener and every relay (their local connections and
  // WebSockets) without waiting for them. Idempotent.
  void Stop();
  // Relays alive right now (accepted and not yet ended).
  size_t connections() const;

  struct Impl;
  explicit PortForwarder(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halcyra::kube
