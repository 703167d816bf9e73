// The Crossplane tracer: the status word of each condition case, the
// metadata it keeps, and traces over the fake API server: a claim whose
// reference has no namespace, a managed kind whose plural is not kind + "s"
// (resolved through discovery), a missing child, a reference cycle, a chain
// past the depth cap and an object past the node cap.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "argo/argo_fixtures.h"
#include "common/json_writer.h"
#include "crossplane/trace.h"
#include "k8s/cluster_client_util.h"

namespace halcyra::crossplane {
namespace {

namespace json = boost::json;
using argo::testing::Crd;

// Goes through the node's own ToJson, so a string comparison also pins key order and which keys
// are left out, not just the values.
std::string Encode(const ResourceNode& n) {
  JsonWriter w(JsonMode::kHttp);
  n.ToJson(w);
  return w.Take();
}

// Where no reason is given, the word comes from the two flags, and a missing condition is not the
// same as a False one: Ready True with Synced False gives OutOfSync, while Ready True with no
// Synced gives plain Ready. A given reason wins over these words. The first one found is kept,
// except that a False Synced replaces an earlier reason and message, as ReconcileError and boom
// replace Creating and wait.
TEST(ExtractStatus, EachConditionCase) {
  struct Case {
    const char* name;
    const char* obj;
    const char* want;  // status|ready|synced|message
  };
  const Case cases[] = {
      {"ready with a reason, then synced", R"({"status":{"conditions":[
          {"type":"Ready","status":"True","reason":"Available"},{"type":"Synced","status":"True","reason":"ReconcileSuccess"}]}})",
       "Available|1|1|"},
      {"synced first gives its reason", R"({"status":{"conditions":[
          {"type":"Synced","status":"True","reason":"ReconcileSuccess"},{"type":"Ready","status":"True","reason":"Available"}]}})",
       "ReconcileSuccess|1|1|"},
      {"both false: synced's reason and message", R"({"status":{"conditions":[
          {"type":"Ready","status":"False","reason":"Creating","message":"wait"},
          {"type":"Synced","status":"False","reason":"ReconcileError","message":"boom"}]}})",
       "ReconcileError|0|0|boom"},
      {"no reasons, both true", R"({"status":{"conditions":[{"type":"Ready","status":"True"},{"type":"Synced","status":"True"}]}})",
       "Available|1|1|"},
      {"no reasons, out of sync", R"({"status":{"conditions":[{"type":"Ready","status":"True"},{"type":"Synced","status":"False"}]}})",
       "OutOfSync|1|0|"},
      {"no reasons, not ready", R"({"status":{"conditions":[{"type":"Ready","status":"False"},{"type":"Synced","status":"True"}]}})",
       "NotReady|0|1|"},
      {"only ready", R"({"status":{"conditions":[{"type":"Ready","status":"True"},"junk",{"type":"Other","reason":"x"}]}})",
       "Ready|1|0|"},
      {"only synced", R"({"status":{"conditions":[{"type":"Synced","status":"True"}]}})", "Unknown|0|1|"},
      {"no status", R"({"apiVersion":"x.crossplane.io/v1"})", "Unknown|0|0|"},
      {"a later condition of one type wins", R"({"status":{"conditions":[{"type":"Ready","status":"True"},{"type":"Ready","status":"False"}]}})",
       "NotReady|0|0|"},
  };
  // Each case starts from a fresh node, since leftover flags or text from the case before would
  // hide a field that extractStatus failed to set.
  for (const auto& c : cases) {
    ResourceNode n;
    extractStatus(json::parse(c.obj).as_object(), n);
    std::string got = n.status + "|" + (n.ready ? "1" : "0") + "|" + (n.synced ? "1" : "0") + "|" + n.message;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(n.metadata.contains("compositeResource")) << c.name;
  }

  // Both extractors fill the same node, so the expected metadata is the union of what they add.
  // The app label and the other annotation are dropped, and a providerConfigRef that is a string
  // instead of a map is kept as a null.
  ResourceNode n;
  json::object claim = json::parse(R"({"apiVersion":"db.crossplane.io/v1","kind":"Database",
      "metadata":{"name":"d","generation":4,"labels":{"crossplane.io/claim-name":"d","app":"x"},
                  "annotations":{"other":"y"}},
      "spec":{"providerConfigRef":"not a map"},
      "status":{"compositeResource":{"apiVersion":"db.crossplane.io/v1","kind":"XDatabase","name":"d-x"}}})").as_object();
  extractStatus(claim, n);
  extractMetadata(claim, n);
  EXPECT_EQ(json::serialize(n.metadata),
            R"({"compositeResource":{"apiVersion":"db.crossplane.io/v1","kind":"XDatabase","name":"d-x"},"generation":4,"labels":{"crossplane.io/claim-name":"d"},"providerConfigRef":null})");
}

class TraceTest : public ::testing::Test {
 protected:
  // Registers the kinds before a test stores objects of them. Policy is the kind that matters
  // here: its plural is policies, which adding an s to the kind cannot produce.
  TraceTest() {
    Put(Crd("example.org", "databases", "Database", "Namespaced", {}, "v1"));
    Put(Crd("example.org", "xdatabases", "XDatabase", "Namespaced", {}, "v1"));
    Put(Crd("aws.example.org", "buckets", "Bucket", "Namespaced", {}, "v1"));
    Put(Crd("iam.example.org", "policies", "Policy", "Namespaced", {}, "v1"));
    Put(Crd("example.org", "links", "Link", "Namespaced", {}, "v1"));
    Put(argo::testing::Namespace("team"));
  }
  // A void helper because the ASSERT macros return from the function they stand in and so cannot
  // be used in a constructor. A failed store ends this call and marks the test failed, but the
  // caller carries on.
  void Put(json::object obj) {
    auto r = c.server.store().Put(std::move(obj));
    ASSERT_TRUE(r) << r.error().message;
  }
  // An empty namespace leaves the key out entirely. The calls in these tests rely on that, so a
  // child is found only if the tracer falls back to its parent's namespace, team.
  static json::object Ref(const std::string& api_version, const std::string& kind, const std::string& name,
                          const std::string& ns = "") {
    json::object r{{"apiVersion", api_version}, {"kind", kind}, {"name", name}};
    if (!ns.empty()) r["namespace"] = ns;
    return r;
  }
  // A null status leaves the key out, which is how the buckets and the policy below come to be
  // reported as Unknown, not ready and not synced.
  static json::object Obj(const std::string& api_version, const std::string& kind, const std::string& ns,
                          const std::string& name, json::object spec, json::value status = nullptr) {
    json::object metadata{{"name", name}};
    if (!ns.empty()) metadata["namespace"] = ns;
    json::object o{{"apiVersion", api_version}, {"kind", kind}, {"metadata", metadata}, {"spec", std::move(spec)}};
    if (!status.is_null()) o["status"] = std::move(status);
    return o;
  }
  // The resolver holds its own copy of access instead of capturing the fixture, so the lambda can
  // be stored in the returned tracer without a pointer back to this object.
  Tracer NewTracer() {
    auto access = c.access;
    return Tracer(*c.access->GetDynamicClient("fake"),
                  [access](const std::string& g, const std::string& v, const std::string& k) {
                    return access->ResolveKindToResource("fake", g, v, k);
                  });
  }

  // GoogleTest builds a new fixture for each test, so objects stored by one test are not seen by
  // the other.
  k8s::testutil::FakeCluster c;
};

TEST_F(TraceTest, ClaimToCompositeToManagedResources) {
  json::value ready = json::parse(R"({"conditions":[{"type":"Ready","status":"True"},{"type":"Synced","status":"True"}]})");
  // The claim names a single child in spec.resourceRef, while the composite below lists its
  // children in spec.crossplane.resourceRefs.
  Put(Obj("example.org/v1", "Database", "team", "orders",
          json::object{{"resourceRef", Ref("example.org/v1", "XDatabase", "orders-x")}}, ready));
  // Of the seven entries three become children. The ghost bucket does not exist, a/b/c is not a
  // valid apiVersion, junk is not an object and the last entry has no name; these four are skipped
  // without failing the trace. b2 is listed before b1 to show that children are sorted.
  Put(Obj("example.org/v1", "XDatabase", "team", "orders-x",
          json::object{{"crossplane", json::object{{"resourceRefs", json::array{
                           Ref("aws.example.org/v1", "Bucket", "b2"), Ref("aws.example.org/v1", "Bucket", "b1"),
                           Ref("iam.example.org/v1", "Policy", "read"), Ref("aws.example.org/v1", "Bucket", "ghost"),
                           Ref("a/b/c", "Bucket", "bad"), "junk", json::object{{"kind", "Bucket"}}}}}}},
          ready));
  // b1 points back at the composite: a cycle that is not followed.
  Put(Obj("aws.example.org/v1", "Bucket", "team", "b1",
          json::object{{"resourceRef", Ref("example.org/v1", "XDatabase", "orders-x")}}));
  Put(Obj("aws.example.org/v1", "Bucket", "team", "b2", json::object{}));
  Put(Obj("iam.example.org/v1", "Policy", "team", "read", json::object{}));

  Tracer tracer = NewTracer();
  auto root = tracer.Trace(Context::Background(), "example.org", "v1", "databases", "team", "orders");
  ASSERT_TRUE(root) << root.error().message();
  // The claim and the composite have True conditions without reasons, hence Available. b1 has no
  // children key although it refers to orders-x, because that object is already on the path. No
  // stored object sets a generation, so it is written as 0.
  EXPECT_EQ(Encode(*root),
            R"({"apiVersion":"example.org/v1","kind":"Database","name":"orders","namespace":"team","status":"Available","ready":true,"synced":true,)"
            R"("children":[{"apiVersion":"example.org/v1","kind":"XDatabase","name":"orders-x","namespace":"team","status":"Available","ready":true,"synced":true,)"
            R"("children":[{"apiVersion":"aws.example.org/v1","kind":"Bucket","name":"b1","namespace":"team","status":"Unknown","ready":false,"synced":false,"metadata":{"generation":0}},)"
            R"({"apiVersion":"aws.example.org/v1","kind":"Bucket","name":"b2","namespace":"team","status":"Unknown","ready":false,"synced":false,"metadata":{"generation":0}},)"
            R"({"apiVersion":"iam.example.org/v1","kind":"Policy","name":"read","namespace":"team","status":"Unknown","ready":false,"synced":false,"metadata":{"generation":0}}],)"
            R"("metadata":{"generation":0}}],"metadata":{"generation":0}})");

  // The Part's guess alone (no resolver) looks for "policys" and misses.
  Tracer guessing(*c.access->GetDynamicClient("fake"));
  auto guessed = guessing.Trace(Context::Background(), "example.org", "v1", "xdatabases", "team", "orders-x");
  ASSERT_TRUE(guessed);
  // The two buckets are found, since buckets is the guessed plural. The policy is lost silently,
  // so a wrong plural shows up as a shorter tree and not as an error.
  EXPECT_EQ(guessed->children.size(), 2u);

  // A missing root is an error, unlike a missing child such as ghost, which is just left out.
  auto missing = tracer.Trace(Context::Background(), "example.org", "v1", "databases", "team", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(failed to get resource: databases.example.org "nope" not found)");
}

TEST_F(TraceTest, ChainsStopAtTheDepthCapAndTracesAtTheNodeCap) {
  // l0 to l14 give 14 steps between stored objects, and l14 points at an l15 that does not exist.
  // The count has to stay above the depth cap, or the chain would run out before the cap could
  // stop it.
  for (int i = 0; i < 15; ++i) {
    Put(Obj("example.org/v1", "Link", "team", "l" + std::to_string(i),
            json::object{{"resourceRef", Ref("example.org/v1", "Link", "l" + std::to_string(i + 1))}}));
  }
  auto root = NewTracer().Trace(Context::Background(), "example.org", "v1", "links", "team", "l0");
  ASSERT_TRUE(root) << root.error().message();
  int depth = 0;
  // Counts steps below the root, so the root is at depth 0. Following the first child is enough
  // because a Link has at most one.
  for (const ResourceNode* n = &*root; !n->children.empty(); n = &n->children[0]) ++depth;
  EXPECT_EQ(depth, kMaxTraceDepth);

  json::array refs;
  // Repeated references are not merged, so one stored bucket can fill the tree. The count must be
  // larger than the node cap for the cut to be seen.
  for (int i = 0; i < 600; ++i) refs.push_back(Ref("aws.example.org/v1", "Bucket", "b"));  // followed each time
  Put(Obj("aws.example.org/v1", "Bucket", "team", "b", json::object{}));
  // Here the list sits directly under spec, the other place the tracer reads it from.
  Put(Obj("example.org/v1", "XDatabase", "team", "wide", json::object{{"resourceRefs", refs}}));
  auto wide = NewTracer().Trace(Context::Background(), "example.org", "v1", "xdatabases", "team", "wide");
  ASSERT_TRUE(wide);
  // The root takes one place of the cap, which leaves one fewer for its children. Reaching the cap
  // shortens the trace and still returns success.
  EXPECT_EQ(wide->children.size(), static_cast<size_t>(kMaxTraceNodes - 1));
}

}  // namespace
}  // namespace halcyra::crossplane
