// The reload of stored search rows at start: pages of 2,000 by row id, the
// listing times it hands to the indexing bookkeeping, a failed page, and the
// merge with what was indexed and deleted while it ran.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>

#include "search/service.h"
#include "service_fixture.h"

namespace halcyra::search::testing {
namespace {

using std::chrono::seconds;

// Each test stores its rows first, then starts the service and looks at the index after Settle().
// The on_load_page hook is the lever for all of them: it records page sizes, takes the table away
// between two pages, or holds the loader still while live events arrive. Because a held hook
// leaves the test thread free to go on, anything the hook shares with a test is guarded by a
// mutex.
std::vector<db::SearchableResource> Rows(int n, const std::string& cluster = "prod") {
  std::vector<db::SearchableResource> rows;
  for (int i = 0; i < n; ++i) rows.push_back(StoredRow(cluster, "Pod", "shop", "pod-" + std::to_string(i)));
  return rows;
}

class Reload : public SearchServiceTest {
 protected:
  // Page sizes in the order the hook was called. The failed-page test pushes zeros instead and
  // uses only the length, as a call counter.
  std::vector<size_t> pages_;
  std::mutex mu_;
  // The hook captures this, so the fixture has to outlive the load.
  ServiceOptions Recording() {
    return {.on_load_page = [this](size_t rows) {
      std::lock_guard lock(mu_);
      pages_.push_back(rows);
    }};
  }
};

TEST_F(Reload, PagesOfTwoThousandByRowId) {
  Store(Rows(4001));
  Service& s = Start(Recording());
  Settle();
  // 4,001 rows make two full pages and one of a single row. The read ends on an empty page, not on
  // a short one, and that last empty page is reported to the hook as 0.
  EXPECT_EQ(pages_, (std::vector<size_t>{2000, 2000, 1, 0}));
  EXPECT_EQ(s.index().DocumentCount(), 4001);
  // The rows on the page borders: first and last of page one, first of page two, and the only row
  // of page three.
  for (int i : {0, 1999, 2000, 4000}) {
    EXPECT_TRUE(s.index().HasDocument("prod//v1/pods/shop/pod-" + std::to_string(i))) << i;
  }
  auto got = s.Search("pod-4000", {{"prod"}, {}, {"Pod"}, 0, 0});
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front().Resource.Name, "pod-4000");
}

TEST_F(Reload, AnEmptyTableLoadsNothing) {
  Service& s = Start(Recording());
  Settle();
  // With no rows at all the hook is not called even once, unlike the closing 0 after a table that
  // had rows.
  EXPECT_TRUE(pages_.empty());
  EXPECT_EQ(s.index().DocumentCount(), 0);
}

TEST_F(Reload, KeywordsComeBackAndListingTimesAreTheNewest) {
  auto rows = Rows(2);
  rows[0].updated_at = Time::FromUnix(1700000100);
  rows[1].updated_at = Time::FromUnix(1700000200);
  // Older than both pods, so its time shows that the newest is taken per type and not per cluster.
  db::SearchableResource web = StoredRow("prod", "Deployment", "shop", "web", "apps");
  // The search below uses "checkout", which is in neither the name nor the labels, so a hit can
  // only come from here. The double space checks that uneven gaps do no harm.
  web.keywords = "storefront  checkout basket";
  web.labels = R"({"app":"web"})";
  web.updated_at = Time::FromUnix(1700000050);
  rows.push_back(web);
  db::SearchableResource kind = StoredRow("kinds-only", "KindDefinition", "", "Pod");
  kind.resource_id = "kind:kinds-only::v1:Pod";
  rows.push_back(kind);
  Store(rows);
  Service& s = Start();
  Settle();
  // Keys are group/version/plural. The core group is empty, hence the leading slash, and of the
  // pods' two times the later one wins.
  EXPECT_EQ(s.ListingTimes("prod"), (std::map<std::string, Time>{{"/v1/pods", Time::FromUnix(1700000200)},
                                                                 {"apps/v1/deployments", Time::FromUnix(1700000050)}}));
  // A cluster whose only row is a kind definition gets no listing time.
  EXPECT_TRUE(s.ListingTimes("kinds-only").empty());
  // The keyword terms are kept by the load.
  auto got = s.Search("checkout", {});
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front().Resource.Name, "web");
}

TEST_F(Reload, AFailedPageEndsTheReadAndKeepsWhatWasRead) {
  Store(Rows(5000));
  sqlite3* other = nullptr;
  // A second connection to the same database file, so the table can be renamed behind the
  // service's back.
  ASSERT_EQ(sqlite3_open(db_->path().c_str(), &other), SQLITE_OK);
  ServiceOptions options{.on_load_page = [&](size_t) {
    std::lock_guard lock(mu_);
    // After the second page the table is gone: the third query fails.
    if (pages_.size() == 1) {
      EXPECT_EQ(sqlite3_exec(other, "ALTER TABLE searchable_resources RENAME TO moved_away", nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
    }
    // Pushed after the check above, so the size is 1 exactly during the second call.
    pages_.push_back(0);
  }};
  Service& s = Start(options);
  Settle();
  // Of 5,000 rows, the two pages of 2,000 stay and the last 1,000 are missing.
  EXPECT_EQ(s.index().DocumentCount(), 4000);
  sqlite3_exec(other, "ALTER TABLE moved_away RENAME TO searchable_resources", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(Reload, WhatChangedDuringASlowReloadSurvivesTheSwap) {
  // Two pages: pod-0 to pod-1999, then pod-2000 to pod-2999.
  auto rows = Rows(3000);
  Store(rows);
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  bool held = false;
  ServiceOptions options{.on_load_page = [&](size_t) {
    std::unique_lock lock(gate_mu);
    held = true;
    gate_cv.notify_all();
    // The wait lets go of the mutex, so the test can see held and later set open. Once open is
    // true, later pages pass straight through.
    gate_cv.wait(lock, [&] { return open; });
  }};
  Service& s = Start(options);
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, seconds(30), [&] { return held; }));
  }
  // While the loader waits after its first page: a new object, a stored
  // object changed, two stored objects deleted (one of the first page, one
  // not yet read), and one deleted and added back.
  s.OnResourceEvent("prod", "", "v1", "pods", "shop", "added", MakeRow("Pod", "v1", "shop", "brand-new"));
  s.OnResourceEvent("prod", "", "v1", "pods", "shop", "added",
                    MakeRow("Pod", "v1", "shop", "pod-5", {{"app", "changed"}}));
  s.OnResourceEvent("prod", "", "v1", "pods", "shop", "deleted", MakeRow("Pod", "v1", "shop", "pod-10"));
  s.OnResourceEvent("prod", "", "v1", "pods", "shop", "deleted", MakeRow("Pod", "v1", "shop", "pod-2500"));
  s.OnResourceEvent("prod", "", "v1", "pods", "shop", "deleted", MakeRow("Pod", "v1", "shop", "pod-20"));
  // The three deletes must be done before pod-20 is added back, so that its add counts as the
  // later change.
  ASSERT_TRUE(Eventually([&] { return s.writerStats().rowsDeleted == 3; }, seconds(20)));
  s.OnResourceEvent("prod", "", "v1", "pods", "shop", "added", MakeRow("Pod", "v1", "shop", "pod-20"));
  // Seen while the loader is still held, so the add is in the index before the swap.
  ASSERT_TRUE(Eventually([&] { return s.index().HasDocument("prod//v1/pods/shop/pod-20"); }, seconds(20)));
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  Settle();
  EXPECT_TRUE(s.index().HasDocument("prod//v1/pods/shop/brand-new"));
  EXPECT_TRUE(s.index().HasDocument("prod//v1/pods/shop/pod-5"));
  EXPECT_TRUE(s.index().HasDocument("prod//v1/pods/shop/pod-20"));
  EXPECT_FALSE(s.index().HasDocument("prod//v1/pods/shop/pod-10"));
  EXPECT_FALSE(s.index().HasDocument("prod//v1/pods/shop/pod-2500"));
  // brand-new adds one, pod-10 and pod-2500 go: 2,999. pod-5 and pod-20 were among the 3,000
  // already and must not count twice.
  EXPECT_EQ(s.index().DocumentCount(), 3000 + 1 - 2);
  // The changed object keeps its new terms.
  auto changed = s.Search("changed", {{"prod"}, {}, {}, 0, 0});
  ASSERT_TRUE(changed);
  ASSERT_FALSE(changed->empty());
  EXPECT_EQ(changed->front().Resource.Name, "pod-5");
}

}  // namespace
}  // namespace halcyra::search::testing
