// The real kubectl against both targets, for the commands of the fake's own
// kubectl test that need no kubelet: version and api-resources, lists whole
// and in chunks, a watch, apply with server-side validation, every patch
// type, delete --wait through a finalizer, and refused requests.
#include <unistd.h>

#include <fstream>
#include <thread>

#include "conformance.h"
#include "kube/apimachinery/errors.h"
#include "support/backend_process.h"
#include "support/real_apiserver.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;

// Runs each body against the server that target() names. Where the fake is known to differ from
// the real server, the test asks KnownFakeDifference and expects other results.
class KubectlTest : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // Under CI a missing binary is a failure, so the suite cannot pass there by skipping
    // everything. Elsewhere it only skips.
    if (access("/usr/bin/kubectl", X_OK) != 0) {
      if (testing::RunningInCi()) FAIL() << "/usr/bin/kubectl is missing";
      GTEST_SKIP() << "SKIPPED: /usr/bin/kubectl is missing";
    }
  }
};

TEST_P(KubectlTest, VersionAndApiResources) {
  auto v = Kubectl({"version", "-o", "json"});
  ASSERT_EQ(v.status, 0) << v.err;
  json::value doc = ParseJson(v.out);
  // Only the major version is fixed, so a target may move to another minor release without a
  // change here.
  EXPECT_TRUE(Str(doc, "serverVersion.gitVersion").starts_with("v1.")) << v.out;
  auto r = Kubectl({"api-resources", "--no-headers"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The trailing space ends the resource's name in the table, so a longer name that starts the
  // same way cannot satisfy the check.
  for (const char* want : {"pods ", "deployments ", "customresourcedefinitions ", "nodes ", "leases "}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " missing from\n" << r.out;
  }
  auto names = Kubectl({"api-resources", "-o", "name", "--api-group", "apps"});
  ASSERT_EQ(names.status, 0) << names.err;
  // Compared whole: a missing, extra or reordered resource fails, and so would a subresource such
  // as deployments/scale if it were listed.
  EXPECT_EQ(names.out, "controllerrevisions.apps\ndaemonsets.apps\ndeployments.apps\nreplicasets.apps\nstatefulsets.apps\n");
}

TEST_P(KubectlTest, GetAsJsonWholeAndInChunksAndWatch) {
  std::string ns = Namespace("kubectl");
  auto pods = Resource(resources::kPods, ns);
  // Names are padded to two digits so that the server's order by name equals the order of
  // creation: p00 to p11. The labels cycle through a0, a1 and a2.
  for (int i = 0; i < 12; ++i) {
    auto created = pods.Create(ctx(), Obj(fmt::format(R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"p{:02}","labels":{{"app":"a{}"}}}},
      "spec":{{"containers":[{{"name":"c","image":"nginx:1"}}]}}}})",
                                                      i, i % 3)));
    ASSERT_TRUE(created) << created.error().message();
  }
  // Without the flag the 12 pods fit in kubectl's default page. With 5 they take three requests of
  // 5, 5 and 2, which kubectl joins through the continue token into one list.
  for (std::string chunk : {"", "5"}) {
    SCOPED_TRACE("chunk-size " + chunk);
    std::vector<std::string> args{"get", "pods", "-n", ns, "-o", "json"};
    if (!chunk.empty()) args.push_back("--chunk-size=" + chunk);
    auto r = Kubectl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    json::value doc = ParseJson(r.out);
    ASSERT_TRUE(At(doc, "items").is_array()) << r.out;
    EXPECT_EQ(At(doc, "items").as_array().size(), 12u);
    // Together with the count of 12, this shows that the last page arrived and was appended in
    // order.
    EXPECT_EQ(Str(doc, "items.11.metadata.name"), "p11");
  }
  // i % 3 == 1 holds for 1, 4, 7 and 10.
  auto names = Kubectl({"get", "pods", "-n", ns, "-l", "app=a1", "-o", "name"});
  ASSERT_EQ(names.status, 0) << names.err;
  EXPECT_EQ(names.out, "pod/p01\npod/p04\npod/p07\npod/p10\n");

  // A watch sees a change made meanwhile.
  auto cms = Resource(resources::kConfigMaps, ns);
  ASSERT_TRUE(cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings"},"data":{"a":"1"}})")));
  // Started in the background because a watch does not end by itself and the test must change the
  // object while it runs. The discovery cache directory carries the target's name, so what kubectl
  // learnt from one server is not used for the other.
  testing::BackendProcess watch({.program = "/usr/bin/kubectl",
                                 .args = {"--kubeconfig", target().kubeconfig, "get", "configmaps", "-n", ns, "-w",
                                          "--output-watch-events", "-o", "json"},
                                 .env = {{"HOME", home()}, {"KUBECACHEDIR", home() + "/kube-cache-" + target().name},
                                         {"KUBECONFIG", ""}},
                                 .pipe_stdin = false});
  ASSERT_TRUE(watch.Start());
  // The object that already exists is printed first, as an ADDED event. Seeing it means the
  // initial list is done.
  ASSERT_TRUE(watch.WaitForOutput("\"settings\"", 30s)) << watch.Stderr();
  EXPECT_NE(watch.Stdout().find("\"ADDED\""), std::string::npos);
  // kubectl may still be between its list and its watch: change until seen.
  bool seen = false;
  // Each round writes a new value, since a patch that changes nothing makes no event. Forty rounds
  // of up to 250 ms give the watch about 10 s.
  for (int i = 0; i < 40 && !seen; ++i) {
    ASSERT_TRUE(cms.Patch(ctx(), "settings", kube::PatchType::kMerge, fmt::format(R"({{"data":{{"round":"{}"}}}})", i)));
    seen = watch.WaitForOutput("\"MODIFIED\"", 250ms);
  }
  EXPECT_TRUE(seen) << watch.Stdout();
  watch.Signal(SIGTERM);
  watch.Wait(10s);
}

TEST_P(KubectlTest, ApplyWithServerSideValidation) {
  std::string ns = Namespace("apply");
  // Every call writes the same file name, so a manifest has to be applied before the next one is
  // made. `extra` lands directly after the last env value and therefore brings its own newline and
  // indentation. Doubled braces are fmt's escape for single ones.
  auto manifest = [&](int replicas, const std::string& image, const std::string& extra = "") {
    return WriteFile("deploy.yaml", fmt::format(R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: applied
  namespace: {}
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
          value: "one"{}
)",
                                                ns, replicas, image, extra));
  };
  std::string file = manifest(1, "nginx:1");
  auto r = Kubectl({"apply", "-f", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deployment.apps/applied created\n");
  EXPECT_EQ(WithoutSkewWarning(r.err), "");
  // The same file again: kubectl finds no difference from the live object, even with the defaults
  // the server filled in.
  r = Kubectl({"apply", "-f", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deployment.apps/applied unchanged\n");
  file = manifest(3, "nginx:2");
  r = Kubectl({"apply", "-f", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deployment.apps/applied configured\n");
  EXPECT_EQ(WithoutSkewWarning(r.err), "");
  auto obj = Resource(resources::kDeployments, ns).Get(ctx(), "applied");
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(At(*obj, "spec.replicas"), json::value(3));
  EXPECT_EQ(Str(*obj, "spec.template.spec.containers.0.image"), "nginx:2");
  // The env list is merged by name, so applying MODE again must not add a second entry.
  EXPECT_EQ(At(*obj, "spec.template.spec.containers.0.env").as_array().size(), 1u);
  // Creation gives generation 1, the unchanged apply leaves it, and the new replicas and image
  // arrive in one patch that raises it to 2.
  EXPECT_EQ(At(*obj, "metadata.generation"), json::value(2));
  const json::value& annotations = At(*obj, "metadata.annotations");
  // The key itself contains dots, which At would take as steps of a path, so it is looked up in
  // the object directly.
  EXPECT_TRUE(annotations.is_object() && annotations.as_object().contains("kubectl.kubernetes.io/last-applied-configuration"))
      << json::serialize(annotations);

  // A field no schema has: the server refuses it (kubectl asks for strict validation).
  file = manifest(3, "nginx:2", "\n        bogus: 1");
  r = Kubectl({"apply", "-f", file});
  if (KnownFakeDifference("no field validation: the fake has no schemas, so unknown fields are accepted and "
                          "dropped nowhere (kubectl's fieldValidation=Strict is ignored)")) {
    EXPECT_EQ(r.status, 0) << r.err;
  } else {
    EXPECT_EQ(r.status, 1) << r.out;
    // kubectl's 3-way patch carries the field; the server's strict decoding refuses it.
    std::string err = WithoutSkewWarning(r.err);
    // Only the start and the end are compared, which leaves out the patch that the message quotes
    // in between.
    EXPECT_TRUE(err.starts_with("The request is invalid: patch: Invalid value: ")) << err;
    EXPECT_TRUE(err.ends_with("strict decoding error: unknown field \"spec.template.spec.containers[0].bogus\"\n"))
        << err;
  }
}

TEST_P(KubectlTest, PatchOfEveryTypeAndDeleteWaitingForAFinalizer) {
  std::string ns = Namespace("kpatch");
  auto deployments = Resource(resources::kDeployments, ns);
  // The second container and the env entry are there to show later that the strategic patch, which
  // names neither, keeps both.
  ASSERT_TRUE(deployments.Create(ctx(), Obj(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"patched","labels":{"app":"patched"}},
    "spec":{"replicas":1,"selector":{"matchLabels":{"app":"patched"}},
      "template":{"metadata":{"labels":{"app":"patched"}},
        "spec":{"containers":[{"name":"app","image":"nginx:1","env":[{"name":"A","value":"1"}]},
                              {"name":"side","image":"busybox:1"}]}}}})")));
  // Holds a single label and no spec. Server-side apply changes only the fields it is given, so
  // the results of the earlier patches stay.
  std::string ssa = WriteFile("ssa.yaml", fmt::format("apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: patched\n"
                                                      "  namespace: {}\n  labels:\n    owner: ssa\n",
                                                      ns));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
  };
  // The order matters, as each case starts from the object the previous one left: replicas go from
  // 1 to 5 by merge and to 4 by JSON patch, so the later merge to 4 changes nothing and kubectl
  // says so.
  const std::vector<Case> cases = {
      {"merge", {"patch", "deploy", "patched", "-n", ns, "--type", "merge", "-p", R"({"spec":{"replicas":5}})"},
       "deployment.apps/patched patched\n"},
      {"json", {"patch", "deploy", "patched", "-n", ns, "--type", "json", "-p", R"([{"op":"replace","path":"/spec/replicas","value":4}])"},
       "deployment.apps/patched patched\n"},
      {"strategic",
       {"patch", "deploy", "patched", "-n", ns, "-p", R"({"spec":{"template":{"spec":{"containers":[{"name":"app","image":"nginx:2"}]}}}})"},
       "deployment.apps/patched patched\n"},
      {"no change", {"patch", "deploy", "patched", "-n", ns, "--type", "merge", "-p", R"({"spec":{"replicas":4}})"},
       "deployment.apps/patched patched (no change)\n"},
      {"server-side apply", {"apply", "--server-side", "-f", ssa}, "deployment.apps/patched serverside-applied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Kubectl(c.args);
    // Stops at the first failure, because the later cases and the checks after the loop depend on
    // this one.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  auto obj = deployments.Get(ctx(), "patched");
  ASSERT_TRUE(obj);
  EXPECT_EQ(At(*obj, "spec.replicas"), json::value(4));
  const json::value& containers = At(*obj, "spec.template.spec.containers");
  // A strategic patch merges containers by name. A plain merge patch would have replaced the list
  // and left only `app`, without its env.
  ASSERT_EQ(containers.as_array().size(), 2u);
  EXPECT_EQ(Str(containers, "0.image"), "nginx:2");
  EXPECT_EQ(At(containers, "0.env").as_array().size(), 1u);
  EXPECT_EQ(Str(*obj, "metadata.labels.owner"), "ssa");
  EXPECT_EQ(Str(*obj, "metadata.labels.app"), "patched");

  // delete --wait returns once the last finalizer is gone.
  auto cms = Resource(resources::kConfigMaps, ns);
  ASSERT_TRUE(cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap",
    "metadata":{"name":"held","finalizers":["example.com/hold"]},"data":{"a":"b"}})")));
  // Runs in the background because kubectl blocks until the object is gone, and the test itself
  // has to release the finalizer meanwhile.
  testing::BackendProcess del({.program = "/usr/bin/kubectl",
                               .args = {"--kubeconfig", target().kubeconfig, "delete", "configmap", "held", "-n", ns,
                                        "--wait", "--timeout=30s"},
                               .env = {{"HOME", home()}, {"KUBECACHEDIR", home() + "/kube-cache-" + target().name},
                                       {"KUBECONFIG", ""}},
                               .pipe_stdin = false});
  ASSERT_TRUE(del.Start());
  bool terminating = false;
  // A deletionTimestamp shows that the delete has reached the server and is held. The sleeps allow
  // about 6 s for it.
  for (int i = 0; i < 300 && !terminating; ++i) {
    auto held = cms.Get(ctx(), "held");
    terminating = held && !Str(*held, "metadata.deletionTimestamp").empty();
    if (!terminating) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(terminating);
  // Gives kubectl time to return too early. The wait of 0 ms then only asks whether it has exited.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(del.Wait(0ms)) << "kubectl returned while the finalizer held the object";
  // In a merge patch null removes the field. The server deletes an object that is already
  // terminating once its last finalizer goes.
  ASSERT_TRUE(cms.Patch(ctx(), "held", kube::PatchType::kMerge, R"({"metadata":{"finalizers":null}})"));
  auto code = del.Wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << del.Stderr();
  EXPECT_EQ(del.Stdout(), "configmap \"held\" deleted\n");
  // kubectl's word is checked against the server: the object must really be gone.
  EXPECT_TRUE(kube::IsNotFound(cms.Get(ctx(), "held").error()));
}

// What kubectl says when the server refuses: RBAC's 403 for a user without
// bindings and for an anonymous request, 401 for a token nobody issued.
TEST_P(KubectlTest, RefusedRequests) {
  std::string restricted_text;
  {
    std::ifstream in(target().restricted_kubeconfig);
    restricted_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Checked first because with npos the helper below would not fail: npos + 1 wraps to 0, and the
  // result would be the whole text twice with the new lines in between.
  auto token_at = restricted_text.find("    token: ");
  ASSERT_NE(token_at, std::string::npos) << restricted_text;
  // Replaces the token line, newline included, and keeps the cluster and context around it.
  // `lines` must be indented like the original and end in a newline.
  auto with_user = [&](const std::string& lines) {
    return restricted_text.substr(0, token_at) + lines + restricted_text.substr(restricted_text.find('\n', token_at) + 1);
  };

  auto forbidden = Kubectl({"get", "configmaps", "-n", "default", "-o", "name"}, target().restricted_kubeconfig);
  EXPECT_NE(forbidden.status, 0);
  // Searched for and not compared whole, so text before or after the refusal does not matter.
  EXPECT_NE(WithoutSkewWarning(forbidden.err)
                .find("Error from server (Forbidden): configmaps is forbidden: User \"restricted\" cannot list "
                      "resource \"configmaps\" in API group \"\" in the namespace \"default\""),
            std::string::npos)
      << forbidden.err;

  auto bad_token = Kubectl({"get", "configmaps", "-n", "default"},
                           WriteFile("kubeconfig-bad-token", with_user("    token: not-a-token-anyone-issued\n")));
  EXPECT_NE(bad_token.status, 0);
  // For a 401 kubectl prints this text of its own in place of the server's message.
  EXPECT_NE(bad_token.err.find("error: You must be logged in to the server (Unauthorized)"), std::string::npos)
      << bad_token.err;

  // A user name and password, which no server takes: the request goes out
  // as system:anonymous, whom RBAC refuses even discovery.
  auto anonymous = Kubectl({"get", "configmaps", "-n", "default"},
                           WriteFile("kubeconfig-anonymous", with_user("    username: nobody\n    password: nothing\n")));
  EXPECT_NE(anonymous.status, 0);
  // The resource is left out of the check, since the refusal may already come from discovery,
  // before configmaps are asked for.
  EXPECT_NE(anonymous.err.find("Error from server (Forbidden)"), std::string::npos) << anonymous.err;
}

// TEST_P only registers the bodies; they run once the suite is instantiated with its targets.
CONFORMANCE_TARGETS(KubectlTest);

}  // namespace
}  // namespace halcyra::conformance
