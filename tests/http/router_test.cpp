/*
 * Drives the engine in-process, with no socket: a request context is built by hand, passed to the
 * engine, and its status and body are read back as one string. The routing cases check which
 * handler a method and path reach and what the path parameters then hold, while registrations that
 * clash are tried on a bare router. A further test records which middleware ran, showing that the
 * order of registration decides it. The last one checks how a raw query string is split and
 * unescaped.
 */
#include <gtest/gtest.h>

#include "http/engine.h"
#include "http/router.h"
#include "http/url.h"

namespace halcyra::http {
namespace {

HandlersChain Named(std::string name) {
  return {[name](RequestContext& rc) { rc.String(200, name); }};
}

// Returns status, a space and the body, so an empty body leaves a trailing space, as in "403 ".
// Parameters are appended to `params` in the order of the list below, not of the route, and empty
// ones are skipped; callers pass an empty string for each request.
std::string Serve(const Engine& engine, const std::string& method, const std::string& target,
                  std::string* params = nullptr) {
  RequestContext rc(method, target, {}, "", "127.0.0.1:1", Context::Background());
  engine.Serve(rc);
  if (params) {
    for (const auto& name : {"name", "id", "group", "clusterName"}) {
      if (!rc.Param(name).empty()) *params += std::string(name) + "=" + rc.Param(name) + ";";
    }
  }
  return std::to_string(rc.status()) + " " + rc.response_body();
}

TEST(Router, StaticWinsParametersAndCatchAllKeepTheirSlash) {
  Engine engine;
  // The name is captured by value because the handler outlives the call that makes it.
  auto h = [](std::string n) { return [n](RequestContext& rc) { rc.String(200, n); }; };
  engine.GET("/api/v1/themes/current", h("current"));
  engine.GET("/api/v1/themes/:id", h("theme"));
  engine.Handle("PUT", "/api/v1/cluster-groups/order", h("order"));
  engine.Handle("PUT", "/api/v1/cluster-groups/:id", h("update"));
  engine.Handle("DELETE", "/api/v1/cluster/portforward/*id", h("stop"));
  engine.Handle("DELETE", "/api/v1/cluster-groups/assign/*clusterName", h("unassign"));
  engine.GET("/debug/pprof/", h("index"));
  engine.GET("/api/v1/cluster/resource/:group/:version/:kind/:namespace/:name", h("detail"));

  struct Case {
    std::string method, target, reply, params;
  };
  // Only the four names listed in Serve show up in `params`: the resource route also binds
  // version, kind and namespace, yet its case expects "name=web-1;group=_;", with name first
  // although group comes earlier in the path.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/themes/current", "200 current", ""},
      {"GET", "/api/v1/themes/solarized", "200 theme", "id=solarized;"},
      {"PUT", "/api/v1/cluster-groups/order", "200 order", ""},
      {"PUT", "/api/v1/cluster-groups/7", "200 update", "id=7;"},
      {"DELETE", "/api/v1/cluster/portforward/ctx-a/ns/pod-8080", "200 stop", "id=/ctx-a/ns/pod-8080;"},
      {"DELETE", "/api/v1/cluster/portforward/", "200 stop", "id=/;"},
      {"DELETE", "/api/v1/cluster-groups/assign/arn:aws:eks:us-east-1:1:cluster/x", "200 unassign",
       "clusterName=/arn:aws:eks:us-east-1:1:cluster/x;"},
      {"GET", "/debug/pprof/", "200 index", ""},
      {"GET", "/debug/pprof", "404 404 page not found", ""},
      {"GET", "/api/v1/cluster/resource/_/v1/Pod/default/web-1", "200 detail", "name=web-1;group=_;"},
      {"GET", "/api/v1/cluster/resource/_/v1/Pod/default", "404 404 page not found", ""},
      {"GET", "/api/v1/themes/", "404 404 page not found", ""},  // a parameter never matches an empty segment
      {"POST", "/api/v1/themes/current", "404 404 page not found", ""},  // no 405
      // Routing is on the decoded path, so an escaped slash splits segments.
      {"GET", "/api/v1/themes/a%2Fb", "404 404 page not found", ""},
      {"GET", "/api/v1/themes/a%20b", "200 theme", "id=a b;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string params;
    EXPECT_EQ(Serve(engine, c.method, c.target, &params), c.reply);
    EXPECT_EQ(params, c.params);
  }
}

TEST(Router, RejectsClashingRoutes) {
  Router router;
  EXPECT_TRUE(router.Add("GET", "/a/:id", Named("x")));
  // A second parameter name at the same position is refused, and so is an exact duplicate.
  EXPECT_FALSE(router.Add("GET", "/a/:name", Named("y")));
  EXPECT_FALSE(router.Add("GET", "/a/:id", Named("z")));
  // A catch-all takes the rest of the path, so nothing may follow it.
  EXPECT_FALSE(router.Add("GET", "/b/*rest/more", Named("w")));
  // Clashes count per method: the same position may have another name under POST.
  EXPECT_TRUE(router.Add("POST", "/a/:name", Named("other method")));
}

TEST(Engine, MiddlewareAppliesOnlyToLaterRoutesAndToNotFound) {
  Engine engine;
  // The handlers hold this by reference and append as they run, so it is cleared between requests.
  std::vector<std::string> trail;
  engine.Use([&](RequestContext& rc) { trail.push_back("first"); rc.Next(); });
  engine.GET("/early", [&](RequestContext& rc) { trail.push_back("early"); rc.String(200, "ok"); });
  engine.Use([&](RequestContext& rc) { trail.push_back("gate"); rc.AbortWithStatus(403); });
  engine.GET("/late", [&](RequestContext& rc) { trail.push_back("late"); });

  EXPECT_EQ(Serve(engine, "GET", "/early"), "200 ok");
  EXPECT_EQ(trail, (std::vector<std::string>{"first", "early"}));
  trail.clear();
  EXPECT_EQ(Serve(engine, "GET", "/late"), "403 ");
  EXPECT_EQ(trail, (std::vector<std::string>{"first", "gate"}));
  trail.clear();
  EXPECT_EQ(Serve(engine, "GET", "/missing"), "403 ");  // the gate runs before the 404
  EXPECT_EQ(trail, (std::vector<std::string>{"first", "gate"}));
}

TEST(Url, QueryParsingFollowsGo) {
  // The empty piece between the two ampersands yields no pair, which leaves five: a, b, c, d and
  // e. In c, %41 becomes A while the malformed %zz stays as written.
  auto q = ParseQuery("a=1&b=x+y&c=%41%zz&&d&e=");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(q[1].second, "x y");
  EXPECT_EQ(q[2].second, "A%zz");
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"d", ""}));
}

}  // namespace
}  // namespace halcyra::http
