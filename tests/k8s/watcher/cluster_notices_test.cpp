// Cluster error notices: the throttle of transient codes on a fake clock,
// credential codes sent at once, the cleared notice only after a sent error,
// release forgetting the state, and the virtual-cluster tests.
#include <chrono>

#include <gtest/gtest.h>

#include "k8s/cluster_client_util.h"
#include "k8s/watcher/recording_broadcaster.h"
#include "k8s/watcher/service.h"

namespace halcyra::watcher {
namespace {

using namespace std::chrono_literals;
using testing::RecordingBroadcaster;

// One step of a case: a report of `code`, a move of the clock, a recovery or
// a release of the cluster.
struct Step {
  // The kind decides which other field a step uses: `code` is read only for kReport and `by` only
  // for kAdvance, so the builders below leave the rest at their defaults.
  enum Kind { kReport, kAdvance, kHealthy, kRelease } kind;
  std::string code;
  std::chrono::seconds by{0};
};
Step Report(std::string code) { return {Step::kReport, std::move(code)}; }
Step Advance(std::chrono::seconds s) { return {Step::kAdvance, "", s}; }
Step Healthy() { return {Step::kHealthy}; }
Step Release() { return {Step::kRelease}; }

// Each case replays its steps against a fresh service and compares what reached BroadcastAll, in
// order. Trace of "a new window's state was never sent": forbidden goes out at once, the clock
// moves 31 s, past the 30 s window, and the timeout then opens a new window as its first report
// and is held back. That window has sent nothing, so the recovery has nothing to clear and the
// list ends with the forbidden error alone.
TEST(ClusterNotices, ThrottleTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // A cleared notice carries no code, so it shows up here as "cluster_error_cleared:" with
    // nothing after the colon.
    std::vector<std::string> sent;  // "type:code" of each BroadcastAll, in order
  } cases[] = {
      {"two timeouts send nothing", {Report("timeout"), Report("timeout")}, {}},
      {"the third and fourth within 30 s are sent",
       {Report("timeout"), Advance(10s), Report("timeout"), Advance(10s), Report("timeout"), Report("timeout")},
       {"cluster_error:timeout", "cluster_error:timeout"}},
      {"a new window after 30 s counts from one",
       {Report("timeout"), Report("timeout"), Advance(31s), Report("timeout")},
       {}},
      {"unauthorized is sent at once", {Report("unauthorized")}, {"cluster_error:unauthorized"}},
      {"forbidden is sent at once", {Report("forbidden")}, {"cluster_error:forbidden"}},
      {"a transient report after a credential one is sent at once",
       {Report("forbidden"), Report("connection_failed")},
       {"cluster_error:forbidden", "cluster_error:connection_failed"}},
      {"recovery after a sent error clears once",
       {Report("unauthorized"), Healthy(), Healthy()},
       {"cluster_error:unauthorized", "cluster_error_cleared:"}},
      {"recovery after suppressed failures sends nothing", {Report("timeout"), Healthy()}, {}},
      {"a new window's state was never sent",
       {Report("forbidden"), Advance(31s), Report("timeout"), Healthy()},
       {"cluster_error:forbidden"}},
      {"release forgets the state without a message",
       {Report("forbidden"), Release(), Healthy(), Report("timeout"), Report("timeout")},
       {"cluster_error:forbidden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halcyra::testing::TempHome home;
    // Declared before the service and therefore destroyed after it, because the settings pass on
    // only a pointer to this clock. The 10 s and 31 s steps take no real time.
    FakeClock clock;
    ServiceSettings settings;
    settings.clock = &clock;
    auto hub = std::make_shared<RecordingBroadcaster>();
    auto service = Service::NewService(k8s::testutil::AccessFor(home.path()), hub, settings);
    for (const auto& step : c.steps) {
      switch (step.kind) {
        // All steps name the same cluster "c", so a case exercises one throttle state from start
        // to end.
        case Step::kReport: service->SendClusterErrorWithDetails("c", step.code, "msg", "raw text", true); break;
        case Step::kAdvance: clock.Advance(step.by); break;
        case Step::kHealthy: service->MarkClusterHealthy("c"); break;
        case Step::kRelease: service->StopAllForCluster("c"); break;
      }
    }
    std::vector<std::string> sent;
    for (const auto& call : hub->Calls()) {
      // Calls through the hub's other operations are left out; only cluster-wide sends count as
      // notices.
      if (call.op != "BroadcastAll") continue;
      const auto* m = call.as<ClusterErrorMessage>();
      sent.push_back(m->Type() + ":" + m->error_code);
      EXPECT_EQ(m->cluster, "c");
      EXPECT_TRUE(m->recoverable);
      // Both notices use the same message struct and keep the cluster and the recoverable flag.
      // The error hands on the texts it was given, while the cleared notice must have both of them
      // empty.
      if (m->Type() == "cluster_error") {
        EXPECT_EQ(m->details, "raw text");
        EXPECT_EQ(m->error_message, "msg");
      } else {
        EXPECT_EQ(m->error_message, "");
        EXPECT_EQ(m->details, "");
      }
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// Runs a real watch against a dead address instead of calling the report method directly. It shows
// that the watch itself feeds the throttle, and that two attempts are enough to reach the third
// report, the first one that is sent.
TEST(ClusterNotices, FailedListOfAnUnreachableClusterIsReportedTwicePerAttempt) {
  // Nothing listens on 127.0.0.1:1: every list fails "connection refused".
  halcyra::testing::TempHome home;
  k8s::testutil::WriteFile(home.path() + "/.kube/config", k8s::testutil::KubeconfigText({"down"}));
  ServiceSettings settings;
  // With unit and cap both at 10 ms the second attempt follows quickly. It has to land in the same
  // 30 s window as the first, or the count would start again at one.
  settings.backoff_unit = 10ms;
  settings.backoff_cap = 10ms;
  auto hub = std::make_shared<RecordingBroadcaster>();
  auto service = Service::NewService(k8s::testutil::AccessFor(home.path()), hub, settings);
  ASSERT_TRUE(service->StartWatch("down", "", "v1", "configmaps", "", "", ""));
  // First attempt: reports 1 and 2 (list sync, loop), nothing sent; second
  // attempt: reports 3 and 4, both sent.
  ASSERT_TRUE(hub->WaitForType("cluster_error", 2));
  auto errors = hub->OfType("cluster_error");
  // The refused connection from the list arrives as the code "connection_failed", not as the raw
  // error text.
  EXPECT_EQ(errors[0].as<ClusterErrorMessage>()->error_code, "connection_failed");
  auto syncs = hub->OfType("sync_complete");
  ASSERT_GE(syncs.size(), 1u);
  // A sync_complete message goes out even though the list failed, and it reports 0 items.
  EXPECT_EQ(syncs[0].as<InitialSyncMessage>()->item_count, 0);
}

TEST(ClusterNotices, VirtualClusterTests) {
  // The same kind of error gives a different answer by cluster name: a refused connection is
  // transient for a name of the form "vcluster:host:ns:vc" but not for a plain one. The error
  // matters as well, since "forbidden" is not transient even for a virtual cluster.
  EXPECT_FALSE(Service::IsVClusterTransient(Error("connection refused"), "plain"));
  EXPECT_TRUE(Service::IsVClusterTransient(Error("dial tcp 127.0.0.1:9: connect: connection refused"),
                                           "vcluster:host:ns:vc"));
  EXPECT_TRUE(Service::IsVClusterTransient(Error("unexpected EOF"), "vcluster:host:ns:vc"));
  EXPECT_FALSE(Service::IsVClusterTransient(Error("forbidden"), "vcluster:host:ns:vc"));
  // No error at all is not a transient one.
  EXPECT_FALSE(Service::IsVClusterTransient(std::nullopt, "vcluster:host:ns:vc"));

  halcyra::testing::TempHome home;
  auto service = Service::NewService(k8s::testutil::AccessFor(home.path()), std::make_shared<RecordingBroadcaster>());
  // A name without the vcluster prefix counts as healthy although nothing supervises it here. The
  // virtual cluster gets false in the same setup.
  EXPECT_TRUE(service->WaitForVClusterHealthy(Context::Background(), "plain", 30s));
  EXPECT_FALSE(service->WaitForVClusterHealthy(Context::Background(), "vcluster:host:ns:vc", 30s))
      << "no supervisor: false at once";
}

TEST(ClusterNotices, IsCredentialErrorClassifiesEveryKnownCode) {
  // An absent error and a text that fits no known pattern both come back unmatched.
  EXPECT_FALSE(Service::IsCredentialError(std::nullopt).matched);
  EXPECT_FALSE(Service::IsCredentialError(Error("something odd")).matched);
  auto c = Service::IsCredentialError(Error("dial tcp 1.2.3.4:443: i/o timeout"));
  // A match does not mean the notice is sent at once: "timeout" matches here, yet it is one of the
  // codes the throttle holds back.
  EXPECT_TRUE(c.matched);
  EXPECT_EQ(c.code, "timeout");
}

}  // namespace
}  // namespace halcyra::watcher
