// Pod log streams against the fake API server: payload defaults and
// failures, a pod and a Deployment of three pods (history merged by time in
// batches of 200, the live phase continuing the sequence), following with a
// reconnection after a dropped stream, "previous", a pod that joins a
// followed workload, a deleted pod ending its stream, a restart under the
// same key, the close of a connection, and kubectl logs on the same fake as
// a second opinion. The line parser has a table of its own.
#include "websocket/handlers/logs_handler.h"

#include <future>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "k8s/cluster_client_util.h"
#include "websocket/core/message.h"

namespace halcyra::websocket::handlers {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeConnection;
using testing::WaitFor;
using namespace std::chrono_literals;

// A Pod manifest as the API would serve it. Its one label, app, is what Deployment() below selects
// on. The status is the same for all pods: Running, Ready, and a restartCount of 2 for "main",
// whatever containers are passed in.
json::object Pod(const std::string& name, const std::string& app, std::vector<std::string> containers = {"main"},
                 std::vector<std::string> init = {}) {
  json::array cs, is;
  for (const auto& c : containers) cs.push_back(json::object{{"name", c}, {"image", "x"}});
  for (const auto& c : init) is.push_back(json::object{{"name", c}, {"image", "x"}});
  json::object spec{{"containers", std::move(cs)}};
  // The key is left out when there are no init containers, rather than written as an empty array.
  if (!is.empty()) spec["initContainers"] = std::move(is);
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", json::object{{"name", name}, {"namespace", "default"}, {"labels", json::object{{"app", app}}}}},
      {"spec", std::move(spec)},
      {"status", json::object{{"phase", "Running"},
                              {"conditions", json::array{json::object{{"type", "Ready"}, {"status", "True"}}}},
                              {"containerStatuses", json::array{json::object{{"name", "main"}, {"restartCount", 2}}}}}}};
}

// A workload whose selector matches pods labelled with the same app. It creates no pods, so a test
// puts them in the store itself with Pod().
json::object Deployment(const std::string& name, const std::string& app) {
  return json::object{{"apiVersion", "apps/v1"},
                      {"kind", "Deployment"},
                      {"metadata", json::object{{"name", name}, {"namespace", "default"}}},
                      {"spec", json::object{{"selector", json::object{{"matchLabels", json::object{{"app", app}}}}},
                                            {"template", json::object{}}}}};
}

class LogsHandlerTest : public ::testing::Test {
 protected:
  // Short timings keep the tests quick, and the fixed sleeps in the tests lean on them: the 300 ms
  // wait after a dropped stream is six retry delays of 50 ms. Raise these and those sleeps have to
  // grow too.
  LogsHandlerTest() {
    LogsHandler::Options opts;
    opts.collect_interval = 20ms;
    opts.retry_delay = 50ms;
    opts.max_attempts_without_progress = 5;
    handler = LogsHandler::NewLogsHandler(c.access, opts);
  }
  // Closes the connections and waits for the stream count to reach zero before the members are
  // destroyed, so that no stream is still running against a handler or a fake cluster that is
  // going away.
  ~LogsHandlerTest() override {
    for (auto& conn : connections) handler->OnConnectionClose(conn);
    WaitFor([&] { return handler->ActiveStreams() == 0; });
  }

  // A failed ASSERT returns from this helper and not from the test, which goes on with the failure
  // recorded.
  void Put(json::object obj) { ASSERT_TRUE(c.server.store().Put(std::move(obj))); }
  // One call may carry several lines split by newlines. The last line counts with or without a
  // newline at its end, and a final newline adds no empty line.
  void Log(const std::string& pod, const std::string& text, const std::string& container = "main") {
    c.server.AppendLog("default", pod, container, text);
  }
  // The payload is spliced into the envelope as raw text, so it has to be valid JSON. The returned
  // status covers what the handler refuses at once; a stream that fails after it was accepted
  // reports through an "error" reply instead.
  Status Send(const std::shared_ptr<FakeConnection>& conn, const std::string& payload) {
    auto msg = core::DecodeIncomingMessage(R"({"type":"logs","payload":)" + payload + "}");
    EXPECT_TRUE(msg) << msg.error().message();
    return handler->HandleMessage(Context::Background(), conn, *msg);
  }
  // A "start" for the pod (or workload) `name` in "default" on the fake,
  // with the payload keys of `extra` (",\"follow\":true" ...).
  Status Start(const std::shared_ptr<FakeConnection>& conn, const std::string& name, const std::string& extra = "") {
    // The doubled braces are literal ones for fmt. `extra` lands just before the closing brace, so
    // it needs its own leading comma: name "web" with ,"tailLines":7 ends in
    // "name":"web","tailLines":7}. The key is "k" in each call, so a second Start on one
    // connection reuses the key.
    return Send(conn, fmt::format(R"({{"action":"start","key":"k","cluster":"fake","namespace":"default",)"
                                  R"("name":"{}"{}}})",
                                  name, extra));
  }
  // Ids count up from conn-0. The connection is kept in the list so that the destructor can close
  // it.
  std::shared_ptr<FakeConnection> Connection() {
    connections.push_back(FakeConnection::Make(fmt::format("conn-{}", connections.size())));
    return connections.back();
  }
  // The payloads of the "logs" replies, in order.
  static std::vector<json::object> Replies(const std::shared_ptr<FakeConnection>& conn) {
    // A copy of what has been sent so far. It doesn't grow afterwards, so a test calls this again
    // after each wait.
    std::vector<json::object> out;
    for (auto& m : conn->SentOfType("logs")) out.push_back(m.at("payload").as_object());
    return out;
  }
  static std::vector<std::string> Types(const std::vector<json::object>& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies) out.emplace_back(r.at("type").as_string());
    return out;
  }
  static std::vector<std::string> Lines(const std::vector<json::object>& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies) {
      // The other reply types are skipped first, because at("lines") throws on a reply without
      // that key.
      if (r.at("type") != "batch") continue;
      for (const auto& l : r.at("lines").as_array()) out.emplace_back(l.at("data").as_string());
    }
    return out;
  }
  // Counts from the start of the connection, not from the call, so n = 2 waits for the second
  // reply of that type ever sent there.
  bool WaitType(const std::shared_ptr<FakeConnection>& conn, std::string_view type, size_t n = 1) {
    return WaitFor(
        [&] {
          size_t seen = 0;
          for (auto& t : Types(Replies(conn))) seen += t == type;
          return seen >= n;
        },
        10s);
  }
  // The total since the connection began: after two lines, waiting for 3 means one more. It is
  // satisfied by n or more, so it can't notice repeats; the tests compare the full list
  // afterwards.
  bool WaitLines(const std::shared_ptr<FakeConnection>& conn, size_t n) {
    return WaitFor([&] { return Lines(Replies(conn)).size() >= n; }, 10s);
  }

  // Declared first and so destroyed last: the handler is built on c.access and goes before the
  // cluster does.
  k8s::testutil::FakeCluster c;
  std::shared_ptr<LogsHandler> handler;
  std::vector<std::shared_ptr<FakeConnection>> connections;
};

// A time counts when it opens the line and a space follows it; that one space is dropped too.
// Otherwise the whole line is data and is stamped with `now`. So a bare time is data, while the
// same time plus a space is an empty line with that stamp. An offset such as +02:00 is kept, not
// turned into Z.
TEST(ParseLogLine, TakesALeadingRfc3339Time) {
  Time now = Time::FromUnix(1700000000);
  struct Case {
    std::string line, data, stamp;
  } cases[] = {
      {"2026-01-02T03:04:05.123456789Z hello world", "hello world", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T03:04:05Z x", "x", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05+02:00 y", "y", "2026-01-02T03:04:05+02:00"},
      {"no time here", "no time here", now.FormatRFC3339Nano()},
      {" 2026-01-02T03:04:05Z leading space", " 2026-01-02T03:04:05Z leading space", now.FormatRFC3339Nano()},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", now.FormatRFC3339Nano()},
      {"2026-01-02T03:04:05Z ", "", "2026-01-02T03:04:05Z"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto e = ParseLogLine(tc.line, "p", "c", now);
    EXPECT_EQ(e.data, tc.data);
    EXPECT_EQ(e.timestamp.FormatRFC3339Nano(), tc.stamp);
    EXPECT_EQ(e.pod_name, "p");
    EXPECT_EQ(e.container, "c");
  }
}

TEST_F(LogsHandlerTest, TailLinesDefaultToAThousand) {
  Put(Pod("web", "web"));
  std::string text;
  for (int i = 0; i < 1005; ++i) text += fmt::format("line {}\n", i);
  Log("web", text);
  struct Case {
    std::string tail;
    size_t lines;
  } cases[] = {{"", 1000}, {R"(,"tailLines":0)", 1000}, {R"(,"tailLines":-4)", 1000}, {R"(,"tailLines":7)", 7}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tail);
    // A fresh connection for each case, since replies pile up on a connection.
    auto conn = Connection();
    ASSERT_TRUE(Start(conn, "web", tc.tail));
    // Without "follow" the stream finishes with "end", so the replies are complete from here on.
    ASSERT_TRUE(WaitType(conn, "end"));
    auto replies = Replies(conn);
    auto lines = Lines(replies);
    EXPECT_EQ(lines.size(), tc.lines);
    EXPECT_EQ(lines.back(), "line 1004");
    EXPECT_EQ(Types(replies).front(), "connected");
    // For a single pod "containers" comes straight after "connected", with no "pods" reply between
    // them.
    EXPECT_EQ(replies[1].at("type"), "containers");
    EXPECT_EQ(replies.front().at("key"), "k");
  }
}

TEST_F(LogsHandlerTest, WorkloadHistoryMergedByTimeInBatchesThenLive) {
  Put(Deployment("web", "web"));
  // The extra containers on this pod feed the "containers" reply checked below, where "main"
  // appears once although three pods have it.
  Put(Pod("web-a", "web", {"main", "side"}, {"init"}));
  Put(Pod("web-b", "web"));
  Put(Pod("web-c", "web"));
  // Carries another label, so it must stay out of the three rows.
  Put(Pod("other", "other"));
  const char* pods[] = {"web-a", "web-b", "web-c"};
  // Neighbouring numbers go to different pods: 000 to web-a, 001 to web-b, 002 to web-c, 003 to
  // web-a again. Joining the logs pod by pod would give 000, 003, 006, so the order checked below
  // needs a merge by time.
  for (int i = 0; i < 450; ++i) Log(pods[i % 3], fmt::format("{:03}", i));
  auto conn = Connection();
  ASSERT_TRUE(Start(conn, "web", R"(,"resourceType":"Deployment","follow":true)"));
  // 450 lines at 200 a batch make batches of 200, 200 and 50, which with the three opening replies
  // gives the six expected next.
  ASSERT_TRUE(WaitLines(conn, 450));
  auto replies = Replies(conn);
  ASSERT_GE(replies.size(), 6u);
  auto types = Types(replies);
  EXPECT_THAT(std::vector<std::string>(types.begin(), types.begin() + 6),
              ElementsAre("connected", "pods", "containers", "batch", "batch", "batch"));
  const auto& rows = replies[1].at("pods").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(json::serialize(rows[0]),
            R"({"name":"web-a","status":"Running","ready":true,"restartCount":2,"containers":["main","side"]})");
  EXPECT_EQ(json::serialize(replies[2].at("containers")),
            R"([{"name":"main","init":false},{"name":"side","init":false},{"name":"init","init":true}])");
  std::vector<size_t> sizes;
  std::vector<int64_t> sequences;
  for (int i = 3; i < 6; ++i) {
    sizes.push_back(replies[i].at("lines").as_array().size());
    sequences.push_back(replies[i].at("sequence").as_int64());
  }
  EXPECT_THAT(sizes, ElementsAre(200u, 200u, 50u));
  EXPECT_THAT(sequences, ElementsAre(1, 2, 3));
  auto lines = Lines(replies);
  for (int i = 0; i < 450; ++i) ASSERT_EQ(lines[i], fmt::format("{:03}", i)) << "out of time order at " << i;
  const auto& first = replies[3].at("lines").as_array()[0].as_object();
  EXPECT_EQ(first.at("podName"), "web-a");
  EXPECT_EQ(first.at("container"), "main");

  Log("web-b", "live one");
  ASSERT_TRUE(WaitLines(conn, 451));
  // Replacing the vector leaves `rows` and `first` dangling, so they must not be used below this
  // line.
  replies = Replies(conn);
  // The search starts after the six history replies and looks for a batch, because another "pods"
  // reply may come before the live line.
  auto live = std::find_if(replies.begin() + 6, replies.end(), [](auto& r) { return r.at("type") == "batch"; });
  ASSERT_NE(live, replies.end());
  EXPECT_EQ(live->at("sequence"), 4);
  EXPECT_EQ(live->at("lines").as_array()[0].at("data"), "live one");
  EXPECT_EQ(live->at("lines").as_array()[0].at("podName"), "web-b");
}

TEST_F(LogsHandlerTest, FollowResumesAfterADroppedStreamWithoutRepeats) {
  Put(Pod("web", "web"));
  Log("web", "old 1\nold 2");
  auto conn = Connection();
  ASSERT_TRUE(Start(conn, "web", R"(,"follow":true)"));
  ASSERT_TRUE(WaitLines(conn, 2));
  Log("web", "new 1");
  ASSERT_TRUE(WaitLines(conn, 3));
  c.server.DropStreams();
  // Written after the cut, so the line has to come through a new connection to the log.
  Log("web", "after drop");
  ASSERT_TRUE(WaitLines(conn, 4));
  std::this_thread::sleep_for(300ms);  // a repeat would come with the reconnection
  // An exact list catches both a lost line and one sent twice.
  EXPECT_THAT(Lines(Replies(conn)), ElementsAre("old 1", "old 2", "new 1", "after drop"));
  // The sequence goes on without gaps.
  int64_t expected = 1;
  // How many lines share a batch depends on timing, so the numbering is checked and not the number
  // of batches.
  for (const auto& r : Replies(conn)) {
    if (r.at("type") == "batch") {
      EXPECT_EQ(r.at("sequence"), expected++);
    }
  }
}

TEST_F(LogsHandlerTest, PreviousReadsTheEarlierInstanceAndEnds) {
  Put(Pod("web", "web"));
  Log("web", "current");
  c.server.SetPreviousLog("default", "web", "main", "before crash 1\nbefore crash 2\n");
  auto conn = Connection();
  // "previous" wins over "follow": the stream ends by itself, and the line "current" must not show
  // up.
  ASSERT_TRUE(Start(conn, "web", R"(,"follow":true,"previous":true)"));
  ASSERT_TRUE(WaitType(conn, "end"));
  EXPECT_THAT(Lines(Replies(conn)), ElementsAre("before crash 1", "before crash 2"));
}

TEST_F(LogsHandlerTest, APodThatJoinsAFollowedWorkloadIsFollowed) {
  Put(Deployment("web", "web"));
  Put(Pod("web-a", "web"));
  Log("web-a", "a0");
  auto conn = Connection();
  // The type is in lower case here and capitalised in the history test; both are accepted.
  ASSERT_TRUE(Start(conn, "web", R"(,"resourceType":"deployment","follow":true)"));
  ASSERT_TRUE(WaitLines(conn, 1));
  ASSERT_TRUE(WaitType(conn, "pods", 2));  // the tracker's first list is always sent
  // Added after the second "pods" reply, so web-b arrives as a change to a list already sent.
  Put(Pod("web-b", "web"));
  // A list of two shows that the stream knows of web-b before any line is logged there.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : Replies(conn)) {
      if (r.at("type") == "pods" && r.at("pods").as_array().size() == 2) return true;
    }
    return false;
  }, 10s));
  Log("web-b", "b0");
  Log("web-a", "a1");
  ASSERT_TRUE(WaitLines(conn, 3));
  auto lines = Lines(Replies(conn));
  // The two pods are read independently, so b0 and a1 may arrive in either order.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("a0", "b0", "a1"));
  // A workload's live phase has no end of its own.
  for (const auto& t : Types(Replies(conn))) EXPECT_NE(t, "end");
}

TEST_F(LogsHandlerTest, ADeletedPodEndsItsStream) {
  Put(Pod("web", "web"));
  Log("web", "one");
  auto conn = Connection();
  ASSERT_TRUE(Start(conn, "web", R"(,"follow":true)"));
  ASSERT_TRUE(WaitLines(conn, 1));
  Log("web", "last words");
  // The line is awaited before the delete, so the test doesn't hang on a race between the two.
  ASSERT_TRUE(WaitLines(conn, 2));
  auto type = c.server.store().Find("", "v1", "pods");
  ASSERT_TRUE(c.server.store().Delete(*type, "default", "web", {}));
  ASSERT_TRUE(WaitType(conn, "end"));
  EXPECT_THAT(Lines(Replies(conn)), ElementsAre("one", "last words"));
  // The "end" reply can be seen before the stream is taken off the count, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return handler->ActiveStreams() == 0; }));
}

TEST_F(LogsHandlerTest, ASecondStartUnderTheSameKeyReplacesTheStream) {
  Put(Pod("web", "web"));
  Put(Pod("api", "api"));
  Log("web", "w0");
  Log("api", "a0");
  auto conn = Connection();
  ASSERT_TRUE(Start(conn, "web", R"(,"follow":true)"));
  ASSERT_TRUE(WaitLines(conn, 1));
  // Same connection and same key "k", so this takes the place of the stream on web.
  ASSERT_TRUE(Start(conn, "api", R"(,"follow":true)"));
  ASSERT_TRUE(WaitLines(conn, 2));
  // Logged before a1, so a stream still reading web would have time to deliver it before the
  // check.
  Log("web", "w1");
  Log("api", "a1");
  ASSERT_TRUE(WaitLines(conn, 3));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(Lines(Replies(conn)), ElementsAre("w0", "a0", "a1"));
  EXPECT_EQ(handler->ActiveStreams(), 1u);
  for (const auto& t : Types(Replies(conn))) EXPECT_NE(t, "end");

  // Stop ends it without "end"; a stop of an unknown key changes nothing.
  ASSERT_TRUE(Send(conn, R"({"action":"stop","key":"nothing"})"));
  EXPECT_EQ(handler->ActiveStreams(), 1u);
  ASSERT_TRUE(Send(conn, R"({"action":"stop","key":"k"})"));
  EXPECT_TRUE(WaitFor([&] { return handler->ActiveStreams() == 0; }));
  for (const auto& t : Types(Replies(conn))) EXPECT_NE(t, "end");
}

// Both streams use the key "k", and a count of 2 shows that keys belong to a connection and don't
// clash across connections.
TEST_F(LogsHandlerTest, AClosingConnectionEndsOnlyItsStreams) {
  Put(Pod("web", "web"));
  auto a = Connection(), b = Connection();
  for (const auto& conn : {a, b}) {
    ASSERT_TRUE(Start(conn, "web", R"(,"follow":true)"));
  }
  ASSERT_TRUE(WaitFor([&] { return handler->ActiveStreams() == 2; }));
  handler->OnConnectionClose(a);
  // Checked without waiting: the count has dropped by the time OnConnectionClose returns.
  EXPECT_EQ(handler->ActiveStreams(), 1u);
  Log("web", "for b");
  ASSERT_TRUE(WaitLines(b, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Lines(Replies(a)).empty());
}

// Two kinds of failure. In the first table the message is accepted and the trouble shows in the
// replies; in the second HandleMessage itself returns the error and nothing is sent. A missing pod
// or workload gets "connected" and then neither "error" nor "end".
TEST_F(LogsHandlerTest, FailuresAndTheirReplies) {
  Put(Pod("web", "web"));
  struct Case {
    std::string name, payload;
    std::vector<std::string> types;
    std::string error;  // of the "error" reply
  } cases[] = {
      {"unknown cluster", R"({"action":"start","key":"k","cluster":"nope","namespace":"default","name":"web"})",
       {"connected", "error"}, "Failed to stream logs: failed to get client for cluster nope: "},
      {"kind not supported", R"({"action":"start","key":"k","cluster":"fake","namespace":"default","name":"web",
         "resourceType":"pods"})", {"connected", "error"}, "Failed to stream logs: unsupported resource type: pods"},
      {"missing pod", R"({"action":"start","key":"k","cluster":"fake","namespace":"default","name":"gone"})",
       {"connected"}, ""},
      {"missing workload", R"({"action":"start","key":"k","cluster":"fake","namespace":"default","name":"gone",
         "resourceType":"StatefulSet"})", {"connected"}, ""},
      {"unknown container", R"({"action":"start","key":"k","cluster":"fake","namespace":"default","name":"web",
         "container":"nope"})", {"connected", "containers", "error"},
       "Failed to stream logs: container nope is not valid for pod web"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto conn = Connection();
    ASSERT_TRUE(Send(conn, tc.payload));
    // Waits on the stream count rather than on a reply type, as the missing pod and workload have
    // no closing reply to wait for.
    ASSERT_TRUE(WaitFor([&] { return handler->ActiveStreams() == 0; }));
    auto replies = Replies(conn);
    EXPECT_EQ(Types(replies), tc.types);
    if (!tc.error.empty()) {
      EXPECT_THAT(std::string(replies.back().at("error").as_string()), HasSubstr(tc.error));
    }
  }

  struct Refused {
    std::string payload, error;
  } refused[] = {
      {R"({"action":"start","tailLines":"ten"})",
       "failed to unmarshal logs payload: json: cannot unmarshal string into Go struct field logsPayload.tailLines of "
       "type int64"},
      {R"([1])", "failed to unmarshal logs payload: "},
      {R"({"action":"begin"})", "unknown action: begin"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.payload);
    auto conn = Connection();
    auto st = Send(conn, tc.payload);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(tc.error));
    // Not even "connected" goes out for a refused message.
    EXPECT_TRUE(conn->Sent().empty());
  }
}

TEST_F(LogsHandlerTest, KubectlFollowingTheSamePodShowsTheSameLines) {
  Put(Pod("web", "web"));
  Log("web", "alpha\nbeta\ngamma");
  auto conn = Connection();
  ASSERT_TRUE(Start(conn, "web", R"(,"follow":true)"));
  // kubectl logs -f follows until the pod goes, as our stream does.
  auto kubectl = std::async(std::launch::async, [&] {
    return k8s::testutil::Kubectl(c.kubeconfig, c.home.path(), {"logs", "-f", "-n", "default", "web"});
  });
  ASSERT_TRUE(WaitLines(conn, 3));
  std::this_thread::sleep_for(500ms);  // kubectl's stream is open by now
  Log("web", "delta");
  ASSERT_TRUE(WaitLines(conn, 4));
  auto type = c.server.store().Find("", "v1", "pods");
  ASSERT_TRUE(c.server.store().Delete(*type, "default", "web", {}));
  // Has to come after the delete, since get() waits for kubectl to exit.
  auto out = kubectl.get();
  ASSERT_TRUE(out) << out.error().message();
  // The whole output is compared, so kubectl must show the three earlier lines and the live one
  // once each, in the same order as the handler's stream.
  EXPECT_EQ(*out, "alpha\nbeta\ngamma\ndelta\n");
  ASSERT_TRUE(WaitType(conn, "end"));
  EXPECT_THAT(Lines(Replies(conn)), ElementsAre("alpha", "beta", "gamma", "delta"));
}

}  // namespace
}  // namespace halcyra::websocket::handlers
