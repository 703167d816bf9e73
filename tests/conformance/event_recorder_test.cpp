// The event recorder on both servers: the initial listing in pages, the
// watch's batches, and a fresh listing at once when the watch cannot resume
// after a compaction of the history (410); the watch here ends every 2 s on
// the server's side so that it resumes often.
#include <atomic>
#include <thread>

#include "api/api_fixtures.h"
#include "conformance.h"
#include "db/database.h"
#include "events/listener.h"
#include "support/backend_process.h"
#include "support/eventually.h"

namespace halcyra::conformance {
namespace {

// Cluster access that hands out the target's admin client for any name.
class TargetAccess : public api::testing::NoCluster {
 public:
  explicit TargetAccess(std::shared_ptr<kube::Client> client) : client_(std::move(client)) {}
  Result<kube::TypedClient> GetClientForCluster(const std::string&) override { return kube::TypedClient(client_); }

 private:
  std::shared_ptr<kube::Client> client_;
};

class EventRecorderTest : public ConformanceTest {
 protected:
  void CreateEvent(const std::string& ns, const std::string& name) {
    auto created = Resource(kube::resources::kEvents, ns)
                       .Create(ctx(), Obj(fmt::format(R"({{"apiVersion":"v1","kind":"Event","metadata":{{"name":"{}"}},
          "involvedObject":{{"kind":"Pod","name":"web","namespace":"{}"}},"reason":"Testing","message":"m",
          "type":"Normal","lastTimestamp":"2026-03-01T10:00:00Z"}})",
                                                      name, ns)));
    ASSERT_TRUE(created) << created.error().message();
  }
  size_t RowsIn(db::DB& store, const std::string& ns) {
    auto rows = store.GetClusterEvents("c", 1000000);
    if (!rows) return 0;
    size_t n = 0;
    for (const auto& r : *rows) n += r.namespace_ == ns;
    return n;
  }
};

TEST_P(EventRecorderTest, PagesWatchAndRelistAfterCompaction) {
  const std::string ns = Namespace("recorder");
  for (int i = 0; i < 25; ++i) CreateEvent(ns, fmt::format("before-{}", i));
  halcyra::testing::TempHome home;
  auto store = db::Open(home.path() + "/.halcyra");
  ASSERT_TRUE(store);

  api::testing::LogCapture log;
  auto syncs = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.find("existing events for cluster c (rv=") != std::string::npos;
    return n;
  };
  {
    auto listener = events::EventListener::NewEventListener(
        std::make_shared<TargetAccess>(admin_shared()), *store,
        {.page_size = 10, .window_size = 1000000, .flush_period = std::chrono::milliseconds(100),
         .retry_wait = std::chrono::milliseconds(100), .watch_timeout = std::chrono::seconds(2)});
    ASSERT_TRUE(listener->StartListening("c"));
    ASSERT_TRUE(halcyra::testing::Eventually([&] { return RowsIn(**store, ns) == 25; }, 30s)) << RowsIn(**store, ns);
    ASSERT_TRUE(halcyra::testing::Eventually([&] { return syncs() == 1; }, 10s));

    CreateEvent(ns, "watched");
    ASSERT_TRUE(halcyra::testing::Eventually([&] { return RowsIn(**store, ns) == 26; }, 10s));

    // Newer revisions elsewhere, then the compaction: the watch's next
    // resume is refused and the recorder lists again at once.
    const std::string other = Namespace("recorder-later");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Resource(kube::resources::kConfigMaps, other)
                      .Create(ctx(), Obj(fmt::format(R"({{"metadata":{{"name":"cm{}"}}}})", i))));
    }
    auto compacted = target().compact();
    ASSERT_TRUE(compacted) << compacted.error().message();
    ASSERT_TRUE(halcyra::testing::Eventually([&] { return syncs() >= 2; }, 30s));
    CreateEvent(ns, "after");
    ASSERT_TRUE(halcyra::testing::Eventually([&] { return RowsIn(**store, ns) == 27; }, 10s));
  }
  (void)(*store)->Close();
}

CONFORMANCE_TARGETS(EventRecorderTest);

}  // namespace
}  // namespace halcyra::conformance
