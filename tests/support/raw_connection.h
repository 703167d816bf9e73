// RawConnection: one TCP connection to a loopback port that sends exactly
// the bytes a test gives it (malformed, oversized or trickled requests that a
// real HTTP client would refuse to send) and reads whatever comes back until
// the server closes or a time-out passes. Blocking; not thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace halcyra::testing {

class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends all of `bytes`; false when the server closed or reset the
  // connection first (it may have answered before reading everything).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the server closes the connection or `timeout` passes;
  // everything read so far is returned, and closed() tells which it was.
  std::string ReadUntilClose(std::chrono::milliseconds timeout) { return ReadUntil({}, timeout); }

  // Reads until `needle` arrives (never, when empty), the server closes, or
  // `timeout` passes.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[65536];
    while (needle.empty() || out.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;  // an orderly close or a reset: the server is done with us
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  bool closed() const { return closed_; }

  // The status code of the first reply in `bytes` ("HTTP/1.1 431 ..."), or 0.
  static int StatusOf(std::string_view bytes) {
    if (bytes.substr(0, 5) != "HTTP/") return 0;
    auto sp = bytes.find(' ');
    if (sp == std::string_view::npos || bytes.size() < sp + 4) return 0;
    return std::atoi(std::string(bytes.substr(sp + 1, 3)).c_str());
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace halcyra::testing
