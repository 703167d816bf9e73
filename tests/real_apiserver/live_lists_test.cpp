// The live-list service against the real kube-apiserver: ConfigMaps and
// Deployments listed from the real watch cache and followed through its
// watch (bookmarks on), with `kubectl get -w` as a second opinion on the
// events; and the real server's 410 for events, which have no watch cache,
// once etcd is compacted past the watch's resource version, both for a bare
// watch and for the watch loop, which then lists again.
#include <signal.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "k8s/cluster_client.h"
#include "k8s/watcher/recording_broadcaster.h"
#include "k8s/watcher/service.h"
#include "logger/logger.h"
#include "support/backend_process.h"
#include "support/eventually.h"
#include "support/outage_relay.h"
#include "support/real_apiserver.h"

namespace halcyra::watcher {
namespace {

using namespace std::chrono_literals;
using testing::RecordingBroadcaster;

// An absolute path, so the kubectl that ListAndFollow runs does not depend on PATH; the comparison
// needs the binary at this place.
constexpr const char* kKubectl = "/usr/bin/kubectl";

// One API server serves the whole suite, while each test gets its own home directory, client,
// recording hub and service. Objects written by one test therefore stay on the server for the
// next, which is why every test works in a namespace of its own. A test writes through the dynamic
// client and then reads what the service sent from the hub, waiting on message types rather than
// calling into the service for results.
class RealLiveListTest : public ::testing::Test {
 protected:
  // Leaving early keeps server_ null, and a server that failed to start leaves it set but not
  // ok(). SetUp tells both cases apart from a usable one.
  static void SetUpTestSuite() {
    REAL_APISERVER_OR_SKIP();
    server_ = new halcyra::testing::RealApiServer();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds when the suite never created a server.
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The null check has to come before ok(). GTEST_SKIP returns from SetUp, so in a skipped test
    // access_, hub_ and service_ stay empty.
    if (IsSkipped() || server_ == nullptr || !server_->ok()) GTEST_SKIP() << "no real API server (see above)";
    k8s::ClusterClient::Options o;
    o.home = home_.path();
    o.kubeconfig_env = server_->kubeconfig();
    access_ = k8s::ClusterClient::NewClient(std::move(o));
    hub_ = std::make_shared<RecordingBroadcaster>();
    ServiceSettings s;
    s.coalesce_window = 20ms;
    service_ = Service::NewService(access_, hub_, s);
  }
  // Lets go of the service while the hub, the client and the home directory it was built on still
  // exist. It also runs after a skipped SetUp, where resetting an empty pointer does nothing.
  void TearDown() override { service_.reset(); }

  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's fatal assertions can only be used in
  // functions that return void.
  kube::ResourceClient Resource(const kube::GroupVersionResource& gvr, const std::string& ns) {
    auto dynamic = access_->GetDynamicClient("real");
    EXPECT_TRUE(dynamic);
    return dynamic->Resource(gvr).Namespace(ns);
  }
  // The result of the create is dropped on purpose: a namespace that already exists is no failure
  // here, and one that could not be made shows up at the first object created in it.
  void EnsureNamespace(const std::string& ns) {
    auto dynamic = access_->GetDynamicClient("real");
    ASSERT_TRUE(dynamic);
    (void)dynamic->Resource({"", "v1", "namespaces"})
        .Create(Context::Background(), boost::json::value{{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                          {"metadata", {{"name", ns}}}});
  }

  // Lists, follows and compares with kubectl for one namespaced resource.
  void ListAndFollow(const kube::GroupVersionResource& gvr, const std::string& kind, const std::string& ns,
                     const std::function<boost::json::value(const std::string& name, int generation)>& make) {
    EnsureNamespace(ns);
    auto handle = Resource(gvr, ns);
    // Thirty objects, obj-00 to obj-29, are more than one page of 25 holds, so the listing has to
    // split. The zero padding makes order by name the same as order by number.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(handle.Create(Context::Background(), make(fmt::format("obj-{:02d}", i), 0)));

    ASSERT_TRUE(service_->StartWatch("real", gvr.group, gvr.version, gvr.resource, ns, "name", "asc"));
    ASSERT_TRUE(hub_->WaitForType("sync_complete", 1));
    auto pages = hub_->OfType("bulk_list");
    // The three pages are a minimal one of 25 rows, then full ones of 25 and 5. Only the full
    // pages add up to the 30 of sync_complete; the minimal page is extra. The size is asserted
    // because the lines below index into the vector.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(pages[0].as<BulkListMessage>()->is_minimal);
    EXPECT_EQ(pages[0].as<BulkListMessage>()->count, 25);
    EXPECT_EQ(pages[1].as<BulkListMessage>()->count, 25);
    EXPECT_EQ(pages[2].as<BulkListMessage>()->count, 5);
    EXPECT_EQ(hub_->OfType("sync_complete")[0].as<InitialSyncMessage>()->item_count, 30);
    // The real server's list items carry no kind: the row names the resource.
    EXPECT_EQ(pages[1].as<BulkListMessage>()->items->front()->at("kind").as_string(), gvr.resource);

    // kubectl watches beside us.
    halcyra::testing::BackendProcess kubectl(
        {.program = kKubectl,
         .args = {"--kubeconfig", server_->kubeconfig(), "get", gvr.resource + (gvr.group.empty() ? "" : "." + gvr.group),
                  "-n", ns, "-w", "--watch-only", "--output-watch-events", "-o", "jsonpath={.type} {.object.metadata.name}{\"\\n\"}"},
         .env = {{"HOME", home_.path()}, {"KUBECACHEDIR", home_.path() + "/kcache"}, {"KUBECONFIG", ""}},
         .pipe_stdin = false});
    // With --watch-only kubectl prints nothing about the thirty objects already there, and a
    // change made before its watch opens would be missing from its output, hence the pause before
    // the first write. The resource is named with its group where it has one, as in
    // deployments.apps, and plainly for the core group, as in configmaps.
    ASSERT_TRUE(kubectl.Start());
    std::this_thread::sleep_for(1500ms);  // its watch is open

    // Taken before the first change, so the waits and reads below see every event from here on and
    // none of the messages of the initial listing.
    size_t mark = hub_->size();
    ASSERT_TRUE(handle.Create(Context::Background(), make("obj-new", 0)));
    auto current = handle.Get(Context::Background(), "obj-new");
    ASSERT_TRUE(current);
    // Generation 1 makes the body differ from the stored one: the ConfigMap's data goes from "0"
    // to "1", the Deployment's replicas from 1 to 2. An update that changes nothing would not
    // yield a MODIFIED event.
    boost::json::value changed = make("obj-new", 1);
    // With the resource version just read, the server accepts the update only if nobody has
    // written the object in between; otherwise it answers with a conflict.
    changed.as_object()["metadata"].as_object()["resourceVersion"] = current->at("metadata").at("resourceVersion");
    ASSERT_TRUE(handle.Update(Context::Background(), changed));
    ASSERT_TRUE(handle.Delete(Context::Background(), "obj-new"));
    ASSERT_TRUE(hub_->WaitForType("event", 3, mark));
    std::vector<std::string> ours;
    for (const auto& e : hub_->OfType("event", mark)) {
      const auto* m = e.as<ResourceEventMessage>();
      EXPECT_EQ(m->item->at("kind").as_string(), kind) << "watch events carry theirs";
      ours.push_back(m->action + " " + std::string(m->item->at("name").as_string()));
    }
    // Comparing the whole vector checks order as well as content, and an additional event recorded
    // by then, such as a second modification, would fail it.
    EXPECT_EQ(ours, (std::vector<std::string>{"added obj-new", "modified obj-new", "deleted obj-new"}));
    // DELETED is the last line expected, so once it is there the two before it must be too, and
    // the output can be read again and judged as a whole.
    ASSERT_TRUE(kubectl.WaitForOutput("DELETED obj-new", 20s)) << kubectl.Stdout() << kubectl.Stderr();
    std::string theirs = kubectl.Stdout();
    // One unbroken string is searched for, so a line for another object or a repeated event
    // between these three would fail the match.
    EXPECT_NE(theirs.find("ADDED obj-new\nMODIFIED obj-new\nDELETED obj-new"), std::string::npos) << theirs;
    // A kubectl watch runs on until it is stopped; Wait then collects the process.
    kubectl.Signal(SIGTERM);
    kubectl.Wait();
    // The created object was deleted again, so the cache under this topic is back at 30 + 1 - 1 =
    // 30 rows.
    EXPECT_EQ(service_->cache().Count(hub_->OfType("sync_complete")[0].topic), 30u);
  }

  // Owned by the suite functions above and shared by all tests; null until the server is created
  // and again after teardown.
  static halcyra::testing::RealApiServer* server_;
  // Declared before the client, hub and service, so it is destroyed after them: the client is
  // given its path as home.
  halcyra::testing::TempHome home_;
  std::shared_ptr<k8s::ClusterClient> access_;
  std::shared_ptr<RecordingBroadcaster> hub_;
  std::shared_ptr<Service> service_;
};

halcyra::testing::RealApiServer* RealLiveListTest::server_ = nullptr;

TEST_F(RealLiveListTest, ConfigMapsListedAndFollowed) {
  ListAndFollow({"", "v1", "configmaps"}, "ConfigMap", "live-cm", [](const std::string& name, int generation) {
    // ConfigMap data values must be strings, so the generation is written as text.
    return boost::json::value{{"apiVersion", "v1"},
                              {"kind", "ConfigMap"},
                              {"metadata", {{"name", name}}},
                              {"data", {{"generation", std::to_string(generation)}}}};
  });
}

TEST_F(RealLiveListTest, DeploymentsListedAndFollowed) {
  ListAndFollow({"apps", "v1", "deployments"}, "Deployment", "live-deploy", [](const std::string& name, int generation) {
    // The same labels go into the selector and the pod template, since the API server rejects a
    // Deployment whose selector does not match its template.
    boost::json::object labels{{"app", name}};
    return boost::json::value{
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", name}}},
        {"spec",
         {{"replicas", generation + 1},
          {"selector", {{"matchLabels", labels}}},
          {"template",
           {{"metadata", {{"labels", labels}}},
            {"spec", {{"containers", boost::json::array{{{"name", "c"}, {"image", "nginx"}}}}}}}}}}};
  });
}

TEST_F(RealLiveListTest, EventsWatchFromACompactedVersionExpires) {
  // Events are read from etcd itself: a watch from a resource version
  // compacted away answers 410, which the watch loop turns into a relist.
  EnsureNamespace("live-ev");
  auto typed = access_->GetClientForCluster("real");
  ASSERT_TRUE(typed);
  auto lister = service_->ResourceForGVR("real", "", "v1", "events");
  ASSERT_TRUE(lister);
  auto listed = (*lister)->Namespace("live-ev")->List(Context::Background(), {});
  ASSERT_TRUE(listed) << listed.error().message();
  // Read before any event is created, so this version lies behind everything the loop below
  // writes.
  std::string rv(listed->at("metadata").at("resourceVersion").as_string());
  auto events = Resource({"", "v1", "events"}, "live-ev");
  // The writes move etcd's revision on past rv. Without them the compaction might have nothing
  // newer to cut up to, and a watch from rv could still be served.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(events.Create(Context::Background(),
                              boost::json::value{{"apiVersion", "v1"},
                                                 {"kind", "Event"},
                                                 {"metadata", {{"name", fmt::format("ev-{}", i)}}},
                                                 {"involvedObject", {{"kind", "Pod"}, {"name", "p"}, {"namespace", "live-ev"}}},
                                                 {"reason", "Test"},
                                                 {"message", "m"}}));
  }
  auto compacted = server_->CompactEtcd();
  ASSERT_TRUE(compacted) << compacted.error().message();
  kube::WatchOptions opts;
  opts.resource_version = rv;
  opts.allow_bookmarks = true;
  auto watch = (*lister)->Namespace("live-ev")->Watch(Context::Background(), opts);
  bool expired = false;
  // The expiry may come in two ways, and either passes: the watch call itself fails, or it opens
  // and its first event is of type ERROR, carrying a Status object with code 410.
  if (!watch) {
    expired = IsExpiredErr(watch.error());
  } else {
    // The deadline turns a silent stream into a failure instead of a hang. Both the result and the
    // value inside it must be present before the event is read.
    auto first = (*watch)->Next(Context::WithTimeout(Context::Background(), 10s));
    ASSERT_TRUE(first && *first);
    ASSERT_EQ((*first)->type, kube::EventType::kError);
    expired = (*first)->object.at("code") == 410;
  }
  EXPECT_TRUE(expired);
}

TEST_F(RealLiveListTest, EventsRelistInFullAfterTheirWatchExpires) {
  // The watch loop's watch of events breaks off; while it cannot reconnect
  // an event goes, another comes and etcd is compacted past the watch's
  // version. Back, the watch from that version gets 410 (events have no
  // watch cache), and the loop lists again: the vanished row is deleted,
  // the new one sent, nothing twice.
  const std::string ns = "live-ev-relist";
  EnsureNamespace(ns);
  auto events = Resource({"", "v1", "events"}, ns);
  auto event = [&](const std::string& name) {
    return boost::json::value{{"apiVersion", "v1"},
                              {"kind", "Event"},
                              {"metadata", {{"name", name}}},
                              {"involvedObject", {{"kind", "Pod"}, {"name", "p"}, {"namespace", ns}}},
                              {"reason", "Test"},
                              {"message", "m"}};
  };
  for (const char* name : {"ev-0", "ev-1"}) ASSERT_TRUE(events.Create(Context::Background(), event(name)));

  // Only the service under test goes through the relay. The events handle uses the fixture's
  // client, which talks to the server directly, so the test can still write while the service is
  // cut off.
  halcyra::testing::OutageRelay relay(server_->port());
  const std::string kubeconfig = home_.path() + "/relayed.yaml";
  server_->WriteRelayedKubeconfig(kubeconfig, relay.port());
  k8s::ClusterClient::Options o;
  o.home = home_.path();
  o.kubeconfig_env = kubeconfig;
  auto access = k8s::ClusterClient::NewClient(std::move(o));
  auto hub = std::make_shared<RecordingBroadcaster>();
  ServiceSettings settings;
  settings.coalesce_window = 20ms;
  // Short retry times, set against the 300ms outage below, so that reconnects are attempted during
  // it and the relist follows soon after Restore.
  settings.backoff_unit = 50ms;
  settings.backoff_cap = 200ms;
  settings.min_pass_interval = 50ms;
  auto service = Service::NewService(access, hub, settings);
  ASSERT_TRUE(service->StartWatch("relayed", "", "v1", "events", ns, "name", "asc"));
  ASSERT_TRUE(hub->WaitForType("sync_complete", 1));
  const std::string topic = hub->OfType("sync_complete")[0].topic;
  EXPECT_EQ(hub->OfType("sync_complete")[0].as<InitialSyncMessage>()->item_count, 2);

  // The sink may be called from the service's threads while the test runs, so every access to the
  // log goes through this mutex.
  std::mutex log_mu;
  std::vector<std::string> log;
  logger::SetSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log.emplace_back(line);
  });
  // Takes the sink away on every way out, including the return of a failed ASSERT. Being declared
  // after the mutex and the vector, it is destroyed before them, so the sink never outlives what
  // it captures.
  struct NoSink {
    ~NoSink() { logger::SetSink(nullptr); }
  } no_sink;
  // The cut comes before the changes: over a live connection the delete and the create would
  // arrive as ordinary watch events, and there would be nothing for a relist to find.
  relay.Cut(/*refuse=*/true);
  size_t mark = hub->size();
  ASSERT_TRUE(events.Delete(Context::Background(), "ev-0"));
  ASSERT_TRUE(events.Create(Context::Background(), event("ev-2")));
  auto compacted = server_->CompactEtcd();
  ASSERT_TRUE(compacted) << compacted.error().message();
  std::this_thread::sleep_for(300ms);  // the loop tries to come back, and cannot
  EXPECT_TRUE(hub->OfType("sync_complete", mark).empty());
  relay.Restore();

  ASSERT_TRUE(hub->WaitForType("sync_complete", 1, mark)) << "no relist after the outage";
  auto sync = hub->OfType("sync_complete", mark)[0].as<InitialSyncMessage>();
  // One event went and one came, so 2 - 1 + 1 is 2 again. The count alone cannot show that
  // anything changed, which is why the names are checked below.
  EXPECT_EQ(sync->item_count, 2);
  // A higher epoch than the first sync's shows that this is a new pass and not the first one
  // reported again.
  EXPECT_GT(sync->epoch, hub->OfType("sync_complete")[0].as<InitialSyncMessage>()->epoch);
  std::vector<std::string> deleted, listed;
  // The vanished row is expected as a "deleted" event, while the rows still present come in list
  // pages; events with other actions are passed over here.
  for (const auto& e : hub->OfType("event", mark)) {
    const auto* m = e.as<ResourceEventMessage>();
    if (m->action == "deleted") deleted.emplace_back(m->item->at("name").as_string());
  }
  for (const auto& page : hub->OfType("bulk_list", mark)) {
    const auto* m = page.as<BulkListMessage>();
    // Minimal pages are left out because their rows come again in the full pages and would be
    // counted twice.
    if (m->is_minimal || !m->items) continue;
    for (const auto& row : *m->items) listed.emplace_back(row->at("name").as_string());
  }
  EXPECT_EQ(deleted, std::vector<std::string>{"ev-0"});
  // Sorting makes the comparison independent of page order but keeps duplicates, so a row sent
  // twice would still fail it.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"ev-1", "ev-2"})) << "each row of the relist once";
  EXPECT_EQ(service->cache().Count(topic), 2u);
  // Released before log_mu is taken: the sink locks the same mutex, so a line logged from another
  // thread during shutdown would otherwise have to wait for this one.
  service.reset();
  // The relist came from the expired version, not from a failure of its own.
  std::lock_guard lock(log_mu);
  // Either of two lines proves the expiry: the loop's own notice of an expired version, or a
  // failed watch whose text IsExpiredErr recognises once wrapped in an Error. Both must name this
  // topic, so a line about some other watch does not count.
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [&](const std::string& line) {
                           return line.find("RV expired for " + topic + ", forcing relist") != std::string::npos ||
                                  (line.find("watch failed for " + topic) != std::string::npos &&
                                   IsExpiredErr(Error(line)));
                         }),
            log.end());
}

}  // namespace
}  // namespace halcyra::watcher
