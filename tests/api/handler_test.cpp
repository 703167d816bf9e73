// Reply conventions of the handler: respond and its fault capture,
// requireCluster, catch-all parameters, and the two channel messages.
#include "api/handler.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "api_fixtures.h"
#include "support/backend_process.h"
#include "websocket/channel_fixtures.h"
#include "websocket/core/hub.h"
#include "websocket/transport/router.h"
#include "websocket/transport/subscription_manager.h"

namespace halcyra::api {
namespace {

using testing::Json;
using testing::LogCapture;
using testing::Reply;
using testing::Serve;

// The handler here is built from no parts, which is enough for respond and requireCluster because
// neither test gives them a store, a cluster or a hub.
class RespondTest : public ::testing::Test {
 protected:
  RespondTest() : handler(Handler::FromParts({})) {}

  // One route that replies with `status`, `data` and, when set, `err`.
  Reply Call(int status, const ReplyBody& data, std::optional<Error> err, const std::string& target = "/t") {
    // The engine lives only for this call. Its routes capture the arguments by reference, so it
    // must not outlast them, and Serve has to finish before Call returns.
    http::Engine engine;
    // Two routes share one reply: the plain "/t" is the default target, while the wildcard takes
    // longer ones such as "/t/a%20b/c".
    engine.Handle("GET", "/t/*rest", [&](http::RequestContext& rc) { handler->respond(rc, status, data, err); });
    engine.Handle("GET", "/t", [&](http::RequestContext& rc) { handler->respond(rc, status, data, err); });
    return Serve(engine, "GET", target);
  }

  std::shared_ptr<Handler> handler;
  LogCapture log;
};

TEST_F(RespondTest, WritesDataWithExactlyTheStatusPassed) {
  struct Case {
    std::string name;
    int status;
    boost::json::value data;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"map keys sorted", 200, Json(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})"},
      {"html escaped", 201, Json(R"({"x":"<a&b>"})"), R"({"x":"\u003ca\u0026b\u003e"})"},
      {"empty list stays []", 206, Json(R"({"errors":[]})"), R"({"errors":[]})"},
      {"absent value is null", 200, nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.status, c.data, std::nullopt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  }
  // The fixture's log spans the whole loop, so one check at the end covers every case.
  EXPECT_TRUE(log.Faults().empty());
}

// The cases sit on both sides of the limit: 499 leaves no fault and 500 leaves one, while 700
// shows there is no upper bound. With 200 or 201 the error still replaces the data, yet the status
// stays as passed.
TEST_F(RespondTest, AnErrorReplacesTheDataAndIsCapturedFrom500Up) {
  struct Case {
    int status;
    bool captured;
  };
  for (const Case& c : {Case{200, false}, Case{201, false}, Case{400, false}, Case{499, false}, Case{500, true},
                        Case{503, true}, Case{599, true}, Case{700, true}}) {
    SCOPED_TRACE(c.status);
    // A fresh capture for each case keeps the count to this one request. A capture shared by the
    // loop would already hold two faults at the 503 case.
    LogCapture local;
    Reply r = Call(c.status, Json(R"({"data":1})"), Error("boom <1>"), "/t/a%20b/c?x=1");
    EXPECT_EQ(r.status, c.status);
    // The reply escapes the error text for HTML, while the captured fault below keeps it raw as
    // "boom <1>".
    EXPECT_EQ(r.body, R"({"error":"boom \u003c1\u003e"})");
    auto faults = local.Faults();
    if (c.captured) {
      // This has to be a fatal check, since the next statement reads faults[0]. The expected path
      // also lacks the query, so "?x=1" must not reach the log.
      ASSERT_EQ(faults.size(), 1u);
      // The concrete, decoded request path, not the route pattern.
      EXPECT_EQ(faults[0], "[ERROR] boom <1> | context={\"method\":\"GET\",\"path\":\"/t/a b/c\",\"status\":" +
                               std::to_string(c.status) + "}");
    } else {
      EXPECT_TRUE(faults.empty());
    }
  }
}

// An absent parameter and an empty one are treated alike. Values are percent-decoded, so
// "kind%2Fa%3Ab" becomes "kind/a:b", and of repeated parameters the first one counts.
TEST_F(RespondTest, RequireClusterAnswers400WhenAbsentOrEmpty) {
  http::Engine engine;
  std::optional<std::string> seen;
  bool called = false;
  engine.Handle("GET", "/s", [&](http::RequestContext& rc) {
    called = true;
    seen = handler->requireCluster(rc);
    // When the result is empty, requireCluster has already written the 400 itself. The route must
    // then write nothing more, and this is the pattern callers follow.
    if (seen) handler->respond(rc, 200, boost::json::object{{"cluster", *seen}});
  });
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/s", 400, R"({"error":"cluster parameter is required"})"},
      {"/s?cluster=", 400, R"({"error":"cluster parameter is required"})"},
      {"/s?other=x", 400, R"({"error":"cluster parameter is required"})"},
      {"/s?cluster=kind%2Fa%3Ab", 200, R"({"cluster":"kind/a:b"})"},
      {"/s?cluster=first&cluster=second", 200, R"({"cluster":"first"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Serve(engine, "GET", c.target);
    EXPECT_TRUE(called);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The 400 replies stay under the 500 limit for capture, so they leave no fault.
  EXPECT_TRUE(log.Faults().empty());
}

// Only the slash that separates the prefix from the rest is dropped: "/x//a" gives "/a", not "a".
// Slashes and colons further in stay, which keeps a cluster ARN whole.
TEST(CatchAllParam, DropsExactlyOneLeadingSlash) {
  http::Engine engine;
  std::string got;
  engine.Handle("GET", "/x/*rest", [&](http::RequestContext& rc) { got = Handler::CatchAllParam(rc, "rest"); });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/", ""}, {"/x/a", "a"}, {"/x//a", "/a"}, {"/x/arn:aws:eks:eu-west-1:1:cluster/prod", "arn:aws:eks:eu-west-1:1:cluster/prod"}};
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    // The marker tells a route that ran and produced an empty string, as for "/x/", from one that
    // never ran.
    got = "unset";
    Serve(engine, "GET", target);
    EXPECT_EQ(got, want);
  }
}

// A text that matches a rule gets that rule's code and a readable message, with the raw text kept
// in details. Other text falls back to the code "cluster_error" and serves as both message and
// details.
TEST(ClusterErrorMessage, ClassifiedOrRawAlwaysRecoverable) {
  struct Case {
    std::string name;
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"matched rule",
       "Failed to get server version: dial tcp 127.0.0.1:1: connect: connection refused",
       R"({"type":"cluster_error","cluster":"c1","errorCode":"connection_failed",)"
       R"("errorMessage":"Unable to connect to the cluster. Please check if the cluster is reachable.",)"
       R"("details":"Failed to get server version: dial tcp 127.0.0.1:1: connect: connection refused",)"
       R"("recoverable":true})"},
      {"no rule: raw text twice, no html escaping", "weird <thing> & more",
       R"({"type":"cluster_error","cluster":"c1","errorCode":"cluster_error","errorMessage":"weird <thing> & more",)"
       R"("details":"weird <thing> & more","recoverable":true})"},
      {"empty text: no details key", "",
       R"({"type":"cluster_error","cluster":"c1","errorCode":"cluster_error","errorMessage":"","recoverable":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike respond, MarshalPlain leaves "<" and "&" as they are. The comparison is on text, so
    // the order of the keys matters too.
    EXPECT_EQ(ClusterErrorMessageFor("c1", c.text).MarshalPlain(), c.json);
  }
}

// The hub is a real one, but the handler starts without it. Each test decides when to call
// SetWSHub and so can also exercise the state before that.
class BroadcastTest : public ::testing::Test {
 protected:
  BroadcastTest() {
    hub = websocket::core::Hub::NewHub(websocket::core::DefaultHubConfig(), websocket::transport::NewRouter(),
                                       websocket::transport::NewSubscriptionManager());
    handler = Handler::FromParts({});
  }
  ~BroadcastTest() override {
    // Shutdown gets five seconds, and a hub that cannot stop in time fails the test. The check is
    // non-fatal because GoogleTest's ASSERT macros cannot be used in a destructor.
    EXPECT_TRUE(hub->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))));
  }

  std::shared_ptr<websocket::core::Hub> hub;
  std::shared_ptr<Handler> handler;
};

TEST_F(BroadcastTest, EveryOpenConnectionGetsTheSameMessage) {
  auto a = websocket::testing::FakeConnection::Make();
  auto b = websocket::testing::FakeConnection::Make();
  auto closed = websocket::testing::FakeConnection::Make();
  ASSERT_TRUE(hub->RegisterConnection(a));
  ASSERT_TRUE(hub->RegisterConnection(closed));
  ASSERT_TRUE(hub->RegisterConnection(b));
  ASSERT_TRUE(closed->Close());  // its send fails; the others still get the message
  handler->SetWSHub(hub);

  // The x509 text matches a rule, so clients receive "cert_error" and a readable message, with the
  // original text in details.
  handler->broadcastClusterError("prod", "x509: certificate signed by unknown authority");
  const std::string want =
      R"({"type":"cluster_error","cluster":"prod","errorCode":"cert_error",)"
      R"("errorMessage":"TLS/Certificate error. Please check your cluster's certificate configuration.",)"
      R"("details":"x509: certificate signed by unknown authority","recoverable":true})";
  // The messages are read straight after the broadcast with no wait in between, so delivery must
  // be complete when the call returns.
  EXPECT_EQ(a->Sent(), std::vector<std::string>{want});
  EXPECT_EQ(b->Sent(), std::vector<std::string>{want});
  EXPECT_TRUE(closed->Sent().empty());

  // The name "b<" must arrive unescaped, and the empty list in the next call must be sent as []
  // rather than null.
  handler->BroadcastClustersRefreshed({{"a", "/k/one"}, {"b<", "/k/two"}}, "external_config_change:/k/two");
  handler->BroadcastClustersRefreshed({}, "cloud_import");
  const std::vector<std::string> refreshed = {
      R"({"type":"clusters_refreshed","reason":"external_config_change:/k/two",)"
      R"("clusters":[{"name":"a","kubeconfig":"/k/one"},{"name":"b<","kubeconfig":"/k/two"}]})",
      R"({"type":"clusters_refreshed","reason":"cloud_import","clusters":[]})"};
  auto sent = a->Sent();
  // One cluster error plus two refreshes makes three. The check is fatal because the range below
  // starts at begin() + 1.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), refreshed);
}

TEST_F(BroadcastTest, WithoutHubOrConnectionsNothingIsSent) {
  LogCapture log;
  handler->broadcastClusterError("prod", "connection refused");  // no hub
  handler->BroadcastClustersRefreshed({}, "cloud_import");
  auto lines = log.Lines();
  // The line is searched for among all those logged, so other output does not matter. It is an
  // ordinary line and not a fault, as the last check of this test confirms.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Cannot broadcast cluster error: wsHub is nil"), lines.end());
  handler->SetWSHub(hub);  // a hub without connections
  handler->broadcastClusterError("prod", "connection refused");
  EXPECT_TRUE(log.Faults().empty());
}

TEST(HandlerShutdown, ClosesTheStoreAndSkipsWhatIsAbsent) {
  // Declared first and so destroyed last, the directory outlives the store opened inside it.
  halcyra::testing::TempHome home;
  auto db = db::Open(home.path());
  ASSERT_TRUE(db) << db.error().message();
  // The test keeps its own pointer to the store, which lets it query after Shutdown and see that
  // the store was really closed.
  auto handler = Handler::FromParts({.db = *db});
  handler->Shutdown();
  auto groups = (*db)->GetGroups();
  // The query has to fail before error() may be read, hence the fatal check.
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().message(), "sql: database is closed");
  Handler::FromParts({})->Shutdown();  // nothing to close
}

}  // namespace
}  // namespace halcyra::api
