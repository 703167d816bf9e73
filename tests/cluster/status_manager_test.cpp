// The cluster status manager over a fake cluster access object and a fake
// clock: which cluster each 2 s step probes, back-off, pruning, the active
// check, RefreshCluster and Stop.
#include "cluster/status_manager.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halcyra::cluster {
namespace {

using std::chrono::seconds;

// A cluster access object whose clusters and probe results the test sets.
// Probe times are recorded in whole seconds since the test's start.
class FakeK8s : public k8s::Interface {
 public:
  explicit FakeK8s(FakeClock& clock) : clock_(clock), start_(clock.SteadyNow()) {}

  void SetClusters(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    clusters_ = std::move(names);
  }
  void SetListFails(bool fails) {
    std::lock_guard lock(mu_);
    list_fails_ = fails;
  }
  void SetHealthy(const std::string& name, bool healthy) {
    std::lock_guard lock(mu_);
    unhealthy_.erase(name);
    if (!healthy) unhealthy_.insert(name);
  }
  // The probe call itself fails (no status).
  void SetProbeFails(const std::string& name) {
    std::lock_guard lock(mu_);
    probe_fails_.insert(name);
  }
  // The probe waits until its context ends or Release(name).
  void SetBlocks(const std::string& name) {
    std::lock_guard lock(mu_);
    blocks_.insert(name);
  }
  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    blocks_.erase(name);
  }
  // ListClusters moves the clock on by `d` while it runs.
  void SetListTakes(Clock::Duration d) {
    std::lock_guard lock(mu_);
    list_takes_ = d;
  }

  Result<k8s::ClusterStatus> GetClusterStatus(const Context& ctx, const std::string& cluster) override {
    bool blocks, fails, unhealthy;
    {
      std::lock_guard lock(mu_);
      probes_.push_back({cluster, Elapsed()});
      blocks = blocks_.count(cluster) > 0;
      fails = probe_fails_.count(cluster) > 0;
      unhealthy = unhealthy_.count(cluster) > 0;
    }
    if (blocks) {
      blocked_.store(true);
      ++blocked_now_;
      auto still_blocked = [&] {
        std::lock_guard lock(mu_);
        return blocks_.contains(cluster);
      };
      while (!ctx.WaitFor(std::chrono::milliseconds(1)) && still_blocked()) {
      }
      --blocked_now_;
    }
    if (fails) return Fail("probe exploded");
    k8s::ClusterStatus s;
    s.name = cluster;
    s.healthy = !unhealthy;
    if (unhealthy) s.error = "dial tcp 127.0.0.1:1: connect: connection refused";
    s.response_time_ms = 3;
    return s;
  }

  Result<std::vector<k8s::ClusterInfo>> ListClusters() override {
    std::lock_guard lock(mu_);
    ++lists_;
    if (list_takes_.count() > 0) clock_.Advance(list_takes_);
    if (list_fails_) return Fail("list failed");
    std::vector<k8s::ClusterInfo> out;
    for (const auto& n : clusters_) out.push_back({n, "/kube/" + n});
    return out;
  }

  struct Probe {
    std::string cluster;
    int64_t at;  // seconds since start
    friend bool operator==(const Probe&, const Probe&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Probe& p) { return os << p.cluster << "@" << p.at; }
  };
  std::vector<Probe> Probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }
  std::vector<int64_t> ProbeTimes(const std::string& cluster) {
    std::vector<int64_t> out;
    for (const auto& p : Probes()) {
      if (p.cluster == cluster) out.push_back(p.at);
    }
    return out;
  }
  int Lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  int64_t Elapsed() const {
    return std::chrono::duration_cast<seconds>(clock_.SteadyNow() - start_).count();
  }
  std::atomic<bool> blocked_{false};
  std::atomic<int> blocked_now_{0};  // probes waiting in SetBlocks

 private:
  FakeClock& clock_;
  const Clock::SteadyTime start_;
  std::mutex mu_;
  std::vector<std::string> clusters_;
  bool list_fails_ = false;
  std::set<std::string> unhealthy_, probe_fails_, blocks_;
  Clock::Duration list_takes_{};
  std::vector<Probe> probes_;
  int lists_ = 0;
};

class StatusManagerTest : public ::testing::Test {
 protected:
  StatusManagerTest() : k8s(std::make_shared<FakeK8s>(clock)) {
    manager = StatusManager::NewStatusManager(k8s, clock);
    manager->SetActiveCheck([this] {
      ++checks;
      return active.load();
    });
  }
  ~StatusManagerTest() override { manager->Stop(); }

  // Starts the task and waits until its first step is done.
  void Start() {
    manager->Start(ctx);
    WaitStepDone(0);
  }
  // Moves the clock to the next tick and waits until that step is done.
  void Tick() {
    int before = checks.load();
    ASSERT_TRUE(clock.BlockUntilSleepers(Deadline(), 1));
    clock.Advance(kStatusTick);
    WaitStepDone(before);
  }
  // Ticks until `seconds_since_start` has been reached.
  void TickUntil(int64_t seconds_since_start) {
    while (k8s->Elapsed() < seconds_since_start) Tick();
  }
  // Waits for the step and for the probes it started: each has stored its
  // result or waits in SetBlocks.
  void WaitStepDone(int checks_before) {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (checks.load() <= checks_before) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no step ran";
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(clock.BlockUntilSleepers(Deadline(), 1)) << "the step did not end";
    while (manager->ProbesInFlight() != static_cast<size_t>(k8s->blocked_now_.load())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a probe did not end";
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  static Context Deadline() { return Context::WithTimeout(Context::Background(), seconds(10)); }

  FakeClock clock;
  std::shared_ptr<FakeK8s> k8s;
  std::shared_ptr<StatusManager> manager;
  std::atomic<bool> active{true};
  std::atomic<int> checks{0};
  Context ctx = Context::WithCancel(Context::Background());
};

TEST_F(StatusManagerTest, ProbesNeverProbedClustersFirstInNameOrderOnePerTick) {
  k8s->SetClusters({"a", "b", "c"});
  Start();
  Tick();
  Tick();
  Tick();  // t=6: everybody was probed, nobody is due
  EXPECT_EQ(k8s->Probes(), (std::vector<FakeK8s::Probe>{{"a", 0}, {"b", 2}, {"c", 4}}));

  // A healthy cluster is due 30 s after its last probe began.
  TickUntil(34);
  EXPECT_EQ(k8s->ProbeTimes("a"), (std::vector<int64_t>{0, 30}));
  EXPECT_EQ(k8s->ProbeTimes("b"), (std::vector<int64_t>{2, 32}));
  EXPECT_EQ(k8s->ProbeTimes("c"), (std::vector<int64_t>{4, 34}));

  auto all = manager->GetAllStatuses();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all["a"]->healthy);
  EXPECT_EQ(all["a"]->name, "a");
}

TEST_F(StatusManagerTest, FailingClusterBacksOffFrom30sDoublingTo300sAndRecovers) {
  k8s->SetClusters({"bad"});
  k8s->SetHealthy("bad", false);
  Start();
  TickUntil(1250);
  // Intervals 60, 90, 150, 270, then 330 for ever.
  EXPECT_EQ(k8s->ProbeTimes("bad"), (std::vector<int64_t>{0, 60, 150, 300, 570, 900, 1230}));
  auto status = manager->GetStatus("bad");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->healthy);
  EXPECT_EQ(status->error, "dial tcp 127.0.0.1:1: connect: connection refused");

  // One healthy result brings it back to 30 s.
  k8s->SetHealthy("bad", true);
  TickUntil(1560 + 30 + 2);
  EXPECT_EQ(k8s->ProbeTimes("bad"), (std::vector<int64_t>{0, 60, 150, 300, 570, 900, 1230, 1560, 1590}));
  EXPECT_TRUE(manager->GetStatus("bad")->healthy);
}

TEST_F(StatusManagerTest, TieOnDueTimeKeepsTheEarlierName) {
  k8s->SetClusters({"b", "a"});  // the list's order decides, not the names
  Start();
  Tick();
  EXPECT_EQ(k8s->Probes(), (std::vector<FakeK8s::Probe>{{"b", 0}, {"a", 2}}));
}

TEST_F(StatusManagerTest, RefreshClusterProbesNowAndResetsTheBackOff) {
  k8s->SetClusters({"bad"});
  k8s->SetHealthy("bad", false);
  Start();
  TickUntil(300);  // probes at 0, 60, 150, 300: back-off is now 240 s
  ASSERT_EQ(k8s->ProbeTimes("bad").back(), 300);

  TickUntil(310);
  auto status = manager->RefreshCluster("bad");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->healthy);
  EXPECT_EQ(manager->GetStatus("bad"), status);  // stored, the same shared record
  // The failing refresh starts again at 30 s: next background probe 60 s after it.
  TickUntil(400);
  EXPECT_EQ(k8s->ProbeTimes("bad"), (std::vector<int64_t>{0, 60, 150, 300, 310, 370}));
}

TEST_F(StatusManagerTest, ProbeCallFailureStoresNothing) {
  k8s->SetClusters({"x"});
  k8s->SetProbeFails("x");
  Start();
  EXPECT_EQ(k8s->ProbeTimes("x"), (std::vector<int64_t>{0}));
  EXPECT_EQ(manager->GetStatus("x"), nullptr);
  EXPECT_EQ(manager->RefreshCluster("x"), nullptr);
  EXPECT_TRUE(manager->GetAllStatuses().empty());
  // Not stored, so no back-off either: due again 30 s after the refresh.
  TickUntil(32);
  EXPECT_EQ(k8s->ProbeTimes("x"), (std::vector<int64_t>{0, 0, 30}));
}

TEST_F(StatusManagerTest, StatusesAnswerByAgeOnTheManagersClock) {
  k8s->SetClusters({"a", "b"});
  auto a = manager->RefreshCluster("a");
  ASSERT_TRUE(a);
  clock.Advance(seconds(10));
  ASSERT_TRUE(manager->RefreshCluster("b"));
  clock.Advance(seconds(19));  // a is 29 s old, b 19 s
  EXPECT_EQ(manager->GetStatusYoungerThan("a", seconds(30)), a);
  EXPECT_EQ(manager->GetStatusesYoungerThan(seconds(30)).size(), 2u);
  clock.Advance(seconds(1));
  EXPECT_EQ(manager->GetStatusYoungerThan("a", seconds(30)), nullptr);
  auto young = manager->GetStatusesYoungerThan(seconds(30));
  ASSERT_EQ(young.size(), 1u);
  EXPECT_TRUE(young.contains("b"));
  // The plain getters answer whatever age.
  EXPECT_EQ(manager->GetStatus("a"), a);
  EXPECT_EQ(manager->GetAllStatuses().size(), 2u);
  EXPECT_EQ(manager->GetStatusYoungerThan("nobody", seconds(30)), nullptr);
  // A new probe is young again.
  auto again = manager->RefreshCluster("a");
  EXPECT_EQ(manager->GetStatusYoungerThan("a", seconds(1)), again);
}

TEST_F(StatusManagerTest, NamesTheListDoesNotKnowAreProbedAndKeptNowhere) {
  k8s->SetClusters({"a"});
  for (const std::string name : {"made-up", "other"}) {
    auto status = manager->RefreshCluster(name);
    ASSERT_TRUE(status) << name;
    EXPECT_EQ(status->name, name);
    EXPECT_EQ(manager->GetStatus(name), nullptr);
  }
  EXPECT_TRUE(manager->GetAllStatuses().empty());
  // An unreadable list knows nobody.
  k8s->SetListFails(true);
  EXPECT_TRUE(manager->RefreshCluster("a"));
  EXPECT_TRUE(manager->GetAllStatuses().empty());
  k8s->SetListFails(false);
  // Nor was a probe time kept: once listed, the name counts as never probed
  // and is taken at once.
  k8s->SetClusters({"made-up"});
  Start();
  EXPECT_EQ(k8s->ProbeTimes("made-up"), (std::vector<int64_t>{0, 0}));
  EXPECT_TRUE(manager->GetStatus("made-up"));
}

TEST_F(StatusManagerTest, IdleWhileInactiveOrEmptyAndPrunesOnlyOnANonEmptyList) {
  k8s->SetClusters({"a", "b"});
  Start();
  Tick();
  ASSERT_EQ(manager->GetAllStatuses().size(), 2u);
  EXPECT_EQ(manager->GetStatus("never"), nullptr);

  // Nobody listening: no listing, no probe, no pruning.
  active = false;
  k8s->SetClusters({"b"});
  int lists = k8s->Lists();
  TickUntil(100);
  EXPECT_EQ(k8s->Lists(), lists);
  EXPECT_EQ(k8s->Probes().size(), 2u);
  EXPECT_EQ(manager->GetAllStatuses().size(), 2u);

  // An empty list or a failing listing prunes nothing either.
  active = true;
  k8s->SetClusters({});
  Tick();
  k8s->SetListFails(true);
  Tick();
  EXPECT_EQ(manager->GetAllStatuses().size(), 2u);
  EXPECT_EQ(k8s->Probes().size(), 2u);

  // The first step that sees a list prunes what it lacks, then probes the
  // most overdue cluster.
  k8s->SetListFails(false);
  k8s->SetClusters({"b"});
  Tick();
  auto all = manager->GetAllStatuses();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.count("b"));
  EXPECT_EQ(k8s->Probes().back().cluster, "b");

  // A pruned cluster that comes back counts as never probed.
  k8s->SetClusters({"a", "b"});
  Tick();
  EXPECT_EQ(k8s->Probes().back(), (FakeK8s::Probe{"a", k8s->Elapsed()}));
}

TEST_F(StatusManagerTest, WithoutActiveCheckItAlwaysProbes) {
  auto manager2 = StatusManager::NewStatusManager(k8s, clock);
  k8s->SetClusters({"a"});
  manager2->Start(ctx);
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (k8s->Probes().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(k8s->Probes().size(), 1u);
  manager2->Stop();
}

TEST_F(StatusManagerTest, MissedTicksAreNotMadeUp) {
  k8s->SetClusters({"slow", "z"});
  k8s->SetListTakes(seconds(5));  // the first step ends at t=5, past the ticks at 2 and 4
  Start();
  EXPECT_EQ(checks.load(), 1) << "no step makes up for the missed ticks";
  k8s->SetListTakes(seconds(0));
  clock.Advance(seconds(1));  // t=6: the next tick of the 2 s grid
  WaitStepDone(1);
  EXPECT_EQ(k8s->Probes(), (std::vector<FakeK8s::Probe>{{"slow", 5}, {"z", 6}}));
  EXPECT_EQ(checks.load(), 2);
}

TEST_F(StatusManagerTest, AHangingProbeHoldsOnlyItsOwnSlot) {
  // Four clusters hang: each takes one of the four slots, and the tick goes
  // on; a fifth waits only while every slot is taken.
  k8s->SetClusters({"h1", "h2", "h3", "h4", "x", "y"});
  for (const char* h : {"h1", "h2", "h3", "h4"}) k8s->SetBlocks(h);
  Start();
  TickUntil(10);
  EXPECT_EQ(manager->ProbesInFlight(), kStatusMaxProbes);
  k8s->Release("h1");
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (manager->ProbesInFlight() != 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  TickUntil(14);
  EXPECT_EQ(k8s->Probes(),
            (std::vector<FakeK8s::Probe>{{"h1", 0}, {"h2", 2}, {"h3", 4}, {"h4", 6}, {"x", 12}, {"y", 14}}));
  EXPECT_TRUE(manager->GetStatus("x")->healthy);
  EXPECT_EQ(manager->GetStatus("h2"), nullptr);

  // A cluster whose probe still runs is never started twice, however due.
  TickUntil(40);
  EXPECT_EQ(k8s->ProbeTimes("h1"), (std::vector<int64_t>{0, 30}));
  EXPECT_EQ(k8s->ProbeTimes("h2"), (std::vector<int64_t>{2}));
  EXPECT_EQ(manager->ProbesInFlight(), 3u);
}

TEST_F(StatusManagerTest, StatusesAreNeverChangedInPlace) {
  k8s->SetClusters({"a"});
  Start();
  auto first = manager->GetStatus("a");
  auto all = manager->GetAllStatuses();
  k8s->SetHealthy("a", false);
  ASSERT_TRUE(manager->RefreshCluster("a"));
  EXPECT_TRUE(first->healthy);
  EXPECT_TRUE(all["a"]->healthy);
  EXPECT_FALSE(manager->GetStatus("a")->healthy);
}

TEST_F(StatusManagerTest, StopCancelsTheProbeInFlightJoinsAndIsIdempotent) {
  k8s->SetClusters({"hang"});
  k8s->SetBlocks("hang");
  manager->Start(ctx);
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!k8s->blocked_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(k8s->blocked_.load());
  manager->Stop();  // returns only once the task has ended
  EXPECT_EQ(manager->GetStatus("hang"), nullptr) << "a probe cut short by Stop is dropped";
  manager->Stop();
  int lists = k8s->Lists();
  clock.Advance(seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(k8s->Lists(), lists);
  manager->Start(ctx);  // after Stop: nothing starts
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST_F(StatusManagerTest, TheStartContextEndsTheTask) {
  k8s->SetClusters({"a"});
  Start();
  ctx.Cancel();
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (clock.Sleepers() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(clock.Sleepers(), 0u);
  manager->Stop();
  EXPECT_TRUE(manager->GetStatus("a")) << "statuses stay readable after the task ended";
}

TEST_F(StatusManagerTest, StopBeforeStartAndStatusesAfterStop) {
  k8s->SetClusters({"a"});
  manager->Stop();
  manager->Start(ctx);
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_TRUE(k8s->Probes().empty());
  EXPECT_TRUE(manager->RefreshCluster("a"));  // still usable on the caller's thread
  EXPECT_TRUE(manager->GetStatus("a")->healthy);
}

}  // namespace
}  // namespace halcyra::cluster
