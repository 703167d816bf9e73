// Start-up time and health-route throughput of the backend process, next to
// a bare Beast server answering the same JSON in the same run.
//
//   bench_frame [seconds-per-load-run]
//
// The bare server is this program started again with --bare-server; both
// servers run as their own processes on the same number of I/O threads and
// are driven by the same closed-loop load: 8 keep-alive connections.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kConnections = 8;

// --- the bare reference server: coroutines on 2 I/O threads, one JSON reply.
asio::awaitable<void> BareSession(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "application/json; charset=utf-8");
    res.body() = R"({"status":"ok"})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) break;
  }
}

int RunBareServer() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("HALCYRA_PORT=%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto sock = co_await acceptor.async_accept(asio::make_strand(ioc), asio::use_awaitable);
          sock.set_option(tcp::no_delay(true));
          auto ex = sock.get_executor();
          asio::co_spawn(ex, BareSession(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  std::thread other([&] { ioc.run(); });
  ioc.run();
  other.join();
  return 0;
}

// --- a child process whose first stdout line is the port line.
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

LoadResult Load(int port, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(kConnections);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      asio::io_context ioc;
      beast::tcp_stream stream(ioc);
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      stream.socket().set_option(tcp::no_delay(true));
      beast::flat_buffer buffer;
      bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/v1/health", 11};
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare-server") return RunBareServer();
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  char home_tmpl[] = "/tmp/halcyra-bench-XXXXXX";
  std::string home = mkdtemp(home_tmpl);
  std::vector<std::string> env = {"HOME=" + home, "PORT=0"};

  // Start-up: spawn to port line, 20 times, after one warm-up run.
  std::vector<double> startup_ms;
  for (int i = 0; i < 21; ++i) {
    Child c;
    auto t0 = Clock::now();
    if (!c.Start({HALCYRA_BINARY}, env)) {
      std::fprintf(stderr, "backend did not start\n");
      return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i > 0) startup_ms.push_back(ms);
    c.Stop();
  }
  std::sort(startup_ms.begin(), startup_ms.end());
  std::printf("start-up to port line: median %.1f ms, max %.1f ms (target < 50 ms)\n",
              startup_ms[startup_ms.size() / 2], startup_ms.back());

  Child backend, bare;
  if (!backend.Start({HALCYRA_BINARY}, env) || !bare.Start({argv[0], "--bare-server"}, {})) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  Load(backend.port, 0.5);  // warm-up
  Load(bare.port, 0.5);
  LoadResult ours = Load(backend.port, seconds);
  LoadResult ref = Load(bare.port, seconds);
  backend.Stop();
  bare.Stop();
  std::printf("GET /api/v1/health, %d keep-alive connections, %.0f s each:\n", kConnections, seconds);
  std::printf("  backend     %9.0f req/s  p50 %6.1f us  p99 %6.1f us\n", ours.rps, ours.p50_us, ours.p99_us);
  std::printf("  bare Beast  %9.0f req/s  p50 %6.1f us  p99 %6.1f us\n", ref.rps, ref.p50_us, ref.p99_us);
  std::printf("  ratio       %9.2f  (target >= 0.80)\n", ours.rps / ref.rps);
  std::string cleanup = "rm -rf " + home;
  return std::system(cleanup.c_str()) == 0 ? 0 : 0;
}
