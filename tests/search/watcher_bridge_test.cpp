// The search broadcaster and the watcher bridge: which live-list messages
// reach the event queue, the watch-all switch, the types the bridge watches
// and their order, and the references it holds and gives back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "indexing_fixture.h"
#include "k8s/watcher/messages.h"
#include "search/watcher_bridge.h"

namespace halcyra::search::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Fed {
  std::string cluster, group, version, kind, ns, action, name;
  friend bool operator==(const Fed&, const Fed&) = default;
};

// The prefix goes into every row's name, so a row that reaches the queue tells which page it came
// from. Rows carry the namespace "default" whatever the topic says.
std::shared_ptr<const watcher::Message> Page(const std::string& topic, int rows, bool minimal,
                                             const std::string& prefix) {
  auto items = std::make_shared<std::vector<watcher::ItemRef>>();
  for (int i = 0; i < rows; ++i) items->push_back(MakeRow("Pod", "v1", "default", prefix + std::to_string(i)));
  auto page = std::make_shared<watcher::BulkListMessage>();
  page->topic = topic;
  page->items = items;
  page->count = rows;
  page->is_minimal = minimal;
  return page;
}

// The item may be null; one case below depends on that.
std::shared_ptr<const watcher::Message> Event(const std::string& topic, const std::string& action,
                                              watcher::ItemRef item) {
  auto event = std::make_shared<watcher::ResourceEventMessage>();
  event->topic = topic;
  event->action = action;
  event->item = std::move(item);
  return event;
}

class Broadcaster : public SearchServiceTest {};

TEST_F(Broadcaster, FeedsFullPagesAndEventsOfItemsTopicsOnly) {
  std::mutex mu;
  std::vector<Fed> fed;
  // Captures mu and fed by reference, and the test takes the same mutex whenever it reads fed.
  Start({.on_event = [&](const ResourceEvent& e) {
    std::lock_guard lock(mu);
    fed.push_back({e.Cluster, e.Group, e.Version, e.Kind, e.Namespace, e.Action, StringField(*e.Resource, "name")});
  }});
  // Feeding events needs no live list, so none is given.
  auto bridge = WatcherBridge::NewWatcherBridge(service_, nullptr);
  SearchBroadcaster b;
  b.SetBridge(bridge);
  // The fields are cluster, group, version, plural and namespace. The core group is empty, hence
  // the double colon, and the empty namespace leaves the colon at the end.
  const std::string pods = "items:prod::v1:pods:";
  // The cluster has five colons of its own. It comes out whole only if the last four fields are
  // taken from the right; cutting from the left would give "arn".
  const std::string arn = "items:arn:aws:eks:eu-west-1:1:cluster/prod:apps:v1:deployments:web";

  auto count = std::make_shared<watcher::CountUpdateMessage>();
  count->topic = "counts:prod";
  auto sync = std::make_shared<watcher::InitialSyncMessage>();
  sync->topic = pods;
  auto error = std::make_shared<watcher::ClusterErrorMessage>();
  error->cluster = "prod";
  // None of these reaches the index.
  EXPECT_TRUE(b.BroadcastDirect(pods, Page(pods, 25, true, "quick-")));
  EXPECT_TRUE(b.Broadcast(pods, sync));
  EXPECT_TRUE(b.Broadcast("counts:prod", count));
  // The topic fits but the message is a count: both have to match.
  EXPECT_TRUE(b.Broadcast(pods, count));
  EXPECT_TRUE(b.BroadcastAll(error));
  // The reverse case: a full page, but not under an items topic.
  EXPECT_TRUE(b.BroadcastDirect("dashboard:prod", Page("dashboard:prod", 2, false, "other-")));
  // An items topic without group, version and plural is ignored too.
  EXPECT_TRUE(b.Broadcast("items:prod", Event("items:prod", "added", MakeRow("Pod", "v1", "default", "short"))));
  EXPECT_TRUE(b.Broadcast(pods, Event(pods, "", MakeRow("Pod", "v1", "default", "no-action"))));
  EXPECT_TRUE(b.Broadcast(pods, Event(pods, "added", nullptr)));
  EXPECT_TRUE(b.Broadcast(pods, nullptr));
  EXPECT_TRUE(b.FlushTopic(pods));
  b.CleanupTopic(pods);
  b.SetSortPreference(pods, "name", "asc");
  // The preference set just above is not kept; the answer stays at age, descending.
  EXPECT_EQ(b.GetSortPreference(pods), (watcher::SortPreference{"age", "desc"}));
  // These do: every row of a full page as "ADDED", events as they are.
  EXPECT_TRUE(b.BroadcastDirect(pods, Page(pods, 3, false, "full-")));
  EXPECT_TRUE(b.Broadcast(arn, Event(arn, "modified", MakeRow("Deployment", "apps/v1", "web", "api"))));

  // The predicate locks only for each look, so the hook can add events between two looks.
  ASSERT_TRUE(Eventually([&] { std::lock_guard lock(mu); return fed.size() >= 4; }, seconds(10)));
  // Four events are already there at this point; the extra time would bring a wrongly fed fifth to
  // light.
  std::this_thread::sleep_for(milliseconds(300));  // two more event windows
  std::lock_guard lock(mu);
  // Sorted by name because the order of arrival is not part of what is checked.
  std::sort(fed.begin(), fed.end(), [](const Fed& a, const Fed& b) { return a.name < b.name; });
  // The pods' namespace is empty although their rows say "default": it is taken from the topic.
  // The event's "modified" keeps its lower case, while page rows get "ADDED".
  const std::vector<Fed> want{
      {"arn:aws:eks:eu-west-1:1:cluster/prod", "apps", "v1", "deployments", "web", "modified", "api"},
      {"prod", "", "v1", "pods", "", "ADDED", "full-0"},
      {"prod", "", "v1", "pods", "", "ADDED", "full-1"},
      {"prod", "", "v1", "pods", "", "ADDED", "full-2"},
  };
  EXPECT_EQ(fed, want);
}

TEST(WatchAllSwitch, ValuesThatTurnItOn) {
  // Surrounding white space and letter case do not matter, so " Yes " counts as yes. Other words
  // that sound like consent, such as "on" and "y", leave the switch off.
  const struct {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{" Yes ", true}, {"1", true}, {"TRUE", true}, {"yes\n", true}, {"on", false},
               {"2", false},    {"", false}, {"y", false},    {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("halcyra_WATCH_ALL", c.value, 1);
    } else {
      ::unsetenv("halcyra_WATCH_ALL");
    }
    // The variable is read anew at each call, which is why one process can go through all the
    // values.
    EXPECT_EQ(WatcherBridge::watchAllEnabled(), c.on);
  }
  ::unsetenv("halcyra_WATCH_ALL");
}

// Turns the switch on for each test of this fixture. The environment belongs to the whole process,
// so it has to be cleared again afterwards.
class Bridge : public IndexingTest {
 protected:
  void SetUp() override {
    IndexingTest::SetUp();
    ::setenv("halcyra_WATCH_ALL", "yes", 1);
  }
  // Runs even when a failed ASSERT leaves a test early, so the switch does not leak into the next
  // one.
  void TearDown() override {
    ::unsetenv("halcyra_WATCH_ALL");
    IndexingTest::TearDown();
  }
};

TEST_F(Bridge, WatchesListableWatchableTypesPriorityFirstOneReferenceEach) {
  Service& s = StartIndexing();
  // Only roles, pods and secrets should be left. pods/log, reports and bindings lack list or
  // watch; componentstatuses and events are left out by the bridge, the former although it offers
  // both verbs. roles is listed first so that starting it last shows the priority order at work.
  access_->SetResources(json::array{
      ApiResource("rbac.authorization.k8s.io", "v1", "roles", "Role"),
      ApiResource("", "v1", "pods", "Pod"),
      ApiResource("", "v1", "pods/log", "Pod", {"get"}),
      ApiResource("", "v1", "componentstatuses", "ComponentStatus", {"list", "get", "watch"}, false),
      ApiResource("", "v1", "events", "Event"),
      ApiResource("events.k8s.io", "v1", "events", "Event"),
      ApiResource("example.com", "v1", "reports", "Report", {"list", "get"}),
      ApiResource("", "v1", "bindings", "Binding", {"create"}),
      ApiResource("", "v1", "secrets", "Secret"),
  });
  auto live = std::make_shared<LiveListDouble>();
  auto bridge = WatcherBridge::NewWatcherBridge(service_, live, &clock_);
  // One reference per topic, even though two requests are made.
  const std::map<std::string, int> one_each{
      {"items:fake::v1:pods:", 1}, {"items:fake::v1:secrets:", 1}, {"items:fake:rbac.authorization.k8s.io:v1:roles:", 1}};
  {
    // Two index requests, as the route and a second click make them.
    ClockPump pump(clock_, milliseconds(20));
    ASSERT_TRUE(bridge->StartWatchingCluster("fake"));
    ASSERT_TRUE(bridge->StartWatchingCluster("fake"));
    // Both requests return before their start passes are over, so the counts are settled only once
    // this is 0.
    ASSERT_TRUE(Eventually([&] { return bridge->RunningStarts() == 0; }, seconds(20)));
  }
  EXPECT_EQ(live->Refs(), one_each);
  const auto starts = live->Starts();
  // Both requests run a start pass; one of them may start a topic the other
  // has just started (and give it back), so the order is that of first starts.
  std::vector<std::string> first_starts;
  // Keeps the first start of each topic and drops repeats: pods, secrets, pods, roles would become
  // pods, secrets, roles.
  for (const auto& start : starts) {
    if (std::find(first_starts.begin(), first_starts.end(), start.topic) == first_starts.end()) {
      first_starts.push_back(start.topic);
    }
  }
  ASSERT_EQ(first_starts.size(), 3u);
  // Compared as a set, because the order of pods and secrets between themselves is left open.
  const std::set<std::string> first_two{first_starts[0], first_starts[1]};
  EXPECT_EQ(first_two, (std::set<std::string>{"items:fake::v1:pods:", "items:fake::v1:secrets:"}));
  EXPECT_EQ(first_starts[2], "items:fake:rbac.authorization.k8s.io:v1:roles:");
  for (const auto& start : starts) {
    EXPECT_EQ(start.sort_by, "age");
    EXPECT_EQ(start.sort_order, "desc");
  }
  // The service is told of the same three topics.
  EXPECT_EQ(s.WatchedTopics(), (std::set<std::string>{"items:fake::v1:pods:", "items:fake::v1:secrets:",
                                                       "items:fake:rbac.authorization.k8s.io:v1:roles:"}));
  EXPECT_TRUE(s.IndexingActive("fake"));  // the one IndexCluster run

  // The release gives every reference back; a new request takes them again
  // and the shutdown gives them back too.
  bridge->ReleaseCluster("fake");
  EXPECT_TRUE(live->Refs().empty());
  {
    // The earlier pump ended with its block, and the new start pass needs one of its own.
    ClockPump pump(clock_, milliseconds(20));
    ASSERT_TRUE(bridge->StartWatchingCluster("fake"));
    ASSERT_TRUE(Eventually([&] { return bridge->RunningStarts() == 0; }, seconds(20)));
  }
  // Again exactly one each: the release left nothing behind that would be counted twice.
  EXPECT_EQ(live->Refs(), one_each);
  bridge->Shutdown();
  EXPECT_TRUE(live->Refs().empty());
  // A request after the shutdown still succeeds, but begins no start pass.
  ASSERT_TRUE(bridge->StartWatchingCluster("fake"));  // after the shutdown: no watch
  EXPECT_EQ(bridge->RunningStarts(), 0u);
}

TEST_F(Bridge, WithoutTheSwitchOnlyIndexes) {
  ::unsetenv("halcyra_WATCH_ALL");
  Service& s = StartIndexing();
  access_->SetResources(json::array{ApiResource("", "v1", "pods", "Pod")});
  // A working live list is passed in, so an unwanted start would be recorded and not just lost.
  auto live = std::make_shared<LiveListDouble>();
  auto bridge = WatcherBridge::NewWatcherBridge(service_, live, &clock_);
  ASSERT_TRUE(bridge->StartWatchingCluster("fake"));
  // Read without waiting, because with the switch off no start pass is begun at all.
  EXPECT_EQ(bridge->RunningStarts(), 0u);
  EXPECT_TRUE(s.IndexingActive("fake"));
  EXPECT_TRUE(live->Starts().empty());
}

}  // namespace
}  // namespace halcyra::search::testing
