// The upgrade path of the channel's front: answering a refused request, and
// handing an accepted one to the WebSocket handshake once the HTTP engine
// gives up its socket. Includes the engine's hand-over type (Asio, Beast).
#include "http/request_context.h"
#include "http/upgrade.h"
#include "logger/logger.h"
#include "websocket/transport/server.h"

namespace halcyra::websocket::transport {

namespace {

// Covers the statuses CheckHandshake can return; another value would be answered with the text for
// 500.
std::string_view StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    default: return "Internal Server Error";
  }
}

}  // namespace

std::optional<HandshakeRefusal> RefuseHandshake(http::RequestContext& rc) {
  auto refusal = CheckHandshake(rc.method(), rc.headers());
  if (!refusal) return std::nullopt;
  // Sent with each refusal, whatever its cause, so a 403 carries the version header as well as a
  // 426.
  rc.SetHeader("Sec-Websocket-Version", "13");
  rc.SetHeader("X-Content-Type-Options", "nosniff");
  // The client sees just the status text, for example "Forbidden" and a newline. The detailed
  // reason goes back to the caller, which can log it.
  rc.Data(refusal->status, "text/plain; charset=utf-8", fmt::format("{}\n", StatusText(refusal->status)));
  return refusal;
}

void Server::ServeHTTPWithMetadata(http::RequestContext& rc, Metadata metadata) {
  if (auto refusal = RefuseHandshake(rc)) {
    logger::Logf("[WebSocket] upgrade refused: {}", refusal->reason);
    return;
  }
  // The callback holds a shared pointer to this server, so the server outlives the wait for the
  // socket. It moves the metadata out, so it is good for one call.
  rc.Upgrade([self = shared_from_this(), metadata = std::move(metadata)](http::UpgradedConnection&& up) mutable {
    self->Accept(std::move(up), std::move(metadata));
  });
}

void Server::Accept(http::UpgradedConnection&& upgraded, Metadata metadata) {
  core::AcceptWebSocket(std::move(upgraded), conn_config_, config_.accept,
                        [hub = hub_, metadata = std::move(metadata)](core::ConnectionPtr connection) {
                          // Metadata is set before registration, so it is in place by the time the
                          // hub knows the connection.
                          for (const auto& [key, value] : metadata) connection->SetMetadata(key, value);
                          if (auto st = hub->RegisterConnection(connection); !st) {
                            logger::Logf("[WebSocket] connection refused: {}", st.error());
                            connection->Abort();
                          }
                        });
}

}  // namespace halcyra::websocket::transport
