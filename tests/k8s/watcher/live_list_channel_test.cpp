// Live lists end to end: the backend binary, a fake API server with 10 000
// pods, and channel clients that subscribe, see the list in pages, follow
// changes in batches, join a running watch, come back within the grace
// period, and after a restart see the stored snapshot first.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "fake_apiserver.h"
#include "k8s/vcluster_fixture.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"
#include "support/eventually.h"

namespace halcyra::watcher {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::Eventually;
using halcyra::testing::TestClient;

constexpr int kPods = 10000;
const std::string kTopic = "items:fake::v1:pods:";

// The live-list messages a client received, batches unpacked, in order.
struct Received {
  std::vector<boost::json::object> messages;

  std::vector<boost::json::object> OfType(std::string_view type, size_t from = 0) const {
    std::vector<boost::json::object> out;
    for (size_t i = from; i < messages.size(); ++i) {
      if (messages[i].at("type").as_string() == type) out.push_back(messages[i]);
    }
    return out;
  }
};

// Reads until `done` holds for what was received (true), or `timeout`.
bool ReadUntil(TestClient& client, Received& got, const std::function<bool(const Received&)>& done,
               std::chrono::milliseconds timeout = 60s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto text = client.Read(left);
    if (!text) return false;
    boost::json::value v;
    if (!ParseJson(*text, v) || !v.is_object()) continue;
    auto& m = v.as_object();
    if (m.at("type") == "batch") {
      for (auto& e : m.at("events").as_array()) {
        if (e.is_object()) got.messages.push_back(e.as_object());
      }
    } else if (m.at("type") != "heartbeat") {
      got.messages.push_back(std::move(m));
    }
  }
  return true;
}

// Waits for the n-th sync_complete of the topic after `from`.
bool ReadUntilSync(TestClient& client, Received& got, size_t from = 0, size_t n = 1) {
  return ReadUntil(client, got, [&](const Received& r) { return r.OfType("sync_complete", from).size() >= n; });
}

std::string Subscribe(const std::string& topic) {
  return fmt::format(R"({{"type":"subscribe","payload":{{"topic":"{}","sortBy":"name","sortOrder":"asc"}}}})", topic);
}
std::string Unsubscribe(const std::string& topic) {
  return fmt::format(R"({{"type":"unsubscribe","payload":{{"topic":"{}"}}}})", topic);
}

boost::json::object Pod(const std::string& name, const std::string& image) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", {{"containers", boost::json::array{{{"name", "c"}, {"image", image}}}}}}};
}

class LiveListChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::FakeOptions opts;
    opts.shape.namespaces = 10;
    opts.shape.pods = kPods;
    opts.shape.metrics = false;
    auto url = server.Start(opts);
    ASSERT_TRUE(url) << url.error().message();
    std::filesystem::create_directories(home.path() + "/.kube");
    ASSERT_TRUE(server.WriteKubeconfig(home.path() + "/.kube/config", "fake"));
  }
  void TearDown() override { StopBackend(); }

  void StartBackend() {
    halcyra::testing::Backend::Options o;
    o.home = home.path();
    backend = std::make_unique<halcyra::testing::Backend>(o);
    ASSERT_TRUE(backend->Start()) << backend->process().Stderr();
  }
  void StopBackend() {
    if (!backend) return;
    backend->process().Signal(SIGTERM);
    backend->process().Wait(30s);
    backend.reset();
  }
  std::unique_ptr<TestClient> Connect() {
    auto client = std::make_unique<TestClient>(backend->port());
    EXPECT_EQ(client->Connect(), 101);
    return client;
  }
  uint64_t PodRequests() { return server.RequestsTo("/api/v1/pods"); }

  fake::FakeApiServer server;
  halcyra::testing::TempHome home;
  std::unique_ptr<halcyra::testing::Backend> backend;
};

TEST_F(LiveListChannelTest, SubscribeListFollowJoinReturnAndRestart) {
  StartBackend();
  auto a = Connect();
  ASSERT_TRUE(a->Write(Subscribe("counts:fake")));
  ASSERT_TRUE(a->Write(Subscribe(kTopic)));
  Received got;
  ASSERT_TRUE(ReadUntilSync(*a, got)) << "no sync_complete";

  // The list: minimal quick page, the same objects in full, then pages of at
  // most 100 without the rows already sent.
  auto pages = got.OfType("bulk_list");
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(pages[0].at("isMinimal"), true);
  EXPECT_EQ(pages[0].at("count"), 25);
  EXPECT_FALSE(pages[1].contains("isMinimal"));
  EXPECT_EQ(pages[1].at("count"), 25);
  uint64_t epoch = pages[0].at("epoch").to_number<uint64_t>();
  std::multiset<std::string> names;
  for (size_t i = 1; i < pages.size(); ++i) {
    EXPECT_LE(pages[i].at("count").to_number<int64_t>(), 100);
    EXPECT_EQ(pages[i].at("epoch").to_number<uint64_t>(), epoch);
    for (const auto& row : pages[i].at("items").as_array()) names.insert(std::string(row.at("name").as_string()));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kPods)) << "every pod once";
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), static_cast<size_t>(kPods));
  auto sync = got.OfType("sync_complete")[0];
  EXPECT_EQ(sync.at("itemCount"), kPods);
  EXPECT_EQ(sync.at("epoch").to_number<uint64_t>(), epoch);
  ASSERT_TRUE(ReadUntil(*a, got, [](const Received& r) { return !r.OfType("count").empty(); }));
  EXPECT_EQ(got.OfType("count")[0].at("count"), kPods);

  // A create, an update and a delete arrive as events in batches.
  size_t mark = got.messages.size();
  ASSERT_TRUE(server.store().Put(Pod("e2e-new", "nginx:1")));
  ASSERT_TRUE(server.store().Put(Pod("e2e-new", "nginx:2")));
  auto type = server.store().Find("", "v1", "pods");
  ASSERT_TRUE(type);
  ASSERT_TRUE(server.store().Delete(*type, "default", "e2e-new", {}));
  // The batch keeps one slot per object: the latest change of e2e-new wins.
  ASSERT_TRUE(ReadUntil(*a, got, [&](const Received& r) {
    for (const auto& e : r.OfType("event", mark)) {
      if (e.at("action") == "deleted" && e.at("item").at("name") == "e2e-new") return true;
    }
    return false;
  }));

  // A 410 mid-stream: a new list with a new epoch, no row twice.
  mark = got.messages.size();
  ASSERT_TRUE(Eventually([&] { return server.counters().watches_open >= 1; }, 10000ms));
  server.ExpireWatches();
  ASSERT_TRUE(ReadUntilSync(*a, got, mark));
  std::multiset<std::string> relisted;
  for (const auto& p : got.OfType("bulk_list", mark)) {
    EXPECT_EQ(p.at("epoch").to_number<uint64_t>(), epoch + 1);
    if (p.contains("isMinimal")) continue;
    for (const auto& row : p.at("items").as_array()) relisted.insert(std::string(row.at("name").as_string()));
  }
  EXPECT_EQ(relisted.size(), static_cast<size_t>(kPods));
  EXPECT_EQ(std::set<std::string>(relisted.begin(), relisted.end()).size(), static_cast<size_t>(kPods));
  EXPECT_EQ(got.OfType("sync_complete", mark)[0].at("itemCount"), kPods);

  // A second subscriber gets the cached rows; the cluster is not listed again.
  ASSERT_TRUE(Eventually([&] { return server.counters().watches_open >= 1; }, 10000ms));
  uint64_t requests = PodRequests();
  auto b = Connect();
  ASSERT_TRUE(b->Write(Subscribe(kTopic)));
  Received got_b;
  ASSERT_TRUE(ReadUntilSync(*b, got_b));
  auto resend = got_b.OfType("bulk_list");
  ASSERT_FALSE(resend.empty());
  EXPECT_LE(resend[0].at("count").to_number<int64_t>(), 100);
  size_t resent = 0;
  for (const auto& p : resend) resent += p.at("items").as_array().size();
  EXPECT_EQ(resent, static_cast<size_t>(kPods));
  EXPECT_EQ(got_b.OfType("sync_complete")[0].at("epoch").to_number<uint64_t>(), epoch + 2);
  EXPECT_EQ(PodRequests(), requests);

  // Both leave and one comes back within the grace period: the same watch.
  ASSERT_TRUE(b->Write(Unsubscribe(kTopic)));
  ASSERT_TRUE(a->Write(Unsubscribe(kTopic)));
  std::this_thread::sleep_for(300ms);
  mark = got.messages.size();
  ASSERT_TRUE(a->Write(Subscribe(kTopic)));
  ASSERT_TRUE(ReadUntilSync(*a, got, mark));
  EXPECT_EQ(got.OfType("sync_complete", mark)[0].at("itemCount"), kPods);
  EXPECT_EQ(PodRequests(), requests) << "no new list or watch";

  // A restart saves the snapshot and shows it before the first page.
  a.reset();
  b.reset();
  StopBackend();
  StartBackend();
  auto c = Connect();
  ASSERT_TRUE(c->Write(Subscribe(kTopic)));
  Received after;
  ASSERT_TRUE(ReadUntilSync(*c, after));
  auto first = after.OfType("bulk_list");
  ASSERT_GE(first.size(), 2u);
  EXPECT_FALSE(first[0].contains("isMinimal")) << "the snapshot comes first";
  EXPECT_EQ(first[0].at("epoch"), 1);
  EXPECT_EQ(first[0].at("count"), 200);
  bool minimal_later = false;
  for (const auto& p : first) minimal_later |= p.contains("isMinimal") && p.at("epoch") == 2;
  EXPECT_TRUE(minimal_later) << "then the list sync";
}

// The tunnel of a virtual cluster, with the backend's own waits (health
// every 4 s, two failures in a row to give up): each of its states reaches
// every channel connection as vcluster_status, unasked.
TEST(LiveListChannelVClusterTest, EveryConnectionReceivesEachTunnelState) {
  k8s::testutil::VClusterFixture f;
  f.AddVCluster("team-a", "vc1");
  const std::string id = "vcluster:host:team-a:vc1";
  halcyra::testing::Backend::Options o;
  o.home = f.home.path();
  halcyra::testing::Backend backend(o);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<TestClient>(backend.port()));
    ASSERT_EQ(clients.back()->Connect(), 101);
  }
  std::vector<Received> got(clients.size());
  // The states of the tunnel each client was sent from message `from` on,
  // as "state/detail".
  auto states = [&](const Received& r, size_t from = 0) {
    std::vector<std::string> out;
    for (const auto& m : r.OfType("vcluster_status", from)) {
      if (m.at("cluster") != id.c_str()) continue;
      std::string state(m.at("state").as_string());
      if (auto* detail = m.if_contains("detail"); detail && !detail->as_string().empty()) {
        state += "/" + std::string(detail->as_string());
      }
      out.push_back(std::move(state));
    }
    return out;
  };
  auto has = [&](const std::string& state, size_t from = 0) {
    return [&, state, from](const Received& r) {
      auto s = states(r, from);
      return std::find(s.begin(), s.end(), state) != s.end();
    };
  };

  auto http = backend.Client();
  auto conn = http.Request("POST", "/api/v1/cluster/vclusters/connect", {{"Content-Type", "application/json"}},
                           R"({"host":"host","namespace":"team-a","name":"vc1"})");
  ASSERT_EQ(conn.status, 200) << conn.body;
  const int64_t port = boost::json::parse(conn.body).at("localPort").as_int64();
  std::vector<size_t> marks;
  uint64_t first_generation = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ReadUntil(*clients[i], got[i], has("healthy"))) << "no healthy status; received:" << [&] {
      std::string all;
      for (const auto& m : got[i].messages) all += " " + boost::json::serialize(m);
      return all;
    }() << "\n" << backend.process().Stderr();
    EXPECT_EQ(states(got[i]), (std::vector<std::string>{"connecting", "healthy"}));
    auto healthy = got[i].OfType("vcluster_status").back();
    EXPECT_EQ(healthy.at("localPort"), port);
    first_generation = healthy.at("generation").to_number<uint64_t>();
    EXPECT_GT(first_generation, 0u);
    marks.push_back(got[i].messages.size());
  }

  // The virtual cluster's server goes away and the host's streams drop:
  // after two failed probes the tunnel is torn down, and once the server is
  // back it heals, under a newer generation.
  ASSERT_TRUE(f.vc.SetRefuseConnections(true));
  f.host.DropStreams();
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ReadUntil(*clients[i], got[i], has("reconnecting/tunnel lost", marks[i]))) << "no tunnel lost";
  }
  ASSERT_TRUE(f.vc.SetRefuseConnections(false));
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ReadUntil(*clients[i], got[i], has("healthy", marks[i]))) << "no healthy status after the outage";
    auto s = states(got[i], marks[i]);
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0], "reconnecting/health probe failing");
    EXPECT_EQ(s[1], "reconnecting/tunnel lost");
    EXPECT_EQ(s.back(), "healthy");
    EXPECT_GT(got[i].OfType("vcluster_status").back().at("generation").to_number<uint64_t>(), first_generation);
  }
}

}  // namespace
}  // namespace halcyra::watcher
