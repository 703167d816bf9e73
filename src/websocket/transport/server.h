// Server: the upgrade front of the application channel. It turns an HTTP
// request on /api/v1/ws into a registered Connection: the handshake checks
// and the origin rule on the request, the WebSocket handshake on the socket
// the HTTP engine hands over, then registration with the hub.
//
// Thread-safe; it holds no state beyond its settings.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "websocket/core/connection.h"
#include "websocket/core/hub.h"

namespace halcyra::http {
class RequestContext;
struct UpgradedConnection;
}  // namespace halcyra::http

namespace halcyra::websocket::transport {

struct ServerConfig {
  // Handshake time-out, per-message compression offered, buffer tuning.
  core::AcceptOptions accept;
  core::Duration write_timeout = std::chrono::seconds(10);
};

ServerConfig DefaultServerConfig();

// Values copied into each new connection's metadata.
using Metadata = std::map<std::string, boost::json::value>;

// Why an upgrade request is refused: the HTTP status and the log text.
struct HandshakeRefusal {
  int status = 400;
  std::string reason;
};

// The checks of a WebSocket upgrade request, in order: "upgrade" among the
// Connection tokens, "websocket" among the Upgrade tokens (400 each), method
// GET (405), version 13 (426), the origin rule (403), a Sec-WebSocket-Key of
// 16 base64-encoded bytes (400). Header names are matched case-insensitively.
std::optional<HandshakeRefusal> CheckHandshake(std::string_view method,
                                               const std::vector<std::pair<std::string, std::string>>& headers);

// CheckHandshake on a request and, when it refuses, the answer the channel
// gives as plain HTTP (status text and a newline, "Sec-Websocket-Version:
// 13"), written to `rc`. Returns the refusal, or none when the upgrade may
// go ahead. For every WebSocket route of the process.
std::optional<HandshakeRefusal> RefuseHandshake(http::RequestContext& rc);

// The origin rule: accepted are an empty origin, "http://localhost:"
// followed by anything (a loopback-name origin with an explicit port) and,
// only while a session secret is configured, "file://" and "null"
// (localsecurity::FileOriginsAllowed). Everything else is refused.
bool CheckOrigin(std::string_view origin);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> NewServer(std::shared_ptr<core::Hub> hub, ServerConfig config);

  // ServeHTTPWithMetadata with no metadata.
  void ServeHTTP(http::RequestContext& rc) { ServeHTTPWithMetadata(rc, {}); }
  // A refused request is answered here as plain HTTP (status text and a
  // newline, "Sec-Websocket-Version: 13"); otherwise the request is handed
  // over for the upgrade (RequestContext::Upgrade) and, once the engine
  // gives up the socket, accepted with Accept.
  void ServeHTTPWithMetadata(http::RequestContext& rc, Metadata metadata);

  // The WebSocket handshake on a handed-over connection, then the new
  // connection gets the metadata and is registered; when the hub refuses it
  // (connection limit) the socket is closed at once, with no close frame.
  // Non-blocking; runs on an I/O thread.
  void Accept(http::UpgradedConnection&& upgraded, Metadata metadata);

  // The settings of every new connection, derived from the hub's.
  const core::ConnectionConfig& ConnConfig() const { return conn_config_; }

 private:
  Server(std::shared_ptr<core::Hub> hub, ServerConfig config);

  const std::shared_ptr<core::Hub> hub_;
  const ServerConfig config_;
  const core::ConnectionConfig conn_config_;
};

}  // namespace halcyra::websocket::transport
