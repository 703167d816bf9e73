// The "helm" stream over the channel server's hub with fake connections and
// Helm-shaped Secrets on the fake API server: batches with a growing total
// and the closing message (releases null without any release); a new
// revision, a status change and deletions from the watch, the 500 ms
// thinning; changes made while the watch was down and its resource version
// compacted away; one stream for two subscribers, kept by the one left and
// stopped when the last one's connection closes; the start retried while
// someone listens; actions other than the two exact ones ignored.
#include "websocket/handlers/helm_handler.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "helm/helm_fixtures.h"
#include "k8s/cluster_client_util.h"
#include "websocket/server.h"

namespace halcyra::websocket::handlers {
namespace {

namespace json = boost::json;
using helm::testing::Revision;
using testing::FakeConnection;
using testing::WaitFor;
using namespace std::chrono_literals;

class HelmHandlerTest : public ::testing::Test {
 protected:
  HelmHandlerTest() {
    for (const char* ns : {"apps", "web"}) Put(helm::testing::Namespace(ns));
    service = std::make_shared<helm::Service>(c.access);
    server = Server::NewServer();
    HelmHandler::Options opts;
    opts.fetch_step = 50ms;
    opts.watch_retry = 100ms;
    opts.watch_restart = 300ms;
    opts.start_retry = 50ms;
    handler = HelmHandler::NewHelmHandler(service, server->Hub(), opts);
    server->RegisterHandler("helm", handler);
    server->SetOnTopicEmpty([h = std::weak_ptr(handler)](const std::string& topic) {
      if (auto p = h.lock()) p->OnTopicEmpty(topic);
    });
  }
  ~HelmHandlerTest() override {
    EXPECT_TRUE(server->Shutdown(Context::WithTimeout(Context::Background(), 5s)));
    handler.reset();
  }

  void Put(json::object obj) { ASSERT_TRUE(c.server.store().Put(std::move(obj))); }
  void Store(const Revision& r) { Put(helm::testing::Secret(r)); }
  void DeleteSecret(const std::string& ns, const std::string& name) {
    auto type = c.server.store().Find("", "v1", "secrets");
    ASSERT_TRUE(type);
    ASSERT_TRUE(c.server.store().Delete(*type, ns, name, {}));
  }
  std::shared_ptr<FakeConnection> Connect(std::string id) {
    auto conn = FakeConnection::Make(std::move(id));
    EXPECT_TRUE(server->Hub()->RegisterConnection(conn));
    return conn;
  }
  static void Send(const std::shared_ptr<FakeConnection>& conn, std::string_view action,
                   std::string_view cluster = "fake") {
    conn->Deliver(fmt::format(R"({{"type":"helm","payload":{{"action":"{}","cluster":"{}"}}}})", action, cluster));
  }
  static std::vector<json::object> Batches(const std::shared_ptr<FakeConnection>& conn) {
    std::vector<json::object> out;
    for (auto& m : conn->SentOfType("helm")) {
      if (m.contains("done")) out.push_back(m);
    }
    return out;
  }
  // The change events, as "type ns/name@revision".
  static std::vector<std::string> Events(const std::shared_ptr<FakeConnection>& conn) {
    std::vector<std::string> out;
    for (auto& m : conn->SentOfType("helm")) {
      if (!m.contains("eventType")) continue;
      const auto& r = m.at("release").as_object();
      out.push_back(fmt::format("{} {}/{}@{}", m.at("eventType").as_string().c_str(),
                                r.at("namespace").as_string().c_str(), r.at("name").as_string().c_str(),
                                r.at("revision").as_int64()));
    }
    return out;
  }
  static size_t Count(const std::vector<std::string>& events, const std::string& event) {
    return std::count(events.begin(), events.end(), event);
  }
  bool WaitDone(const std::shared_ptr<FakeConnection>& conn) {
    return WaitFor(
        [&] {
          auto b = Batches(conn);
          return !b.empty() && b.back().at("done").as_bool();
        },
        10s);
  }

  // The closing message went out and the Secret watch is open (a change
  // before that is in the watch's first list, not an event).
  bool WaitWatching(const std::shared_ptr<FakeConnection>& conn) {
    return WaitDone(conn) && WaitFor([&] { return c.server.counters().watches_open >= 1; }, 10s);
  }

  k8s::testutil::FakeCluster c;
  std::shared_ptr<helm::Service> service;
  std::shared_ptr<Server> server;
  std::shared_ptr<HelmHandler> handler;
};

TEST_F(HelmHandlerTest, ClusterWithoutReleasesGetsOnlyTheClosingMessage) {
  auto a = Connect("a");
  Send(a, "subscribe");
  ASSERT_TRUE(WaitDone(a));
  auto batches = Batches(a);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].at("releases").is_null());
  EXPECT_FALSE(batches[0].contains("total"));
  EXPECT_EQ(batches[0].at("cluster"), "fake");
  EXPECT_GT(batches[0].at("progress").at("namespacesTotal").as_int64(), 0);
}

TEST_F(HelmHandlerTest, BatchesThenChangesFromTheWatch) {
  Store({.name = "one", .ns = "apps"});
  Store({.name = "two", .ns = "apps"});
  Store({.name = "site", .ns = "web"});
  auto a = Connect("a");
  Send(a, "subscribe");
  ASSERT_TRUE(WaitDone(a));
  auto batches = Batches(a);
  ASSERT_EQ(batches.size(), 3u);  // apps and web in either order, then the closing message
  int64_t total = 0;
  for (size_t i = 0; i + 1 < batches.size(); ++i) {
    EXPECT_FALSE(batches[i].at("done").as_bool());
    total += static_cast<int64_t>(batches[i].at("releases").as_array().size());
    EXPECT_EQ(batches[i].at("total").as_int64(), total);
  }
  EXPECT_EQ(batches.back().at("releases").as_array().size(), 3u);
  EXPECT_EQ(batches.back().at("total").as_int64(), 3);
  const auto& progress = batches.back().at("progress").as_object();
  EXPECT_EQ(progress.at("namespacesCompleted"), progress.at("namespacesTotal"));
  ASSERT_TRUE(WaitWatching(a));

  // An upgrade: revision 2 stored, revision 1 marked superseded.
  Store({.name = "one", .ns = "apps", .version = 2});
  Store({.name = "one", .ns = "apps", .version = 1, .status = "superseded"});
  ASSERT_TRUE(WaitFor([&] { return Count(Events(a), "modified apps/one@2") >= 1; }, 10s));
  for (auto& m : a->SentOfType("helm")) {
    if (m.contains("eventType") && m.at("eventType") == "modified") {
      EXPECT_EQ(m.at("release").at("chart"), "web");
      EXPECT_EQ(m.at("release").at("chartVersion"), "1.0.0");
    }
  }

  // Three stored revisions deleted: three "deleted", each its own revision.
  Store({.name = "site", .ns = "web", .version = 2, .status = "superseded"});
  Store({.name = "site", .ns = "web", .version = 3});
  for (int v = 1; v <= 3; ++v) DeleteSecret("web", helm::ReleaseSecretName("site", v));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto e = Events(a);
        return Count(e, "deleted web/site@1") == 1 && Count(e, "deleted web/site@2") == 1 &&
               Count(e, "deleted web/site@3") == 1;
      },
      10s));
}

TEST_F(HelmHandlerTest, ChangesWithoutANewStatusAreThinned) {
  Store({.name = "one", .ns = "apps"});
  auto a = Connect("a");
  Send(a, "subscribe");
  ASSERT_TRUE(WaitWatching(a));
  // Two label changes at once: one fetch. A status change right after: one more.
  Store({.name = "one", .ns = "apps", .extra_labels = {{"touch", "1"}}});
  Store({.name = "one", .ns = "apps", .extra_labels = {{"touch", "2"}}});
  ASSERT_TRUE(WaitFor([&] { return Count(Events(a), "modified apps/one@1") == 1; }, 10s));
  Store({.name = "one", .ns = "apps", .status = "failed"});
  ASSERT_TRUE(WaitFor([&] { return Count(Events(a), "modified apps/one@1") == 2; }, 10s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Count(Events(a), "modified apps/one@1"), 2u);
}

TEST_F(HelmHandlerTest, NoChangeIsLostWhileTheWatchIsDownAndItsVersionCompacted) {
  Store({.name = "one", .ns = "apps"});
  Store({.name = "gone", .ns = "apps"});
  auto a = Connect("a");
  Send(a, "subscribe");
  ASSERT_TRUE(WaitWatching(a));
  c.server.DropStreams();
  Store({.name = "fresh", .ns = "apps"});
  DeleteSecret("apps", helm::ReleaseSecretName("gone", 1));
  c.server.Compact();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto e = Events(a);
        return Count(e, "added apps/fresh@1") == 1 && Count(e, "deleted apps/gone@1") == 1;
      },
      10s))
      << fmt::format("{}", fmt::join(Events(a), ", "));
}

TEST_F(HelmHandlerTest, OneStreamForTwoSubscribersStoppedWhenTheLastConnectionCloses) {
  auto a = Connect("a");
  auto b = Connect("b");
  Send(a, "subscribe");
  Send(a, "subscribe");
  Send(b, "subscribe");
  ASSERT_TRUE(WaitDone(a));
  EXPECT_EQ(handler->ActiveStreams(), 1u);
  Send(a, "unsubscribe");
  ASSERT_TRUE(WaitFor([&] { return server->Hub()->Subscribers("helm:releases:fake").size() == 1; }));
  EXPECT_EQ(handler->ActiveStreams(), 1u);
  // Ignored actions change nothing.
  Send(b, "Unsubscribe");
  Send(b, "stop");
  b->Deliver(R"({"type":"helm","payload":{"action":"subscribe","cluster":"fake"}})");
  EXPECT_EQ(handler->ActiveStreams(), 1u);
  b->Disconnect();
  ASSERT_TRUE(WaitFor([&] { return handler->ActiveStreams() == 0; }));
}

TEST_F(HelmHandlerTest, AFailedStartIsRetriedWhileSomeoneListens) {
  auto a = Connect("a");
  Send(a, "subscribe", "later");  // no such cluster yet
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handler->ActiveStreams(), 1u);
  EXPECT_TRUE(Batches(a).empty());
  // The cluster appears in the kubeconfig: a retry finds it.
  ASSERT_TRUE(c.server.WriteKubeconfig(c.home.path() + "/.kube/config", "later"));
  c.access->RefreshClusterCache("");
  ASSERT_TRUE(WaitFor(
      [&] {
        auto batches = Batches(a);
        return !batches.empty() && batches.back().at("done").as_bool();
      },
      10s));
}

}  // namespace
}  // namespace halcyra::websocket::handlers
