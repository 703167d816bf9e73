// The container statuses of running pods carry every field the published
// schema marks required (strict clients refuse a list that lacks one). The
// fake writes them itself for the pods it runs; the real server runs no
// kubelet, so there the same statuses are written through the status
// subresource, as a kubelet writes them, and must come back unchanged.
#include "conformance.h"
#include "fake_apiserver.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;

using PodStatusTest = ConformanceTest;

TEST_P(PodStatusTest, ContainerStatusesCarryTheRequiredFields) {
  std::string ns = Namespace("podstatus");
  auto pods = Resource(resources::kPods, ns);
  auto created = pods.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"two"},
    "spec":{"containers":[{"name":"app","image":"nginx:1.27.3"},{"name":"side","image":"ghcr.io/acme/side"}]}})"));
  ASSERT_TRUE(created) << created.error().message();
  json::array written;
  if (real()) {
    // What a kubelet reports once both containers run.
    std::string uid = Str(*created, "metadata.uid");
    std::string now = Str(*created, "metadata.creationTimestamp");
    json::object status = At(*created, "status").as_object();
    status["phase"] = "Running";
    for (const char* name : {"app", "side"}) {
      std::string image = name == std::string_view("app") ? "nginx:1.27.3" : "ghcr.io/acme/side";
      written.push_back(fake::RunningContainerStatus(name, image, now, 0, uid + "/" + name));
    }
    status["containerStatuses"] = written;
    json::object pod = created->as_object();
    pod["status"] = std::move(status);
    auto updated = admin().DoJson(ctx(), {.method = "PUT",
                                          .path = "/api/v1/namespaces/" + ns + "/pods/two/status",
                                          .body = json::serialize(pod)});
    ASSERT_TRUE(updated) << updated.error().message();
  }

  auto list = pods.List(ctx());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->items().size(), 1u);
  const json::value& statuses = At(list->items()[0], "status.containerStatuses");
  ASSERT_TRUE(statuses.is_array()) << json::serialize(list->items()[0]);
  ASSERT_EQ(statuses.as_array().size(), 2u);
  if (real()) { EXPECT_EQ(statuses.as_array(), written) << "the status subresource changed what was written"; }
  struct Want {
    const char* name;
    const char* image;     // as the runtime names it
    const char* image_id;  // its start
  };
  const Want want[] = {{"app", "docker.io/library/nginx:1.27.3", "docker.io/library/nginx@sha256:"},
                       {"side", "ghcr.io/acme/side:latest", "ghcr.io/acme/side@sha256:"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].name);
    const json::value& s = statuses.as_array()[i];
    EXPECT_EQ(Str(s, "name"), want[i].name);
    EXPECT_TRUE(At(s, "state.running.startedAt").is_string()) << json::serialize(s);
    EXPECT_EQ(At(s, "ready"), json::value(true));
    EXPECT_EQ(At(s, "started"), json::value(true));
    EXPECT_EQ(At(s, "restartCount"), json::value(0));
    EXPECT_EQ(Str(s, "image"), want[i].image);
    EXPECT_TRUE(Str(s, "imageID").starts_with(want[i].image_id)) << Str(s, "imageID");
    EXPECT_EQ(Str(s, "imageID").size(), std::string_view(want[i].image_id).size() + 64);
    EXPECT_TRUE(Str(s, "containerID").starts_with("containerd://")) << Str(s, "containerID");
    EXPECT_EQ(Str(s, "containerID").size(), std::string_view("containerd://").size() + 64);
  }
  EXPECT_NE(Str(statuses, "0.containerID"), Str(statuses, "1.containerID"));
}

CONFORMANCE_TARGETS(PodStatusTest);

}  // namespace
}  // namespace halcyra::conformance
