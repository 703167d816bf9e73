// OutageRelay: a loopback TCP relay whose connections a test can cut, and
// whose new connections it can refuse for a while, to play a network outage
// between a client and its server.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace halcyra::testing {

// A loopback TCP relay to 127.0.0.1:`target` (two blocking copies per
// connection) whose connections can be cut and whose new ones can be
// refused for a while: a network outage between a client and its server.
class OutageRelay {
 public:
  explicit OutageRelay(int target) {
    listen_ = ListenLoopback(&port_);
    accept_ = std::thread([this, target] {
      for (;;) {
        int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) return;
        int out = refusing_ ? -1 : ConnectLoopback(target);
        if (out < 0) {
          ::close(in);
          continue;
        }
        std::lock_guard lock(mu_);
        open_.insert(open_.end(), {in, out});
        copies_.emplace_back([in, out] { Copy(in, out); });
        copies_.emplace_back([in, out] { Copy(out, in); });
      }
    });
  }
  ~OutageRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    Cut();
    for (auto& t : copies_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }
  // Ends every connection open now; while `refuse` holds, new ones are
  // closed as soon as they are accepted.
  void Cut(bool refuse = false) {
    refusing_ = refuse;
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    fds_.insert(fds_.end(), open_.begin(), open_.end());
    open_.clear();
  }
  void Restore() { refusing_ = false; }

 private:
  static void Copy(int from, int to) {
    std::vector<char> buf(64 << 10);
    for (ssize_t n; (n = ::recv(from, buf.data(), buf.size(), 0)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> refusing_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;  // both ends of every relayed connection not cut yet
  std::vector<int> fds_;   // those cut, closed at the end
  std::vector<std::thread> copies_;
};

}  // namespace halcyra::testing
