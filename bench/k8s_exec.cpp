// bench_k8s_exec: bytes through a pod's cat, over the backend's exec
// terminal socket (GET /api/v1/ws/exec, a WebSocket client here, the
// terminal in raw mode), next to kubectl exec -i -- cat and kubectl exec -i -t
// of the same cat (kubectl on a terminal of ours) against the same fake API
// server in the same run.
//
//   bench_k8s_exec [MEGABYTES]     (default 64)
//
// The fake API server runs as its own process (the fake-apiserver program
// beside the backend in the build folder); the backend's handler, engine and
// HTTP server run in this process. Ours: after the shell is found, the
// client types "stty raw -echo; echo READY; exec cat" and then sends the
// bytes while reading them back; timed from the first byte sent to the last
// byte back. kubectl: the bytes on its standard input, its standard output
// read back; timed from start to exit, and also net of its start-up (the
// same run with one byte). Each figure is the median of three runs, in MB/s
// of payload (each byte goes in and comes out).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "api/handler.h"
#include "common/process.h"
#include "http/engine.h"
#include "http/server.h"
#include "k8s/cluster_client.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/streams/exec_session.h"
#include "websocket/core/channel_io.h"
#include "support/fake_apiserver_process.h"

namespace {

using namespace halcyra;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr size_t kChunk = 64 << 10;

std::string Payload(size_t bytes) {
  std::string p(bytes, 'x');
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<char>('a' + i % 26);
  return p;
}

// One run through the terminal socket; seconds, or a failure.
Result<double> ThroughTerminal(int port, const std::string& payload) {
  boost::asio::io_context ioc;
  ws::stream<boost::asio::ip::tcp::socket> socket(ioc);
  boost::system::error_code ec;
  socket.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return Failf("connect: {}", ec.message());
  socket.handshake(fmt::format("localhost:{}", port), "/api/v1/ws/exec?cluster=fake&namespace=default&pod=bench-0",
                   ec);
  if (ec) return Failf("handshake: {}", ec.message());
  beast::flat_buffer buffer;
  auto read = [&]() -> Result<std::string> {
    buffer.consume(buffer.size());
    socket.read(buffer, ec);
    if (ec) return Failf("read: {}", ec.message());
    return beast::buffers_to_string(buffer.data());
  };
  for (;;) {
    auto m = read();
    if (!m) return std::unexpected(m.error());
    if (socket.got_text() && m->starts_with("Connected using")) break;
    if (socket.got_text() && m->find("Error") != std::string::npos) return Fail(*m);
  }
  socket.binary(true);
  socket.write(boost::asio::buffer(std::string("stty raw -echo; echo READY; exec cat\r")), ec);
  std::string seen;
  while (seen.find("READY\n") == std::string::npos || seen.find("READY\n") < seen.find("cat\r\n")) {
    auto m = read();
    if (!m) return std::unexpected(m.error());
    seen += *m;
  }

  // Writes and reads at once, on this thread.
  size_t sent = 0, received = 0;
  std::optional<boost::system::error_code> failure;
  std::function<void()> write_next = [&] {
    if (sent >= payload.size()) return;
    size_t n = std::min(kChunk, payload.size() - sent);
    socket.async_write(boost::asio::buffer(payload.data() + sent, n), [&, n](boost::system::error_code e, size_t) {
      if (e) return void(failure = e);
      sent += n;
      write_next();
    });
  };
  std::function<void()> read_next = [&] {
    buffer.consume(buffer.size());
    socket.async_read(buffer, [&](boost::system::error_code e, size_t n) {
      if (e) return void(failure = e);
      received += n;
      if (received < payload.size()) read_next();
    });
  };
  auto start = Steady::now();
  write_next();
  read_next();
  while (!failure && received < payload.size() && ioc.run_one() > 0) {
  }
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  socket.next_layer().close(ec);
  if (failure) return Failf("transfer: {} after {} of {} bytes", failure->message(), received, payload.size());
  return seconds;
}

// One run of the same cat under a terminal through an ExecSession of our
// client library alone (no socket to a client); seconds from the first byte
// written to the last byte back.
Result<double> ThroughExecSession(const std::shared_ptr<kube::ClusterTransport>& transport, bool tty,
                                  const std::string& payload) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t received = 0;
    bool ready = false;
    std::optional<Status> done;
  };
  auto state = std::make_shared<State>();
  kube::ExecSession::Callbacks callbacks;
  callbacks.on_stdout = [state](std::string_view d) {
    std::lock_guard lock(state->mu);
    if (!state->ready) {
      state->ready = std::string_view(d).find("READY\n") != std::string_view::npos;
    } else {
      state->received += d.size();
    }
    state->cv.notify_all();
  };
  callbacks.on_done = [state](const kube::ExecResult& r) {
    std::lock_guard lock(state->mu);
    state->done = r.status;
    state->cv.notify_all();
  };
  kube::ExecSession session(websocket::core::ChannelIo::Current().context(), transport, std::move(callbacks));
  kube::ExecRequest request;
  request.namespace_ = "default";
  request.pod = "bench-0";
  request.command = {"sh", "-c", tty ? "stty raw -echo; echo READY; exec cat" : "echo READY; exec cat"};
  request.stdin_ = true;
  request.tty = tty;
  session.Start(request);
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->ready || state->done; }) ||
      !state->ready) {
    return Fail("the command did not start");
  }
  lock.unlock();
  auto start = Steady::now();
  for (size_t at = 0; at < payload.size(); at += kChunk) session.Write(payload.substr(at, kChunk));
  lock.lock();
  state->cv.wait_for(lock, std::chrono::minutes(2), [&] { return state->received >= payload.size() || state->done; });
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (state->received < payload.size()) return Failf("{} of {} bytes came back", state->received, payload.size());
  return seconds;
}

// One kubectl exec -i -- cat of `payload`; seconds from start to exit.
Result<double> ThroughKubectl(const std::string& kubeconfig, const std::string& home, const std::string& payload) {
  ProcessOptions opts;
  opts.argv = {"/usr/bin/kubectl", "exec", "-i", "bench-0", "--", "cat"};
  const char* path = std::getenv("PATH");
  opts.env = std::vector<std::string>{"HOME=" + home, "KUBECONFIG=" + kubeconfig, "KUBECACHEDIR=" + home + "/kcache",
                                      std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  opts.stdin_data = payload;
  opts.max_output_bytes = payload.size() + (1 << 20);
  auto start = Steady::now();
  auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(5)), opts);
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (!r) return std::unexpected(r.error());
  if (!r->Success()) return Failf("kubectl failed ({}): {}", r->exit_code, r->stderr_data);
  if (r->stdout_data.size() != payload.size()) {
    return Failf("kubectl gave back {} of {} bytes", r->stdout_data.size(), payload.size());
  }
  return seconds;
}

template <typename F>
Result<double> Median(F&& once) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto s = once();
    if (!s) return s;
    runs.push_back(*s);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// One kubectl exec -i -t of the same cat, kubectl itself on a terminal of
// ours (it puts that terminal in raw mode): the anchor that carries what ours
// carries, a remote terminal and a local one. Seconds from the first byte
// written to the last byte back.
Result<double> ThroughKubectlTerminal(const std::string& kubeconfig, const std::string& home,
                                      const std::string& payload) {
  PtyOptions opts;
  opts.argv = {"/usr/bin/kubectl", "exec", "-i", "-t", "bench-0", "--", "sh", "-c",
               "stty raw -echo; echo READY; exec cat"};
  const char* path = std::getenv("PATH");
  opts.env = std::vector<std::string>{"HOME=" + home, "KUBECONFIG=" + kubeconfig, "KUBECACHEDIR=" + home + "/kcache",
                                      std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "TERM=xterm"};
  auto pty = PtyProcess::Start(opts);
  if (!pty) return std::unexpected(pty.error());
  auto& p = **pty;
  auto finish = [&p] {
    (void)p.Signal(SIGKILL);
    (void)p.Close();
    (void)p.Wait();
  };
  std::string seen;
  while (seen.find("READY") == std::string::npos) {
    auto chunk = p.Read(kChunk);
    if (!chunk) {
      finish();
      return Failf("kubectl ended before the cat started: {}{}", seen, chunk.error().message());
    }
    seen += *chunk;
  }
  // What came after READY is the cat's; READY's own line end may follow.
  auto start = Steady::now();
  std::thread writer([&] { (void)p.Write(payload); });
  size_t received = 0;
  bool line_end_skipped = false;
  while (received < payload.size()) {
    auto chunk = p.Read(kChunk);
    if (!chunk) break;
    std::string_view d = *chunk;
    if (!line_end_skipped) {
      while (!d.empty() && (d.front() == '\r' || d.front() == '\n')) d.remove_prefix(1);
      if (!d.empty()) line_end_skipped = true;
    }
    received += d.size();
  }
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  finish();
  writer.join();
  if (received < payload.size()) return Failf("kubectl -t gave back {} of {} bytes", received, payload.size());
  return seconds;
}

int Run(size_t bytes) {
  const std::string fake = (std::filesystem::path(HALCYRA_BINARY).parent_path() / "fake-apiserver").string();
  if (!std::filesystem::exists(fake)) {
    std::fprintf(stderr, "k8s_exec: %s is missing (build the fake-apiserver target)\n", fake.c_str());
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-k8s-exec-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string kubeconfig = (dir / "kubeconfig").string();
  auto fail = [&](const Error& e) {
    std::fprintf(stderr, "k8s_exec: %s\n", e.message().c_str());
    std::filesystem::remove_all(dir);
    return 1;
  };

  bench::FakeServer server;
  if (auto url = server.Start(fake, kubeconfig, false); !url) return fail(url.error());
  auto loaded = kube::LoadKubeconfigFile(kubeconfig);
  if (!loaded) return fail(loaded.error());
  auto config = kube::ClientConfigFor(*loaded, "fake");
  if (!config) return fail(config.error());
  auto transport = kube::ClusterTransport::New(*config);
  if (!transport) return fail(transport.error());
  if (auto st = bench::PostToFake(**transport, "/_fake/objects", std::string(bench::kBenchPod)); !st) {
    return fail(st.error());
  }

  k8s::ClusterClient::Options opts;
  opts.kubeconfig_env = kubeconfig;
  opts.home = dir.string();
  auto handler = api::Handler::FromParts({.k8s = k8s::ClusterClient::NewClient(std::move(opts))});
  http::Engine engine;
  engine.Group("/api/v1/ws").GET("/exec", [handler](http::RequestContext& rc) { handler->HandleExecWebSocket(rc); });
  http::Server http_server(engine);
  if (auto st = http_server.Listen("127.0.0.1:0"); !st) return fail(st.error());
  std::thread serving([&] { (void)http_server.Serve(); });

  const std::string payload = Payload(bytes);
  auto ours = Median([&] { return ThroughTerminal(http_server.port(), payload); });
  auto session_tty = Median([&] { return ThroughExecSession(*transport, true, payload); });
  auto session_pipes = Median([&] { return ThroughExecSession(*transport, false, payload); });
  auto kubectl = Median([&] { return ThroughKubectl(kubeconfig, dir.string(), payload); });
  auto kubectl_startup = Median([&] { return ThroughKubectl(kubeconfig, dir.string(), "x"); });
  auto kubectl_tty = Median([&] { return ThroughKubectlTerminal(kubeconfig, dir.string(), payload); });

  handler->Shutdown();
  (void)http_server.Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)));
  serving.join();
  if (!ours) return fail(ours.error());
  if (!kubectl) return fail(kubectl.error());
  if (!kubectl_startup) return fail(kubectl_startup.error());

  double mb = static_cast<double>(bytes) / (1 << 20);
  double ours_rate = mb / *ours;
  double kubectl_rate = mb / *kubectl;
  double kubectl_net = *kubectl > *kubectl_startup ? mb / (*kubectl - *kubectl_startup) : kubectl_rate;
  std::printf("exec through a pod's cat, %zu MiB in and out, median of %d\n", bytes >> 20, kRuns);
  std::printf("  ours (terminal socket, raw tty):        %8.1f MB/s\n", ours_rate);
  if (session_tty) std::printf("  our ExecSession alone, tty:             %8.1f MB/s\n", mb / *session_tty);
  if (session_pipes) std::printf("  our ExecSession alone, no tty:          %8.1f MB/s\n", mb / *session_pipes);
  std::printf("  kubectl exec -i -- cat:                 %8.1f MB/s  (ratio %.2f)\n", kubectl_rate,
              ours_rate / kubectl_rate);
  std::printf("  kubectl, net of its %.0f ms start-up:    %8.1f MB/s  (ratio %.2f)\n", *kubectl_startup * 1000,
              kubectl_net, ours_rate / kubectl_net);
  if (kubectl_tty) {
    std::printf("  kubectl exec -i -t, terminal both ends: %8.1f MB/s  (ratio %.2f)\n", mb / *kubectl_tty,
                ours_rate / (mb / *kubectl_tty));
  } else {
    std::printf("  kubectl exec -i -t: %s\n", kubectl_tty.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  if (megabytes == 0) megabytes = 64;
  return Run(megabytes << 20);
}
