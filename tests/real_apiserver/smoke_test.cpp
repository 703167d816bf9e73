// The real kube-apiserver as the test fixture starts it, seen through the
// real kubectl: the fixture's servers, credentials and etcd access work, and
// the texts later suites compare against are what the real server says; the
// peers' report tells which of them still run and what they said last.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/backend_process.h"
#include "support/eventually.h"
#include "support/real_apiserver.h"

namespace halcyra::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// An absolute path, so PATH has no say in which kubectl runs.
constexpr const char* kKubectl = "/usr/bin/kubectl";

// A status of -1 means that kubectl did not start or gave no exit status within the wait. It
// differs from the 0 and 1 the tests expect, so both cases fail their checks.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The server is shared by the suite, but googletest builds a new fixture object for each test, so
// home_ and the files in it are fresh each time. What a test creates on the server stays there for
// the later ones.
class RealApiServerSmokeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    REAL_APISERVER_OR_SKIP();
    server_ = new RealApiServer();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A missing kubectl fails the test in CI, where a skip could go unnoticed, and skips it
  // elsewhere. FAIL() returns from SetUp, so the skip after it is not reached in CI.
  void SetUp() override {
    if (IsSkipped() || server_ == nullptr || !server_->ok()) GTEST_SKIP() << "no real API server (see above)";
    if (!std::filesystem::exists(kKubectl)) {
      if (RunningInCi()) FAIL() << kKubectl << " is missing";
      GTEST_SKIP() << "SKIPPED: " << kKubectl << " is missing";
    }
  }

  // Runs kubectl with its own HOME and discovery cache, against `kubeconfig`.
  CommandResult Kubectl(const std::string& kubeconfig, std::vector<std::string> args) {
    // The flag goes before the subcommand, which kubectl accepts for its global options. `args` is
    // a copy, so the caller's list stays as it was.
    args.insert(args.begin(), {"--kubeconfig", kubeconfig});
    BackendProcess kubectl({.program = kKubectl,
                            .args = args,
                            .env = {{"HOME", home_.path()},
                                    {"KUBECACHEDIR", home_.path() + "/kube-cache"},
                                    {"KUBECONFIG", ""}},
                            .pipe_stdin = false});
    CommandResult result;
    if (!kubectl.Start()) {
      result.err = "cannot start kubectl";
      return result;
    }
    // The wait is limited to 60 s, so a hanging kubectl becomes status -1. Output is collected
    // after the wait, when a finished process has written everything.
    result.status = kubectl.Wait(std::chrono::seconds(60)).value_or(-1);
    result.out = kubectl.Stdout();
    result.err = kubectl.Stderr();
    return result;
  }
  CommandResult Admin(std::vector<std::string> args) { return Kubectl(server_->kubeconfig(), std::move(args)); }

  // The stream is a temporary that dies at the end of its statement, which flushes and closes the
  // file before kubectl opens the returned path. Writing the same name again replaces the text.
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = home_.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  static RealApiServer* server_;
  TempHome home_;
};

RealApiServer* RealApiServerSmokeTest::server_ = nullptr;

// The error_code overload reports bad JSON without throwing. The caller gets a null value, its
// is_object() check fails, and the raw output is printed with the failure.
boost::json::value ParseOrNull(const std::string& text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  return ec ? boost::json::value() : value;
}

TEST_F(RealApiServerSmokeTest, ServesVersionAndDiscoveryToKubectl) {
  auto version = Admin({"version", "-o", "json"});
  ASSERT_EQ(version.status, 0) << version.err;
  auto doc = ParseOrNull(version.out);
  ASSERT_TRUE(doc.is_object()) << version.out;
  const auto* server_version = doc.as_object().if_contains("serverVersion");
  ASSERT_NE(server_version, nullptr) << version.out;
  // The fixture's own idea of the version must equal what the server reports, so code relying on
  // kube_version() is tied to the running binary.
  EXPECT_EQ(server_version->at("gitVersion").as_string(), server_->kube_version());

  auto resources = Admin({"api-resources", "-o", "name"});
  ASSERT_EQ(resources.status, 0) << resources.err;
  // The newline fixes the end of each name: "pods\n" does not match a line such as "pods.example",
  // where a group follows.
  for (const char* name : {"pods\n", "namespaces\n", "deployments.apps\n",
                           "customresourcedefinitions.apiextensions.k8s.io\n", "leases.coordination.k8s.io\n"}) {
    EXPECT_NE(resources.out.find(name), std::string::npos) << name << " missing from\n" << resources.out;
  }
}

TEST_F(RealApiServerSmokeTest, CreatesPodsThatStayPending) {
  auto ns = Admin({"create", "namespace", "smoke"});
  ASSERT_EQ(ns.status, 0) << ns.err;
  EXPECT_EQ(ns.out, "namespace/smoke created\n");

  std::string manifest = WriteFile("pod.yaml", R"(apiVersion: v1
kind: Pod
metadata:
  name: web
  namespace: smoke
  labels: {app: web}
spec:
  containers:
  - name: web
    image: nginx:1.27
)");
  auto created = Admin({"apply", "-f", manifest});
  ASSERT_EQ(created.status, 0) << created.err;
  // "created" also proves that the pod was new, since apply words the result differently for an
  // object that already exists.
  EXPECT_EQ(created.out, "pod/web created\n");

  auto got = Admin({"get", "pod", "web", "-n", "smoke", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  auto pod = ParseOrNull(got.out);
  ASSERT_TRUE(pod.is_object()) << got.out;
  const auto& metadata = pod.at("metadata").as_object();
  EXPECT_EQ(metadata.at("name").as_string(), "web");
  EXPECT_EQ(metadata.at("namespace").as_string(), "smoke");
  EXPECT_FALSE(metadata.at("uid").as_string().empty());
  EXPECT_FALSE(metadata.at("resourceVersion").as_string().empty());
  // No scheduler and no kubelet: the pod is accepted and never runs.
  EXPECT_EQ(pod.at("status").at("phase").as_string(), "Pending");
  EXPECT_FALSE(pod.at("spec").as_object().contains("nodeName"));

  // The label query checks that the label in the manifest was stored and that the server filters
  // by it.
  auto listed = Admin({"get", "pods", "-n", "smoke", "-l", "app=web", "-o", "name"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "pod/web\n");
}

TEST_F(RealApiServerSmokeTest, RestrictedUserIsForbidden) {
  // The texts later suites hold our client and the fake server to.
  struct Case {
    // `error` is the exact end of standard error, final newline included.
    std::vector<std::string> args;
    std::string error;
  };
  // The cases cover a list in a namespace, a list at cluster scope, a get by name and a create,
  // because the wording differs: the get quotes the object's name and the cluster-wide requests
  // end in "at the cluster scope". The deployment "web" need not exist, as authorization comes
  // before the lookup and gives Forbidden rather than NotFound.
  const std::vector<Case> cases = {
      {{"get", "pods", "-n", "default"},
       "Error from server (Forbidden): pods is forbidden: User \"restricted\" cannot list resource \"pods\" in API "
       "group \"\" in the namespace \"default\"\n"},
      {{"get", "namespaces"},
       "Error from server (Forbidden): namespaces is forbidden: User \"restricted\" cannot list resource "
       "\"namespaces\" in API group \"\" at the cluster scope\n"},
      {{"get", "deployments.apps", "web", "-n", "default"},
       "Error from server (Forbidden): deployments.apps \"web\" is forbidden: User \"restricted\" cannot get "
       "resource \"deployments\" in API group \"apps\" in the namespace \"default\"\n"},
      {{"create", "namespace", "not-allowed"},
       "Error from server (Forbidden): namespaces is forbidden: User \"restricted\" cannot create resource "
       "\"namespaces\" in API group \"\" at the cluster scope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto result = Kubectl(server_->restricted_kubeconfig(), c.args);
    EXPECT_EQ(result.status, 1);
    // kubectl warns about the version skew first; the error is the last line.
    ASSERT_GE(result.err.size(), c.error.size()) << result.err;
    // Compares the last c.error.size() characters. The size check before it matters because the
    // unsigned subtraction would wrap on shorter output and substr would throw.
    EXPECT_EQ(result.err.substr(result.err.size() - c.error.size()), c.error) << result.err;
  }
  // Discovery stays open to every authenticated user.
  auto version = Kubectl(server_->restricted_kubeconfig(), {"version", "-o", "json"});
  EXPECT_EQ(version.status, 0) << version.err;
}

// The event is written three times, then etcd is compacted at the third write. The test then reads
// and watches from revisions on both sides of that point to fix what the server answers for each.
TEST_F(RealApiServerSmokeTest, EtcdCompactionMakesOldResourceVersionsGone) {
  // Events have no watch cache: every read of them reaches etcd, so the
  // compaction shows at once.
  std::string manifest = WriteFile("event.yaml", R"(apiVersion: v1
kind: Event
metadata: {name: compacted, namespace: default}
involvedObject: {kind: Pod, name: web, namespace: default}
reason: Testing
message: first
type: Normal
)");
  // The jsonpath output is the bare resource version, so created.out can go straight into the
  // query strings below.
  auto created = Admin({"create", "-f", manifest, "-o", "jsonpath={.metadata.resourceVersion}"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::string last_rv;
  // Two patches keep the two watch cases apart. If the create got revision 300 and the patches 301
  // and 302, `last` is 302, and last - 1 is 301, still above the create. With a single patch both
  // cases could start from the same revision.
  for (const char* message : {"second", "third"}) {
    // The trailing dot in "events.v1." names version v1 of the core group, since events are served
    // by another group as well. The doubled braces are fmt escapes and give {"message":"second"}.
    auto patched = Admin({"patch", "events.v1.", "compacted", "-n", "default", "-o",
                          "jsonpath={.metadata.resourceVersion}", "-p", fmt::format(R"({{"message":"{}"}})", message)});
    ASSERT_EQ(patched.status, 0) << patched.err;
    last_rv = patched.out;
  }
  const int64_t last = std::stoll(last_rv);

  auto revision = server_->EtcdRevision();
  ASSERT_TRUE(revision) << revision.error().message();
  // Not an equality, because the revision counts writes to the whole store and the server's own
  // writes may have moved it on.
  EXPECT_GE(*revision, last);
  // Compact up to the last change: the versions before it are gone.
  auto compacted = server_->CompactEtcd(last);
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_EQ(*compacted, last);
  // A revision that is compacted away already is refused.
  EXPECT_FALSE(server_->CompactEtcd(last - 1));

  const std::string events = "/api/v1/namespaces/default/events";
  // Exact asks for the state at just that revision. The create lies before the compaction, so the
  // list is refused.
  auto list = Admin({"get", "--raw", events + "?resourceVersionMatch=Exact&resourceVersion=" + created.out});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, "Error from server (Expired): The resourceVersion for the provided list is too old.\n");
  // The compacted revision itself stays readable, which marks the boundary: `last` works, older
  // ones do not.
  auto current = Admin({"get", "--raw", events + "?resourceVersionMatch=Exact&resourceVersion=" + last_rv});
  EXPECT_EQ(current.status, 0) << current.err;

  // The backslashes belong to the expected text: this message is quoted inside a JSON string, and
  // the raw literal keeps its escaped quotes as they arrive. modRevision is the third write, the
  // change whose previous value was compacted away.
  const std::string prev_kv_nil =
      R"(etcd event received with PrevKv=nil (key=\"/registry/events/default/compacted\", modRevision=)" + last_rv +
      ", type=PUT)";
  // A watch's starting revision and the complete first line it must produce.
  struct WatchCase {
    std::string resource_version;
    std::string first_event;
  };
  const std::vector<WatchCase> watches = {
      {created.out,
       R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
       R"("message":"The resourceVersion for the provided watch is too old.","reason":"Expired","code":410}})"},
      // One before the compaction: etcd still sends the change at the
      // compacted revision, without the previous value the server needs, and
      // the server ends the watch with an internal error instead of 410.
      {std::to_string(last - 1),
       R"x({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)x"
       R"x("message":"Internal error occurred: )x" + prev_kv_nil + R"x(","reason":"InternalError",)x"
       R"x("details":{"causes":[{"message":")x" + prev_kv_nil + R"x("}]},"code":500}})x"},
  };
  for (const auto& w : watches) {
    SCOPED_TRACE("watch from " + w.resource_version);
    // timeoutSeconds lets the server end the watch long before the 60 s limit of Kubectl(). The
    // status is 0 even for an expired version, because the error comes as an event in a stream
    // that opened successfully.
    auto watch = Admin({"get", "--raw", events + "?watch=1&timeoutSeconds=5&resourceVersion=" + w.resource_version});
    EXPECT_EQ(watch.status, 0) << watch.err;
    // Compares the first line alone. Without a newline find gives npos, and substr then returns
    // the whole output.
    EXPECT_EQ(watch.out.substr(0, watch.out.find('\n')), w.first_event);
  }
}

TEST_F(RealApiServerSmokeTest, PeerReportTellsWhichPeersRunAndWhatTheySaidLast) {
  // The suite's servers run, and the report ends each log with its last line.
  std::ifstream log_in(server_->dir() + "/kube-apiserver.log");
  // The last line is noted before the report is made. The server may log more in between, but the
  // line is still found as long as fewer than 50 newer ones follow.
  std::string line, last_line;
  while (std::getline(log_in, line)) {
    if (!line.empty()) last_line = line;
  }
  ASSERT_FALSE(last_line.empty());
  std::string report = server_->PeerLogs(50);
  EXPECT_THAT(report, ContainsRegex("start\\.sh \\(pid [0-9]+\\) running, kube-apiserver \\(pid [0-9]+\\) running, "
                                    "etcd \\(pid [0-9]+\\) running"));
  EXPECT_THAT(report, HasSubstr("---- last 50 lines of " + server_->dir() + "/kube-apiserver.log\n"));
  EXPECT_THAT(report, HasSubstr(last_line + "\n"));

  // A pair whose etcd dies: start.sh says so, stops the API server and ends.
  RealApiServer lost;
  // A second pair of servers, so that killing etcd here leaves the suite's shared server running.
  ASSERT_TRUE(lost.ok()) << lost.error();
  std::ifstream endpoints(lost.dir() + "/endpoints.env");
  std::string etcd_pid;
  while (std::getline(endpoints, line)) {
    // The prefix has nine characters, so "ETCD_PID=4711" gives "4711".
    if (line.rfind("ETCD_PID=", 0) == 0) etcd_pid = line.substr(9);
  }
  ASSERT_FALSE(etcd_pid.empty());
  ASSERT_EQ(kill(std::stoi(etcd_pid), SIGKILL), 0);
  // The script needs time to notice the death and stop the API server, so the report is polled for
  // up to 60 s. The text searched for appears once a process is reported as ended with status 1.
  EXPECT_TRUE(Eventually([&] { return lost.PeerLogs().find(") exited (status 1)") != std::string::npos; },
                         std::chrono::seconds(60)))
      << lost.PeerLogs();
  report = lost.PeerLogs();
  EXPECT_THAT(report, ContainsRegex("start\\.sh \\(pid [0-9]+\\) exited \\(status 1\\), kube-apiserver \\(pid [0-9]+\\) "
                                    "gone, etcd \\(pid " + etcd_pid + "\\) gone"));
  // 137 is 128 + 9, the shell's status for a process killed by SIGKILL. It is etcd's status, while
  // start.sh itself ends with 1.
  EXPECT_THAT(report, HasSubstr("real-apiserver: a server exited on its own (status 137)\n"));
  // Stopping a pair that has already ended still gives status 1, but from then on the report says
  // "stopped by the test" instead of "exited".
  EXPECT_EQ(lost.Stop(), 1);
  EXPECT_THAT(lost.PeerLogs(), ContainsRegex("start\\.sh \\(pid [0-9]+\\) stopped by the test"));
}

}  // namespace
}  // namespace halcyra::testing
