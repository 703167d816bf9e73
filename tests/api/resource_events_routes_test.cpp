// The resource events route and the incident timeline route against the
// fake API server: the first events request starts the cluster's recorder
// and answers from the direct list (the 20 newest of 50 listed, selected by
// name and namespace only, "_" for every namespace), later ones read the
// store; entry keys only when set. The timeline's parameters, its 400 and
// its 500 (written without fault capture), and its start of the recorder.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api/incident_timeline_handler.h"
#include "api_fixtures.h"
#include "cache/cache.h"
#include "events/listener.h"
#include "k8s/cluster_client_util.h"
#include "support/eventually.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using halcyra::testing::Eventually;
using testing::Json;
using testing::Reply;
using testing::Serve;

std::string Minute(int m) { return fmt::format("2026-04-01T10:{:02}:00Z", m); }

std::shared_ptr<db::DB> OpenStore(const std::string& home) {
  auto opened = db::Open(home + "/.halcyra");
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? *opened : nullptr;
}

class EventRoutes : public ::testing::Test {
 protected:
  EventRoutes() {
    // 60 events about shop/web (times out of order), one with an event
    // time only, and events about others.
    for (int i = 0; i < 60; ++i) {
      int m = (i * 17) % 60;
      Put(fmt::format(R"({{"apiVersion":"v1","kind":"Event","metadata":{{"name":"web.{0}","namespace":"shop"}},
          "involvedObject":{{"kind":"Pod","name":"web","namespace":"shop"}},"type":"Normal","reason":"R{1}",
          "message":"m{1}","count":{1},"lastTimestamp":"{2}","source":{{"component":"kubelet"}}}})",
                      i, m, Minute(m)));
    }
    Put(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"micro","namespace":"other"},
        "involvedObject":{"kind":"Deployment","name":"web","namespace":"other"},"type":"Warning","reason":"Micro",
        "message":"x","eventTime":"2026-04-01T11:00:00.500000Z"})");
    Put(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"db.1","namespace":"shop"},
        "involvedObject":{"kind":"Pod","name":"db","namespace":"shop"},"type":"Normal","reason":"Else",
        "lastTimestamp":"2026-04-01T09:00:00Z"})");
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  ~EventRoutes() override {
    handler->Shutdown();
  }
  void Put(const std::string& text) { ASSERT_TRUE(c.server.store().Put(Json(text).as_object())); }
  json::array Events(const std::string& path) {
    Reply r = Serve(engine, "GET", "/api/v1/cluster/resource-events/" + path);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r.body).as_array();
  }

  k8s::testutil::FakeCluster c;
  halcyra::testing::TempHome home;
  std::shared_ptr<db::DB> store = OpenStore(home.path());
  std::shared_ptr<cache::Cache> cache = std::make_shared<cache::Cache>(5min, cache::Duration{});
  std::shared_ptr<Handler> handler = Handler::FromParts({.k8s = c.access, .cache = cache, .db = store});
  http::Engine engine;
};

TEST_F(EventRoutes, DirectFirstThenTheStore) {
  EXPECT_FALSE(handler->eventListener()->IsListening("fake"));
  json::array direct = Events("_/v1/Pod/shop/web?cluster=fake");
  EXPECT_TRUE(handler->eventListener()->IsListening("fake"));
  ASSERT_EQ(direct.size(), 20u);
  // 50 of the 60 were listed; the newest of those first.
  for (size_t i = 1; i < direct.size(); ++i) {
    EXPECT_GT(direct[i - 1].at("lastTimestamp").as_string(), direct[i].at("lastTimestamp").as_string());
  }
  EXPECT_EQ(direct[0].as_object().size(), 6u);  // type, reason, message, count, lastTimestamp, source
  EXPECT_EQ(direct[0].at("source"), "kubelet");
  EXPECT_FALSE(direct[0].as_object().contains("firstTimestamp"));
  EXPECT_FALSE(direct[0].as_object().contains("eventTime"));

  // By name alone across namespaces ("_"); the kind plays no part.
  EXPECT_EQ(Events("apps/v1/Deployment/_/web?cluster=fake").size(), 20u);
  EXPECT_TRUE(Events("_/v1/Pod/shop/web?cluster=nowhere").empty());  // no such cluster: still 200
  // A name from the path is one value of the selector, never more terms.
  EXPECT_TRUE(Events("_/v1/Pod/_/web,involvedObject.namespace=shop?cluster=fake").empty());
  json::array named = Events("apps/v1/Deployment/other/web?cluster=fake");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], Json(R"({"type":"Warning","reason":"Micro","message":"x","count":0,
      "eventTime":"2026-04-01T11:00:00.5Z"})"));

  // Once recorded, later requests (after the 5 s cache) read the store: the
  // 20 newest of all 60.
  ASSERT_TRUE(Eventually([&] {
    auto rows = store->GetEventsForResource("fake", "shop", "web", "");
    return rows && rows->size() == 20;
  }, 20s));
  cache->DeleteByPrefix("resource-events:");
  json::array stored = Events("_/v1/Pod/shop/web?cluster=fake");
  ASSERT_EQ(stored.size(), 20u);
  EXPECT_EQ(stored[0].at("lastTimestamp"), json::value(Minute(59)));
  EXPECT_EQ(stored[19].at("lastTimestamp"), json::value(Minute(40)));
  EXPECT_EQ(stored[0].at("eventTime"), json::value(Minute(59)));  // stored rows carry the fallen-back event time

  Reply missing = Serve(engine, "GET", "/api/v1/cluster/resource-events/_/v1/Pod/shop/web");
  EXPECT_EQ(missing.status, 400);
}

TEST_F(EventRoutes, TimelineRoute) {
  auto timeline = NewIncidentTimelineHandler(incidents::NewService(store, handler->eventListener()));
  http::Engine routes;
  routes.Group("/api/v1").GET("/incidents/timeline", [&](http::RequestContext& rc) { timeline->GetTimeline(rc); });
  auto get = [&](const std::string& query) { return Serve(routes, "GET", "/api/v1/incidents/timeline" + query); };

  EXPECT_EQ(get("").status, 400);
  EXPECT_EQ(Json(get("?cluster=").body), Json(R"({"error":"cluster parameter is required"})"));

  // The first request starts the recorder; later ones see what it stored.
  Reply first = get("?cluster=fake");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(handler->eventListener()->IsListening("fake"));
  ASSERT_TRUE(Eventually([&] { return Json(get("?cluster=fake").body).at("summary").at("total") == 62; }, 20s));
  json::value v = Json(get("?cluster=fake&namespaces=+,shop,&kinds=Pod&limit=abc&since=nonsense").body);
  EXPECT_EQ(v.at("entries").as_array().size(), 61u);  // 60 reasons of web, one of db
  v = Json(get("?cluster=fake&limit=3&search=MICRO").body);
  ASSERT_EQ(v.at("entries").as_array().size(), 1u);
  EXPECT_EQ(v.at("entries").at(0).at("id"), "warning:Deployment:other:web:Micro");
  v = Json(get("?cluster=fake&limit=3&severities=info&until=2026-04-01T10:30:00Z").body);
  EXPECT_EQ(v.at("entries").as_array().size(), 3u);
  EXPECT_EQ(v.at("entries").at(0).at("lastTimestamp"), json::value(Minute(30)));

  testing::LogCapture log;
  (void)store->Close();
  Reply failed = get("?cluster=fake");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(Json(failed.body).as_object().contains("error"));
  EXPECT_TRUE(log.Faults().empty());
}

TEST(TimelineParameters, SplitAndParse) {
  struct Split {
    std::string text;
    std::vector<std::string> pieces;
  } splits[] = {{"", {}}, {" , ,", {}}, {"a", {"a"}}, {" a , b ,,c ", {"a", "b", "c"}}, {"Pod,Pod", {"Pod", "Pod"}}};
  for (const auto& s : splits) EXPECT_EQ(splitCSVParam(s.text), s.pieces) << s.text;
  struct Parse {
    std::string text;
    int value;
  } parses[] = {{"", 500}, {"0", 500}, {"-3", 500}, {"abc", 500}, {"12x", 500}, {" 5", 500},
                {"7", 7}, {"+8", 8}, {"100000", 100000}};
  for (const auto& p : parses) EXPECT_EQ(parseIntDefault(p.text, 500), p.value) << p.text;
}

}  // namespace
}  // namespace halcyra::api
