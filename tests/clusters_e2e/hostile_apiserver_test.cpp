// The real binary against API servers that misbehave (the hostile-apiserver
// program of tests/support, one context per behaviour): every status and
// namespace answer comes within its deadline and a small margin, nonsense is
// unhealthy with a clear error, counts are never negative, and the process's
// peak memory stays at a few hundred MB. With a channel client connected to a
// kubeconfig of such servers and healthy fakes, the healthy clusters get
// their statuses on time. Descriptors stay flat across configuration changes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"
#include "support/eventually.h"

namespace halcyra::testing {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::vector<std::pair<std::string, std::string>> kSecret = {{"X-Session-Secret", "s3cret"},
                                                                  {"Content-Type", "application/json"}};
const TestClientOptions kChannel = TestClientOptions::Target("/api/v1/ws?session_secret=s3cret");

// The status probe's deadline and the namespace listing's, and what an
// answer may take beyond them (the ASan build is slow).
constexpr auto kStatusDeadline = 15s;
constexpr auto kNamespacesDeadline = 5s;
constexpr auto kMargin = 3s;
// Growth of the backend's peak resident memory across a table, over what it
// holds once started (ASan's build, its shadow memory included, with a small
// quarantine of freed memory). The started size is mostly the program's own
// image, whose instrumented data pages are all touched at load, so it grows
// with the program and is measured rather than assumed.
constexpr int64_t kPeakGrowthKiB = 460 << 10;

// The hostile-apiserver program: one plain and one TLS port.
class HostileServer {
 public:
  bool Start() {
    if (!process_.Start()) return false;
    auto line = process_.FirstLine(10s);
    if (!line || std::sscanf(line->c_str(), "PLAIN=%d TLS=%d", &plain_, &tls_) != 2) return false;
    return true;
  }
  // A context named `name` whose server behaves as `behaviour`.
  std::string KubeconfigEntries(const std::string& name, const std::string& behaviour, bool tls) const {
    return fmt::format(
        "- name: {0}\n  cluster:\n    server: {1}://127.0.0.1:{2}/{3}\n{4}",
        name, tls ? "https" : "http", tls ? tls_ : plain_, behaviour,
        tls ? "    insecure-skip-tls-verify: true\n" : "");
  }

 private:
  BackendProcess process_{BackendProcess::Options{.program = HOSTILE_APISERVER, .args = {}, .env = {}}};
  int plain_ = 0;
  int tls_ = 0;
};

struct Context {
  std::string name;
  std::string behaviour;
  bool tls = false;
};

// One kubeconfig file holding every context (no credentials).
std::string Kubeconfig(const HostileServer& hostile, const std::vector<Context>& contexts,
                       const std::vector<std::pair<std::string, std::string>>& extra_clusters = {}) {
  std::string clusters, ctxs;
  for (const auto& c : contexts) {
    clusters += hostile.KubeconfigEntries(c.name, c.behaviour, c.tls);
    ctxs += fmt::format("- name: {0}\n  context:\n    cluster: {0}\n    user: nobody\n", c.name);
  }
  for (const auto& [name, server] : extra_clusters) {
    clusters += fmt::format("- name: {0}\n  cluster:\n    server: {1}\n", name, server);
    ctxs += fmt::format("- name: {0}\n  context:\n    cluster: {0}\n    user: nobody\n", name);
  }
  return "apiVersion: v1\nkind: Config\nclusters:\n" + clusters + "contexts:\n" + ctxs +
         "users:\n- name: nobody\n  user: {}\n";
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS").
int64_t ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The backend with a small ASan quarantine, so that its peak memory shows
// what it holds rather than what ASan keeps of what it freed.
std::unique_ptr<Backend> StartBackend(const std::string& kubeconfig, const std::string& home) {
  auto backend = std::make_unique<Backend>(Backend::Options{
      .env = {{"HALCYRA_SESSION_SECRET", "s3cret"},
              {"KUBECONFIG", kubeconfig},
              {"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=16:thread_local_quarantine_size_kb=64"}},
      .home = home});
  if (!backend->Start()) return nullptr;
  return backend;
}

struct Timed {
  json::value body;
  Steady::duration took;
};

Timed GetTimed(const Backend& backend, const std::string& target) {
  auto client = backend.Client();
  auto start = Steady::now();
  auto reply = client.Request("GET", target, kSecret);
  Timed t{json::value(nullptr), Steady::now() - start};
  boost::system::error_code ec;
  t.body = json::parse(reply.body, ec);
  if (ec || reply.status != 200) ADD_FAILURE() << target << ": " << reply.status << " " << reply.body;
  return t;
}

// What a behaviour's status and namespace answers must say.
struct Case {
  Context context;
  bool healthy = false;
  std::vector<std::string> status_error;      // the error's start, then texts of which it holds one
  std::vector<std::string> namespaces_error;  // empty: the names are listed
  int64_t node_count = 0;                     // when healthy
};

const std::string kObjectBound = "response body larger than the limit of 16 MiB (16777216 bytes)";
const std::string kNamespacesBound = "response body larger than the limit of 32 MiB (33554432 bytes)";
const std::string kDeadline = "context deadline exceeded";
const std::string kBroken = "net/http: HTTP/1.x transport connection broken: ";

std::vector<Case> Cases() {
  auto endless = [](std::string name, std::string behaviour, bool tls = false) {
    return Case{{std::move(name), std::move(behaviour), tls},
                false,
                {"Failed to get server version: ", kObjectBound},
                {kNamespacesBound, kDeadline}};
  };
  std::vector<Case> cases = {
      Case{{"healthy", "healthy"}, true, {}, {}, 1},
      Case{{"healthy-tls", "healthy", true}, true, {}, {}, 1},
      endless("endless-chunked", "endless-chunked"),
      endless("endless-chunked-tls", "endless-chunked", true),
      endless("endless-length", "endless-length"),
      endless("endless-length-tls", "endless-length", true),
      endless("endless-eof", "endless-eof"),
      endless("huge-chunk", "huge-chunk"),
      endless("gzip-bomb", "gzip-bomb"),
      endless("gzip-bomb-tls", "gzip-bomb", true),
      endless("unterminated-string", "unterminated-string"),
      Case{{"deep-nesting", "deep-nesting"}, false, {"Failed to get server version: failed to decode response body"},
           {"failed to list namespaces: failed to decode response body"}},
      Case{{"version-empty", "version-empty"}, false,
           {"Failed to get server version: unable to parse the server version: unexpected end of JSON input"}, {}},
      Case{{"version-array", "version-array"}, false,
           {"Failed to get server version: unable to parse the server version: json: cannot unmarshal array into Go "
            "value of type version.Info"},
           {}},
      Case{{"version-numbers", "version-numbers"}, false,
           {"Failed to get server version: unable to parse the server version: json: cannot unmarshal number into Go "
            "struct field Info.major of type string"},
           {}},
      Case{{"version-no-git", "version-no-git"}, false,
           {"Failed to get server version: unable to parse the server version: the answer has no gitVersion"}, {}},
      // Counts out of range are ignored: the items listed are the count.
      Case{{"count-1e300", "count-1e300"}, true, {}, {}, 1},
      Case{{"count-2to64", "count-2to64"}, true, {}, {}, 1},
      Case{{"count-max", "count-max"}, true, {}, {}, 1},
      Case{{"count-negative", "count-negative"}, true, {}, {}, 1},
      Case{{"items-object", "items-object"}, false,
           {"Failed to list nodes: failed to count resources: failed to decode response body: the list's items is an "
            "object, not an array"},
           {"failed to list namespaces: failed to decode response body: the list's items is an object, not an array"}},
      Case{{"numeric-names", "numeric-names"}, true, {}, {"cannot unmarshal number into Go struct field"}, 1},
      Case{{"slow-headers", "slow-headers"}, false, {"Failed to get server version: ", kDeadline}, {kDeadline}},
      Case{{"oversized-headers", "oversized-headers"}, false,
           {"Failed to get server version: ", kBroken + "net/http: server response headers exceeded 102400 bytes; aborted"},
           {kBroken + "net/http: server response headers exceeded 102400 bytes; aborted"}},
      Case{{"garbage-chunks", "garbage-chunks"}, false,
           {"Failed to get server version: ", kBroken + "invalid byte in chunk length"},
           {kBroken + "invalid byte in chunk length"}},
      Case{{"html", "html"}, false,
           {"Failed to get server version: failed to decode response body: invalid character '<' looking for "
            "beginning of value"},
           {"invalid character '<' looking for beginning of value"}},
      Case{{"answer-after-16s", "answer-after-16s"}, false, {"Failed to get server version: ", kDeadline}, {kDeadline}},
  };
  return cases;
}

bool HoldsAny(const std::string& text, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

class HostileApiServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hostile.Start()); }

  HostileServer hostile;
  TempHome files;
  TempHome home;
};

TEST_F(HostileApiServer, EveryBehaviourIsAnsweredInTimeWithinBoundedMemory) {
  const auto cases = Cases();
  std::vector<Context> contexts;
  for (const auto& c : cases) contexts.push_back(c.context);
  const std::string kubeconfig = files.path() + "/hostile.yaml";
  WriteFile(kubeconfig, Kubeconfig(hostile, contexts));
  auto backend = StartBackend(kubeconfig, home.path());
  ASSERT_TRUE(backend);
  const int64_t started = ProcStatusKiB(backend->process().pid(), "VmHWM");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.context.name);
    // Both routes at once, as the shell asks them.
    Timed status, namespaces;
    std::thread ns_thread([&] { namespaces = GetTimed(*backend, "/api/v1/cluster/namespaces?cluster=" + c.context.name); });
    status = GetTimed(*backend, "/api/v1/cluster/status?cluster=" + c.context.name);
    ns_thread.join();

    EXPECT_LT(status.took, kStatusDeadline + kMargin);
    EXPECT_LT(namespaces.took, kNamespacesDeadline + kMargin);
    ASSERT_TRUE(status.body.is_object());
    const json::object& s = status.body.as_object();
    EXPECT_EQ(s.at("healthy").as_bool(), c.healthy) << json::serialize(s);
    for (const char* key : {"nodeCount", "namespaceCount"}) {
      if (const auto* n = s.if_contains(key)) {
        EXPECT_GE(n->as_int64(), 0) << key;
      }
    }
    if (c.healthy) {
      EXPECT_EQ(s.at("nodeCount").as_int64(), c.node_count);
      EXPECT_FALSE(s.contains("error"));
    } else {
      ASSERT_TRUE(s.contains("error")) << json::serialize(s);
      const std::string error(s.at("error").as_string());
      EXPECT_THAT(error, ::testing::StartsWith(c.status_error.front()));
      if (c.status_error.size() > 1) {
        EXPECT_TRUE(HoldsAny(error, {c.status_error.begin() + 1, c.status_error.end()})) << error;
      }
    }
    ASSERT_TRUE(namespaces.body.is_object());
    const json::object& n = namespaces.body.as_object();
    if (c.namespaces_error.empty()) {
      EXPECT_TRUE(n.contains("namespaces")) << json::serialize(n);
    } else {
      ASSERT_TRUE(n.contains("error")) << json::serialize(n);
      const std::string error(n.at("error").as_string());
      EXPECT_TRUE(HoldsAny(error, c.namespaces_error)) << error;
    }
  }
  const int64_t peak = ProcStatusKiB(backend->process().pid(), "VmHWM");
  std::printf("peak memory (VmHWM): %lld MiB, %lld MiB when started\n", (long long)(peak >> 10),
              (long long)(started >> 10));
  EXPECT_GT(started, 0);
  EXPECT_LT(peak - started, kPeakGrowthKiB);
}

TEST_F(HostileApiServer, HealthyClustersGetTheirStatusesOnTimeBesideHostileOnes) {
  // In name order the status manager starts one probe per 2 s tick: three
  // clusters that hang for the probe's whole 15 s come before the healthy
  // ones, among servers that send without end.
  std::vector<std::unique_ptr<fake::FakeApiServer>> fakes;
  std::vector<std::pair<std::string, std::string>> healthy;
  for (const char* name : {"m-healthy", "z-healthy"}) {
    auto& fake = *fakes.emplace_back(std::make_unique<fake::FakeApiServer>());
    fake::FakeOptions options;
    options.shape.nodes = 2;
    ASSERT_TRUE(fake.Start(options));
    healthy.emplace_back(name, fake.url());
  }
  const std::vector<Context> hostile_contexts = {
      {"a-endless-chunked", "endless-chunked"}, {"b-endless-length-tls", "endless-length", true},
      {"c-gzip-bomb", "gzip-bomb"},             {"d-answer-after-16s", "answer-after-16s"},
      {"e-answer-after-16s", "answer-after-16s"}, {"f-slow-headers", "slow-headers"},
      {"g-unterminated-string", "unterminated-string"}, {"n-html", "html"},
  };
  const std::string kubeconfig = files.path() + "/mixed.yaml";
  WriteFile(kubeconfig, Kubeconfig(hostile, hostile_contexts, healthy));
  auto backend = StartBackend(kubeconfig, home.path());
  ASSERT_TRUE(backend);
  const int64_t started = ProcStatusKiB(backend->process().pid(), "VmHWM");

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
  const auto connected = Steady::now();

  auto client = backend->Client();
  std::string body = R"({"cachedOnly":true,"clusters":[)";
  for (const auto& c : hostile_contexts) body += "\"" + c.name + "\",";
  body += R"("m-healthy","z-healthy"]})";
  auto stored = [&] {
    auto reply = client.Request("POST", "/api/v1/clusters/status/batch", kSecret, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).at("statuses").as_object();
  };
  // Position 7 and 9 of the round: due at 14 s and 18 s when no hanging
  // cluster holds the tick (one at a time they would hold it for 45 s).
  std::map<std::string, Steady::duration> seen;
  Eventually(
      [&] {
        auto statuses = stored();
        for (const char* name : {"m-healthy", "z-healthy"}) {
          if (!seen.contains(name) && statuses.contains(name)) seen[name] = Steady::now() - connected;
        }
        return seen.size() == 2;
      },
      40s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LT(seen["m-healthy"], 25s);
  EXPECT_LT(seen["z-healthy"], 30s);

  // Connected for a while longer: the hostile clusters come round again.
  std::this_thread::sleep_for(45s - (Steady::now() - connected));
  auto statuses = stored();
  for (const char* name : {"m-healthy", "z-healthy"}) {
    ASSERT_TRUE(statuses.contains(name)) << name;
    EXPECT_TRUE(statuses.at(name).at("healthy").as_bool()) << json::serialize(statuses.at(name));
    EXPECT_EQ(statuses.at(name).at("nodeCount").as_int64(), 2);
  }
  for (const auto& c : hostile_contexts) {
    ASSERT_TRUE(statuses.contains(c.name)) << c.name;
    EXPECT_FALSE(statuses.at(c.name).at("healthy").as_bool()) << c.name;
    EXPECT_FALSE(statuses.at(c.name).at("error").as_string().empty()) << c.name;
  }
  EXPECT_LT(ProcStatusKiB(backend->process().pid(), "VmHWM") - started, kPeakGrowthKiB);
}

TEST_F(HostileApiServer, DescriptorsStayFlatAcrossConfigurationChanges) {
  // The token is edited before every forced status query: each edit makes a
  // new connection pool, and the old one (with its kept-alive connection)
  // must go.
  const std::string kubeconfig = files.path() + "/edited.yaml";
  auto write = [&](int generation) {
    std::string text = Kubeconfig(hostile, {{"edited", "healthy"}});
    text.replace(text.find("user: {}"), 8, fmt::format("user:\n    token: token-{}", generation));
    WriteFile(kubeconfig, text);
    // A later modification time even on a coarse clock.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + generation, 0}};
    ::utimensat(AT_FDCWD, kubeconfig.c_str(), times, 0);
  };
  write(0);
  auto backend = StartBackend(kubeconfig, home.path());
  ASSERT_TRUE(backend);
  auto client = backend->Client();
  auto forced = [&] {
    auto reply = client.Request("GET", "/api/v1/cluster/status?cluster=edited&force=true", kSecret);
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(json::parse(reply.body).at("healthy").as_bool()) << reply.body;
  };
  size_t warm = 0;
  for (int generation = 1; generation <= 50; ++generation) {
    write(generation);
    forced();
    if (generation == 5) warm = OpenDescriptors(backend->process().pid());
  }
  size_t after = 0;
  // The last pools close once the engine thread has seen their holders go.
  Eventually([&] { return (after = OpenDescriptors(backend->process().pid())) <= warm + 2; }, 5s);
  EXPECT_LE(after, warm + 2) << "warm " << warm;
}

}  // namespace
}  // namespace halcyra::testing
