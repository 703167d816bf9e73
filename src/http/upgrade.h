// Hand-over of an HTTP connection to a protocol upgrade (WebSocket).
//
// Only translation units that speak WebSocket include this header: it pulls
// in Asio and Beast types. A route handler calls RequestContext::Upgrade with
// an UpgradeHandler; once the middleware chain has finished without writing a
// reply, the engine stops reading HTTP on that connection and calls the
// handler on an I/O thread with the socket, the bytes it had already read
// past the request, and the request itself. From then on the handler owns the
// connection; the engine's shutdown does not wait for it.
#pragma once

#include <unistd.h>

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace halcyra::http {

struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

using UpgradeHandler = std::function<void(UpgradedConnection&&)>;

// Moves the handed-over socket to `executor` (another I/O context or a
// strand), keeping the connection. On failure the connection is closed and
// the error returned.
template <typename Executor>
boost::asio::ip::tcp::socket MoveSocket(UpgradedConnection& upgraded, const Executor& executor,
                                        boost::system::error_code& ec) {
  auto protocol = upgraded.socket.local_endpoint(ec).protocol();
  if (ec) protocol = boost::asio::ip::tcp::v4();
  boost::asio::ip::tcp::socket socket(executor);
  auto native = upgraded.socket.release(ec);
  if (ec) return socket;
  socket.assign(protocol, native, ec);
  if (ec) ::close(native);
  return socket;
}

}  // namespace halcyra::http
