// The status routes of the real binary against one plain-HTTP fake API
// server reached under several names: how long a stored status answers (the
// life shortened to 2 s by HALCYRA_STATUS_TTL_MS), the provider and region of
// cloud-shaped contexts whatever was probed before, and names the cluster
// list does not know, which must leave nothing behind.
//
// The cloud-shaped servers are names under ".localhost", which the HTTP
// client resolves to the loopback addresses itself: no lookup leaves the
// machine.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "kube/apimachinery/paths.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"

namespace halcyra::testing {
namespace {

namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

const Headers kSecret = {{"X-Session-Secret", "s3cret"}, {"Content-Type", "application/json"}};
const TestClientOptions kChannel = TestClientOptions::Target("/api/v1/ws?session_secret=s3cret");
constexpr auto kLife = 2s;

struct CloudContext {
  std::string context;
  std::string host;  // the API server's host name; the port is the fake's
  std::string provider;
  std::string region;
};

const std::vector<CloudContext> kCloudContexts = {
    {"gke_my-project_us-central1_demo", "demo.us-central1.gke.goog.localhost", "gcp", "us-central1"},
    {"arn:aws:eks:eu-west-1:123456789012:cluster/demo", "abcdef0123.gr7.eu-west-1.eks.amazonaws.com.localhost", "aws",
     "eu-west-1"},
    {"aks-demo", "demo-dns-1a2b.hcp.westeurope.azmk8s.io.localhost", "azure", "westeurope"},
    {"life", "127.0.0.1", "other", ""},
};

std::string Rename(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; !cond();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Resident memory of a process in KiB (0 when unreadable).
int64_t VmRssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

class StatusLifeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::FakeOptions options;
    options.shape.nodes = 1;
    ASSERT_TRUE(server.Start(options));
    std::string kubeconfig;
    for (size_t i = 0; i < kCloudContexts.size(); ++i) {
      const auto& c = kCloudContexts[i];
      const std::string file = fmt::format("{}/{}.yaml", files.path(), i);
      std::ofstream(file) << Rename(server.KubeconfigText(c.context), "127.0.0.1", c.host);
      kubeconfig += (kubeconfig.empty() ? "" : ":") + file;
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    backend = std::make_unique<Backend>(Backend::Options{
        .env = {{"HALCYRA_SESSION_SECRET", "s3cret"},
                {"KUBECONFIG", kubeconfig},
                {"HALCYRA_STATUS_TTL_MS", std::to_string(std::chrono::milliseconds(kLife).count())},
                // Freed memory is reused at once, so resident memory shows
                // what is kept (no effect on builds without the sanitizer).
                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}},
        .home = {}});
    ASSERT_TRUE(backend->Start()) << backend->process().Stderr();
  }

  json::value Status(HttpClient& client, const std::string& cluster, bool force = false) {
    auto reply = client.Request(
        "GET", "/api/v1/cluster/status?cluster=" + kube::QueryEscape(cluster) + (force ? "&force=true" : ""), kSecret);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }
  json::object Batch(HttpClient& client, const std::string& body) {
    auto reply = client.Request("POST", "/api/v1/clusters/status/batch", kSecret, body);
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    return json::parse(reply.body).at("statuses").as_object();
  }
  // What the status manager has stored for `cluster` (cachedOnly never
  // probes); null when nothing.
  json::value Stored(HttpClient& client, const std::string& cluster) {
    auto statuses = Batch(client, json::serialize(json::object{{"clusters", json::array{json::string(cluster)}},
                                                               {"cachedOnly", true}}));
    auto it = statuses.find(cluster);
    return it == statuses.end() ? json::value(nullptr) : it->value();
  }
  void AddNamespace(const std::string& name) {
    ASSERT_TRUE(server.store().Put(json::object{
        {"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", json::object{{"name", name}}}}));
  }
  uint64_t Probes() const { return server.RequestsTo("/version"); }

  TempHome files;
  fake::FakeApiServer server;
  std::unique_ptr<Backend> backend;
};

TEST_F(StatusLifeEndToEnd, AStoredStatusAnswersOnlyWithinItsLifeWithoutAChannelClient) {
  auto client = backend->Client();
  auto forced = Status(client, "life", true);
  ASSERT_EQ(forced.at("healthy"), true) << forced;
  const int64_t namespaces = forced.at("namespaceCount").as_int64();
  const uint64_t probes = Probes();

  // Within its life the manager's status answers, without a probe.
  AddNamespace("added-1");
  EXPECT_EQ(Status(client, "life").at("namespaceCount"), namespaces);
  EXPECT_EQ(Probes(), probes);

  // Past it (and no channel client, so nothing probes in the background):
  // the plain route probes, and so does the batch route after the next life.
  std::this_thread::sleep_for(kLife + 200ms);
  EXPECT_EQ(Status(client, "life").at("namespaceCount"), namespaces + 1);
  EXPECT_EQ(Probes(), probes + 1);
  AddNamespace("added-2");
  std::this_thread::sleep_for(kLife + 200ms);
  auto batch = Batch(client, R"({"clusters":["life"]})");
  EXPECT_EQ(batch.at("life").at("namespaceCount"), namespaces + 2);
  // The manager still holds its old status; only the answer moved on.
  EXPECT_EQ(Stored(client, "life").at("namespaceCount"), namespaces);
}

TEST_F(StatusLifeEndToEnd, AStoredStatusAnswersOnlyWithinItsLifeWithAChannelClient) {
  auto client = backend->Client();
  // A listener that keeps reading (so it answers the channel's pings) lets
  // the manager probe: every cluster once in the first ticks, then not again
  // for 30 s.
  TestClient listener(backend->port(), kChannel);
  ASSERT_EQ(listener.Connect(), 101);
  std::jthread reader([&] {
    while (listener.Read(120s)) {
    }
  });
  struct EndBackendFirst {  // ends the reader's connection before it is joined
    Backend& backend;
    ~EndBackendFirst() { backend.process().Signal(SIGKILL); }
  } end_backend_first{*backend};

  json::value stored;
  ASSERT_TRUE(Eventually([&] { return !(stored = Stored(client, "life")).is_null(); }, 30s));
  const int64_t namespaces = stored.at("namespaceCount").as_int64();
  AddNamespace("added-1");
  std::this_thread::sleep_for(kLife + 200ms);
  EXPECT_EQ(Status(client, "life").at("namespaceCount"), namespaces + 1);
  EXPECT_EQ(Batch(client, R"({"clusters":["life"]})").at("life").at("namespaceCount"), namespaces + 1);
  EXPECT_EQ(Stored(client, "life").at("namespaceCount"), namespaces) << "the manager probed again";
}

TEST_F(StatusLifeEndToEnd, ProviderAndRegionDoNotDependOnWhatWasProbedBefore) {
  auto client = backend->Client();
  for (const auto& c : kCloudContexts) {
    SCOPED_TRACE(c.context);
    // The first probe (building the configuration), a forced one (rebuilding
    // it) and a plain one after it (the manager's status).
    for (bool force : {false, true, false}) {
      auto status = Status(client, c.context, force);
      EXPECT_EQ(status.at("healthy"), true) << status;
      EXPECT_EQ(status.at("provider"), json::value(c.provider)) << status;
      if (c.region.empty()) {
        EXPECT_FALSE(status.as_object().contains("region")) << status;
      } else {
        EXPECT_EQ(status.at("region"), json::value(c.region)) << status;
      }
    }
  }
}

TEST_F(StatusLifeEndToEnd, NamesTheClusterListDoesNotKnowLeaveNothingBehind) {
  auto client = backend->Client();
  // A single forced query of a made-up name is answered as for any cluster
  // that cannot be reached, and not stored.
  auto ghost = Status(client, "ghost", true);
  EXPECT_EQ(ghost.at("error"), "Failed to create client: context ghost not found in any kubeconfig");
  EXPECT_TRUE(Stored(client, "ghost").is_null());

  // Batches of 200 long made-up names, forced and plain.
  auto batch_of = [](int round, bool force) {
    json::array names;
    for (int i = 0; i < 200; ++i) names.push_back(json::string(fmt::format("{}-{}-{}", std::string(50000, 'x'), round, i)));
    return json::object{{"clusters", std::move(names)}, {"force", force}};
  };
  auto send = [&](int round, bool force) {
    auto body = batch_of(round, force);
    auto statuses = Batch(client, json::serialize(body));
    ASSERT_EQ(statuses.size(), 200u);
    const std::string first(body.at("clusters").as_array()[0].as_string());
    EXPECT_EQ(statuses.at(first).at("error"),
              json::value("Failed to create client: context " + first + " not found in any kubeconfig"));
    // cachedOnly answers none of them.
    auto stored = Batch(client, json::serialize(json::object{{"clusters", body.at("clusters")}, {"cachedOnly", true}}));
    EXPECT_TRUE(stored.empty()) << stored.size() << " stored";
  };
  for (int round = 0; round < 2; ++round) send(round, round % 2 == 0);  // warm-up
  const int64_t before = VmRssKiB(backend->process().pid());
  ASSERT_GT(before, 0);
  for (int round = 2; round < 12; ++round) send(round, round % 2 == 0);
  const int64_t after = VmRssKiB(backend->process().pid());
  // Ten batches store some 500 MB when names are kept; reused buffers stay
  // well within this margin.
  EXPECT_LT(after - before, 64 * 1024) << "VmRSS " << before << " KiB -> " << after << " KiB";

  // The listed clusters are still answered and stored as before.
  EXPECT_EQ(Status(client, "life", true).at("healthy"), true);
  EXPECT_FALSE(Stored(client, "life").is_null());
}

}  // namespace
}  // namespace halcyra::testing
