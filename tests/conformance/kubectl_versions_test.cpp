// Older and newer kubectl than the default one against both targets: the
// cloud SDK's kubectl 1.27 reads the protobuf /openapi/v2 document for
// apply, server-side apply and diff (1.29 and later read /openapi/v3), and
// kubectl 1.33 creates from files as JSON.
#include <unistd.h>

#include "conformance.h"
#include "support/real_apiserver.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;

constexpr const char* kSdkBin = "/usr/lib/google-cloud-sdk/bin/";

class KubectlVersionsTest : public ConformanceTest {
 protected:
  // The SDK's kubectl of `minor`, or "" (the test then skips, or fails
  // under CI) when it is not installed.
  std::string SdkKubectl(int minor) {
    std::string path = fmt::format("{}kubectl.1.{}", kSdkBin, minor);
    if (access(path.c_str(), X_OK) == 0) return path;
    if (testing::RunningInCi()) ADD_FAILURE() << path << " is missing";
    return "";
  }
};

TEST_P(KubectlVersionsTest, CreateApplyServerSideApplyAndDiff) {
  for (int minor : {27, 33}) {
    SCOPED_TRACE(fmt::format("kubectl 1.{}", minor));
    std::string kubectl = SdkKubectl(minor);
    if (kubectl.empty()) {
      std::cout << "SKIPPED: kubectl 1." << minor << " is not installed\n";
      continue;
    }
    std::string ns = Namespace(fmt::format("kubectl{}", minor));
    auto run = [&](std::vector<std::string> args) { return Kubectl(std::move(args), "", 60s, kubectl); };

    // From a JSON file: kubectl sends JSON (its protobuf bodies are only
    // for the objects its create subcommands build).
    std::string cm = WriteFile(fmt::format("cm{}.json", minor),
                               fmt::format(R"({{"apiVersion":"v1","kind":"ConfigMap",
                                 "metadata":{{"name":"from-json","namespace":"{}"}},"data":{{"a":"1"}}}})",
                                           ns));
    auto r = run({"create", "-f", cm});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "configmap/from-json created\n");

    auto manifest = [&](const std::string& image) {
      return WriteFile(fmt::format("deploy{}.yaml", minor), fmt::format(R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: applied
  namespace: {}
spec:
  replicas: 1
  selector:
    matchLabels: {{app: applied}}
  template:
    metadata:
      labels: {{app: applied}}
    spec:
      containers:
      - name: app
        image: {}
)",
                                                                          ns, image));
    };
    struct Step {
      std::string name;
      std::string image;
      std::vector<std::string> args;
      int status;
      std::string out;  // whole, or for diff the changed lines it holds
    };
    const std::vector<Step> steps = {
        {"apply creates", "nginx:1", {"apply", "-f"}, 0, "deployment.apps/applied created\n"},
        {"apply again", "nginx:1", {"apply", "-f"}, 0, "deployment.apps/applied unchanged\n"},
        {"diff of a change", "nginx:2", {"diff", "-f"}, 1, "-      - image: nginx:1\n+      - image: nginx:2\n"},
        {"apply the change", "nginx:2", {"apply", "-f"}, 0, "deployment.apps/applied configured\n"},
        {"diff of no change", "nginx:2", {"diff", "-f"}, 0, ""},
        {"server-side apply", "nginx:3", {"apply", "--server-side", "--force-conflicts", "-f"}, 0,
         "deployment.apps/applied serverside-applied\n"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      std::vector<std::string> args = step.args;
      args.push_back(manifest(step.image));
      r = run(args);
      EXPECT_EQ(r.status, step.status) << r.out << r.err;
      EXPECT_EQ(WithoutSkewWarning(r.err), "");
      if (args[0] == "diff") {
        EXPECT_NE(r.out.find(step.out), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.out, step.out);
      }
    }
    auto obj = Resource(resources::kDeployments, ns).Get(ctx(), "applied");
    ASSERT_TRUE(obj) << obj.error().message();
    EXPECT_EQ(Str(*obj, "spec.template.spec.containers.0.image"), "nginx:3");
  }
}

CONFORMANCE_TARGETS(KubectlVersionsTest);

}  // namespace
}  // namespace halcyra::conformance
