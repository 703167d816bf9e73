// The REST client over a scripted loopback server: list paging, the verbs on
// the wire, the metadata-only and typed façades, Status errors, streaming
// list parsing, the token bucket and discovery with partial failures.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "kube/rest/client.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/rest/discovery.h"
#include "support/mini_http_server.h"

namespace halcyra::kube {
namespace {

namespace json = boost::json;
using halcyra::testing::MiniHttpServer;
using halcyra::testing::MiniRequest;
using halcyra::testing::MiniResponse;
using ::testing::HasSubstr;

// Scripted loopback servers answer the REST client, and the tests compare both what the client
// returns and what the server recorded of the requests. Connect turns a running server into a
// client, which the typed, dynamic, metadata and discovery facades then wrap, so they share one
// path for sending, size limits and error mapping. Several handlers echo the request back as JSON,
// which lets the result of a call show what went over the wire. The token bucket is tested without
// a server, on a fake clock.
struct ClientTest : ::testing::Test {
  std::unique_ptr<CurlEngine> engine = CurlEngine::New();

  std::shared_ptr<Client> Connect(const MiniHttpServer& server, double qps = 0) {
    RestConfig config;
    config.host = server.url();
    config.qps = qps;
    ClientOptions opts;
    // The engine is lent as a raw pointer. The fixture owns it and outlives the locals of a test
    // body, so clients made there never outlast it.
    opts.engine = engine.get();
    auto c = Client::New(config, opts);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
};

// The resource version is written as a string, the form the Kubernetes API gives it, although
// callers pass a number.
json::value Pod(const std::string& ns, const std::string& name, int rv = 1) {
  return json::object{{"apiVersion", "v1"},
                      {"kind", "Pod"},
                      {"metadata", json::object{{"name", name}, {"namespace", ns}, {"resourceVersion", std::to_string(rv)}}},
                      {"spec", json::object{{"nodeName", "node-1"}}}};
}

// Builds the Status object with which an API server explains a failure. The reason matters as much
// as the code: two different errors below share code 409.
std::string StatusBody(int code, const std::string& reason, const std::string& message) {
  return json::serialize(json::object{{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"},
                                      {"message", message}, {"reason", reason}, {"code", code}});
}

TEST_F(ClientTest, ListPagesWithContinueTokens) {
  // Seven pods served in pages of `limit`; the continue token is the offset.
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    // Without a limit the page size of 1000 exceeds the seven pods, so everything fits in one
    // page.
    int limit = req.HasQuery("limit") ? std::stoi(req.Query("limit")) : 1000;
    int offset = req.Query("continue").empty() ? 0 : std::stoi(req.Query("continue"));
    json::array items;
    // With a limit of 3, offset 0 gives pods 0 to 2, offset 3 gives pods 3 to 5, and offset 6
    // gives pod 6 alone.
    for (int i = offset; i < std::min(7, offset + limit); ++i) items.push_back(Pod("default", "pod-" + std::to_string(i)));
    json::object meta{{"resourceVersion", "42"}};
    // At offset 0 the token is 3 and 7 - 0 - 3 = 4 pods remain; at offset 3 the token is 6 and 1
    // remains. At offset 6 the sum is 9, so both fields are left out and the client sees the end.
    if (offset + limit < 7) {
      meta["continue"] = std::to_string(offset + limit);
      meta["remainingItemCount"] = 7 - offset - limit;
    }
    r.Reply(200, json::serialize(json::object{{"kind", "PodList"}, {"apiVersion", "v1"}, {"metadata", meta}, {"items", items}}));
  });
  auto pods = TypedClient(Connect(server)).Pods("default");
  ListOptions opts;
  opts.limit = 3;
  opts.label_selector = "app=web,tier in (a,b)";
  opts.field_selector = "status.phase!=Failed";
  std::vector<std::string> names;
  std::vector<std::optional<int64_t>> remaining;
  // Only the continue token changes between rounds; the limit and both selectors are sent again
  // with every page.
  for (;;) {
    auto page = pods.List(Context::Background(), opts);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->resource_version, "42");
    remaining.push_back(page->remaining_item_count);
    for (const auto& item : page->items()) names.emplace_back(item.at("metadata").at("name").as_string());
    // An empty token is the sole sign of the last page. The remaining count is recorded before
    // this check so that its absence on that page is tested too.
    if (page->continue_token.empty()) break;
    opts.continue_token = page->continue_token;
  }
  EXPECT_THAT(names, ::testing::ElementsAre("pod-0", "pod-1", "pod-2", "pod-3", "pod-4", "pod-5", "pod-6"));
  EXPECT_THAT(remaining, ::testing::ElementsAre(std::optional<int64_t>(4), std::optional<int64_t>(1), std::nullopt));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/v1/namespaces/default/pods");
  // The parameters are sorted by name and form-encoded, with a space as a plus sign. The first
  // request carries no continue parameter at all, rather than an empty one.
  EXPECT_EQ(reqs[0].query, "fieldSelector=status.phase%21%3DFailed&labelSelector=app%3Dweb%2Ctier+in+%28a%2Cb%29&limit=3");
  EXPECT_EQ(reqs[1].Query("continue"), "3");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
}

TEST_F(ClientTest, ListSendsResourceVersionOptions) {
  MiniHttpServer server([](const MiniRequest&, MiniResponse& r) { r.Reply(200, R"({"kind":"List","metadata":{},"items":[]})"); });
  ListOptions opts;
  opts.resource_version = "0";
  opts.resource_version_match = "NotOlderThan";
  opts.timeout_seconds = 30;
  // No namespace is chosen here, so the path has no namespaces segment. The group apps puts it
  // under /apis, whereas the core group lives under /api.
  auto list = DynamicClient(Connect(server)).Resource({"apps", "v1", "deployments"}).List(Context::Background(), opts);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->items().empty());
  // A count the server did not send stays unset, which callers can tell apart from a count of 0.
  EXPECT_FALSE(list->remaining_item_count);
  EXPECT_EQ(server.requests()[0].target,
            "/apis/apps/v1/deployments?resourceVersion=0&resourceVersionMatch=NotOlderThan&timeoutSeconds=30");
}

TEST_F(ClientTest, VerbsGoOnTheWireWithTheWholeObject) {
  // The answer describes the request, so the value returned by each verb can be checked against
  // what was sent.
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    json::object echo{{"method", req.method}, {"target", req.target}, {"contentType", req.Header("Content-Type")},
                      {"accept", req.Header("Accept")}};
    // GET sends no body, and parsing an empty string as JSON would throw.
    if (!req.body.empty()) echo["body"] = json::parse(req.body);
    // Create is answered with 201 so that the test also covers a success code other than 200.
    r.Reply(req.method == "POST" ? 201 : 200, json::serialize(echo));
  });
  auto deployments = TypedClient(Connect(server)).Deployments("prod");
  // The object holds fields that no typed model would know. Comparing whole bodies below shows
  // that the typed facade passes JSON through instead of rebuilding it from known fields.
  json::value obj = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"name":"web","namespace":"prod","x-unknown":{"kept":true}},
      "spec":{"replicas":3,"futureField":[1,2,3]}})");
  auto ctx = Context::Background();

  auto created = deployments.Create(ctx, obj);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->at("method"), "POST");
  EXPECT_EQ(created->at("target"), "/apis/apps/v1/namespaces/prod/deployments");
  EXPECT_EQ(created->at("body"), obj);
  EXPECT_EQ(created->at("contentType"), "application/json");

  auto updated = deployments.Update(ctx, obj);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->at("method"), "PUT");
  // Update takes no name argument; the last path segment comes from metadata.name in the object.
  EXPECT_EQ(updated->at("target"), "/apis/apps/v1/namespaces/prod/deployments/web");
  EXPECT_EQ(updated->at("body"), obj);  // unknown fields travel back unchanged

  // The third argument names a subresource, which is appended after the object's name while the
  // body stays the whole object.
  auto scaled = deployments.Update(ctx, obj, "scale");
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->at("target"), "/apis/apps/v1/namespaces/prod/deployments/web/scale");

  auto got = deployments.Get(ctx, "web");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("method"), "GET");
  EXPECT_EQ(got->at("target"), "/apis/apps/v1/namespaces/prod/deployments/web");

  // A grace period of 0 is a real request for immediate deletion, so it must reach the body. The
  // call without options further down shows that an unset value is left out instead.
  auto deleted = deployments.Delete(ctx, "web", DeleteOptions{.grace_period_seconds = 0, .propagation_policy = "Foreground"});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->at("method"), "DELETE");
  EXPECT_EQ(deleted->at("body"), json::parse(R"({"kind":"DeleteOptions","apiVersion":"v1","gracePeriodSeconds":0,"propagationPolicy":"Foreground"})"));

  auto plain_delete = deployments.Delete(ctx, "web");
  ASSERT_TRUE(plain_delete);
  EXPECT_EQ(plain_delete->at("body"), json::parse(R"({"kind":"DeleteOptions","apiVersion":"v1"})"));

  // Without a name in the metadata there is no path to send the object to, so the update fails.
  EXPECT_FALSE(deployments.Update(ctx, json::parse(R"({"metadata":{}})")));
}

TEST_F(ClientTest, PatchTypesCarryTheirContentTypes) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    // The body is echoed as a plain string and not parsed, so the comparison below is byte for
    // byte.
    r.Reply(200, json::serialize(json::object{{"ct", req.Header("Content-Type")}, {"q", req.query}, {"body", req.body}}));
  });
  auto cms = TypedClient(Connect(server)).ConfigMaps("default");
  // The patch type decides the content type alone, while the options go into the query. Default
  // options therefore leave the query empty, and only the apply case has parameters.
  struct Case {
    PatchType type;
    PatchOptions opts;
    std::string content_type, query;
  } cases[] = {
      {PatchType::kMerge, {}, "application/merge-patch+json", ""},
      {PatchType::kJson, {}, "application/json-patch+json", ""},
      {PatchType::kStrategicMerge, {}, "application/strategic-merge-patch+json", ""},
      {PatchType::kApply, {.field_manager = "halcyra", .force = true}, "application/apply-patch+yaml",
       "fieldManager=halcyra&force=true"},
  };
  for (const auto& c : cases) {
    // One text serves all four types because the client forwards the patch without reading it; for
    // apply it is also valid, since JSON of this kind is YAML too.
    auto res = cms.Patch(Context::Background(), "cfg", c.type, R"({"data":{"a":"1"}})", c.opts);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->at("ct").as_string(), c.content_type);
    EXPECT_EQ(res->at("q").as_string(), c.query);
    EXPECT_EQ(res->at("body"), R"({"data":{"a":"1"}})");
  }
  EXPECT_FALSE(cms.Patch(Context::Background(), "cfg", PatchType::kApply, "{}"));  // apply needs a field manager
}

TEST_F(ClientTest, PathsOfTheTypedFacadeAndInvalidNames) {
  // The answer is a JSON string holding the request path, without the query.
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) { r.Reply(200, json::serialize(json::value(req.path))); });
  TypedClient typed(Connect(server));
  auto ctx = Context::Background();
  // A failed call yields its error message in place of a path, so a mismatch prints the cause and
  // nothing dereferences an empty result.
  auto path_of = [](Result<json::value> v) { return v ? std::string(v->as_string()) : v.error().message(); };
  // Nodes and namespaces are cluster-scoped, so their accessors take no namespace and the path
  // goes straight from the version to the resource.
  EXPECT_EQ(path_of(typed.Nodes().Get(ctx, "n1")), "/api/v1/nodes/n1");
  EXPECT_EQ(path_of(typed.Namespaces().Get(ctx, "kube-system")), "/api/v1/namespaces/kube-system");
  EXPECT_EQ(path_of(typed.Pods("ns").Get(ctx, "p", "status")), "/api/v1/namespaces/ns/pods/p/status");
  EXPECT_EQ(path_of(typed.CronJobs("ns").Get(ctx, "c")), "/apis/batch/v1/namespaces/ns/cronjobs/c");
  // Remembers the number of requests so far; an unchanged number at the end proves that the names
  // were refused in the client before anything was sent.
  size_t before = server.requests().size();
  // A slash in a name would add a path segment, making this a request for subresource b of pod a.
  auto bad = typed.Pods("ns").Get(ctx, "a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid resource name \"a/b\": [may not contain '/']");
  // The namespace is checked as well as the name: as a path segment, two dots would climb to the
  // parent.
  EXPECT_FALSE(typed.Pods("..").Get(ctx, "p"));
  EXPECT_EQ(server.requests().size(), before);  // nothing was sent
}

TEST_F(ClientTest, MetadataFacadeAsksForPartialObjectMetadata) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    // A path ending in the resource is a listing and one ending in a name is a single object; the
    // two need different kinds in the answer.
    if (req.path.ends_with("/pods")) {
      r.Reply(200, R"({"kind":"PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1","metadata":{"resourceVersion":"9"},"items":[{"metadata":{"name":"a"}}]})");
    } else {
      r.Reply(200, R"({"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1","metadata":{"name":"a"}})");
    }
  });
  auto pods = MetadataClient(Connect(server)).Resource(resources::kPods).Namespace("default");
  auto list = pods.List(Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->items().size(), 1u);
  ASSERT_TRUE(pods.Get(Context::Background(), "a"));
  // The listing by metadata sends List's request.
  ListOptions paged;
  paged.limit = 500;
  paged.continue_token = "c/1";
  // This is the third request and the one after it the fourth. The two are compared with each
  // other below, so they must use the same options and stay in this order.
  ASSERT_TRUE(pods.List(Context::Background(), paged));
  auto metas = pods.ListMetadata(Context::Background(), paged);
  ASSERT_TRUE(metas) << metas.error().message();
  ASSERT_EQ(metas->items.size(), 1u);
  // ListMetadata returns parsed entries with plain fields, unlike List, whose items stay JSON
  // values.
  EXPECT_EQ(metas->items[0].name, "a");
  EXPECT_EQ(metas->resource_version, "9");
  auto reqs = server.requests();
  // The list and the single object ask for different kinds. Plain JSON closes both headers as the
  // fallback for a server that cannot produce the partial form.
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json");
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].target, reqs[2].target);
  EXPECT_EQ(reqs[3].Header("Accept"), reqs[2].Header("Accept"));
}

TEST_F(ClientTest, FailedAnswersBecomeClassifiedErrors) {
  // The path endings exclude one another, so only one reply is made per request. Create posts to
  // the collection and ends in /pods, while Update puts to the object and ends in /web.
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    if (req.path.ends_with("/missing")) r.Reply(404, StatusBody(404, "NotFound", "pods \"missing\" not found"));
    if (req.path.ends_with("/pods")) r.Reply(409, StatusBody(409, "AlreadyExists", "pods \"web\" already exists"));
    if (req.path.ends_with("/web")) r.Reply(409, StatusBody(409, "Conflict", "the object has been modified"));
    if (req.path.ends_with("/plain")) r.Reply(404, "404 page not found", "text/plain");
  });
  auto pods = TypedClient(Connect(server)).Pods("default");
  auto ctx = Context::Background();
  auto missing = pods.Get(ctx, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pods \"missing\" not found");
  // The message comes from the Status body word for word, and the class of the error can still be
  // asked for.
  EXPECT_TRUE(IsNotFound(missing.error()));
  auto exists = pods.Create(ctx, Pod("default", "web"));
  ASSERT_FALSE(exists);
  // This failure and the conflict below both carry code 409; only the reason in the body tells
  // them apart.
  EXPECT_TRUE(IsAlreadyExists(exists.error()));
  auto conflict = pods.Update(ctx, Pod("default", "web"));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  auto plain = pods.Get(ctx, "plain");
  ASSERT_FALSE(plain);
  // The answer is plain text and no Status object, so the client composes a message from the code,
  // the verb, the resource and the name, and does not show the server's text.
  EXPECT_EQ(plain.error().message(), "the server could not find the requested resource (get pods plain)");
}

TEST_F(ClientTest, ParsesALargeListArrivingInOddChunks) {
  json::array items;
  for (int i = 0; i < 3000; ++i) {
    json::value pod = Pod("ns-" + std::to_string(i % 7), "pod-" + std::to_string(i), i);
    // The note ends in a two-byte UTF-8 character, so a chunk boundary may fall inside a character
    // as well as inside a key or number. The notes alone bring the body above 900,000 bytes.
    pod.as_object()["status"] = json::object{{"phase", "Running"}, {"note", std::string(300, 'x') + "\xc3\xa9"}};
    items.push_back(std::move(pod));
  }
  std::string body = json::serialize(json::object{{"kind", "PodList"}, {"metadata", json::object{{"resourceVersion", "77"}}}, {"items", items}});
  MiniHttpServer server([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    // One round of these sizes adds up to 169,640 bytes, so the body needs several rounds. The
    // tiny chunks split tokens, and the large ones carry many items at once.
    size_t sizes[] = {1, 7, 4093, 65536, 3, 100000};
    size_t off = 0;
    for (int i = 0; off < body.size(); ++i) {
      // The last chunk is cut to what is left, so the offset lands exactly on the body's size and
      // the loop ends.
      size_t n = std::min(sizes[i % 6], body.size() - off);
      r.Chunk(std::string_view(body).substr(off, n));
      off += n;
    }
    r.End();
  });
  auto list = TypedClient(Connect(server)).Pods("").List(Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->items().size(), 3000u);
  EXPECT_EQ(list->resource_version, "77");
  // The last item is compared whole: bytes lost or doubled at an earlier boundary would break the
  // parse or show up here.
  EXPECT_EQ(list->items()[2999], items[2999]);
}

TEST_F(ClientTest, ABodyThatBreaksOffIsAnError) {
  MiniHttpServer server([](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    r.Chunk(R"({"kind":"PodList","items":[{"metadata":)");
    // Closing without End leaves the chunked body unterminated in the middle of an item. The
    // client must report that and not return the items read so far.
    r.Close();
  });
  auto list = TypedClient(Connect(server)).Pods("x").List(Context::Background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "unexpected error when reading response body. Please retry. Original error: unexpected EOF");
  // ListMetadata has its own result type, so the same break is checked there too and must give the
  // same message.
  auto metas = TypedClient(Connect(server)).Pods("x").ListMetadata(Context::Background());
  ASSERT_FALSE(metas);
  EXPECT_EQ(metas.error().message(), "unexpected error when reading response body. Please retry. Original error: unexpected EOF");
}

TEST_F(ClientTest, OddListAnswers) {
  // remainingItemCount is taken only as a non-negative integer that fits in
  // 64 bits beside the listed item; items that are no array, and bodies that
  // are no JSON, are errors.
  std::mutex mu;
  std::string answer;
  MiniHttpServer server([&](const MiniRequest&, MiniResponse& r) {
    // The handler runs outside the test's thread, and the test replaces the answer between calls;
    // both sides take the lock.
    std::lock_guard lock(mu);
    r.Reply(200, answer, answer.starts_with("<") ? "text/html" : "application/json");
  });
  auto pods = TypedClient(Connect(server)).Pods("x");
  // Sets the answer for the requests that follow, so it must be called before the listing it is
  // meant for.
  auto serve = [&](std::string body) {
    std::lock_guard lock(mu);
    answer = std::move(body);
  };
  // The value is pasted into the JSON as raw text, so quotes belong to it where a string is meant.
  // One item is listed, so 9223372036854775806 is the largest count accepted: adding that item
  // gives 9223372036854775807, the greatest int64_t.
  struct Count {
    std::string value;
    std::optional<int64_t> want;
  } counts[] = {
      {"5", 5},
      {"0", 0},
      {"9223372036854775806", 9223372036854775806},
      {"9223372036854775807", std::nullopt},  // no room for the listed item
      {"18446744073709551615", std::nullopt},
      {"-5", std::nullopt},
      {"1e300", std::nullopt},
      {"2.5", std::nullopt},
      {"\"7\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.value);
    serve(R"({"metadata":{"continue":"c","remainingItemCount":)" + c.value + R"(},"items":[{"metadata":{}}]})");
    auto list = pods.List(Context::Background());
    // A count that cannot be used is dropped without failing the list; the items beside it are
    // still returned.
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->remaining_item_count, c.want);
    EXPECT_EQ(list->items().size(), 1u);
  }

  // These bodies fail the whole list. The first two are valid JSON with items of the wrong type,
  // so the message names the type found; the other two are not JSON, and the message names the
  // first byte that is not white space.
  struct Broken {
    std::string body;
    std::string want;
  } broken[] = {
      {R"({"kind":"List","items":{"a":1}})", "failed to decode response body: the list's items is an object, not an array"},
      {R"({"kind":"List","items":5})", "failed to decode response body: the list's items is a number, not an array"},
      {"<html><body>Sign in</body></html>",
       "failed to decode response body: invalid character '<' looking for beginning of value"},
      {"  \x01", "failed to decode response body: invalid character '\\x01' looking for beginning of value"},
  };
  for (const Broken& c : broken) {
    SCOPED_TRACE(c.body);
    serve(c.body);
    auto list = pods.List(Context::Background());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), c.want);
    // The listing by metadata fails alike.
    auto metas = pods.ListMetadata(Context::Background());
    ASSERT_FALSE(metas);
    EXPECT_EQ(metas.error().message(), c.want);
  }
  // An empty body has no offending character to name, so it gets a message of its own.
  serve("");
  auto nothing = pods.ListMetadata(Context::Background());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "failed to decode response body: the list is not a JSON object");
  // A null in place of the items counts as an empty list, unlike the object and the number above,
  // which are errors.
  serve(R"({"kind":"List","items":null})");
  auto empty = pods.List(Context::Background());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->items().empty());
}

TEST_F(ClientTest, EachCallHasTheBoundOfItsKind) {
  // An answer of 17 MiB: past the bound of a single object, within that of
  // a list, and read whole by a stream.
  const std::string filler(17 << 20, ' ');
  // The filler is white space between the array and the closing brace, so the body is valid JSON
  // at any length. It has 17,825,792 bytes of filler against the single-object limit of
  // 16,777,216.
  MiniHttpServer server([&](const MiniRequest&, MiniResponse& r) { r.Reply(200, "{\"items\":[]" + filler + "}"); });
  auto client = Connect(server);
  auto pods = TypedClient(client).Pods("x");
  auto one = pods.Get(Context::Background(), "big");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "Get \"" + server.url() +
                                       "/api/v1/namespaces/x/pods/big\": response body larger than the limit of 16 "
                                       "MiB (16777216 bytes)");
  EXPECT_TRUE(pods.List(Context::Background()));
  ListOptions small;
  // A limit set in the options replaces the one for lists, so the body that was just accepted is
  // now refused.
  small.max_bytes = 1 << 20;
  auto bounded = pods.List(Context::Background(), small);
  ASSERT_FALSE(bounded);
  EXPECT_THAT(bounded.error().message(), HasSubstr("response body larger than the limit of 1 MiB (1048576 bytes)"));
  RestRequest raw;
  raw.path = "/logs";
  auto stream = client->Stream(Context::Background(), std::move(raw));
  ASSERT_TRUE(stream);
  auto all = (*stream)->ReadAll(Context::Background());
  ASSERT_TRUE(all) << all.error().message();
  // The whole body is the filler plus the 12 bytes of JSON around it, so a stream cut at the
  // filler's length would fail this check.
  EXPECT_GT(all->size(), size_t{17} << 20);
}

TEST_F(ClientTest, ServiceProxyPaths) {
  // An empty scheme drops its colon as well, an empty path leaves no slash after proxy, and a
  // leading slash in the path is not doubled. The port may be a number or a name.
  struct Case {
    std::string scheme, name, port, path, expect;
  } cases[] = {
      {"", "web", "80", "", "/api/v1/namespaces/default/services/web:80/proxy"},
      {"https", "web", "8443", "metrics", "/api/v1/namespaces/default/services/https:web:8443/proxy/metrics"},
      {"http", "web", "http", "/api/v1/query", "/api/v1/namespaces/default/services/http:web:http/proxy/api/v1/query"},
  };
  for (const auto& c : cases) {
    auto p = ServiceProxyPath("default", c.scheme, c.name, c.port, c.path);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, c.expect);
  }
  // Segments of two dots would lead out of the proxy path to other API resources, so the path is
  // refused and not normalised.
  EXPECT_FALSE(ServiceProxyPath("default", "", "web", "80", "../../secrets"));
  EXPECT_FALSE(ServiceProxyPath("default", "", "a/b", "80", ""));
}

TEST_F(ClientTest, RawRequestsUseTheClustersTransport) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    // Echoes the credentials and the target in a failing answer, so one reply shows the token, the
    // path and the query together with the status.
    r.Reply(503, req.Header("Authorization") + " " + req.target, "text/plain");
  });
  RestConfig config;
  config.host = server.url();
  // Connect sets no token, so this test builds its own configuration.
  config.bearer_token = "tok";
  ClientOptions opts;
  opts.engine = engine.get();
  auto client = Client::New(config, opts);
  ASSERT_TRUE(client);
  auto proxy = ServiceProxyPath("monitoring", "http", "prometheus", "9090", "api/v1/query");
  RestRequest req;
  req.path = *proxy;
  // The query is passed apart from the path, and the client joins the two when it sends the
  // request.
  req.query = {{"query", "up"}};
  auto resp = (*client)->DoRaw(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  // DoRaw hands over whatever the server answered: a 503 is a successful result with that status,
  // whereas the resource verbs turn such an answer into an error.
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "Bearer tok /api/v1/namespaces/monitoring/services/http:prometheus:9090/proxy/api/v1/query?query=up");
}

TEST_F(ClientTest, TheConfigTimeoutBoundsWholeCallsButNotStreams) {
  MiniHttpServer server([](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    r.Chunk("{\"kind\":\"List\",");
    // The pause is six times the timeout and comes after the headers and part of the body, so the
    // list call must be bounded while reading and not just until the answer begins.
    r.Sleep(std::chrono::milliseconds(300));
    r.Chunk("\"items\":[]}");
    r.End();
  });
  RestConfig config;
  config.host = server.url();
  config.timeout = std::chrono::milliseconds(50);
  ClientOptions opts;
  opts.engine = engine.get();
  auto client = *Client::New(config, opts);
  auto list = client->Resource(resources::kPods).List(Context::Background());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(ErrorKind::kDeadlineExceeded)) << list.error().message();
  // Meets the same pause under the same configuration, yet is read to the end.
  RestRequest req;
  req.path = "/api/v1/pods";
  auto stream = client->Stream(Context::Background(), req);
  ASSERT_TRUE(stream);
  auto body = (*stream)->ReadAll(Context::Background());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "{\"kind\":\"List\",\"items\":[]}");
}

TEST(TokenBucketTest, BurstThenRate) {
  FakeClock clock;
  // The bucket refills at 50 tokens a second and holds at most 100. It starts full, so the first
  // hundred reservations need no wait.
  TokenBucket bucket(50, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.Reserve(), Clock::Duration::zero()) << i;
  // A token takes 1/50 s = 20 ms to come back. Reservations queue behind one another, so the next
  // one waits 40 ms although the clock has not moved.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(bucket.Reserve()).count(), 20);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(bucket.Reserve()).count(), 40);
  clock.Advance(std::chrono::seconds(10));  // refills, never beyond the burst
  // Ten seconds would bring 500 tokens. The two reserved in advance are paid off and the rest is
  // capped at 100, so the reservation after these hundred must wait again.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.Reserve(), Clock::Duration::zero()) << i;
  EXPECT_GT(bucket.Reserve(), Clock::Duration::zero());
  // A rate of 0 switches limiting off, whatever the burst: 1000 reservations pass with a burst of
  // 1.
  TokenBucket unlimited(0, 1, clock);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(unlimited.Reserve(), Clock::Duration::zero());
}

TEST(TokenBucketTest, WaitEndsWithTheContext) {
  FakeClock clock;
  TokenBucket bucket(1, 1, clock);
  // Takes the only token, so the next Wait has to sleep for a whole second of fake time.
  ASSERT_TRUE(bucket.Wait(Context::Background()));
  auto ctx = Context::WithCancel(Context::Background());
  // Cancels only once the waiter is asleep on the clock. Cancelling earlier would test a context
  // that had ended before the wait began.
  std::thread canceller([&] {
    (void)clock.BlockUntilSleepers(Context::Background(), 1);
    ctx.Cancel();
  });
  auto st = bucket.Wait(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "client rate limiter Wait returned an error: context canceled");
  // The token given back is there again after one refill period.
  clock.Advance(std::chrono::seconds(1));
  // The cancelled wait leaves the bucket at 0, and one second brings it to 1. Had its reservation
  // been kept, the level would only have risen from -1 to 0 and this call would have to wait.
  EXPECT_EQ(bucket.Reserve(), Clock::Duration::zero());
}

struct DiscoveryServer {
  // Core v1, apps (v1), metrics.k8s.io (v1beta1, failing with 503) and
  // batch (v1 and v1beta1).
  MiniHttpServer server{[](const MiniRequest& req, MiniResponse& r) {
    // The cast to void lets one statement reply and leave the handler, whatever type Reply
    // returns.
    if (req.path == "/version") return (void)r.Reply(200, R"({"major":"1","minor":"32","gitVersion":"v1.32.4"})");
    if (req.path == "/api") return (void)r.Reply(200, R"({"kind":"APIVersions","versions":["v1"]})");
    if (req.path == "/apis") {
      return (void)r.Reply(200, R"({"kind":"APIGroupList","apiVersion":"v1","groups":[
        {"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}],"preferredVersion":{"groupVersion":"apps/v1","version":"v1"}},
        {"name":"metrics.k8s.io","versions":[{"groupVersion":"metrics.k8s.io/v1beta1","version":"v1beta1"}]},
        {"name":"batch","versions":[{"groupVersion":"batch/v1","version":"v1"},{"groupVersion":"batch/v1beta1","version":"v1beta1"}]}]})");
    }
    // Only this group-version fails; the group list above still announces it, so the client finds
    // out when it walks there.
    if (req.path == "/apis/metrics.k8s.io/v1beta1") return (void)r.Reply(503, "service unavailable", "text/plain");
    // The prefix /api/ has five characters and /apis/ six: /api/v1 becomes v1 and /apis/apps/v1
    // becomes apps/v1. A path under /apis/ does not match the first prefix because its fifth
    // character is an s.
    std::string gv = req.path.starts_with("/api/") ? req.path.substr(5) : req.path.substr(6);
    r.Reply(200, json::serialize(json::object{{"kind", "APIResourceList"}, {"groupVersion", gv},
                                              {"resources", json::array{json::object{{"name", "things"}, {"kind", "Thing"}}}}}));
  }};
};

TEST_F(ClientTest, DiscoveryWalksEveryGroupVersionAndKeepsPartialResults) {
  DiscoveryServer fake;
  DiscoveryClient discovery(Connect(fake.server), 2);
  auto ctx = Context::Background();
  auto version = discovery.ServerVersion(ctx);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->at("gitVersion"), "v1.32.4");

  auto result = discovery.ServerGroupsAndResources(ctx);
  // One failing group-version does not fail the call; it is reported beside the results.
  ASSERT_TRUE(result) << result.error().message();
  const auto& groups = result->groups.at("groups").as_array();
  // The three groups listed under /apis come after the core group, which the client adds from /api
  // with an empty name and v1 as its preferred version.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].at("name"), "");
  EXPECT_EQ(groups[0].at("preferredVersion").at("groupVersion"), "v1");
  std::vector<std::string> gvs;
  for (const auto& r : result->resources) gvs.push_back(r.group_version);
  // The results keep the order in which the groups and versions were announced, and the failed one
  // leaves no gap or empty entry.
  EXPECT_THAT(gvs, ::testing::ElementsAre("v1", "apps/v1", "batch/v1", "batch/v1beta1"));
  EXPECT_EQ(result->resources[1].list.at("groupVersion"), "apps/v1");
  ASSERT_EQ(result->failed.size(), 1u);
  auto partial = result->PartialError();
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->message(),
            "unable to retrieve the complete list of server APIs: metrics.k8s.io/v1beta1: the server is currently unable to "
            "handle the request");
  // A result with no failures has no partial error, so callers can test for one directly.
  EXPECT_FALSE(DiscoveryResult{}.PartialError());
}

// /api answers in aggregated form when asked to, /apis only in the legacy
// form (as behind a proxy that drops the Accept parameters): the core group
// comes from the document, apps is walked.
TEST_F(ClientTest, DiscoveryTakesAggregatedDocumentsWhereOfferedAndWalksTheRest) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    // The handler decides by the Accept header, as a server does that knows both forms.
    const bool aggregated = req.Header("Accept").find("as=APIGroupDiscoveryList") != std::string::npos;
    if (req.path == "/api" && aggregated) {
      return (void)r.Reply(200, R"({"kind":"APIGroupDiscoveryList","apiVersion":"apidiscovery.k8s.io/v2","items":[
        {"metadata":{},"versions":[{"version":"v1","freshness":"Current","resources":[
          {"resource":"pods","responseKind":{"group":"","version":"","kind":"Pod"},"scope":"Namespaced",
           "singularResource":"pod","verbs":["get","list"],"shortNames":["po"],"categories":["all"],
           "subresources":[{"subresource":"eviction","responseKind":{"group":"policy","version":"v1","kind":"Eviction"},
                            "verbs":["create"]},
                           {"subresource":"nokind","verbs":["get"]}]},
          {"resource":"orphans","scope":"Cluster","verbs":["get"],
           "subresources":[{"subresource":"status","responseKind":{"group":"","version":"","kind":"Orphan"},"verbs":["get"]}]},
          {"resource":"nodes","responseKind":{"group":"","version":"","kind":"Node"},"scope":"Cluster",
           "singularResource":"node","verbs":[]}]},
         {"version":"v0","freshness":"Stale","resources":[]}]}]})",
                           "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
    }
    if (req.path == "/api") return (void)r.Reply(200, R"({"kind":"APIVersions","versions":["v1"]})");
    // The reply ignores the Accept header, so even a client that asked for the aggregated form
    // must recognise the legacy one by its content.
    if (req.path == "/apis") {
      return (void)r.Reply(200, R"({"kind":"APIGroupList","apiVersion":"v1","groups":[
        {"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}],"preferredVersion":{"groupVersion":"apps/v1","version":"v1"}}]})");
    }
    if (req.path == "/apis/apps/v1") {
      return (void)r.Reply(200, R"({"kind":"APIResourceList","groupVersion":"apps/v1","resources":[{"name":"deployments","kind":"Deployment"}]})");
    }
    // This also answers /api/v1, which the legacy run below requests; that 404 counts as an empty
    // resource list and not as a failure.
    r.Reply(404, "404 page not found", "text/plain");
  });
  auto result = DiscoveryClient(Connect(server)).ServerGroupsAndResources(Context::Background());
  ASSERT_TRUE(result) << result.error().message();
  std::vector<std::string> paths;
  for (const auto& req : server.requests()) paths.push_back(req.path);
  // No request for /api/v1 is made, since the aggregated document already listed its resources.
  // The order is fixed: both roots are read before the walk begins.
  EXPECT_THAT(paths, ::testing::ElementsAre("/api", "/apis", "/apis/apps/v1"));

  // The comparison is made on text, so it also pins the order of the keys. The stale v0 does not
  // appear among the versions of the core group.
  EXPECT_EQ(json::serialize(result->groups.at("groups")),
            R"([{"name":"","versions":[{"groupVersion":"v1","version":"v1"}],"preferredVersion":{"groupVersion":"v1","version":"v1"}},)"
            R"({"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}],"preferredVersion":{"groupVersion":"apps/v1","version":"v1"}}])");
  // One entry comes from the aggregated document and one from the walk; v0 has none.
  ASSERT_EQ(result->resources.size(), 2u);
  EXPECT_EQ(result->resources[0].group_version, "v1");
  // Legacy records: a subresource after its resource, scoped like it; one
  // without a response kind left out, and a resource without one too (its
  // subresources kept).
  EXPECT_EQ(json::serialize(result->resources[0].list),
            R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":"v1","resources":[)"
            R"({"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod","verbs":["get","list"],"shortNames":["po"],"categories":["all"]},)"
            R"({"name":"pods/eviction","singularName":"","namespaced":true,"group":"policy","version":"v1","kind":"Eviction","verbs":["create"]},)"
            R"({"name":"orphans/status","singularName":"","namespaced":false,"kind":"Orphan","verbs":["get"]},)"
            R"({"name":"nodes","singularName":"node","namespaced":false,"kind":"Node","verbs":[]}]})");
  EXPECT_EQ(result->resources[1].group_version, "apps/v1");
  // A stale version is a failed group-version, as a walk that fails is.
  ASSERT_TRUE(result->PartialError());
  EXPECT_EQ(result->PartialError()->message(),
            "unable to retrieve the complete list of server APIs: v0: stale GroupVersion discovered: v0");

  // The legacy mode never asks for the aggregated form.
  auto legacy = DiscoveryClient(Connect(server), 2, DiscoveryMode::kLegacy).ServerGroupsAndResources(Context::Background());
  ASSERT_TRUE(legacy);
  // The first run made three requests, so index 3 is the first one of the legacy run.
  EXPECT_EQ(server.requests()[3].Header("Accept"), "application/json");
  ASSERT_EQ(server.requests().size(), 7u);  // /api, /apis, /api/v1, /apis/apps/v1
  // The two group-versions are read at once, in either order.
  std::set<std::string> walked = {server.requests()[5].path, server.requests()[6].path};
  EXPECT_EQ(walked, (std::set<std::string>{"/api/v1", "/apis/apps/v1"}));
}

TEST_F(ClientTest, DiscoveryFailsWhenTheGroupsCannotBeRead) {
  // Every path fails here, the group listings included. Without them the client does not know what
  // to walk, so there is no partial result to return.
  MiniHttpServer server([](const MiniRequest&, MiniResponse& r) { r.Reply(500, "boom", "text/plain"); });
  auto result = DiscoveryClient(Connect(server)).ServerGroupsAndResources(Context::Background());
  ASSERT_FALSE(result);
  // The plain text of the answer is quoted inside the message built for a server error.
  EXPECT_EQ(result.error().message(), "an error on the server (\"boom\") has prevented the request from succeeding");
}

TEST_F(ClientTest, OneGroupVersionAndTheLegacyFallback) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    // Only the core version is missing; other paths get a resource list, so the empty list below
    // cannot have come from the server.
    if (req.path == "/api/v1") return (void)r.Reply(404, "404 page not found", "text/plain");
    r.Reply(200, R"({"kind":"APIResourceList","groupVersion":"apps/v1","resources":[{"name":"deployments"}]})");
  });
  DiscoveryClient discovery(Connect(server));
  auto apps = discovery.ServerResourcesForGroupVersion(Context::Background(), "apps/v1");
  ASSERT_TRUE(apps);
  // The slash in apps/v1 marks a named group under /apis, while a bare v1 is the core group under
  // /api.
  EXPECT_EQ(server.requests().back().path, "/apis/apps/v1");
  auto core = discovery.ServerResourcesForGroupVersion(Context::Background(), "v1");
  ASSERT_TRUE(core) << core.error().message();  // an old server without /api/v1 counts as empty
  // The client supplies a resources array even for the missing version, so callers can loop over
  // it without checking first.
  EXPECT_TRUE(core->at("resources").as_array().empty());
}

}  // namespace
}  // namespace halcyra::kube
