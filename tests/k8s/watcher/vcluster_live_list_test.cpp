// Live lists of a virtual cluster: every tunnel state reaches every
// connection as vcluster_status, and a tunnel that drops and comes back
// within the wait is ridden out: the watch relists, and no cluster error is
// reported for it.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "k8s/vcluster_fixture.h"
#include "k8s/watcher/recording_broadcaster.h"
#include "k8s/watcher/service.h"

namespace halcyra::watcher {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::RecordingBroadcaster;

std::vector<std::string> StatesOf(const std::vector<Call>& calls, const std::string& id) {
  std::vector<std::string> states;
  for (const auto& c : calls) {
    if (const auto* m = c.as<VClusterStatusMessage>(); m && m->cluster == id) states.push_back(m->state);
  }
  return states;
}

TEST(VClusterLiveListTest, TunnelStatesAreRelayedAndAShortDropIsRiddenOut) {
  k8s::VClusterSettings vc = k8s::testutil::FastSettings();
  k8s::testutil::VClusterFixture f(vc);
  f.AddVCluster("team-a", "vc1");
  auto hub = std::make_shared<RecordingBroadcaster>();
  ServiceSettings settings;
  settings.backoff_unit = 20ms;
  settings.backoff_cap = 100ms;
  settings.min_pass_interval = 20ms;
  settings.vcluster_wait = 10s;
  settings.transient_threshold = 1;  // every classified report would be sent
  auto service = Service::NewService(f.access, hub, settings);

  auto conn = f.access->ConnectVCluster("host", "team-a", "vc1");
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(service->StartWatch(conn->id, "", "v1", "configmaps", "", "", ""));
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  ASSERT_TRUE(hub->WaitFor([&](const std::vector<Call>& calls) {
    auto states = StatesOf(calls, conn->id);
    return std::find(states.begin(), states.end(), "healthy") != states.end();
  })) << "the relay sends the tunnel's states";
  for (const auto& c : hub->OfType("vcluster_status")) EXPECT_EQ(c.op, "BroadcastAll");
  size_t mark = hub->size();

  // The tunnel drops, and the virtual cluster comes back 300 ms later.
  ASSERT_TRUE(f.vc.SetRefuseConnections(true));
  f.host.DropStreams();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(f.vc.SetRefuseConnections(false));

  ASSERT_TRUE(hub->WaitForType("sync_complete", 1, mark)) << "the watch relists once the tunnel is back";
  auto states = StatesOf(hub->Calls(), conn->id);
  EXPECT_NE(std::find(states.begin(), states.end(), "reconnecting"), states.end());
  EXPECT_EQ(states.back(), "healthy");
  for (const auto& c : hub->OfType("cluster_error", mark)) {
    ADD_FAILURE() << "reported: " << c.as<ClusterErrorMessage>()->error_code << " "
                  << c.as<ClusterErrorMessage>()->details;
  }
  EXPECT_EQ(hub->OfType("sync_complete", mark).back().as<InitialSyncMessage>()->item_count,
            hub->OfType("sync_complete")[0].as<InitialSyncMessage>()->item_count);
  service.reset();
}

}  // namespace
}  // namespace halcyra::watcher
