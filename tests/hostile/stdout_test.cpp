// A parent that stops reading our standard output (where the access log
// goes): routes keep answering and SIGTERM still ends the process within the
// shutdown deadline. (The count of dropped lines: tests/http.)
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_fixture.h"

namespace halcyra::testing {
namespace {

using namespace std::chrono_literals;

// `total` requests over a few keep-alive connections, alternating the health
// route and a path that matches no route (both answered on the I/O
// threads); returns how many got their answer.
int Hammer(Backend& backend, int total) {
  constexpr int kConnections = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      auto client = backend.Client();
      for (int i = t; i < total; i += kConnections) {
        auto reply = client.Get(i % 2 ? "/api/v1/health" : "/api/v1/nope");
        if (reply.status == (i % 2 ? 200 : 404)) answered.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : threads) t.join();
  return answered.load();
}

TEST(HostileStdout, StalledReaderStopsNoRouteAndNoShutdown) {
  Backend backend;
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();

  // 100 000 access-log lines: far past the pipe and the log's own buffer.
  backend.process().PauseStdout();
  EXPECT_EQ(Hammer(backend, 100000), 100000);
  EXPECT_EQ(backend.Client().Get("/api/v1/health").status, 200);

  // SIGTERM, with the reader still stalled, ends the process within the
  // shutdown deadline (30 s).
  backend.process().Signal(SIGTERM);
  auto status = backend.process().Wait(40s);
  ASSERT_TRUE(status.has_value()) << "still running 40 s after SIGTERM";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace halcyra::testing
