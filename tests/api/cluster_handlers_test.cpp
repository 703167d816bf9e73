// The cluster group and alias routes in-process, over a real store in a
// temporary folder: replies with their exact keys and statuses, bad input,
// missing rows, and the success statuses kept for store failures.
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api_fixtures.h"
#include "support/backend_process.h"

namespace halcyra::api {
namespace {

using testing::Json;
using testing::LogCapture;
using testing::Reply;
using testing::Serve;

// Seeded groups as the store replies them.
const std::string kDev =
    R"({"id":1,"name":"dev","description":"Development environments","isPredefined":true,"isDeleted":false,"order":1})";
// These texts are compared byte for byte, so key order and spacing count as well as the values.
// Each one holds the group's seeded order; a test that changes an order has to spell the group out
// again.
const std::string kQa =
    R"({"id":2,"name":"qa","description":"Quality Assurance environments","isPredefined":true,"isDeleted":false,"order":2})";
const std::string kStg =
    R"({"id":3,"name":"stg","description":"Staging environments","isPredefined":true,"isDeleted":false,"order":3})";
const std::string kProd =
    R"({"id":4,"name":"prod","description":"Production environments","isPredefined":true,"isDeleted":false,"order":4})";
const std::string kLab =
    R"({"id":5,"name":"lab","description":"Lab/Experimental environments","isPredefined":true,"isDeleted":false,"order":5})";
const std::string kSuccess = R"({"success":true})";

// One request and the reply it must get. The target is the path below /api/v1, because Do puts the
// prefix in front.
struct Step {
  std::string method;
  std::string target;
  std::string body;
  int status;
  // The exact reply; "error" means {"error": <any text>} with no other key.
  std::string want;
};

// Each test gets its own temporary home and newly opened store, so ids start again at 6 for the
// first custom group. SetUp opens the store and Build puts a handler and an engine over it; tests
// then talk to the engine through Do or, for a table of steps, Run.
class GroupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Open(home.path());
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a null
    // store or engine.
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    // Only the store is passed in; the group and alias routes need no other part of the handler to
    // answer these tests.
    Build(Handler::FromParts({.db = db}));
  }
  // Also called by a test to swap in another handler after SetUp. The engine is made anew each
  // time, so routes registered for the earlier handler are gone and requests reach just the new
  // one.
  void Build(std::shared_ptr<Handler> h) {
    handler = std::move(h);
    engine = std::make_unique<http::Engine>();
    handler->RegisterRoutes(engine->Group("/api/v1"));
  }
  // Runs one request straight through the engine, with no socket or process in between, and
  // returns the finished reply.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(*engine, method, "/api/v1" + target, body);
  }
  // Sends the steps in order against the same store, so a step sees what the earlier ones wrote
  // and moving one can change the ids and orders expected later. Every reply, errors included,
  // must be JSON with the UTF-8 charset.
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      // Names the request in a failure message, since all steps share the same check lines.
      SCOPED_TRACE(s.method + " " + s.target + " " + s.body);
      Reply r = Do(s.method, s.target, s.body);
      EXPECT_EQ(r.status, s.status);
      EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
      // Used where the text comes from the store and is not pinned down. The size check makes sure
      // that no group fields come along with the error.
      if (s.want == "error") {
        auto v = Json(r.body);
        // as_object throws on anything but an object. ASSERT leaves Run here, so the remaining
        // steps are skipped while the test is marked as failed.
        ASSERT_TRUE(v.is_object()) << r.body;
        EXPECT_EQ(v.as_object().size(), 1u) << r.body;
        EXPECT_TRUE(v.as_object().contains("error")) << r.body;
      } else {
        EXPECT_EQ(r.body, s.want);
      }
    }
  }

  // Declared first and so destroyed last: the engine, the handler and the store pointer are
  // released before the temporary folder goes.
  halcyra::testing::TempHome home;
  // Shared with the handler, so a test can close the store under a handler that still holds it.
  std::shared_ptr<db::DB> db;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<http::Engine> engine;
};

// Follows two custom groups through create, update and reorder. "team" gets id 6 and "ops" id 7,
// which becomes "operations". The order step sets 7 to 0 and 1 to 9 and skips 999, so the last
// list runs 7, 2, 3, 4, 5, 6, 1 with orders 0, 2, 3, 4, 5, 6, 9. It also shows that the refused
// requests in between changed nothing.
TEST_F(GroupRoutes, GroupsRoundTrip) {
  const std::string team =
      R"({"id":6,"name":"team \u003ca\u0026b\u003e","description":"mine","isPredefined":false,"isDeleted":false,"order":6})";
  // For "order" the PUT must reach the reorder route and not the one that reads a group id, or
  // these steps would answer "invalid group ID". An empty array and null are both accepted and
  // change nothing, while an empty body is an error.
  Run({
      {"GET", "/cluster-groups", "", 200, R"({"groups":[)" + kDev + "," + kQa + "," + kStg + "," + kProd + "," + kLab + "]}"},
      // Created after the highest order; unknown keys ignored.
      {"POST", "/cluster-groups", R"({"name":"team <a&b>","description":"mine","color":"red"})", 201, team},
      {"POST", "/cluster-groups", R"({"name":"ops"})", 201,
       R"({"id":7,"name":"ops","description":"","isPredefined":false,"isDeleted":false,"order":7})"},
      // A live group's name: the create status with the store's failure, nothing added.
      {"POST", "/cluster-groups", R"({"name":"ops","description":"again"})", 201, "error"},
      // Bad input.
      {"POST", "/cluster-groups", "", 400, R"({"error":"EOF"})"},
      {"POST", "/cluster-groups", R"({"description":"no name"})", 400,
       R"({"error":"Key: 'CreateGroupRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag"})"},
      {"POST", "/cluster-groups", R"({"name":""})", 400,
       R"({"error":"Key: 'CreateGroupRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag"})"},
      {"POST", "/cluster-groups", R"({"name":5})", 400,
       R"({"error":"json: cannot unmarshal number 5 into field CreateGroupRequest.name of type string"})"},
      // Update: the name (required) and a non-empty description.
      {"PUT", "/cluster-groups/7", R"({"name":"operations","description":"on call"})", 200, kSuccess},
      {"PUT", "/cluster-groups/7", R"({"description":"x"})", 400,
       R"({"error":"Key: 'CreateGroupRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag"})"},
      {"PUT", "/cluster-groups/abc", R"({"name":"x"})", 400, R"({"error":"invalid group ID"})"},
      {"PUT", "/cluster-groups/7", R"({"name":"dev"})", 200, "error"},  // name of a live group
      {"PUT", "/cluster-groups/999", R"({"name":"ghost"})", 200, kSuccess},  // a missing row is no error
      // Order: in one transaction; ids without a live group are skipped.
      {"PUT", "/cluster-groups/order", R"([{"id":7,"order":0},{"id":999,"order":1},{"id":1,"order":9}])", 200,
       kSuccess},
      {"PUT", "/cluster-groups/order", "[]", 200, kSuccess},
      {"PUT", "/cluster-groups/order", "null", 200, kSuccess},
      {"PUT", "/cluster-groups/order", R"({"id":7,"order":1})", 400,
       R"({"error":"json: cannot unmarshal object into value of type []GroupOrderUpdate"})"},
      {"PUT", "/cluster-groups/order", R"([{"id":-7,"order":1}])", 400,
       R"({"error":"json: cannot unmarshal number -7 into field GroupOrderUpdate.id of type uint64"})"},
      {"PUT", "/cluster-groups/order", "", 400, R"({"error":"EOF"})"},
      {"GET", "/cluster-groups", "", 200,
       R"({"groups":[{"id":7,"name":"operations","description":"on call","isPredefined":false,"isDeleted":false,"order":0},)" +
           kQa + "," + kStg + "," + kProd + "," + kLab + "," + team + "," +
           R"({"id":1,"name":"dev","description":"Development environments","isPredefined":true,"isDeleted":false,"order":9}]})"},
  });
}

// Deletes groups of both kinds and then takes back a predefined one. Removing 2, 6, 3 and 4 leaves
// dev and lab, renumbered to orders 1 and 2. Creating "qa" then revives id 2 with the new
// description and puts it last, at the highest order 2 plus 1 = 3.
TEST_F(GroupRoutes, DeleteAndReviveGroups) {
  // The assignment of c1 is there to show that deleting group 6 takes its assignments with it: the
  // map is empty afterwards. An id that parses but has no group answers 200 with an error object,
  // whereas an id that does not parse answers 400.
  Run({
      {"POST", "/cluster-groups", R"({"name":"custom"})", 201,
       R"({"id":6,"name":"custom","description":"","isPredefined":false,"isDeleted":false,"order":6})"},
      {"POST", "/cluster-groups/assign", R"({"clusterName":"c1","groupId":6})", 200, kSuccess},
      // A predefined group is only marked deleted; the rest are renumbered 1, 2, 3 ...
      {"DELETE", "/cluster-groups/2", "", 200, kSuccess},
      {"DELETE", "/cluster-groups/6", "", 200, kSuccess},
      {"GET", "/cluster-groups/assignments", "", 200, R"({"assignments":{}})"},
      {"DELETE", "/cluster-groups/999", "", 200, R"({"error":"record not found"})"},
      {"DELETE", "/cluster-groups/order", "", 400, R"({"error":"invalid group ID"})"},
      {"DELETE", "/cluster-groups/-1", "", 400, R"({"error":"invalid group ID"})"},
      // "3abc" reads as 3, "0x4" as 4.
      {"DELETE", "/cluster-groups/3abc", "", 200, kSuccess},
      {"DELETE", "/cluster-groups/0x4", "", 200, kSuccess},
      {"GET", "/cluster-groups", "", 200,
       R"({"groups":[{"id":1,"name":"dev","description":"Development environments","isPredefined":true,"isDeleted":false,"order":1},)"
       R"({"id":5,"name":"lab","description":"Lab/Experimental environments","isPredefined":true,"isDeleted":false,"order":2}]})"},
      // The deleted predefined group of that name comes back, same id.
      {"POST", "/cluster-groups", R"({"name":"qa","description":"back"})", 201,
       R"({"id":2,"name":"qa","description":"back","isPredefined":true,"isDeleted":false,"order":3})"},
  });
}

// A cluster belongs to at most one group: assigning kind-c to 1 and then to 4 leaves the single
// entry 4. The two GET views show the same rows from both sides, cluster to id and group name to
// clusters. The ghost cluster, whose id 4242 has no group, is listed under the empty name.
TEST_F(GroupRoutes, AssignmentsRoundTrip) {
  // An id of 0 fails like a missing one, because the required check refuses the zero value; -1
  // fails earlier, while the JSON is decoded. With both fields missing, the messages are joined by
  // a newline, which the body holds as a backslash and an n. That is why this text is written with
  // \\n in an ordinary literal. Removing an assignment that does not exist is a success.
  Run({
      {"GET", "/cluster-groups/clusters", "", 200, R"({"clustersByGroup":{}})"},
      {"GET", "/cluster-groups/assignments", "", 200, R"({"assignments":{}})"},
      {"POST", "/cluster-groups/assign", R"({"clusterName":"arn:aws:eks:eu-west-1:1:cluster/a","groupId":4})", 200,
       kSuccess},
      {"POST", "/cluster-groups/assign", R"({"clusterName":"kind-b","groupId":1,"extra":true})", 200, kSuccess},
      {"POST", "/cluster-groups/assign", R"({"clusterName":"kind-c","groupId":1})", 200, kSuccess},
      {"POST", "/cluster-groups/assign", R"({"clusterName":"kind-c","groupId":4})", 200, kSuccess},  // moved
      // A group id without a group is accepted.
      {"POST", "/cluster-groups/assign", R"({"clusterName":"ghost","groupId":4242})", 200, kSuccess},
      {"GET", "/cluster-groups/assignments", "", 200,
       R"({"assignments":{"arn:aws:eks:eu-west-1:1:cluster/a":4,"ghost":4242,"kind-b":1,"kind-c":4}})"},
      {"GET", "/cluster-groups/clusters", "", 200,
       R"({"clustersByGroup":{"":["ghost"],"dev":["kind-b"],"prod":["arn:aws:eks:eu-west-1:1:cluster/a","kind-c"]}})"},
      // Required fields and types.
      {"POST", "/cluster-groups/assign", R"({"clusterName":"x","groupId":0})", 400,
       R"({"error":"Key: 'AssignClusterRequest.GroupID' Error:Field validation for 'GroupID' failed on the 'required' tag"})"},
      {"POST", "/cluster-groups/assign", R"({"clusterName":"x"})", 400,
       R"({"error":"Key: 'AssignClusterRequest.GroupID' Error:Field validation for 'GroupID' failed on the 'required' tag"})"},
      {"POST", "/cluster-groups/assign", R"({"clusterName":"x","groupId":-1})", 400,
       R"({"error":"json: cannot unmarshal number -1 into field AssignClusterRequest.groupId of type uint64"})"},
      {"POST", "/cluster-groups/assign", R"({})", 400,
       "{\"error\":\"Key: 'AssignClusterRequest.ClusterName' Error:Field validation for 'ClusterName' failed on the "
       "'required' tag\\nKey: 'AssignClusterRequest.GroupID' Error:Field validation for 'GroupID' failed on the "
       "'required' tag\"}"},
      // The whole rest of the path names the cluster, slashes included.
      {"DELETE", "/cluster-groups/assign/arn:aws:eks:eu-west-1:1:cluster/a", "", 200, kSuccess},
      {"DELETE", "/cluster-groups/assign/never-assigned", "", 200, kSuccess},
      {"GET", "/cluster-groups/assignments", "", 200, R"({"assignments":{"ghost":4242,"kind-b":1,"kind-c":4}})"},
  });
}

// One alias is kept per cluster name, so "second" replaces "first". An empty alias is refused like
// a missing one, which leaves DELETE as the way to drop an alias here. Deleting an unknown name
// succeeds. The cluster name with a slash has to work both as a JSON key and as the tail of a
// path.
TEST_F(GroupRoutes, AliasesRoundTrip) {
  Run({
      {"GET", "/cluster-aliases", "", 200, R"({"aliases":{}})"},
      {"POST", "/cluster-aliases", R"({"clusterName":"gke_p_europe-west1_c/x","alias":"Prod <EU>"})", 200, kSuccess},
      {"POST", "/cluster-aliases", R"({"clusterName":"kind-a","alias":"first"})", 200, kSuccess},
      {"POST", "/cluster-aliases", R"({"clusterName":"kind-a","alias":"second"})", 200, kSuccess},
      {"GET", "/cluster-aliases", "", 200,
       R"({"aliases":{"gke_p_europe-west1_c/x":"Prod \u003cEU\u003e","kind-a":"second"}})"},
      {"POST", "/cluster-aliases", R"({"clusterName":"kind-a","alias":""})", 400,
       R"({"error":"Key: 'SetAliasRequest.Alias' Error:Field validation for 'Alias' failed on the 'required' tag"})"},
      {"POST", "/cluster-aliases", R"({"alias":"x"})", 400,
       R"({"error":"Key: 'SetAliasRequest.ClusterName' Error:Field validation for 'ClusterName' failed on the 'required' tag"})"},
      {"POST", "/cluster-aliases", R"(["kind-a"])", 400,
       R"({"error":"json: cannot unmarshal array into value of type SetAliasRequest"})"},
      {"DELETE", "/cluster-aliases/gke_p_europe-west1_c/x", "", 200, kSuccess},
      {"DELETE", "/cluster-aliases/nobody", "", 200, kSuccess},
      {"GET", "/cluster-aliases", "", 200, R"({"aliases":{"kind-a":"second"}})"},
  });
}

// A valid request for each of the twelve routes, and the status it answers
// on success.
const std::vector<Step> kEveryRoute = {
    {"GET", "/cluster-groups", "", 200, ""},
    {"POST", "/cluster-groups", R"({"name":"n"})", 201, ""},
    {"PUT", "/cluster-groups/order", R"([{"id":1,"order":2}])", 200, ""},
    {"PUT", "/cluster-groups/1", R"({"name":"n2"})", 200, ""},
    {"DELETE", "/cluster-groups/1", "", 200, ""},
    {"POST", "/cluster-groups/assign", R"({"clusterName":"c","groupId":1})", 200, ""},
    {"DELETE", "/cluster-groups/assign/c", "", 200, ""},
    {"GET", "/cluster-groups/clusters", "", 200, ""},
    {"GET", "/cluster-groups/assignments", "", 200, ""},
    {"GET", "/cluster-aliases", "", 200, ""},
    {"POST", "/cluster-aliases", R"({"clusterName":"c","alias":"a"})", 200, ""},
    {"DELETE", "/cluster-aliases/c", "", 200, ""},
};

// The handler still holds a store, so it gets past the check for a missing one and fails in the
// store call itself. The error then goes out under the success status: creating a group answers
// 201 with the error, the others 200.
TEST_F(GroupRoutes, StoreFailureKeepsTheSuccessStatusAndCapturesNothing) {
  LogCapture log;
  // Closes the very store the handler uses; both share one object.
  ASSERT_TRUE(db->Close());
  // The table leaves the wanted body empty, since both tests that use it check one fixed error
  // text for all routes. They loop themselves instead of calling Run, which would compare with
  // that empty text.
  for (const Step& s : kEveryRoute) {
    SCOPED_TRACE(s.method + " " + s.target);
    Reply r = Do(s.method, s.target, s.body);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, R"({"error":"sql: database is closed"})");
  }
  // Looked at once after the loop, so it covers all twelve requests.
  EXPECT_TRUE(log.Faults().empty());
}

// Unlike a store that fails, a store that is absent counts as a server fault: the status is 500
// and the log has an entry for it.
TEST_F(GroupRoutes, WithoutStoreEveryRouteAnswers500AndIsCaptured) {
  // Replaces the handler from SetUp by one with no parts at all; db stays open but no route can
  // reach it.
  Build(Handler::FromParts({}));
  for (const Step& s : kEveryRoute) {
    SCOPED_TRACE(s.method + " " + s.target);
    // A new capture for each route, so the count below is for this route alone and the first entry
    // belongs to its valid request.
    LogCapture log;
    // Even bad input: the store test comes first.
    for (const std::string& body : {s.body, std::string("not json")}) {
      Reply r = Do(s.method, s.target, body);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, R"({"error":"database not initialized"})");
    }
    auto faults = log.Faults();
    // Two requests were sent, one per body, and each must leave exactly one fault. ASSERT also
    // protects the access to faults[0].
    ASSERT_EQ(faults.size(), 2u);
    // The logged path has to be the full one, with the prefix that Do added.
    EXPECT_NE(faults[0].find("\"path\":\"/api/v1" + s.target + "\""), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("\"method\":\"" + s.method + "\""), std::string::npos) << faults[0];
  }
}

// Calls the parser directly with the odd forms an id segment can take. Reading stops at the first
// character that cannot continue the number, and what was read so far counts. A number that is
// badly formed or too large gives no value at all.
TEST(ParseGroupID, IntegerLiteralFromTheStartOfTheSegment) {
  // The prefix picks the base: "017" is 1*8+7 = 15, "0x1F" is 1*16+15 = 31, and "0b102" stops
  // before the 2 and gives binary 10 = 2. A prefix with no digit after it has no value. An
  // underscore may stand between digits or right after a prefix, but not first, last or doubled,
  // so "1__0" is refused and not cut to 1. Leading spaces are skipped; a sign is not accepted, not
  // even a plus.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"12", 12},
      {"12abc", 12},
      {"12.5", 12},
      {"  7", 7},
      {"0", 0},
      {"08", 0},  // a leading 0 is octal; "8" cannot continue it
      {"017", 15},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0Xff", 255},
      {"0b101", 5},
      {"0b102", 2},
      {"1_000", 1000},
      {"0x_1", 1},
      {"0_7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"abc", std::nullopt},
      {"order", std::nullopt},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"1_", std::nullopt},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"0b", std::nullopt},
      {"0b2", std::nullopt},
      {"18446744073709551616", std::nullopt},  // overflows
  };
  for (const auto& [segment, want] : cases) {
    SCOPED_TRACE("'" + segment + "'");
    // Compares optionals, so a parsed 0 as in "08" is kept apart from no value.
    EXPECT_EQ(ParseGroupID(segment), want);
  }
}

}  // namespace
}  // namespace halcyra::api
