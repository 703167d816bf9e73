// Helpers of the benchmarks that drive the backend binary over HTTP: a child
// process started to its port line, and a closed-loop keep-alive load that
// reports requests per second and latency percentiles.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

extern char** environ;

namespace backend_load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A child process whose first stdout line is the port line; the rest of its
// output is drained and dropped.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::thread drain;
  int port = 0;

  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "PORT=", 5) != 0 && std::strncmp(*e, "HALCYRA_", 8) != 0) env.emplace_back(*e);
    }
    for (const auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) return false;
    out = fds[0];
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("HALCYRA_PORT=", 0) != 0) return false;
    port = std::atoi(line.c_str() + 13);
    drain = std::thread([fd = out] {
      char buf[65536];
      while (read(fd, buf, sizeof(buf)) > 0) {
      }
    });
    return true;
  }

  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
      pid = -1;
    }
    if (drain.joinable()) drain.join();
    if (out >= 0) close(out);
    out = -1;
  }
};

struct LoadResult {
  double rps = 0;
  double p50_us = 0, p99_us = 0;
};

// A closed-loop load of `connections` keep-alive connections, each sending
// GET `target` and waiting for the reply, for `seconds`.
inline LoadResult Load(int port, double seconds, const std::string& target = "/api/v1/health",
                       int connections = 8) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      asio::io_context ioc;
      beast::tcp_stream stream(ioc);
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      stream.socket().set_option(tcp::no_delay(true));
      beast::flat_buffer buffer;
      bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
      req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
      auto& lat = latencies[static_cast<size_t>(i)];
      lat.reserve(1 << 20);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        bhttp::write(stream, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(stream, buffer, res);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.rps = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// Starts `args` (a program that prints one line, such as its URL, and then
// serves until SIGTERM) with this process's environment; that first line, or
// "" when it did not start (then `pid` is -1).
inline std::string StartWithFirstLine(const std::vector<std::string>& args, pid_t& pid) {
  pid = -1;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    pid = -1;
    ::close(out[0]);
    return "";
  }
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  return line;
}

// One GET on a connection of its own: status, body and time taken.
struct Reply {
  int status = 0;
  std::string body;
  double ms = 0;
};

inline Reply Get(int port, const std::string& target) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  auto t0 = Clock::now();
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
  bhttp::write(stream, req);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buffer, res);
  return Reply{static_cast<int>(res.result_int()), res.body(),
               std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
}

}  // namespace backend_load
