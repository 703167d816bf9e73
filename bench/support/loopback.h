// Loopback TCP for the benchmarks: the tests' listen and connect on
// 127.0.0.1 (connections with Nagle off), and the plain relay that is the
// anchor of every forwarding hop.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"  // tests/support

namespace halcyra::bench {

inline void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

using halcyra::testing::ListenLoopback;

// A connection to 127.0.0.1:`port` with Nagle off, or -1.
inline int ConnectLoopback(int port) {
  int fd = halcyra::testing::ConnectLoopback(port);
  if (fd >= 0) NoDelay(fd);
  return fd;
}

// The CPU time of the calling thread.
inline int64_t ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A plain TCP relay to 127.0.0.1:`next`: every connection is copied both
// ways by two blocking threads, Nagle off on both sides. Two in a row have
// the hops of a forward through an API server (ours, then the server's
// relay to the pod) without framing, masking or TLS: what any user-space
// two-hop forward costs on this machine.
class PlainRelay {
 public:
  // Its copying threads' CPU time goes into `*cpu_ns` (when given) as each
  // one ends.
  explicit PlainRelay(int next, std::atomic<int64_t>* cpu_ns = nullptr) {
    listen_ = ListenLoopback(&port_);
    accept_ = std::thread([this, next, cpu_ns] {
      for (;;) {
        int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) return;
        int out = ConnectLoopback(next);
        if (out < 0) {
          ::close(in);
          continue;
        }
        NoDelay(in);
        std::lock_guard lock(mu_);
        fds_.insert(fds_.end(), {in, out});
        copies_.emplace_back([in, out, cpu_ns] { Copy(in, out, cpu_ns); });
        copies_.emplace_back([in, out, cpu_ns] { Copy(out, in, cpu_ns); });
      }
    });
  }
  ~PlainRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : copies_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  PlainRelay(const PlainRelay&) = delete;
  PlainRelay& operator=(const PlainRelay&) = delete;
  int port() const { return port_; }

 private:
  // Copies `from` to `to` until `from` ends, then ends `to`'s sending.
  static void Copy(int from, int to, std::atomic<int64_t>* cpu_ns) {
    std::vector<char> buf(256 << 10);
    for (bool open = true; open;) {
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
    if (cpu_ns) *cpu_ns += ThreadCpuNs();
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;  // both ends of every relayed connection
  std::vector<std::thread> copies_;
};

// Two plain relays in a row in front of 127.0.0.1:`target`; only the
// first's (the client side's) CPU time is counted, the second stands for
// the API server's hop.
class TwoPlainRelays {
 public:
  explicit TwoPlainRelays(int target, std::atomic<int64_t>* cpu_ns = nullptr)
      : server_side_(target), client_side_(server_side_.port(), cpu_ns) {}
  int port() const { return client_side_.port(); }

 private:
  PlainRelay server_side_;
  PlainRelay client_side_;
};

}  // namespace halcyra::bench
