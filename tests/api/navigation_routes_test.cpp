// Detail-tab state and navigation history through their routes: the
// default tab, eviction of the oldest write at 500 objects (reads never
// save an entry), keys taken exactly as sent; back, forward, truncation
// after going back, the 100-entry limit, clear, tab ids from the catch-all,
// entries handed back as they came (offsets kept, optional keys left out).
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/detail_tabs.h"
#include "api/handler.h"
#include "api/navigation_service.h"
#include "api_fixtures.h"

namespace halcyra::api {
namespace {

using ::testing::HasSubstr;
using testing::Json;
using testing::Reply;
using testing::Serve;

// Fixture for tab state and navigation. The handler is built from empty parts, with no cluster
// access, cache or store given, and both kinds of state are reached through it. gtest makes a new
// fixture for each test, so no tab or history carries over.
class TabRoutes : public ::testing::Test {
 protected:
  // The member initializers below have run by the time this body does, so handler and engine are
  // ready to use.
  TabRoutes() { handler->RegisterRoutes(engine.Group("/api/v1")); }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(engine, method, "/api/v1" + target, body);
  }
  // The query is either empty or starts with "?", since it is appended to the path unchanged.
  std::string Tab(const std::string& query) {
    Reply r = Call("GET", "/detail-tab-state" + query);
    EXPECT_EQ(r.status, 200);
    return std::string(Json(r.body).at("activeTab").as_string());
  }
  // The body leaves out the group, which then counts as the empty text. The name and tab are put
  // into the JSON without escaping, so they must not contain quotes or backslashes. A failed
  // ASSERT_EQ ends this helper but not the test that called it.
  void SetTab(const std::string& name, const std::string& tab) {
    Reply r = Call("POST", "/detail-tab-state",
                   fmt::format(R"({{"cluster":"c","version":"v1","kind":"Pod","namespace":"ns","name":"{}",)"
                               R"("activeTab":"{}"}})",
                               name, tab));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok"})");
  }
  // Must name the same cluster, version, kind and namespace as the body in SetTab and leave out
  // the group too. With a difference in one of them the lookup would miss and answer "pretty".
  static std::string PodQuery(const std::string& name) {
    return "?cluster=c&version=v1&kind=Pod&namespace=ns&name=" + name;
  }

  std::shared_ptr<Handler> handler = Handler::FromParts({});
  http::Engine engine;
};

TEST_F(TabRoutes, RemembersTheTabAndAnswersPrettyOtherwise) {
  EXPECT_EQ(Tab(PodQuery("a")), "pretty");
  SetTab("a", "yaml");
  EXPECT_EQ(Tab(PodQuery("a")), "yaml");
  SetTab("a", "");  // any text is stored, the empty one too
  EXPECT_EQ(Tab(PodQuery("a")), "");
  // Keys are the six texts as sent: case and "_" make other objects.
  EXPECT_EQ(Tab("?cluster=c&version=v1&kind=pod&namespace=ns&name=a"), "pretty");
  // A missing group is the empty text, and "_" is not taken as another way to write it.
  EXPECT_EQ(Tab("?cluster=c&group=_&version=v1&kind=Pod&namespace=ns&name=a"), "pretty");

  // An empty object stores the empty tab under six empty parts.
  EXPECT_EQ(Tab(""), "pretty");
  // The answer moves from "pretty" to the empty text, so the default stands for a key that was not
  // stored and not for a stored empty tab.
  ASSERT_EQ(Call("POST", "/detail-tab-state", "{}").status, 200);
  EXPECT_EQ(Tab(""), "");

  struct Case {
    std::string body;
    std::string error;
  };
  // A body with no text at all gives "EOF", while one that breaks off in the middle gives
  // "unexpected EOF". The third is complete JSON with the wrong type, and its error names the
  // request type and field.
  for (const auto& k : std::vector<Case>{
           {"", "EOF"},
           {"{\"activeTab\":", "unexpected EOF"},
           {R"({"activeTab":3})", "json: cannot unmarshal number 3 into field SetDetailTabStateRequest.activeTab of "
                                  "type string"},
       }) {
    SCOPED_TRACE(k.body);
    Reply r = Call("POST", "/detail-tab-state", k.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json(r.body).at("error"), k.error.c_str());
  }
}

// Follows which key is the oldest write through a full table: p0 at first, then p1 after p0 is
// rewritten, then p2 once p1 has been evicted.
TEST_F(TabRoutes, EvictsTheOldestWriteAtFiveHundred) {
  for (int i = 0; i < 500; ++i) SetTab(fmt::format("p{}", i), "events");
  EXPECT_EQ(handler->detailTabs()->size(), 500u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Tab(PodQuery("p0")), "events");  // reads do not refresh
  SetTab("p0", "logs");  // an existing key never evicts and becomes the newest
  EXPECT_EQ(handler->detailTabs()->size(), 500u);
  // This is key 501, so one has to go. The rewrite moved p0 to the newest end and left p1 as the
  // oldest. What remains is p2 to p499, p0 and new: 498 + 1 + 1 = 500.
  SetTab("new", "yaml");
  EXPECT_EQ(handler->detailTabs()->size(), 500u);
  EXPECT_EQ(Tab(PodQuery("p1")), "pretty");  // the oldest write went
  EXPECT_EQ(Tab(PodQuery("p0")), "logs");
  EXPECT_EQ(Tab(PodQuery("p2")), "events");
  EXPECT_EQ(Tab(PodQuery("new")), "yaml");
  // p2 is the oldest now and is evicted although it was read just above, which again shows that a
  // read does not renew an entry.
  SetTab("newer", "yaml");
  EXPECT_EQ(Tab(PodQuery("p2")), "pretty");
  EXPECT_EQ(Tab(PodQuery("p3")), "events");
}

// Checks the same rule on the manager itself, without routes, and with an oldest key that is not
// written again.
TEST(DetailTabManagerTest, ReadsDoNotSaveTheOldestEntry) {
  DetailTabManager tabs;
  for (int i = 0; i < 500; ++i) tabs.SetTabState("c", "", "v1", "Pod", "ns", std::to_string(i), "t");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(tabs.GetTabState("c", "", "v1", "Pod", "ns", "0").active_tab, "t");
  // The names start at 0, so "500" is the 501st key and pushes out "0".
  tabs.SetTabState("c", "", "v1", "Pod", "ns", "500", "t");
  EXPECT_EQ(tabs.GetTabState("c", "", "v1", "Pod", "ns", "0").active_tab, "pretty");
  EXPECT_EQ(tabs.GetTabState("c", "", "v1", "Pod", "ns", "1").active_tab, "t");
  // Key "0" was looked up after its eviction and answered with the default. The size is still 500,
  // so a missed read adds no entry.
  EXPECT_EQ(tabs.size(), 500u);
}

// Builds the body of an add request. extra is raw JSON placed after the path, so it must start
// with a comma when it is not empty. It goes in as an argument, so its own braces need no
// doubling. The offset +02:00 lets a test see whether the time is turned into UTC.
std::string Entry(const std::string& id, const std::string& extra = "") {
  return fmt::format(R"({{"clusterId":"c1","entry":{{"id":"{}","timestamp":"2026-03-01T10:00:00+02:00",)"
                     R"("type":"list","path":"/p/{}"{}}}}})",
                     id, id, extra);
}

// The ids in the order of the reply, oldest first. The parsed reply is kept in a variable because
// the loop refers into it.
std::vector<std::string> Ids(const Reply& r) {
  std::vector<std::string> ids;
  boost::json::value history = Json(r.body);
  for (const auto& e : history.at("history").as_array()) ids.emplace_back(e.at("id").as_string());
  return ids;
}

TEST_F(TabRoutes, BackForwardAndTruncationAfterBack) {
  // Created before the first request so that it covers the whole test; it is read at the end.
  testing::LogCapture log;
  for (const char* id : {"A", "B", "C"}) ASSERT_EQ(Call("POST", "/navigation/add/t1", Entry(id)).body, R"({"status":"ok"})");
  EXPECT_THAT(Ids(Call("GET", "/navigation/history/t1")), ::testing::ElementsAre("A", "B", "C"));
  // Adding leaves the position on the newest entry, C. Going back moves the position and answers
  // with the entry it lands on, so the two calls give B and then A.
  EXPECT_EQ(Json(Call("POST", "/navigation/back/t1").body).at("entry").at("id"), "B");
  EXPECT_EQ(Json(Call("POST", "/navigation/back/t1").body).at("entry").at("id"), "A");
  Reply none = Call("POST", "/navigation/back/t1");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"No previous navigation entry"})");
  // The refused back left the position on A, so one step forward lands on B.
  EXPECT_EQ(Json(Call("POST", "/navigation/forward/t1").body).at("entry").at("id"), "B");

  // From B of A, B, C: adding D drops C.
  ASSERT_EQ(Call("POST", "/navigation/add/t1", Entry("D")).status, 200);
  // The position has moved to D, the new last entry, so there is nothing ahead of it.
  EXPECT_THAT(Ids(Call("GET", "/navigation/history/t1")), ::testing::ElementsAre("A", "B", "D"));
  Reply ahead = Call("POST", "/navigation/forward/t1");
  EXPECT_EQ(ahead.status, 404);
  EXPECT_EQ(ahead.body, R"({"error":"No forward navigation entry"})");

  EXPECT_EQ(Call("DELETE", "/navigation/clear/t1").body, R"({"status":"ok"})");
  // A cleared tab answers with an empty list and not with 404, while back and forward on it do
  // answer 404.
  EXPECT_EQ(Call("GET", "/navigation/history/t1").body, R"({"history":[]})");
  EXPECT_EQ(Call("POST", "/navigation/back/t1").status, 404);
  EXPECT_EQ(Call("POST", "/navigation/forward/t1").status, 404);
  // Clearing a tab that has no history also succeeds.
  EXPECT_EQ(Call("DELETE", "/navigation/clear/never").status, 200);
  // Neither the 404 answers nor the clearing of an unknown tab may be logged as a fault.
  EXPECT_TRUE(log.Faults().empty());
}

TEST_F(TabRoutes, KeepsTheNewestHundred) {
  // Entry 101 pushes out entry 1 and leaves 2 to 101.
  for (int i = 1; i <= 101; ++i) ASSERT_EQ(Call("POST", "/navigation/add/t", Entry(std::to_string(i))).status, 200);
  auto ids = Ids(Call("GET", "/navigation/history/t"));
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "2");
  EXPECT_EQ(ids.back(), "101");
  // From the last of 100 entries, 99 steps back reach the first one, "2". The next forward and
  // back must therefore give "3" and "2", and one more back finds nothing. This holds only if the
  // position stays in step with the list when the oldest entry is dropped.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(Call("POST", "/navigation/back/t").status, 200);
  EXPECT_EQ(Json(Call("POST", "/navigation/forward/t").body).at("entry").at("id"), "3");
  EXPECT_EQ(Json(Call("POST", "/navigation/back/t").body).at("entry").at("id"), "2");
  EXPECT_EQ(Call("POST", "/navigation/back/t").status, 404);
}

// Two entries are added from different clusters and the whole history text is compared, which
// fixes the key order, the number format and which optional keys are left out.
TEST_F(TabRoutes, EntriesComeBackAsTheyCame) {
  const std::string resource =
      R"("resource":{"name":"deployments","group":"apps","version":"v1","kind":"Deployment","namespaced":true,"count":3})";
  ASSERT_EQ(Call("POST", "/navigation/add/t", Entry("full", "," + resource +
                                                                R"(,"item":{"b":1,"a":[2,"x<y"],"big":12345678901234567890}})"))
                .status,
            200);
  // This entry has neither resource nor item, and both keys must be missing from the answer. Its
  // time has trailing zeros in the fraction, and .120000Z comes back as .12Z.
  Reply r = Call("POST", "/navigation/add/t",
                 R"({"clusterId":"c2","entry":{"id":"bare","timestamp":"2026-03-01T08:00:00.120000Z","type":"t","path":"/"}})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Call("GET", "/navigation/history/t").body,
            R"({"history":[{"id":"full","timestamp":"2026-03-01T10:00:00+02:00","type":"list","path":"/p/full",)" +
                std::string(R"("resource":{"name":"deployments","group":"apps","version":"v1","kind":"Deployment",)") +
                R"("namespaced":true,"count":3},"item":{"a":[2,"x\u003cy"],"b":1,"big":12345678901234567000}},)"
                R"({"id":"bare","timestamp":"2026-03-01T08:00:00.12Z","type":"t","path":"/"}]})");
  // The first add named the tab's cluster; later ones do not change it.
  EXPECT_EQ(handler->navigation()->GetHistory("t")->cluster_id, "c1");
  // Clearing also forgets the cluster, so the next add may name a new one.
  handler->navigation()->ClearHistory("t");
  // The offset comes from a second string with equal text. The first "c1" in it is the value of
  // clusterId, so c3 replaces the cluster and leaves the entry unchanged.
  ASSERT_EQ(Call("POST", "/navigation/add/t", Entry("x").replace(Entry("x").find("c1"), 2, "c3")).status, 200);
  EXPECT_EQ(handler->navigation()->GetHistory("t")->cluster_id, "c3");
  // A resource without a count comes back without one.
  ASSERT_EQ(Call("POST", "/navigation/add/u", Entry("r", R"(,"resource":{"name":"pods","kind":"Pod"})")).status, 200);
  // Missing texts come back as empty and the missing flag as false; count alone is left out. The
  // two closing braces in the expected text also show that no item follows.
  EXPECT_THAT(Call("GET", "/navigation/history/u").body,
              HasSubstr(R"("resource":{"name":"pods","group":"","version":"","kind":"Pod","namespaced":false}})"));
}

// The id is whatever follows the action in the path, so it may be empty or contain slashes.
TEST_F(TabRoutes, TabIdsComeFromTheRestOfThePath) {
  ASSERT_EQ(Call("POST", "/navigation/add/", Entry("empty")).status, 200);
  ASSERT_EQ(Call("POST", "/navigation/add/a/b", Entry("slashed")).status, 200);
  EXPECT_EQ(handler->navigation()->GetHistory("")->entries.at(0).id, "empty");
  EXPECT_EQ(handler->navigation()->GetHistory("a/b")->entries.at(0).id, "slashed");
  EXPECT_THAT(Ids(Call("GET", "/navigation/history/a/b")), ::testing::ElementsAre("slashed"));
  // "a/b" is one id; adding under it does not create a history for "a".
  EXPECT_FALSE(handler->navigation()->GetHistory("a").has_value());
}

// Errors name the place that failed: the request type for a wrong top-level value, the full field
// path for a nested one. A bad timestamp is reported by the time decoding instead, without a field
// name.
TEST_F(TabRoutes, AddRefusesWhatDoesNotDecode) {
  struct Case {
    std::string body;
    std::string error;
  };
  for (const auto& k : std::vector<Case>{
           {"", "EOF"},
           {"[1]", "json: cannot unmarshal array into value of type AddNavigationEntryRequest"},
           {R"({"clusterId":1})", "json: cannot unmarshal number 1 into field AddNavigationEntryRequest.clusterId of "
                                  "type string"},
           {R"({"entry":{"timestamp":"yesterday"}})",
            "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time"},
           {R"({"entry":{"timestamp":5}})", "Time.UnmarshalJSON: input is not a JSON string"},
           {R"({"entry":{"resource":{"namespaced":"yes"}}})",
            "json: cannot unmarshal string into field AddNavigationEntryRequest.entry.resource.namespaced of type "
            "bool"},
       }) {
    SCOPED_TRACE(k.body);
    Reply r = Call("POST", "/navigation/add/bad", k.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json(r.body).at("error"), k.error.c_str());
  }
  // The bodies above all went to the tab "bad". A refused one must not leave a history behind, not
  // even an empty one.
  EXPECT_FALSE(handler->navigation()->GetHistory("bad").has_value());
}

}  // namespace
}  // namespace halcyra::api
