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

#include "backend_load.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using backend_load::Child;
using backend_load::Load;
using backend_load::LoadResult;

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
