// The backend's shutdown ends virtual-cluster tunnels: two virtual clusters
// of a fake host are connected over the HTTP route, then the ordered
// shutdown runs. The tunnels are disconnected as one of its steps (between
// "Shutting down server..." and "Server exited", not only when the cluster
// access object is torn down after it), and their ports refuse connections.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/app.h"
#include "logger/logger.h"
#include "k8s/vcluster_fixture.h"
#include "support/http_client.h"
#include "support/loopback_socket.h"

namespace halcyra::app {
namespace {

using namespace std::chrono_literals;

TEST(VClusterShutdown, TheOrderedShutdownClosesEveryTunnel) {
  k8s::testutil::VClusterFixture f;
  f.AddVCluster("team-a", "vc1");
  f.AddVCluster("team-b", "vc2");
  setenv("HOME", f.home.path().c_str(), 1);
  setenv("PORT", "127.0.0.1:0", 1);
  unsetenv("KUBECONFIG");
  unsetenv("HALCYRA_SESSION_SECRET");

  auto backend = Backend::Start();
  ASSERT_TRUE(backend) << "exit status " << backend.error();
  (*backend)->Serve(nullptr);
  testing::HttpClient http("127.0.0.1", (*backend)->port());
  std::vector<int> ports;
  for (const char* body : {R"({"host":"host","namespace":"team-a","name":"vc1"})",
                           R"({"host":"host","namespace":"team-b","name":"vc2"})"}) {
    auto conn = http.Request("POST", "/api/v1/cluster/vclusters/connect", {{"Content-Type", "application/json"}}, body);
    ASSERT_EQ(conn.status, 200) << conn.body;
    ports.push_back(static_cast<int>(boost::json::parse(conn.body).at("localPort").as_int64()));
  }
  for (int port : ports) {
    int fd = testing::ConnectLoopback(port);
    ASSERT_GE(fd, 0) << "the tunnel listens on " << port;
    ::close(fd);
  }

  std::mutex mu;
  std::vector<std::string> lines;
  logger::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto began = std::chrono::steady_clock::now();
  (*backend)->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  for (int port : ports) {
    EXPECT_LT(testing::ConnectLoopback(port), 0) << "port " << port << " still accepts";
  }
  backend->reset();
  logger::SetSink({});

  auto at = [&](const std::string& needle) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    return it - lines.begin();
  };
  auto begun = at("Shutting down server..."), exited = at("Server exited");
  ASSERT_LT(exited, static_cast<std::ptrdiff_t>(lines.size()));
  for (const char* id : {"vcluster:host:team-a:vc1", "vcluster:host:team-b:vc2"}) {
    SCOPED_TRACE(id);
    auto disconnected = at(std::string("[VCLUSTER] Disconnected ") + id);
    EXPECT_GT(disconnected, begun);
    EXPECT_LT(disconnected, exited);
  }
}

}  // namespace
}  // namespace halcyra::app
