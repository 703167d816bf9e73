// bench_k8s_portforward: port-forward throughput through the fake API server
// (our PortForwarder, one WebSocket per local connection, on two I/O
// threads as the port-forward manager runs it), next to a direct loopback
// TCP copy of the same bytes in the same run; then the manager path
// over plain HTTP: the pod port-forward route of the resource API, through
// the cluster access object's port-forward manager, timed from the route
// call to the first byte through the forward, then its throughput.
//
//   bench_k8s_portforward [MEGABYTES]     (default 256 per direction)
//
// Beside direct loopback, the anchor is a chain of two plain TCP relays
// (blocking threads copying both ways), which has the forward's hops without
// its framing: the forwarder's figures are printed as its share of direct
// loopback and as its ratio to that chain. Over plain HTTP the forwarder
// runs once more on one I/O thread: with two, every socket event one thread
// picks up wakes the other, which costs small messages their round trip,
// while two directions at once gain from the second thread.
//
// The fake API server runs as its own process (the fake-apiserver program
// beside the backend in the build folder), over plain HTTP and over TLS with
// a bearer token; the pod's port is a loopback server in this process that
// sinks and sources bytes. Three transfers each: upload (local to pod),
// download (pod to local) and both at once. Each figure is the median of
// three runs, in MB/s of payload per direction.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/handler.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "k8s/cluster_client.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/streams/portforward.h"
#include "kube/transport/transport.h"
#include "support/fake_apiserver_process.h"
#include "support/loopback.h"

namespace {

using namespace halcyra;
using namespace halcyra::k8s;
using bench::ConnectLoopback;
using bench::FakeServer;
using bench::kBenchPod;
using bench::ListenLoopback;
using bench::PostToFake;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr size_t kChunk = 256 << 10;

// What the pod's port does with a connection; the first byte a client sends
// picks it.
enum Mode : char { kUpload = 'u', kDownload = 'd', kBoth = 'b', kEcho = 'e' };

constexpr int kRounds = 2000;     // request/response round trips per figure
constexpr size_t kPingBytes = 64;  // each way

void SendN(int fd, size_t total) {
  std::vector<char> buf(kChunk, 'x');
  for (size_t sent = 0; sent < total;) {
    ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

size_t ReceiveN(int fd, size_t total) {
  std::vector<char> buf(kChunk);
  size_t got = 0;
  while (got < total) {
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), total - got), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The pod's port: sinks `bytes` (upload), sources them (download) or both.
class PodPort {
 public:
  explicit PodPort(size_t bytes) : bytes_(bytes) {
    listen_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    });
  }
  ~PodPort() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void Serve(int fd) {
    char mode = 0;
    if (::recv(fd, &mode, 1, MSG_WAITALL) == 1 && mode == kEcho) {
      // Answers every message as it comes, until the client ends.
      std::vector<char> buf(kChunk);
      for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
        if (::send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    } else if (mode != 0) {
      std::thread up;
      if (mode == kUpload || mode == kBoth) up = std::thread([&] { ReceiveN(fd, bytes_); });
      if (mode == kDownload || mode == kBoth) SendN(fd, bytes_);
      if (up.joinable()) up.join();
      char done = 'k';
      ::send(fd, &done, 1, MSG_NOSIGNAL);  // everything arrived
    }
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
  }
  size_t bytes_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The CPU time of `thread`.
int64_t ThreadCpuNs(std::thread& thread) {
  clockid_t clock;
  timespec ts{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// One transfer of `bytes` per direction through `port`; seconds.
double Transfer(int port, Mode mode, size_t bytes) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  auto start = Steady::now();
  ::send(fd, &mode, 1, MSG_NOSIGNAL);
  std::thread up;
  if (mode == kUpload || mode == kBoth) up = std::thread([&] { SendN(fd, bytes); });
  size_t got = (mode == kDownload || mode == kBoth) ? ReceiveN(fd, bytes) : bytes;
  if (up.joinable()) up.join();
  char done = 0;
  bool ok = ::recv(fd, &done, 1, MSG_WAITALL) == 1 && done == 'k' && got == bytes;
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  ::close(fd);
  return ok ? seconds : -1;
}

// Round trips of a small request and its echo through `port`: the median
// in microseconds, or -1 when the connection broke.
double PingPongUs(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  char mode = kEcho;
  ::send(fd, &mode, 1, MSG_NOSIGNAL);
  std::vector<char> ping(kPingBytes, 'p');
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    auto start = Steady::now();
    if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size()) ||
        ReceiveN(fd, ping.size()) != ping.size()) {
      ::close(fd);
      return -1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

double MedianMBps(int port, Mode mode, size_t bytes) {
  std::vector<double> rates;
  for (int i = 0; i < kRuns; ++i) {
    double s = Transfer(port, mode, bytes);
    if (s <= 0) return -1;
    rates.push_back(static_cast<double>(bytes) / (1 << 20) / s);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

struct Figures {
  double upload = 0, download = 0, both = 0;
  double first_byte_ms = 0;  // manager path: route call to the first byte
  double cpu_ms_per_gib = 0;  // of the hop measured, per GiB it relayed
  double round_trip_us = 0;   // median of a small request and its echo
};

// What one Throughput moves through a hop, both directions counted.
double GibRelayed(size_t bytes) { return 4.0 * kRuns * static_cast<double>(bytes) / (1 << 30); }

Figures Throughput(int port, size_t bytes) {
  Figures f;
  f.round_trip_us = PingPongUs(port);
  f.upload = MedianMBps(port, kUpload, bytes);
  f.download = MedianMBps(port, kDownload, bytes);
  f.both = MedianMBps(port, kBoth, bytes);
  return f;
}

// The route call that opens the forward, then the first byte through it;
// the figures of the forward it made.
Result<Figures> ThroughManager(const std::string& kubeconfig, const std::string& dir, size_t bytes) {
  k8s::ClusterClient::Options opts;
  opts.kubeconfig_env = kubeconfig;
  opts.home = dir;
  auto access = k8s::ClusterClient::NewClient(std::move(opts));
  auto handler = api::Handler::FromParts({.k8s = access});
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1"));

  auto start = Steady::now();
  http::RequestContext rc("POST", "/api/v1/cluster/pods/default/bench-0/portforward?cluster=fake", {},
                          R"({"remotePort":8080})", "127.0.0.1:50000", Context::Background());
  engine.Serve(rc);
  if (rc.status() != 200) return Failf("the route answered {}: {}", rc.status(), rc.response_body());
  auto reply = boost::json::parse(rc.response_body());
  int port = static_cast<int>(reply.at("localPort").as_int64());
  int fd = ConnectLoopback(port);
  if (fd < 0) return Fail("cannot connect to the forward");
  char mode = kDownload, first = 0;
  ::send(fd, &mode, 1, MSG_NOSIGNAL);
  bool got = ::recv(fd, &first, 1, MSG_WAITALL) == 1;
  double first_byte_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  ::close(fd);  // the pod's side ends its send when the relay goes
  if (!got) return Fail("no first byte through the forward");

  Figures f = Throughput(port, bytes);
  f.first_byte_ms = first_byte_ms;
  (void)access->StopPortForward(std::string(reply.at("id").as_string()));
  if (f.upload < 0 || f.download < 0 || f.both < 0) return Fail("a transfer through the manager's forward broke off");
  return f;
}

// An io_context run by `n` threads until the object goes.
struct IoThreads {
  explicit IoThreads(int n) : io(n), guard(io.get_executor()) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // The CPU time of its threads.
  int64_t CpuNs() {
    int64_t sum = 0;
    for (auto& t : threads) sum += ThreadCpuNs(t);
    return sum;
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

// The bare forwarder's figures; over plain HTTP and when `manager` is given
// also the manager path's, into `*manager`.
Result<Figures> ThroughForward(const std::string& fake, const std::string& dir, bool tls, int pod_port,
                               size_t bytes, IoThreads& io, Figures* manager) {
  FakeServer server;
  std::string kubeconfig = fmt::format("{}/{}.kubeconfig", dir, tls ? "tls" : "plain");
  auto url = server.Start(fake, kubeconfig, tls);
  if (!url) return std::unexpected(url.error());
  auto loaded = kube::LoadKubeconfigFile(kubeconfig);
  if (!loaded) return std::unexpected(loaded.error());
  auto config = kube::ClientConfigFor(*loaded, "fake");
  if (!config) return std::unexpected(config.error());
  auto transport = kube::ClusterTransport::New(*config);
  if (!transport) return std::unexpected(transport.error());
  for (auto [path, body] : {std::pair<std::string, std::string>{"/_fake/objects", std::string(kBenchPod)},
                            {fmt::format("/_fake/portforward?namespace=default&pod=bench-0&port=8080&target=127.0.0.1:{}",
                                         pod_port),
                             ""}}) {
    if (auto st = PostToFake(**transport, path, body); !st) return std::unexpected(st.error());
  }
  kube::PortForwardOptions options;
  options.namespace_ = "default";
  options.pod = "bench-0";
  options.remote_port = 8080;
  auto forward = kube::PortForwarder::Start(io.io, *transport, options, {.on_error = [](const Error& e) {
                                        std::fprintf(stderr, "forward error: %s\n", e.message().c_str());
                                      }});
  if (!forward) return std::unexpected(forward.error());
  int64_t cpu_before = io.CpuNs();
  Figures f = Throughput((*forward)->local_port(), bytes);
  f.cpu_ms_per_gib = static_cast<double>(io.CpuNs() - cpu_before) / 1e6 / GibRelayed(bytes);
  (*forward)->Stop();
  if (f.upload < 0 || f.download < 0 || f.both < 0 || f.round_trip_us < 0) {
    return Fail("a transfer through the forward broke off");
  }
  if (manager && !tls) {
    auto m = ThroughManager(kubeconfig, dir, bytes);
    if (!m) return std::unexpected(m.error());
    *manager = *m;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  if (megabytes == 0) megabytes = 256;
  const size_t bytes = megabytes << 20;
  const std::string fake = (std::filesystem::path(HALCYRA_BINARY).parent_path() / "fake-apiserver").string();
  if (!std::filesystem::exists(fake)) {
    std::fprintf(stderr, "k8s_portforward: %s is missing (build the fake-apiserver target)\n", fake.c_str());
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-k8s-portforward-{}", ::getpid());
  std::filesystem::create_directories(dir);

  // Two I/O threads, as the port-forward manager runs its relays; and the
  // same forward on one, where a message crosses no thread.
  IoThreads io(2);
  IoThreads one(1);

  PodPort pod(bytes);
  Figures direct = Throughput(pod.port(), bytes);
  Figures relayed;
  std::atomic<int64_t> relay_cpu_ns{0};
  {
    bench::TwoPlainRelays relays(pod.port(), &relay_cpu_ns);
    relayed = Throughput(relays.port(), bytes);
  }
  relayed.cpu_ms_per_gib = static_cast<double>(relay_cpu_ns) / 1e6 / GibRelayed(bytes);

  int status = 0;
  std::printf("port-forward throughput, %zu MiB per direction, median of %d (MB/s per direction)\n", megabytes, kRuns);
  std::printf("%-34s %10s %10s %10s\n", "", "upload", "download", "both");
  std::printf("%-34s %10.0f %10.0f %10.0f\n", "direct loopback TCP (reference)", direct.upload, direct.download,
              direct.both);
  std::printf("%-34s %10.0f %10.0f %10.0f\n", "two plain TCP relays (anchor)", relayed.upload, relayed.download,
              relayed.both);
  std::printf("%-34s %9.1f%% %9.1f%% %9.1f%%\n", "  share of direct", 100 * relayed.upload / direct.upload,
              100 * relayed.download / direct.download, 100 * relayed.both / direct.both);
  std::printf("%-34s %9.1f us direct, %.1f us through the two plain relays\n", "round trip (64 B each way)",
              direct.round_trip_us, relayed.round_trip_us);
  std::optional<Figures> bare_plain;
  Figures manager;
  struct Row {
    const char* name;
    bool tls;
    IoThreads* io;
  };
  for (auto [name, tls, threads] : {Row{"forward via fake API server, HTTP", false, &io},
                                    Row{"  the same on one I/O thread", false, &one},
                                    Row{"forward via fake API server, TLS", true, &io}}) {
    auto f = ThroughForward(fake, dir.string(), tls, pod.port(), bytes, *threads,
                            threads == &io ? &manager : nullptr);
    if (!f) {
      std::printf("%-34s failed: %s\n", name, f.error().message().c_str());
      status = 1;
      continue;
    }
    std::printf("%-34s %10.0f %10.0f %10.0f\n", name, f->upload, f->download, f->both);
    std::printf("%-34s %9.1f%% %9.1f%% %9.1f%%\n", "  share of direct", 100 * f->upload / direct.upload,
                100 * f->download / direct.download, 100 * f->both / direct.both);
    std::printf("%-34s %9.2fx %9.2fx %9.2fx\n", "  ratio to the two plain relays", f->upload / relayed.upload,
                f->download / relayed.download, f->both / relayed.both);
    std::printf("%-34s %9.0f ms per GiB relayed, %.2fx the plain relay's %.0f\n", "  CPU of our hop (I/O threads)",
                f->cpu_ms_per_gib, f->cpu_ms_per_gib / relayed.cpu_ms_per_gib, relayed.cpu_ms_per_gib);
    std::printf("%-34s %9.1f us, %.2fx the plain relays' %.1f us\n", "  round trip (64 B each way)",
                f->round_trip_us, f->round_trip_us / relayed.round_trip_us, relayed.round_trip_us);
    if (!tls && threads == &io) bare_plain = *f;
  }
  if (bare_plain) {
    std::printf("%-34s %10.0f %10.0f %10.0f\n", "manager path (route, HTTP)", manager.upload, manager.download,
                manager.both);
    std::printf("%-34s %9.1f%% %9.1f%% %9.1f%%\n", "  share of direct", 100 * manager.upload / direct.upload,
                100 * manager.download / direct.download, 100 * manager.both / direct.both);
    std::printf("%-34s %9.2fx %9.2fx %9.2fx   (target: at least 0.90x)\n", "  ratio to the bare forwarder",
                manager.upload / bare_plain->upload, manager.download / bare_plain->download,
                manager.both / bare_plain->both);
    std::printf("%-34s %9.1f us, %.2fx the plain relays' %.1f us\n", "  round trip (64 B each way)",
                manager.round_trip_us, manager.round_trip_us / relayed.round_trip_us, relayed.round_trip_us);
    std::printf("%-34s %9.1f ms\n", "  route call to first byte", manager.first_byte_ms);
  }
  std::filesystem::remove_all(dir);
  return status;
}
