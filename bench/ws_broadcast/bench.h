// Shared pieces of the channel benchmark: the page every server broadcasts,
// the server mode of this program, the client fleet, and child processes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "k8s/watcher/messages.h"

namespace halcyra::bench {

// The "bulk_list" page of 200 pod rows on `topic`, always the same rows.
std::shared_ptr<watcher::BulkListMessage> BenchPage(const std::string& topic, int rows = 200);

// Runs our channel behind the HTTP engine on 127.0.0.1:0 and serves the
// benchmark's control messages until "quit" on standard input.
int RunServe(bool compression);

// The current RSS of this process, in bytes.
int64_t SelfRss();

// A server child with its standard input and output on pipes.
class Child {
 public:
  Child(std::vector<std::string> argv);
  ~Child();  // kills it when still running
  bool ok() const { return pid_ > 0; }
  // The next line of its output, or nothing after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  void WriteLine(const std::string& line);
  // A command that answers "KEY=value"; the value.
  std::optional<std::string> Ask(const std::string& command, const std::string& key);
  void Stop();
  // CPU time it has used so far (user and system), in seconds.
  double CpuSeconds() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// N WebSocket clients of one server, run on a few threads.
class Fleet {
 public:
  struct Counters {
    std::atomic<int64_t> pages{0};
    std::atomic<int64_t> acks{0};
    std::atomic<int64_t> heartbeats{0};
    std::atomic<int64_t> events{0};
    std::atomic<int64_t> events_done{-1};
    std::atomic<int64_t> bytes{0};
  };

  Fleet(int port, bool compression, int threads = 4);
  ~Fleet();
  // Opens `n` more connections (subscribed to "bench" and acknowledged).
  // False when some could not connect.
  bool Grow(int n, bool subscribe = true);
  size_t size() const;
  // Sends on the first connection.
  void Control(const std::string& text);
  // Sends on every connection.
  void All(const std::string& text);
  Counters& counters() { return counters_; }
  // Every latency sample of received events, in nanoseconds; clears them.
  std::vector<int64_t> TakeLatencies();
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Counters counters_;
};

// Waits until `cond` or the timeout; false on the timeout.
template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace halcyra::bench
