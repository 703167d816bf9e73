// The Helm service and its read routes over Helm-shaped Secrets on the fake
// API server: the list rules (newest revision, deployed or failed, by name;
// by namespace then name across namespaces), only the newest record decoded
// unless its label lies, the user's labels; detail, values (with and without
// the chart's defaults), manifest and history; the failure texts; names that
// would reach a label selector refused before any call; the streamed
// listing's progress and batches; and the route cases (cluster missing,
// allNamespaces spelled otherwise, history limits, a missing release); the
// change routes (rollback body and uninstall flag, Helm's texts, the records
// left).
#include "helm/service.h"

#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/api_fixtures.h"
#include "helm/handler.h"
#include "helm_fixtures.h"
#include "http/engine.h"
#include "k8s/cluster_client_util.h"

namespace halcyra::helm {
namespace {

namespace json = boost::json;
using testing::Revision;

// Each test gets its own instance, so the records one test stores are gone in the next. Tests
// write Secrets straight into the fake server's store, then read them back through the service,
// which reaches that server through the cluster's access object.
class HelmServiceTest : public ::testing::Test {
 protected:
  // The constructor seeds the namespaces through Put because gtest's ASSERT macros return from the
  // function they stand in, which a constructor does not allow. No release is stored in "empty",
  // so it can stand for a namespace that exists but has nothing to list.
  HelmServiceTest() : service(std::make_shared<Service>(c.access)) {
    for (const char* ns : {"default", "apps", "empty"}) Put(testing::Namespace(ns));
  }
  // A failed ASSERT here marks the test as failed but returns from Put alone, so the calling test
  // runs on with the object absent.
  void Put(json::object obj) { ASSERT_TRUE(c.server.store().Put(std::move(obj))); }
  void Store(const Revision& r) { Put(testing::Secret(r)); }
  // Stores revisions 1..statuses.size() of one release.
  void StoreHistory(Revision r, const std::vector<std::string>& statuses) {
    // The position in the list gives the revision: {"superseded", "deployed"} stores revision 1 as
    // superseded and revision 2 as deployed. The last status is therefore the state of the newest
    // record. Since r is a copy, the caller's Revision keeps its own version and status.
    for (size_t i = 0; i < statuses.size(); ++i) {
      r.version = static_cast<int64_t>(i + 1);
      r.status = statuses[i];
      Store(r);
    }
  }
  // Folds a listing into texts such as "default/zeta@2", so that one comparison checks the order,
  // the identity and the chosen revision of the releases together.
  static std::vector<std::string> Keys(const std::vector<Release>& releases) {
    std::vector<std::string> out;
    for (const auto& r : releases) out.push_back(r.namespace_ + "/" + r.name + "@" + std::to_string(r.revision));
    return out;
  }

  // Must stay declared before service: members are built in this order and destroyed in reverse,
  // and the constructor passes c.access to the Service.
  k8s::testutil::FakeCluster c;
  std::shared_ptr<Service> service;
};

TEST_F(HelmServiceTest, ListRulesAcrossStatesAndNamespaces) {
  // zeta is stored first but expected last, so the order of the result has to come from sorting
  // and not from the order of storing.
  StoreHistory({.name = "zeta"}, {"superseded", "deployed"});
  StoreHistory({.name = "broke"}, {"superseded", "failed"});
  // The newest record decides alone. Revision 1 is deployed, yet the release stays out of the
  // listing because revision 2 is pending-upgrade; the listing does not fall back to an older
  // deployed record.
  StoreHistory({.name = "pending"}, {"deployed", "pending-upgrade"});
  StoreHistory({.name = "gone"}, {"superseded", "uninstalled"});
  StoreHistory({.name = "alpha", .extra_labels = {{"team", "blue"}}}, {"deployed"});
  // The same name in a second namespace is a separate release. It must be absent from the listing
  // of "default" and come first when the listing spans namespaces.
  StoreHistory({.name = "alpha", .ns = "apps"}, {"deployed"});
  Put(json::object{{"apiVersion", "v1"}, {"kind", "Secret"},  // not Helm's: ignored
                   {"metadata", json::object{{"name", "plain"}, {"namespace", "default"}}}});

  auto one = service->ListReleases(Context::Background(), "fake", "default", false);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(Keys(*one), (std::vector<std::string>{"default/alpha@1", "default/broke@2", "default/zeta@2"}));
  // Index 1 is broke, whose revision 1 was superseded. A failed newest revision is listed with its
  // own status, so users can see it.
  EXPECT_EQ((*one)[1].status, "failed");
  // The whole map is compared, so this also proves that the labels Helm itself puts on the Secret,
  // such as version, are filtered out.
  EXPECT_EQ((*one)[0].labels, (std::map<std::string, std::string>{{"team", "blue"}}));
  EXPECT_EQ((*one)[2].chart, "web");
  // The time keeps the offset and the fraction written in the record: it is not converted to UTC
  // and the half second is not dropped.
  EXPECT_EQ((*one)[2].updated.FormatRFC3339Nano(), "2026-01-02T03:02:05.5+01:00");

  // With the last argument true the namespace is not used as a filter; "ignored" does not even
  // exist on the server. Namespace sorts before name, so apps/alpha precedes default/alpha.
  auto all = service->ListReleases(Context::Background(), "fake", "ignored", true);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(Keys(*all),
            (std::vector<std::string>{"apps/alpha@1", "default/alpha@1", "default/broke@2", "default/zeta@2"}));

  // A namespace without releases is a success with an empty list, not an error.
  auto none = service->ListReleases(Context::Background(), "fake", "empty", false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(HelmServiceTest, ANewestLabelThatLiesIsCheckedAgainstTheRecords) {
  // Revision 3's Secret claims version 9 but holds a record of revision 3
  // in state pending; revision 2 (deployed) is the real newest stored below
  // it only by label order. The records decide: 3 is newest, so nothing is
  // listed; and a record that cannot be decoded is passed over.
  StoreHistory({.name = "liar"}, {"superseded", "deployed"});
  // label_version changes the label and leaves the record at 3. Sorting by label puts this Secret
  // on top, and its pending-install state then keeps the whole release out of the list.
  Store({.name = "liar", .version = 3, .status = "pending-install", .label_version = "9"});
  auto list = service->ListReleases(Context::Background(), "fake", "default", false);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());

  // Added after the list check, so that check sees three Secrets and the history check four. The
  // label is raised to 10 to make the undecodable Secret the first candidate, ahead of the one
  // labelled 9.
  json::object broken = testing::Secret({.name = "liar", .version = 4});
  broken["data"].as_object()["release"] = "bm90IGd6aXA=";
  broken["metadata"].as_object()["labels"].as_object()["version"] = "10";
  Put(std::move(broken));
  // A limit of 0 asks for the full history. Three entries remain of four Secrets, and the first is
  // numbered 3, which is the record's revision and not the 9 on its label.
  auto history = service->GetReleaseHistory(Context::Background(), "fake", "default", "liar", 0);
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].revision, 3);
}

TEST_F(HelmServiceTest, ReadsOfOneRelease) {
  // The user's values override replicas and set image.tag to null, while the chart's defaults
  // supply both plus image.repo. The two sets overlap so that the merge below has something to
  // override, remove and keep.
  Revision r{.name = "web",
             .ns = "apps",
             .config = json::parse(R"({"replicas":3,"image":{"tag":null}})"),
             .chart_values = json::parse(R"({"replicas":1,"image":{"repo":"nginx","tag":"1.0"}})").as_object(),
             .manifest = "---\nkind: Service\nmetadata:\n  name: web\n  namespace: apps\n"};
  StoreHistory(r, {"superseded", "superseded", "deployed"});
  auto ctx = Context::Background();

  auto detail = service->GetRelease(ctx, "fake", "apps", "web");
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->release.revision, 3);
  EXPECT_EQ(detail->release.notes, "hello from web");
  ASSERT_TRUE(detail->chart_metadata);
  EXPECT_EQ(detail->chart_metadata->description, "a chart");
  // The resources are derived from the manifest text: its one document yields kind Service, name
  // web and namespace apps.
  EXPECT_EQ(detail->resources, (std::vector<ManagedResource>{{"Service", "web", "apps"}}));

  // With false the user's values come back as stored, including the null. The check has two parts
  // because the call can succeed and still hold no values: first the result, then its content.
  auto user = service->GetReleaseValues(ctx, "fake", "apps", "web", false);
  ASSERT_TRUE(user && *user);
  EXPECT_EQ(json::value(**user), json::parse(R"({"replicas":3,"image":{"tag":null}})"));
  // With true the chart's defaults are merged underneath. replicas stays 3 over the chart's 1,
  // repo comes from the chart, and the user's null removes tag altogether instead of leaving null
  // or "1.0".
  auto all = service->GetReleaseValues(ctx, "fake", "apps", "web", true);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(json::value(**all), json::parse(R"({"replicas":3,"image":{"repo":"nginx"}})"));

  auto manifest = service->GetReleaseManifest(ctx, "fake", "apps", "web");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, r.manifest);

  // A limit of 1 does not shorten what the service returns here: the three revisions come back,
  // newest first. The cut to the limit is visible in the reply of the history route.
  auto history = service->GetReleaseHistory(ctx, "fake", "apps", "web", 1);
  ASSERT_TRUE(history);
  std::vector<int64_t> revisions;
  for (const auto& e : *history) revisions.push_back(e.revision);
  EXPECT_EQ(revisions, (std::vector<int64_t>{3, 2, 1}));
  // History joins the chart's name and version into one text, whereas the listing's chart field
  // holds the plain name.
  EXPECT_EQ((*history)[0].chart, "web-1.0.0");

  // A release installed without values gives success with nothing inside, which the values route
  // renders as null. It is not the same as a missing release, which is an error.
  Store({.name = "bare", .ns = "apps"});
  auto absent = service->GetReleaseValues(ctx, "fake", "apps", "bare", false);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(HelmServiceTest, FailureTexts) {
  auto ctx = Context::Background();
  // Detail and basic reads name the release and the namespace in their text, while manifest and
  // values wrap Helm's own "release: not found" behind a prefix for the operation.
  auto detail = service->GetRelease(ctx, "fake", "apps", "nope");
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().message(), "release nope not found in namespace apps");
  auto basic = service->GetReleaseBasic(ctx, "fake", "apps", "nope");
  ASSERT_FALSE(basic);
  EXPECT_EQ(basic.error().message(), "release nope not found in namespace apps");
  auto manifest = service->GetReleaseManifest(ctx, "fake", "apps", "nope");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "failed to get release: release: not found");
  auto values = service->GetReleaseValues(ctx, "fake", "apps", "nope", true);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "failed to get values: release: not found");
  // History differs from the other reads: an unknown release is an empty success, so callers
  // cannot tell it from a release with no records.
  auto history = service->GetReleaseHistory(ctx, "fake", "apps", "nope", 0);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());

  auto unknown = service->ListReleases(ctx, "nosuch", "default", false);
  ASSERT_FALSE(unknown);
  // rfind with start 0 equals 0 only when the text begins with the prefix. What follows the prefix
  // is left open.
  EXPECT_EQ(unknown.error().message().rfind("failed to get k8s config for cluster nosuch: ", 0), 0u)
      << unknown.error().message();
  // An unknown cluster is reported by the call itself, before any stream is handed out, so a
  // caller need not look for this failure in the queues.
  auto stream = service->StreamReleases(ctx, "nosuch");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message().rfind("failed to get k8s client: ", 0), 0u);
}

TEST_F(HelmServiceTest, NamesThatWouldReachASelectorAreRefusedBeforeAnyCall) {
  // An unknown cluster would fail on its first call: these fail before it.
  auto ctx = Context::Background();
  // The comma would add a second term to a label selector, upper case is not allowed in a release
  // name, 54 characters is one over Helm's limit of 53, and the slashes would alter a request
  // path.
  struct Case {
    std::string ns, name, want;
  } cases[] = {
      {"apps", "web,owner=x", "release name is invalid: web,owner=x"},
      {"apps", "Web", "release name is invalid: Web"},
      {"apps", std::string(54, 'a'), "release name is invalid: " + std::string(54, 'a')},
      {"a/../b", "web", "namespace is invalid: a/../b"},
  };
  // The loop variable c hides the fixture's cluster of the same name inside this loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " " + c.name);
    // The three reads share one validation text and differ in the prefix. Seeing that text, and
    // not the unknown cluster's, shows that the check runs before the cluster is looked up.
    auto detail = service->GetRelease(ctx, "nosuch", c.ns, c.name);
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().message(), "failed to get release: " + c.want);
    auto history = service->GetReleaseHistory(ctx, "nosuch", c.ns, c.name, 0);
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error().message(), "failed to get release history: " + c.want);
    auto values = service->GetReleaseValues(ctx, "nosuch", c.ns, c.name, false);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().message(), "failed to get values: " + c.want);
  }
  // The listing takes no release name, but its namespace goes through the same check.
  auto list = service->ListReleases(ctx, "nosuch", "x,y", false);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "failed to list releases: namespace is invalid: x,y");
}

TEST_F(HelmServiceTest, StreamSendsProgressForEveryNamespaceAndOneBatchPerNamespaceWithReleases) {
  // Multiples of 3 from 0 to 27 get a release, which makes ten namespaces with one and twenty
  // without.
  for (int i = 0; i < 30; ++i) {
    std::string ns = "ns" + std::to_string(i);
    Put(testing::Namespace(ns));
    if (i % 3 == 0) Store({.name = "r" + std::to_string(i), .ns = ns});
  }
  // b is stored before a, so the expected a, b order within the batch shows that batches are
  // sorted.
  Store({.name = "b", .ns = "apps"});
  Store({.name = "a", .ns = "apps"});
  auto stream = service->StreamReleases(Context::Background(), "fake");
  ASSERT_TRUE(stream) << stream.error().message();
  // Pop gives an empty result once the queue has ended, which stops the loop. Progress is read to
  // its end before the first batch is taken, so the producer must be able to finish its progress
  // while nobody reads batches.
  std::vector<StreamProgress> progress;
  while (auto p = stream->progress->Pop(Context::Background())) progress.push_back(*p);
  std::vector<std::vector<Release>> batches;
  while (auto b = stream->batches->Pop(Context::Background())) batches.push_back(std::move(*b));

  // The fake's own namespaces, "default", "apps", "empty" and the 30.
  ASSERT_FALSE(progress.empty());
  // The total is taken from the first event and checked with a lower bound, because the fake
  // server may hold namespaces of its own beyond the 33 made here.
  int64_t n = progress[0].total;
  EXPECT_GE(n, 33);
  // With 33 namespaces this means 34 events, from {33, 0} to {33, 33}. The loop below also demands
  // that the count rises by one at a time, with no gap or repeat.
  ASSERT_EQ(progress.size(), size_t(n + 1));  // {n, 0} first
  for (size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], (StreamProgress{n, int64_t(i)}));
  // Ten numbered namespaces plus apps. A namespace without releases moves the progress forward but
  // sends no batch.
  ASSERT_EQ(batches.size(), 11u);
  std::set<std::string> names;
  for (const auto& b : batches) {
    for (const auto& r : b) names.insert(r.namespace_ + "/" + r.name);
    // No order between batches is expected, so the one for apps is found by its content. Reading
    // b[0] relies on batches not being empty.
    if (b[0].namespace_ == "apps") {
      EXPECT_EQ(Keys(b), (std::vector<std::string>{"apps/a@1", "apps/b@1"}));
    }
  }
  // Ten releases from the numbered namespaces and two from apps, each under a distinct key.
  EXPECT_EQ(names.size(), 12u);
}

TEST_F(HelmServiceTest, ReadRoutes) {
  http::Engine engine;
  Handler handler(service);
  handler.RegisterRoutes(engine.Group("/api/v1"));
  // Five revisions give the limit cases below values under, at and beyond the count. The release
  // named other lies in "default", so listings can show whether more than one namespace was read.
  StoreHistory({.name = "web", .ns = "apps"}, {"superseded", "superseded", "superseded", "superseded", "deployed"});
  Store({.name = "other"});
  using api::testing::Json;
  using api::testing::Serve;

  // An empty cluster counts as a missing one. An unknown release is a 500 on the detail route but
  // a 200 with no entries on the history route, and a release without values answers with a bare
  // JSON null.
  struct Case {
    std::string target;
    int status;
    std::string body;  // exact, when given
  } cases[] = {
      {"/api/v1/helm/releases", 400, R"({"error":"cluster parameter is required"})"},
      {"/api/v1/helm/releases/apps/web/history?cluster=", 400, R"({"error":"cluster parameter is required"})"},
      {"/api/v1/helm/releases/apps/nope?cluster=fake", 500, R"({"error":"release nope not found in namespace apps"})"},
      {"/api/v1/helm/releases/apps/nope/history?cluster=fake", 200, R"({"entries":[],"hasMore":false})"},
      {"/api/v1/helm/releases/apps/web/values?cluster=fake", 200, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Serve(engine, "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }

  // Returns the namespace of each listed release, in reply order. It uses EXPECT because ASSERT
  // would need a void return type. A reply that is null instead of an array would make as_array
  // throw.
  auto names = [&](const std::string& target) {
    auto reply = Serve(engine, "GET", target);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> out;
    auto list = Json(reply.body);
    for (const auto& r : list.as_array()) out.emplace_back(r.at("namespace").as_string());
    return out;
  };
  // Without a namespace parameter the listing spans all namespaces, the same result as
  // allNamespaces=true gives below.
  EXPECT_EQ(names("/api/v1/helm/releases?cluster=fake"), (std::vector<std::string>{"apps", "default"}));
  // The flag is matched by its exact spelling: "TRUE" does not count as true, so the namespace
  // filter still applies.
  EXPECT_EQ(names("/api/v1/helm/releases?cluster=fake&namespace=apps&allNamespaces=TRUE"),
            (std::vector<std::string>{"apps"}));
  EXPECT_EQ(names("/api/v1/helm/releases?cluster=fake&namespace=apps&allNamespaces=true"),
            (std::vector<std::string>{"apps", "default"}));
  EXPECT_EQ(names("/api/v1/helm/releases?cluster=fake&namespace=empty"), std::vector<std::string>{});

  // Text that is no number, zero and negative values act as no limit. Limit 2 of 5 leaves more to
  // fetch, while 5 of 5 does not. "%2B4" decodes to "+4", which is read as 4 and returns revisions
  // 5 to 2.
  struct Limit {
    std::string limit;
    std::vector<int64_t> revisions;
    bool more;
  } limits[] = {{"abc", {5, 4, 3, 2, 1}, false}, {"0", {5, 4, 3, 2, 1}, false}, {"-5", {5, 4, 3, 2, 1}, false},
                {"2", {5, 4}, true},             {"5", {5, 4, 3, 2, 1}, false}, {"%2B4", {5, 4, 3, 2}, true}};
  for (const auto& l : limits) {
    SCOPED_TRACE("limit " + l.limit);
    auto reply = Serve(engine, "GET", "/api/v1/helm/releases/apps/web/history?cluster=fake&limit=" + l.limit);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = Json(reply.body).as_object();
    std::vector<int64_t> got;
    for (const auto& e : body.at("entries").as_array()) got.push_back(e.at("revision").as_int64());
    EXPECT_EQ(got, l.revisions);
    EXPECT_EQ(body.at("hasMore").as_bool(), l.more);
  }

  auto detail = Serve(engine, "GET", "/api/v1/helm/releases/apps/web?cluster=fake");
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto d = Json(detail.body).as_object();
  EXPECT_EQ(d.at("revision").as_int64(), 5);
  EXPECT_EQ(d.at("chartMetadata").at("name"), "web");
  // The detail reply leaves out values and hooks; values have a route of their own.
  EXPECT_FALSE(d.contains("values"));
  EXPECT_FALSE(d.contains("hooks"));
  auto manifest = Serve(engine, "GET", "/api/v1/helm/releases/apps/web/manifest?cluster=fake");
  // The text is wrapped in an object, and a release without a manifest gives an empty string, not
  // null.
  EXPECT_EQ(manifest.body, R"({"manifest":""})");
}

// The change routes over records without objects: the body and flag rules,
// Helm's texts, and the records a rollback and an uninstall leave.
TEST_F(HelmServiceTest, ChangeRoutes) {
  http::Engine engine;
  Handler handler(service);
  handler.RegisterRoutes(engine.Group("/api/v1"));
  // web is for rollbacks, keep for an uninstall that leaves records, and gone for one that removes
  // them. Separate releases keep the outcomes from affecting one another.
  StoreHistory({.name = "web", .ns = "apps", .extra_labels = {{"team", "a"}}}, {"superseded", "deployed"});
  StoreHistory({.name = "keep", .ns = "apps"}, {"superseded", "deployed"});
  StoreHistory({.name = "gone", .ns = "apps"}, {"deployed"});
  using api::testing::Serve;
  const std::string rollback = "/api/v1/helm/releases/apps/web/rollback?cluster=fake";

  // The cases run in order on one store, so the order matters. The rejected rollbacks come before
  // the one that succeeds, and the second uninstall of keep fails because the first has already
  // marked it. An object without revision is accepted and means the previous revision, but an
  // empty body, an array, a string or a fraction is refused. As keepHistory=1 is not "true", gone
  // loses its records.
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/api/v1/helm/releases/apps/web/rollback", "{}", 400, R"({"error":"cluster parameter is required"})"},
      {"POST", rollback, "", 400, R"({"error":"revision is required"})"},
      {"POST", rollback, R"({"revision":"1"})", 400, R"({"error":"revision is required"})"},
      {"POST", rollback, R"({"revision":1.5})", 400, R"({"error":"revision is required"})"},
      {"POST", rollback, "[1]", 400, R"({"error":"revision is required"})"},
      {"POST", rollback, R"({"revision":9})", 500, R"({"error":"failed to rollback release: release has no 9 version"})"},
      {"POST", rollback, R"({"revision":-1})", 500, R"({"error":"failed to rollback release: invalid release revision"})"},
      {"POST", "/api/v1/helm/releases/apps/nope/rollback?cluster=fake", "{}", 500,
       R"({"error":"failed to rollback release: release: not found"})"},
      {"POST", rollback, R"({"other":true})", 200, R"({"message":"rollback successful"})"},
      {"DELETE", "/api/v1/helm/releases/apps/nope?cluster=fake", "", 500,
       R"({"error":"failed to uninstall release: uninstall: Release not loaded: nope: release: not found"})"},
      {"DELETE", "/api/v1/helm/releases/apps/keep?cluster=fake&keepHistory=true", "", 200,
       R"({"message":"uninstall successful"})"},
      {"DELETE", "/api/v1/helm/releases/apps/keep?cluster=fake&keepHistory=true", "", 500,
       R"({"error":"failed to uninstall release: the release named \"keep\" is already deleted"})"},
      {"DELETE", "/api/v1/helm/releases/apps/gone?cluster=fake&keepHistory=1", "", 200,
       R"({"message":"uninstall successful"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto reply = Serve(engine, c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.reply);
  }

  auto ctx = Context::Background();
  // Renders entries as "revision status description". value_or turns a failed call into an empty
  // list, so the loop does not touch a result that holds an error.
  auto history = [&](const std::string& name) {
    std::vector<std::string> out;
    auto h = service->GetReleaseHistory(ctx, "fake", "apps", name, 0);
    EXPECT_TRUE(h) << h.error().message();
    for (const auto& e : h.value_or(std::vector<HistoryEntry>{})) {
      out.push_back(std::to_string(e.revision) + " " + e.status + " " + e.description);
    }
    return out;
  };
  auto web = history("web");
  // Two stored revisions plus the one the rollback wrote, so the refused requests left no record.
  // From current revision 2, a rollback without a number went to 1 and was saved as 3.
  ASSERT_EQ(web.size(), 3u);
  EXPECT_EQ(web[0], "3 deployed Rollback to 1");
  // Revision 2 went from deployed to superseded when 3 took over. Its description is not part of
  // this check, hence the comparison of the first 13 characters.
  EXPECT_EQ(web[1].substr(0, 13), "2 superseded ");
  auto newest = service->GetReleaseBasic(ctx, "fake", "apps", "web");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->labels, (std::map<std::string, std::string>{{"team", "a"}}));  // the target's labels
  auto keep = history("keep");
  // Uninstalling with history kept rewrites the status of revision 2 in place and adds no third
  // record.
  ASSERT_EQ(keep.size(), 2u);
  EXPECT_EQ(keep[0], "2 uninstalled Uninstallation complete");
  EXPECT_EQ(history("gone"), std::vector<std::string>{});
}

}  // namespace
}  // namespace halcyra::helm
