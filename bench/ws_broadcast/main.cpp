// bench_ws_broadcast: the application channel against a Node.js `ws` server.
//
//   bench_ws_broadcast serve on|off        our channel (server mode, see serve.cpp)
//   bench_ws_broadcast [--ref FILE.js]... [--ours PATH]... [--quick]
//                      [--only broadcast|events|memory] [--compression on|off]
//                                          the driver: starts the servers as
//                                          children and drives them with one
//                                          client fleet; every --ref adds a
//                                          Node.js server, every --ours another
//                                          build of this program (say, the one
//                                          before a change) beside this one
//
// Figures:
//   1. one 200-row page broadcast to 1000 connections: pages delivered per
//      second when 20 pages go out back to back, and the time one page takes
//      to reach all 1000 (p50/p99), without and with per-message compression;
//      ours and the reference in the same run, the same bytes, the same clients;
//   2. change events a second through the batcher to 1, 10 and 100
//      subscribers, with the end-to-end latency (stamped at the sender, taken
//      at the client) p50/p99;
//   3. memory per idle connection at 1000 and 10000 connections, without and
//      with compression (after each connection got one heartbeat; with
//      compression also after one page).
// bench/ws_broadcast.sh installs the reference's `ws` package into a
// temporary folder and passes NODE_PATH.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "bench.h"
#include "runtime/crash_guard.h"
#include "websocket/broadcaster.h"

extern char** environ;

namespace halcyra::bench {

Child::Child(std::vector<std::string> argv) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

Child::~Child() { Stop(); }

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Child::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  (void)!write(in_, text.data(), text.size());
}

std::optional<std::string> Child::Ask(const std::string& command, const std::string& key) {
  WriteLine(command);
  while (auto line = ReadLine(std::chrono::seconds(30))) {
    if (line->starts_with(key + "=")) return line->substr(key.size() + 1);
  }
  return std::nullopt;
}

double Child::CpuSeconds() const {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid_));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Child::Stop() {
  if (pid_ <= 0) return;
  WriteLine("quit");
  close(in_);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  close(out_);
}

namespace {

// One server to measure: a build of this program in server mode, or a
// Node.js reference script.
struct SideSpec {
  std::string name;
  bool ours = true;
  std::string path;  // our program, or the reference's script
};

struct Options {
  std::vector<SideSpec> sides;  // ours first
  bool quick = false;
  std::string only;  // "broadcast", "events" or "memory": that part alone
  std::string compression;  // "on" or "off": only that way (broadcast, memory)
};

std::string PageFile() {
  static const std::string path = [] {
    std::string p = fmt::format("/tmp/bench_ws_page_{}.json", getpid());
    websocket::WatcherMessage page("bulk_list", BenchPage("bench")->GetData());
    std::ofstream(p) << *page.Marshal();
    return p;
  }();
  return path;
}

size_t PageBytes() {
  websocket::WatcherMessage page("bulk_list", BenchPage("bench")->GetData());
  return page.Marshal()->size();
}

// A running server under test: ours or the reference.
struct ServerUnderTest {
  std::string name;
  std::unique_ptr<Child> child;
  int port = 0;
};

std::optional<ServerUnderTest> StartServer(const SideSpec& spec, bool compression) {
  ServerUnderTest s;
  s.name = spec.name;
  if (spec.ours) {
    s.child = std::make_unique<Child>(std::vector<std::string>{spec.path, "serve", compression ? "on" : "off"});
  } else {
    s.child = std::make_unique<Child>(
        std::vector<std::string>{"node", "--expose-gc", spec.path, PageFile(), compression ? "on" : "off"});
  }
  if (!s.child->ok()) return std::nullopt;
  auto line = s.child->ReadLine(std::chrono::seconds(30));
  if (!line || !line->starts_with("PORT=")) return std::nullopt;
  s.port = std::stoi(line->substr(5));
  return s;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// 1. The page to 1000 connections. Both servers run side by side and take
// turns, so that a busy machine slows both alike.
void BroadcastBench(const Options& o, bool compression, int connections) {
  struct Side {
    std::optional<ServerUnderTest> server;
    std::unique_ptr<Fleet> fleet;
    double best = 0;
    std::vector<double> fanout_ms;
    bool failed = false;
    double cpu = 0;        // server CPU seconds spent in the bursts
    int64_t delivered = 0;  // pages delivered in the bursts
  };
  std::vector<Side> sides;
  for (const auto& spec : o.sides) {
    Side side;
    side.server = StartServer(spec, compression);
    if (!side.server) {
      fmt::print("  {:<8} could not start\n", spec.name);
      continue;
    }
    side.fleet = std::make_unique<Fleet>(side.server->port, compression, 4);
    if (!side.fleet->Grow(connections)) {
      fmt::print("  {:<8} could not connect {} clients\n", side.server->name, connections);
      continue;
    }
    sides.push_back(std::move(side));
  }
  // Seconds until every connection got `pages` more pages; -1 when some went missing.
  auto broadcast = [&](Side& side, int pages) -> double {
    auto& counters = side.fleet->counters();
    int64_t before = counters.pages;
    auto start = std::chrono::steady_clock::now();
    side.fleet->Control(fmt::format(R"({{"type":"bench_broadcast","payload":{{"count":{}}}}})", pages));
    bool ok = WaitUntil([&] { return counters.pages - before >= static_cast<int64_t>(pages) * connections; },
                        std::chrono::seconds(120));
    if (!ok) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const int burst = 20;
  for (auto& side : sides) broadcast(side, 2);  // warm up
  for (int round = 0; round < (o.quick ? 2 : 5); ++round) {
    for (auto& side : sides) {
      double cpu_before = side.server->child->CpuSeconds();
      double secs = broadcast(side, burst);
      side.cpu += side.server->child->CpuSeconds() - cpu_before;
      side.delivered += static_cast<int64_t>(burst) * connections;
      if (secs < 0) side.failed = true;
      else side.best = std::max(side.best, burst * connections / secs);
    }
  }
  for (int i = 0; i < (o.quick ? 10 : 30); ++i) {
    for (auto& side : sides) {
      double secs = broadcast(side, 1);
      if (secs >= 0) side.fanout_ms.push_back(secs * 1000);
    }
  }
  for (auto& side : sides) {
    double mb = side.best * static_cast<double>(PageBytes()) / (1024.0 * 1024.0);
    fmt::print("  {:<8} {:>8.0f} pages/s delivered ({:>5.0f} MiB/s of JSON), server CPU {:>5.1f} us/page;  one page to all: p50 {:>6.1f} ms  p99 {:>6.1f} ms{}\n",
               side.server->name, side.best, mb, side.cpu * 1e6 / std::max<int64_t>(side.delivered, 1),
               Percentile(side.fanout_ms, 0.5), Percentile(side.fanout_ms, 0.99),
               side.failed ? "  (pages went missing)" : "");
    side.fleet->Close();
  }
}

// 2. Events through the batcher.
void EventsBench(const Options& o, const SideSpec& spec) {
  auto server = StartServer(spec, false);
  if (!server) return;
  for (int subscribers : {1, 10, 100}) {
    Fleet fleet(server->port, false, 4);
    if (!fleet.Grow(subscribers)) {
      fmt::print("  could not connect {} subscribers\n", subscribers);
      return;
    }
    for (int rate : {10000, 50000}) {
      auto& counters = fleet.counters();
      counters.events = 0;
      counters.events_done = -1;
      (void)fleet.TakeLatencies();
      const int seconds = o.quick ? 1 : 3;
      auto start = std::chrono::steady_clock::now();
      fleet.Control(fmt::format(R"({{"type":"bench_events","payload":{{"rate":{},"seconds":{}}}}})", rate, seconds));
      WaitUntil([&] { return counters.events_done >= 0; }, std::chrono::seconds(seconds + 30));
      int64_t sent = counters.events_done;
      WaitUntil([&] { return counters.events >= sent * subscribers; }, std::chrono::seconds(10));
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      auto samples = fleet.TakeLatencies();
      std::vector<double> ms;
      ms.reserve(samples.size());
      for (int64_t ns : samples) ms.push_back(static_cast<double>(ns) / 1e6);
      fmt::print("  {:<8} {:>3} subscriber(s), offered {:>6}/s: {:>8.0f} events/s to each ({:>9} of {:>9} delivered)  latency p50 {:>6.1f} ms  p99 {:>6.1f} ms\n",
                 spec.name, subscribers, rate, static_cast<double>(counters.events) / subscribers / secs, counters.events.load(),
                 sent * subscribers, Percentile(ms, 0.5), Percentile(ms, 0.99));
    }
    fleet.Close();
  }
}

// 3. Memory of idle connections.
void MemoryBench(const SideSpec& spec, bool compression, int connections) {
  auto server = StartServer(spec, compression);
  if (!server) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto before = server->child->Ask("rss", "RSS");
  Fleet fleet(server->port, compression, 4);
  if (!fleet.Grow(connections)) {
    fmt::print("  {:<8} could not connect {} clients\n", server->name, connections);
    return;
  }
  auto& counters = fleet.counters();
  fleet.Control(R"({"type":"bench_ping_all"})");
  WaitUntil([&] { return counters.heartbeats >= connections; }, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto idle = server->child->Ask("rss", "RSS");
  std::string after_page;
  if (compression) {
    fleet.Control(R"({"type":"bench_broadcast","payload":{"count":1}})");
    WaitUntil([&] { return counters.pages >= connections; }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (auto paged = server->child->Ask("rss", "RSS"); paged && before) {
      after_page = fmt::format(", {:.1f} KiB after one page",
                               static_cast<double>(std::stoll(*paged) - std::stoll(*before)) / connections / 1024);
    }
  }
  if (before && idle) {
    double per = static_cast<double>(std::stoll(*idle) - std::stoll(*before)) / connections / 1024;
    fmt::print("  {:<8} {:>5} connections, compression {:<3}: {:>6.1f} KiB per idle connection{}\n", server->name,
               connections, compression ? "on" : "off", per, after_page);
  }
  fleet.Close();
}

}  // namespace

}  // namespace halcyra::bench

int main(int argc, char** argv) {
  using namespace halcyra::bench;
  if (argc >= 2 && std::string(argv[1]) == "serve") return RunServe(argc >= 3 && std::string(argv[2]) == "on");

  Options o;
  o.sides.push_back(SideSpec{"ours", true, argv[0]});
  int refs = 0, others = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ref" && i + 1 < argc) {
      o.sides.push_back(SideSpec{refs++ ? fmt::format("node ws{}", refs) : "node ws", false, argv[++i]});
    }
    if (a == "--ours" && i + 1 < argc) o.sides.push_back(SideSpec{fmt::format("ours{}", ++others + 1), true, argv[++i]});
    if (a == "--quick") o.quick = true;
    if (a == "--only" && i + 1 < argc) o.only = argv[++i];
    if (a == "--compression" && i + 1 < argc) o.compression = argv[++i];
  }
  long files = halcyra::RaiseFileLimit();
  halcyra::IgnoreSigpipe();
  if (others + refs > 1) {
    for (const auto& side : o.sides) fmt::print("({} = {})\n", side.name, side.path);
  }
  if (refs == 0) fmt::print("(no reference: pass --ref ws_broadcast/ref_server.js with NODE_PATH set; see ws_broadcast.sh)\n");

  auto part = [&](const char* name) { return o.only.empty() || o.only == name; };
  if (part("broadcast")) {
    fmt::print("ws_broadcast: one {}-byte page of 200 rows to 1000 connections\n", PageBytes());
    for (bool compression : {false, true}) {
      if (!o.compression.empty() && o.compression != (compression ? "on" : "off")) continue;
      fmt::print(" compression {}:\n", compression ? "on (permessage-deflate, no context takeover, level 1)" : "off");
      BroadcastBench(o, compression, 1000);
    }
  }
  if (part("events")) {
    fmt::print("ws_events: change events through the batcher (250 ms or 100 slots), one object each\n");
    for (const auto& spec : o.sides) {
      if (spec.ours) EventsBench(o, spec);
    }
  }
  if (part("memory")) {
    fmt::print("ws_idle_memory: server RSS growth per idle connection (file limit {})\n", files);
    int most = files >= 20000 ? 10000 : static_cast<int>(files / 2 - 100);
    for (bool compression : {false, true}) {
      if (!o.compression.empty() && o.compression != (compression ? "on" : "off")) continue;
      for (int n : {1000, most}) {
        for (const auto& spec : o.sides) MemoryBench(spec, compression, n);
      }
    }
  }
  std::remove(PageFile().c_str());
  return 0;
}
