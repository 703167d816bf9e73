// Watch streams from a scripted server: framing across chunks, bookmarks,
// 410 in both forms, server-side time-outs, decode failures, Stop.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "kube/rest/watch.h"

#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/rest/client.h"
#include "support/mini_http_server.h"

namespace halcyra::kube {
namespace {

namespace json = boost::json;
using halcyra::testing::MiniHttpServer;
using halcyra::testing::MiniRequest;
using halcyra::testing::MiniResponse;

// The trailing newline is what ends an event in the stream, so a test controls framing by where it
// cuts the text, not by how many chunks it sends.
std::string Event(const std::string& type, const std::string& name, const std::string& rv) {
  return json::serialize(json::object{
             {"type", type},
             {"object", json::object{{"kind", "Pod"}, {"apiVersion", "v1"},
                                     {"metadata", json::object{{"name", name}, {"resourceVersion", rv}}}}}}) +
         "\n";
}

// Carries a resourceVersion but no name, one reason Names looks for the key before reading it.
std::string Bookmark(const std::string& rv) {
  return json::serialize(json::object{
             {"type", "BOOKMARK"},
             {"object", json::object{{"kind", "Pod"}, {"apiVersion", "v1"}, {"metadata", json::object{{"resourceVersion", rv}}}}}}) +
         "\n";
}

// The 410 sits inside the event's Status object; the HTTP answer that carries it is still a 200.
const char kExpiredEvent[] =
    R"json({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"too old resource version: 5 (17)","reason":"Expired","code":410}})json"
    "\n";

// The engine is declared before the server, so it is destroyed after it. Both outlive the locals
// of a test body, so a handler that captures locals by reference must be done with them before the
// body returns.
struct WatchTest : ::testing::Test {
  std::unique_ptr<CurlEngine> engine = CurlEngine::New();
  std::unique_ptr<MiniHttpServer> server;

  // Starts a fresh server with the given handler and returns a pods client for the "default"
  // namespace that points at it. The client gets the engine as a raw pointer, so the fixture has
  // to outlive it.
  ResourceClient Pods(MiniHttpServer::Handler handler) {
    // A second call in the same test replaces the previous server, as the looping tests do.
    server = std::make_unique<MiniHttpServer>(std::move(handler));
    RestConfig config;
    config.host = server->url();
    ClientOptions opts;
    opts.engine = engine.get();
    return TypedClient(*Client::New(config, opts)).Pods("default");
  }

  // Every event until the end (an error fails the test).
  static std::vector<WatchEvent> Drain(Watch& w) {
    std::vector<WatchEvent> events;
    for (;;) {
      // Next has three outcomes: an error, an empty optional once the stream has ended, or an
      // event. With a background context nothing here limits the wait, so the handler must end its
      // stream.
      auto ev = w.Next(Context::Background());
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
      // returns a vector. The events read so far still reach the caller.
      EXPECT_TRUE(ev) << ev.error().message();
      if (!ev || !*ev) return events;
      events.push_back(std::move(**ev));
    }
  }

  // Gives one "TYPE:name " per event, trailing space included, so a single string comparison
  // covers types, names and order.
  static std::string Names(const std::vector<WatchEvent>& events) {
    std::string out;
    for (const auto& e : events) {
      out += std::string(EventTypeName(e.type));
      const auto& meta = e.object.at("metadata").as_object();
      if (meta.contains("name")) out += ":" + std::string(meta.at("name").as_string());
      out += " ";
    }
    return out;
  }
};

TEST_F(WatchTest, EventsSplitAcrossChunksAndSharingChunks) {
  std::string stream = Event("ADDED", "a", "1") + Event("MODIFIED", "a", "2") + Event("DELETED", "a", "3") +
                       Event("ADDED", "b", "4");
  // Cut the stream at every position of the first event, one chunk a byte
  // apart, then the rest as one chunk holding three events.
  auto pods = Pods([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    // One past the newline, so the byte-by-byte part covers the whole first event with its
    // terminator.
    size_t first = stream.find('\n') + 1;
    for (size_t i = 0; i < first; ++i) r.Chunk(stream.substr(i, 1));
    r.Chunk(stream.substr(first));
    r.End();
  });
  auto watch = pods.Watch(Context::Background(), WatchOptions{});
  ASSERT_TRUE(watch) << watch.error().message();
  auto events = Drain(**watch);
  EXPECT_EQ(Names(events), "ADDED:a MODIFIED:a DELETED:a ADDED:b ");
  EXPECT_EQ(events[3].object.at("metadata").at("resourceVersion"), "4");
}

TEST_F(WatchTest, SendsTheWatchParametersAndEndsCleanlyAtTheServerTimeout) {
  auto pods = Pods([&](const MiniRequest& req, MiniResponse& r) {
    r.Begin(200);
    r.Chunk(Event("ADDED", "a", "11"));
    // Turns the requested seconds into tens of milliseconds: timeoutSeconds=3 keeps the stream
    // open for 30 ms before the clean end.
    r.Sleep(std::chrono::milliseconds(std::stoi(req.Query("timeoutSeconds")) * 10));  // the server's clock
    r.End();
  });
  WatchOptions opts;
  opts.resource_version = "10";
  opts.allow_bookmarks = true;
  opts.timeout_seconds = 3;
  opts.label_selector = "app=web";
  auto watch = pods.Watch(Context::Background(), opts);
  ASSERT_TRUE(watch) << watch.error().message();
  auto events = Drain(**watch);
  EXPECT_EQ(Names(events), "ADDED:a ");
  auto next = (*watch)->Next(Context::Background());  // stays ended
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  // The parameters are expected in key order, with the '=' inside the selector escaped as %3D.
  EXPECT_EQ(server->requests()[0].target,
            "/api/v1/namespaces/default/pods?allowWatchBookmarks=true&labelSelector=app%3Dweb&resourceVersion=10&"
            "timeoutSeconds=3&watch=true");
}

TEST_F(WatchTest, BookmarksAreEventsAndTheirVersionIsKept) {
  auto pods = Pods([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    r.Chunk(Event("ADDED", "a", "5") + Bookmark("9"));
    r.Chunk(Bookmark("12"));
    r.End();
  });
  auto watch = pods.Watch(Context::Background(), WatchOptions{.allow_bookmarks = true});
  ASSERT_TRUE(watch);
  EXPECT_EQ((*watch)->LastBookmarkResourceVersion(), "");
  auto first = (*watch)->Next(Context::Background());
  ASSERT_TRUE(first && *first);
  // The bookmark "9" was sent in the same chunk as this event, yet the version is still empty: it
  // moves when Next hands the bookmark over, not when its bytes arrive.
  EXPECT_EQ((*watch)->LastBookmarkResourceVersion(), "");
  auto second = (*watch)->Next(Context::Background());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->type, EventType::kBookmark);
  EXPECT_EQ((*watch)->LastBookmarkResourceVersion(), "9");
  Drain(**watch);
  EXPECT_EQ((*watch)->LastBookmarkResourceVersion(), "12");
}

TEST_F(WatchTest, GoneAsTheHttpAnswer) {
  auto pods = Pods([&](const MiniRequest&, MiniResponse& r) {
    r.Reply(410, R"json({"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version: 1 (5)","reason":"Expired","code":410})json");
  });
  auto watch = pods.Watch(Context::Background(), WatchOptions{.resource_version = "1"});
  // The refusal comes before any stream exists, so opening the watch fails and there is no Watch
  // to read from.
  ASSERT_FALSE(watch);
  EXPECT_TRUE(IsGone(watch.error()));
  EXPECT_EQ(watch.error().message(), "too old resource version: 1 (5)");
}

TEST_F(WatchTest, GoneAsAnErrorEventMidStream) {
  auto pods = Pods([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    r.Chunk(Event("ADDED", "a", "5"));
    r.Chunk(kExpiredEvent);
    r.End();
  });
  auto watch = pods.Watch(Context::Background(), WatchOptions{});
  ASSERT_TRUE(watch);
  // Drain fails the test on an error from Next, so this also shows that the expiry arrives as an
  // ordinary event.
  auto events = Drain(**watch);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1].type, EventType::kError);
  // AsError turns the embedded Status into an Error, which lets IsGone serve for both forms of
  // 410.
  Error e = events[1].AsError();
  EXPECT_TRUE(IsGone(e));
  EXPECT_EQ(e.status()->code, 410);
  EXPECT_EQ(e.message(), "too old resource version: 5 (17)");
}

TEST_F(WatchTest, UndecodableEventsBecomeAnInternalErrorAndEndTheStream) {
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"broken JSON", "{\"type\":\"ADDED\",\"object\":{]\n"},
      {"unknown type", R"({"type":"RENAMED","object":{"kind":"Pod"}})" "\n"},
      {"object missing", R"({"type":"ADDED"})" "\n"},
      {"not an object", "[1,2]\n"},
  };
  for (const auto& c : cases) {
    auto pods = Pods([&](const MiniRequest&, MiniResponse& r) {
      r.Begin(200);
      // The bad bytes sit between two good events in one chunk. The first must still be delivered,
      // and "never" must not be, although it may already be buffered when decoding fails.
      r.Chunk(Event("ADDED", "a", "1") + c.bytes + Event("ADDED", "never", "2"));
      r.End();
    });
    auto watch = pods.Watch(Context::Background(), WatchOptions{});
    ASSERT_TRUE(watch) << c.name;
    auto events = Drain(**watch);
    ASSERT_EQ(events.size(), 2u) << c.name;
    ASSERT_EQ(events[1].type, EventType::kError) << c.name;
    Error e = events[1].AsError();
    ASSERT_TRUE(e.status()) << c.name;
    // The server answered 200, so this 500 is made on the client side.
    EXPECT_EQ(e.status()->code, 500) << c.name;
    EXPECT_EQ(e.status()->reason, "InternalError") << c.name;
    EXPECT_THAT(e.message(), ::testing::HasSubstr("unable to decode an event from the watch stream: ")) << c.name;
  }
}

TEST_F(WatchTest, TheBoundIsPerEventNotPerStream) {
  // Events adding up to 3 MiB pass a 1 MiB bound; then one event that never
  // ends stops at it.
  const std::string padding(100 << 10, 'p');
  // The handler keeps writing until the server stops, which may be after
  // this body's locals are gone: it holds its own copy.
  auto pods = Pods([padding](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    // Thirty events of a little over 100 KiB each, about 2.9 MiB in total, and each one well below
    // the bound.
    for (int i = 0; i < 30; ++i) {
      r.Chunk(R"({"type":"ADDED","object":{"metadata":{"name":"p)" + std::to_string(i) + R"("},"pad":")" + padding + "\"}}\n");
    }
    r.Chunk(R"({"type":"ADDED","object":{"metadata":{"name":"endless"},"pad":")");
    // No newline is ever sent, so the event only grows: ten paddings make 1,024,000 bytes and the
    // eleventh passes 1,048,576. The loop ends when Chunk reports failure.
    while (r.Chunk(padding)) {
    }
  });
  // Opens the raw stream through the client, so that the Watch can be built by hand with its own
  // size bound.
  RestRequest req;
  req.path = "/api/v1/namespaces/default/pods";
  req.query = {{"watch", "true"}};
  auto stream = pods.client().Stream(Context::Background(), std::move(req));
  ASSERT_TRUE(stream) << stream.error().message();
  Watch watch(std::move(*stream), 1 << 20);
  auto events = Drain(watch);
  // The thirty complete events plus the error event for the endless one.
  ASSERT_EQ(events.size(), 31u);
  EXPECT_EQ(events[29].type, EventType::kAdded);
  ASSERT_EQ(events[30].type, EventType::kError);
  EXPECT_THAT(events[30].AsError().message(),
              ::testing::HasSubstr(
                  "unable to decode an event from the watch stream: event larger than the limit of 1 MiB (1048576 bytes)"));
}

TEST_F(WatchTest, ABrokenConnectionOrAPartialEventEndsTheStream) {
  for (bool reset : {true, false}) {
    auto pods = Pods([&](const MiniRequest&, MiniResponse& r) {
      r.Begin(200);
      r.Chunk(Event("ADDED", "a", "1") + "{\"type\":\"ADD");
      // Gives the client time to read the complete event, since a reset can discard data that has
      // not been read yet.
      r.Sleep(std::chrono::milliseconds(20));
      if (reset) {
        r.Reset();
      } else {
        r.End();
      }
    });
    auto watch = pods.Watch(Context::Background(), WatchOptions{});
    ASSERT_TRUE(watch);
    // Both endings look like a normal end of stream: no error from Next, and no decode error event
    // for the cut-off tail.
    EXPECT_EQ(Names(Drain(**watch)), "ADDED:a ") << reset;
  }
}

TEST_F(WatchTest, StopWakesABlockedNextAndIsIdempotent) {
  auto pods = Pods([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    r.Chunk(Event("ADDED", "a", "1"));
    // Keeps the stream open and silent, so the second Next has nothing to return until Stop is
    // called.
    r.WaitClientGone(std::chrono::seconds(20));
  });
  auto watch = pods.Watch(Context::Background(), WatchOptions{});
  ASSERT_TRUE(watch);
  auto first = (*watch)->Next(Context::Background());
  ASSERT_TRUE(first && *first);
  std::thread stopper([&] {
    // Gives the main thread time to block in Next before the first Stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*watch)->Stop();
    (*watch)->Stop();
  });
  auto next = (*watch)->Next(Context::Background());
  // Joined before the assertions, because an ASSERT that returned with the thread still joinable
  // would end the whole process through std::terminate.
  stopper.join();
  ASSERT_TRUE(next);
  // Stop shows up as a plain end of stream, unlike a canceled opening context, which gives an
  // error.
  EXPECT_FALSE(*next);
  (*watch)->Stop();
}

TEST_F(WatchTest, NextGivesUpWithItsContextAndTheWatchGoesOn) {
  auto pods = Pods([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    r.Sleep(std::chrono::milliseconds(100));
    r.Chunk(Event("ADDED", "late", "1"));
    r.End();
  });
  auto watch = pods.Watch(Context::Background(), WatchOptions{});
  ASSERT_TRUE(watch);
  // The 5 ms deadline runs out long before the event sent after 100 ms. It belongs to this one
  // call, so the Drain below still receives "late" from the same watch.
  auto waited = (*watch)->Next(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(5)));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(Names(Drain(**watch)), "ADDED:late ");
}

TEST_F(WatchTest, TheOpeningContextEndsTheWatch) {
  auto pods = Pods([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    r.Chunk(Event("ADDED", "a", "1"));
    r.WaitClientGone(std::chrono::seconds(20));
  });
  auto ctx = Context::WithCancel(Context::Background());
  auto watch = pods.Watch(ctx, WatchOptions{});
  ASSERT_TRUE(watch);
  ASSERT_TRUE((*watch)->Next(Context::Background()));
  ctx.Cancel();
  // This call has its own background context, so the cancellation it reports can only come from
  // the context the watch was opened with.
  auto next = (*watch)->Next(Context::Background());
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(ErrorKind::kCanceled));
}

TEST_F(WatchTest, MetadataWatchAsksForPartialObjectMetadata) {
  // Sets up server and client by hand because Pods returns a typed pods client, while this test
  // needs a MetadataClient.
  server = std::make_unique<MiniHttpServer>([](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    r.End();
  });
  RestConfig config;
  config.host = server->url();
  ClientOptions opts;
  opts.engine = engine.get();
  auto watch = MetadataClient(*Client::New(config, opts)).Resource(resources::kSecrets).Watch(Context::Background(), {});
  ASSERT_TRUE(watch);
  // Plain JSON is listed second, as a fallback for a server that cannot produce the partial form.
  EXPECT_EQ(server->requests()[0].Header("Accept"),
            "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json");
  // With no namespace the path covers the whole cluster, and default options add nothing beyond
  // watch=true.
  EXPECT_EQ(server->requests()[0].target, "/api/v1/secrets?watch=true");
}

}  // namespace
}  // namespace halcyra::kube
