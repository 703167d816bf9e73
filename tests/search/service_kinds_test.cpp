// Kind documents of the search service from the fake API server's
// discovery: which types get one and how it reads, a second run on an
// unchanged cluster that changes nothing (plain and ARN-style names), and
// custom resource definitions that appear while the cluster is watched.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "k8s/cluster_client_util.h"
#include "search/service.h"
#include "service_fixture.h"

namespace halcyra::search::testing {
namespace {

using std::chrono::seconds;

json::object Crd(const std::string& kind, const std::string& plural) {
  return json::parse(fmt::format(
                         R"({{"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
      "metadata":{{"name":"{1}.example.com"}},
      "spec":{{"group":"example.com","names":{{"kind":"{0}","plural":"{1}"}},"scope":"Namespaced",
        "versions":[{{"name":"v1","served":true,"storage":true,
          "schema":{{"openAPIV3Schema":{{"type":"object"}}}}}}]}}}})",
                         kind, plural))
      .as_object();
}

class KindDocuments : public SearchServiceTest {
 protected:
  Service& StartOver(k8s::testutil::FakeCluster& c) { return Start({}, true, c.access); }
};

TEST_F(KindDocuments, OnePerListableType) {
  k8s::testutil::FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Crd("Widget", "widgets")));
  Service& s = StartOver(c);
  Settle();
  ASSERT_TRUE(s.indexResourceKinds("fake"));
  auto pod = s.index().GetDocumentWithWarmTier("kind:fake::v1:Pod");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->Kind, "KindDefinition");
  EXPECT_EQ(pod->Name, "Pod");
  EXPECT_EQ(pod->Category, "Workloads");
  auto deployment = s.index().GetDocumentWithWarmTier("kind:fake:apps:v1:Deployment");
  ASSERT_TRUE(deployment);
  EXPECT_EQ(deployment->Group, "apps");
  auto widget = s.index().GetDocumentWithWarmTier("kind:fake:example.com:v1:Widget");
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->Category, "Kind");  // "Other" becomes "Kind"
  struct Case {
    std::string id;
    bool present;
  };
  const Case cases[] = {
      {"kind:fake::v1:Binding", false},                         // no "list"
      {"kind:fake:authentication.k8s.io:v1:TokenReview", false},  // no "list"
      {"kind:fake::v1:Event", false},
      {"kind:fake:events.k8s.io:v1:Event", false},
      {"kind:fake::v1:ConfigMap", true},
      {"kind:fake:rbac.authorization.k8s.io:v1:ClusterRole", true},
  };
  for (const auto& k : cases) EXPECT_EQ(s.index().HasDocument(k.id), k.present) << k.id;
  for (const auto& d : s.index().Shard(s.index().ShardFor("fake")).GetAllDocuments()) {
    EXPECT_EQ(d.ID.find('/'), std::string::npos) << "a subresource: " << d.ID;
  }

  // The stored row of the kind document, as the writer keeps it.
  s.Stop();
  auto rows = db_->SearchResources("Pod", {"fake"}, -1, 0);
  ASSERT_TRUE(rows);
  const db::SearchableResource* row = nullptr;
  for (const auto& r : rows->first) {
    if (r.resource_id == "kind:fake::v1:Pod") row = &r;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->api_version, "v1");
  EXPECT_EQ(row->keywords, "Pod pod pods");
  EXPECT_EQ(row->description, "Pod resource kind");
  EXPECT_EQ(row->resource_version, "v1");
  EXPECT_EQ(row->labels, "");
}

TEST_F(KindDocuments, ASecondRunOnAnUnchangedClusterChangesNothing) {
  for (const std::string context : {"prod", "arn:aws:eks:eu-west-1:123456789012:cluster/prod"}) {
    SCOPED_TRACE(context);
    k8s::testutil::FakeCluster c({}, context);
    Service& s = StartOver(c);
    Settle();
    ASSERT_TRUE(s.indexResourceKinds(context));
    const int docs = s.index().DocumentCount();
    ASSERT_GT(docs, 20);
    // Every kind document's row written (the index holds nothing else).
    ASSERT_TRUE(Eventually([&] { return s.writerStats().rowsWritten == static_cast<uint64_t>(docs); }, seconds(20)));
    const auto written = s.writerStats().rowsWritten;
    const std::string key = s.CacheKeyFor("pod", {{context}, {}, {}, 0, 0});
    clock_.Advance(seconds(10));
    ASSERT_TRUE(s.indexResourceKinds(context));
    EXPECT_EQ(s.writerWaiting(), 0u);
    EXPECT_EQ(s.index().DocumentCount(), docs);
    EXPECT_EQ(s.CacheKeyFor("pod", {{context}, {}, {}, 0, 0}), key);
    s.Stop();
    EXPECT_EQ(s.writerStats().rowsWritten, written);
    service_.reset();
    ASSERT_TRUE(db_->DeleteSearchableResourcesByCluster(context));
  }
}

TEST_F(KindDocuments, NewCustomResourceDefinitionsReindexTheKindsOnce) {
  k8s::testutil::FakeCluster c;
  Service& s = StartOver(c);
  Settle();
  ASSERT_TRUE(s.IndexClusterKindsOnly("fake"));
  ASSERT_TRUE(Eventually([&] { return s.index().HasDocument("kind:fake::v1:Pod"); }, seconds(20)));
  EXPECT_TRUE(s.ActiveSince("fake"));
  ASSERT_TRUE(cache_->Get<json::value>("api-resources:fake"));
  const uint64_t discovery_before = c.server.RequestsTo("/apis");

  // Ten definitions in one relist, each sent as "ADDED".
  for (int i = 0; i < 10; ++i) {
    const std::string kind = fmt::format("Gadget{}", i);
    const std::string plural = fmt::format("gadget{}s", i);
    json::object crd = Crd(kind, plural);
    ASSERT_TRUE(c.server.store().Put(crd));
    s.OnResourceEvent("fake", "apiextensions.k8s.io", "v1", "customresourcedefinitions", "", "ADDED",
                      MakeRow("CustomResourceDefinition", "apiextensions.k8s.io/v1", "", plural + ".example.com"));
  }
  // The cached list is dropped at once; the kinds follow 2 s later.
  ASSERT_TRUE(Eventually([&] { return !cache_->Get<json::value>("api-resources:fake"); }, seconds(5)));
  ASSERT_TRUE(Eventually([&] { return s.index().HasDocument("kind:fake:example.com:v1:Gadget9"); }, seconds(20)));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(s.index().HasDocument(fmt::format("kind:fake:example.com:v1:Gadget{}", i)));
  }
  std::this_thread::sleep_for(seconds(3));  // a second run would be due by now
  const uint64_t one_run = c.server.RequestsTo("/apis") - discovery_before;
  // One more definition, one more run: it costs what the ten did together.
  ASSERT_TRUE(c.server.store().Put(Crd("Gizmo", "gizmos")));
  const uint64_t before_gizmo = c.server.RequestsTo("/apis");
  s.OnResourceEvent("fake", "apiextensions.k8s.io", "v1", "customresourcedefinitions", "", "added",
                    MakeRow("CustomResourceDefinition", "apiextensions.k8s.io/v1", "", "gizmos.example.com"));
  ASSERT_TRUE(Eventually([&] { return s.index().HasDocument("kind:fake:example.com:v1:Gizmo"); }, seconds(20)));
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(c.server.RequestsTo("/apis") - before_gizmo, one_run);

  // A deleted definition only drops the cached list.
  ASSERT_TRUE(s.apiResources("fake"));
  s.OnResourceEvent("fake", "apiextensions.k8s.io", "v1", "customresourcedefinitions", "", "deleted",
                    MakeRow("CustomResourceDefinition", "apiextensions.k8s.io/v1", "", "gizmos.example.com"));
  ASSERT_TRUE(Eventually([&] { return !cache_->Get<json::value>("api-resources:fake"); }, seconds(5)));
}

}  // namespace
}  // namespace halcyra::search::testing
