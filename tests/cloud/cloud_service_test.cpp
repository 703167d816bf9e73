// The cloud service over an AWS provider in a HOME of the test's own, with
// imports replaced by a stand-in where the batch rules are shown:
//   - provider names compared exactly (discovery, import, streams);
//   - batch jobs: counters, results, the callback once (and before the job
//     leaves progress) only when an import succeeded, at most 8 imports at
//     once, the active-job window and the pruning hour on an injected clock;
//   - the SSO session list merging the store's sessions with held tokens.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/aws_provider.h"
#include "cloud/cloud_service.h"
#include "common/clock.h"
#include "db/database.h"
#include "support/aws_peers.h"
#include "support/eventually.h"

namespace halcyra::cloud {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::ScopedHome;

class CloudServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = db::Open(home.path() + "/store");
    ASSERT_TRUE(store) << store.error().message();
    db = *store;
  }

  std::shared_ptr<AWSProvider> NewAWS() {
    AWSProviderOptions o;
    o.shared = shared;
    o.clock = &clock;
    return std::make_shared<AWSProvider>(o);
  }
  std::unique_ptr<Service> NewService(Service::Importer importer = {}) {
    return std::make_unique<Service>(NewAWS(), nullptr, nullptr, db,
                                     Service::Options{.clock = &clock, .importer = std::move(importer)});
  }
  static ImportRequest Cluster(const std::string& name) {
    ImportRequest r;
    r.provider = "aws";
    r.clusterId = "id-" + name;
    r.name = name;
    return r;
  }
  static BatchImportRequest Batch(const std::vector<std::string>& names) {
    BatchImportRequest b;
    for (const auto& n : names) b.clusters.push_back(Cluster(n));
    return b;
  }
  // Waits until the job has left progress.
  static BatchImportJob Finished(Service& s, const std::string& id) {
    std::optional<BatchImportJob> job;
    EXPECT_TRUE(testing::Eventually([&] {
      job = s.GetBatchImportJob(id);
      return job && !job->inProgress;
    }, 10s));
    return job.value_or(BatchImportJob{});
  }

  ScopedHome home;
  FakeClock clock{Time::FromUnix(1800000000)};
  std::shared_ptr<AWSSharedState> shared = std::make_shared<AWSSharedState>();
  std::shared_ptr<db::DB> db;
};

// Imports of names starting with "bad" fail with "no such cluster NAME".
Status StandIn(const Context&, const ImportRequest& r) {
  if (r.name.starts_with("bad")) return Fail("no such cluster " + r.name);
  return {};
}

TEST_F(CloudServiceTest, ProviderNamesAreExact) {
  auto service = NewService();
  for (const std::string provider : {"AWS", "", "Azure", "gcp "}) {
    DiscoverRequest d;
    d.provider = provider;
    auto found = service->DiscoverClusters(Context::Background(), d);
    ASSERT_FALSE(found) << provider;
    EXPECT_EQ(found.error().message(), "unsupported provider: " + provider);
    ImportRequest i;
    i.provider = provider;
    auto imported = service->ImportCluster(Context::Background(), i);
    ASSERT_FALSE(imported) << provider;
    EXPECT_EQ(imported.error().message(), "unsupported provider: " + provider);

    // A stream gives one error event and no complete, then closes.
    DiscoveryEventQueue events(100);
    service->DiscoverClustersStreaming(Context::Background(), d, events);
    auto first = events.Pop(Context::Background());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, kEventError);
    EXPECT_EQ(first->error, "unsupported provider: " + provider);
    EXPECT_FALSE(events.Pop(Context::Background()));
  }
}

TEST_F(CloudServiceTest, SignInStatusHasTheThreeKeysAndTheFallbackProfileCounts) {
  // No AWS configuration at all: the listing's "default" profile counts.
  auto status = NewService()->GetAuthStatus(Context::Background());
  EXPECT_EQ(status, (std::map<Provider, bool>{{"aws", true}, {"azure", false}, {"gcp", false}}));
}

TEST_F(CloudServiceTest, BatchCountersResultsAndTheCallback) {
  struct Case {
    std::string name;
    std::vector<std::string> clusters;
    int64_t successful, failed;
    int callbacks;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, 0, 0},
      {"all fail", {"bad-a", "bad-b", "bad-c"}, 0, 3, 0},
      {"one success among failures", {"bad-a", "good", "bad-b", "bad-c"}, 1, 3, 1},
      {"all succeed", {"a", "b"}, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = NewService(StandIn);
    std::atomic<int> callbacks{0};
    std::optional<BatchImportJob> seen_in_callback;
    service->SetOnBatchComplete([&] {
      ++callbacks;
      seen_in_callback = service->GetActiveBatchImportJob();
    });
    auto started = service->StartBatchImport(Batch(c.clusters));
    ASSERT_TRUE(started);
    const std::string& id = *started;
    EXPECT_EQ(id.size(), 36u);
    auto job = Finished(*service, id);
    EXPECT_EQ(job.total, static_cast<int64_t>(c.clusters.size()));
    EXPECT_EQ(job.completed, job.total);
    EXPECT_EQ(job.successful, c.successful);
    EXPECT_EQ(job.failed, c.failed);
    EXPECT_EQ(callbacks, c.callbacks);
    ASSERT_EQ(job.results.size(), c.clusters.size());
    for (size_t i = 0; i < c.clusters.size(); ++i) {
      const auto& r = job.results[i];
      EXPECT_EQ(r.clusterId, "id-" + c.clusters[i]);
      EXPECT_EQ(r.name, c.clusters[i]);
      bool bad = c.clusters[i].starts_with("bad");
      EXPECT_EQ(r.success, !bad);
      EXPECT_EQ(r.error, bad ? "no such cluster " + c.clusters[i] : "");
    }
    if (c.callbacks) {
      // The callback sees every import ended while the job is still in progress.
      ASSERT_TRUE(seen_in_callback);
      EXPECT_TRUE(seen_in_callback->inProgress);
      EXPECT_EQ(seen_in_callback->completed, seen_in_callback->total);
    }
    JsonWriter w;
    job.Write(w);
    if (c.clusters.empty()) {
      EXPECT_NE(w.str().find("\"results\":[]"), std::string::npos) << w.str();
    }
  }
}

TEST_F(CloudServiceTest, ANewJobReadsEmptyAndImportsRunEightAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0;
  auto service = NewService([&](const Context&, const ImportRequest&) -> Status {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.wait(lock, [&] { return release; });
    --running;
    return {};
  });
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("c" + std::to_string(i));
  auto id = service->StartBatchImport(Batch(names));
  ASSERT_TRUE(id);
  auto fresh = service->GetBatchImportJob(*id);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->inProgress);
  EXPECT_EQ(fresh->completed + fresh->successful + fresh->failed, 0);
  ASSERT_EQ(fresh->results.size(), 20u);
  for (const auto& r : fresh->results) {
    EXPECT_EQ(r.clusterId, "");
    EXPECT_EQ(r.name, "");
    EXPECT_FALSE(r.success);
  }
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return running == 8;
  }, 10s));
  std::this_thread::sleep_for(100ms);  // no ninth import starts meanwhile
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, 8);
    release = true;
  }
  cv.notify_all();
  auto job = Finished(*service, *id);
  EXPECT_EQ(job.successful, 20);
  EXPECT_EQ(most, 8);
}

TEST_F(CloudServiceTest, ActiveJobWindowAndPruning) {
  auto service = NewService(StandIn);
  EXPECT_FALSE(service->GetActiveBatchImportJob());
  auto old = service->StartBatchImport(Batch({"a"}));
  ASSERT_TRUE(old);
  Finished(*service, *old);
  clock.Advance(59999ms);
  auto active = service->GetActiveBatchImportJob();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, *old);
  clock.Advance(1ms);  // 60 000 ms after its start: no longer active
  EXPECT_FALSE(service->GetActiveBatchImportJob());

  // More than an hour later it is still found by id, until the next batch.
  clock.Advance(std::chrono::milliseconds(kBatchJobRetentionMs));
  EXPECT_TRUE(service->GetBatchImportJob(*old));
  auto next = service->StartBatchImport(Batch({}));
  ASSERT_TRUE(next);
  EXPECT_FALSE(service->GetBatchImportJob(*old));
  EXPECT_TRUE(service->GetBatchImportJob(*next));
}

TEST_F(CloudServiceTest, SSOSessionListMergesStoreAndTokens) {
  auto service = NewService();
  EXPECT_FALSE(service->GetAWSSSOSessions());  // nothing stored, no token: none

  ASSERT_TRUE(service->SaveSSOSession("https://expired.awsapps.com/start/", "eu-west-1", "old", 111));
  clock.Advance(1ms);
  ASSERT_TRUE(service->SaveSSOSession("https://stored.awsapps.com/start", "us-east-1", "team", 222));
  {
    std::unique_lock lock(shared->mu);
    Time now = clock.Now();
    shared->ssoCredentials[normalizeStartURL("https://expired.awsapps.com/start")] = {
        "t1", "eu-west-1", Time::FromUnixMillis(now.UnixMillis() - 1000)};
    shared->ssoCredentials[normalizeStartURL("https://only-token.awsapps.com/start")] = {
        "t2", "ap-south-1", Time::FromUnixMillis(now.UnixMillis() + 3600000)};
  }
  auto sessions = service->GetAWSSSOSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 3u);
  // Newest stored first: a stored session without a token keeps its expiry.
  EXPECT_EQ((*sessions)[0].startUrl, "https://stored.awsapps.com/start");
  EXPECT_EQ((*sessions)[0].label, "team");
  EXPECT_EQ((*sessions)[0].expiresAt, 222);
  EXPECT_FALSE((*sessions)[0].isValid);
  // A stored session with an expired token: the token's expiry, not valid.
  EXPECT_EQ((*sessions)[1].label, "old");
  EXPECT_EQ((*sessions)[1].expiresAt, clock.Now().UnixMillis() - 1000);
  EXPECT_FALSE((*sessions)[1].isValid);
  // A token never stored comes last, valid, without a label.
  EXPECT_EQ((*sessions)[2].startUrl, normalizeStartURL("https://only-token.awsapps.com/start"));
  EXPECT_TRUE((*sessions)[2].isValid);
  EXPECT_EQ((*sessions)[2].label, "");

  // Relabel and delete by any spelling of the start URL; unknown ones pass.
  ASSERT_TRUE(service->UpdateSSOSessionLabel("https://stored.awsapps.com/start/", "renamed"));
  ASSERT_TRUE(service->UpdateSSOSessionLabel("https://nobody.awsapps.com/start", "x"));
  ASSERT_TRUE(service->DeleteSSOSession("https://expired.awsapps.com/start"));
  ASSERT_TRUE(service->DeleteSSOSession("https://nobody.awsapps.com/start"));
  sessions = service->GetAWSSSOSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].label, "renamed");
  EXPECT_EQ((*sessions)[1].startUrl, normalizeStartURL("https://only-token.awsapps.com/start"));
}

TEST_F(CloudServiceTest, ActiveAccountIsStoredAsGiven) {
  auto service = NewService();
  EXPECT_FALSE(service->GetSSOActiveAccount());
  ASSERT_TRUE(service->SetSSOActiveAccount("https://corp.awsapps.com/start/", "123456789012", "prod", "p", "Admin", 9));
  auto account = service->GetSSOActiveAccount();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->start_url, "https://corp.awsapps.com/start/");  // not normalised
  EXPECT_EQ(account->role_name, "Admin");
  EXPECT_EQ(account->expires_at, 9);
  ASSERT_TRUE(service->ClearSSOActiveAccount());
  EXPECT_FALSE(service->GetSSOActiveAccount());
}

TEST(BatchImportRequestTest, Decoding) {
  struct Case {
    std::string body;
    std::optional<size_t> clusters;  // none: refused
  };
  const std::vector<Case> cases = {
      {"{}", 0}, {R"({"clusters":null})", 0}, {R"({"clusters":[]})", 0},
      {R"({"clusters":[{"provider":"aws","name":"a"},{}]})", 2}, {R"({"clusters":{}})", std::nullopt},
      {R"({"clusters":[{"name":7}]})", std::nullopt}, {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    boost::json::value v;
    ASSERT_TRUE(ParseJson(c.body, v));
    auto r = BatchImportRequest::FromJson(v);
    EXPECT_EQ(r.has_value(), c.clusters.has_value()) << c.body;
    if (r && c.clusters) {
      EXPECT_EQ(r->clusters.size(), *c.clusters) << c.body;
    }
  }
}

}  // namespace
}  // namespace halcyra::cloud
