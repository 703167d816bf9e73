// The whole service set in this process, as the entry builds it (runtime,
// store, cluster access object, cache and bus, handler, status manager,
// channel server, HTTP server): it serves a request, a cluster probe and a
// channel connection, shuts down, and leaves no thread behind; twice in one
// process, so that nothing of the first run (a thread, a pool, an installed
// instance) survives into the second. Under ASan, LeakSanitizer checks at exit
// that the tear-down freed what the start-up made.
#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/app.h"
#include "common/process_instance.h"
#include "runtime/worker_pool.h"
#include "support/backend_process.h"
#include "support/channel_client.h"
#include "support/http_client.h"

namespace halcyra::app {
namespace {

using namespace std::chrono_literals;

size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Threads end a moment after they are joined by the kernel's count; allow
// that moment, no more.
size_t SettledThreadCount(size_t want) {
  for (int i = 0; i < 100 && ThreadCount() != want; ++i) std::this_thread::sleep_for(10ms);
  return ThreadCount();
}

class BackendLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("PORT", "127.0.0.1:0", 1);
    unsetenv("KUBECONFIG");
    unsetenv("HALCYRA_SESSION_SECRET");
    // One cluster that refuses connections: the status probe and the status
    // route go through the curl engine and a deadline.
    std::filesystem::create_directories(home_.path() + "/.kube");
    std::ofstream(home_.path() + "/.kube/config") << R"(apiVersion: v1
kind: Config
clusters:
- name: down
  cluster:
    server: https://127.0.0.1:1
contexts:
- name: down
  context:
    cluster: down
    user: down
users:
- name: down
  user:
    token: t
current-context: down
)";
  }

  testing::TempHome home_;
};

TEST_F(BackendLifecycleTest, ServesAndShutsDownTwiceLeavingNoThread) {
  const size_t threads_before = ThreadCount();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    auto backend = Backend::Start();
    ASSERT_TRUE(backend) << "exit status " << backend.error();
    EXPECT_TRUE(ProcessInstance<ElasticPool>::Installed());
    (*backend)->Serve(nullptr);
    int port = (*backend)->port();

    testing::HttpClient http("127.0.0.1", port);
    auto health = http.Get("/api/v1/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    auto clusters = http.Get("/api/v1/clusters");
    EXPECT_EQ(clusters.status, 200) << clusters.body;
    EXPECT_NE(clusters.body.find("\"down\""), std::string::npos) << clusters.body;
    auto status = http.Get("/api/v1/cluster/status?cluster=down&force=true");
    EXPECT_EQ(status.status, 200) << status.body;
    EXPECT_NE(status.body.find("connection refused"), std::string::npos) << status.body;

    testing::TestClient channel(port);
    ASSERT_EQ(channel.Connect(), 101);
    ASSERT_TRUE(channel.Write("not json"));
    auto reply = channel.Read(5s);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(boost::json::parse(*reply).at("code"), "INVALID_FORMAT");

    // The channel connection stays open into the shutdown, which closes it;
    // the client reads on until then and answers the close.
    std::thread reader([&channel] {
      while (channel.Read(30s)) {
      }
    });
    auto shutdown_began = std::chrono::steady_clock::now();
    (*backend)->Shutdown();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - shutdown_began, 5s);
    EXPECT_FALSE(ProcessInstance<ElasticPool>::Installed());
    backend->reset();
    EXPECT_EQ(SettledThreadCount(threads_before), threads_before);
  }
}

}  // namespace
}  // namespace halcyra::app
