// Metric streams over the channel, with a scripted source behind the
// metrics service: topics, the intervals on the test clock, replacement on
// the same topic, stop and close, failures reported after 3 attempts about
// 3 s into a refresh, one time-out reply then silence for a stalled
// source, a slow failing source reported without stopping, and a restarted
// topic surviving.
#include "websocket/handlers/metrics_handler.h"

#include <atomic>

#include <gtest/gtest.h>

#include "api/api_fixtures.h"
#include "channel_fixtures.h"
#include "metrics/service.h"

namespace halcyra::websocket::handlers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::WaitFor;

// A source registered as "prometheus" whose answers the test scripts.
class ScriptedSource : public metrics::Provider {
 public:
  // kHang blocks until the query's context ends, while kSlowFail fails after about `slow`. The
  // mode is read once per query, so changing it does not release a query that is already hanging.
  enum class Mode { kAnswer, kFail, kHang, kSlowFail };
  std::atomic<Mode> mode{Mode::kAnswer};
  std::atomic<int> calls{0};
  std::chrono::milliseconds slow{400};
  // Guards queries, which the streams' tasks append to while the test thread reads through Last().
  std::mutex mu;
  std::vector<metrics::MetricQuery> queries;

  Result<metrics::ProviderInfo> Detect(const std::string&) override { return metrics::ProviderInfo{"prometheus", true}; }
  std::string GetName() const override { return "prometheus"; }
  Status Install(const std::string&, const std::string&) override { return {}; }
  Result<metrics::MetricResponse> QueryMetrics(const Context& ctx, const std::string&,
                                               const metrics::MetricQuery& q) override {
    ++calls;
    {
      std::lock_guard lock(mu);
      queries.push_back(q);
    }
    switch (mode.load()) {
      case Mode::kAnswer: return metrics::MetricResponse{{"10:00:00"}, {42}, "millicores"};
      case Mode::kFail: return Fail(Error("boom"));
      // Dereferences the context's error, so this relies on Wait() returning once the context has
      // ended.
      case Mode::kHang: ctx.Wait(); return Fail(*ctx.Err());
      // Fails with the same text however the wait ended; the handler's deadline decides how many
      // of these attempts fit into one refresh.
      case Mode::kSlowFail: ctx.WaitFor(slow); return Fail(Error("slow boom"));
    }
    return Fail(Error("unreachable"));
  }
  // Needs at least one recorded query, since back() on an empty vector is undefined. Returns a
  // copy, so the result stays valid after the lock is released.
  metrics::MetricQuery Last() {
    std::lock_guard lock(mu);
    return queries.back();
  }
};

class MetricsStreamTest : public ::testing::Test {
 protected:
  // Builds a handler over a new service whose "prometheus" provider is the fixture's one
  // ScriptedSource, so call counts and queries add up across handlers within a test. The handler
  // is also kept in `handlers` for the destructor to wind down.
  std::shared_ptr<MetricsStreamHandler> Handler(MetricsStreamOptions options) {
    auto service = metrics::Service::NewService(std::make_shared<api::testing::NoCluster>(),
                                                cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0)), nullptr);
    service->RegisterProvider("prometheus", source);
    auto h = MetricsStreamHandler::NewMetricsStreamHandler(service, options);
    handlers.push_back(h);
    return h;
  }
  // Closes a and b on all handlers first and waits afterwards, so the tasks wind down side by side
  // instead of one handler at a time. Streams of other connections are not closed here: a test
  // that makes its own connection has to close it, or the wait for RunningTasks() runs into its 15
  // s limit.
  ~MetricsStreamTest() override {
    for (auto& h : handlers) {
      for (auto& c : {a, b}) h->OnConnectionClose(c);
    }
    for (auto& h : handlers) EXPECT_TRUE(WaitFor([&] { return h->RunningTasks() == 0; }, 15s));
  }
  // Closes the connection's streams and waits for their tasks (which sleep
  // on the test's clock).
  static void Close(MetricsStreamHandler& h, const std::shared_ptr<FakeConnection>& conn) {
    h.OnConnectionClose(conn);
    // Both counters cover the whole handler, not just this connection. Streams still open for
    // another connection would keep this waiting until it fails, so close the others first.
    EXPECT_TRUE(WaitFor([&] { return h.ActiveStreams() == 0 && h.RunningTasks() == 0; }, 15s));
  }
  // Splices the payload in as raw JSON and decodes the whole envelope, so the handler sees what a
  // client's text would produce. The handler is called directly, without a hub or router, and its
  // status goes back to the test.
  Status Send(MetricsStreamHandler& h, const std::shared_ptr<FakeConnection>& conn, const std::string& payload) {
    auto msg = core::DecodeIncomingMessage(R"({"type":"metrics","payload":)" + payload + "}");
    EXPECT_TRUE(msg) << msg.error().message();
    return h.HandleMessage(Context::Background(), conn, *msg);
  }
  // `extra` lands between the last field and the closing brace, so it must be empty or start with
  // a comma, as in `,"timeRange":"5m"`.
  static std::string Start(const std::string& extra) {
    return R"({"action":"start","cluster":"c","namespace":"shop","pod":"web","metricType":"cpu")" + extra + "}";
  }
  // Lists "metrics" payloads first and "workload_metrics" after them, whatever order they were
  // sent in. back() is therefore the newest payload just for a connection that gets one of the two
  // types.
  static std::vector<json::object> Payloads(FakeConnection& conn) {
    std::vector<json::object> out;
    for (auto& m : conn.SentOfType("metrics")) out.push_back(m.at("payload").as_object());
    for (auto& m : conn.SentOfType("workload_metrics")) out.push_back(m.at("payload").as_object());
    return out;
  }

  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<FakeConnection> a = FakeConnection::Make("conn-a");
  std::shared_ptr<FakeConnection> b = FakeConnection::Make("conn-b");
  std::vector<std::shared_ptr<MetricsStreamHandler>> handlers;
};

TEST_F(MetricsStreamTest, TopicsAndRequestFailures) {
  MetricsStreamRequest r;
  r.cluster = "c", r.namespace_ = "shop", r.pod = "web", r.metric_type = "cpu", r.time_range = "15m";
  EXPECT_EQ(buildTopic(r), "metrics:c:shop:web:cpu:15m");
  // A node name takes the pod's place in the topic.
  r.node_name = "node-a";
  EXPECT_EQ(buildTopic(r), "metrics:c:shop:node-a:cpu:15m");
  // Container, provider and rate leave the topic as it was, so two requests that differ only in
  // these count as the same stream.
  r.container = "app", r.provider = "prometheus", r.streaming_rate = 5;
  EXPECT_EQ(buildTopic(r), "metrics:c:shop:node-a:cpu:15m");
  // With pod names the prefix changes and the pod part disappears. The names themselves are not in
  // the topic, so different pod lists share one.
  r.pod_names = {"x", "y"};
  EXPECT_EQ(buildTopic(r), "workload_metrics:c:shop:cpu:15m");

  auto h = Handler({});
  // The envelope is valid and decodes; it is the request inside the payload that has the wrong
  // type for "cluster".
  auto bad = Send(*h, a, R"({"action":"start","cluster":5})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to unmarshal metrics request: ")) << bad.error().message();
  EXPECT_EQ(Send(*h, a, R"({"action":"pause"})").error().message(), "unknown action: pause");
  // Stopping a stream that does not exist succeeds, so a client may repeat a stop.
  EXPECT_TRUE(Send(*h, a, R"({"action":"stop","cluster":"nothing"})"));
  EXPECT_EQ(h->ActiveStreams(), 0u);
  // The failures above came back as the returned status; the handler sent nothing to the
  // connection itself.
  EXPECT_TRUE(a->Sent().empty());
}

TEST_F(MetricsStreamTest, IntervalsOnTheClock) {
  struct Case {
    const char* extra;
    std::chrono::seconds interval;
  };
  // Without a rate, 15m refreshes at 30 s and 5m at 15 s. A rate of 5 leaves 1h at 30 s, while a
  // rate of 20 stretches 5m from 15 s to 20 s.
  const Case cases[] = {{R"(,"timeRange":"15m")", 30s}, {R"(,"timeRange":"5m")", 15s},
                        {R"(,"timeRange":"1h","streamingRate":5)", 30s}, {R"(,"timeRange":"5m","streamingRate":20)", 20s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    FakeClock clock;
    MetricsStreamOptions options;
    options.clock = &clock;
    auto h = Handler(options);
    auto conn = FakeConnection::Make();
    ASSERT_TRUE(Send(*h, conn, Start(c.extra)));
    ASSERT_TRUE(WaitFor([&] { return Payloads(*conn).size() == 1; }));  // at once
    for (size_t n = 2; n <= 3; ++n) {
      // The stream must be asleep before the clock moves. If the clock jumped first, the sleep
      // would be counted from the later time and the refresh would not fall where the test expects
      // it.
      ASSERT_TRUE(clock.BlockUntilSleepers(Context::WithTimeout(Context::Background(), 5s), 1));
      // Stops one second short of the interval: for the 15m case 29 s pass with no new payload,
      // then one more second brings it. The short real sleep gives a refresh that came too early
      // time to show up in the count.
      clock.Advance(c.interval - 1s);
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(Payloads(*conn).size(), n - 1);
      clock.Advance(1s);
      ASSERT_TRUE(WaitFor([&] { return Payloads(*conn).size() == n; }));
    }
    auto p = Payloads(*conn).back();
    EXPECT_EQ(p.at("type"), "metrics");
    // The clock has not moved since the last refresh, so the payload's timestamp must equal the
    // current fake time exactly.
    EXPECT_EQ(p.at("timestamp"), json::value(clock.Now().Unix()));
    EXPECT_EQ(p.at("data").at("values"), json::array{42});
    EXPECT_FALSE(p.contains("error"));
    // Ends the stream while `clock` is still alive, because the handler holds a pointer to this
    // local. The fixture's destructor would be too late, and it does not know `conn`.
    Close(*h, conn);
  }
}

TEST_F(MetricsStreamTest, ReplaceStopAndClose) {
  FakeClock clock;
  MetricsStreamOptions options;
  options.clock = &clock;
  auto h = Handler(options);
  ASSERT_TRUE(Send(*h, a, Start(R"(,"timeRange":"15m","container":"one")")));
  // Waits until the first stream has queried before replacing it, so that a count of 2 below can
  // be put down to the second stream.
  ASSERT_TRUE(WaitFor([&] { return source->calls == 1; }));
  ASSERT_TRUE(Send(*h, a, Start(R"(,"timeRange":"15m","container":"two")")));  // same topic: replaces
  ASSERT_TRUE(WaitFor([&] { return source->calls == 2; }));
  EXPECT_EQ(h->ActiveStreams(), 1u);
  EXPECT_EQ(source->Last().container_name, "two");
  ASSERT_TRUE(Send(*h, a, R"({"action":"start","cluster":"c","namespace":"shop","podNames":["x"],"metricType":"cpu","timeRange":"15m"})"));
  // The same topic with other pods replaces the stream just started, so the total is one pod
  // stream plus one workload stream.
  ASSERT_TRUE(Send(*h, a, R"({"action":"start","cluster":"c","namespace":"shop","podNames":["y","z"],"metricType":"cpu","timeRange":"15m"})"));
  EXPECT_EQ(h->ActiveStreams(), 2u);  // the per-pod topics shared one key
  // At least one rather than exactly one: the replaced stream may have reported before it was
  // stopped.
  ASSERT_TRUE(WaitFor([&] { return a->SentOfType("workload_metrics").size() >= 1; }));
  // The service needs the Prometheus provider for per-pod series: the
  // failure is reported and the stream goes on.
  EXPECT_EQ(a->SentOfType("workload_metrics").back().at("payload").at("error"), "provider is not PrometheusProvider");

  // The same topic as a's pod stream but on another connection: it is a third stream and replaces
  // nothing.
  ASSERT_TRUE(Send(*h, b, Start(R"(,"timeRange":"15m")")));
  EXPECT_EQ(h->ActiveStreams(), 3u);
  ASSERT_TRUE(Send(*h, a, R"({"action":"stop","cluster":"c","namespace":"shop","pod":"web","metricType":"cpu","timeRange":"5m"})"));
  EXPECT_EQ(h->ActiveStreams(), 3u);  // another topic: nothing stopped
  ASSERT_TRUE(Send(*h, a, R"({"action":"stop","cluster":"c","namespace":"shop","pod":"web","metricType":"cpu","timeRange":"15m"})"));
  EXPECT_EQ(h->ActiveStreams(), 2u);
  h->OnConnectionClose(a);
  EXPECT_EQ(h->ActiveStreams(), 1u);  // b's stream goes on
  // Once a's tasks have ended and b's first answer is in, the one sleeper
  // left is b's stream waiting for its next refresh.
  ASSERT_TRUE(WaitFor([&] { return h->RunningTasks() == 1 && !Payloads(*b).empty(); }, 15s));
  size_t b_before = Payloads(*b).size();
  ASSERT_TRUE(clock.BlockUntilSleepers(Context::WithTimeout(Context::Background(), 5s), 1));
  // 30 s is the refresh interval for 15m, so b gets exactly one more payload.
  clock.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return Payloads(*b).size() == b_before + 1; }));
  // One payload per container request is the most a can have; a third would mean that a closed
  // stream answered after the clock moved.
  EXPECT_TRUE(a->SentOfType("metrics").size() <= 2u);
  // Both connections are closed before the local clock goes away. b comes first because its stream
  // is the last one active.
  Close(*h, b);
  Close(*h, a);
}

TEST_F(MetricsStreamTest, FailuresTimeOutsAndRestarts) {
  {
    SCOPED_TRACE("a failing source: reported after 3 attempts, about 3 s in, and the stream goes on");
    source->mode = ScriptedSource::Mode::kFail;
    auto h = Handler({});
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Send(*h, a, Start(R"(,"timeRange":"5m")")));
    ASSERT_TRUE(WaitFor([&] { return Payloads(*a).size() == 1; }, 10s));
    auto took = std::chrono::steady_clock::now() - started;
    // The source fails at once, so nearly all of this time is the pauses between the attempts.
    // Default options are used here, which makes this run in real time.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);
    EXPECT_EQ(Payloads(*a)[0].at("error"), "Failed after 3 attempts: boom");
    // A failure payload carries "error" in place of "data", not next to it.
    EXPECT_FALSE(Payloads(*a)[0].contains("data"));
    EXPECT_EQ(h->ActiveStreams(), 1u);
    h->OnConnectionClose(a);
  }
  // Shorter times for the remaining cases. They are chosen together: the number of attempts
  // expected below follows from the deadline, the two pauses and the source's 400 ms delay.
  MetricsStreamOptions quick;
  quick.refresh_deadline = 1000ms;
  quick.first_pause = 100ms;
  quick.second_pause = 200ms;
  {
    SCOPED_TRACE("a stalled source: one time-out reply, then silence");
    source->mode = ScriptedSource::Mode::kHang;
    auto h = Handler(quick);
    auto conn = FakeConnection::Make();
    ASSERT_TRUE(Send(*h, conn, Start(R"(,"timeRange":"5m","streamingRate":2)")));
    // Unlike a failing source, a stalled one ends the stream: the handler drops it by itself once
    // the 1 s deadline has passed, without a stop or close.
    ASSERT_TRUE(WaitFor([&] { return h->ActiveStreams() == 0; }, 5s));
    std::this_thread::sleep_for(2500ms);  // past a refresh interval
    ASSERT_EQ(Payloads(*conn).size(), 1u);
    EXPECT_EQ(Payloads(*conn)[0].at("error"), "metrics provider unavailable: query timed out");
  }
  {
    SCOPED_TRACE("a slow failing source: what came back is reported, the stream goes on");
    source->mode = ScriptedSource::Mode::kSlowFail;
    auto h = Handler(quick);
    auto conn = FakeConnection::Make();
    ASSERT_TRUE(Send(*h, conn, Start(R"(,"timeRange":"5m")")));
    ASSERT_TRUE(WaitFor([&] { return Payloads(*conn).size() == 1; }, 5s));
    // The first attempt ends at 400 ms, the pause lasts until 500 ms and the second attempt ends
    // at 900 ms. The next pause of 200 ms would run past the 1000 ms deadline, so the report
    // counts 2 attempts instead of 3.
    EXPECT_EQ(Payloads(*conn)[0].at("error"), "Failed after 2 attempts: slow boom");
    EXPECT_EQ(h->ActiveStreams(), 1u);
    // Needed because `conn` is not one of the fixture's two connections; left open, its task would
    // keep the destructor waiting until it fails.
    h->OnConnectionClose(conn);
  }
  {
    SCOPED_TRACE("a topic restarted while its refresh hangs survives");
    source->mode = ScriptedSource::Mode::kHang;
    auto h = Handler(quick);
    auto conn = FakeConnection::Make();
    ASSERT_TRUE(Send(*h, conn, Start(R"(,"timeRange":"5m")")));
    // Lets the first stream get into its hanging query before the mode changes; that query goes on
    // hanging, and the restart below finds a source that answers.
    std::this_thread::sleep_for(500ms);
    source->mode = ScriptedSource::Mode::kAnswer;
    ASSERT_TRUE(Send(*h, conn, Start(R"(,"timeRange":"5m")")));
    ASSERT_TRUE(WaitFor([&] { return Payloads(*conn).size() == 1; }, 5s));
    std::this_thread::sleep_for(1000ms);  // past the first stream's deadline
    // The first stream's end must not remove the entry that now belongs to its successor under the
    // same topic, nor send a time-out reply for it. Hence one stream, and one payload without an
    // error.
    EXPECT_EQ(h->ActiveStreams(), 1u);
    ASSERT_EQ(Payloads(*conn).size(), 1u);
    EXPECT_FALSE(Payloads(*conn)[0].contains("error"));
    h->OnConnectionClose(conn);
  }
}

}  // namespace
}  // namespace halcyra::websocket::handlers
