// Checked byte streams for tests that carry bulk data through a relay: a
// deterministic pattern sent with its SHA-256, a receiver that hashes what
// arrives, and a loopback server that stands in for a pod's port.
#pragma once

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/loopback_socket.h"

namespace halcyra::testing {

// Deterministic bytes: a xorshift stream per seed.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void Fill(char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (left_ == 0) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        word_ = state_;
        left_ = 8;
      }
      out[i] = static_cast<char>(word_ & 0xff);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  uint64_t state_, word_ = 0;
  int left_ = 0;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Sends `total` bytes of Pattern(seed) on `fd`; returns their SHA-256.
inline std::string SendPattern(int fd, uint64_t seed, size_t total) {
  Pattern p(seed);
  Sha256 sha;
  std::vector<char> buf(256 << 10);
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(buf.size(), total - sent);
    p.Fill(buf.data(), n);
    sha.Update(buf.data(), n);
    for (size_t off = 0; off < n;) {
      ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return "send failed";
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
  return sha.Hex();
}

// Receives exactly `total` bytes (or until EOF); returns their SHA-256 and
// the count.
inline std::pair<std::string, size_t> ReceiveAll(int fd, size_t total) {
  Sha256 sha;
  std::vector<char> buf(256 << 10);
  size_t got = 0;
  while (got < total) {
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), total - got), 0);
    if (n <= 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return {sha.Hex(), got};
}

// The pod's port: a loopback server whose connections run `serve` (one
// thread each) until the test ends.
class LoopbackTarget {
 public:
  explicit LoopbackTarget(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listen_ = ListenLoopback(&port_);
    accept_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        ++accepted_;
        conns_.emplace_back([this, fd] {
          serve_(fd);
          ::close(fd);
        });
      }
    });
  }
  ~LoopbackTarget() {
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  std::function<void(int)> serve_;
  int listen_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  int accepted_ = 0;
  std::vector<std::thread> conns_;
};

// A pod's port that, on each connection, sends `bytes` of Pattern(seed)
// while hashing what it receives (up to `bytes`). Connections that receive
// nothing (a forward's readiness probe) are not kept.
class PatternTarget {
 public:
  PatternTarget(uint64_t seed, size_t bytes)
      : target_([this, seed, bytes](int fd) {
          Hashes h;
          std::thread sender([&] { h.sent = SendPattern(fd, seed, bytes); });
          std::tie(h.received, h.received_count) = ReceiveAll(fd, bytes);
          sender.join();
          if (h.received_count == 0) return;
          std::lock_guard lock(mu_);
          if (done_) return;
          done_ = true;
          first_ = h;
          cv_.notify_all();
        }) {}
  int port() const { return target_.port(); }
  int accepted() { return target_.accepted(); }
  // The SHA-256 of what the first connection that received bytes sent, and
  // of what it received with the count; waits up to 60 s for it to finish.
  struct Hashes {
    std::string sent, received;
    size_t received_count = 0;
  };
  Hashes First() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; });
    return first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Hashes first_;
  LoopbackTarget target_;  // last: its threads end before the fields above go
};

// The client's half of the exchange: sends `bytes` of Pattern(seed) on `fd`
// while receiving as many; the SHA-256 of both and the count received.
inline PatternTarget::Hashes ExchangePatterns(int fd, uint64_t seed, size_t bytes) {
  PatternTarget::Hashes h;
  std::thread sender([&] { h.sent = SendPattern(fd, seed, bytes); });
  std::tie(h.received, h.received_count) = ReceiveAll(fd, bytes);
  sender.join();
  return h;
}

// Expects both halves of an exchange of `bytes` each way to have arrived
// whole and unchanged.
inline void ExpectExchanged(const PatternTarget::Hashes& client, const PatternTarget::Hashes& pod, size_t bytes) {
  EXPECT_EQ(client.received_count, bytes);
  EXPECT_EQ(pod.received_count, bytes);
  EXPECT_EQ(pod.received, client.sent) << "bytes sent to the pod were changed";
  EXPECT_EQ(client.received, pod.sent) << "bytes from the pod were changed";
}

}  // namespace halcyra::testing
