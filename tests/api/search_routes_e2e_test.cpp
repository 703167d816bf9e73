// The search routes of the real binary over a store the test filled before
// the start, with no cluster reachable: every stored document is found,
// the statuses, defaults and reply keys of GET /api/v1/search and of the
// recent searches.
#include <signal.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "search/service_fixture.h"
#include "support/backend_fixture.h"
#include "support/eventually.h"

namespace halcyra::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
namespace json = boost::json;

// The secret equals the HALCYRA_SESSION_SECRET that SetUp gives the backend. A request without
// these headers is answered 403, as the StatusesDefaultsAndKeys test shows.
const Headers kSecret = {{"X-Session-Secret", "s3cret"}, {"Content-Type", "application/json"}};

using search::testing::StoredRow;

// GoogleTest builds a new fixture for each test, so every test has its own home directory and its
// own backend process. Nothing one test saves, such as a recent search, reaches another.
class SearchRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = db::Open(home_.path() + "/.halcyra");
    ASSERT_TRUE(store) << store.error().message();
    // The two Deployments differ just in their cluster, so the cluster filter can be told from the
    // name match. One cluster is itself named "a,b", and the Node has no namespace.
    rows_ = {StoredRow("a", "Deployment", "shop", "checkout-api", "apps"),
             StoredRow("b", "Deployment", "shop", "checkout-api", "apps"),
             StoredRow("a,b", "ConfigMap", "shop", "checkout-settings"), StoredRow("b", "Node", "", "worker-1")};
    // Sixty Pods lie between the default page of 20 and the largest accepted limit of 100, so a
    // count shows which limit was applied.
    for (int i = 0; i < 60; ++i) rows_.push_back(StoredRow("a", "Pod", "shop", fmt::format("cart-{}", i)));
    // The store works on a copy, so rows_ keeps the values the tests compare with, whatever the
    // call does to its argument.
    auto copy = rows_;
    ASSERT_TRUE((*store)->BatchUpsertSearchableResources(copy));
    // The store is closed before Start, so the test no longer holds it when the backend starts on
    // the same home.
    ASSERT_TRUE((*store)->Close());
    backend_ = std::make_unique<Backend>(
        Backend::Options{.env = {{"HALCYRA_SESSION_SECRET", "s3cret"}}, .home = home_.path()});
    ASSERT_TRUE(backend_->Start()) << backend_->process().Stderr();
    client_ = std::make_unique<HttpClient>("127.0.0.1", backend_->port());
    // The stored rows join the index once the loader swaps them in. The
    // swap raises no version, so each try asks with a key of its own.
    int attempt = 0;
    // The limit stays within 1 to 100: the first try sends 2, the 99th sends 100 and the 100th
    // sends 1. A reply other than 200 makes Count return -1, which is simply tried again.
    ASSERT_TRUE(Eventually([&] { return Count(fmt::format("/api/v1/search?q=worker-1&limit={}", ++attempt % 100 + 1)) > 0; },
                           std::chrono::seconds(30)));
  }
  // GoogleTest calls this even after a failed ASSERT in SetUp, so backend_ may still be null here.
  // SIGTERM must lead to an orderly exit with code 0.
  void TearDown() override {
    client_.reset();
    if (backend_) {
      backend_->process().Signal(SIGTERM);
      EXPECT_EQ(backend_->process().Wait(), 0);
    }
  }

  HttpReply Get(const std::string& target) { return client_->Request("GET", target, kSecret); }
  // Returns -1 for any status but 200, so a refused request cannot pass for a search without hits.
  // The count is that of the returned page, not of all matches.
  int64_t Count(const std::string& target) {
    auto reply = Get(target);
    if (reply.status != 200) return -1;
    return json::parse(reply.body).at("count").as_int64();
  }
  // An error body has no "results", so at() throws and the test fails instead of seeing an empty
  // list.
  std::vector<std::string> Ids(const std::string& target) {
    std::vector<std::string> ids;
    const json::value parsed = json::parse(Get(target).body);
    for (const auto& r : parsed.at("results").as_array()) {
      ids.emplace_back(r.at("resource").at("id").as_string());
    }
    return ids;
  }

  // Declared first and so destroyed last, after the client and the backend that uses the
  // directory.
  TempHome home_;
  std::vector<db::SearchableResource> rows_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(SearchRoutes, EveryStoredDocumentIsFound) {
  for (const auto& row : rows_) {
    SCOPED_TRACE(row.resource_id);
    // The limit of 100 exceeds the 64 stored rows, so a row cannot be missed for ranking low.
    auto ids = Ids(fmt::format("/api/v1/search?q={}&limit=100", row.name));
    EXPECT_NE(std::find(ids.begin(), ids.end(), row.resource_id), ids.end());
  }
}

TEST_F(SearchRoutes, StatusesDefaultsAndKeys) {
  auto missing = Get("/api/v1/search");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"query parameter 'q' is required"})");
  EXPECT_EQ(Get("/api/v1/search?q=").status, 400);
  EXPECT_EQ(client_->Get("/api/v1/search?q=cart").status, 403);  // behind the session check

  auto none = Get("/api/v1/search?q=zzzqqq");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"count":0,"query":"zzzqqq","results":[]})");

  auto one = Get("/api/v1/search?q=worker-1&clusters=b");
  ASSERT_EQ(one.status, 200);
  const json::value parsed = json::parse(one.body);
  const json::object& reply = parsed.as_object();
  EXPECT_EQ(reply.at("query"), "worker-1");
  const json::value& hit = reply.at("results").at(0);
  for (const char* key : {"resource", "score", "matches"}) EXPECT_TRUE(hit.as_object().contains(key)) << key;
  EXPECT_EQ(hit.at("resource").at("category"), "Cluster");

  struct Case {
    std::string query;
    int64_t count;
  };
  // A limit outside 1 to 100 falls back to 20 and is not clamped: clamping 101 to 100 would give
  // 60. A bad offset counts as 0, while offset 50 leaves 10 of the 60. "Pod,Node" is one kind name
  // that no row has.
  const Case cases[] = {
      {"q=cart&kinds=Pod", 20},            {"q=cart&kinds=Pod&limit=100", 60},
      {"q=cart&kinds=Pod&limit=0", 20},    {"q=cart&kinds=Pod&limit=101", 20},
      {"q=cart&kinds=Pod&limit=-5", 20},   {"q=cart&kinds=Pod&limit=ten", 20},
      {"q=cart&kinds=Pod&limit=100&offset=50", 10}, {"q=cart&kinds=Pod&limit=100&offset=-1", 60},
      {"q=cart&kinds=Pod&limit=100&offset=x", 60},  {"q=cart&kinds=Pod&kinds=Node&limit=100", 60},
      {"q=cart&kinds=Pod,Node&limit=100", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Count("/api/v1/search?" + c.query), c.count) << c.query;
}

TEST_F(SearchRoutes, RepeatedClustersAreAllSearchedAndNotSplitAtCommas) {
  auto both = Ids("/api/v1/search?q=checkout-api&clusters=b&clusters=a&kinds=Deployment");
  // Sorted because the order of the two hits is not part of this check.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"a/apps/v1/deployments/shop/checkout-api",
                                            "b/apps/v1/deployments/shop/checkout-api"}));
  // %2C decodes to a comma. Were the value split, clusters a and b would be searched, and neither
  // holds a ConfigMap.
  EXPECT_EQ(Ids("/api/v1/search?q=checkout&clusters=a%2Cb&kinds=ConfigMap"),
            (std::vector<std::string>{"a,b//v1/configmaps/shop/checkout-settings"}));
}

TEST_F(SearchRoutes, RecentSearches) {
  EXPECT_EQ(Get("/api/v1/search/recent").body, R"({"resources":[]})");
  const std::pair<std::string, int> refused[] = {
      {"", 400}, {"[]", 400}, {R"({"name":"web","cluster":"a"})", 400}, {R"({"name":"","kind":"Pod","cluster":"a"})", 400},
      {R"({"name":5,"kind":"Pod","cluster":"a"})", 400},
  };
  for (const auto& [body, status] : refused) {
    auto reply = client_->Request("POST", "/api/v1/search/recent", kSecret, body);
    EXPECT_EQ(reply.status, status) << body;
    EXPECT_EQ(reply.body, R"({"error":"name, kind, and cluster are required"})") << body;
  }
  // Twelve entries here and one more below make 13, more than the default page of 10. The unknown
  // key "extra" is accepted but does not come back.
  for (int i = 0; i < 12; ++i) {
    auto saved = client_->Request("POST", "/api/v1/search/recent", kSecret,
                                  fmt::format(R"({{"name":"web-{}","kind":"Pod","cluster":"a","extra":1}})", i));
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, R"({"saved":true})");
  }
  auto saved = client_->Request("POST", "/api/v1/search/recent", kSecret,
                                R"({"name":"api","kind":"Deployment","namespace":"shop","cluster":"b",)"
                                R"("apiVersion":"apps/v1","category":"Workloads"})");
  EXPECT_EQ(saved.status, 200);
  auto recent = json::parse(Get("/api/v1/search/recent").body).at("resources").as_array();
  EXPECT_EQ(recent.size(), 10u);
  // The newest entry comes first, followed by web-11, the last one of the loop. Optional fields
  // that were not sent are left out of the reply.
  EXPECT_EQ(json::serialize(recent.at(0)),
            R"({"name":"api","kind":"Deployment","namespace":"shop","cluster":"b","apiVersion":"apps/v1","category":"Workloads"})");
  EXPECT_EQ(json::serialize(recent.at(1)), R"({"name":"web-11","kind":"Pod","cluster":"a"})");
  // A limit of 50 is accepted and returns all 13 entries, while 100 and 0 are refused silently and
  // give the default of 10.
  const std::pair<std::string, size_t> limits[] = {{"limit=100", 10}, {"limit=50", 13}, {"limit=3", 3}, {"limit=0", 10}};
  for (const auto& [query, n] : limits) {
    EXPECT_EQ(json::parse(Get("/api/v1/search/recent?" + query).body).at("resources").as_array().size(), n) << query;
  }
}

}  // namespace
}  // namespace halcyra::testing
