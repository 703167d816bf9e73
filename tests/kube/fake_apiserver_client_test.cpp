// Our client against the fake API server: every auth mode over TLS, list
// paging of a generated cluster, watches with bookmarks and both forms of
// 410, logs following a growing log, and network failures in Go's words.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "kube/rest/client.h"
#include "kube/rest/logs.h"
#include "kube/rest/watch.h"

namespace halcyra::kube {
namespace {

namespace json = boost::json;
using halcyra::fake::AuthMode;
using halcyra::fake::FakeApiServer;
using halcyra::fake::FakeOptions;
using halcyra::fake::Fault;
using ::testing::HasSubstr;

// The clients get a raw pointer to `engine`. They are locals of the test bodies, so they are gone
// before the fixture destroys it.
struct FakeServerTest : ::testing::Test {
  std::unique_ptr<CurlEngine> engine = CurlEngine::New();
  FakeApiServer server;

  void Start(FakeOptions opts) {
    auto url = server.Start(std::move(opts));
    ASSERT_TRUE(url) << url.error().message();
  }

  // Holds no credentials; tests add a token, a certificate or a plug-in to their copy.
  RestConfig Config() const {
    RestConfig c;
    c.host = server.url();
    c.ca_data = server.ca_pem();
    return c;
  }

  std::shared_ptr<Client> Connect(const RestConfig& config) {
    ClientOptions opts;
    opts.engine = engine.get();
    auto c = Client::New(config, opts);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
};

TEST_F(FakeServerTest, EveryAuthModeOverTls) {
  FakeOptions opts;
  opts.tls = true;
  opts.auth = AuthMode::kToken;
  Start(opts);
  auto ctx = Context::Background();

  RestConfig token = Config();
  token.bearer_token = server.token();
  EXPECT_TRUE(TypedClient(Connect(token)).Namespaces().List(ctx));

  // Trusts the CA but brings no identity, so the refusal must be a 401 from the server and not a
  // TLS failure.
  RestConfig none = Config();
  auto refused = TypedClient(Connect(none)).Namespaces().List(ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUnauthorized(refused.error())) << refused.error().message();

  // A plug-in that prints the server's token.
  auto dir = std::filesystem::temp_directory_path() / ("k8srest-fake-" + std::to_string(::getpid()));
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the plug-in is run.
  std::ofstream(dir / "plugin.sh") << "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\","
                                      "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s\"}}' '"
                                   << server.token() << "'\n";
  RestConfig exec = Config();
  // The script is passed to /bin/sh as an argument, so it needs no execute permission. The version
  // named here is the same one that the script prints in its answer.
  exec.exec = ExecConfig{.command = "/bin/sh", .args = {(dir / "plugin.sh").string()},
                         .api_version = "client.authentication.k8s.io/v1beta1"};
  auto via_plugin = TypedClient(Connect(exec)).Namespaces().List(ctx);
  EXPECT_TRUE(via_plugin) << via_plugin.error().message();
  std::filesystem::remove_all(dir);
}

TEST_F(FakeServerTest, ClientCertificateAuth) {
  FakeOptions opts;
  opts.tls = true;
  opts.auth = AuthMode::kCert;
  Start(opts);
  RestConfig cert = Config();
  cert.cert_data = server.client_cert_pem();
  cert.key_data = server.client_key_pem();
  auto list = TypedClient(Connect(cert)).Namespaces().List(Context::Background());
  EXPECT_TRUE(list) << list.error().message();
  RestConfig stranger = Config();
  // With no CA the client itself rejects the server's certificate, so the missing client
  // certificate never comes into play.
  stranger.ca_data = "";
  auto untrusted = TypedClient(Connect(stranger)).Namespaces().List(Context::Background());
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message(), HasSubstr("x509: certificate signed by unknown authority"));
}

TEST_F(FakeServerTest, PagesThroughAGeneratedCluster) {
  FakeOptions opts;
  opts.shape.namespaces = 3;
  opts.shape.pods = 45;
  Start(opts);
  auto pods = TypedClient(Connect(Config())).Pods("");
  ListOptions page;
  page.limit = 10;
  size_t total = 0;
  int pages = 0;
  std::optional<int64_t> first_remaining;
  for (;;) {
    auto list = pods.List(Context::Background(), page);
    ASSERT_TRUE(list) << list.error().message();
    // Only the first page's count is kept, because it shrinks with every page that follows.
    if (pages++ == 0) first_remaining = list->remaining_item_count;
    total += list->items().size();
    // An empty token marks the last page; otherwise the token is sent back to fetch the page after
    // this one.
    if (list->continue_token.empty()) break;
    page.continue_token = list->continue_token;
  }
  auto all = pods.List(Context::Background());
  ASSERT_TRUE(all);
  EXPECT_EQ(total, all->items().size());
  // The generator may make more pods than asked for, so 45 is only a lower bound and the exact
  // total is taken from the unpaged list.
  EXPECT_GE(total, 45u);
  // Rounds up to whole pages of 10: 45 pods give 54 / 10 = 5, and 50 give 59 / 10 = 5 as well.
  EXPECT_EQ(pages, static_cast<int>((total + 9) / 10));
  ASSERT_TRUE(first_remaining);
  // The first page takes 10, so with 45 pods 35 would remain.
  EXPECT_EQ(*first_remaining, static_cast<int64_t>(total) - 10);
}

TEST_F(FakeServerTest, WatchSeesChangesAndBookmarksAndGoneInBothForms) {
  FakeOptions opts;
  // Bookmarks come every 20 ms, so the loop below does not wait long for one.
  opts.bookmark_interval = std::chrono::milliseconds(20);
  Start(opts);
  auto cms = TypedClient(Connect(Config())).ConfigMaps("default");
  // One deadline covers the whole test, so a watch that stays silent fails in Next instead of
  // hanging.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto list = cms.List(ctx);
  ASSERT_TRUE(list) << list.error().message();
  // Starting at the list's version leaves no gap: the ConfigMap created next must arrive as an
  // event.
  auto watch = cms.Watch(ctx, WatchOptions{.resource_version = list->resource_version, .allow_bookmarks = true});
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_TRUE(cms.Create(ctx, json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"probe"}})")));
  bool added = false, bookmark = false;
  // The order of the two events is not fixed, so both are collected whichever comes first.
  while (!added || !bookmark) {
    auto ev = (*watch)->Next(ctx);
    ASSERT_TRUE(ev && *ev) << (ev ? "end of stream" : ev.error().message());
    added |= (*ev)->type == EventType::kAdded;
    bookmark |= (*ev)->type == EventType::kBookmark;
  }
  EXPECT_FALSE((*watch)->LastBookmarkResourceVersion().empty());

  // Mid-stream: an ERROR event with a 410 Status.
  server.ExpireWatches();
  for (;;) {
    auto ev = (*watch)->Next(ctx);
    ASSERT_TRUE(ev && *ev) << "the stream ended without an ERROR event";
    // Bookmarks may still arrive before the error, so other events are skipped.
    if ((*ev)->type != EventType::kError) continue;
    EXPECT_TRUE(IsGone((*ev)->AsError())) << (*ev)->AsError().message();
    break;
  }
  // As the answer: a watch from a compacted resource version.
  server.Compact();
  // The list's version is older than the ConfigMap created above, so after compaction it lies in
  // history the server has dropped.
  auto old = cms.Watch(ctx, WatchOptions{.resource_version = list->resource_version});
  if (old) {
    // A server may also answer 200 and send the 410 as the first event.
    auto ev = (*old)->Next(ctx);
    ASSERT_TRUE(ev && *ev);
    EXPECT_TRUE(IsGone((*ev)->AsError()));
  } else {
    EXPECT_TRUE(IsGone(old.error())) << old.error().message();
  }
}

TEST_F(FakeServerTest, LogsFollowAGrowingLog) {
  FakeOptions opts;
  opts.shape.namespaces = 1;
  opts.shape.pods = 1;
  opts.shape.replicas = 1;
  // Two lines of history, the number read below before the new one is added.
  opts.shape.log_lines = 2;
  Start(opts);
  auto client = Connect(Config());
  auto pods = TypedClient(client).Pods("").List(Context::Background());
  ASSERT_TRUE(pods && !pods->items().empty());
  const auto& pod = pods->items()[0];
  std::string ns(pod.at("metadata").at("namespace").as_string());
  std::string name(pod.at("metadata").at("name").as_string());
  std::string container(pod.at("spec").at("containers").at(0).at("name").as_string());
  PodLogOptions opts_log;
  opts_log.follow = true;
  opts_log.container = container;
  auto logs = OpenPodLogs(Context::Background(), *client, ns, name, opts_log);
  ASSERT_TRUE(logs) << logs.error().message();
  // Uses up the history, so the next ReadLine can only be answered by the line appended
  // afterwards.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*logs)->ReadLine(Context::Background()));  // the history
  server.AppendLog(ns, name, container, "a line added later\n");
  // A followed log does not end by itself, so the deadline turns a line that never comes into a
  // failure.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto line = (*logs)->ReadLine(ctx);
  // Two checks: the outer one fails on an error, the inner one when the log ended without a line.
  ASSERT_TRUE(line && *line) << (line ? "end" : line.error().message());
  EXPECT_EQ((*line)->text, "a line added later");
  (*logs)->Close();
}

TEST_F(FakeServerTest, NetworkFailuresReadAsGo) {
  Start(FakeOptions{});
  auto nodes = TypedClient(Connect(Config())).Nodes();
  std::string url = server.url() + "/api/v1/nodes";
  // The fault hits one request only. The connection is closed without an answer, which Go reports
  // as EOF.
  server.InjectFault(Fault{.path_prefix = "/api/v1/nodes", .action = Fault::Action::kClose, .times = 1});
  auto closed = nodes.List(Context::Background());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Get \"" + url + "\": EOF");

  ASSERT_TRUE(server.SetRefuseConnections(true));
  auto refused = TypedClient(Connect(Config())).Nodes().List(Context::Background());
  ASSERT_FALSE(refused);
  std::string addr = "127.0.0.1:" + std::to_string(server.port());
  // "dial tcp" and the address say that no connection was made at all, unlike the EOF above, where
  // one was made and then lost.
  EXPECT_EQ(refused.error().message(), "Get \"" + url + "\": dial tcp " + addr + ": connect: connection refused");
  ASSERT_TRUE(server.SetRefuseConnections(false));
}

}  // namespace
}  // namespace halcyra::kube
