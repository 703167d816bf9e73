// Create and update from YAML. Over a recording cluster double: a table of
// multi-document bodies with their exact statuses and texts, what reaches
// the cluster (coordinates, namespace, name, the fields a live object
// carries removed), the items topics announced and the dashboard entry
// deleted even when nothing was created. Against the fake API server:
// objects created and read back with kubectl, update falling back to
// create, a stale update refused, the detail entry deleted under the key
// the detail route uses. YAML 1.1 scalars are read as kubectl reads them
// (kubectl create --dry-run=client -o json of the same file).
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/cache_keys.h"
#include "api/handler.h"
#include "api/yaml_apply.h"
#include "api_fixtures.h"
#include "cache/cache.h"
#include "cache/invalidation.h"
#include "k8s/cluster_client_util.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Json;
using testing::Recorder;
using testing::Reply;
using testing::Serve;

// Records creates and updates; refuses objects named "refused".
class RecordingWrites : public testing::NoCluster {
 public:
  // The "disc-" prefix makes a name that came from discovery recognisable. The tests use it to
  // show that the detail key is built from this answer while the write and its topic use the
  // plural "namespaces".
  std::string GetResourceName(const std::string&, const std::string&, const std::string&,
                              const std::string& kind) override {
    return "disc-" + kind;  // what discovery would answer
  }
  Result<json::value> CreateResource(const Context& ctx, const std::string& cluster,
                                     const kube::GroupVersionResource& gvr, const std::string& ns,
                                     const std::string& name, const json::value& obj) override {
    return Record("create", ctx, cluster, gvr, ns, name, obj);
  }
  Result<json::value> UpdateResource(const Context& ctx, const std::string& cluster,
                                     const kube::GroupVersionResource& gvr, const std::string& ns,
                                     const std::string& name, const json::value& obj) override {
    return Record("update", ctx, cluster, gvr, ns, name, obj);
  }

  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The object of the latest call, also when that call was refused. With several documents in a
  // body it is the last one that reached the cluster.
  json::value Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // Create and update both end here. The call and its object are noted before the refusal is
  // decided, so a refused write still appears in Calls(). A success returns the object with a mark
  // added.
  Result<json::value> Record(const char* verb, const Context& ctx, const std::string& cluster,
                             const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                             const json::value& obj) {
    std::lock_guard lock(mu_);
    // A write must get a context that is still live and has no deadline. These are checked inside
    // the double because the reply would not show which context the route passed on.
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Deadline().has_value());
    // Empty parts leave their separators: a core object gives "create c /v1/configmaps default/a"
    // with nothing before the first slash, and a cluster-scoped one ends in " /shop".
    calls_.push_back(fmt::format("{} {} {}/{}/{} {}/{}", verb, cluster, gvr.group, gvr.version, gvr.resource, ns, name));
    last_ = obj;
    if (name == "refused") return Fail("admission webhook denied the request");
    json::value stored = obj;
    // Marks the answer as the cluster's. A route that echoed the request body instead of the
    // returned object would lack this key and fail the comparisons.
    stored.as_object()["stored"] = true;
    return stored;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  json::value last_;
};

// The text ends in a newline, which the separator needs in front of it: ConfigMap("a") + "---\n" +
// ConfigMap("b") is two documents for this reason.
std::string ConfigMap(const std::string& name, const std::string& ns = "default") {
  return fmt::format("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {}\n  namespace: {}\ndata:\n  k: v\n", name, ns);
}

class YamlRoutes : public ::testing::Test {
 protected:
  YamlRoutes() {
    // The bus is given a plain pointer to a member of this fixture, so the destructor must take it
    // back. It runs before the members are destroyed, while recorder and bus both still exist.
    bus->Subscribe(&recorder);
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  ~YamlRoutes() override { bus->Unsubscribe(&recorder); }
  Reply Call(const std::string& method, const std::string& body, const std::string& query = "?cluster=c") {
    // The dashboard entry is put back before each request, so DashboardCached() afterwards speaks
    // of that request alone. The key names cluster "c" even when a test sends a query without a
    // cluster.
    cache->Set("dashboard:c", std::string("old"), {});
    return Serve(engine, method, "/api/v1/cluster/resources" + query, body);
  }
  bool DashboardCached() { return cache->Get<std::string>("dashboard:c").has_value(); }

  std::shared_ptr<RecordingWrites> cluster = std::make_shared<RecordingWrites>();
  std::shared_ptr<cache::Cache> cache = std::make_shared<cache::Cache>(std::chrono::minutes(5), cache::Duration{});
  std::shared_ptr<cache::InvalidationBus> bus = std::make_shared<cache::InvalidationBus>();
  Recorder recorder;
  // Declared after cluster, cache and bus because its initialiser reads all three; moved above
  // them it would copy pointers that are not yet constructed.
  std::shared_ptr<Handler> handler = Handler::FromParts({.k8s = cluster, .cache = cache, .invalidation_bus = bus});
  http::Engine engine;
};

// The status follows from the outcome of the pieces: 201 when none failed, which includes a body
// with nothing in it, 206 when some were created and some failed, 400 when there were failures and
// nothing was created. A single created object is returned bare, several are wrapped with a count.
TEST_F(YamlRoutes, MultiDocumentBodies) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;  // the whole body, or the "error" text for a failure
    std::vector<std::string> calls;
  };
  const std::string a = ConfigMap("a"), b = ConfigMap("b");
  // The keys are in alphabetical order although the YAML has data last, so the body can be
  // compared as text.
  const std::string stored_a = R"({"apiVersion":"v1","data":{"k":"v"},"kind":"ConfigMap",)"
                               R"("metadata":{"name":"a","namespace":"default"},"stored":true})";
  const std::string stored_b = R"({"apiVersion":"v1","data":{"k":"v"},"kind":"ConfigMap",)"
                               R"("metadata":{"name":"b","namespace":"default"},"stored":true})";
  const std::string create_a = "create c /v1/configmaps default/a";
  const std::string create_b = "create c /v1/configmaps default/b";
  // Has a kind and so decodes, but is turned away for its missing name before the cluster is
  // called. It adds an error and no entry to the calls.
  const std::string nameless = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  namespace: default\n";
  // Skipped pieces are counted. In "skipped pieces keep their numbers" the parts are a, an empty
  // one, one of comments and the nameless object, so the error says document 4. Where the
  // separator is not exactly newline, hyphens, newline, the body stays one piece and the decoder
  // takes its first document, so just "a" is created.
  for (const auto& k : std::vector<Case>{
           {"one object", a, 201, stored_a, {create_a}},
           {"two objects", a + "---\n" + b, 201, R"({"count":2,"created":[)" + stored_a + "," + stored_b + "]}",
            {create_a, create_b}},
           {"empty body", "", 201, R"({"count":0,"created":[]})", {}},
           {"white space only", " \n\t\n", 201, R"({"count":0,"created":[]})", {}},
           {"skipped pieces keep their numbers",
            a + "---\n\n---\n# only a comment\n   # and another\n---\n" + nameless, 206,
            R"({"created":[)" + stored_a + R"(],"errors":["document 4: resource name is required"]})",
            {create_a}},
           {"a piece of three hyphens is skipped", a + "---\n---\n---\n" + b, 201,
            R"({"count":2,"created":[)" + stored_a + "," + stored_b + "]}", {create_a, create_b}},
           {"one created, one refused", a + "---\n" + ConfigMap("refused"), 206,
            R"({"created":[)" + stored_a +
                R"(],"errors":["document 2 (ConfigMap/refused): admission webhook denied the request"]})",
            {create_a, "create c /v1/configmaps default/refused"}},
           {"every piece failed", "kind: [\n---\n" + nameless + "---\n" + ConfigMap("refused") + "---\nname: x\n",
            400,
            "failed to create resources: document 1: failed to decode YAML: error converting YAML to JSON: yaml: "
            "line 1: end of sequence flow not found; document 2: resource name is required; document 3 "
            "(ConfigMap/refused): admission webhook denied the request; document 4: failed to decode YAML: Object "
            "'Kind' is missing in '{\"name\":\"x\"}'",
            {"create c /v1/configmaps default/refused"}},
           {"a document that is no map", "- a\n- b\n", 400,
            "failed to create resources: document 1: failed to decode YAML: json: cannot unmarshal array into Go "
            "value of type map[string]interface {}",
            {}},
           {"separators with carriage returns do not split",
            "apiVersion: v1\r\nkind: ConfigMap\r\nmetadata:\r\n  name: a\r\n  namespace: default\r\ndata:\r\n  k: v\r\n"
            "---\r\n" +
                b,
            201, stored_a, {create_a}},
           {"a separator with trailing blanks does not split", a + "--- \n" + b, 201, stored_a, {create_a}},
       }) {
    SCOPED_TRACE(k.name);
    // The double keeps the calls of the earlier rows. The count taken here lets the check below
    // look at those this row added.
    size_t before = cluster->Calls().size();
    Reply r = Call("POST", k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    // A failure is compared by its error text, where the messages of the pieces are joined by ";
    // ". Other replies are compared byte for byte, key order included.
    if (k.status == 400) {
      EXPECT_EQ(Json(r.body).at("error"), k.reply.c_str());
    } else {
      EXPECT_EQ(r.body, k.reply);
    }
    auto calls = cluster->Calls();
    // Order matters: the documents must reach the cluster in the order of the body, as a Namespace
    // often has to exist before what goes into it.
    EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
                ElementsAreArray(k.calls));
    EXPECT_FALSE(DashboardCached());  // also when nothing was created
  }
}

TEST_F(YamlRoutes, CoordinatesTopicsAndTheFieldsLeftOut) {
  // An object copied from a live cluster: what the server owns is not sent.
  Reply r = Call("POST", R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: shop
  uid: 0b6c1c1e-1111-2222-3333-444455556666
  resourceVersion: "4711"
  generation: 3
  selfLink: /apis/apps/v1/namespaces/shop/deployments/web
  creationTimestamp: "2026-01-01T00:00:00Z"
  managedFields:
  - manager: kubectl
spec:
  replicas: 2
status:
  readyReplicas: 2
)");
  ASSERT_EQ(r.status, 201) << r.body;
  // Gone are uid, resourceVersion, generation, selfLink and the whole status. A create that
  // carries a resourceVersion is refused by Kubernetes, so a copied object could not be sent as it
  // is. creationTimestamp and managedFields are passed on, which this comparison fixes too.
  EXPECT_EQ(cluster->Last(), Json(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"name":"web","namespace":"shop","creationTimestamp":"2026-01-01T00:00:00Z",
                  "managedFields":[{"manager":"kubectl"}]},"spec":{"replicas":2}})"));

  // A cluster-scoped core object, a kind outside the table, a CRD's kind.
  ASSERT_EQ(Call("POST", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n---\n"
                         "apiVersion: gateway.networking.k8s.io/v1\nkind: Gateway\nmetadata:\n  name: gw\n"
                         "  namespace: shop\n---\napiVersion: example.com/v1\nkind: WidgetPolicy\nmetadata:\n"
                         "  name: w\n")
                .status,
            201);
  // The first entry is from the Deployment posted above, as the calls add up over the test.
  // "WidgetPolicy" becomes "widgetpolicies", with y turned into ies, and "Gateway" keeps its y and
  // takes an s. WidgetPolicy "w" names no namespace and is sent with an empty one, not with
  // "default".
  EXPECT_THAT(cluster->Calls(), ElementsAre("create c apps/v1/deployments shop/web", "create c /v1/namespaces /shop",
                                            "create c gateway.networking.k8s.io/v1/gateways shop/gw",
                                            "create c example.com/v1/widgetpolicies /w"));
  // One topic for each created object, made of cluster, group, version, plural and namespace. The
  // core group and a missing namespace leave empty fields, so a subscriber can rely on the number
  // of colons.
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:c:apps:v1:deployments:shop", "items:c::v1:namespaces:",
                                           "items:c:gateway.networking.k8s.io:v1:gateways:shop",
                                           "items:c:example.com:v1:widgetpolicies:"));
}

TEST_F(YamlRoutes, UpdateSendsTheObjectUnchangedAndClearsAfterSuccess) {
  // The detail key holds the name from discovery and not the plural used for the write. If the
  // route built it from the plural, this entry would survive the update and the detail view would
  // go on showing the old object.
  const std::string detail = "detail:c::v1:disc-Namespace::shop";
  cache->Set(detail, std::string("old"), {});
  std::string body = "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n  resourceVersion: \"12\"\n"
                     "status:\n  phase: Active\n";
  Reply r = Call("PUT", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // Unlike a create, an update keeps resourceVersion and status. The version must go through
  // because the API server compares it with the stored one to detect a concurrent change.
  EXPECT_EQ(r.body, R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop","resourceVersion":"12"},)"
                    R"("status":{"phase":"Active"},"stored":true})");
  EXPECT_THAT(cluster->Calls(), ElementsAre("update c /v1/namespaces /shop"));
  EXPECT_FALSE(cache->Get<std::string>(detail).has_value());
  EXPECT_FALSE(DashboardCached());
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:c::v1:namespaces:"));

  struct Case {
    std::string name;
    std::string body;
    std::string query;
    int status;
    std::string error;
  };
  // Six ways to fail, from the query through decoding to the cluster's own refusal. The two rows
  // without a cluster use a valid body, so the query is the sole reason for their answer. Faults
  // of the request give 400 and a refusal by the cluster gives 500.
  for (const auto& k : std::vector<Case>{
           {"no cluster", body, "", 400, "cluster parameter is required"},
           {"empty cluster", body, "?cluster=", 400, "cluster parameter is required"},
           {"not YAML", "kind: [", "?cluster=c", 400,
            "failed to decode YAML: error converting YAML to JSON: yaml: line 1: end of sequence flow not found"},
           {"no kind", "metadata:\n  name: x\n", "?cluster=c", 400,
            R"(failed to decode YAML: Object 'Kind' is missing in '{"metadata":{"name":"x"}}')"},
           {"no name", "apiVersion: v1\nkind: Namespace\n", "?cluster=c", 400, "resource name is required"},
           {"refused", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: refused\n", "?cluster=c", 500,
            "failed to update resource: admission webhook denied the request"},
       }) {
    SCOPED_TRACE(k.name);
    // The successful update above has deleted this entry, so it is put back for each row;
    // otherwise the check that it survives could not hold.
    cache->Set(detail, std::string("old"), {});
    Reply bad = Call("PUT", k.body, k.query);
    EXPECT_EQ(bad.status, k.status);
    EXPECT_EQ(Json(bad.body).at("error"), k.error.c_str());
    // A failed update leaves both entries in place, as nothing has changed in the cluster. A
    // create differs: there the dashboard entry goes even when nothing was made.
    EXPECT_TRUE(DashboardCached());
    EXPECT_TRUE(cache->Get<std::string>(detail).has_value());
  }
  // Still the one topic from the successful update, so none of the failing rows announced
  // anything.
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:c::v1:namespaces:"));
}

TEST_F(YamlRoutes, AnAliasBombIsRefused) {
  std::string bomb = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: bomb\na: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  char prev = 'a';
  // Each line is a list of nine aliases to the line before. "a" holds 9 strings, "b" 81, and "j",
  // the tenth, stands for 9^10 = 3486784401, from a body of well under a thousand bytes. Expanding
  // it would exhaust memory, so the decoder has to refuse it first.
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    bomb += fmt::format("{}: &{} [*{},*{},*{},*{},*{},*{},*{},*{},*{}]\n", c, c, prev, prev, prev, prev, prev, prev,
                        prev, prev, prev);
  }
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    Reply r = Call(method, bomb);
    EXPECT_EQ(r.status, 400);
    // A substring, because the two methods put different text in front of the decoder's message: a
    // create also gives the document number.
    EXPECT_THAT(std::string(Json(r.body).at("error").as_string()), HasSubstr("yaml: document contains excessive aliasing"));
  }
  EXPECT_THAT(cluster->Calls(), IsEmpty());
}

TEST(YamlPieces, SplitAndSkipRules) {
  // The separator after "b" has nothing behind it and still gives a last, empty piece. The skip
  // rule is what keeps such a piece from becoming an error.
  EXPECT_THAT(SplitYamlDocuments("a\n---\nb\n---\n"), ElementsAre("a", "b", ""));
  EXPECT_THAT(SplitYamlDocuments(""), ElementsAre(""));
  EXPECT_THAT(SplitYamlDocuments("---\na"), ElementsAre("---\na"));  // only newline, hyphens, newline splits
  // The newline that ends the first separator is used up by it and can't begin the second one. The
  // second "---" therefore stays at the head of the next piece, where YAML reads it as the start
  // of a document. With a blank line between them, as in the next case, both split.
  EXPECT_THAT(SplitYamlDocuments("x\n---\n---\ny"), ElementsAre("x", "---\ny"));
  EXPECT_THAT(SplitYamlDocuments("x\n---\n\n---\ny"), ElementsAre("x", "", "y"));
  // Skipped is what has no content: blank text, three hyphens with or without blanks around them,
  // and lines that are all blank or comments, indented ones included.
  for (const char* piece : {"", "  \n", "---", " --- \n", "# c\n\n  # d", "\n#x"}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(SkippedYamlPiece(piece));
  }
  // One line of content is enough to keep a piece, even after a comment. Four hyphens and hyphens
  // followed by a value are content as well and must reach the decoder.
  for (const char* piece : {"a: 1", "# c\nb: 2", "----", "--- a"}) {
    SCOPED_TRACE(piece);
    EXPECT_FALSE(SkippedYamlPiece(piece));
  }
}

// ----- against the fake API server

class YamlAgainstTheFake : public ::testing::Test {
 protected:
  YamlAgainstTheFake() {
    bus->Subscribe(&recorder);
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  // The recorder is a member and the bus holds its address, so it is taken off the bus before
  // either is destroyed.
  ~YamlAgainstTheFake() override { bus->Unsubscribe(&recorder); }
  Reply Call(const std::string& method, const std::string& body) {
    return Serve(engine, method, "/api/v1/cluster/resources?cluster=fake", body);
  }
  // Runs kubectl with the kubeconfig and home directory of the fake cluster, so its view of the
  // objects is independent of the code under test and of the user's own configuration.
  Result<std::string> Kubectl(std::vector<std::string> args) {
    return k8s::testutil::Kubectl(c.kubeconfig, c.home.path(), std::move(args));
  }

  k8s::testutil::FakeCluster c;
  std::shared_ptr<cache::Cache> cache = std::make_shared<cache::Cache>(std::chrono::minutes(5), cache::Duration{});
  std::shared_ptr<cache::InvalidationBus> bus = std::make_shared<cache::InvalidationBus>();
  Recorder recorder;
  std::shared_ptr<Handler> handler = Handler::FromParts({.k8s = c.access, .cache = cache, .invalidation_bus = bus});
  http::Engine engine;
};

TEST_F(YamlAgainstTheFake, CreatesWhatKubectlThenSees) {
  // The Namespace comes first because the later documents go into it. The fourth document repeats
  // the second, which makes the API server itself produce the conflict in the middle of an
  // otherwise good request.
  Reply r = Call("POST", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n---\n" + ConfigMap("settings", "shop") +
                             "---\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  namespace: shop\n"
                             "spec:\n  replicas: 2\n  selector:\n    matchLabels:\n      app: web\n  template:\n"
                             "    metadata:\n      labels:\n        app: web\n    spec:\n      containers:\n"
                             "      - name: web\n        image: nginx\n---\n" +
                             ConfigMap("settings", "shop"));
  ASSERT_EQ(r.status, 206) << r.body;
  json::value reply = Json(r.body);
  EXPECT_EQ(reply.at("created").as_array().size(), 3u);
  ASSERT_EQ(reply.at("errors").as_array().size(), 1u);
  // The number is the place in the body, and the kind and name follow because the piece could be
  // decoded. Two substrings are matched instead of the whole, as the text between them is the
  // server's.
  EXPECT_THAT(std::string(reply.at("errors").at(0).as_string()),
              HasSubstr("document 4 (ConfigMap/settings): failed to create resource: "));
  EXPECT_THAT(std::string(reply.at("errors").at(0).as_string()), HasSubstr("already exists"));
  // Index 2 is the Deployment: created objects keep the order of the body.
  EXPECT_EQ(reply.at("created").at(2).at("metadata").at("namespace"), "shop");

  auto got = Kubectl({"get", "-n", "shop", "configmap/settings", "deployment/web", "-o", "name"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "configmap/settings\ndeployment.apps/web\n");
  // Three topics for three created objects. The conflicting fourth document adds none, so
  // configmaps of "shop" appears once.
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:fake::v1:namespaces:", "items:fake::v1:configmaps:shop",
                                           "items:fake:apps:v1:deployments:shop"));
}

TEST_F(YamlAgainstTheFake, UpdateFallsBackToCreateAndKeepsTheVersionCheck) {
  // The key is computed by the function the tested code shares with the detail route, then pinned
  // to its literal text. Discovery turns the kind "ConfigMap" into "configmaps" here; the two must
  // agree or the update would clear a key that no reader uses.
  const std::string detail = DetailCacheKey(*c.access, "fake", "", "v1", "ConfigMap", "default", "late");
  EXPECT_EQ(detail, "detail:fake::v1:configmaps:default:late");
  cache->Set(detail, std::string("old"), {});
  // There is no ConfigMap "late" yet, so the update finds nothing and a create follows. The status
  // is 200 and not 201, since the reply is that of an update either way.
  Reply created = Call("PUT", ConfigMap("late"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Json(created.body).at("data").at("k"), "v");
  EXPECT_FALSE(cache->Get<std::string>(detail).has_value());

  // The version is read through kubectl and put into the next body, so that the first update with
  // it is current and is accepted.
  auto now = Kubectl({"get", "configmap", "late", "-o", "jsonpath={.metadata.resourceVersion}"});
  ASSERT_TRUE(now) << now.error().message();
  std::string changed = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: late\n  namespace: default\n"
                        "  resourceVersion: \"" + *now + "\"\ndata:\n  k: changed\n";
  // This write moves the object to a new resourceVersion, which makes the body in "changed" out of
  // date for the request after it.
  ASSERT_EQ(Call("PUT", changed).status, 200);
  EXPECT_EQ(*Kubectl({"get", "configmap", "late", "-o", "jsonpath={.data.k}"}), "changed");

  Reply stale = Call("PUT", changed);  // the same resourceVersion again
  EXPECT_EQ(stale.status, 500);
  // The phrase stands twice because the route puts it in front of an error that already begins
  // with it. It also shows that a conflict stays an update failure and does not lead to a create,
  // as a missing object does.
  EXPECT_THAT(std::string(Json(stale.body).at("error").as_string()),
              HasSubstr("failed to update resource: failed to update resource: "));
  EXPECT_THAT(std::string(Json(stale.body).at("error").as_string()), HasSubstr("modified"));
}

// The scalars of one file, read by us and by kubectl.
constexpr std::string_view kScalars = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: scalars
  namespace: default
  labels:
    quoted: "yes"
extra:
  bools: [yes, no, on, off, y, n, Y, N, True, FALSE, Yes, NO, On, OFF, true, false]
  notBools: [yES, oN, "on", 'off', tRUE]
  nulls: [~, null, Null, NULL, ""]
  ints: [0, -0, +12, 0777, 0o17, 0x1F, 0b101, 1_000, 0x_1F, 1_0_0, -0b11, 012345678, 9223372036854775807]
  floats: [.5, -.5, 1e3, 1.5e-3, 6.02e+23, 1_000.5, 3., 0.1, 190:20:30.15, 1.0]
  sexagesimal: [190:20:30, 1:30]
  strings: [2001-12-14, 2001-12-14t21:59:43.10-05:00, 1.2.3, 0x, 0b2, 08, 0o8, "123", '0777', v1, "null", 1e, =]
  "on": quoted key
  on: plain key
  1: integer key
  3.5: float key
  "y": quoted y
  anchors:
    base: &base {a: 1, b: two}
    merged:
      <<: *base
      b: three
    copy: *base
  text: |
    line one
    line two
  folded: >
    folded
    text
)";

// No expected values are written down: kubectl's reading of the same file is the expectation. It
// covers YAML 1.1 forms such as yes and no as booleans, 0777 as octal and 1:30 in base 60, which a
// YAML 1.2 reader would take differently.
TEST_F(YamlAgainstTheFake, ScalarsReadAsKubectlReadsThem) {
  std::string path = c.home.path() + "/scalars.yaml";
  k8s::testutil::WriteFile(path, kScalars);
  // With --dry-run=client the object is printed and not created. --validate=false is needed
  // because "extra" is no field of a ConfigMap and validation would reject the file.
  auto theirs = Kubectl({"create", "--dry-run=client", "--validate=false", "-o", "json", "-f", path});
  ASSERT_TRUE(theirs) << theirs.error().message();
  auto ours = DecodeYamlObject(kScalars);
  ASSERT_TRUE(ours) << ours.error().message();
  // Compared as JSON texts read back, so 1000 and 1000.0 are one number.
  json::value expected = Json(*theirs), got = Json(EncodeJson(ours->object));
  // The two trees are printed in full on a mismatch, since one scalar read differently is hard to
  // find in a nested comparison otherwise.
  EXPECT_EQ(got.at("extra"), expected.at("extra")) << "ours:   " << json::serialize(got.at("extra"))
                                                   << "\nkubectl: " << json::serialize(expected.at("extra"));
  // Checks the label whose value is a quoted "yes": it must stay a string where the bare word
  // would become true.
  EXPECT_EQ(got.at("metadata"), expected.at("metadata"));
  // Kind, name and namespace are also handed out beside the object. The routes need them for the
  // write and its error texts, so they must agree with the file.
  EXPECT_EQ(ours->kind, "ConfigMap");
  EXPECT_EQ(ours->name, "scalars");
  EXPECT_EQ(ours->ns, "default");
}

}  // namespace
}  // namespace halcyra::api
