// Watches through our client (events in order, bookmarks, initial state,
// selectors, the server's own time-out) and 410 after a compaction of the
// history: watches, exact lists and continue tokens. The 410 cases use
// events: the real server keeps no watch cache for them, so a compaction
// shows at once (see real_apiserver.h).
#include "conformance.h"
#include "kube/apimachinery/errors.h"
#include "kube/rest/watch.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;
using kube::EventType;

// Drives watches through the client and checks what each target server streams back. Most tests
// fix a starting resourceVersion from a create or a list, open the watch, make their writes and
// then read the stream, so nothing depends on reading while the writes happen. Drain collects the
// events under one deadline, and Changes turns them into short strings that compare as a whole.
// The compaction test depends most on order: its old versions and its continue token must be taken
// before the history is compacted.
class WatchTest : public ConformanceTest {
 protected:
  // The flag is separate from the events because Drain can also return on an error or when `until`
  // stops it; in both cases `ended` stays false.
  struct Seen {
    std::vector<kube::WatchEvent> events;
    bool ended = false;  // the server ended the stream
  };
  // Reads events until the stream ends or `until` says stop.
  Seen Drain(kube::Watch& watch, std::chrono::seconds limit,
             const std::function<bool(const std::vector<kube::WatchEvent>&)>& until = nullptr) {
    Seen seen;
    // Made once, before the loop, so the limit covers the whole drain and not each single event.
    auto deadline = Context::WithTimeout(ctx(), limit);
    while (true) {
      // The result has two layers: the outer one is empty on an error, the inner one when the
      // stream has ended.
      auto ev = watch.Next(deadline);
      if (!ev) {
        // A non-fatal failure, since GoogleTest's fatal assertions need a void function; the
        // caller still gets the events read so far.
        ADD_FAILURE() << "watch: " << ev.error().message();
        return seen;
      }
      if (!*ev) {
        seen.ended = true;
        return seen;
      }
      seen.events.push_back(std::move(**ev));
      // Asked after the push, so `until` sees the newest event as well. Without an `until`,
      // reading goes on to the end of the stream.
      if (until && until(seen.events)) return seen;
    }
  }

  // Bookmarks are dropped because their number and timing are up to the server. Error events stay
  // in, so an unexpected one breaks the comparison.
  static std::vector<std::string> Changes(const std::vector<kube::WatchEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.type == EventType::kBookmark) continue;
      out.push_back(fmt::format("{} {}", kube::EventTypeName(e.type), Str(e.object, "metadata.name")));
    }
    return out;
  }

  // The involved object's namespace has to be the one the event is created in, or the API server
  // rejects the event. Doubled braces are literal ones for fmt.
  json::value Event(const std::string& name, const std::string& ns) {
    return Obj(fmt::format(R"({{"apiVersion":"v1","kind":"Event","metadata":{{"name":"{}"}},
      "involvedObject":{{"kind":"Pod","name":"web","namespace":"{}"}},"reason":"Testing","message":"first","type":"Normal"}})",
                           name, ns));
  }
};

TEST_P(WatchTest, EventsInOrderThenBookmarkAndTheServersTimeout) {
  std::string ns = Namespace("watch");
  auto cms = Resource(resources::kConfigMaps, ns);
  ASSERT_TRUE(cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"}})")));
  auto start = cms.List(ctx());
  ASSERT_TRUE(start);
  // Starting at the list's version leaves out the creation of "a", which the list already holds,
  // and takes in everything written later.
  auto watch = cms.Watch(ctx(), {.resource_version = start->resource_version, .allow_bookmarks = true,
                                 .timeout_seconds = 4});
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_TRUE(cms.Patch(ctx(), "a", kube::PatchType::kMerge, R"({"data":{"x":"1"}})"));
  ASSERT_TRUE(cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"b"}})")));
  auto deleted = cms.Delete(ctx(), "a");
  ASSERT_TRUE(deleted) << deleted.error().message();

  // Well above the 4 seconds asked of the server, so a normal end comes from its time-out and not
  // from our deadline.
  Seen seen = Drain(**watch, 20s);
  EXPECT_TRUE(seen.ended) << "the server ends the watch after timeoutSeconds";
  EXPECT_EQ(Changes(seen.events), (std::vector<std::string>{"MODIFIED a", "ADDED b", "DELETED a"}));
  int64_t last_change = 0;
  for (const auto& e : seen.events) {
    if (e.type == EventType::kBookmark) continue;
    EXPECT_EQ(Str(e.object, "kind"), "ConfigMap");
    EXPECT_EQ(Str(e.object, "apiVersion"), "v1");
    // Compared as numbers, because as strings "99" would sort after "100".
    last_change = std::max<int64_t>(last_change, std::stoll(Str(e.object, "metadata.resourceVersion")));
  }
  EXPECT_EQ(Str(seen.events.front().object, "data.x"), "1");
  // Bookmarks come while the watch runs (the real server sends them from
  // two seconds before its end on): kind, apiVersion and the resourceVersion
  // alone.
  ASSERT_FALSE(seen.events.empty());
  const auto& last = seen.events.back();
  ASSERT_EQ(last.type, EventType::kBookmark) << json::serialize(last.object);
  EXPECT_EQ(Str(last.object, "kind"), "ConfigMap");
  EXPECT_EQ(Str(last.object, "apiVersion"), "v1");
  ASSERT_TRUE(At(last.object, "metadata").is_object());
  EXPECT_EQ(At(last.object, "metadata").as_object().size(), 1u) << json::serialize(last.object);
  // Equal is allowed: with no later write, the bookmark can stand at the version of the last
  // change itself.
  EXPECT_GE(std::stoll(Str(last.object, "metadata.resourceVersion")), last_change);
  EXPECT_EQ((*watch)->LastBookmarkResourceVersion(), Str(last.object, "metadata.resourceVersion"));
}

TEST_P(WatchTest, InitialStateAndSelectors) {
  std::string ns = Namespace("watchsel");
  auto cms = Resource(resources::kConfigMaps, ns);
  for (const char* name : {"one", "two"}) {
    ASSERT_TRUE(cms.Create(ctx(), Obj(fmt::format(
                                      R"({{"apiVersion":"v1","kind":"ConfigMap","metadata":{{"name":"{}","labels":{{"n":"{}"}}}}}})",
                                      name, name))));
  }
  // No resourceVersion, or 0: the current objects first, as ADDED.
  for (std::string rv : {"", "0"}) {
    SCOPED_TRACE("resourceVersion '" + rv + "'");
    // The one-second time-out ends the stream soon after the initial objects, so Drain can read to
    // the end without an `until`.
    auto watch = cms.Watch(ctx(), {.resource_version = rv, .timeout_seconds = 1});
    ASSERT_TRUE(watch) << watch.error().message();
    Seen seen = Drain(**watch, 20s);
    auto changes = Changes(seen.events);
    // The order of the initial objects is not what is tested here, so both sides are compared
    // sorted.
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ(changes, (std::vector<std::string>{"ADDED one", "ADDED two"}));
  }
  // Label and field selectors filter the stream.
  auto start = cms.List(ctx());
  ASSERT_TRUE(start);
  auto by_label = cms.Watch(ctx(), {.label_selector = "n=two", .resource_version = start->resource_version,
                                    .timeout_seconds = 1});
  auto by_field = cms.Watch(ctx(), {.field_selector = "metadata.name=one", .resource_version = start->resource_version,
                                    .timeout_seconds = 1});
  ASSERT_TRUE(by_label && by_field);
  // Both objects change while both watches are open; a selector that was ignored would show as two
  // entries instead of one.
  ASSERT_TRUE(cms.Patch(ctx(), "one", kube::PatchType::kMerge, R"({"data":{"x":"1"}})"));
  ASSERT_TRUE(cms.Patch(ctx(), "two", kube::PatchType::kMerge, R"({"data":{"x":"2"}})"));
  EXPECT_EQ(Changes(Drain(**by_label, 20s).events), (std::vector<std::string>{"MODIFIED two"}));
  EXPECT_EQ(Changes(Drain(**by_field, 20s).events), (std::vector<std::string>{"MODIFIED one"}));

  // A selector the server refuses fails the watch request itself.
  auto refused = cms.Watch(ctx(), {.field_selector = "data.x=1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(PartsOfError(refused.error()),
            (StatusParts{400, "BadRequest",
                         "\"data.x\" is not a known field selector: only \"metadata.name\", \"metadata.namespace\""}));
}

TEST_P(WatchTest, TableEvents) {
  std::string ns = Namespace("watchtable");
  auto cms = Resource(resources::kConfigMaps, ns);
  auto created = cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"t"},"data":{"a":"1"}})"));
  ASSERT_TRUE(created) << created.error().message();
  // With no resourceVersion the existing object is sent first, as ADDED. The time-out closes the
  // answer, so that Raw has a complete body to return.
  auto resp = Raw({.path = "/api/v1/namespaces/" + ns + "/configmaps",
                   .query = {{"watch", "1"}, {"timeoutSeconds", "1"}},
                   .accept = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"});
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
  // One ADDED event whose object is a one-row Table at the object's version.
  json::value ev = ParseJson(resp.body.substr(0, resp.body.find('\n')));
  EXPECT_EQ(Str(ev, "type"), "ADDED");
  EXPECT_EQ(Str(ev, "object.kind"), "Table");
  EXPECT_EQ(Str(ev, "object.apiVersion"), "meta.k8s.io/v1");
  EXPECT_EQ(Str(ev, "object.metadata.resourceVersion"), Str(*created, "metadata.resourceVersion"));
  ASSERT_TRUE(At(ev, "object.rows").is_array()) << resp.body;
  ASSERT_EQ(At(ev, "object.rows").as_array().size(), 1u);
  EXPECT_EQ(Str(ev, "object.rows.0.cells.0"), "t");
  EXPECT_EQ(Str(ev, "object.rows.0.object.kind"), "PartialObjectMetadata");
}

TEST_P(WatchTest, GoneAfterCompaction) {
  std::string ns = Namespace("gone");
  auto events = Resource(resources::kEvents, ns);
  // Holds the version of each creation in order; versions[0] is from before e2 and e3 were written
  // and serves as the old version below.
  std::vector<std::string> versions;
  for (const char* name : {"e1", "e2", "e3"}) {
    auto created = events.Create(ctx(), Event(name, ns));
    ASSERT_TRUE(created) << created.error().message();
    versions.push_back(Str(*created, "metadata.resourceVersion"));
  }
  // One item out of three leaves a remainder, which makes the server hand out a continue token
  // tied to this version.
  auto page = events.List(ctx(), {.limit = 1});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_FALSE(page->continue_token.empty());
  // One write more, so that the compaction passes the token's version.
  ASSERT_TRUE(events.Patch(ctx(), "e1", kube::PatchType::kMerge, R"({"message":"second"})"));
  auto compacted = target().compact();
  ASSERT_TRUE(compacted) << compacted.error().message();

  // A watch from before: 200, then one ERROR event with the 410 Status.
  auto watch = events.Watch(ctx(), {.resource_version = versions[0]});
  ASSERT_TRUE(watch) << "the real server answers 200 and an ERROR event: " << watch.error().message();
  Seen seen = Drain(**watch, 20s);
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_TRUE(seen.ended);
  const auto& ev = seen.events[0];
  ASSERT_EQ(ev.type, EventType::kError);
  // Used twice: for the Status inside the event and for the Error the client makes from it, so the
  // conversion must lose none of the three parts.
  StatusParts want{410, "Expired", "The resourceVersion for the provided watch is too old."};
  EXPECT_EQ(PartsOfStatus(ev.object), want);
  EXPECT_EQ(Str(ev.object, "kind"), "Status");
  EXPECT_EQ(Str(ev.object, "status"), "Failure");
  Error err = ev.AsError();
  EXPECT_TRUE(kube::IsGone(err)) << err.message();
  EXPECT_EQ(PartsOfError(err), want);

  // An exact list at an old version.
  auto exact = events.List(ctx(), {.resource_version = versions[0], .resource_version_match = "Exact"});
  ASSERT_FALSE(exact);
  EXPECT_EQ(PartsOfError(exact.error()), (StatusParts{410, "Expired", "The resourceVersion for the provided list is too old."}));
  EXPECT_TRUE(kube::IsGone(exact.error()));
  // A NotOlderThan list at an old version is served from now.
  auto newer = events.List(ctx(), {.resource_version = versions[0], .resource_version_match = "NotOlderThan"});
  ASSERT_TRUE(newer) << newer.error().message();
  EXPECT_EQ(newer->items().size(), 3u);

  // A continue token from before.
  auto continued = events.List(ctx(), {.limit = 1, .continue_token = page->continue_token});
  ASSERT_FALSE(continued);
  EXPECT_EQ(PartsOfError(continued.error()),
            (StatusParts{410, "Expired",
                         "The provided continue parameter is too old to display a consistent list result. You can "
                         "start a new list without the continue parameter, or use the continue token in this "
                         "response to retrieve the remainder of the results. Continuing with the provided token "
                         "results in an inconsistent list - objects that were created, modified, or deleted between "
                         "the time the first chunk was returned and now may show up in the list."}));
  EXPECT_TRUE(kube::IsGone(continued.error()));

  // From the compacted revision on, watching works.
  auto fresh = events.List(ctx());
  ASSERT_TRUE(fresh);
  auto resumed = events.Watch(ctx(), {.resource_version = fresh->resource_version, .timeout_seconds = 1});
  ASSERT_TRUE(resumed) << resumed.error().message();
  // Written after the list, so it is the one change the resumed watch has to deliver.
  ASSERT_TRUE(events.Patch(ctx(), "e2", kube::PatchType::kMerge, R"({"message":"third"})"));
  EXPECT_EQ(Changes(Drain(**resumed, 20s).events), (std::vector<std::string>{"MODIFIED e2"}));
}

CONFORMANCE_TARGETS(WatchTest);

}  // namespace
}  // namespace halcyra::conformance
