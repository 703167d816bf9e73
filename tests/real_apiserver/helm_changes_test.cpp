// Helm rollbacks and uninstalls by our Helm service held against the real
// helm CLI on the real API server, with twins: one release made twice by
// the CLI (helm install, then two helm upgrades) under the same name in two
// namespaces; we change one twin, the CLI the other, and afterwards helm
// history, helm get all and the live objects of the two are equal,
// namespaces, times, cluster IPs and uids aside. One table of cases: rollback
// to 0 and to 1, to a revision that does not exist, live edits between the
// revisions, an object removed between revisions, one kept by its resource
// policy, a definition with a custom resource, another release's object in
// the way, hooks of each event with each delete policy (a Job hook among
// them), a wait that never ends, uninstall with and without the history.
// The cluster runs no controllers: a small helper plays the Deployment and
// Job controllers (a ReplicaSet per pod template, statuses through the
// status subresource). After our rollback the CLI still works on the
// release.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helm/service.h"
#include "k8s/cluster_client_util.h"
#include "support/backend_process.h"
#include "support/real_apiserver.h"

namespace halcyra::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The status stays -1 when the program could not be started or gave no exit status in time, so a
// caller that tests for 0 treats both as failures. Only a program that ran fills in the two texts.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Gives the path of the helm binary and an empty text, or an empty path and the reason there is
// none. The static local runs the build script once per process, so later calls get the same
// answer, a failure included.
const std::pair<std::string, std::string>& HelmCli() {
  static const std::pair<std::string, std::string> found = [] {
    BackendProcess build({.program = "/bin/bash",
                          .args = {std::string(HALCYRA_SOURCE_DIR) + "/tests/support/helm/build.sh"},
                          .pipe_stdin = false});
    if (!build.Start()) return std::pair<std::string, std::string>{"", "cannot run build.sh"};
    // A build that has no exit status after twenty minutes counts as failed, through the -1.
    int status = build.Wait(std::chrono::minutes(20)).value_or(-1);
    std::string out = build.Stdout();
    // The last "HELM=" in the output wins, so the same text earlier in the build's log does no
    // harm.
    auto at = out.rfind("HELM=");
    if (status != 0 || at == std::string::npos) return std::pair<std::string, std::string>{"", out + build.Stderr()};
    // The 5 is the length of "HELM=", and trailing newlines go too: "HELM=/x/helm\n" becomes
    // "/x/helm". If only newlines follow, the search finds nothing, npos + 1 is 0 and the whole
    // path is erased, which callers read as no binary.
    std::string path = out.substr(at + 5);
    path.erase(path.find_last_not_of("\n") + 1);
    return std::pair<std::string, std::string>{path, ""};
  }();
  return found;
}

// Makes the parent directories first, so the templates folder comes into being with its first
// file. The unnamed stream closes at the end of the statement, and the file is complete on return.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// The chart of every case; values switch its parts on.
void WriteChart(const std::string& dir) {
  WriteFile(dir + "/Chart.yaml", "apiVersion: v2\nname: twin\nversion: 0.1.0\nappVersion: \"1.0\"\n");
  // Every optional part is off by default. An upgrade given --set values starts from these
  // defaults again and not from the previous revision, so a case has to repeat each switch it
  // wants to keep on.
  WriteFile(dir + "/values.yaml",
            "greeting: hello\nextra: false\nkept: false\ndeploy: false\nimage: nginx:1.27\ncrd: false\ncr: 0\n"
            "hooks: false\ngrab: \"\"\n");
  WriteFile(dir + "/templates/NOTES.txt", "Release {{ .Release.Name }} says {{ .Values.greeting }}.\n");
  // The greeting can differ from revision to revision while "fixed" never does. A live edit of
  // both keys therefore tests a field the manifests change as well as one they leave alone.
  WriteFile(dir + "/templates/configmap.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-cm
  labels: {app: {{ .Release.Name }}}
data:
  greeting: {{ .Values.greeting | quote }}
  fixed: "same"
)");
  WriteFile(dir + "/templates/service.yaml", R"(apiVersion: v1
kind: Service
metadata:
  name: {{ .Release.Name }}-svc
spec:
  selector: {app: {{ .Release.Name }}}
  ports: [{name: http, port: 80, targetPort: 8080}]
)");
  // Three objects, each with its own switch. The keep policy makes Helm leave "kept" in place
  // where it would otherwise delete it. The grabbed object takes its name straight from the value,
  // without the release name, which lets two releases in one namespace render the same object.
  WriteFile(dir + "/templates/extra.yaml", R"({{- if .Values.extra }}
apiVersion: v1
kind: ConfigMap
metadata: {name: {{ .Release.Name }}-extra}
data: {n: "1"}
{{- end }}
{{- if .Values.kept }}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-kept
  annotations: {helm.sh/resource-policy: keep}
data: {n: "2"}
{{- end }}
{{- if .Values.grab }}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: {{ .Values.grab }}}
data: {owner: {{ .Release.Name | quote }}}
{{- end }}
)");
  // Changing the image changes the pod template, which raises the Deployment's generation and
  // makes the helper create another ReplicaSet.
  WriteFile(dir + "/templates/deploy.yaml", R"({{- if .Values.deploy }}
apiVersion: apps/v1
kind: Deployment
metadata: {name: {{ .Release.Name }}}
spec:
  replicas: 2
  selector: {matchLabels: {app: {{ .Release.Name }}}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}}}
    spec:
      containers:
      - name: app
        image: {{ .Values.image }}
        ports: [{containerPort: 8080}]
{{- end }}
)");
  // Definitions are cluster-wide, so the group carries the namespace; otherwise two twins would
  // fight over one definition. Helm must know the kind before it can apply a Widget, so the
  // definition has to be installed a revision earlier. Going from cr=2 back to cr=1 has to change
  // size, bring back "old" and turn the list [2] into [1].
  WriteFile(dir + "/templates/crd.yaml", R"({{- if .Values.crd }}
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.{{ .Release.Namespace }}.example.com}
spec:
  group: {{ .Release.Namespace }}.example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
{{- end }}
{{- if .Values.cr }}
---
apiVersion: {{ .Release.Namespace }}.example.com/v1
kind: Widget
metadata: {name: {{ .Release.Name }}-w}
spec:
  size: {{ .Values.cr }}
  {{- if eq (int .Values.cr) 1 }}
  old: field
  {{- end }}
  list: [{{ .Values.cr }}]
{{- end }}
)");
  // One hook per event and delete policy (and one with none), by weight;
  // the pre-rollback Job waits for the helper to complete it.
  WriteFile(dir + "/templates/hooks.yaml", R"({{- if .Values.hooks }}
{{- range $i, $event := list "pre-rollback" "post-rollback" "pre-delete" "post-delete" }}
{{- range $j, $policy := list "before-hook-creation" "hook-succeeded" "hook-failed" "" }}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ $.Release.Name }}-{{ $event }}-{{ $j }}
  annotations:
    helm.sh/hook: {{ $event }}
    helm.sh/hook-weight: "{{ sub 3 $j }}"
    {{- if $policy }}
    helm.sh/hook-delete-policy: {{ $policy }}
    {{- end }}
data: {greeting: {{ $.Values.greeting | quote }}}
{{- end }}
{{- end }}
---
apiVersion: batch/v1
kind: Job
metadata:
  name: {{ .Release.Name }}-job
  annotations:
    helm.sh/hook: pre-rollback,pre-delete
    helm.sh/hook-delete-policy: hook-failed
spec:
  template:
    spec:
      restartPolicy: Never
      containers: [{name: job, image: busybox}]
{{- end }}
)");
}

// The API server and the home folder with the chart are made once and shared by the tests. The
// service, the client and the helper thread belong to a single test.
class HelmChangesTest : public ::testing::Test {
 protected:
  // The pointers stay null when this returns early, and SetUp relies on that to skip. The chart is
  // written last because its path lies inside the home folder.
  static void SetUpTestSuite() {
    REAL_APISERVER_OR_SKIP();
    if (HelmCli().first.empty()) {
      // In CI a missing helm binary is a failure, so the comparison cannot silently drop out
      // there; elsewhere it only skips.
      if (RunningInCi()) FAIL() << HelmCli().second;
      GTEST_SKIP() << "SKIPPED: no helm binary: " << HelmCli().second;
    }
    server_ = new RealApiServer();
    ASSERT_TRUE(server_->ok()) << server_->error();
    home_ = new TempHome();
    WriteChart(Chart());
  }
  // Deleting a null pointer does nothing, so this also works after a set-up that stopped halfway.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    // This has to come before the first use of home_, which is still null when the server did not
    // start.
    if (IsSkipped() || server_ == nullptr || !server_->ok()) GTEST_SKIP() << "no real API server or helm";
    access_ = k8s::testutil::AccessFor(home_->path(), server_->kubeconfig());
    service_ = std::make_shared<helm::Service>(access_);
    // The 20 seconds match the --timeout given to the CLI, so both sides wait equally long.
    service_->SetChangeSettings({.timeout = 20s, .poll = 100ms});
    auto client = access_->GetClientForCluster("real");
    ASSERT_TRUE(client) << client.error().message();
    client_.emplace(*client);
    // The thread starts last because it reads client_ without a lock; the client must be there
    // already and is not replaced while the thread runs.
    controllers_ = std::thread([this] { PlayControllers(); });
  }
  // The helper uses members of this object, so it must have ended before they are destroyed, and
  // destroying a std::thread that is still joinable would end the process. After a skipped SetUp
  // there is no thread to join.
  void TearDown() override {
    stop_ = true;
    if (controllers_.joinable()) controllers_.join();
  }

  static std::string Chart() { return home_->path() + "/twin"; }
  // Helm's cache, configuration and data folders are placed under the temporary home, so the
  // settings and repositories of whoever runs the tests play no part.
  static std::map<std::string, std::string> Env() {
    std::string h = home_->path();
    return {{"HOME", h},
            {"KUBECONFIG", server_->kubeconfig()},
            {"HELM_CACHE_HOME", h + "/helm-cache"},
            {"HELM_CONFIG_HOME", h + "/helm-config"},
            {"HELM_DATA_HOME", h + "/helm-data"}};
  }
  // The limit of 180 seconds lies well above the 20 seconds Helm is given to wait, so Helm's own
  // timeout message comes first.
  static CommandResult Run(const std::string& program, std::vector<std::string> args,
                           std::map<std::string, std::string> env) {
    BackendProcess p({.program = program, .args = std::move(args), .env = std::move(env), .pipe_stdin = false});
    CommandResult result;
    if (!p.Start()) return result;
    result.status = p.Wait(180s).value_or(-1);
    result.out = p.Stdout();
    result.err = p.Stderr();
    return result;
  }
  static CommandResult Helm(std::vector<std::string> args) { return Run(HelmCli().first, std::move(args), Env()); }
  // The flag goes in front of the subcommand, and KUBECONFIG is emptied so that the flag alone
  // names the cluster.
  static CommandResult Kubectl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--kubeconfig", server_->kubeconfig()});
    return Run("/usr/bin/kubectl", std::move(args), {{"HOME", home_->path()}, {"KUBECONFIG", ""}});
  }

  // The Deployment and Job controllers, as far as Helm's wait needs them:
  // each Deployment gets a ReplicaSet for its current pod template, both
  // report every replica ready; each Job completes. Namespaces in `stalled_`
  // are left alone.
  void PlayControllers() {
    auto ctx = Context::Background();
    // A pass every 50 ms is quicker than the service's 100 ms poll. A list that fails is simply
    // tried again on the next pass.
    while (!stop_) {
      std::this_thread::sleep_for(50ms);
      if (auto deps = client_->Deployments("").List(ctx); deps) {
        for (auto& d : deps->items()) PlayDeployment(ctx, d.as_object());
      }
      if (auto jobs = client_->Jobs("").List(ctx); jobs) {
        for (auto& j : jobs->items()) PlayJob(ctx, j.as_object());
      }
    }
  }
  // The lock is needed because the test thread adds namespaces while the helper is already
  // running.
  bool Stalled(const json::object& obj) {
    std::lock_guard lock(mu_);
    return stalled_.count(std::string(obj.at("metadata").at("namespace").as_string())) > 0;
  }
  // Takes its own copy of the object, since the new status is written into it before it is sent
  // back.
  void PlayDeployment(const Context& ctx, json::object d) {
    if (Stalled(d)) return;
    const auto& meta = d.at("metadata").as_object();
    std::string ns(meta.at("namespace").as_string()), name(meta.at("name").as_string());
    // The server raises the generation when the spec changes but not when the status is written,
    // so the helper's own updates set off no further round. It is part of the ReplicaSet's name:
    // "rel" with a uid starting 1a2b3c4d at generation 3 gives "rel-1a2b3c4d-3".
    int64_t generation = meta.at("generation").as_int64();
    int64_t replicas = d.at("spec").at("replicas").as_int64();
    // One ReplicaSet per Deployment object (a name made anew gets its own)
    // and pod template.
    std::string rs_name = fmt::format("{}-{}-{}", name, std::string(meta.at("uid").as_string()).substr(0, 8), generation);
    auto sets = client_->ReplicaSets(ns);
    auto rs = sets.Get(ctx, rs_name);
    if (!rs) {
      json::object tmpl = d.at("spec").at("template").as_object();
      // The rest of the template stays an exact copy, because Kubernetes matches a ReplicaSet to
      // its Deployment by comparing the templates with this label left aside.
      tmpl["metadata"].as_object()["labels"].as_object()["pod-template-hash"] = std::to_string(generation);
      // The owner reference holds the uid as well as the name, so the set belongs to this very
      // Deployment and not to a later one of the same name.
      json::object made{
          {"apiVersion", "apps/v1"},
          {"kind", "ReplicaSet"},
          {"metadata",
           {{"name", rs_name},
            {"labels", tmpl["metadata"].as_object()["labels"]},
            {"ownerReferences", json::array{{{"apiVersion", "apps/v1"},
                                             {"kind", "Deployment"},
                                             {"name", name},
                                             {"uid", meta.at("uid")},
                                             {"controller", true}}}}}},
          {"spec", {{"replicas", replicas}, {"selector", d.at("spec").at("selector")}, {"template", tmpl}}}};
      rs = sets.Create(ctx, made);
      // Without a ReplicaSet the Deployment must not be reported ready, so its status is left
      // alone until a later pass succeeds.
      if (!rs) return;
    }
    auto& rso = rs->as_object();
    // The server leaves readyReplicas out while it is zero, so a missing field means the status
    // has not been written yet. A failed update is ignored because the next pass finds the field
    // still missing.
    if (!rso.contains("status") || !rso.at("status").as_object().contains("readyReplicas")) {
      rso["status"] = json::object{{"replicas", replicas},
                                   {"readyReplicas", replicas},
                                   {"availableReplicas", replicas},
                                   {"observedGeneration", rso.at("metadata").at("generation")}};
      (void)sets.Update(ctx, *rs, "status");
    }
    const auto* status = d.if_contains("status");
    const auto* seen = status && status->is_object() ? status->as_object().if_contains("observedGeneration") : nullptr;
    // Writes only when the Deployment's current generation has not been reported yet. After an
    // upgrade from generation 1 to 2 the status still says 1, so it is written once and then left
    // alone. It comes after the ReplicaSet's status, so that one is normally ready by the time the
    // Deployment looks up to date.
    if (!seen || seen->as_int64() != generation) {
      d["status"] = json::object{{"observedGeneration", generation},
                                 {"replicas", replicas},
                                 {"updatedReplicas", replicas},
                                 {"readyReplicas", replicas},
                                 {"availableReplicas", replicas}};
      (void)client_->Deployments(ns).Update(ctx, json::value(d), "status");
    }
  }
  void PlayJob(const Context& ctx, json::object j) {
    if (Stalled(j)) return;
    auto* status = j.if_contains("status");
    // A Job with conditions has been completed on an earlier pass.
    if (status && status->is_object() && status->as_object().contains("conditions")) return;
    std::string now = Time::NowUTC().FormatRFC3339();
    // Both conditions and both times are set together because recent API servers refuse a Complete
    // Job that lacks one of them.
    j["status"] = json::object{
        {"startTime", now},
        {"completionTime", now},
        {"succeeded", 1},
        {"conditions",
         json::array{
             {{"type", "SuccessCriteriaMet"}, {"status", "True"}, {"lastTransitionTime", now}, {"lastProbeTime", now}},
             {{"type", "Complete"}, {"status", "True"}, {"lastTransitionTime", now}, {"lastProbeTime", now}}}}};
    std::string ns(j.at("metadata").at("namespace").as_string());
    auto put = client_->Jobs(ns).Update(ctx, json::value(j), "status");
    // Reported and not ignored, since a hook Job that never completes would surface only as a
    // timeout. The failure is non-fatal because this runs on the helper thread.
    if (!put) ADD_FAILURE() << "job status: " << put.error().message();
  }

  // helm history, helm get all and the live objects of one twin, with its
  // namespace, times, uids and cluster IPs taken out.
  struct Snapshot {
    std::string history, get_all, live;
  };
  // A failed helm command is kept as text, not asserted on. After an uninstall both twins are then
  // expected to give the same error.
  Snapshot Take(const std::string& ns) {
    Snapshot s;
    auto history = Helm({"history", "rel", "-n", ns, "-o", "json", "--max", "100"});
    if (history.status == 0) {
      auto list = json::parse(history.out);
      for (auto& h : list.as_array()) h.as_object().erase("updated");
      s.history = json::serialize(list);
    } else {
      s.history = "error: " + history.err;
    }
    auto all = Helm({"get", "all", "rel", "-n", ns});
    s.get_all = all.status == 0 ? std::regex_replace(all.out, std::regex("LAST DEPLOYED: .*\n"), "")
                                : "error: " + all.err;
    std::vector<json::value> items;
    // A failed command adds nothing, which is the normal result for Widgets where the chart
    // installed no definition. Asking for a kind returns a list with "items"; asking for one
    // object by name returns the object itself.
    auto add = [&](std::vector<std::string> args) {
      auto got = Kubectl(args);
      if (got.status != 0) return;
      auto v = json::parse(got.out);
      if (v.as_object().contains("items")) {
        for (auto& i : v.at("items").as_array()) items.push_back(i);
      } else {
        items.push_back(v);
      }
    };
    // ReplicaSets are not compared: the helper makes them, and their names contain part of a uid.
    add({"get", "configmaps,services,deployments,jobs", "-n", ns, "-o", "json"});
    add({"get", "widgets." + ns + ".example.com", "-n", ns, "-o", "json"});
    add({"get", "crd", "widgets." + ns + ".example.com", "-o", "json"});
    std::vector<std::string> texts;
    for (auto& i : items) {
      auto& o = i.as_object();
      auto& meta = o["metadata"].as_object();
      // The uid is read before it is erased because it can occur elsewhere in the object, as in
      // the labels and selector the server gives a Job.
      std::string uid = meta.contains("uid") ? std::string(meta.at("uid").as_string()) : "";
      // The generation is deliberately not in this list, so a change to the spec that only one
      // twin received still shows.
      for (const char* k : {"uid", "resourceVersion", "creationTimestamp", "managedFields"}) meta.erase(k);
      o.erase("status");
      if (auto* spec = o.if_contains("spec"); spec && spec->is_object()) {
        spec->as_object().erase("clusterIP");
        spec->as_object().erase("clusterIPs");
      }
      std::string text = json::serialize(i);
      if (!uid.empty()) text = std::regex_replace(text, std::regex(uid), "UID");
      texts.push_back(text);
    }
    // Sorted so that the order in which kubectl returns the objects does not matter.
    std::sort(texts.begin(), texts.end());
    s.live = fmt::format("{}", fmt::join(texts, "\n"));
    // The namespace is used as a regular expression, which works because it holds only lower-case
    // letters and dashes.
    auto strip = [&](std::string& t) { t = std::regex_replace(t, std::regex(ns), "NS"); };
    strip(s.history);
    strip(s.get_all);
    strip(s.live);
    return s;
  }

  static RealApiServer* server_;
  static TempHome* home_;
  std::shared_ptr<k8s::ClusterClient> access_;
  std::shared_ptr<helm::Service> service_;
  std::optional<kube::TypedClient> client_;
  std::thread controllers_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> stalled_;
};

RealApiServer* HelmChangesTest::server_ = nullptr;
TempHome* HelmChangesTest::home_ = nullptr;

// One case: the values of the install and the two upgrades, what is done to
// both twins' objects between the revisions, and the change.
struct Case {
  // Becomes part of two namespaces and of a custom resource group, so it must be unique in the
  // table and made of lower-case letters, digits and dashes.
  std::string name;
  // Each list stands alone: in "removed" the third revision sets only greeting=x, so the extra
  // object is off again there.
  std::vector<std::vector<std::string>> revisions;  // --set values of each of the three
  enum Change { kRollback, kUninstall, kUninstallKeep } change = kRollback;
  // Zero means the revision before the current one, here 2 out of 3. Uninstalls ignore it.
  int64_t revision = 0;
  std::string error;  // the text our change fails with ("" when it succeeds); NS for the namespace
  // kubectl commands run against both twins after the last upgrade ("NS").
  std::vector<std::vector<std::string>> edits;
  bool stall = false;  // no controller for this case: the wait never ends
  bool other_release = false;  // another release installs the object "taken"
};

// For each case the CLI builds both twins in full, then our service changes one and the CLI the
// other, and only then are the two compared. Namespaces are never removed, so a case cannot meet
// leftovers of another as long as the names differ.
TEST_F(HelmChangesTest, TwinsChangedByUsAndByTheCliEndAlike) {
  std::vector<std::string> plain1{"greeting=one"}, plain2{"greeting=two"}, plain3{"greeting=three"};
  std::vector<Case> cases = {
      {.name = "to-prev", .revisions = {plain1, plain2, plain3}, .revision = 0},
      {.name = "to-first", .revisions = {plain1, plain2, plain3}, .revision = 1},
      {.name = "missing", .revisions = {plain1, plain2, plain3}, .revision = 7,
       .error = "failed to rollback release: release has no 7 version"},
      {.name = "live-edits",
       .revisions = {{"deploy=true"}, {"deploy=true", "greeting=b"}, {"deploy=true", "image=nginx:1.28"}},
       .revision = 1,
       .edits = {{"patch", "configmap", "rel-cm", "-n", "NS", "--type", "merge", "-p",
                  R"({"data":{"greeting":"live","fixed":"live"}})"},
                 {"patch", "deployment", "rel", "-n", "NS", "--type", "strategic", "-p",
                  R"({"spec":{"template":{"spec":{"containers":[{"name":"side","image":"busybox"}]}}}})"},
                 {"label", "configmap", "rel-cm", "-n", "NS", "live=yes"},
                 {"annotate", "service", "rel-svc", "-n", "NS", "note=live"}}},
      {.name = "removed", .revisions = {{"extra=true"}, {"extra=false"}, {"greeting=x"}}, .revision = 1},
      {.name = "kept", .revisions = {{"greeting=a"}, {"kept=true", "extra=true"}, {"kept=true", "extra=true", "greeting=c"}},
       .revision = 1},
      {.name = "crd",
       .revisions = {{"crd=true"}, {"crd=true", "cr=1"}, {"crd=true", "cr=2"}},
       .revision = 2},
      {.name = "taken", .revisions = {{"grab=taken"}, {"greeting=b"}, {"greeting=c"}}, .revision = 1,
       .other_release = true},
      {.name = "hooks", .revisions = {{"hooks=true"}, {"hooks=true", "greeting=b"}, {"hooks=true", "greeting=c"}},
       .revision = 1},
      {.name = "hooks-gone", .revisions = {{"hooks=true"}, {"hooks=true", "greeting=b"}, {"hooks=true", "greeting=c"}},
       .change = Case::kUninstall},
      {.name = "stalled", .revisions = {{"deploy=true"}, {"deploy=true", "image=nginx:1.28"}, {"deploy=true"}},
       .revision = 2, .error = "failed to rollback release: release rel failed: context deadline exceeded",
       .stall = true},
      {.name = "gone", .revisions = {plain1, plain2, {"kept=true"}}, .change = Case::kUninstall},
      {.name = "gone-keep", .revisions = {plain1, plain2, plain3}, .change = Case::kUninstallKeep},
  };
  auto ctx = Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ours = c.name + "-ours", theirs = c.name + "-theirs";
    if (c.stall) {
      // Added before the first install, so the helper never reports these Deployments ready. The
      // installs still succeed because they do not use --wait.
      std::lock_guard lock(mu_);
      stalled_.insert(ours);
      stalled_.insert(theirs);
    }
    for (const auto& ns : {ours, theirs}) {
      for (size_t i = 0; i < c.revisions.size(); ++i) {
        std::vector<std::string> args{i == 0 ? "install" : "upgrade", "rel", Chart(), "-n", ns};
        if (i == 0) args.push_back("--create-namespace");
        for (const auto& v : c.revisions[i]) args.insert(args.end(), {"--set", v});
        auto r = Helm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Once rel has let "taken" go, another release makes it its own.
        if (i == 1 && c.other_release) {
          // Revision 1 made "taken" and revision 2 dropped it, so only now can the other release
          // create it. The rollback to 1 then meets an object it no longer owns, and both sides
          // are expected to succeed.
          auto other = Helm({"install", "other", Chart(), "-n", ns, "--set", "grab=taken"});
          ASSERT_EQ(other.status, 0) << other.err;
        }
      }
      // The edit is copied so that the second twin still finds "NS" to replace. Only an argument
      // that is exactly "NS" changes, not one that contains it.
      for (auto edit : c.edits) {
        for (auto& a : edit) {
          if (a == "NS") a = ns;
        }
        auto r = Kubectl(edit);
        ASSERT_EQ(r.status, 0) << r.err;
      }
    }

    // Two seconds on both sides keep the wait that cannot succeed short. The usual limit is put
    // back right after our change, for the cases that follow.
    if (c.stall) service_->SetChangeSettings({.timeout = 2s, .poll = 100ms});
    Status mine;
    std::vector<std::string> cli;
    switch (c.change) {
      case Case::kRollback:
        mine = service_->RollbackRelease(ctx, "real", ours, "rel", c.revision);
        // The CLI needs --wait to behave like our rollback, which waits without being asked. A
        // history limit of 0 means no limit, so no old revision is pruned.
        cli = {"rollback", "rel", std::to_string(c.revision), "-n", theirs, "--wait", "--history-max", "0",
               "--timeout", c.stall ? "2s" : "20s"};
        break;
      case Case::kUninstall:
        mine = service_->UninstallRelease(ctx, "real", ours, "rel", false);
        cli = {"uninstall", "rel", "-n", theirs};
        break;
      case Case::kUninstallKeep:
        mine = service_->UninstallRelease(ctx, "real", ours, "rel", true);
        cli = {"uninstall", "rel", "-n", theirs, "--keep-history"};
        break;
    }
    service_->SetChangeSettings({.timeout = 20s, .poll = 100ms});
    auto theirs_run = Helm(cli);
    if (c.error.empty()) {
      EXPECT_TRUE(mine) << mine.error().message();
      EXPECT_EQ(theirs_run.status, 0) << theirs_run.err;
    } else {
      // Fatal, because the next line reads an error that exists only when the change failed.
      ASSERT_FALSE(mine);
      EXPECT_EQ(mine.error().message(), c.error);
      EXPECT_NE(theirs_run.status, 0);
      // Our message must match in full, but the CLI's output need only contain what follows the
      // first ": ", here "release has no 7 version". An expected error must therefore contain ":
      // ".
      EXPECT_NE(theirs_run.err.find(c.error.substr(c.error.find(": ") + 2)), std::string::npos) << theirs_run.err;
    }
    // Taken after failed changes too, so a refused or timed-out rollback must leave the same
    // history and objects on both sides.
    auto a = Take(ours), b = Take(theirs);
    EXPECT_EQ(a.history, b.history);
    EXPECT_EQ(a.get_all, b.get_all);
    EXPECT_EQ(a.live, b.live);
  }
}

TEST_F(HelmChangesTest, TheCliCarriesOnAfterOurRollback) {
  const std::string ns = "after";
  ASSERT_EQ(Helm({"install", "rel", Chart(), "-n", ns, "--create-namespace", "--set", "deploy=true"}).status, 0);
  // Without deploy=true this upgrade removes the Deployment, so the rollback to 1 has to create it
  // again and wait for the helper to report it ready.
  ASSERT_EQ(Helm({"upgrade", "rel", Chart(), "-n", ns, "--set", "greeting=b"}).status, 0);
  auto ctx = Context::Background();
  auto rolled = service_->RollbackRelease(ctx, "real", ns, "rel", 1);
  ASSERT_TRUE(rolled) << rolled.error().message();
  auto history = service_->GetReleaseHistory(ctx, "real", ns, "rel", 0);
  ASSERT_TRUE(history);
  // Install, upgrade and rollback make three. The size is asserted before front() is read, and the
  // newest revision comes first.
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(history->front().status, "deployed");
  EXPECT_EQ(history->front().description, "Rollback to 1");
  // The order matters, as each command works on what the one before left behind. Revision 3 is the
  // one our rollback wrote, so the CLI must be able to read that record and apply it again; the
  // uninstall comes last because it removes the release.
  for (std::vector<std::string> args : {std::vector<std::string>{"rollback", "rel", "3", "-n", ns, "--wait"},
                                        std::vector<std::string>{"upgrade", "rel", Chart(), "-n", ns, "--set",
                                                                 "greeting=d", "--wait"},
                                        std::vector<std::string>{"uninstall", "rel", "-n", ns}}) {
    auto r = Helm(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
}

}  // namespace
}  // namespace halcyra::testing
