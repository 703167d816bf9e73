// Our discovery client's two paths on both servers: the aggregated documents
// of /api and /apis (two requests), and the legacy walk of every
// group-version, give the same groups and resources.
#include <map>
#include <string>

#include "conformance.h"
#include "fake_apiserver.h"
#include "kube/rest/discovery.h"

namespace halcyra::conformance {
namespace {

// Group name -> its versions as served ({"groupVersion", "version"} each) and
// the preferred one.
std::map<std::string, std::string> GroupsOf(const kube::DiscoveryResult& r) {
  std::map<std::string, std::string> out;
  for (const auto& g : At(r.groups, "groups").as_array()) {
    out[Str(g, "name")] = json::serialize(At(g, "versions")) + " preferred " + json::serialize(At(g, "preferredVersion"));
  }
  return out;
}

// Group-version -> resource name -> the record, without storageVersionHash
// (which only the legacy lists carry).
std::map<std::string, std::map<std::string, std::string>> ResourcesOf(const kube::DiscoveryResult& r,
                                                                      bool* saw_hash = nullptr) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& list : r.resources) {
    auto& by_name = out[list.group_version];
    for (const auto& resource : At(list.list, "resources").as_array()) {
      json::object copy = resource.as_object();
      if (copy.erase("storageVersionHash") && saw_hash) *saw_hash = true;
      by_name[Str(resource, "name")] = json::serialize(copy);
    }
  }
  return out;
}

using AggregatedDiscoveryTest = ConformanceTest;

TEST_P(AggregatedDiscoveryTest, AggregatedAndLegacyPathsGiveTheSameGroupsAndResources) {
  auto walk_requests = [&] {
    return target().fake ? target().fake->RequestsTo("/api/") + target().fake->RequestsTo("/apis/") : 0;
  };
  const uint64_t before = walk_requests();
  auto aggregated = kube::DiscoveryClient(admin_shared()).ServerGroupsAndResources(ctx());
  ASSERT_TRUE(aggregated) << aggregated.error().message();
  const uint64_t after_aggregated = walk_requests();
  auto legacy =
      kube::DiscoveryClient(admin_shared(), 8, kube::DiscoveryMode::kLegacy).ServerGroupsAndResources(ctx());
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_FALSE(aggregated->PartialError());
  EXPECT_FALSE(legacy->PartialError());

  EXPECT_EQ(Str(aggregated->groups, "kind"), "APIGroupList");
  EXPECT_EQ(Str(aggregated->groups, "groups.0.name"), "") << "the core group first";
  EXPECT_EQ(GroupsOf(*aggregated), GroupsOf(*legacy));
  std::vector<std::string> aggregated_order, legacy_order;
  for (const auto& l : aggregated->resources) aggregated_order.push_back(l.group_version);
  for (const auto& l : legacy->resources) legacy_order.push_back(l.group_version);
  EXPECT_EQ(aggregated_order, legacy_order);

  bool aggregated_hash = false, legacy_hash = false;
  auto from_aggregated = ResourcesOf(*aggregated, &aggregated_hash);
  auto from_legacy = ResourcesOf(*legacy, &legacy_hash);
  EXPECT_EQ(from_aggregated, from_legacy);
  EXPECT_FALSE(aggregated_hash);
  EXPECT_TRUE(legacy_hash);
  // A few records in full, subresources among them.
  EXPECT_EQ(from_aggregated["v1"]["pods/eviction"],
            R"({"name":"pods/eviction","singularName":"","namespaced":true,"group":"policy","version":"v1",)"
            R"("kind":"Eviction","verbs":["create"]})");
  EXPECT_EQ(from_aggregated["apps/v1"]["deployments/scale"],
            R"({"name":"deployments/scale","singularName":"","namespaced":true,"group":"autoscaling","version":"v1",)"
            R"("kind":"Scale","verbs":["get","patch","update"]})");

  // Two requests in all for the aggregated path (none below /api/ or
  // /apis/); one per group-version for the walk. Counted on the fake.
  if (target().fake) {
    EXPECT_EQ(after_aggregated, before);
    EXPECT_EQ(walk_requests() - after_aggregated, legacy_order.size());
  }
}

CONFORMANCE_TARGETS(AggregatedDiscoveryTest);

}  // namespace
}  // namespace halcyra::conformance
