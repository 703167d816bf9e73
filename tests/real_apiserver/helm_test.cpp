// Helm releases made by the real helm CLI on the real API server, read back
// by our Helm service: one table of release states (installed, upgraded, an
// upgrade that failed, uninstalled with its history kept, an install left
// pending by a killed --wait, one name in two namespaces) whose listings,
// detail, values (with and without the chart's defaults), manifest and
// history must equal what helm list, helm get and helm history print for the
// same releases. The restricted user, allowed Secrets but not namespaces,
// gets the all-namespace listing through the one query and a stream that
// fails on the namespace list. Over the channel's hub, and through the
// backend binary to a WebSocket client, the stream of the same cluster sends
// its batches and closing message and reports a helm upgrade and the deleted
// revisions of a helm uninstall. On a kube-apiserver without a watch cache,
// a stream whose watch is cut while etcd is compacted past it gets the real
// 410 on its way back and loses no change.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "helm/service.h"
#include "k8s/cluster_client_util.h"
#include "support/backend_fixture.h"
#include "support/backend_process.h"
#include "support/channel_client.h"
#include "support/eventually.h"
#include "support/outage_relay.h"
#include "support/real_apiserver.h"
#include "websocket/channel_fixtures.h"
#include "websocket/handlers/helm_handler.h"
#include "websocket/server.h"

namespace halcyra::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// One finished command. The status stays -1 when the process could not start or gave no exit
// status within its timeout, so a check against 0 covers those cases too.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The helm binary from the test cache (tests/support/helm/build.sh), once a
// process; empty with the reason when it cannot be had.
const std::pair<std::string, std::string>& HelmBinary() {
  // The static local runs the lambda once and keeps its result, so the slow script runs at most
  // once per process. A failure is kept too, and later callers get the same reason without another
  // try.
  static const std::pair<std::string, std::string> found = [] {
    BackendProcess build({.program = "/bin/bash",
                          .args = {std::string(HALCYRA_SOURCE_DIR) + "/tests/support/helm/build.sh"},
                          .pipe_stdin = false});
    if (!build.Start()) return std::pair<std::string, std::string>{"", "cannot run build.sh"};
    // The script gets up to twenty minutes, and a missing exit status becomes -1, which is handled
    // below like a failed build.
    int status = build.Wait(std::chrono::minutes(20)).value_or(-1);
    std::string out = build.Stdout();
    // The last "HELM=" wins, so build output that happens to contain the same text earlier does no
    // harm.
    auto at = out.rfind("HELM=");
    if (status != 0 || at == std::string::npos) {
      return std::pair<std::string, std::string>{"", out + build.Stderr()};
    }
    // 5 is the length of "HELM=". With "HELM=/cache/helm\n" at the end of the output, the path
    // becomes "/cache/helm" once the trailing newline is erased.
    std::string path = out.substr(at + 5);
    path.erase(path.find_last_not_of("\n") + 1);
    return std::pair<std::string, std::string>{path, ""};
  }();
  return found;
}

// Bad JSON becomes a null value instead of an exception, so callers test is_array() or is_object()
// first and can print the raw text when that fails.
json::value ParseOrNull(const std::string& text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  return ec ? json::value() : value;
}

// A missing key or a value that is not a string gives "", which then shows up as a mismatch in the
// comparison. The value itself must be an object, since as_object() throws on anything else.
std::string Text(const json::value& v, std::string_view key) {
  const auto* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

// One API server, one home and one table of releases serve the whole suite. Some tests expect
// exactly five releases over all namespaces, so a test that installs more must uninstall them
// again before it ends, whatever order the tests run in.
class RealHelmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    REAL_APISERVER_OR_SKIP();
    if (HelmBinary().first.empty()) {
      // In CI a missing helm binary is a failure, so the suite cannot drop out unnoticed;
      // elsewhere it is only a skip.
      if (RunningInCi()) FAIL() << HelmBinary().second;
      GTEST_SKIP() << "SKIPPED: no helm binary: " << HelmBinary().second;
    }
    server_ = new RealApiServer();
    ASSERT_TRUE(server_->ok()) << server_->error();
    // The home must exist before the two calls below: the chart is written into it, and helm's
    // environment points at it.
    home_ = new TempHome();
    WriteChart();
    MakeReleases();
  }
  static void TearDownTestSuite() {
    // Both pointers are still null when the suite was skipped early, and deleting null does
    // nothing.
    delete server_;
    server_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    // The null test comes before ok(), because a suite skipped in SetUpTestSuite never made the
    // server.
    if (IsSkipped() || server_ == nullptr || !server_->ok()) GTEST_SKIP() << "no real API server or helm";
    // The client and the service are made anew for each test, so nothing they hold carries over;
    // only the server, the home and the stored releases are shared.
    access_ = k8s::testutil::AccessFor(home_->path(), server_->kubeconfig());
    service_ = std::make_shared<helm::Service>(access_);
  }

  // All of helm's directories lie under the temporary home, so the configuration, cache and
  // plugins of whoever runs the tests play no part in the results.
  static std::map<std::string, std::string> Env() {
    std::string h = home_->path();
    return {{"HOME", h},
            {"KUBECONFIG", server_->kubeconfig()},
            {"HELM_CACHE_HOME", h + "/helm-cache"},
            {"HELM_CONFIG_HOME", h + "/helm-config"},
            {"HELM_DATA_HOME", h + "/helm-data"}};
  }
  // Runs helm to its end as the cluster's full user. The output is read only after the wait, so it
  // is complete for a command that ended in time.
  static CommandResult Helm(std::vector<std::string> args, std::chrono::seconds timeout = 120s) {
    BackendProcess helm({.program = HelmBinary().first, .args = std::move(args), .env = Env(), .pipe_stdin = false});
    CommandResult result;
    if (!helm.Start()) return result;
    result.status = helm.Wait(timeout).value_or(-1);
    result.out = helm.Stdout();
    result.err = helm.Stderr();
    return result;
  }
  // The kubeconfig is a parameter here, unlike in Helm(). It goes in front of the verb as a flag,
  // and KUBECONFIG is emptied so that no inherited setting is read beside it.
  static CommandResult Kubectl(const std::string& kubeconfig, std::vector<std::string> args) {
    args.insert(args.begin(), {"--kubeconfig", kubeconfig});
    BackendProcess kubectl({.program = "/usr/bin/kubectl",
                            .args = std::move(args),
                            .env = {{"HOME", home_->path()}, {"KUBECONFIG", ""}},
                            .pipe_stdin = false});
    CommandResult result;
    if (!kubectl.Start()) return result;
    result.status = kubectl.Wait(60s).value_or(-1);
    result.out = kubectl.Stdout();
    result.err = kubectl.Stderr();
    return result;
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any command reads it.
    std::ofstream(path) << text;
  }
  static std::string Chart() { return home_->path() + "/demo"; }
  static void WriteChart() {
    WriteFile(Chart() + "/Chart.yaml", R"(apiVersion: v2
name: demo
version: 0.1.0
appVersion: "1.0"
description: A demo chart
home: https://example.invalid/demo
keywords: [demo, test]
maintainers:
- name: Ann
- name: Bob
)");
    // "deploy" and "bad" switch on the parts of extra.yaml and are off by default. "nested" has
    // two keys, so overriding one of them shows whether the other keeps its default.
    WriteFile(Chart() + "/values.yaml", "greeting: hello\nnested:\n  a: 1\n  b: two\ndeploy: false\nbad: false\n");
    WriteFile(Chart() + "/templates/NOTES.txt", "Thanks for installing {{ .Release.Name }}.\n");
    // The "a---b" text puts the YAML document separator's characters inside a value. Code that
    // splits a manifest on bare dashes, not on a separator line, would cut this object in two.
    WriteFile(Chart() + "/templates/configmap.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-cm
  labels:
    app: {{ .Release.Name }}
data:
  greeting: {{ .Values.greeting | quote }}
  text: "a---b"
)");
    // Two events, a weight and a delete policy give the detail test something to parse in every
    // hook annotation. The weight is a string here, as annotations must be, and is expected back
    // as the number 5.
    WriteFile(Chart() + "/templates/hook.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-hook
  annotations:
    "helm.sh/hook": post-install,post-upgrade
    "helm.sh/hook-weight": "5"
    "helm.sh/hook-delete-policy": before-hook-creation
data: {}
)");
    // Renders nothing by default. With "deploy" it adds a Deployment that never becomes ready
    // without controllers; with "bad" it adds a ConfigMap whose capitals and underscores the API
    // server rejects, so an upgrade fails after helm has already stored its revision.
    WriteFile(Chart() + "/templates/extra.yaml", R"({{- if .Values.deploy }}
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .Release.Name }}
spec:
  selector: {matchLabels: {app: {{ .Release.Name }}}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}}}
    spec: {containers: [{name: c, image: nginx:1.27}]}
{{- end }}
{{- if .Values.bad }}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: Not_A_Valid_Name
{{- end }}
)");
  }

  // The table of release states, made once for the suite.
  static void MakeReleases() {
    // An ASSERT inside the lambda leaves only the lambda, so after a failed command the remaining
    // ones still run and report their own results.
    auto run = [](std::vector<std::string> args, bool want_ok = true) {
      auto r = Helm(std::move(args));
      if (want_ok) {
        ASSERT_EQ(r.status, 0) << r.err;
      } else {
        ASSERT_NE(r.status, 0) << r.out;
      }
    };
    // --create-namespace is needed only for the first install into each of the two namespaces; the
    // later ones find it there.
    run({"install", "plain", Chart(), "-n", "h1", "--create-namespace"});
    run({"install", "upgraded", Chart(), "-n", "h1", "--set", "greeting=hi"});
    // Setting a value to null removes the chart's default for that key. The user-supplied values
    // and the full values of this release therefore differ by more than a plain override.
    run({"upgrade", "upgraded", Chart(), "-n", "h1", "--set", "greeting=hi", "--set", "nested.a=null"});
    run({"install", "broken", Chart(), "-n", "h1"});
    // Must fail. It leaves revision 1 deployed and revision 2 failed, so the listing has to show
    // the newest revision and not the one last deployed.
    run({"upgrade", "broken", Chart(), "-n", "h1", "--set", "bad=true"}, false);
    run({"install", "kept", Chart(), "-n", "h2", "--create-namespace", "--set", "nested.b=three"});
    // With its history kept the release can still be read by name, while helm list leaves it out
    // by default.
    run({"uninstall", "kept", "-n", "h2", "--keep-history"});
    // Release names are unique only within a namespace, so a lookup that dropped the namespace
    // would mix these two up.
    run({"install", "twin", Chart(), "-n", "h1"});
    run({"install", "twin", Chart(), "-n", "h2"});
    // An install whose --wait never ends (no controllers run here), killed
    // once its pending record is stored.
    BackendProcess waiting({.program = HelmBinary().first,
                            .args = {"install", "pending", Chart(), "-n", "h2", "--set", "deploy=true", "--wait",
                                     "--timeout", "300s"},
                            .env = Env(),
                            .pipe_stdin = false});
    ASSERT_TRUE(waiting.Start());
    bool stored = Eventually(
        [&] {
          // Helm labels each release Secret with the release's name and status, so this selector
          // matches as soon as the pending record is stored.
          auto r = Kubectl(server_->kubeconfig(), {"get", "secret", "-n", "h2", "-l", "name=pending,status=pending-install",
                                                   "-o", "name"});
          // kubectl exits with 0 even when nothing matches the selector, so the output must be
          // non-empty as well.
          return r.status == 0 && !r.out.empty();
        },
        60s);
    // SIGKILL cannot be caught. With a gentler signal helm could still mark the release as failed,
    // and the pending state would be lost.
    waiting.Signal(SIGKILL);
    waiting.Wait(10s);
    // Checked only after the kill, so that a record which never came does not leave helm running
    // for its 300 seconds.
    ASSERT_TRUE(stored) << waiting.Stderr();
  }

  static RealApiServer* server_;
  static TempHome* home_;
  std::shared_ptr<k8s::ClusterClient> access_;
  std::shared_ptr<helm::Service> service_;
};

RealApiServer* RealHelmTest::server_ = nullptr;
TempHome* RealHelmTest::home_ = nullptr;

// "name namespace revision status chart app_version updated-unix-nanos".
std::string Row(const std::string& name, const std::string& ns, int64_t revision, const std::string& status,
                const std::string& chart, const std::string& app, const Time& updated) {
  return fmt::format("{} {} {} {} {} {} {}", name, ns, revision, status, chart, app, updated.UnixNanos());
}

// Joins chart name and version as helm list prints them in one field: "demo" and "0.1.0" become
// "demo-0.1.0".
std::vector<std::string> OurRows(const std::vector<helm::Release>& releases) {
  std::vector<std::string> rows;
  for (const auto& r : releases) {
    rows.push_back(Row(r.name, r.namespace_, r.revision, r.status, r.chart + "-" + r.chart_version, r.app_version,
                       r.updated));
  }
  return rows;
}

// Brings helm's JSON to the same row form. Times are parsed and compared as nanoseconds, not as
// text, and the revision is converted because helm list prints it as a string.
std::vector<std::string> HelmRows(const std::string& list_json) {
  std::vector<std::string> rows;
  auto list = ParseOrNull(list_json);
  // EXPECT and a plain return are used because gtest's ASSERT macros need a function that returns
  // void.
  EXPECT_TRUE(list.is_array()) << list_json;
  if (!list.is_array()) return rows;
  for (const auto& r : list.as_array()) {
    auto updated = Time::ParseStore(Text(r, "updated"));
    EXPECT_TRUE(updated) << Text(r, "updated");
    // A time that does not parse still gives a row, with a default time, so the comparison fails
    // on that row and the row count stays right.
    rows.push_back(Row(Text(r, "name"), Text(r, "namespace"), std::stoll(Text(r, "revision")), Text(r, "status"),
                       Text(r, "chart"), Text(r, "app_version"), updated.value_or(Time())));
  }
  return rows;
}

TEST_F(RealHelmTest, ListingsEqualHelmList) {
  auto ctx = Context::Background();
  auto all = service_->ListReleases(ctx, "real", "", true);
  ASSERT_TRUE(all) << all.error().message();
  auto helm_all = Helm({"list", "-A", "-o", "json"});
  ASSERT_EQ(helm_all.status, 0) << helm_all.err;
  // helm list -A orders by name alone; ours by namespace, then name.
  auto ours = OurRows(*all), theirs = HelmRows(helm_all.out);
  // Sorts helm's rows into our order by namespace, then name. For "twin h2 1 deployed ..." the
  // first space is at 4 and the second at 7, so the key is ("h2", "twin").
  std::sort(theirs.begin(), theirs.end(), [](const std::string& a, const std::string& b) {
    auto key = [](const std::string& row) {
      size_t name_end = row.find(' ');
      return std::pair(row.substr(name_end + 1, row.find(' ', name_end + 1) - name_end - 1), row.substr(0, name_end));
    };
    return key(a) < key(b);
  });
  EXPECT_EQ(ours, theirs);
  // States the expected set outright, since equal listings alone would also hold if both were
  // empty. The uninstalled "kept" and the unfinished "pending" are absent, and "broken" counts as
  // failed.
  std::set<std::string> names;
  for (const auto& r : *all) names.insert(r.namespace_ + "/" + r.name + ":" + r.status);
  EXPECT_EQ(names, (std::set<std::string>{"h1/broken:failed", "h1/plain:deployed", "h1/twin:deployed",
                                          "h1/upgraded:deployed", "h2/twin:deployed"}));

  for (const char* ns : {"h1", "h2"}) {
    SCOPED_TRACE(ns);
    // Within one namespace both sides order by name, so the rows are compared without sorting.
    auto one = service_->ListReleases(ctx, "real", ns, false);
    ASSERT_TRUE(one) << one.error().message();
    auto helm_one = Helm({"list", "-n", ns, "-o", "json"});
    ASSERT_EQ(helm_one.status, 0) << helm_one.err;
    EXPECT_EQ(OurRows(*one), HelmRows(helm_one.out));
  }
}

TEST_F(RealHelmTest, EachReleaseReadsAsHelmGetAndHistoryPrintIt) {
  auto ctx = Context::Background();
  // The number is how many revisions the release table left behind. A failed upgrade counts as
  // one, hence 2 for "broken", while an uninstall with kept history adds none, hence 1 for "kept".
  struct Case {
    std::string ns, name;
    int64_t revisions;
  } cases[] = {{"h1", "plain", 1}, {"h1", "upgraded", 2}, {"h1", "broken", 2}, {"h2", "kept", 1},
               {"h2", "pending", 1}, {"h1", "twin", 1},   {"h2", "twin", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + "/" + c.name);
    // values, user-supplied and with the chart's defaults
    for (bool all : {false, true}) {
      // The flag matches helm's -a: false asks for what the user set, true for that merged over
      // the chart's defaults.
      auto ours = service_->GetReleaseValues(ctx, "real", c.ns, c.name, all);
      ASSERT_TRUE(ours) << ours.error().message();
      std::vector<std::string> args{"get", "values", c.name, "-n", c.ns, "-o", "json"};
      if (all) args.push_back("-a");
      auto theirs = Helm(args);
      ASSERT_EQ(theirs.status, 0) << theirs.err;
      // The first dereference opens the Result and the second the values, which may be absent.
      // Absent values count as JSON null, which is what helm prints for a release installed
      // without any, such as "plain".
      json::value mine = *ours ? json::value(**ours) : json::value(nullptr);
      EXPECT_EQ(mine, ParseOrNull(theirs.out)) << "all=" << all << " helm: " << theirs.out;
    }
    // manifest
    auto manifest = service_->GetReleaseManifest(ctx, "real", c.ns, c.name);
    ASSERT_TRUE(manifest) << manifest.error().message();
    auto helm_manifest = Helm({"get", "manifest", c.name, "-n", c.ns});
    ASSERT_EQ(helm_manifest.status, 0) << helm_manifest.err;
    // helm get manifest prints the stored text with one more newline after it, so that newline is
    // added on our side.
    EXPECT_EQ(*manifest + "\n", helm_manifest.out);
    // history, newest first here and oldest first there
    auto history = service_->GetReleaseHistory(ctx, "real", c.ns, c.name, 0);
    ASSERT_TRUE(history) << history.error().message();
    // With 0 as its last argument the history comes back whole, which the count confirms.
    EXPECT_EQ(static_cast<int64_t>(history->size()), c.revisions);
    auto helm_history = Helm({"history", c.name, "-n", c.ns, "-o", "json"});
    ASSERT_EQ(helm_history.status, 0) << helm_history.err;
    auto theirs = ParseOrNull(helm_history.out);
    ASSERT_TRUE(theirs.is_array()) << helm_history.out;
    // The loop below uses one index for both lists, so unequal sizes must end the test here.
    ASSERT_EQ(theirs.as_array().size(), history->size());
    for (size_t i = 0; i < history->size(); ++i) {
      // Reads our list from its end. With two revisions, i = 0 takes index 1, the oldest, which is
      // helm's first entry.
      const auto& mine = (*history)[history->size() - 1 - i];
      const auto& h = theirs.as_array()[i];
      EXPECT_EQ(mine.revision, h.at("revision").as_int64());
      EXPECT_EQ(mine.status, Text(h, "status"));
      // In a history entry the chart is name and version together, "demo-0.1.0"; in the detail
      // below the two are separate fields.
      EXPECT_EQ(mine.chart, Text(h, "chart"));
      EXPECT_EQ(mine.app_version, Text(h, "app_version"));
      EXPECT_EQ(mine.description, Text(h, "description"));
      // Both sides are compared as text here, so the format and its fraction digits must match,
      // not just the moment in time.
      EXPECT_EQ(mine.updated.FormatRFC3339Nano(), Text(h, "updated"));
    }
    // detail: the summary as helm get metadata gives it, the notes, hooks
    // and the objects of the manifest
    auto detail = service_->GetRelease(ctx, "real", c.ns, c.name);
    ASSERT_TRUE(detail) << detail.error().message();
    auto meta = Helm({"get", "metadata", c.name, "-n", c.ns, "-o", "json"});
    ASSERT_EQ(meta.status, 0) << meta.err;
    auto m = ParseOrNull(meta.out);
    ASSERT_TRUE(m.is_object()) << meta.out;
    EXPECT_EQ(detail->release.name, Text(m, "name"));
    EXPECT_EQ(detail->release.namespace_, Text(m, "namespace"));
    EXPECT_EQ(detail->release.revision, m.at("revision").as_int64());
    EXPECT_EQ(detail->release.status, Text(m, "status"));
    EXPECT_EQ(detail->release.chart, Text(m, "chart"));
    EXPECT_EQ(detail->release.chart_version, Text(m, "version"));
    EXPECT_EQ(detail->release.app_version, Text(m, "appVersion"));
    auto notes = Helm({"get", "notes", c.name, "-n", c.ns});
    ASSERT_EQ(notes.status, 0) << notes.err;
    // helm get notes puts a "NOTES:" heading before the stored text and a newline after it; the
    // detail holds the text alone.
    EXPECT_EQ("NOTES:\n" + detail->release.notes + "\n", notes.out);
    ASSERT_TRUE(detail->chart_metadata);
    EXPECT_EQ(detail->chart_metadata->maintainers, (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(detail->chart_metadata->keywords, (std::vector<std::string>{"demo", "test"}));
    EXPECT_EQ(detail->chart_metadata->home, "https://example.invalid/demo");
    auto hooks = Helm({"get", "hooks", c.name, "-n", c.ns});
    ASSERT_EQ(hooks.status, 0) << hooks.err;
    // The chart has one hook, and the checks below index into the list, so a wrong count must stop
    // the test.
    ASSERT_EQ(detail->hooks.size(), 1u);
    // Helm heads every printed hook with its template's path, which ties our path to the one helm
    // knows.
    EXPECT_NE(hooks.out.find("# Source: " + detail->hooks[0].path), std::string::npos) << hooks.out;
    EXPECT_EQ(detail->hooks[0].name, c.name + "-hook");
    EXPECT_EQ(detail->hooks[0].kind, "ConfigMap");
    EXPECT_EQ(detail->hooks[0].weight, 5);
    EXPECT_EQ(detail->hooks[0].events, (std::vector<std::string>{"post-install", "post-upgrade"}));
    EXPECT_EQ(detail->hooks[0].delete_policies, (std::vector<std::string>{"before-hook-creation"}));
    // Helm sorts a manifest by kind in install order, with ConfigMaps ahead of Deployments. The
    // first object is therefore the "-cm" one even for "pending", which also renders a Deployment.
    ASSERT_FALSE(detail->resources.empty());
    EXPECT_EQ(detail->resources[0].kind, "ConfigMap");
    EXPECT_EQ(detail->resources[0].name, c.name + "-cm");
  }

  auto missing = service_->GetRelease(ctx, "real", "h1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "release nope not found in namespace h1");
}

TEST_F(RealHelmTest, RestrictedUserWithoutNamespacesFallsBackToOneQuery) {
  // The role covers Secrets in every namespace through a cluster-wide binding but grants nothing
  // on namespaces, so listing namespaces is forbidden while one Secret query over all of them
  // works.
  std::string rbac = home_->path() + "/rbac.yaml";
  WriteFile(rbac, R"(apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: helm-secrets-reader}
rules:
- apiGroups: [""]
  resources: [secrets]
  verbs: [get, list, watch]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: helm-secrets-reader}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: helm-secrets-reader}
subjects:
- {kind: User, name: restricted, apiGroup: rbac.authorization.k8s.io}
)");
  auto applied = Kubectl(server_->kubeconfig(), {"apply", "-f", rbac});
  ASSERT_EQ(applied.status, 0) << applied.err;

  // The restricted client gets a home of its own, apart from the one the full user's client works
  // in.
  TempHome restricted_home;
  auto restricted = std::make_shared<helm::Service>(
      k8s::testutil::AccessFor(restricted_home.path(), server_->restricted_kubeconfig()));
  auto ctx = Context::Background();
  // The full user's listing is the yardstick: the fallback must return the same rows in the same
  // order, not merely something.
  auto want = service_->ListReleases(ctx, "real", "", true);
  ASSERT_TRUE(want) << want.error().message();
  // RBAC may take a moment to reach the authorizer's cache.
  Result<std::vector<helm::Release>> got = Fail("not tried");
  ASSERT_TRUE(Eventually(
      [&] {
        got = restricted->ListReleases(ctx, "real", "", true);
        // A refusal or an empty list both mean trying again until the time is up.
        return got && !got->empty();
      },
      20s))
      << (got ? "empty" : got.error().message());
  EXPECT_EQ(OurRows(*got), OurRows(*want));

  // The stream has no such fallback: for the same user whose listing just succeeded it returns an
  // error straight away.
  auto stream = restricted->StreamReleases(ctx, "real");
  ASSERT_FALSE(stream);
  // rfind with position 0 can match only at the start, so this tests for a prefix; what follows it
  // is the API server's own wording.
  EXPECT_EQ(stream.error().message().rfind("failed to list namespaces: ", 0), 0u) << stream.error().message();
}

TEST_F(RealHelmTest, TheStreamReportsAnUpgradeAndEachDeletedRevision) {
  // This test goes through the hub with a fake connection in place of a socket. The handler is
  // registered before the subscribe message is delivered, since the hub needs one for the "helm"
  // type.
  auto server = websocket::Server::NewServer();
  auto handler = websocket::handlers::HelmHandler::NewHelmHandler(service_, server->Hub());
  server->RegisterHandler("helm", handler);
  auto conn = websocket::testing::FakeConnection::Make("c");
  ASSERT_TRUE(server->Hub()->RegisterConnection(conn));
  conn->Deliver(R"({"type":"helm","payload":{"action":"subscribe","cluster":"real"}})");

  // Filters everything sent so far, from the start, on each call. Counts can therefore only grow,
  // and an event that arrived before a wait began is still found.
  auto sent = [&](auto pred) {
    std::vector<json::object> out;
    for (auto& m : conn->SentOfType("helm")) {
      if (pred(m)) out.push_back(m);
    }
    return out;
  };
  auto done = [&](const json::object& m) { return m.contains("done") && m.at("done").as_bool(); };
  ASSERT_TRUE(Eventually([&] { return !sent(done).empty(); }, 30s));
  auto closing = sent(done).front();
  // The five releases that helm list shows too. It holds only as long as the other tests remove
  // what they install.
  EXPECT_EQ(closing.at("releases").as_array().size(), 5u);
  EXPECT_EQ(closing.at("total").as_int64(), 5);
  std::this_thread::sleep_for(1s);  // the Secret watch opens after the closing message

  // The returned predicate outlives this call, so it captures by value. The revision is part of
  // the match because every revision is a Secret of its own and gets its own events.
  auto event = [&](std::string type, std::string name, int64_t revision) {
    return [=](const json::object& m) {
      return m.contains("eventType") && m.at("eventType") == json::value(type) &&
             m.at("release").at("name") == json::value(name) &&
             m.at("release").at("revision").as_int64() == revision;
    };
  };
  ASSERT_EQ(Helm({"install", "live", Chart(), "-n", "h1"}).status, 0);
  ASSERT_EQ(Helm({"upgrade", "live", Chart(), "-n", "h1", "--set", "greeting=again"}).status, 0);
  // One or more is enough here: helm writes a new revision's Secret first as pending and then as
  // deployed, so how many changes arrive is not fixed.
  ASSERT_TRUE(Eventually([&] { return !sent(event("modified", "live", 2)).empty(); }, 30s));
  for (const auto& m : sent(event("modified", "live", 2))) EXPECT_EQ(m.at("release").at("chart"), "demo");
  // The third revision makes the uninstall delete three Secrets.
  ASSERT_EQ(Helm({"upgrade", "live", Chart(), "-n", "h1", "--set", "greeting=third"}).status, 0);
  ASSERT_EQ(Helm({"uninstall", "live", "-n", "h1"}).status, 0);
  // Exactly one deletion for each revision, so neither a single event for the whole release nor a
  // repeated one would pass.
  ASSERT_TRUE(Eventually(
      [&] {
        return sent(event("deleted", "live", 1)).size() == 1 && sent(event("deleted", "live", 2)).size() == 1 &&
               sent(event("deleted", "live", 3)).size() == 1;
      },
      30s));
  EXPECT_TRUE(server->Shutdown(Context::WithTimeout(Context::Background(), 5s)));
}

// The "helm" messages a channel client of the binary reads, kept in order.
class HelmMessages {
 public:
  // Keeps a reference only, so the channel must outlive this reader. Messages pile up over all
  // calls, and each predicate sees them from the first one on.
  explicit HelmMessages(TestClient& channel) : channel_(channel) {}
  // Reads on until `done(messages)` holds; false when `timeout` passed first.
  template <class Pred>
  bool ReadUntil(Pred done, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The predicate runs before any read, so a condition that already holds returns true at once,
    // even with no time left.
    while (!done(messages_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // No read lasts longer than two seconds or the time that remains, so a silent channel cannot
      // hold the loop past its deadline. An empty read just goes round again.
      auto m = channel_.ReadNonHeartbeat(std::min<std::chrono::milliseconds>(left, 2s));
      if (!m) continue;
      auto v = ParseOrNull(*m);
      if (v.is_object() && v.as_object().contains("type") && v.at("type") == "helm") {
        messages_.push_back(v.as_object());
      }
    }
    return true;
  }
  const std::vector<json::object>& messages() const { return messages_; }

 private:
  TestClient& channel_;
  std::vector<json::object> messages_;
};

// Testing for "eventType" first keeps batches and closing messages out, which need not have the
// "release" field that at() would throw on.
size_t CountEvents(const std::vector<json::object>& messages, std::string_view type, std::string_view name,
                   int64_t revision) {
  size_t n = 0;
  for (const auto& m : messages) {
    if (m.contains("eventType") && m.at("eventType") == json::value(type) &&
        m.at("release").at("name") == json::value(name) && m.at("release").at("revision").as_int64() == revision) {
      ++n;
    }
  }
  return n;
}

TEST_F(RealHelmTest, TheBinaryStreamsReleasesToAChannelClient) {
  TempHome home;
  std::filesystem::create_directories(home.path() + "/.kube");
  // The binary is started with this home and finds the cluster in the kubeconfig under it.
  // copy_file does not create directories, so .kube is made first.
  std::filesystem::copy_file(server_->kubeconfig(), home.path() + "/.kube/config");
  Backend::Options options;
  options.home = home.path();
  Backend backend(options);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  TestClient channel(backend.port());
  // 101 is the HTTP status of a successful switch to WebSocket.
  ASSERT_EQ(channel.Connect(), 101);
  ASSERT_TRUE(channel.Write(R"({"type":"helm","payload":{"action":"subscribe","cluster":"real"}})"));

  HelmMessages read(channel);
  auto closed = [](const std::vector<json::object>& ms) {
    return std::any_of(ms.begin(), ms.end(), [](const json::object& m) {
      return m.contains("done") && m.at("done").as_bool();
    });
  };
  ASSERT_TRUE(read.ReadUntil(closed)) << backend.process().Stderr();
  // Batches with a growing total, then the closing message holding what
  // helm list -A lists.
  int64_t total = 0;
  std::set<std::string> streamed;
  const json::object* closing = nullptr;
  for (const auto& m : read.messages()) {
    if (!m.contains("done")) continue;
    // A missing total counts as 0, so a message that left it out after a higher one would fail the
    // check that the total never shrinks.
    const int64_t now = m.contains("total") ? m.at("total").as_int64() : 0;
    EXPECT_GE(now, total);
    total = now;
    if (m.at("done").as_bool()) {
      // Points into the reader's vector, which may move its elements when it grows. It is used
      // only before the next ReadUntil call.
      closing = &m;
      break;
    }
    // Only batches reach this line, because the loop ends at the closing message; what was
    // streamed can so be compared with what was finally reported.
    for (const auto& r : m.at("releases").as_array()) {
      streamed.insert(fmt::format("{}/{}", Text(r, "namespace"), Text(r, "name")));
    }
  }
  ASSERT_NE(closing, nullptr);
  std::set<std::string> closed_with, listed;
  for (const auto& r : closing->at("releases").as_array()) {
    closed_with.insert(fmt::format("{}/{}", Text(r, "namespace"), Text(r, "name")));
  }
  auto helm_list = Helm({"list", "-A", "-o", "json"});
  ASSERT_EQ(helm_list.status, 0) << helm_list.err;
  const json::value helm_listed = ParseOrNull(helm_list.out);
  ASSERT_TRUE(helm_listed.is_array()) << helm_list.out;
  for (const auto& r : helm_listed.as_array()) {
    listed.insert(fmt::format("{}/{}", Text(r, "namespace"), Text(r, "name")));
  }
  EXPECT_EQ(closed_with, listed);
  // After the loop the total is the closing message's own.
  EXPECT_EQ(total, static_cast<int64_t>(listed.size()));
  // std::includes needs sorted ranges, which sets are. It checks for a subset: a release may
  // appear in the closing message alone, but a batch may not name one that helm does not list.
  EXPECT_TRUE(std::includes(listed.begin(), listed.end(), streamed.begin(), streamed.end()));
  std::this_thread::sleep_for(1s);  // the Secret watch opens after the closing message

  ASSERT_EQ(Helm({"install", "wire", Chart(), "-n", "h1"}).status, 0);
  ASSERT_EQ(Helm({"upgrade", "wire", Chart(), "-n", "h1", "--set", "greeting=wired"}).status, 0);
  ASSERT_TRUE(read.ReadUntil([](const auto& ms) { return CountEvents(ms, "modified", "wire", 2) > 0; }));
  // Looks at every event of this release so far, not only the one waited for, so the bare chart
  // name and the cluster must be right on each.
  for (const auto& m : read.messages()) {
    if (m.contains("eventType") && m.at("release").at("name") == "wire") {
      EXPECT_EQ(m.at("release").at("chart"), "demo");
      EXPECT_EQ(m.at("cluster"), "real");
    }
  }
  ASSERT_EQ(Helm({"upgrade", "wire", Chart(), "-n", "h1", "--set", "greeting=again"}).status, 0);
  ASSERT_EQ(Helm({"uninstall", "wire", "-n", "h1"}).status, 0);
  ASSERT_TRUE(read.ReadUntil([](const auto& ms) {
    return CountEvents(ms, "deleted", "wire", 1) > 0 && CountEvents(ms, "deleted", "wire", 2) > 0 &&
           CountEvents(ms, "deleted", "wire", 3) > 0;
  }));
  std::this_thread::sleep_for(1s);
  (void)read.ReadUntil([](const auto&) { return false; }, 1s);  // anything sent twice arrives by now
  for (int64_t revision = 1; revision <= 3; ++revision) {
    // The wait above accepts one or more; only here, after the extra time, does a repeated
    // deletion fail.
    EXPECT_EQ(CountEvents(read.messages(), "deleted", "wire", revision), 1u) << revision;
  }
}

// Secrets are watched from the API server's watch cache, which never sees
// an etcd compaction; without the cache a watch reads etcd, as events do, so
// one resumed from a compacted version gets the real 410. The stream's
// watch runs through a relay; while the relay refuses, helm upgrades one
// release and uninstalls another of two revisions, and etcd is compacted.
// Back, the watch's 410 makes the stream relist: one "modified" for the
// upgrade and one "deleted" per revision of the other, each once.
TEST(RealHelmWithoutWatchCache, AWatchEndedByACompactionLosesNoChange) {
  REAL_APISERVER_OR_SKIP();
  if (HelmBinary().first.empty()) {
    if (RunningInCi()) FAIL() << HelmBinary().second;
    GTEST_SKIP() << "SKIPPED: no helm binary: " << HelmBinary().second;
  }
  // Needs a server of its own, both for the flag and because compacting etcd would disturb tests
  // that share one. It stands outside the fixture for that reason and brings its own small chart
  // and command helpers.
  RealApiServer server({"--watch-cache=false"});
  ASSERT_TRUE(server.ok()) << server.error();
  TempHome home;
  const std::string chart = home.path() + "/mini";
  std::filesystem::create_directories(chart + "/templates");
  std::ofstream(chart + "/Chart.yaml") << "apiVersion: v2\nname: mini\nversion: 0.1.0\n";
  std::ofstream(chart + "/values.yaml") << "greeting: hello\n";
  std::ofstream(chart + "/templates/cm.yaml")
      << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-cm\n"
         "data:\n  greeting: {{ .Values.greeting | quote }}\n";
  auto helm = [&](std::vector<std::string> args) {
    const std::string h = home.path();
    BackendProcess cli({.program = HelmBinary().first,
                        .args = std::move(args),
                        .env = {{"HOME", h},
                                {"KUBECONFIG", server.kubeconfig()},
                                {"HELM_CACHE_HOME", h + "/helm-cache"},
                                {"HELM_CONFIG_HOME", h + "/helm-config"},
                                {"HELM_DATA_HOME", h + "/helm-data"}},
                        .pipe_stdin = false});
    if (!cli.Start()) return -1;
    return cli.Wait(120s).value_or(-1);
  };
  // Returns both outputs joined, so an error text is found whichever stream it was printed on.
  // When kubectl cannot run, the text is not JSON and the null check at the caller catches it.
  auto kubectl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--kubeconfig", server.kubeconfig()});
    BackendProcess cli({.program = "/usr/bin/kubectl",
                        .args = std::move(args),
                        .env = {{"HOME", home.path()}, {"KUBECONFIG", ""}},
                        .pipe_stdin = false});
    if (!cli.Start()) return std::string("cannot run kubectl");
    (void)cli.Wait(60s);
    return cli.Stdout() + cli.Stderr();
  };
  ASSERT_EQ(helm({"install", "stays", chart, "-n", "cut", "--create-namespace"}), 0);
  ASSERT_EQ(helm({"install", "goes", chart, "-n", "cut"}), 0);
  // "goes" has two revisions before the stream starts, so its uninstall must later show up as two
  // deletions.
  ASSERT_EQ(helm({"upgrade", "goes", chart, "-n", "cut", "--set", "greeting=twice"}), 0);

  // Only the service goes through the relay. The helm and kubectl helpers use the server's own
  // kubeconfig, so they can still change the cluster while the stream is cut off.
  OutageRelay relay(server.port());
  const std::string kubeconfig = home.path() + "/relayed.yaml";
  server.WriteRelayedKubeconfig(kubeconfig, relay.port());
  auto service = std::make_shared<helm::Service>(k8s::testutil::AccessFor(home.path(), kubeconfig));
  auto hub_server = websocket::Server::NewServer();
  websocket::handlers::HelmHandler::Options opts;
  // A short retry brings the stream back soon after the relay is restored, well within the waits
  // below.
  opts.watch_retry = 200ms;
  auto handler = websocket::handlers::HelmHandler::NewHelmHandler(service, hub_server->Hub(), opts);
  hub_server->RegisterHandler("helm", handler);
  auto conn = websocket::testing::FakeConnection::Make("c");
  ASSERT_TRUE(hub_server->Hub()->RegisterConnection(conn));
  conn->Deliver(R"({"type":"helm","payload":{"action":"subscribe","cluster":"relayed"}})");
  auto sent = [&] { return conn->SentOfType("helm"); };
  ASSERT_TRUE(Eventually(
      [&] {
        auto ms = sent();
        return std::any_of(ms.begin(), ms.end(), [](const json::object& m) {
          return m.contains("done") && m.at("done").as_bool();
        });
      },
      30s));
  std::this_thread::sleep_for(1500ms);  // the Secret watch opens after the closing message
  // The count before the cut, compared later to show that nothing arrived while the relay refused.
  const size_t before = sent().size();

  // The stream's watch cannot be further on than this version.
  const json::value before_cut = ParseOrNull(kubectl({"get", "--raw", "/api/v1/namespaces/cut/secrets"}));
  ASSERT_TRUE(before_cut.is_object());
  const std::string cut_at = Text(before_cut.at("metadata"), "resourceVersion");
  ASSERT_FALSE(cut_at.empty());
  // Refusing new connections as well as cutting the open one keeps the stream from reconnecting
  // before the compaction is done.
  relay.Cut(/*refuse=*/true);
  ASSERT_EQ(helm({"upgrade", "stays", chart, "-n", "cut", "--set", "greeting=changed"}), 0);
  ASSERT_EQ(helm({"uninstall", "goes", "-n", "cut"}), 0);
  // Comes after both changes, so their events are gone from etcd by the time the stream returns
  // and a resumed watch cannot deliver them.
  auto compacted = server.CompactEtcd();
  ASSERT_TRUE(compacted) << compacted.error().message();
  // A watch from there now gets the 410, as the stream's will.
  const std::string expired = kubectl(
      {"get", "--raw", fmt::format("/api/v1/namespaces/cut/secrets?watch=1&resourceVersion={}&timeoutSeconds=2", cut_at)});
  EXPECT_NE(expired.find("410"), std::string::npos) << cut_at << ": " << expired;
  std::this_thread::sleep_for(500ms);
  // Shows that the changes reported after the restore were not already received through the old
  // watch.
  EXPECT_EQ(sent().size(), before) << "a change got through the cut relay";
  relay.Restore();

  auto count = [&](std::string_view type, std::string_view name, int64_t revision) {
    return CountEvents(sent(), type, name, revision);
  };
  // Waits for at least one of each and counts exactly only a second later; waiting for exactly one
  // would pass before a duplicate had time to arrive.
  ASSERT_TRUE(Eventually(
      [&] { return count("modified", "stays", 2) > 0 && count("deleted", "goes", 1) > 0 && count("deleted", "goes", 2) > 0; },
      30s));
  std::this_thread::sleep_for(1s);
  // Exactly one here, because the relist compares the state before the cut with the one after it
  // and sees the whole upgrade as a single difference.
  EXPECT_EQ(count("modified", "stays", 2), 1u);
  EXPECT_EQ(count("deleted", "goes", 1), 1u);
  EXPECT_EQ(count("deleted", "goes", 2), 1u);
  EXPECT_TRUE(hub_server->Shutdown(Context::WithTimeout(Context::Background(), 5s)));
}

// Our upgrade with values V beside `helm upgrade` of a twin (same name,
// another namespace) with V: history, stored values, manifest, hooks and
// notes as helm reads them back are equal, and so are the live objects. The
// whole number in V stays an integer on our side, as `--set` gives it (a
// values file would give 1e+06). A dry run stores nothing and answers the
// next revision; empty values keep the current ones; after our upgrade the
// CLI still rolls the release back and upgrades it.
TEST_F(RealHelmTest, UpgradeWithValuesAsHelmUpgradeDoes) {
  auto ctx = Context::Background();
  ASSERT_EQ(Helm({"install", "up", Chart(), "-n", "h3", "--create-namespace"}).status, 0);
  ASSERT_EQ(Helm({"install", "up", Chart(), "-n", "h4", "--create-namespace"}).status, 0);

  // An integer with seven digits, because formatting tells the types apart: the integer renders as
  // 1000000, the same number as a double as 1e+06.
  json::object values{{"greeting", 1000000}, {"nested", json::object{{"a", 5}}}};
  auto dry = service_->UpgradeReleaseValues(ctx, "real", "h3", "up", &values, true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->release.revision, 2);
  // Leaves the update time out of the rows, since the twins are upgraded one after the other and
  // could not match on it.
  auto helm_history = [&](const std::string& ns) {
    auto h = Helm({"history", "up", "-n", ns, "-o", "json"});
    EXPECT_EQ(h.status, 0) << h.err;
    std::vector<std::string> rows;
    json::value parsed = ParseOrNull(h.out);
    if (!parsed.is_array()) return rows;
    for (const auto& e : parsed.as_array()) {
      rows.push_back(fmt::format("{} {} {} {}", e.at("revision").as_int64(), Text(e, "status"), Text(e, "chart"),
                                 Text(e, "description")));
    }
    return rows;
  };
  EXPECT_EQ(helm_history("h3").size(), 1u);  // the dry run stored nothing

  auto ours = service_->UpgradeReleaseValues(ctx, "real", "h3", "up", &values, false);
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(ours->release.status, "deployed");
  auto theirs = Helm({"upgrade", "up", Chart(), "-n", "h4", "--set", "greeting=1000000", "--set", "nested.a=5"});
  ASSERT_EQ(theirs.status, 0) << theirs.err;

  EXPECT_EQ(helm_history("h3"), helm_history("h4"));
  // Each command runs for both twins, with the last argument swapped from h3 to h4. They share the
  // name "up", so text rendered from the release name is the same on both sides.
  for (std::vector<std::string> get : {std::vector<std::string>{"get", "manifest"}, {"get", "hooks"}, {"get", "notes"},
                                       {"get", "values"}}) {
    SCOPED_TRACE(get[1]);
    get.insert(get.end(), {"up", "-n", "h3"});
    auto a = Helm(get);
    get.back() = "h4";
    auto b = Helm(get);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
  }
  // Pins the text itself, as equality with the twin alone would not show that the integer form was
  // kept.
  EXPECT_NE(Helm({"get", "manifest", "up", "-n", "h3"}).out.find("greeting: \"1000000\""), std::string::npos);
  for (const char* ns : {"h3", "h4"}) {
    // Reads the object in the cluster, since a stored manifest could be right without having been
    // applied.
    auto cm = Kubectl(server_->kubeconfig(), {"get", "configmap", "up-cm", "-n", ns, "-o", "jsonpath={.data.greeting}"});
    EXPECT_EQ(cm.out, "1000000") << ns;
  }

  // Empty values keep the current ones; a dry run answers the next revision.
  // Stored values read back as Helm's JSON decoder reads them (doubles), so
  // the kept whole number renders as Helm renders it on reuse.
  json::object none;
  // The object is empty but not null, and the call is a dry run again: the next revision is 3
  // while the stored history stays at 2.
  auto kept = service_->UpgradeReleaseValues(ctx, "real", "h3", "up", &none, true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->release.revision, 3);
  EXPECT_NE(kept->manifest.find("greeting: \"1e+06\""), std::string::npos) << kept->manifest;
  // The twin in h4 holds the same stored values, so helm's own reuse must show the same 1e+06.
  auto reuse = Helm({"upgrade", "up", Chart(), "-n", "h4", "--reuse-values", "--dry-run"});
  EXPECT_NE(reuse.out.find("greeting: \"1e+06\""), std::string::npos) << reuse.out;

  // The CLI takes the release on from our revision.
  EXPECT_EQ(Helm({"rollback", "up", "1", "-n", "h3"}).status, 0);
  EXPECT_EQ(Helm({"upgrade", "up", Chart(), "-n", "h3", "--reuse-values"}).status, 0);
  auto after = helm_history("h3");
  // Install, our upgrade, rollback and the CLI's upgrade. A fifth row would mean that a dry run
  // had stored something.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_TRUE(after[2].starts_with("3 superseded")) << after[2];
  EXPECT_TRUE(after[3].starts_with("4 deployed")) << after[3];
  // Removes both twins again, because the listing and stream tests count releases over all
  // namespaces.
  for (const char* ns : {"h3", "h4"}) Helm({"uninstall", "up", "-n", ns});
}

// lookup in a real upgrade reads the cluster as helm upgrade's does: twins
// installed by the CLI over the same objects, one upgraded by us and one by
// helm upgrade, end with the same manifest.
TEST_F(RealHelmTest, LookupInAnUpgradeAsHelmUpgradeDoes) {
  auto ctx = Context::Background();
  std::string chart = home_->path() + "/lookup";
  WriteFile(chart + "/Chart.yaml", "apiVersion: v2\nname: lookup\nversion: 0.1.0\n");
  WriteFile(chart + "/values.yaml", "x: 0\n");
  // One line for each way to use lookup: an object by name, an absent one, a list through an empty
  // name, a cluster-scoped object through an empty namespace, and the release's own object from
  // before the upgrade. The namespace line prints only a boolean, so the text can be equal in h5
  // and h6.
  WriteFile(chart + "/templates/cm.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-lk
data:
  x: {{ .Values.x | quote }}
  found: {{ (lookup "v1" "ConfigMap" .Release.Namespace "seed").data | toJson | quote }}
  missing: {{ lookup "v1" "ConfigMap" .Release.Namespace "nope" | toJson | quote }}
  names: "{{ range (lookup "v1" "ConfigMap" .Release.Namespace "").items }}{{ .kind }}/{{ .metadata.name }};{{ end }}"
  namespace: {{ not (empty (lookup "v1" "Namespace" "" .Release.Namespace)) | quote }}
  previous: {{ lookup "v1" "ConfigMap" .Release.Namespace (printf "%s-lk" .Release.Name) | dig "data" "x" "none" | quote }}
)");
  for (const char* ns : {"h5", "h6"}) {
    ASSERT_EQ(Kubectl(server_->kubeconfig(), {"create", "namespace", ns}).status, 0);
    // The seed exists before the install, so the lookup in the later upgrade has something to
    // find.
    ASSERT_EQ(Kubectl(server_->kubeconfig(), {"create", "configmap", "seed", "-n", ns, "--from-literal=k=v"}).status, 0);
    auto installed = Helm({"install", "lk", chart, "-n", ns});
    ASSERT_EQ(installed.status, 0) << installed.err;
  }
  json::object values{{"x", 7}};
  auto ours = service_->UpgradeReleaseValues(ctx, "real", "h5", "lk", &values, false);
  ASSERT_TRUE(ours) << ours.error().message();
  auto theirs = Helm({"upgrade", "lk", chart, "-n", "h6", "--set", "x=7"});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  // The release name is the same in both namespaces and the templates do not print the namespace,
  // so the manifests can be compared whole.
  auto a = Helm({"get", "manifest", "lk", "-n", "h5"});
  auto b = Helm({"get", "manifest", "lk", "-n", "h6"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  // Checks that the lookup really reached the cluster: without one, Helm's lookup gives an empty
  // result and the seed's data would be missing.
  EXPECT_NE(a.out.find(R"(found: "{\"k\":\"v\"}")"), std::string::npos) << a.out;
  // 0 is the chart's default from the install. Finding it beside the new x = 7 shows that the
  // templates are rendered before the upgrade changes the object.
  EXPECT_NE(a.out.find(R"(previous: "0")"), std::string::npos) << a.out;
  for (const char* ns : {"h5", "h6"}) Helm({"uninstall", "lk", "-n", ns});
}

}  // namespace
}  // namespace halcyra::testing
