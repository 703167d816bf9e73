// The fake API server is faithful when the real kubectl works against it:
// discovery, lists (paged or not), watches, apply with server-side field
// validation, every patch type, delete --wait through a finalizer, logs -f,
// exec -i / -it with exit codes, and credentials from exec plug-ins
// (including `aws eks get-token`) over TLS.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "support/backend_process.h"

namespace halcyra::fake {
namespace {

namespace json = boost::json;
using halcyra::testing::BackendProcess;
using halcyra::testing::TempHome;
using namespace std::chrono_literals;

constexpr const char* kKubectl = "/usr/bin/kubectl";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path) << text;
  if (executable) chmod(path.c_str(), 0755);
}

// One kubectl environment: a fresh HOME and cache, a kubeconfig for `server`.
class Kubectl {
 public:
  explicit Kubectl(const FakeApiServer& server) {
    kubeconfig_ = home_.path() + "/kubeconfig";
    EXPECT_TRUE(server.WriteKubeconfig(kubeconfig_));
  }
  const std::string& home() const { return home_.path(); }
  const std::string& kubeconfig() const { return kubeconfig_; }

  BackendProcess::Options Options(std::vector<std::string> args, const std::string& program = kKubectl) const {
    BackendProcess::Options o;
    o.program = program;
    o.args = std::move(args);
    o.env = {{"HOME", home_.path()},
             {"KUBECONFIG", kubeconfig_},
             {"KUBECACHEDIR", home_.path() + "/cache"},
             {"KUBECTL_REMOTE_COMMAND_WEBSOCKETS", ""},
             {"AWS_PROFILE", ""},
             {"AWS_CONFIG_FILE", home_.path() + "/aws-config"},
             {"AWS_SHARED_CREDENTIALS_FILE", home_.path() + "/aws-credentials"}};
    o.pipe_stdin = false;
    return o;
  }

  Outcome operator()(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) const {
    BackendProcess p(Options(std::move(args)));
    return Finish(p, timeout);
  }
  // Runs a shell command line in the same environment.
  Outcome Shell(const std::string& command, std::chrono::milliseconds timeout = 30s) const {
    BackendProcess p(Options({"-c", command}, "/bin/sh"));
    return Finish(p, timeout);
  }

 private:
  static Outcome Finish(BackendProcess& p, std::chrono::milliseconds timeout) {
    Outcome r;
    if (!p.Start()) return r;
    auto code = p.Wait(timeout);
    if (!code) {
      p.Signal(SIGKILL);
      code = p.Wait(5s);
    }
    r.code = code.value_or(-1);
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
  }

  TempHome home_;
  std::string kubeconfig_;
};

json::value Parse(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return ec ? json::value() : v;
}

class KubectlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FakeApiServer();
    FakeOptions opts;
    opts.shape.namespaces = 2;
    opts.shape.nodes = 2;
    opts.shape.pods = 12;
    opts.shape.events_per_pod = 1;
    opts.fixtures_dir = DefaultFixturesDir();
    auto url = server_->Start(opts);
    ASSERT_TRUE(url) << url.error().message();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (access(kKubectl, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed at " << kKubectl;
  }
  static FakeApiServer* server_;
};

FakeApiServer* KubectlTest::server_ = nullptr;

TEST_F(KubectlTest, VersionAndApiResources) {
  Kubectl kubectl(*server_);
  Outcome v = kubectl({"version", "-o", "json"});
  ASSERT_EQ(v.code, 0) << v.err;
  json::value doc = Parse(v.out);
  ASSERT_TRUE(doc.is_object()) << v.out;
  EXPECT_EQ(doc.at("serverVersion").at("gitVersion"), "v1.32.0");

  Outcome r = kubectl({"api-resources", "--no-headers"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want : {"pods ", "deployments ", "customresourcedefinitions ", "gadgets ", "nodes "}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " missing from\n" << r.out;
  }
  // Aggregated discovery answered everything: no per-group-version fetches.
  EXPECT_EQ(server_->RequestsTo("/apis/apps/v1"), 0u);
}

TEST_F(KubectlTest, GetAllNamespacesAsJsonWholeAndInChunks) {
  Kubectl kubectl(*server_);
  auto type = server_->store().Find("", "v1", "pods");
  auto all = server_->store().List(*type, {});
  ASSERT_TRUE(all);
  size_t want = all->items.size();
  ASSERT_GT(want, 10u);

  for (std::string chunk : {"", "5"}) {
    SCOPED_TRACE("chunk-size " + chunk);
    uint64_t before = server_->RequestsTo("/api/v1/pods");
    std::vector<std::string> args{"get", "pods", "-A", "-o", "json"};
    if (!chunk.empty()) args.push_back("--chunk-size=" + chunk);
    Outcome r = kubectl(args);
    ASSERT_EQ(r.code, 0) << r.err;
    json::value doc = Parse(r.out);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.at("items").as_array().size(), want);
    uint64_t requests = server_->RequestsTo("/api/v1/pods") - before;
    if (chunk.empty()) EXPECT_EQ(requests, 1u);
    else EXPECT_EQ(requests, (want + 4) / 5);
  }
}

TEST_F(KubectlTest, WatchSeesAChangeMadeMeanwhile) {
  Kubectl kubectl(*server_);
  BackendProcess watch(kubectl.Options({"get", "configmaps", "-n", "demo", "-w", "--output-watch-events", "-o", "json"}));
  ASSERT_TRUE(watch.Start());
  ASSERT_TRUE(watch.WaitForOutput("\"settings\"", 20s)) << watch.Stderr();
  EXPECT_NE(watch.Stdout().find("\"ADDED\""), std::string::npos);
  auto type = server_->store().Find("", "v1", "configmaps");
  // kubectl may still be between its list and its watch: change until seen.
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    auto changed = server_->store().Modify(*type, "demo", "settings", [&](const json::object& cur) -> ApiResult<json::object> {
      json::object next = cur;
      next["data"].as_object()["round"] = std::to_string(i);
      return next;
    });
    ASSERT_TRUE(changed);
    seen = watch.WaitForOutput("\"MODIFIED\"", 250ms);
  }
  EXPECT_TRUE(seen) << watch.Stdout();
  EXPECT_NE(watch.Stdout().find("\"round\""), std::string::npos);
  watch.Signal(SIGTERM);
  watch.Wait(10s);
}

TEST_F(KubectlTest, ApplyWithServerSideValidationCreatesUpdatesAndLeavesUnchanged) {
  Kubectl kubectl(*server_);
  std::string file = kubectl.home() + "/deploy.yaml";
  auto manifest = [&](int replicas, const std::string& image) {
    WriteFile(file, fmt::format(R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: applied
  namespace: default
spec:
  replicas: {}
  selector:
    matchLabels: {{app: applied}}
  template:
    metadata:
      labels: {{app: applied}}
    spec:
      containers:
      - name: app
        image: {}
        env:
        - name: MODE
          value: "one"
)",
                                replicas, image));
  };
  manifest(1, "nginx:1");
  Outcome r = kubectl({"apply", "-f", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("deployment.apps/applied created"), std::string::npos) << r.out;
  r = kubectl({"apply", "-f", file});
  EXPECT_NE(r.out.find("deployment.apps/applied unchanged"), std::string::npos) << r.out << r.err;
  manifest(3, "nginx:2");
  r = kubectl({"apply", "-f", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("deployment.apps/applied configured"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  // Validation went to the server (the group-version document was read).
  EXPECT_GT(server_->RequestsTo("/openapi/v3/apis/apps/v1"), 0u);

  auto type = server_->store().Find("apps", "v1", "deployments");
  auto obj = server_->store().Get(*type, "default", "applied");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*FindPath(*obj, "spec.replicas"), json::value(3));
  const auto& container = FindPath(*obj, "spec.template.spec.containers")->as_array()[0].as_object();
  EXPECT_EQ(container.at("image"), "nginx:2");
  EXPECT_EQ(container.at("env").as_array().size(), 1u);
  EXPECT_EQ(*FindPath(*obj, "metadata.generation"), json::value(2));

  // A custom resource goes through the same path with a merge patch.
  std::string cr = kubectl.home() + "/gadget.yaml";
  WriteFile(cr, "apiVersion: demo.example.com/v1\nkind: Gadget\nmetadata:\n  name: applied\n  namespace: demo\nspec:\n  replicas: 1\n");
  r = kubectl({"apply", "-f", cr});
  ASSERT_EQ(r.code, 0) << r.err;
  WriteFile(cr, "apiVersion: demo.example.com/v1\nkind: Gadget\nmetadata:\n  name: applied\n  namespace: demo\nspec:\n  replicas: 4\n");
  r = kubectl({"apply", "-f", cr});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("gadget.demo.example.com/applied configured"), std::string::npos) << r.out;
  r = kubectl({"get", "gadgets", "-n", "demo", "applied", "--no-headers"});
  EXPECT_NE(r.out.find("applied   4"), std::string::npos) << r.out;
}

TEST_F(KubectlTest, PatchOfEveryType) {
  Kubectl kubectl(*server_);
  auto type = server_->store().Find("apps", "v1", "deployments");
  ASSERT_TRUE(server_->store().Put(json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"patched","namespace":"default","labels":{"app":"patched"}},
    "spec":{"replicas":1,"selector":{"matchLabels":{"app":"patched"}},
      "template":{"metadata":{"labels":{"app":"patched"}},
        "spec":{"containers":[{"name":"app","image":"nginx:1","env":[{"name":"A","value":"1"}]},
                              {"name":"side","image":"busybox:1"}]}}}})").as_object()));
  std::string ssa = kubectl.home() + "/ssa.yaml";
  WriteFile(ssa, "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: patched\n  namespace: default\n"
                 "  labels:\n    owner: ssa\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    json::value want;
  };
  std::vector<Case> cases = {
      {"merge", {"patch", "deploy", "patched", "--type", "merge", "-p", R"({"spec":{"replicas":5}})"}, "spec.replicas", 5},
      {"json", {"patch", "deploy", "patched", "--type", "json", "-p", R"([{"op":"replace","path":"/spec/replicas","value":4}])"},
       "spec.replicas", 4},
      {"strategic",
       {"patch", "deploy", "patched", "-p", R"({"spec":{"template":{"spec":{"containers":[{"name":"app","image":"nginx:2"}]}}}})"},
       "spec.template.spec.containers", nullptr},
      {"server-side apply", {"apply", "--server-side", "-f", ssa}, "metadata.labels.owner", "ssa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = kubectl(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto obj = server_->store().Get(*type, "default", "patched");
    ASSERT_TRUE(obj);
    const json::value* got = FindPath(*obj, c.path);
    ASSERT_NE(got, nullptr);
    if (c.name == "strategic") {
      // Merged by name: the image changed, env and the other container stayed.
      const auto& containers = got->as_array();
      ASSERT_EQ(containers.size(), 2u);
      EXPECT_EQ(containers[0].at("image"), "nginx:2");
      EXPECT_EQ(containers[0].at("env").as_array().size(), 1u);
      EXPECT_EQ(containers[1].at("name"), "side");
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
  auto obj = server_->store().Get(*type, "default", "patched");
  EXPECT_EQ(*FindPath(*obj, "metadata.labels.app"), json::value("patched"));
  EXPECT_EQ(*FindPath(*obj, "spec.replicas"), json::value(4));
}

TEST_F(KubectlTest, DeleteWaitsForTheLastFinalizer) {
  Kubectl kubectl(*server_);
  auto type = server_->store().Find("", "v1", "configmaps");
  ASSERT_TRUE(server_->store().Put(json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
    "metadata":{"name":"held","namespace":"default","finalizers":["example.com/hold"]},"data":{"a":"b"}})").as_object()));
  BackendProcess del(kubectl.Options({"delete", "configmap", "held", "--wait", "--timeout=30s"}));
  ASSERT_TRUE(del.Start());
  bool terminating = false;
  for (int i = 0; i < 200 && !terminating; ++i) {
    auto obj = server_->store().Get(*type, "default", "held");
    terminating = obj && FindPath(*obj, "metadata.deletionTimestamp");
    if (!terminating) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(terminating);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(del.Wait(0ms)) << "kubectl returned while the finalizer held the object";
  auto removed = server_->store().Modify(*type, "default", "held", [](const json::object& cur) -> ApiResult<json::object> {
    json::object next = cur;
    next["metadata"].as_object().erase("finalizers");
    return next;
  });
  ASSERT_TRUE(removed);
  auto code = del.Wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << del.Stderr();
  EXPECT_NE(del.Stdout().find("configmap \"held\" deleted"), std::string::npos) << del.Stdout();
  EXPECT_FALSE(server_->store().Get(*type, "default", "held"));
}

TEST_F(KubectlTest, LogsFollowWithTail) {
  Kubectl kubectl(*server_);
  for (int i = 1; i <= 5; ++i) server_->AppendLog("demo", "two-containers", "app", fmt::format("early line {}", i));
  BackendProcess logs(kubectl.Options({"logs", "-f", "--tail=2", "-n", "demo", "two-containers", "-c", "app"}));
  ASSERT_TRUE(logs.Start());
  ASSERT_TRUE(logs.WaitForOutput("early line 5", 20s)) << logs.Stderr();
  EXPECT_NE(logs.Stdout().find("early line 4"), std::string::npos);
  EXPECT_EQ(logs.Stdout().find("early line 3"), std::string::npos);
  server_->AppendLog("demo", "two-containers", "app", "late line 6\nlate line 7");
  EXPECT_TRUE(logs.WaitForOutput("late line 7", 10s)) << logs.Stdout();
  logs.Signal(SIGTERM);
  logs.Wait(10s);

  // Two containers and none named: the server's own error text.
  Outcome r = kubectl({"logs", "-n", "demo", "two-containers", "-c", "nope"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("container nope is not valid for pod two-containers"), std::string::npos) << r.err;
}

TEST_F(KubectlTest, ExecPassesStdinOutputAndExitCode) {
  Kubectl kubectl(*server_);
  Outcome r = kubectl.Shell(fmt::format(
      "printf 'hello from stdin\\n' | {} exec -i -n demo two-containers -c app -- sh -c 'cat; echo oops >&2; exit 3'",
      kKubectl));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, "hello from stdin\n");
  EXPECT_NE(r.err.find("oops"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("command terminated with exit code 3"), std::string::npos) << r.err;

  // A shell the container does not have fails as the runtime says.
  r = kubectl({"exec", "-n", "demo", "two-containers", "-c", "app", "--", "zsh", "-c", "true"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("exec: \"zsh\": executable file not found in $PATH"), std::string::npos) << r.err;
}

TEST_F(KubectlTest, ExecWithTerminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is missing";
  Kubectl kubectl(*server_);
  Outcome r = kubectl.Shell(fmt::format(
      "sleep 2 | /usr/bin/script -qec \"{} exec -it -n demo two-containers -c app -- sh -c 'tty; exit 4'\" /dev/null",
      kKubectl));
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;
}

// Credentials from plug-ins over TLS, and the other authentication modes.
class KubectlAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kKubectl, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed at " << kKubectl;
  }
};

TEST_F(KubectlAuthTest, EveryModeOverTls) {
  TempHome plugin_dir;
  std::string plugin = plugin_dir.path() + "/credential-plugin";
  WriteFile(plugin, R"(#!/bin/sh
cat <<EOF
{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"$PLUGIN_TOKEN"}}
EOF
)",
            true);
  struct Case {
    std::string name;
    AuthMode auth;
    std::string plugin_token;
    std::string refusal;  // empty: the command succeeds
  };
  // Refused with 401, kubectl says so.
  const std::string unauthorized = "You must be logged in to the server";
  for (const auto& c : std::vector<Case>{{"token", AuthMode::kToken, "", ""},
                                         {"client certificate", AuthMode::kCert, "", ""},
                                         {"exec plug-in", AuthMode::kExec, "plugin-token-1", ""},
                                         {"exec plug-in with a bad token", AuthMode::kExec, "wrong", unauthorized},
                                         // No credentials at all: kubectl asks for a user name it cannot read.
                                         {"no user", AuthMode::kToken, "", "Please enter Username"},
                                         // A user name and password (no server takes them): the request is
                                         // anonymous, and RBAC refuses system:anonymous.
                                         {"anonymous", AuthMode::kToken, "", "Error from server (Forbidden)"}}) {
    SCOPED_TRACE(c.name);
    FakeApiServer server;
    FakeOptions opts;
    opts.tls = true;
    opts.auth = c.auth;
    opts.exec_command = plugin;
    opts.exec_env = {{"PLUGIN_TOKEN", c.plugin_token}};
    opts.tokens = {{"plugin-token-1", "plugin-user"}};
    opts.anonymous_auth = true;
    ASSERT_TRUE(server.Start(opts));
    Kubectl kubectl(server);
    if (c.name == "no user" || c.name == "anonymous") {
      // A server that wants tokens, reached with a kubeconfig that has none.
      std::string text = server.KubeconfigText();
      auto token_line = text.find("    token:");
      text = text.substr(0, text.rfind("\n", token_line)) +
             (c.name == "anonymous" ? "\n    username: nobody\n    password: nothing\n" : " {}\n");
      WriteFile(kubectl.kubeconfig(), text);
    }
    Outcome r = kubectl({"get", "namespaces", "-o", "name"});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find("namespace/default"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.code, 0);
      EXPECT_TRUE(r.err.find(c.refusal) != std::string::npos || r.out.find(c.refusal) != std::string::npos)
          << "out: " << r.out << "\nerr: " << r.err;
    }
  }
}

TEST_F(KubectlAuthTest, AwsEksGetTokenAsExecPlugin) {
  std::string aws = FindOnPath("aws");
  if (aws.empty()) GTEST_SKIP() << "the AWS CLI (aws) is not on PATH: the EKS token plug-in test did not run";
  FakeApiServer server;
  FakeOptions opts;
  opts.tls = true;
  opts.auth = AuthMode::kExec;
  opts.accept_eks_tokens = true;
  opts.exec_command = aws;
  opts.exec_args = {"eks", "get-token", "--cluster-name", "x"};
  opts.exec_env = {{"AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE"},
                   {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
                   {"AWS_DEFAULT_REGION", "us-east-1"},
                   {"AWS_EC2_METADATA_DISABLED", "true"}};
  ASSERT_TRUE(server.Start(opts));
  Kubectl kubectl(server);
  Outcome r = kubectl({"get", "namespaces", "-o", "name"}, 60s);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("namespace/kube-system"), std::string::npos) << r.out;
}

TEST_F(KubectlAuthTest, EksTokenShapeIsChecked) {
  FakeApiServer server;
  FakeOptions opts;
  opts.tls = true;
  opts.auth = AuthMode::kExec;
  TempHome dir;
  std::string plugin = dir.path() + "/fake-eks";
  // Looks like an EKS token but the URL is not a presigned GetCallerIdentity.
  WriteFile(plugin, R"(#!/bin/sh
echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"k8s-aws-v1.aHR0cHM6Ly9leGFtcGxlLmNvbS8"}}'
)",
            true);
  opts.exec_command = plugin;
  ASSERT_TRUE(server.Start(opts));
  Kubectl kubectl(server);
  Outcome r = kubectl({"get", "namespaces"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("You must be logged in to the server"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halcyra::fake
