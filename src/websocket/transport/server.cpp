/*
 * Decides from method and headers whether an HTTP request may become a WebSocket, and derives the
 * settings for connections that do. CheckHandshake works on the plain header list and returns the
 * first refusal it meets, or nothing. The settings are worked out once, at construction, from the
 * hub's configuration.
 */
#include "websocket/transport/server.h"

#include <algorithm>
#include <cctype>

#include "common/strings.h"
#include "localsecurity/middleware.h"
#include "logger/logger.h"

namespace halcyra::websocket::transport {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any value of header `name` holds `token` in its comma-separated list.
bool HeaderHasToken(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
                    std::string_view token) {
  for (const auto& [key, value] : headers) {
    if (!EqualFold(key, name)) continue;
    std::string_view rest = value;
    // Walks the list piece by piece: "keep-alive, Upgrade" gives "keep-alive", then " Upgrade",
    // which is trimmed and matches "upgrade". Without a comma, substr takes the whole remainder
    // and the loop ends after it.
    while (true) {
      auto comma = rest.find(',');
      if (EqualFold(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string_view FirstHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

// Base64 (standard alphabet, padded) of exactly 16 bytes.
bool IsValidChallengeKey(std::string_view key) {
  // Sixteen bytes encode to 22 significant characters and two '=' of padding, 24 in total. A
  // missing header arrives here as an empty string and fails on the length.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

}  // namespace

ServerConfig DefaultServerConfig() { return ServerConfig{}; }

bool CheckOrigin(std::string_view origin) {
  if (origin == "file://" || origin == "null") return localsecurity::FileOriginsAllowed();
  return origin.empty() || origin.starts_with("http://localhost:");
}

std::optional<HandshakeRefusal> CheckHandshake(std::string_view method,
                                               const std::vector<std::pair<std::string, std::string>>& headers) {
  constexpr std::string_view kNotWebSocket = "websocket: the client is not using the websocket protocol: ";
  // The first failing check decides the status: a POST without the upgrade token gets 400, not
  // 405.
  if (!HeaderHasToken(headers, "Connection", "upgrade")) {
    return HandshakeRefusal{400, fmt::format("{}'upgrade' token not found in 'Connection' header", kNotWebSocket)};
  }
  if (!HeaderHasToken(headers, "Upgrade", "websocket")) {
    return HandshakeRefusal{400, fmt::format("{}'websocket' token not found in 'Upgrade' header", kNotWebSocket)};
  }
  if (method != "GET") return HandshakeRefusal{405, fmt::format("{}request method is not GET", kNotWebSocket)};
  if (!HeaderHasToken(headers, "Sec-Websocket-Version", "13")) {
    return HandshakeRefusal{426, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!CheckOrigin(FirstHeader(headers, "Origin"))) {
    return HandshakeRefusal{403, "websocket: request origin not allowed by Upgrader.CheckOrigin"};
  }
  if (!IsValidChallengeKey(FirstHeader(headers, "Sec-Websocket-Key"))) {
    return HandshakeRefusal{400,
                            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                            "value of 16-byte in length"};
  }
  return std::nullopt;
}

std::shared_ptr<Server> Server::NewServer(std::shared_ptr<core::Hub> hub, ServerConfig config) {
  return std::shared_ptr<Server>(new Server(std::move(hub), config));
}

Server::Server(std::shared_ptr<core::Hub> hub, ServerConfig config)
    : hub_(std::move(hub)), config_(config), conn_config_([&] {
        // Reads hub_, not the parameter, which has already been moved from. This relies on hub_
        // being declared before conn_config_ in the class.
        const core::HubConfig& h = hub_->Config();
        core::ConnectionConfig c;
        c.max_message_size = h.max_message_size;
        c.write_timeout = config.write_timeout;
        c.ping_interval = h.heartbeat_interval;
        // Two ping periods, so with a 30 second interval a peer would have 60 seconds to answer.
        c.pong_wait = 2 * h.heartbeat_interval;
        c.send_channel_size = h.send_channel_size;
        c.max_queued_bytes = h.max_queued_bytes;
        c.enable_compression = h.enable_compression;
        return c;
      }()) {}

}  // namespace halcyra::websocket::transport
