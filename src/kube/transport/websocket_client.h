// WebSocketClient: one client WebSocket to a Kubernetes API server, plain or
// over TLS, for the exec/attach and port-forward sessions. It dials the host
// directly or through the cluster's proxy (HTTP CONNECT or SOCKS5), checks
// the server certificate against the cluster's CA (or not, when insecure),
// sends SNI for tls-server-name, presents the client certificate, and offers
// subprotocols in one Sec-WebSocket-Protocol header.
//
// Every operation completes on the client's strand (executor()); callers run
// their own code on it too (Post), so a session is single-threaded. REQUIRES:
// every method but Post and executor is called on the strand; at most one
// Read and one Write are outstanding at a time (a Close may run beside them).
// Messages are binary.
//
// DialCluster opens a client as the identity of a ClusterTransport: its
// credentials are fetched off the I/O threads, and a 401 to credentials of a
// provider (an exec plug-in) is retried once with renewed ones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/context.h"
#include "common/error.h"
#include "kube/apimachinery/errors.h"
#include "kube/transport/transport.h"

namespace boost::asio {
class io_context;
}

namespace halcyra::kube {

struct WebSocketTarget {
  std::string url;  // "https://host:port[/prefix]/path?query"
  std::vector<std::string> subprotocols;
  HttpHeaders headers;       // sent with the upgrade request
  ConnectionSettings conn;   // TLS material, server name, proxy
  std::chrono::milliseconds timeout{30000};  // connect, TLS and upgrade together
};

class WebSocketClient {
 public:
  using Done = std::function<void(const Status&)>;
  using ReadDone = std::function<void(const Status&, std::string_view message)>;

  // A client on a strand of its own on `io`.
  static std::shared_ptr<WebSocketClient> New(boost::asio::io_context& io);
  virtual ~WebSocketClient() = default;

  virtual boost::asio::any_io_executor executor() const = 0;
  // Runs `fn` on the strand. Thread-safe.
  virtual void Post(std::function<void()> fn) = 0;

  // Dials, upgrades and completes with ok once the socket is open. A
  // refused upgrade fails with "websocket: bad handshake" and leaves the
  // answer in handshake_response(). May be called again after a failure.
  virtual void Connect(WebSocketTarget target, Done done) = 0;
  // The server's answer to the upgrade (status 0 when none came).
  virtual const HttpResponse& handshake_response() const = 0;
  // The subprotocol the server chose (empty when it chose none).
  virtual const std::string& subprotocol() const = 0;

  // The next whole message; `message` stays valid until the next Read. Fails
  // with ErrorKind::kClosed ("websocket: close 1000 (normal)") after the
  // closing handshake, and with Go's network texts when the connection broke.
  virtual void Read(ReadDone done) = 0;
  // Sends one binary message. REQUIRES: `message` stays valid until `done`.
  virtual void Write(std::string_view message, Done done) = 0;
  // Starts the closing handshake (status 1000) and completes once the
  // server answered it and the connection is down (or after the dial
  // time-out, when the connection is dropped). An outstanding Read ends with
  // ErrorKind::kCanceled; messages still arriving are discarded.
  virtual void Close(Done done) = 0;
  // Closes the connection at once; outstanding operations fail. Idempotent.
  virtual void Abort() = 0;
};

struct ClusterDial {
  std::string path_and_query;  // "/api/v1/namespaces/NS/pods/NAME/exec?..."
  std::vector<std::string> subprotocols;
  RequestTarget what;  // for the texts of error answers ("pods", name)
};

// Opens `ws` to the cluster of `transport` with its credentials. The
// credentials are obtained on ElasticPool::Shared() (a plug-in may run);
// `ctx` bounds that wait. A refused upgrade becomes the Kubernetes error of
// its answer (errors.h); a 403 with an empty body reads as a refused
// protocol, not as missing rights. `done` runs on ws's strand.
void DialCluster(const std::shared_ptr<ClusterTransport>& transport, const std::shared_ptr<WebSocketClient>& ws,
                 ClusterDial dial, const Context& ctx, WebSocketClient::Done done);

// The Error of a refused upgrade answer.
Error UpgradeError(const HttpResponse& answer, const RequestTarget& what);

}  // namespace halcyra::kube
