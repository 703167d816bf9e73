// bench_terminal: a local terminal session through the application channel
// of the backend binary (a "terminal" session over GET /api/v1/ws, read by a
// Beast client that decodes every "output" reply), beside the same shell
// under a bare pseudo-terminal (forkpty, reads of 4096 bytes) in the same
// run.
//
//   bench_terminal [MEGABYTES]     (default 64)
//
// Echo round-trip: one keystroke written until the terminal's echo of it is
// read back (the line discipline echoes; the shell sleeps in its read), 40
// times; median and 99th percentile. Through the channel the keystrokes are
// paced at one per 105 ms, under its rate limit of 10 messages a second.
// Output throughput: /bin/sh runs `head -c N /dev/zero | tr '\0' a` and then
// prints an end marker; MB/s of shell output from the command's keystroke to
// the marker, median of three runs each.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "backend_load.h"
#include "common/base64.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEchoRounds = 40;
constexpr int kRuns = 3;

// The command line of the throughput run; its marker is split by quotes, so
// the echoed command line never matches it.
std::string ThroughputCommand(size_t bytes) {
  return fmt::format("head -c {} /dev/zero | tr '\\0' a; echo '<e''nd>'\n", bytes);
}
constexpr std::string_view kMarker = "<end>";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// What a measuring side offers: write keystrokes, read the shell's output.
class Side {
 public:
  virtual ~Side() = default;
  virtual void Write(const std::string& bytes) = 0;
  // Waits until the next Write goes out at once.
  virtual void Pace() {}
  // The next output bytes (empty at the end).
  virtual std::string Read() = 0;

  // Waits until the shell has run everything typed so far.
  bool Sync() {
    Write("echo '<sy''nc>'\n");
    return ReadUntil("<sync>");
  }

  // Reads until `needle` was seen; false at the end of output.
  bool ReadUntil(std::string_view needle, size_t* counted = nullptr) {
    std::string tail;
    for (;;) {
      std::string chunk = Read();
      if (chunk.empty()) return false;
      if (counted) *counted += chunk.size();
      tail += chunk;
      if (tail.find(needle) != std::string::npos) return true;
      if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
    }
  }
};

// The shell under a bare pseudo-terminal.
class BarePty final : public Side {
 public:
  BarePty() {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      setenv("TERM", "xterm-256color", 1);
      execl("/bin/sh", "sh", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~BarePty() override {
    close(master_);
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  bool ok() const { return pid_ > 0; }
  void Write(const std::string& bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  std::string Read() override {
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

// The shell as a "terminal" session of the backend's channel.
class ChannelSession final : public Side {
 public:
  explicit ChannelSession(int port) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.read_message_max(64u << 20);
    ws_.handshake(fmt::format("localhost:{}", port), "/api/v1/ws");
    Send({{"action", "create"}, {"shell", "/bin/sh"}});
    while (id_.empty()) {
      auto message = Next();
      if (!message) return;
      const auto& p = message->at("payload").as_object();
      if (p.at("type") == "created") id_ = std::string(p.at("sessionId").as_string());
      if (p.at("type") == "error") {
        std::fprintf(stderr, "create failed: %s\n", boost::json::serialize(p).c_str());
        return;
      }
    }
  }
  bool ok() const { return !id_.empty(); }

  void Write(const std::string& bytes) override { Send({{"action", "input"}, {"sessionId", id_}, {"data", bytes}}); }
  void Pace() override { std::this_thread::sleep_until(last_send_ + 105ms); }
  std::string Read() override {
    for (;;) {
      auto message = Next();
      if (!message) return "";
      if (message->at("type") != "terminal") continue;  // heartbeats
      const auto& p = message->at("payload").as_object();
      if (p.at("type") == "error") {
        std::fprintf(stderr, "session error: %s\n", std::string(p.at("error").as_string()).c_str());
        return "";
      }
      if (p.at("type") != "output") continue;
      std::string data(p.at("data").as_string());
      if (p.at("encoding") == "base64") data = halcyra::DecodeBase64(data).value_or("");
      return data;
    }
  }

 private:
  void Send(boost::json::object payload) {
    // Under the channel's rate limit.
    std::this_thread::sleep_until(last_send_ + 105ms);
    last_send_ = Clock::now();
    boost::json::object message{{"type", "terminal"}, {"payload", std::move(payload)}};
    ws_.text(true);
    ws_.write(asio::buffer(boost::json::serialize(message)));
  }
  std::optional<boost::json::object> Next() {
    buffer_.clear();
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) return std::nullopt;
    auto v = boost::json::parse(beast::buffers_to_string(buffer_.data()), ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
  }

  asio::io_context ioc_;
  bws::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::string id_;
  Clock::time_point last_send_;
};

// Round-trip times of one keystroke, in microseconds.
std::vector<double> EchoRoundTrips(Side& side) {
  std::vector<double> rtts;
  for (int i = 0; i < kEchoRounds; ++i) {
    std::this_thread::sleep_for(5ms);
    side.Pace();  // outside the timed part
    auto start = Clock::now();
    side.Write("x");
    if (!side.ReadUntil("x")) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  side.Write("\x15");  // the line so far is dropped (Ctrl-U)
  side.Sync();
  return rtts;
}

// MB/s of one throughput run.
double Throughput(Side& side, size_t bytes) {
  side.Pace();
  auto start = Clock::now();
  side.Write(ThroughputCommand(bytes));
  size_t counted = 0;
  if (!side.ReadUntil(kMarker, &counted)) return 0;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  side.Sync();
  return static_cast<double>(bytes) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 64;
  size_t bytes = megabytes << 20;
  signal(SIGPIPE, SIG_IGN);

  std::string home = std::filesystem::temp_directory_path() / fmt::format("bench-terminal-{}", getpid());
  std::filesystem::create_directories(home);
  backend_load::Child backend;
  if (!backend.Start({HALCYRA_BINARY}, {"HOME=" + home, "PORT=0"})) {
    std::fprintf(stderr, "the backend did not start\n");
    return 1;
  }
  int status = 0;
  {
    BarePty bare;
    ChannelSession channel(backend.port);
    if (!bare.ok() || !channel.ok()) {
      std::fprintf(stderr, "no shell\n");
      status = 1;
    } else {
      bare.Sync();
      channel.Sync();
      auto bare_rtt = EchoRoundTrips(bare);
      auto channel_rtt = EchoRoundTrips(channel);
      std::vector<double> bare_mbs, channel_mbs;
      for (int run = 0; run < kRuns; ++run) {
        bare_mbs.push_back(Throughput(bare, bytes));
        channel_mbs.push_back(Throughput(channel, bytes));
      }
      double b50 = Median(bare_rtt), c50 = Median(channel_rtt);
      double b99 = Percentile(bare_rtt, 0.99), c99 = Percentile(channel_rtt, 0.99);
      std::printf("echo round-trip (%d keystrokes): channel p50 %.0f us, p99 %.0f us; bare pty p50 %.0f us, "
                  "p99 %.0f us; channel/bare p50 %.1fx\n",
                  kEchoRounds, c50, c99, b50, b99, b50 > 0 ? c50 / b50 : 0);
      double bm = Median(bare_mbs), cm = Median(channel_mbs);
      std::printf("output throughput (%zu MiB, median of %d): channel %.1f MB/s, bare pty %.1f MB/s, "
                  "ratio %.2f (target >= 0.5)\n",
                  megabytes, kRuns, cm, bm, bm > 0 ? cm / bm : 0);
      std::printf("  runs: channel");
      for (double v : channel_mbs) std::printf(" %.1f", v);
      std::printf("; bare");
      for (double v : bare_mbs) std::printf(" %.1f", v);
      std::printf("\n");
    }
  }
  backend.Stop();
  std::filesystem::remove_all(home);
  return status;
}
