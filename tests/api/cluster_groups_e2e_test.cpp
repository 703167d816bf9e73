// The group and alias routes of the real binary, over HTTP as the desktop
// shell calls them, behind the session secret; what they write survives a
// restart.
#include <signal.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/backend_fixture.h"

namespace halcyra::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value has to equal the HALCYRA_SESSION_SECRET that both backends are started with. Every
// request carries these headers except the bare Get, which is there to be refused.
const Headers kSecret = {{"X-Session-Secret", "s3cret"}, {"Content-Type", "application/json"}};

// A body that is not JSON makes parse throw, which fails the test at that point.
boost::json::value Json(const std::string& s) { return boost::json::parse(s); }

TEST(ClusterGroupsEndToEnd, RoundTripThroughTheBinaryAndARestart) {
  Backend first(Backend::Options{.env = {{"HALCYRA_SESSION_SECRET", "s3cret"}}});
  ASSERT_TRUE(first.Start()) << first.process().Stderr();
  {
    // The inner block destroys this client before the process is told to stop, and frees the name
    // for the client of the second backend.
    auto client = first.Client();
    // Behind the session check like every route but health.
    EXPECT_EQ(client.Get("/api/v1/cluster-groups").status, 403);

    // Five predefined groups hold ids and orders 1 to 5, so the first custom group gets 6 for
    // both. The later steps rely on that id.
    auto created = client.Request("POST", "/api/v1/cluster-groups", kSecret, R"({"name":"team","description":"d"})");
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body,
              R"({"id":6,"name":"team","description":"d","isPredefined":false,"isDeleted":false,"order":6})");
    // The status stays 201 although nothing is created, so only the "error" key tells this reply
    // from a success.
    auto dup = client.Request("POST", "/api/v1/cluster-groups", kSecret, R"({"name":"team"})");
    EXPECT_EQ(dup.status, 201);
    EXPECT_TRUE(Json(dup.body).as_object().contains("error")) << dup.body;

    EXPECT_EQ(client.Request("POST", "/api/v1/cluster-groups/assign", kSecret,
                             R"({"clusterName":"arn:aws:eks:us-east-1:123:cluster/a","groupId":6})")
                  .body,
              R"({"success":true})");
    EXPECT_EQ(client.Request("POST", "/api/v1/cluster-aliases", kSecret,
                             R"({"clusterName":"gke_p_z_c/with/slashes","alias":"A & B"})")
                  .status,
              200);
    auto bad = client.Request("POST", "/api/v1/cluster-aliases", kSecret, "");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"EOF"})");
    // No DELETE route is named "order", so the word is taken as a group id and fails to parse.
    auto invalid_id = client.Request("DELETE", "/api/v1/cluster-groups/order", kSecret);
    EXPECT_EQ(invalid_id.status, 400);
    EXPECT_EQ(invalid_id.body, R"({"error":"invalid group ID"})");
    auto order = client.Request("PUT", "/api/v1/cluster-groups/order", kSecret, R"([{"id":6,"order":0}])");
    EXPECT_EQ(order.status, 200);
    EXPECT_EQ(order.body, R"({"success":true})");
  }
  // The first process must be gone, with exit code 0, before the second opens the same home. Wait
  // gives that order and also checks that SIGTERM ends in a normal exit.
  first.process().Signal(SIGTERM);
  ASSERT_EQ(first.process().Wait(), 0);

  // The same home again: the store kept everything.
  Backend second(Backend::Options{.env = {{"HALCYRA_SESSION_SECRET", "s3cret"}}, .home = first.home()});
  ASSERT_TRUE(second.Start()) << second.process().Stderr();
  auto client = second.Client();
  auto reply = client.Request("GET", "/api/v1/cluster-groups/clusters", kSecret);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"clustersByGroup":{"team":["arn:aws:eks:us-east-1:123:cluster/a"]}})");
  EXPECT_EQ(client.Request("GET", "/api/v1/cluster-aliases", kSecret).body,
            R"({"aliases":{"gke_p_z_c/with/slashes":"A \u0026 B"}})");
  auto groups = Json(client.Request("GET", "/api/v1/cluster-groups", kSecret).body);
  ASSERT_TRUE(groups.as_object().contains("groups"));
  // Five predefined groups plus "team"; the refused duplicate left no row behind.
  EXPECT_EQ(groups.at("groups").as_array().size(), 6u);

  // The slashes go out unescaped, so the route has to take the whole rest of the path as the
  // cluster name.
  EXPECT_EQ(client.Request("DELETE", "/api/v1/cluster-aliases/gke_p_z_c/with/slashes", kSecret).body,
            R"({"success":true})");
  EXPECT_EQ(client.Request("DELETE", "/api/v1/cluster-groups/assign/arn:aws:eks:us-east-1:123:cluster/a", kSecret).body,
            R"({"success":true})");
  EXPECT_EQ(client.Request("DELETE", "/api/v1/cluster-groups/6", kSecret).body, R"({"success":true})");
  // A custom group's row is really removed, so the same request now finds nothing.
  EXPECT_EQ(client.Request("DELETE", "/api/v1/cluster-groups/6", kSecret).body, R"({"error":"record not found"})");
  EXPECT_EQ(client.Request("GET", "/api/v1/cluster-aliases", kSecret).body, R"({"aliases":{}})");
  EXPECT_EQ(client.Request("GET", "/api/v1/cluster-groups/assignments", kSecret).body, R"({"assignments":{}})");
}

}  // namespace
}  // namespace halcyra::testing
