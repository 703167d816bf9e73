// The conformance suite: one test body, two targets. Every test of this
// program is a value-parameterized test run once against our fake API server
// and once against the real kube-apiserver (with etcd), both reached through
// our own client (and kubectl where a test says so). What the real server
// answers is what the tests expect; where the fake answers otherwise, the
// fake is what gets fixed.
//
// Each server starts once per test process, on the first test that needs it,
// and stops when the process ends: once for a whole run of test_conformance,
// once per case under ctest (gtest_discover_tests runs every case in a
// process of its own; the real server starts in about 3 s). The real one is
// skipped (loudly) only when no go command exists, through
// REAL_APISERVER_OR_SKIP.
//
// Every test works in namespaces of its own (Namespace()), as the servers are
// shared: the real server never removes a namespace (no controllers), so
// names carry a per-program counter.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/context.h"
#include "common/error.h"
#include "kube/rest/client.h"
#include "kube/transport/transport.h"

namespace halcyra::fake {
class FakeApiServer;
}
namespace halcyra::testing {
class RealApiServer;
}

namespace halcyra::conformance {

namespace json = boost::json;
using namespace std::chrono_literals;

// One server the tests run against.
struct Target {
  std::string name;                   // "fake" or "real"
  std::string kubeconfig;             // the admin, context of its own
  std::string restricted_kubeconfig;  // the user "restricted", who may do nothing but discovery
  std::string server;                 // "https://127.0.0.1:PORT"
  int port = 0;
  std::string admin_user;             // the admin's user name
  // Compacts the server's history up to now; returns the revision compacted
  // to. Reads of older resourceVersions then answer 410 (at once for events;
  // see real_apiserver.h for the cached resources of the real server).
  std::function<Result<int64_t>()> compact;
  // Our clients, one per identity, sharing the process's engine.
  std::shared_ptr<kube::Client> admin;
  std::shared_ptr<kube::Client> restricted;
  fake::FakeApiServer* fake = nullptr;           // set for "fake"
  testing::RealApiServer* real_server = nullptr;  // set for "real"

  bool real() const { return real_server != nullptr; }
};

// The target of `name`, started on first use and kept until the program
// ends. Fails with the reason when it cannot be started.
Result<Target*> GetTarget(const std::string& name);

// A client of `kubeconfig` (its current context) with a pool of its own name.
Result<std::shared_ptr<kube::Client>> ClientFor(const std::string& kubeconfig, const std::string& pool = "default");

// The outcome of one command line.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// One raw request through our client.
struct RawRequest {
  std::string method = "GET";
  std::string path;  // no query
  std::vector<std::pair<std::string, std::string>> query;  // unencoded
  std::string body;
  std::string content_type = "application/json";
  std::string accept = "application/json";
};

class ConformanceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;

  Target& target() { return *target_; }
  bool real() const { return target_->real(); }
  kube::Client& admin() { return *target_->admin; }
  std::shared_ptr<kube::Client> admin_shared() { return target_->admin; }
  const Context& ctx() const { return ctx_; }

  // True on the fake target for a difference the fake does not take yet
  // (its own tests still pin its answer): the caller then checks the fake's
  // answer instead, and the difference is printed. False on the real target.
  bool KnownFakeDifference(std::string_view what);

  // A fresh namespace named after `stem` (made now); its name.
  std::string Namespace(std::string_view stem);

  // The request through the admin client (or `client`), whatever its status.
  kube::HttpResponse Raw(const RawRequest& req, kube::Client* client = nullptr);
  // GET `path` with `query` as JSON; null (and a test failure) when the
  // answer is no JSON.
  json::value GetJson(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {},
                      int want_status = 200, const std::string& accept = "application/json");

  kube::ResourceClient Resource(const kube::GroupVersionResource& gvr, const std::string& ns = "") {
    auto rc = admin().Resource(gvr);
    return ns.empty() ? rc : rc.Namespace(ns);
  }

  // kubectl with a HOME and cache of this test, against `kubeconfig` (the
  // admin's by default); `program` is another kubectl binary than the default.
  CommandResult Kubectl(std::vector<std::string> args, const std::string& kubeconfig = "",
                        std::chrono::seconds timeout = 60s, const std::string& program = "");
  // A file in this test's own folder; its path.
  std::string WriteFile(const std::string& name, const std::string& text);
  const std::string& home() const { return home_; }

 private:
  Target* target_ = nullptr;
  Context ctx_ = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  std::string home_;
};

// Instantiates `suite` for both targets; test names end in /fake and /real.
#define CONFORMANCE_TARGETS(suite)                                                        \
  INSTANTIATE_TEST_SUITE_P(Targets, suite, ::testing::Values("fake", "real"),              \
                           [](const ::testing::TestParamInfo<std::string>& info) { return info.param; })

// kubectl warns about its version skew against the real server on stderr;
// `err` without those lines.
std::string WithoutSkewWarning(const std::string& err);

// --- JSON helpers ---------------------------------------------------------

json::value ParseJson(std::string_view text);
// The value at a dotted path ("metadata.name", "items.0.kind"), or null.
const json::value& At(const json::value& v, std::string_view dotted);
std::string Str(const json::value& v, std::string_view dotted);
// A JSON object from text (a test failure when the text is no object).
json::value Obj(std::string_view text);

// A Status body's code, reason, message, and details as JSON text.
struct StatusParts {
  int64_t code = 0;
  std::string reason;
  std::string message;
  friend bool operator==(const StatusParts&, const StatusParts&) = default;
};
StatusParts PartsOfStatus(const json::value& status);
// What our classifier saw in an Error.
StatusParts PartsOfError(const Error& e);
std::ostream& operator<<(std::ostream& os, const StatusParts& s);

}  // namespace halcyra::conformance
