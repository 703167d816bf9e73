// Per-cluster metrics settings and the AWS SSO records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace halcyra::db::testing {
namespace {

using ::testing::ElementsAre;

using SettingsTest = StoreTest;

// Checks the single-row-per-key records of the store: metrics settings per cluster, SSO sessions
// per start URL, and the one active SSO account. The tests write a record, write it again with
// other values, and then check which values were replaced, which were kept, and that no second row
// appeared. Time stamps need care, because settings take seconds from the clock, a saved session
// keeps the caller's numbers, and the small session updates stamp milliseconds. The last test pins
// the JSON keys and needs no store.
TEST_F(SettingsTest, ServiceThenTenantKeepEachOthersValues) {
  ASSERT_TRUE(db_->SetClusterMimirService("c1", "monitoring", "mimir-gateway").has_value());
  auto first = db_->GetClusterMetricsSettings("c1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->mimir_namespace, "monitoring");
  EXPECT_EQ(first->mimir_service, "mimir-gateway");
  EXPECT_EQ(first->mimir_tenant, "");
  EXPECT_EQ(first->updated_at, StartTime().Unix());

  clock_.Advance(std::chrono::seconds(90));
  ASSERT_TRUE(db_->SetClusterMimirTenant("c1", "tenant-a").has_value());
  auto second = db_->GetClusterMetricsSettings("c1");
  ASSERT_TRUE(second.has_value());
  // The same id shows that the row was updated in place rather than deleted and inserted again.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->mimir_tenant, "tenant-a");
  EXPECT_EQ(second->mimir_namespace, "monitoring");
  EXPECT_EQ(second->mimir_service, "mimir-gateway");
  // The stamp is in whole seconds, so 90 seconds on the clock add exactly 90.
  EXPECT_EQ(second->updated_at, StartTime().Unix() + 90);

  // The other direction: writing the service pair again must not clear the tenant.
  ASSERT_TRUE(db_->SetClusterMimirService("c1", "obs", "mimir").has_value());
  EXPECT_EQ(db_->GetClusterMetricsSettings("c1")->mimir_tenant, "tenant-a");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cluster_metrics_settings"), 1);
}

// The tenant may be written before any service is known; the call creates the row, and the missing
// parts read back as empty strings.
TEST_F(SettingsTest, TenantOnANewClusterLeavesServiceEmpty) {
  ASSERT_TRUE(db_->SetClusterMimirTenant("c2", "t").has_value());
  auto s = db_->GetClusterMetricsSettings("c2");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->mimir_tenant, "t");
  EXPECT_EQ(s->mimir_service, "");
  EXPECT_EQ(s->mimir_namespace, "");
}

TEST_F(SettingsTest, UnconfiguredClusterIsNotFound) {
  auto s = db_->GetClusterMetricsSettings("never");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "record not found");
  // The kind is checked beside the text, so callers can tell an unconfigured cluster from a failed
  // read without comparing messages.
  EXPECT_TRUE(s.error().Is(ErrorKind::kNotFound));
}

// All three times come from the caller, which lets a test use small numbers that are easy to tell
// apart.
SSOSession Session(const std::string& url, const std::string& region, const std::string& label, int64_t expires,
                   int64_t created, int64_t updated) {
  SSOSession s;
  s.start_url = url;
  s.region = region;
  s.label = label;
  s.expires_at = expires;
  s.created_at = created;
  s.updated_at = updated;
  return s;
}

// The start URL identifies a session. A second save replaces region, expiry and update time but
// keeps the id, the creation time and, when the new label is empty, the label.
TEST_F(SettingsTest, SavingASessionAgainKeepsIdCreationAndLabelWhenEmpty) {
  SSOSession first = Session("https://a.example/start", "eu-west-1", "Work", 1000, 111, 111);
  ASSERT_TRUE(db_->SaveSSOSession(first).has_value());
  EXPECT_GT(first.id, 0u);

  // The creation time 999 and the empty label are the two values that must not reach the table.
  SSOSession again = Session("https://a.example/start", "us-east-1", "", 2000, 999, 222);
  ASSERT_TRUE(db_->SaveSSOSession(again).has_value());
  // The save also writes the kept values back into the caller's record, so it matches the stored
  // row without another read.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, 111);
  EXPECT_EQ(again.label, "Work");

  auto stored = db_->GetSSOSession("https://a.example/start");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->id, first.id);
  EXPECT_EQ(stored->label, "Work");
  EXPECT_EQ(stored->region, "us-east-1");
  EXPECT_EQ(stored->expires_at, 2000);
  EXPECT_EQ(stored->created_at, 111);
  EXPECT_EQ(stored->updated_at, 222);

  // A label that is not empty does replace the stored one.
  SSOSession relabelled = Session("https://a.example/start", "us-east-1", "Home", 2000, 0, 333);
  ASSERT_TRUE(db_->SaveSSOSession(relabelled).has_value());
  EXPECT_EQ(db_->GetSSOSession("https://a.example/start")->label, "Home");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_sessions"), 1);
}

TEST_F(SettingsTest, SessionsListNewestFirstAndSmallUpdates) {
  // Creation times 100, 300 and 200 make newest first u2, u3, u1, which is neither the order of
  // saving nor that of the URLs.
  for (auto [url, created] : {std::pair{"u1", 100}, {"u2", 300}, {"u3", 200}}) {
    SSOSession s = Session(url, "r", "", 0, created, created);
    ASSERT_TRUE(db_->SaveSSOSession(s).has_value());
  }
  auto all = db_->GetSSOSessions();
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> urls;
  for (const SSOSession& s : *all) urls.push_back(s.start_url);
  EXPECT_THAT(urls, ElementsAre("u2", "u3", "u1"));

  ASSERT_TRUE(db_->UpdateSSOSessionLabel("u1", "first").has_value());
  ASSERT_TRUE(db_->UpdateSSOSessionExpiry("u1", 5555).has_value());
  auto u1 = db_->GetSSOSession("u1");
  ASSERT_TRUE(u1.has_value());
  EXPECT_EQ(u1->label, "first");
  EXPECT_EQ(u1->expires_at, 5555);
  // The label and expiry updates take this stamp from the clock, in milliseconds, replacing the
  // 100 given at the save.
  EXPECT_EQ(u1->updated_at, StartTime().UnixMillis());

  // Unknown start URLs are no error; they change nothing.
  EXPECT_TRUE(db_->UpdateSSOSessionLabel("nope", "x").has_value());
  EXPECT_TRUE(db_->UpdateSSOSessionExpiry("nope", 1).has_value());
  EXPECT_TRUE(db_->DeleteSSOSession("nope").has_value());

  ASSERT_TRUE(db_->DeleteSSOSession("u2").has_value());
  auto gone = db_->GetSSOSession("u2");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "record not found");
  EXPECT_EQ(db_->GetSSOSessions()->size(), 2u);
}

// Name and profile are derived from the id, so finding "profile-222" later shows that the whole
// record was replaced, not just its id.
SSOActiveAccount Account(const std::string& id) {
  SSOActiveAccount a;
  a.start_url = "https://a.example/start";
  a.account_id = id;
  a.account_name = "acct " + id;
  a.profile_name = "profile-" + id;
  a.role_name = "Admin";
  a.expires_at = 42;
  return a;
}

// At most one account is active. Setting another replaces the row, and both a null pointer and the
// clear call leave the table empty.
TEST_F(SettingsTest, ActiveAccountIsReplacedAndCleared) {
  auto none = db_->GetSSOActiveAccount();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "record not found");

  SSOActiveAccount a = Account("111");
  ASSERT_TRUE(db_->SetSSOActiveAccount(&a).has_value());
  EXPECT_GT(a.id, 0u);
  SSOActiveAccount b = Account("222");
  ASSERT_TRUE(db_->SetSSOActiveAccount(&b).has_value());
  auto active = db_->GetSSOActiveAccount();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->account_id, "222");
  EXPECT_EQ(active->profile_name, "profile-222");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_active_accounts"), 1);

  ASSERT_TRUE(db_->SetSSOActiveAccount(nullptr).has_value());
  EXPECT_EQ(db_->GetSSOActiveAccount().error().message(), "record not found");

  // Puts an account back first, so that the clear call has a row to remove.
  ASSERT_TRUE(db_->SetSSOActiveAccount(&b).has_value());
  ASSERT_TRUE(db_->ClearSSOActiveAccount().has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_active_accounts"), 0);
}

// Replacing the account must be one unit of work: if the new row is refused, the previous one has
// to be there still.
TEST_F(SettingsTest, FailedInsertKeepsThePreviousActiveAccount) {
  SSOActiveAccount good = Account("111");
  ASSERT_TRUE(db_->SetSSOActiveAccount(&good).has_value());
  // Refuses the insert inside SQLite, at the point where the old account is being replaced.
  Sql("CREATE TRIGGER refuse_bad BEFORE INSERT ON sso_active_accounts WHEN NEW.account_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'account refused'); END");
  SSOActiveAccount bad = Account("bad");
  auto failed = db_->SetSSOActiveAccount(&bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "account refused");
  auto active = db_->GetSSOActiveAccount();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->account_id, "111");
}

TEST(SettingsJson, RecordsWriteTheirKeysInDeclaredOrder) {
  // Tenant, service and namespace are neighbouring strings filled by position, so three different
  // values are needed to catch a swap.
  ClusterMetricsSettings m{1, "c1", "t", "svc", "ns", 1700000000};
  JsonWriter wm;
  m.ToJson(wm);
  EXPECT_EQ(wm.str(),
            R"({"id":1,"clusterName":"c1","mimirTenant":"t","mimirService":"svc","mimirNamespace":"ns",)"
            R"("updatedAt":1700000000})");
  SSOSession s{2, "https://x/start", "eu-west-1", "L", 10, 20, 30};
  JsonWriter ws;
  s.ToJson(ws);
  EXPECT_EQ(ws.str(),
            R"({"id":2,"startUrl":"https://x/start","region":"eu-west-1","label":"L","expiresAt":10,)"
            R"("createdAt":20,"updatedAt":30})");
  SSOActiveAccount a{3, "u", "123", "name", "prof", "role", 99};
  JsonWriter wa;
  a.ToJson(wa);
  EXPECT_EQ(wa.str(),
            R"({"id":3,"startUrl":"u","accountId":"123","accountName":"name","profileName":"prof",)"
            R"("roleName":"role","expiresAt":99})");
}

}  // namespace
}  // namespace halcyra::db::testing
