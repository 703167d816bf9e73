// Server mode: our application channel behind the real HTTP engine, with the
// production settings (compression switchable) except a rate limit that lets
// the benchmark's control messages through. Control messages:
//   "bench_sync"       -> "bench_ack" to the sender (its earlier messages are done)
//   "bench_broadcast"  -> the 200-row page `count` times to the "bench" topic
//                         through the channel broadcaster (BroadcastDirect)
//   "bench_ping_all"   -> a "heartbeat" to every connection
//   "bench_events"     -> `rate` change events a second for `seconds` through
//                         the batcher (Broadcast), each row stamped with its
//                         send time; then "bench_events_done" to the sender
// Standard input: "rss" answers "RSS=<bytes>" (after giving freed memory
// back), "quit" ends.
#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench.h"
#include "runtime/crash_guard.h"
#include "http/engine.h"
#include "http/server.h"
#include "k8s/watcher/live_list_service.h"
#include "websocket/broadcaster.h"
#include "websocket/core/connection.h"
#include "websocket/server.h"

namespace halcyra::bench {

namespace {

using websocket::core::ConnectionPtr;
using websocket::core::IncomingMessage;

// The benchmark's topics are no items topics, so the live lists are never asked.
struct NoLiveLists : watcher::LiveListService {
  Status StartWatch(const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  void StopWatch(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&) override {}
  bool IsWatching(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  void StopAllForCluster(const std::string&) override {}
  void Resync(const std::string&) override {}
  void SetOnClusterWatched(std::function<void(const std::string&)>) override {}
  void Shutdown() override {}
};

int64_t Field(const IncomingMessage& m, std::string_view key, int64_t fallback) {
  auto p = m.PayloadObject();
  if (!p) return fallback;
  auto it = p->find(key);
  if (it == p->end() || !it->value().is_number()) return fallback;
  return it->value().to_number<int64_t>();
}

}  // namespace

int64_t SelfRss() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  int64_t kb = 0;
  while (std::fgets(line, sizeof(line), f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024;
}

int RunServe(bool compression) {
  RaiseFileLimit();
  IgnoreSigpipe();

  websocket::ServerConfig config;
  config.hub.enable_compression = compression;
  config.rate_limit.max_tokens = 1 << 30;  // control messages come in bursts
  auto channel = websocket::Server::NewServer(config);
  channel->SetupDefaultHandlers(std::make_shared<NoLiveLists>());
  auto hub = channel->Hub();
  auto broadcaster = websocket::WatcherBroadcaster::NewWatcherBroadcaster(hub);
  auto page = BenchPage("bench");
  std::vector<std::thread> generators;
  std::mutex generators_mu;

  auto handler = [](auto fn) { return websocket::core::HandlerFromFunc(fn); };
  channel->RegisterHandler("bench_sync", handler([](const Context&, const ConnectionPtr& c, const IncomingMessage&) {
                             return c->Send(std::string(R"({"type":"bench_ack"})"));
                           }));
  channel->RegisterHandler("bench_broadcast",
                           handler([&](const Context&, const ConnectionPtr&, const IncomingMessage& m) -> Status {
                             for (int64_t i = 0, n = Field(m, "count", 1); i < n; ++i) {
                               (void)broadcaster->BroadcastDirect("bench", page);
                             }
                             return {};
                           }));
  channel->RegisterHandler("bench_ping_all", handler([&](const Context&, const ConnectionPtr&, const IncomingMessage&) {
                             return hub->BroadcastAll(websocket::core::NewOutgoingMessage("heartbeat"));
                           }));
  channel->RegisterHandler(
      "bench_events", handler([&](const Context&, const ConnectionPtr& c, const IncomingMessage& m) -> Status {
        int64_t rate = Field(m, "rate", 10000), seconds = Field(m, "seconds", 2);
        std::lock_guard lock(generators_mu);
        generators.emplace_back([&broadcaster, c, rate, seconds] {
          auto start = std::chrono::steady_clock::now();
          auto end = start + std::chrono::seconds(seconds);
          int64_t sent = 0;
          for (auto tick = start; tick < end; tick += std::chrono::milliseconds(1)) {
            std::this_thread::sleep_until(tick);
            int64_t due = rate * std::chrono::duration_cast<std::chrono::microseconds>(tick - start).count() / 1000000;
            for (; sent < due; ++sent) {
              auto event = std::make_shared<watcher::ResourceEventMessage>();
              event->topic = "bench";
              event->action = "added";
              boost::json::object row{{"uid", fmt::format("e{}", sent)},
                                      {"name", fmt::format("e{}", sent)},
                                      {"namespace", "bench"},
                                      {"ts", NowNs()}};
              event->item = std::make_shared<const watcher::SimplifiedItem>(std::move(row));
              (void)broadcaster->Broadcast("bench", event);
            }
          }
          (void)broadcaster->FlushTopic("bench");
          (void)c->Send(fmt::format(R"({{"type":"bench_events_done","payload":{}}})", sent));
        });
        return {};
      }));

  http::Engine engine;
  engine.Group("/api/v1/ws").GET("", [channel](http::RequestContext& rc) { channel->ServeHTTP(rc); });
  http::Server server(engine);
  if (!server.Listen("127.0.0.1:0")) return 1;
  std::thread serving([&] { (void)server.Serve(); });
  std::cout << "PORT=" << server.port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "rss") {
      malloc_trim(0);
      std::cout << "RSS=" << SelfRss() << std::endl;
    } else if (line == "quit") {
      break;
    }
  }
  {
    std::lock_guard lock(generators_mu);
    for (auto& g : generators) g.join();
  }
  (void)channel->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)));
  (void)server.Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)));
  serving.join();
  return 0;
}

std::shared_ptr<watcher::BulkListMessage> BenchPage(const std::string& topic, int rows) {
  auto items = std::make_shared<std::vector<watcher::ItemRef>>();
  for (int i = 0; i < rows; ++i) {
    boost::json::object row{
        {"name", fmt::format("web-frontend-{:06d}-7c9f8d6b5-x{:04d}", i, i * 7 % 10000)},
        {"namespace", fmt::format("team-{}", i % 12)},
        {"uid", fmt::format("3f2a{:04x}-9c1e-4b7a-8d2f-{:012x}", i, i * 2654435761u % 281474976710656ull)},
        {"creationTimestamp", fmt::format("2024-05-{:02d}T{:02d}:{:02d}:00Z", 1 + i % 28, i % 24, i % 60)},
        {"resourceVersion", fmt::format("{}", 1000000 + i * 37)},
        {"kind", "Pod"},
        {"apiVersion", "v1"},
        {"labels", boost::json::object{{"app", fmt::format("web-{}", i % 9)}, {"pod-template-hash", "7c9f8d6b5"}}},
        {"status", i % 17 == 0 ? "Pending" : "Running"},
        {"ready", "1/1"},
        {"restarts", i % 5},
        {"node", fmt::format("ip-10-0-{}-{}.ec2.internal", i % 8, i % 250)},
        {"podIP", fmt::format("10.42.{}.{}", i % 16, i % 250)},
    };
    items->push_back(std::make_shared<const watcher::SimplifiedItem>(std::move(row)));
  }
  auto page = std::make_shared<watcher::BulkListMessage>();
  page->topic = topic;
  page->count = rows;
  page->items = std::move(items);
  page->epoch = 1;
  return page;
}

}  // namespace halcyra::bench
