// The fake API server's answers on the wire, where kubectl does not look:
// Status bodies and their texts, paging and the resourceVersion=0 switch,
// selectors, watches (bookmarks, time-outs, 410 both ways), finalizers and
// garbage collection, Table and metadata forms, CRDs, subresources, logs,
// faults, port-forward and the generator's objects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/time.h"
#include "fake_apiserver.h"
#include "support/backend_process.h"
#include "support/pattern_stream.h"

namespace halcyra::fake {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The outcome of one HTTP exchange, on two levels: `error` is libcurl's transport result and
// `status` the HTTP code. When no response arrived at all, `status` stays 0 and `error` holds the
// cause, so tests of resets, refusals and time-outs look at `error`.
struct Reply {
  long status = 0;
  std::string body;
  std::string content_type;
  CURLcode error = CURLE_OK;
  // Parses the body afresh on each call and returns the tree by value. A body that is not JSON
  // gives a null value, on which `at("kind")` throws, so a wrong answer fails the test. References
  // taken from the result of `r.Json()` die at the end of the statement, hence the copies into
  // std::string and json::value below.
  json::value Json() const {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    return ec ? json::value() : v;
  }
};

// libcurl's write callback. It may run many times for one body, so it appends. Returning any count
// other than `size * n` would make libcurl abort the transfer with a write error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends one blocking request on a handle of its own, so no connection or option carries over
// between calls. For a watch it returns when the server ends the stream, with the whole stream in
// `body`, or after `timeout_ms`. Every header the caller gives goes out as written.
Reply Http(const std::string& url, const std::string& method = "GET", const std::string& body = "",
           std::vector<std::string> headers = {}, long timeout_ms = 10000) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // This replaces only the verb on the request line. Whether a body is sent is decided by the
  // POSTFIELDS option further down.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Some tests call this from a second thread. Without NOSIGNAL libcurl may use signals for its
  // time-outs, which does not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // POST, PUT and PATCH get the option even with an empty body, so that a length of 0 is
  // announced. A DELETE gets it only when the caller passes something, such as a
  // propagationPolicy. libcurl keeps the pointer and does not copy the bytes; `body` lives until
  // after the transfer.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  // Without a type of its own, a request with POSTFIELDS would be labelled as a URL-encoded form.
  // JSON is the default here; a patch passes its own Content-Type and then no second one is added.
  // The comparison is case-sensitive.
  if (std::none_of(headers.begin(), headers.end(), [](const std::string& h) { return h.starts_with("Content-Type"); })) {
    headers.push_back("Content-Type: application/json");
  }
  // The append call copies the string, but the list itself must stay alive until the transfer is
  // over, so it is freed after curl_easy_perform.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  r.error = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The pointer belongs to the handle and is null if the answer had no Content-Type. The text is
  // copied before curl_easy_cleanup releases it.
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) r.content_type = ct;
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// Splits a watch body into its events, one JSON object per line, in the order sent. Lines that do
// not parse or are not objects are dropped, so a tail cut off by a time-out does not count as an
// event; tests that count events print the raw body on failure for that reason. An empty body
// gives an empty vector.
std::vector<json::object> Lines(const std::string& ndjson) {
  std::vector<json::object> out;
  size_t pos = 0;
  while (pos < ndjson.size()) {
    auto nl = ndjson.find('\n', pos);
    // A last line without a newline is taken to the end of the text; the break below then ends the
    // loop, since there is no next position.
    std::string line = ndjson.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Gives each test a server of its own, so objects, faults and switches set by one test do not
// reach the next. The expected numbers throughout the tests come from the small shape that
// StartServer fills in.
class ApiTest : public ::testing::Test {
 protected:
  void StartServer(FakeOptions opts = {}) {
    // A pod count of 0 is replaced by this fixed shape, and the tests below rely on it: 12 pods
    // give pages of 5, 5 and 2, 2 nodes give two node metrics, and 5 log lines make number 4 the
    // last. Changing a value here means changing those expectations.
    if (opts.shape.pods == 0 && !custom_shape_) {
      opts.shape.namespaces = 2;
      opts.shape.nodes = 2;
      opts.shape.pods = 12;
      opts.shape.log_lines = 5;
    }
    // These replace whatever the caller passed. They are short enough for a watch of one second to
    // see several bookmarks. Tests that need other timings start a server of their own.
    opts.bookmark_interval = 100ms;
    opts.bookmark_before_end = 500ms;
    auto url = server_.Start(opts);
    // ASSERT leaves only this function. As it is called from SetUp, GoogleTest then skips the test
    // body, so a body can count on `base_` being set.
    ASSERT_TRUE(url) << url.error().message();
    base_ = *url;
  }
  void SetUp() override {
    if (!started_in_test_) StartServer();
  }
  // Plain concatenation: `path` must begin with a slash, and its query must be percent-encoded
  // already.
  std::string U(const std::string& path) const { return base_ + path; }

  FakeApiServer server_;
  std::string base_;
  bool started_in_test_ = false;
  bool custom_shape_ = false;
};

// Walks one ConfigMap through create, duplicate create, update and stale update, with the error
// for each, then asks for things that do not exist. Clients match on reason and message, so the
// texts are compared whole.
TEST_F(ApiTest, ErrorsAreStatusBodiesWithTheRealTexts) {
  Reply r = Http(U("/api/v1/namespaces/default/pods/nope"));
  EXPECT_EQ(r.status, 404);
  json::value s = r.Json();
  EXPECT_EQ(s.at("kind"), "Status");
  EXPECT_EQ(s.at("reason"), "NotFound");
  EXPECT_EQ(s.at("message"), "pods \"nope\" not found");
  EXPECT_EQ(s.at("details").at("kind"), "pods");
  EXPECT_EQ(s.at("code"), 404);

  // Outside the core group the resource is qualified by its group in the message,
  // "deployments.apps", and the details name the group as well. A core resource such as pods
  // stands bare.
  r = Http(U("/apis/apps/v1/namespaces/default/deployments/nope"));
  EXPECT_EQ(r.Json().at("message"), "deployments.apps \"nope\" not found");
  EXPECT_EQ(r.Json().at("details").at("group"), "apps");

  // The same text is posted three times: the first creates, the second meets the existing object,
  // the third goes to a namespace that does not exist.
  std::string cm = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"},"data":{"a":"1"}})";
  r = Http(U("/api/v1/namespaces/default/configmaps"), "POST", cm);
  ASSERT_EQ(r.status, 201) << r.body;
  // The version given at creation is kept, because the update below is built from it and sent
  // twice.
  std::string rv(r.Json().at("metadata").at("resourceVersion").as_string());
  EXPECT_FALSE(r.Json().at("metadata").at("uid").as_string().empty());
  EXPECT_FALSE(r.Json().at("metadata").at("creationTimestamp").as_string().empty());
  r = Http(U("/api/v1/namespaces/default/configmaps"), "POST", cm);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json().at("reason"), "AlreadyExists");
  EXPECT_EQ(r.Json().at("message"), "configmaps \"x\" already exists");

  // An update from the current version wins; the same stale version then loses.
  std::string update = fmt::format(R"({{"apiVersion":"v1","kind":"ConfigMap","metadata":{{"name":"x","resourceVersion":"{}"}},"data":{{"a":"2"}}}})", rv);
  r = Http(U("/api/v1/namespaces/default/configmaps/x"), "PUT", update);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as numbers, since as strings "10" would sort before "9".
  EXPECT_GT(std::stoull(std::string(r.Json().at("metadata").at("resourceVersion").as_string())), std::stoull(rv));
  r = Http(U("/api/v1/namespaces/default/configmaps/x"), "PUT", update);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json().at("reason"), "Conflict");
  EXPECT_EQ(r.Json().at("message"),
            "Operation cannot be fulfilled on configmaps \"x\": the object has been modified; please apply your "
            "changes to the latest version and try again");

  // The missing namespace is reported in place of the ConfigMap: the message speaks of namespaces
  // although the request was for configmaps.
  r = Http(U("/api/v1/namespaces/missing/configmaps"), "POST", cm);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json().at("message"), "namespaces \"missing\" not found");
  // A group nobody serves: the plain mux's 404. A served group without that
  // version or resource: a NotFound Status without details.
  for (const char* path : {"/apis/nothing.example.com/v1/things", "/apis/nothing.example.com/v1/namespaces/a/things/b",
                           "/apis/nothing.example.com/v1", "/apis/nothing.example.com"}) {
    SCOPED_TRACE(path);
    r = Http(U(path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    // Here the body is plain text and not a Status, so Json() would give null; the raw bytes are
    // compared, newline included.
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  for (const char* path : {"/apis/apps/v9/deployments", "/apis/apps/v9", "/apis/apps/v1/nothings", "/api/v2/pods"}) {
    SCOPED_TRACE(path);
    r = Http(U(path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.Json().at("message"), "the server could not find the requested resource");
    // `details` is present but empty. Serializing it tells that apart from a missing key, on which
    // `at` would throw, and from one with content.
    EXPECT_EQ(json::serialize(r.Json().at("details")), "{}");
  }
}

// Follows the continue token through all pages, then checks the remaining count while objects
// change, then the server's switches, and last a token that has expired. The switches stay set
// once changed, so the order of the parts matters.
TEST_F(ApiTest, ListPagingRemainingCountAndResourceVersionZero) {
  Reply r = Http(U("/api/v1/pods?limit=5"));
  ASSERT_EQ(r.status, 200);
  json::value page = r.Json();
  EXPECT_EQ(page.at("kind"), "PodList");
  EXPECT_EQ(page.at("items").as_array().size(), 5u);
  // 12 pods less the 5 on this page.
  EXPECT_EQ(page.at("metadata").at("remainingItemCount"), 7);
  // Built-in list items carry no kind of their own.
  EXPECT_FALSE(page.at("items").as_array()[0].as_object().contains("kind"));
  // Collected over all pages: 12 different names at the end show that no pod was skipped at a page
  // border. Names are stored without their namespace, so this also needs them to be unique across
  // namespaces.
  std::set<std::string> names;
  // The token goes into the next URL as it is, so the server has to hand out one that needs no
  // percent-encoding.
  std::string token(page.at("metadata").at("continue").as_string());
  for (const auto& i : page.at("items").as_array()) names.insert(std::string(i.at("metadata").at("name").as_string()));
  int pages = 1;
  while (!token.empty()) {
    r = Http(U("/api/v1/pods?limit=5&continue=" + token));
    ASSERT_EQ(r.status, 200) << r.body;
    page = r.Json();
    for (const auto& i : page.at("items").as_array()) names.insert(std::string(i.at("metadata").at("name").as_string()));
    const auto& meta = page.at("metadata").as_object();
    // The last page has no `continue` key, which becomes an empty string here and ends the loop.
    token = meta.contains("continue") ? std::string(meta.at("continue").as_string()) : "";
    // The second page leaves 12 - 10 = 2 to come. The third is the last and must omit the count
    // together with the token.
    if (!token.empty()) EXPECT_EQ(meta.at("remainingItemCount"), 2);
    else EXPECT_FALSE(meta.contains("remainingItemCount"));
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names.size(), 12u);

  // The count follows objects that come and go between listings, in one
  // namespace and in all.
  auto check_counts = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const std::string path : {"/api/v1/namespaces/default/configmaps", "/api/v1/configmaps"}) {
      // The full listing is the yardstick for the paged one, so the check does not depend on how
      // many config maps the generator made.
      const size_t all = Http(U(path)).Json().at("items").as_array().size();
      json::value first = Http(U(path + "?limit=1")).Json();
      // With a single object the first page would carry no token and the lookups below would
      // throw. ASSERT returns from the lambda only; the test goes on to its next step.
      ASSERT_GT(all, 1u);
      EXPECT_EQ(first.at("metadata").at("remainingItemCount"), static_cast<int64_t>(all - 1)) << path;
      std::string next(first.at("metadata").at("continue").as_string());
      json::value second = Http(U(path + "?limit=1&continue=" + next)).Json();
      // With exactly two objects the second page is the last one and has no count to compare. With
      // 4 objects the counts are 3 and then 2.
      if (all > 2) {
        EXPECT_EQ(second.at("metadata").at("remainingItemCount"), static_cast<int64_t>(all - 2)) << path;
      }
    }
  };
  for (const char* name : {"count-a", "count-b", "count-c"}) {
    Http(U("/api/v1/namespaces/default/configmaps"), "POST",
         std::string(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")") + name + "\"}}");
  }
  check_counts("three made");
  // The digit sorts ahead of the letters, so the new object comes before the three made above and
  // the tokens point past a different first item.
  Http(U("/api/v1/namespaces/default/configmaps"), "POST",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"count-0"}})");
  check_counts("one more, listed first");
  EXPECT_EQ(Http(U("/api/v1/namespaces/default/configmaps/count-0"), "DELETE").status, 200);
  EXPECT_EQ(Http(U("/api/v1/namespaces/default/configmaps/count-b"), "DELETE").status, 200);
  check_counts("two gone");
  // One delete and one create leave the total as it was, so a count that missed either of them
  // would be off by one here.
  EXPECT_EQ(Http(U("/api/v1/namespaces/default/configmaps/count-a"), "DELETE").status, 200);
  Http(U("/api/v1/namespaces/default/configmaps"), "POST",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"count-z"}})");
  check_counts("one gone and one made");

  // The switches: no remainingItemCount; resourceVersion=0 honouring limit or not.
  server_.SetOmitRemainingItemCount(true);
  // Leaving out the count must not affect paging itself: the token is still there.
  page = Http(U("/api/v1/pods?limit=5")).Json();
  EXPECT_TRUE(page.at("metadata").as_object().contains("continue"));
  EXPECT_FALSE(page.at("metadata").as_object().contains("remainingItemCount"));
  // In the mode the server starts with, resourceVersion=0 overrides the limit and all 12 pods come
  // back. With kHonorLimit the same request gives 5.
  EXPECT_EQ(Http(U("/api/v1/pods?limit=5&resourceVersion=0")).Json().at("items").as_array().size(), 12u);
  server_.SetListZeroMode(ListZeroMode::kHonorLimit);
  EXPECT_EQ(Http(U("/api/v1/pods?limit=5&resourceVersion=0")).Json().at("items").as_array().size(), 5u);

  // A continue token from before a compaction is too old.
  std::string old(Http(U("/api/v1/pods?limit=5")).Json().at("metadata").at("continue").as_string());
  // The write moves the store's version past the one the token was issued at, so that the
  // compaction leaves the token behind.
  Http(U("/api/v1/namespaces/default/configmaps"), "POST",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"bump"}})");
  server_.Compact();
  r = Http(U("/api/v1/pods?limit=5&continue=" + old));
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.Json().at("reason"), "Expired");
  EXPECT_TRUE(r.Json().at("message").as_string().starts_with("The provided continue parameter is too old"));
}

// Compares filtered listings with counts taken by hand from the unfiltered one, so the test does
// not fix how the generator spreads pods over nodes, namespaces and apps.
TEST_F(ApiTest, LabelAndFieldSelectors) {
  struct Case {
    std::string query;
    int status;
    int count;  // -1: not checked
    std::string message;
  };
  // The array is copied out of the temporary reply, so it can be used in the rest of the test.
  auto pods = Http(U("/api/v1/pods")).Json().at("items").as_array();
  std::string app(pods[0].at("metadata").at("labels").at("app").as_string());
  int on_node0 = 0, in_team0 = 0, with_app = 0;
  for (const auto& p : pods) {
    if (p.at("spec").at("nodeName") == "node-0") ++on_node0;
    if (p.at("metadata").at("namespace") == "team-0") ++in_team0;
    if (p.at("metadata").at("labels").at("app") == json::value(app)) ++with_app;
  }
  // The operators are percent-encoded (%3D is =, %21 is !, %20 a space) so that they belong to the
  // parameter's value. A bare key means "has this label" and matches all 12 pods; "!app" means
  // "lacks it" and matches none. Inequality is checked as the complement, 12 less the matches. An
  // unknown field is an error and not an empty list.
  std::vector<Case> cases = {
      {"labelSelector=app%3D" + app, 200, with_app, ""},
      {"labelSelector=app%20in%20(" + app + ",zzz)", 200, with_app, ""},
      {"labelSelector=app%21%3D" + app, 200, 12 - with_app, ""},
      {"labelSelector=%21app", 200, 0, ""},
      {"labelSelector=pod-template-hash", 200, 12, ""},
      {"fieldSelector=spec.nodeName%3Dnode-0", 200, on_node0, ""},
      {"fieldSelector=status.phase%3D%3DRunning", 200, 12, ""},
      {"fieldSelector=metadata.namespace%21%3Dteam-0", 200, 12 - in_team0, ""},
      {"fieldSelector=spec.foo%3Dbar", 400, -1, "field label not supported: spec.foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Http(U("/api/v1/pods?" + c.query));
    EXPECT_EQ(r.status, c.status) << r.body;
    // A refused selector answers with a Status, which has no `items`; -1 keeps this lookup from
    // throwing on it.
    if (c.count >= 0) { EXPECT_EQ(static_cast<int>(r.Json().at("items").as_array().size()), c.count); }
    if (!c.message.empty()) { EXPECT_EQ(r.Json().at("message"), json::value(c.message)); }
  }
  // Config maps accept just the two metadata fields, and the refusal is worded differently from
  // the one for pods above.
  Reply r = Http(U("/api/v1/configmaps?fieldSelector=data.a%3Db"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json().at("message"), "\"data.a\" is not a known field selector: only \"metadata.name\", \"metadata.namespace\"");
  // The involvedObject fields are specific to events. Only acceptance is checked, not how many
  // events there are for this pod.
  r = Http(U("/api/v1/events?fieldSelector=involvedObject.kind%3DPod,involvedObject.name%3D") +
           std::string(pods[0].at("metadata").at("name").as_string()));
  EXPECT_EQ(r.status, 200);
}

// Follows one version through its life: a watch from it replays the change made since, and after a
// compaction the same version is refused. The last part ends a running watch from the server's
// side.
TEST_F(ApiTest, WatchEventsBookmarksTimeoutAndGone) {
  // Read before the create below, so that the create lies after this version and the watch has
  // something to replay.
  std::string rv(Http(U("/api/v1/namespaces/default/configmaps")).Json().at("metadata").at("resourceVersion").as_string());
  Http(U("/api/v1/namespaces/default/configmaps"), "POST",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"watched"}})");
  // Replays from rv, sends bookmarks, and ends cleanly at timeoutSeconds.
  Reply r = Http(U("/api/v1/namespaces/default/configmaps?watch=true&allowWatchBookmarks=true&timeoutSeconds=1&resourceVersion=" + rv));
  ASSERT_EQ(r.status, 200);
  // The stream was closed properly by the server. Had the client's own limit ended it, or the
  // connection broken off, this would be an error code.
  EXPECT_EQ(r.error, CURLE_OK);
  auto events = Lines(r.body);
  // At least the replayed create and one bookmark. The exact number of bookmarks depends on
  // timing, so the checks look at the first and the last event.
  ASSERT_GE(events.size(), 2u) << r.body;
  EXPECT_EQ(events[0].at("type"), "ADDED");
  EXPECT_EQ(events[0].at("object").at("metadata").at("name"), "watched");
  // Unlike the items of a list, objects in watch events do carry their kind.
  EXPECT_EQ(events[0].at("object").at("kind"), "ConfigMap");
  EXPECT_EQ(events.back().at("type"), "BOOKMARK");
  // Nothing has been written since the create, so the last bookmark and the store must agree on
  // the version.
  EXPECT_EQ(events.back().at("object").at("metadata").at("resourceVersion"),
            json::value(std::to_string(server_.store().CurrentRV())));

  // After a compaction: 200 and one ERROR event with the 410 Status ...
  server_.Compact();
  // No timeoutSeconds is given: the ERROR event itself has to end the stream, or the call would
  // run into the client's limit.
  r = Http(U("/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=" + rv));
  EXPECT_EQ(r.status, 200);
  events = Lines(r.body);
  ASSERT_EQ(events.size(), 1u) << r.body;
  EXPECT_EQ(events[0].at("type"), "ERROR");
  EXPECT_EQ(events[0].at("object").at("code"), 410);
  EXPECT_EQ(events[0].at("object").at("reason"), "Expired");
  EXPECT_TRUE(events[0].at("object").at("message").as_string().starts_with("too old resource version: " + rv));

  // ... and mid-stream an ERROR event that ends the watch. The first watch's
  // handler may still be on its way out after its last chunk reached us:
  // wait until it is gone, so that the watch counted open is this one.
  while (server_.counters().watches_open != 0) std::this_thread::sleep_for(5ms);
  // Starting from the current version leaves nothing to replay, so the one event expected is the
  // expiry.
  std::string now = std::to_string(server_.store().CurrentRV());
  // Http blocks this thread for as long as the watch runs, so the expiry has to come from another
  // one. It waits until the server counts a watch as open, because expiring any earlier would find
  // none to end.
  std::thread expire([&] {
    while (server_.counters().watches_open == 0) std::this_thread::sleep_for(5ms);
    server_.ExpireWatches();
  });
  r = Http(U("/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=" + now));
  // Joined before the checks, because an ASSERT that returned with the thread still joinable would
  // terminate the process.
  expire.join();
  events = Lines(r.body);
  ASSERT_EQ(events.size(), 1u) << r.body;
  EXPECT_EQ(events[0].at("type"), "ERROR");
  EXPECT_EQ(events[0].at("object").at("code"), 410);
  EXPECT_EQ(events[0].at("object").at("reason"), "Expired");
}

// Takes the version first, starts the churn, watches for a second and stops the churn. Changes
// made before the watch was open are replayed from the version, so none are lost between the
// steps.
TEST_F(ApiTest, ChurnModifiesExistingPodsAtTheAskedRate) {
  std::string rv(Http(U("/api/v1/pods")).Json().at("metadata").at("resourceVersion").as_string());
  // The rate is in changes per second and is set through the server's admin path; 0 switches the
  // churn off.
  ASSERT_EQ(Http(U("/_fake/churn?rate=200"), "POST").status, 200);
  Reply r = Http(U("/api/v1/pods?watch=true&timeoutSeconds=1&resourceVersion=" + rv));
  ASSERT_EQ(Http(U("/_fake/churn?rate=0"), "POST").status, 200);
  auto events = Lines(r.body);
  // About 200 in the second the watch ran; every one a change of a pod that
  // was there, with the churn annotation counting up.
  EXPECT_GE(events.size(), 100u);
  // Wide limits on both sides, as the count depends on the scheduling of the machine that runs the
  // test.
  EXPECT_LE(events.size(), 300u);
  std::set<std::string> names;
  for (const auto& e : events) {
    EXPECT_EQ(e.at("type"), "MODIFIED");
    EXPECT_TRUE(e.at("object").at("metadata").at("annotations").as_object().contains("fake.halcyra.dev/churn"));
    names.insert(std::string(e.at("object").at("metadata").at("name").as_string()));
  }
  // Going round the pods in turn, 12 events or more must have touched all 12. With fewer, each
  // event would have a different pod.
  EXPECT_EQ(names.size(), std::min<size_t>(events.size(), 12)) << "round robin over the 12 pods";
  // Read after the rate was set to 0. At 200 per second the pause below would otherwise add about
  // 20 changes.
  uint64_t made = server_.ChurnChanges();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.ChurnChanges(), made) << "rate 0 stops it";
}

// The alternative to the ERROR event inside a 200 stream: the same expiry as the HTTP status
// itself. It is chosen when a server starts, hence a second server here.
TEST_F(ApiTest, GoneAsAnHttp410WhenConfigured) {
  server_.Stop();
  FakeApiServer other;
  FakeOptions opts;
  opts.gone_as_event = false;
  auto url = other.Start(opts);
  ASSERT_TRUE(url);
  // Makes version 1 too old to be watched from.
  other.Compact();
  Reply r = Http(*url + "/api/v1/namespaces?watch=true&resourceVersion=1");
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.Json().at("kind"), "Status");
  EXPECT_EQ(r.Json().at("reason"), "Expired");
  EXPECT_TRUE(r.Json().at("message").as_string().starts_with("too old resource version: 1 (")) << r.body;
}

// Runs two servers that differ in how long before the end the bookmark is due, 300 ms against the
// default, with a one-second watch on each.
TEST_F(ApiTest, BookmarksComeBeforeTheEndOfTheWatch) {
  server_.Stop();
  // One bookmark this long before the end (the interval is far longer) ...
  FakeApiServer early;
  FakeOptions opts;
  opts.bookmark_before_end = 300ms;
  auto early_url = early.Start(opts);
  ASSERT_TRUE(early_url);
  // ... and none for a watch shorter than that (the real server's two seconds).
  FakeApiServer plain;
  auto plain_url = plain.Start({});
  ASSERT_TRUE(plain_url);
  // Both watches start from version 1 in a namespace whose config maps have not changed since, so
  // anything that arrives besides bookmarks would fail the counts below.
  const std::string watch = "/api/v1/namespaces/default/configmaps?watch=1&allowWatchBookmarks=true&timeoutSeconds=1";
  // Run alongside the other watch, so the test waits about one second and not two. The lambda
  // borrows `plain_url` and `watch`, which outlive the future.
  auto short_watch = std::async(std::launch::async, [&] { return Http(*plain_url + watch + "&resourceVersion=1"); });
  Reply r = Http(*early_url + watch + "&resourceVersion=1");
  auto events = Lines(r.body);
  // With 300 ms the bookmark is due about 700 ms into the watch. One event means that the regular
  // interval did not add any.
  ASSERT_EQ(events.size(), 1u) << r.body;
  EXPECT_EQ(events[0].at("type"), "BOOKMARK");
  EXPECT_EQ(events[0].at("object").at("metadata").at("resourceVersion"),
            json::value(std::to_string(early.store().CurrentRV())));
  Reply none = short_watch.get();
  EXPECT_EQ(none.status, 200);
  // The stream opened and ended normally without a single event.
  EXPECT_EQ(none.body, "");
}

// First a ConfigMap with two finalizers, which outlives its DELETE until both are gone, then two
// deployments deleted under different propagation policies.
TEST_F(ApiTest, FinalizersDeletionAndGarbageCollection) {
  std::string cm = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"held","finalizers":["example.com/a","example.com/b"]}})";
  ASSERT_EQ(Http(U("/api/v1/namespaces/default/configmaps"), "POST", cm).status, 201);
  // While finalizers remain, the DELETE only marks the object with a deletionTimestamp; it can
  // still be read afterwards.
  Reply r = Http(U("/api/v1/namespaces/default/configmaps/held"), "DELETE");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.Json().at("metadata").as_object().contains("deletionTimestamp"));
  EXPECT_EQ(Http(U("/api/v1/namespaces/default/configmaps/held")).status, 200);
  // Removes the entry at index 0, "example.com/a". The other finalizer still holds the object, so
  // the read that follows finds it.
  r = Http(U("/api/v1/namespaces/default/configmaps/held"), "PATCH", R"([{"op":"remove","path":"/metadata/finalizers/0"}])",
           {"Content-Type: application/json-patch+json"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Http(U("/api/v1/namespaces/default/configmaps/held")).status, 200);
  // In a merge patch null deletes the key. With the last finalizer gone, this patch completes the
  // deletion asked for earlier, and the next read is a 404 without a second DELETE.
  r = Http(U("/api/v1/namespaces/default/configmaps/held"), "PATCH", R"({"metadata":{"finalizers":null}})",
           {"Content-Type: application/merge-patch+json"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Http(U("/api/v1/namespaces/default/configmaps/held")).status, 404);

  // Background deletion takes the replica set and its pods along; Orphan
  // leaves them without the owner reference.
  auto deploys = Http(U("/apis/apps/v1/deployments")).Json().at("items").as_array();
  // One deployment for each of the two policies.
  ASSERT_GE(deploys.size(), 2u);
  // Finds the pods by their app label and not by owner references, so it still works when the
  // deployment is gone or has let go of its dependants. `d` is the copy from the first listing and
  // needs no live object.
  auto pods_of = [&](const json::value& d) {
    std::string app(d.at("metadata").at("labels").at("app").as_string());
    std::string ns(d.at("metadata").at("namespace").as_string());
    return Http(U("/api/v1/namespaces/" + ns + "/pods?labelSelector=app%3D" + app)).Json().at("items").as_array();
  };
  auto path_of = [](const json::value& d) {
    return fmt::format("/apis/apps/v1/namespaces/{}/deployments/{}", std::string(d.at("metadata").at("namespace").as_string()),
                       std::string(d.at("metadata").at("name").as_string()));
  };
  ASSERT_FALSE(pods_of(deploys[0]).empty());
  ASSERT_EQ(Http(U(path_of(deploys[0])), "DELETE", R"({"propagationPolicy":"Background"})").status, 200);
  // Checked straight after the DELETE: the server has to have removed the dependants by the time
  // it answers, as nothing here waits or retries.
  EXPECT_TRUE(pods_of(deploys[0]).empty());
  ASSERT_EQ(Http(U(path_of(deploys[1])), "DELETE", R"({"propagationPolicy":"Orphan"})").status, 200);
  auto orphans = pods_of(deploys[1]);
  ASSERT_FALSE(orphans.empty());
  EXPECT_TRUE(orphans[0].at("metadata").as_object().contains("ownerReferences"));  // owned by the replica set still
  // The replica set is the deployment's direct dependant, so it is the object that survives and
  // loses its owner reference. The pods belong to the replica set and keep theirs.
  auto rs = Http(U("/apis/apps/v1/namespaces/" + std::string(deploys[1].at("metadata").at("namespace").as_string()) +
                   "/replicasets?labelSelector=app%3D" + std::string(deploys[1].at("metadata").at("labels").at("app").as_string())))
                .Json()
                .at("items")
                .as_array();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_FALSE(rs[0].at("metadata").as_object().contains("ownerReferences"));
}

// The same pods in other representations, chosen by the Accept header: a Table, the Table without
// row objects, a metadata-only list, and a format that the server does not offer.
TEST_F(ApiTest, TableAndMetadataForms) {
  Reply r = Http(U("/api/v1/namespaces/team-0/pods"), "GET", "",
                 {"Accept: application/json;as=Table;v=v1;g=meta.k8s.io,application/json"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  json::value t = r.Json();
  EXPECT_EQ(t.at("kind"), "Table");
  // Cells match the column definitions by position, so index 1 is "Ready" here and in the row
  // below.
  EXPECT_EQ(t.at("columnDefinitions").as_array()[1].at("name"), "Ready");
  ASSERT_FALSE(t.at("rows").as_array().empty());
  const auto& row = t.at("rows").as_array()[0];
  EXPECT_EQ(row.at("cells").as_array()[1], "1/1");
  EXPECT_EQ(row.at("cells").as_array()[2], "Running");
  // Without includeObject a row carries the object's metadata only.
  EXPECT_EQ(row.at("object").at("kind"), "PartialObjectMetadata");
  // includeObject=None: the key stays, null.
  r = Http(U("/api/v1/namespaces/team-0/pods?includeObject=None"), "GET", "",
           {"Accept: application/json;as=Table;v=v1;g=meta.k8s.io"});
  ASSERT_EQ(r.status, 200);
  json::value bare = r.Json().at("rows").as_array().at(0);
  // Checks for the key first, since `at` would throw on a missing one and hide the body from the
  // failure message.
  ASSERT_TRUE(bare.as_object().contains("object")) << r.body;
  EXPECT_TRUE(bare.at("object").is_null());

  // The limit works on this form too: three items and a token for the rest.
  r = Http(U("/api/v1/pods?limit=3"), "GET", "",
           {"Accept: application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  json::value m = r.Json();
  EXPECT_EQ(m.at("kind"), "PartialObjectMetadataList");
  EXPECT_EQ(m.at("items").as_array().size(), 3u);
  EXPECT_EQ(m.at("items").as_array()[0].at("kind"), "PartialObjectMetadata");
  // The metadata form must really drop the rest of the object, not merely rename its kind.
  EXPECT_FALSE(m.at("items").as_array()[0].as_object().contains("spec"));
  EXPECT_TRUE(m.at("metadata").as_object().contains("continue"));

  // The other requests name JSON as acceptable. This one leaves the server no form that it can
  // answer in.
  r = Http(U("/api/v1/pods"), "GET", "", {"Accept: application/vnd.kubernetes.protobuf"});
  EXPECT_EQ(r.status, 406);
}

// Discovery in its two forms, then a custom resource from definition to removal. Creating and
// deleting the definition must take effect by the next request, as the test does not poll.
TEST_F(ApiTest, DiscoveryBothFormsAndCrdServesItsResource) {
  Reply agg = Http(U("/apis"), "GET", "",
                   {"Accept: application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json"});
  // The full type, parameters included, has to come back: clients tell the aggregated form from
  // the older one by it.
  EXPECT_EQ(agg.content_type, "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  EXPECT_EQ(agg.Json().at("kind"), "APIGroupDiscoveryList");
  Reply legacy = Http(U("/apis"));
  EXPECT_EQ(legacy.Json().at("kind"), "APIGroupList");
  EXPECT_EQ(Http(U("/api/v1")).Json().at("kind"), "APIResourceList");

  // The scope is Cluster, so the paths for its objects below have no namespace in them.
  std::string crd = R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"things.test.example.com"},
    "spec":{"group":"test.example.com","scope":"Cluster","names":{"plural":"things","singular":"thing","kind":"Thing"},
      "versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":{"type":"object"}}}]}})";
  Reply r = Http(U("/apis/apiextensions.k8s.io/v1/customresourcedefinitions"), "POST", crd);
  ASSERT_EQ(r.status, 201) << r.body;
  // The Established condition is already in the answer to the create, so the resource can be used
  // at once.
  EXPECT_EQ(r.Json().at("status").at("conditions").as_array()[1].at("type"), "Established");
  EXPECT_EQ(Http(U("/apis/test.example.com/v1")).Json().at("resources").as_array()[0].at("name"), "things");
  r = Http(U("/apis/test.example.com/v1/things"), "POST", R"({"apiVersion":"test.example.com/v1","kind":"Thing","metadata":{"name":"a"}})");
  ASSERT_EQ(r.status, 201) << r.body;
  // Strategic merge needs the merge rules of a built-in type. For custom resources it is refused
  // as an unsupported media type.
  r = Http(U("/apis/test.example.com/v1/things/a"), "PATCH", R"({"spec":{"x":1}})",
           {"Content-Type: application/strategic-merge-patch+json"});
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(Http(U("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/things.test.example.com"), "DELETE").status, 200);
  // With its definition the resource's own path goes as well.
  EXPECT_EQ(Http(U("/apis/test.example.com/v1/things")).status, 404);
}

// /scale is a small view of the deployment through which its replica count can be read and
// written. /status writes the status and nothing else.
TEST_F(ApiTest, StatusAndScaleSubresources) {
  auto d = Http(U("/apis/apps/v1/deployments")).Json().at("items").as_array()[0];
  std::string path = fmt::format("/apis/apps/v1/namespaces/{}/deployments/{}", std::string(d.at("metadata").at("namespace").as_string()),
                                 std::string(d.at("metadata").at("name").as_string()));
  Reply scale = Http(U(path + "/scale"));
  ASSERT_EQ(scale.status, 200);
  EXPECT_EQ(scale.Json().at("kind"), "Scale");
  EXPECT_EQ(scale.Json().at("spec").at("replicas"), 3);
  // The selector is a plain string in this view, while in the deployment it is an object.
  EXPECT_TRUE(scale.Json().at("status").at("selector").as_string().starts_with("app="));
  Reply r = Http(U(path + "/scale"), "PATCH", R"({"spec":{"replicas":7}})", {"Content-Type: application/merge-patch+json"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The patch went to /scale; reading the deployment itself shows that both work on the same
  // field.
  EXPECT_EQ(Http(U(path)).Json().at("spec").at("replicas"), 7);
  // The main resource ignores status; the status subresource ignores the rest.
  json::value obj = Http(U(path)).Json();
  // Changes both halves of the object before sending it to /status: readyReplicas must be taken
  // over, while replicas must stay at the 7 set through /scale and not become 9.
  obj.as_object()["status"].as_object()["readyReplicas"] = 1;
  obj.as_object()["spec"].as_object()["replicas"] = 9;
  // An update without a resourceVersion is unconditional, so this PUT cannot fail with a conflict.
  obj.as_object()["metadata"].as_object().erase("resourceVersion");
  r = Http(U(path + "/status"), "PUT", json::serialize(obj));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("status").at("readyReplicas"), 1);
  EXPECT_EQ(r.Json().at("spec").at("replicas"), 7);
}

// One pod's log through the query parameters. The server's default shape has 5 lines per log.
TEST_F(ApiTest, PodLogParameters) {
  auto pod = Http(U("/api/v1/namespaces/team-0/pods")).Json().at("items").as_array()[0];
  std::string name(pod.at("metadata").at("name").as_string());
  std::string base = "/api/v1/namespaces/team-0/pods/" + name + "/log";
  Reply r = Http(U(base + "?tailLines=2"));
  ASSERT_EQ(r.status, 200);
  // Counting newlines gives the number of lines because the last one ends in a newline too.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 2);
  // Lines are numbered from 0, so number 4 is the fifth and last and shows that the tail was
  // returned and not the head. The space after it keeps 40 and the like from matching.
  EXPECT_NE(r.body.find("/api/items/4 "), std::string::npos) << r.body;
  r = Http(U(base + "?tailLines=1&timestamps=true"));
  // With timestamps=true the text up to the first space must be an RFC 3339 time.
  EXPECT_TRUE(Time::ParseRFC3339(r.body.substr(0, r.body.find(' '))).has_value()) << r.body;
  // The pod's container has not been terminated before, which is an error here and not an empty
  // log.
  r = Http(U(base + "?previous=true"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json().at("message"), json::value(fmt::format("previous terminated container \"{}\" in pod \"{}\" not found",
                                                            std::string(pod.at("spec").at("containers").as_array()[0].at("name").as_string()), name)));
  // The limit counts bytes and cuts through the middle of a line.
  r = Http(U(base + "?limitBytes=10"));
  EXPECT_EQ(r.body.size(), 10u);
}

// Goes through the faults by error code, then the ones below HTTP (hanging, reset and refused
// connections), and last a fault set over HTTP.
TEST_F(ApiTest, FaultsForEveryErrorCode) {
  struct Case {
    std::string code;
    long status;
    std::string needle;  // lower-case substring of the Status message
  };
  std::vector<Case> cases = {
      {"aws_sso_expired", 401, "sso session"},        {"aws_token_expired", 401, "security token"},
      {"azure_auth_expired", 401, "aadsts"},          {"azure_kubelogin", 401, "kubelogin"},
      {"gcp_auth_expired", 401, "gcloud"},            {"exec_failed", 401, "exec: executable"},
      {"unauthorized", 401, "unauthorized"},          {"forbidden", 403, "forbidden"},
      {"token_expired", 401, "token expired"},        {"connection_failed", 503, "connection refused"},
      {"cert_error", 503, "x509"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto f = Fault::ForErrorCode(c.code, "/api/v1/nodes");
    ASSERT_TRUE(f);
    // One use is enough for the request below; the one after it must then get the normal answer.
    f->times = 1;
    server_.InjectFault(*f);
    Reply r = Http(U("/api/v1/nodes"));
    EXPECT_EQ(r.status, c.status);
    // The message is lowered to match the needles, so the test holds the key phrase and not its
    // capitals.
    std::string msg(r.Json().at("message").as_string());
    std::transform(msg.begin(), msg.end(), msg.begin(), ::tolower);
    EXPECT_NE(msg.find(c.needle), std::string::npos) << msg;
    EXPECT_EQ(Http(U("/api/v1/nodes")).status, 200) << "the fault applies once";
  }
  // "timeout": the request hangs until the client gives up.
  server_.InjectFault(*Fault::ForErrorCode("timeout", "/api/v1/nodes"));
  // A limit of 300 ms in place of the usual 10 seconds, as this request is meant to run into it.
  Reply r = Http(U("/api/v1/nodes"), "GET", "", {}, 300);
  EXPECT_EQ(r.error, CURLE_OPERATION_TIMEDOUT);
  // This fault was not limited to one use, so it has to be taken out before the next part.
  server_.ClearFaults();
  // A reset connection, and a refused one.
  Fault reset;
  reset.path_prefix = "/api/v1/namespaces";
  reset.action = Fault::Action::kReset;
  server_.InjectFault(reset);
  r = Http(U("/api/v1/namespaces"));
  // Which of the two libcurl reports depends on when the reset reaches it.
  EXPECT_TRUE(r.error == CURLE_RECV_ERROR || r.error == CURLE_GOT_NOTHING) << curl_easy_strerror(r.error);
  server_.ClearFaults();
  // Refusing connections is a switch and not a fault, so ClearFaults is not what ends it; it is
  // turned off again explicitly.
  ASSERT_TRUE(server_.SetRefuseConnections(true));
  r = Http(U("/api/v1/namespaces"));
  EXPECT_EQ(r.error, CURLE_COULDNT_CONNECT);
  ASSERT_TRUE(server_.SetRefuseConnections(false));
  // The same URL works again, so the server must have come back on the port it had before.
  EXPECT_EQ(Http(U("/api/v1/namespaces")).status, 200);
  // Faults through the admin path too.
  r = Http(U("/_fake/faults"), "POST", R"({"path":"/api/v1/pods","status":500,"message":"boom","times":1})");
  // The admin path answers on its own behalf, and the fault then applies to the next request for
  // pods.
  ASSERT_EQ(r.status, 200) << r.body;
  r = Http(U("/api/v1/pods"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json().at("message"), "boom");
}

// Measures the average length of a pod as compact JSON and not the single pods, which may differ.
// Additions to the generator's pod template can push it over the upper limit.
TEST_F(ApiTest, GeneratedPodsAreRealisticInSize) {
  auto pods = Http(U("/api/v1/pods")).Json().at("items").as_array();
  ASSERT_EQ(pods.size(), 12u);
  size_t total = 0;
  for (const auto& p : pods) total += json::serialize(p).size();
  size_t average = total / pods.size();
  EXPECT_GT(average, 1900u);
  EXPECT_LT(average, 3200u);
  // The metrics lists must match the shape: one entry per node and one per pod.
  EXPECT_EQ(Http(U("/apis/metrics.k8s.io/v1beta1/nodes")).Json().at("items").as_array().size(), 2u);
  EXPECT_EQ(Http(U("/apis/metrics.k8s.io/v1beta1/pods")).Json().at("items").as_array().size(), 12u);
  // Every container status has what the published schema requires.
  for (const auto& p : pods) {
    // `at_pointer` throws when a pod has no container statuses at all, so that case fails the test
    // too.
    for (const auto& c : p.at_pointer("/status/containerStatuses").as_array()) {
      for (const char* key : {"name", "state", "ready", "restartCount", "image", "imageID", "containerID", "started"}) {
        EXPECT_TRUE(c.as_object().contains(key)) << key << " in " << json::serialize(c);
      }
    }
  }
}

// Checks how an image reference from a pod spec is written out in full in the container's status,
// and that the IDs made from it agree with it.
TEST(RuntimeImageNameTest, NamesAsContainerdReportsThem) {
  struct Case {
    const char* image;
    const char* name;
    const char* image_id_start;
  };
  // The first part of a name is a registry if it has a dot or a colon or is "localhost"; otherwise
  // docker.io goes in front, with library/ for a single-part name. A missing tag becomes latest,
  // except after a digest. In "registry:5000/app" the colon belongs to the host, so the tag is
  // still missing. The ID has the repository without its tag, followed by a digest; a digest given
  // in the reference is kept.
  const Case cases[] = {
      {"nginx", "docker.io/library/nginx:latest", "docker.io/library/nginx@sha256:"},
      {"nginx:1.27", "docker.io/library/nginx:1.27", "docker.io/library/nginx@sha256:"},
      {"acme/app:2", "docker.io/acme/app:2", "docker.io/acme/app@sha256:"},
      {"ghcr.io/acme/app", "ghcr.io/acme/app:latest", "ghcr.io/acme/app@sha256:"},
      {"localhost/app:1", "localhost/app:1", "localhost/app@sha256:"},
      {"registry:5000/app", "registry:5000/app:latest", "registry:5000/app@sha256:"},
      {"nginx@sha256:0123", "docker.io/library/nginx@sha256:0123", "docker.io/library/nginx@sha256:0123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(RuntimeImageName(c.image), c.name);
    // The status is built from the short form, so this shows that it applies the same naming as
    // RuntimeImageName.
    json::object status = RunningContainerStatus("c", c.image, "2024-01-01T00:00:00Z", 0, "uid/c");
    EXPECT_EQ(status.at("image"), c.name);
    EXPECT_TRUE(status.at("imageID").as_string().starts_with(c.image_id_start)) << status.at("imageID");
  }
  // The same image has the same ID; two containers never share one.
  auto a = RunningContainerStatus("a", "nginx", "", 0, "uid/a");
  // The two calls differ in the container's name and in the last argument, and share the image.
  auto b = RunningContainerStatus("b", "nginx", "", 0, "uid/b");
  EXPECT_EQ(a.at("imageID"), b.at("imageID"));
  EXPECT_NE(a.at("containerID"), b.at("containerID"));
}

// One path in two encodings, chosen by the Accept header.
TEST_F(ApiTest, OpenApiV2AsJsonAndProtobuf) {
  Reply v2 = Http(U("/openapi/v2"), "GET", "", {"Accept: application/json"});
  ASSERT_EQ(v2.status, 200);
  EXPECT_EQ(v2.content_type, "application/json");
  json::value doc = v2.Json();
  EXPECT_EQ(doc.at("swagger"), "2.0");
  // In a JSON Pointer ~1 stands for a slash, so the long middle part is a single key, the path
  // "/apis/apps/v1/namespaces/{namespace}/deployments/{name}".
  const json::value& patch = doc.at_pointer("/paths/~1apis~1apps~1v1~1namespaces~1{namespace}~1deployments~1{name}/patch");
  // Comparing serialized text also fixes the order of the keys and of the list below.
  EXPECT_EQ(json::serialize(patch.at("x-kubernetes-group-version-kind")),
            R"({"group":"apps","version":"v1","kind":"Deployment"})");
  EXPECT_EQ(json::serialize(patch.at("consumes")),
            R"(["application/json-patch+json","application/merge-patch+json","application/apply-patch+yaml"])");

  Reply pb = Http(U("/openapi/v2"), "GET", "", {"Accept: application/com.github.proto-openapi.spec.v2@v1.0+protobuf"});
  ASSERT_EQ(pb.status, 200);
  // The answer's type is spelled with a dot before v1.0 where the request has an at sign.
  EXPECT_EQ(pb.content_type, "application/com.github.proto-openapi.spec.v2.v1.0+protobuf");
  // Document.swagger (field 1) first, then the rest; kubectl 1.27 reading it
  // whole is the conformance suite's case.
  EXPECT_EQ(pb.body.substr(0, 5), std::string("\x0a\x03" "2.0", 5));
  EXPECT_NE(pb.body.find("io.k8s.fake.apps.v1.Deployment"), std::string::npos);
}

// A bare WebSocket client, enough for the port-forward protocol.
class WsClient {
 public:
  // Connects to the loopback address and makes the opening handshake, offering `protocol` as it is
  // given, which may be a comma-separated list. True only for a 101 answer. Call it once per
  // object; the destructor closes the socket.
  bool Connect(int port, const std::string& path, const std::string& protocol) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Protocol: {}\r\n\r\n",
                                  path, protocol);
    ::send(fd_, req.data(), req.size(), 0);
    // The headers may come in several reads, and the last of these may already hold the first
    // frames.
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return false;
    }
    head_ = buf_.substr(0, buf_.find("\r\n\r\n"));
    // The 4 bytes are the blank line that ends the headers. Whatever follows stays in `buf_` for
    // Receive; clearing the buffer would lose the frames that arrived together with the 101.
    buf_.erase(0, head_.size() + 4);
    return head_.starts_with("HTTP/1.1 101");
  }
  // Drops the TCP connection without a close frame. This is how the tests end a session from the
  // client's side.
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends one complete, masked binary frame. The caller puts the channel byte first in the
  // payload. The two length forms here reach 65535 bytes; larger frames are built with Frame and
  // sent with SendRaw.
  void Send(std::string_view payload) {
    std::string f;
    // The final-fragment bit together with opcode 2, binary.
    f.push_back(static_cast<char>(0x82));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      // 126 announces a 16-bit length, high byte first. A payload of 3001 bytes is 0x0bb9 and
      // gives 0x0b, 0xb9.
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    // The protocol requires clients to mask. The receiver just applies the same XOR again, so a
    // fixed key serves as well as a random one here.
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    ::send(fd_, f.data(), f.size(), 0);
  }
  // Raw bytes, `step` at a time (a frame split over many reads).
  void SendRaw(std::string_view bytes, size_t step = SIZE_MAX) {
    // Without TCP_NODELAY the kernel may join small pieces into one segment, and the server would
    // not see the frame split up.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The default step sends everything in the first round: `substr` stops at the end of the
    // bytes, and `off` then goes from 0 to SIZE_MAX, which ends the loop without wrapping. `step`
    // must not be 0.
    for (size_t off = 0; off < bytes.size(); off += step) {
      std::string_view piece = bytes.substr(off, step);
      ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
    }
  }
  // The next data message's payload (nullopt once closed); pongs go to pongs().
  std::optional<std::string> Receive() {
    // Looks for a complete frame in `buf_` and reads more only if there is none, so several frames
    // from one read are handed out by successive calls. Pongs are put aside on the way.
    while (true) {
      if (buf_.size() >= 2) {
        // The low seven bits hold the length, or 126 or 127 as a sign that a longer field follows.
        // `off` is the size of the header. Frames from the server are not masked, so the payload
        // starts directly after it.
        size_t len = static_cast<uint8_t>(buf_[1]) & 0x7f, off = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
          off = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          // Eight bytes, most significant first.
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buf_[2 + i]);
          off = 10;
        }
        // If `len` is still 126 or 127 with `off` at 2, the longer length field has not arrived in
        // full and `len` is not a length yet. After 0x82 0x7e 0x0b, for example, the loop goes
        // back to read more.
        if ((len < 126 || off > 2) && buf_.size() >= off + len) {
          uint8_t opcode = buf_[0] & 0x0f;
          std::string payload = buf_.substr(off, len);
          // Removed before the opcode is looked at, so `buf_` begins at the next frame whichever
          // way this one is handled.
          buf_.erase(0, off + len);
          // Opcode 8 is the close frame. To the caller it looks the same as a connection that
          // ended.
          if (opcode == 0x8) return std::nullopt;
          if (opcode == 0xA) {
            pongs_.push_back(payload);
            continue;
          }
          return payload;
        }
      }
      // Nothing complete is buffered, and the connection has ended or failed; a partial frame left
      // behind is not returned.
      if (!Fill()) return std::nullopt;
    }
  }
  const std::string& head() const { return head_; }
  const std::vector<std::string>& pongs() const { return pongs_; }

 private:
  // One blocking read, which may bring part of a frame or several at once. False at the end of the
  // connection and on an error.
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  // After Connect, `buf_` starts at a frame border; `head_` keeps the handshake's status line and
  // headers for the checks on the chosen protocol.
  std::string buf_, head_;
  std::vector<std::string> pongs_;
};

// One client frame: FIN flag, opcode, masked or not, with the shortest length
// encoding.
std::string Frame(bool fin, uint8_t opcode, std::string_view payload, bool masked = true) {
  // Unlike WsClient::Send this can also build fragments, pings, 64-bit lengths and unmasked
  // frames. The tests join its results into one string and leave it to SendRaw how that is cut up.
  std::string f;
  // The opcodes used below are 0x2 for binary, 0x0 for the continuation of a fragmented message
  // and 0x9 for a ping.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const char bit = masked ? static_cast<char>(0x80) : 0;
  // Up to 125 bytes the length fits into the second byte, up to 65535 it takes 16 bits, beyond
  // that 64. The channel byte counts: 100001 letters make a payload of 100002.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(bit | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(bit | 127));
    // Widened to 64 bits first, because the shift goes up to 56 and would be undefined on a 32-bit
    // size_t.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xff));
  }
  const char mask[4] = {0x5a, 0x13, static_cast<char>(0xc4), 0x7e};
  if (masked) f.append(mask, 4);
  // The key repeats every four bytes, counted from the start of this frame's payload.
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  return f;
}

// The alphabet over and over, starting `from` letters in: Letters(3, 25) is "zab". Giving each
// frame another start makes dropped or swapped neighbours show up in the comparison.
std::string Letters(size_t n, size_t from = 0) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

// Sends 3000 bytes through the port-forward to an echo and back, then asks for a port that has no
// target and expects the reason on the error channel.
TEST_F(ApiTest, PortForwardCarriesBytesBothWays) {
  // An echo server stands for the container's port.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the initializer, so the kernel picks a free one; getsockname below reads
  // back which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 4);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Serves a single connection and ends when the other side closes it.
  std::thread echo([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<size_t>(n), 0);
    ::close(c);
  });
  auto pod = Http(U("/api/v1/namespaces/team-0/pods")).Json().at("items").as_array()[0];
  std::string name(pod.at("metadata").at("name").as_string());
  // Ties port 8080 of this pod to the echo. The request further down for port 9999 has no such
  // entry.
  server_.SetPortForwardTarget("team-0", name, 8080, fmt::format("127.0.0.1:{}", ntohs(a.sin_port)));
  {
    WsClient ws;
    ASSERT_TRUE(ws.Connect(server_.port(), "/api/v1/namespaces/team-0/pods/" + name + "/portforward?ports=8080",
                           "v4.channel.k8s.io"));
    EXPECT_NE(ws.head().find("Sec-WebSocket-Protocol: v4.channel.k8s.io"), std::string::npos);
    // The first frame of each channel is its port, little-endian.
    EXPECT_EQ(ws.Receive(), std::string("\x00\x90\x1f", 3));
    // Channel 1 is the error stream of the first port, channel 0 its data. 8080 is 0x1f90, hence
    // 0x90 before 0x1f. The explicit length 3 matters for the frame above, whose first byte is
    // NUL.
    EXPECT_EQ(ws.Receive(), std::string("\x01\x90\x1f", 3));
    std::string payload(3000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    // The NUL in front selects the data channel and is not part of what the echo gets.
    ws.Send(std::string(1, '\0') + payload);
    // The bytes may come back in other portions than they were sent, each with a channel byte of
    // its own, so they are gathered until all have arrived.
    std::string got;
    while (got.size() < payload.size()) {
      auto frame = ws.Receive();
      ASSERT_TRUE(frame);
      ASSERT_EQ((*frame)[0], '\0');
      got += frame->substr(1);
    }
    EXPECT_EQ(got, payload);
  }
  // The client went out of scope just above and closed its connection. That lets the echo's read
  // end, so this join must come after the block.
  echo.join();
  ::close(lfd);

  // No target: the error channel says so.
  WsClient ws;
  ASSERT_TRUE(ws.Connect(server_.port(), "/api/v1/namespaces/team-0/pods/" + name + "/portforward?ports=9999",
                         "v4.channel.k8s.io"));
  // The two port announcements are sent without a target too and are skipped here; the third frame
  // is the error.
  ws.Receive();
  ws.Receive();
  auto err = ws.Receive();
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)[0], '\x01');
  EXPECT_NE(err->find("error forwarding port 9999"), std::string::npos) << *err;
}

// However the client's frames arrive (lengths of every encoding, fragments
// with a ping between them, a frame a byte at a time, many frames in one
// write, no mask), the port-forward stream carries exactly their payload.
TEST_F(ApiTest, PortForwardReadsFramesHoweverTheyArrive) {
  // An echo as in the test before, but used by a connection per case.
  halcyra::testing::LoopbackTarget echo([](int fd) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      // A short or failed write ends the echo, and the case then fails with the number of bytes it
      // got so far.
      if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  auto pod = Http(U("/api/v1/namespaces/team-0/pods")).Json().at("items").as_array()[0];
  std::string name(pod.at("metadata").at("name").as_string());
  server_.SetPortForwardTarget("team-0", name, 8080, fmt::format("127.0.0.1:{}", echo.port()));
  // Built by count, as the literal "\0" would convert to an empty string.
  const std::string data0 = std::string(1, '\0');
  // 50 frames of 1002 bytes of payload each, written in one go, so that one read on the server can
  // hold many of them and end inside another.
  std::string many;
  for (int i = 0; i < 50; ++i) many += Frame(true, 0x2, data0 + Letters(1001, i));
  std::string many_want;
  for (int i = 0; i < 50; ++i) many_want += Letters(1001, i);
  // More than the server reads at once, in frames that straddle its reads.
  std::string large, large_want;
  for (int i = 0; i < 8; ++i) {
    large += Frame(true, 0x2, data0 + Letters(100001, i));
    large_want += Letters(100001, i);
  }
  // `bytes` holds whole frames with their headers, `want` just the payload without channel bytes
  // and pings. In the fragmented case only the first fragment has a channel byte, since the parts
  // form one message.
  struct Case {
    std::string name;
    std::string bytes;  // what the client writes
    size_t step;        // written this many bytes at a time
    std::string want;   // what comes back from the echo
    std::vector<std::string> pongs;
  } cases[] = {
      {"short", Frame(true, 0x2, data0 + "hello"), SIZE_MAX, "hello", {}},
      {"16-bit length", Frame(true, 0x2, data0 + Letters(3000)), SIZE_MAX, Letters(3000), {}},
      {"64-bit length", Frame(true, 0x2, data0 + Letters(300001)), SIZE_MAX, Letters(300001), {}},
      {"fragments around a ping",
       Frame(false, 0x2, data0 + "abc") + Frame(true, 0x9, "p1") + Frame(false, 0x0, "def") + Frame(true, 0x0, "g"),
       SIZE_MAX, "abcdefg", {"p1"}},
      {"a byte at a time", Frame(true, 0x2, data0 + Letters(999)), 1, Letters(999), {}},
      {"many frames in one write", many, SIZE_MAX, many_want, {}},
      {"large frames in one write", large, SIZE_MAX, large_want, {}},
      {"unmasked", Frame(true, 0x2, data0 + Letters(13), false), SIZE_MAX, Letters(13), {}},
  };
  // Each case has its own connection, so a stream that got out of step cannot spoil the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws;
    ASSERT_TRUE(ws.Connect(server_.port(), "/api/v1/namespaces/team-0/pods/" + name + "/portforward?ports=8080",
                           "v4.channel.k8s.io"));
    EXPECT_EQ(ws.Receive(), std::string("\x00\x90\x1f", 3));
    EXPECT_EQ(ws.Receive(), std::string("\x01\x90\x1f", 3));
    ws.SendRaw(c.bytes, c.step);
    // Stops at the expected length, as the connection stays open. A pong arriving in between is
    // put aside by Receive and compared after the loop.
    std::string got;
    while (got.size() < c.want.size()) {
      auto frame = ws.Receive();
      ASSERT_TRUE(frame) << "after " << got.size() << " bytes";
      ASSERT_EQ((*frame)[0], '\0');
      got += frame->substr(1);
    }
    // Reports where the texts part instead of printing up to 800,008 letters. The form with four
    // iterators also copes with results of different length.
    auto diff = std::mismatch(got.begin(), got.end(), c.want.begin(), c.want.end());
    EXPECT_TRUE(got == c.want) << got.size() << " bytes back, first difference at " << (diff.first - got.begin());
    EXPECT_EQ(ws.pongs(), c.pongs);
  }
}

// Reads frames until the server closes; returns the bytes per channel.
std::map<int, std::string> Drain(WsClient& ws) {
  std::map<int, std::string> out;
  while (auto frame = ws.Receive()) {
    // Without a channel byte there is nothing to assign the frame to.
    if (frame->empty()) continue;
    // Through uint8_t, so that a channel byte above 127 does not become a negative key. Output
    // split over several frames is joined in order of arrival.
    out[static_cast<uint8_t>((*frame)[0])] += frame->substr(1);
  }
  return out;
}

// Three commands over the channels: 0 is stdin, 1 stdout, 2 stderr, 3 the final status, 4 the
// terminal size. Drain waits for the server to close, so each command has to end by itself.
TEST_F(ApiTest, ExecOverWebSocketV5AndV4) {
  std::string name(Http(U("/api/v1/namespaces/team-0/pods")).Json().at("items").as_array()[0].at("metadata").at("name").as_string());
  std::string base = "/api/v1/namespaces/team-0/pods/" + name;
  {
    WsClient ws;
    // The repeated command parameters are the argument list. Decoded, the script is "cat; echo e
    // >&2; exit 5", which uses stdin, both outputs and an exit code other than 0.
    ASSERT_TRUE(ws.Connect(server_.port(),
                           base + "/exec?command=sh&command=-c&command=cat%3B%20echo%20e%20%3E%262%3B%20exit%205"
                                  "&stdin=true&stdout=true&stderr=true",
                           "v5.channel.k8s.io, v4.channel.k8s.io"));
    EXPECT_NE(ws.head().find("Sec-WebSocket-Protocol: v5.channel.k8s.io"), std::string::npos) << ws.head();
    // The length is given because the text starts with NUL, the stdin channel. `cat` goes on
    // waiting for input until the close message that follows; without that one the command would
    // not finish.
    ws.Send(std::string("\0abc\n", 5));
    ws.Send(std::string("\xff\0", 2));  // v5: stdin is closed
    auto ch = Drain(ws);
    EXPECT_EQ(ch[1], "abc\n");
    EXPECT_EQ(ch[2], "e\n");
    // The outcome comes as a Status object on channel 3. The exit code is in the details, as the
    // text "5" and not as a number.
    json::value status = json::parse(ch[3]);
    EXPECT_EQ(status.at("status"), "Failure");
    EXPECT_EQ(status.at("reason"), "NonZeroExitCode");
    EXPECT_EQ(status.at("details").at("causes").as_array()[0].at("reason"), "ExitCode");
    EXPECT_EQ(status.at("details").at("causes").as_array()[0].at("message"), "5");
  }
  {
    WsClient ws;
    // v4 has no message to close stdin; `echo` reads none and ends without it.
    ASSERT_TRUE(ws.Connect(server_.port(), base + "/exec?command=echo&command=hi&stdout=true", "v4.channel.k8s.io"));
    auto ch = Drain(ws);
    EXPECT_EQ(ch[1], "hi\n");
    EXPECT_EQ(json::parse(ch[3]).at("status"), "Success");
  }
  {
    // A terminal takes its size from the resize channel.
    WsClient ws;
    // The half second before `stty size` gives the resize message below time to arrive; read too
    // early, the size would be another.
    ASSERT_TRUE(ws.Connect(server_.port(),
                           base + "/exec?command=sh&command=-c&command=sleep%200.5%3B%20stty%20size&stdin=true&stdout=true&tty=true",
                           "v5.channel.k8s.io"));
    // `stty size` prints rows before columns, so a width of 100 and a height of 40 appear as "40
    // 100". It is searched for, as a terminal may put a carriage return before the newline.
    ws.Send(std::string("\x04") + R"({"Width":100,"Height":40})");
    auto ch = Drain(ws);
    EXPECT_NE(ch[1].find("40 100"), std::string::npos) << ch[1];
  }
  // SPDY is refused so that kubectl cannot fall back to it.
  Reply r = Http(U(base + "/exec?command=true&stdout=true"), "POST", "",
                 {"Connection: Upgrade", "Upgrade: SPDY/3.1", "X-Stream-Protocol-Version: v4.channel.k8s.io"});
  // A plain HTTP error instead of a 101, with a Status that tells the reason.
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.Json().at("message").as_string().find("SPDY upgrade refused"), std::string::npos);
}

// Output of the container's main process and typed input both show up on the attached client's
// stdout channel.
TEST_F(ApiTest, AttachShowsWhatTheContainerWrites) {
  auto pod = Http(U("/api/v1/namespaces/team-0/pods")).Json().at("items").as_array()[0];
  std::string name(pod.at("metadata").at("name").as_string());
  std::string container(pod.at("spec").at("containers").as_array()[0].at("name").as_string());
  WsClient ws;
  ASSERT_TRUE(ws.Connect(server_.port(), "/api/v1/namespaces/team-0/pods/" + name + "/attach?stdin=true&stdout=true",
                         "v5.channel.k8s.io"));
  // Written after the connection is made, since attach shows what comes from then on. The line is
  // passed without a newline and arrives with one.
  server_.AppendLog("team-0", name, container, "from the main process");
  auto frame = ws.Receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("\x01") + "from the main process\n");
  // Six bytes: the stdin channel and "typed". The fake gives the input back as a line of output,
  // which is why a newline is expected that was not sent.
  ws.Send(std::string("\0typed", 6));
  frame = ws.Receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("\x01") + "typed\n");
}

// Browsers add an Origin header to cross-site requests, while kubectl sends none, so its presence
// is what the server goes by.
TEST_F(ApiTest, BrowserRequestsAreRefused) {
  Reply r = Http(U("/api/v1/namespaces"), "GET", "", {"Origin: http://evil.example"});
  EXPECT_EQ(r.status, 403);
}

}  // namespace
}  // namespace halcyra::fake

namespace halcyra::fake {
namespace {

// Tells the two refusals apart: 401 when the server cannot say who is asking, 403 when it can and
// the user may not.
TEST(ApiAuthTest, UnauthorizedAndForbiddenAreStatusBodies) {
  FakeApiServer server;
  FakeOptions opts;
  opts.auth = AuthMode::kToken;
  // Maps the token to its user. That user is then listed as forbidden, so the token is accepted
  // and the request still refused.
  opts.tokens = {{"viewer-token", "viewer"}};
  opts.forbidden_users = {"viewer"};
  auto url = server.Start(opts);
  ASSERT_TRUE(url);
  // Without anonymous requests, no credentials at all answer 401.
  Reply r = Http(*url + "/api/v1/namespaces");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json().at("kind"), "Status");
  EXPECT_EQ(r.Json().at("reason"), "Unauthorized");
  EXPECT_EQ(Http(*url + "/version").status, 200) << "anonymous /version stays open";
  r = Http(*url + "/api/v1/namespaces", "GET", "", {"Authorization: Bearer viewer-token"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Json().at("reason"), "Forbidden");
  // The token the server has for itself is not in the map above and has full access.
  r = Http(*url + "/api/v1/namespaces", "GET", "", {"Authorization: Bearer " + server.token()});
  EXPECT_EQ(r.status, 200);
  r = Http(*url + "/api/v1/namespaces", "GET", "", {"Authorization: Bearer nonsense"});
  EXPECT_EQ(r.status, 401);
}

// With anonymous requests on (as on a real server), no credentials make the
// user system:anonymous, whom RBAC refuses all but the public-info paths.
TEST(ApiAuthTest, AnonymousRequestsAreRefusedByRbac) {
  // Differs from the test above in one option, anonymous_auth, which turns the answer to a request
  // without credentials from 401 into 403.
  FakeApiServer server;
  FakeOptions opts;
  opts.auth = AuthMode::kToken;
  opts.anonymous_auth = true;
  auto url = server.Start(opts);
  ASSERT_TRUE(url);
  struct Case {
    std::string method, path;
    std::string message;  // empty: 200
  };
  // Two kinds of text. For resources it names the verb (list for a collection, get for a single
  // object, create for a POST), the API group, which is empty for core, and the scope. For other
  // paths it gives just the verb and the path.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/namespaces",
       "namespaces is forbidden: User \"system:anonymous\" cannot list resource \"namespaces\" in API group \"\" at "
       "the cluster scope"},
      {"GET", "/apis/apps/v1/namespaces/default/deployments/web",
       "deployments.apps \"web\" is forbidden: User \"system:anonymous\" cannot get resource \"deployments\" in API "
       "group \"apps\" in the namespace \"default\""},
      {"POST", "/api/v1/namespaces",
       "namespaces is forbidden: User \"system:anonymous\" cannot create resource \"namespaces\" in API group \"\" "
       "at the cluster scope"},
      // Discovery is for authenticated users only.
      {"GET", "/api", "forbidden: User \"system:anonymous\" cannot get path \"/api\""},
      {"GET", "/apis/apps/v1", "forbidden: User \"system:anonymous\" cannot get path \"/apis/apps/v1\""},
      {"GET", "/openapi/v3", "forbidden: User \"system:anonymous\" cannot get path \"/openapi/v3\""},
      {"GET", "/", "forbidden: User \"system:anonymous\" cannot get path \"/\""},
      {"GET", "/version", ""},
      {"GET", "/healthz", ""},
      {"GET", "/readyz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // "{}" is no valid Namespace, so a 403 here also shows that permission is decided before the
    // body is looked at.
    Reply r = Http(*url + c.path, c.method, c.method == "POST" ? "{}" : "");
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 200);
      continue;
    }
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Json().at("reason"), "Forbidden");
    EXPECT_EQ(r.Json().at("message"), json::value(c.message));
  }
  // A credential that fails is still a 401, even on /version.
  for (const char* path : {"/api/v1/namespaces", "/version"}) {
    Reply r = Http(*url + path, "GET", "", {"Authorization: Bearer nonsense"});
    EXPECT_EQ(r.status, 401) << path;
  }
  // Allowing anonymous requests takes nothing from one with a good token.
  EXPECT_EQ(Http(*url + "/api/v1/namespaces", "GET", "", {"Authorization: Bearer " + server.token()}).status, 200);
}

// A hand-written upstream answers one request that reaches it through the API server's proxy path,
// and keeps what it was sent.
TEST(ApiProxyTest, ServiceProxyReachesItsTarget) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 4);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Filled by the upstream thread and read here only after the join, so it needs no lock.
  std::string seen;
  std::thread upstream([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    // Reads up to the blank line after the headers, which is the whole of a GET, as it has no
    // body.
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    // Content-Length is the 5 bytes of "hello". With the close announced too, the proxy knows that
    // nothing else follows.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    ::send(c, reply.data(), reply.size(), 0);
    ::close(c);
  });
  FakeApiServer server;
  auto url = server.Start({});
  ASSERT_TRUE(url);
  // The target is stored under the service's port name, "https". How it is dialled depends on the
  // scheme in the request path and not on this name.
  server.SetServiceProxyTarget("default", "kubernetes", "https", fmt::format("127.0.0.1:{}", ntohs(a.sin_port)));
  // A plain upstream: the scheme "http:" (an "https:" name is dialled over
  // TLS, as the real server does; the Argo CD client tests cover that).
  Reply r = Http(*url + "/api/v1/namespaces/default/services/http:kubernetes:https/proxy/metrics?x=1");
  upstream.join();
  ::close(lfd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  // What follows /proxy in the path is passed on together with the query; the part that names the
  // service is stripped.
  EXPECT_TRUE(seen.starts_with("GET /metrics?x=1 HTTP/1.1")) << seen;
  // The service is looked up first, so an unknown one is a NotFound for services and not a failed
  // connection.
  r = Http(*url + "/api/v1/namespaces/default/services/nothere:80/proxy/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json().at("message"), "services \"nothere\" not found");
}

// Runs the built program as a child process and uses it the way a script would: read the URL, read
// the kubeconfig, stop it with a signal.
TEST(StandaloneTest, PrintsItsUrlWritesAKubeconfigAndStopsOnSigterm) {
  // A temporary directory, so the kubeconfig written here does not touch the user's own.
  halcyra::testing::TempHome home;
  std::string kubeconfig = home.path() + "/kc";
  halcyra::testing::BackendProcess::Options o;
  o.program = std::string(HALCYRA_BUILD_DIR) + "/fake-apiserver";
  o.args = {"--kubeconfig-out", kubeconfig, "--context", "bench", "--tls", "--auth", "token", "--pods", "6"};
  o.pipe_stdin = false;
  halcyra::testing::BackendProcess p(o);
  ASSERT_TRUE(p.Start());
  // The first line is the URL and also the sign that the server is ready. The kubeconfig is read
  // right after it without waiting, so the program must have written the file before it prints the
  // line.
  auto line = p.FirstLine();
  ASSERT_TRUE(line) << p.Stderr();
  EXPECT_TRUE(line->starts_with("https://127.0.0.1:")) << *line;
  std::ifstream in(kubeconfig);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("current-context: \"bench\""), std::string::npos) << text;
  // The certificate data goes with --tls and the token below with --auth token; a client needs
  // both to connect with this file.
  EXPECT_NE(text.find("certificate-authority-data:"), std::string::npos);
  EXPECT_NE(text.find("token:"), std::string::npos);
  p.Signal(SIGTERM);
  auto code = p.Wait(10s);
  ASSERT_TRUE(code);
  // A process killed by an unhandled SIGTERM would have no exit code of 0, so this shows that the
  // program caught the signal and shut down in order.
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace halcyra::fake
