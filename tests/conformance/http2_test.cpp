// Many watches opened by our client share one TLS connection where the
// server speaks HTTP/2 (the real one does, through ALPN): counted by our
// engine and by the kernel (ESTABLISHED sockets of this process to the
// server's port).
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "conformance.h"
#include "kube/rest/watch.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;

// The inodes of this process's sockets.
std::set<std::string> OwnSocketInodes() {
  std::set<std::string> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    char target[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string link(target, static_cast<size_t>(n));
    if (link.starts_with("socket:[")) out.insert(link.substr(8, link.size() - 9));
  }
  closedir(dir);
  return out;
}

// ESTABLISHED TCP connections of this process to 127.0.0.1:`port`.
size_t EstablishedTo(int port) {
  std::set<std::string> own = OwnSocketInodes();
  size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && own.contains(inode)) ++count;
    }
  }
  return count;
}

using Http2Test = ConformanceTest;

TEST_P(Http2Test, TwentyWatchesShareOneConnection) {
  constexpr int kWatches = 20;
  std::string ns = Namespace("h2");
  // An engine and pool of this test's own, so that only these watches count.
  std::unique_ptr<kube::CurlEngine> engine = kube::CurlEngine::New();
  auto cfg = ClientFor(target().kubeconfig);  // for its RestConfig
  ASSERT_TRUE(cfg);
  auto client = kube::Client::New((*cfg)->config(), {.pool = "h2-test", .engine = engine.get()});
  ASSERT_TRUE(client) << client.error().message();
  auto cms = (*client)->Resource(resources::kConfigMaps).Namespace(ns);
  ASSERT_TRUE(Resource(resources::kConfigMaps, ns)
                  .Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"watched"}})")));
  size_t before = EstablishedTo(target().port);
  auto start = cms.List(ctx());
  ASSERT_TRUE(start) << start.error().message();

  std::vector<std::unique_ptr<kube::Watch>> watches;
  for (int i = 0; i < kWatches; ++i) {
    auto w = cms.Watch(ctx(), {.resource_version = start->resource_version, .timeout_seconds = 60});
    ASSERT_TRUE(w) << w.error().message();
    watches.push_back(std::move(*w));
  }
  // One more, to see the protocol the answers came in.
  auto probe = (*client)->Stream(ctx(), {.path = "/api/v1/namespaces/" + ns + "/configmaps",
                                         .query = {{"watch", "1"}, {"resourceVersion", start->resource_version}}});
  ASSERT_TRUE(probe) << probe.error().message();
  std::string version((*probe)->http_version());
  size_t opened = engine->connections_opened();
  size_t after = EstablishedTo(target().port);
  size_t established = after - before;


  size_t want = 1;
  std::string want_version = "2";
  if (KnownFakeDifference("the fake speaks HTTP/1.1 only (no h2 in its TLS ALPN): every watch takes a connection "
                          "of its own")) {
    want = kWatches + 1;
    want_version = "1.1";
  }
  EXPECT_EQ(version, want_version);
  EXPECT_EQ(opened, want) << "connections our engine opened for a list and " << kWatches + 1 << " watches";
  EXPECT_EQ(established, want) << "ESTABLISHED connections of this process to port " << target().port;

  // Every one of them is live.
  ASSERT_TRUE(Resource(resources::kConfigMaps, ns).Patch(ctx(), "watched", kube::PatchType::kMerge, R"({"data":{"a":"1"}})"));
  auto deadline = Context::WithTimeout(ctx(), 20s);
  for (auto& w : watches) {
    auto ev = w->Next(deadline);
    ASSERT_TRUE(ev && *ev) << (ev ? "stream ended" : ev.error().message());
    EXPECT_EQ((*ev)->type, kube::EventType::kModified);
  }
  for (auto& w : watches) w->Stop();
  (*probe)->Cancel();
}

CONFORMANCE_TARGETS(Http2Test);

}  // namespace
}  // namespace halcyra::conformance
