// The terminal sockets against the fake API server behind the real HTTP
// engine: shell detection over a table of shell tables (the exact status
// lines), keystrokes, resize reaching the remote terminal, output frames,
// exit codes, the prompt lines and their omission once the user typed, a
// v4-only server, refused origins, parameter and cluster failures, the
// keep-alive, and kubectl exec -i on the same fake as a second opinion.
// Node shells: the node lookup, a debug pod waited for, foreign labelled
// pods not reused, our running pod reused, and leaving the shell.
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/exec_terminal.h"
#include "api/handler.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "http/server.h"
#include "k8s/cluster_client_util.h"
#include "localsecurity/middleware.h"
#include "support/http_client.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
namespace beast = boost::beast;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Drives the terminal WebSocket routes over a real HTTP server on a loopback port, with a fake
// cluster behind it. Serve builds cluster, handler, engine and server in that order and runs the
// server on its own thread; TearDown ends them, and a test that needs other options calls both
// again. Terminal is the client: it has no thread, so frames move and pings are answered only
// while one of its calls is running. Tests on container shells mostly wait for the "Connected
// using" line before they type, while node shells send no such line.
void PutPod(fake::FakeApiServer& server, const std::string& name, const std::string& ns = "default",
            json::object labels = {}, std::string node = "") {
  json::object spec{{"containers", json::array{json::object{{"name", "main"}, {"image", "x"}}}}};
  // The key is left out for an empty name, so the pod looks unscheduled instead of bound to a node
  // with no name.
  if (!node.empty()) spec["nodeName"] = node;
  // Put in phase Running at once, so no test has to wait for it. A failed ASSERT leaves only this
  // helper, not the calling test.
  ASSERT_TRUE(server.store().Put(json::object{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", json::object{{"name", name}, {"namespace", ns}, {"labels", std::move(labels)}}},
      {"spec", std::move(spec)},
      {"status", json::object{{"phase", "Running"}}}}));
}

// One terminal socket as a client: its text frames, and the bytes of its
// binary frames. A read left pending between calls keeps answering the
// server's pings; waiting never closes the connection.
class Terminal {
 public:
  Terminal(int port, std::string target, std::optional<std::string> origin = std::nullopt)
      : port_(port), target_(std::move(target)), origin_(std::move(origin)), ws_(ioc_) {
    // Zero lifts Beast's limit on message size, so an oversized message is received and shows in
    // largest_frame instead of ending the connection with an error.
    ws_.read_message_max(0);
  }

  // The handshake; the HTTP status of the answer (101 when upgraded).
  int Connect() {
    boost::system::error_code ec;
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
    // Zero is no HTTP status, so a refused TCP connection cannot be mistaken for an answer of the
    // server.
    if (ec) return 0;
    // The decorator runs while the handshake request is built, so it has to be set before. Without
    // an origin no header is sent at all, as from a client that is not a browser.
    ws_.set_option(beast::websocket::stream_base::decorator([o = origin_](beast::websocket::request_type& req) {
      if (o) req.set(beast::http::field::origin, *o);
    }));
    beast::websocket::response_type res;
    // A refused upgrade sets `ec`, which is left unread on purpose: the response still holds the
    // status, such as 403, and that is what the callers compare.
    ws_.handshake(res, fmt::format("localhost:{}", port_), target_, ec);
    return static_cast<int>(res.result_int());
  }
  // Keystrokes travel as binary frames. SendText sends text frames, which the server first
  // examines for a resize object.
  Status Type(const std::string& bytes) { return Write(bytes, true); }
  Status SendText(const std::string& text) { return Write(text, false); }
  // Ends the TCP connection without a WebSocket close frame, as when a client vanishes. Errors are
  // dropped, since the peer may have closed first.
  Status Close() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    return {};
  }

  // Reads until the output holds `what` (or a text frame equals it).
  bool WaitFor(std::string_view what, std::chrono::milliseconds timeout = 15s) {
    // Searches everything received so far, so a marker that was already printed matches at once.
    // Use a new marker for each step on the same terminal. Text frames must match as a whole, line
    // ending included.
    return Until([&] {
      return output_.find(what) != std::string::npos || std::find(texts_.begin(), texts_.end(), what) != texts_.end();
    }, timeout);
  }
  // True once the server ended the connection.
  bool WaitClosed(std::chrono::milliseconds timeout = 15s) { return Until([&] { return ended_; }, timeout); }
  // Everything that arrives within `d`; the connection stays as it is.
  void Drain(std::chrono::milliseconds d) { Until([] { return false; }, d); }

  bool ended() const { return ended_; }
  const std::vector<std::string>& texts() const { return texts_; }
  const std::string& output() const { return output_; }
  size_t largest_frame() const { return largest_; }

 private:
  // Asynchronous, though it waits for the end: a read left over from an earlier call goes on in
  // the same io_context meanwhile.
  Status Write(const std::string& data, bool binary) {
    // Applies to the next message, so it is set anew for each write.
    ws_.binary(binary);
    boost::system::error_code ec;
    bool done = false;
    ws_.async_write(boost::asio::buffer(data), [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    auto end = std::chrono::steady_clock::now() + 10s;
    // One pass runs one handler, which may be that of the pending read, so the loop goes on until
    // the write's own handler has set `done`.
    while (!done && std::chrono::steady_clock::now() < end) {
      // An io_context that ran out of work stays stopped, and its run calls then return at once;
      // restart lets it run again.
      ioc_.restart();
      ioc_.run_one_for(end - std::chrono::steady_clock::now());
    }
    if (!done || ec) return Fail(ec ? ec.message() : "write timed out");
    return {};
  }

  // Turns the io_context until the condition holds, the connection ends or the time is up. A read
  // still pending at the timeout is not cancelled: it works on members, so the next call picks it
  // up.
  bool Until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before `ended_`, so output that came just before the server closed
    // still counts, and WaitClosed can succeed.
    while (!cond()) {
      if (ended_) return false;
      // Beast allows one outstanding read per stream, so a read left from an earlier call must not
      // be joined by a second.
      if (!reading_) StartRead();
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      ioc_.restart();
      ioc_.run_one_for(end - now);
    }
    return true;
  }

  // The handler keeps `this`, so a Terminal must stay where it was built while a read is pending.
  void StartRead() {
    reading_ = true;
    ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
      reading_ = false;
      // An orderly close and a broken connection both arrive as an error and are treated alike: no
      // further read is started.
      if (ec) {
        ended_ = true;
        return;
      }
      std::string m = beast::buffers_to_string(buffer_.data());
      // async_read appends to the buffer. Without this, the next message would begin with the
      // bytes of this one.
      buffer_.consume(buffer_.size());
      if (ws_.got_text()) {
        texts_.push_back(std::move(m));
      } else {
        // Measures whole messages, since async_read completes once per message.
        largest_ = std::max(largest_, m.size());
        output_ += m;
      }
    });
  }

  int port_;
  std::string target_;
  std::optional<std::string> origin_;
  // Declared above the stream that runs on it, so it is built first and destroyed last.
  boost::asio::io_context ioc_;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool ended_ = false;
  std::vector<std::string> texts_;
  std::string output_;
  size_t largest_ = 0;
};

class ExecRoutes : public ::testing::Test {
 protected:
  void SetUp() override { Serve({}); }
  // Also called by tests after TearDown, to start over with other options. The handler gets its
  // terminal options before the server accepts anyone.
  void Serve(fake::FakeOptions opts, TerminalOptions terminal = Fast()) {
    cluster = std::make_unique<k8s::testutil::FakeCluster>(std::move(opts));
    PutPod(cluster->server, "web");
    handler = Handler::FromParts({.k8s = cluster->access});
    handler->SetTerminalOptions(terminal);
    engine = std::make_unique<http::Engine>();
    engine->Use(http::Recovery());
    engine->Use(localsecurity::LoopbackHostGuard([] { return true; }));
    engine->Use(localsecurity::CORS());
    engine->Use(localsecurity::SessionSecretMiddleware());
    auto group = engine->Group("/api/v1/ws");
    // The route holds its own shared_ptr to the handler, so the handler lives at least as long as
    // the route.
    group.GET("/exec", [h = handler](http::RequestContext& rc) { h->HandleExecWebSocket(rc); });
    group.GET("/node-exec", [h = handler](http::RequestContext& rc) { h->HandleNodeExecWebSocket(rc); });
    server = std::make_unique<http::Server>(*engine);
    // Port 0 lets the system choose a free port, which server->port() then reports. Listening
    // before the thread starts means that a client may connect as soon as Serve returns.
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->Serve(); });
  }
  // The handler is shut down first so that open terminals end, then the server gets up to 10 s.
  // The join is required: destroying or reassigning a std::thread that is still joinable
  // terminates the program.
  void TearDown() override {
    handler->Shutdown();
    EXPECT_TRUE(server->Shutdown(Context::WithTimeout(Context::Background(), 10s)));
    serving.join();
  }
  // Short waits keep the tests quick. Tests that wait for the prompt lines, or for their absence,
  // must wait longer than the 300 ms delay.
  static TerminalOptions Fast() {
    TerminalOptions t;
    t.prompt_delay = 300ms;
    t.prompt_gap = 20ms;
    t.debug_pod_poll_interval = 50ms;
    return t;
  }
  std::string ExecTarget(const std::string& pod = "web", const std::string& cluster_name = "fake") {
    return fmt::format("/api/v1/ws/exec?cluster={}&namespace=default&pod={}", cluster_name, pod);
  }
  // A plain GET: status and body.
  std::pair<int, std::string> PlainGet(const std::string& target) {
    auto reply = halcyra::testing::HttpClient("127.0.0.1", server->port()).Get(target);
    return {reply.status, reply.body};
  }
  // Each shell that is tried is an exec request of its own, so this also counts the attempts of
  // the shell detection.
  uint64_t ExecRequests(const std::string& pod = "web") {
    return cluster->server.RequestsTo("/api/v1/namespaces/default/pods/" + pod + "/exec");
  }

  std::unique_ptr<k8s::testutil::FakeCluster> cluster;
  std::shared_ptr<Handler> handler;
  // Declared above the server built on it, so at the end of the test the server is destroyed
  // first.
  std::unique_ptr<http::Engine> engine;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

TEST(ClientText, ResizeObjectsAndKeystrokes) {
  using Kind = ClientText::Kind;
  // A JSON object or null is never typed: it is a resize when both sizes are numbers, and is
  // ignored otherwise. Other JSON, broken JSON and plain text are keystrokes. Sizes lose their
  // fraction and then keep 16 bits: 70000 becomes 4464, -1 becomes 65535, 65536.5 becomes 0.
  // Numbers too large for an integer give 0.
  struct Case {
    std::string text;
    Kind kind;
    TerminalSize size;
  } cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", Kind::kResize, {120, 40}},
      {R"({"type":"resize","cols":80.9,"rows":24.2})", Kind::kResize, {80, 24}},
      {R"({"rows":5,"type":"resize","cols":70000})", Kind::kResize, {70000 - 65536, 5}},
      {R"({"type":"resize","cols":80,"rows":"40"})", Kind::kIgnored, {}},
      {R"({"type":"resize","cols":80})", Kind::kIgnored, {}},
      {R"({})", Kind::kIgnored, {}},
      {R"({"type":"input"})", Kind::kIgnored, {}},
      {"null", Kind::kIgnored, {}},
      {"42", Kind::kKeystrokes, {}},
      {R"("resize")", Kind::kKeystrokes, {}},
      {"[1,2]", Kind::kKeystrokes, {}},
      {"ls -la\r", Kind::kKeystrokes, {}},
      {R"({"type":"resize")", Kind::kKeystrokes, {}},
      // Sizes no integer holds, and nesting past the parser's depth.
      {R"({"type":"resize","cols":1e300,"rows":-1e300})", Kind::kResize, {0, 0}},
      {R"({"type":"resize","cols":-1,"rows":65536.5})", Kind::kResize, {65535, 0}},
      {std::string(100000, '[') + std::string(100000, ']'), Kind::kKeystrokes, {}},
      {[] {
         // Well-formed JSON, so nothing but its depth makes it keystrokes. Reading it must not
         // exhaust the stack.
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
         return deep + "1" + std::string(100000, '}');
       }(),
       Kind::kKeystrokes, {}},
  };
  for (const auto& tc : cases) {
    // Shortened because the nested texts run to hundreds of thousands of characters.
    SCOPED_TRACE(tc.text.substr(0, 60));
    auto got = ReadClientText(tc.text);
    EXPECT_EQ(got.kind, tc.kind);
    // For the other kinds the size has no meaning and is not compared.
    if (tc.kind == Kind::kResize) {
      EXPECT_EQ(got.size, tc.size);
    }
  }
}

TEST(TerminalSizeQueue, HoldsTenAndEndsWhenClosed) {
  // Holds ten sizes in order of arrival. A full queue refuses the new size and keeps the old ones,
  // so Push need not wait for a reader.
  terminalSizeQueue q;
  for (uint16_t i = 0; i < 10; ++i) EXPECT_TRUE(q.Push({i, i}));
  EXPECT_FALSE(q.Push({99, 99})) << "the eleventh is dropped";
  EXPECT_EQ(q.Next(Context::Background()), (TerminalSize{0, 0}));
  q.Close();
  // Closing does not discard what is queued: the nine sizes left after the first Next still come
  // out in order.
  for (uint16_t i = 1; i < 10; ++i) EXPECT_EQ(q.TryNext(), (TerminalSize{i, i}));
  // Closed and empty, the queue answers nullopt at once; this context would not end the wait.
  EXPECT_EQ(q.Next(Context::Background()), std::nullopt);
}

TEST_F(ExecRoutes, ShellTablesGiveTheirStatusLines) {
  struct Case {
    std::string name;
    // No value and an empty list differ: the first leaves the fake's own shells, the second leaves
    // none.
    std::optional<std::vector<std::string>> shells;  // none: the fake's default (sh, bash)
    std::string connected;                           // empty: no shell found
  } cases[] = {
      {"bash", std::nullopt, "Connected using /bin/bash\r\n"},
      {"only sh", std::vector<std::string>{"sh"}, "Connected using /bin/sh\r\n"},
      {"only busybox", std::vector<std::string>{"busybox"}, "Connected using /bin/busybox\r\n"},
      {"cmd", std::vector<std::string>{"cmd"}, "Connected using cmd\r\n"},
      {"none", std::vector<std::string>{}, ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A pod for each case keeps the shell tables apart and lets the exec requests be counted for
    // one case alone.
    std::string pod = fmt::format("pod-{}", n++);
    PutPod(cluster->server, pod);
    if (tc.shells) cluster->server.SetShells("default", pod, "main", *tc.shells);
    Terminal t(server->port(), ExecTarget(pod));
    ASSERT_EQ(t.Connect(), 101);
    if (tc.connected.empty()) {
      ASSERT_TRUE(t.WaitClosed());
      // The whole list is compared, so the failed attempts must send no lines of their own. The
      // message names five of the 28 options that were tried.
      EXPECT_THAT(t.texts(),
                  ElementsAre("Detecting available shell...\r\n",
                              "\r\nError: No available shell found in container after testing 28 options\r\n"
                              "Tested: [/bin/bash /bin/sh /usr/bin/bash /usr/bin/sh /bin/ash]\r\n"
                              "Container may not have a shell installed or may be using a custom entrypoint\r\n"));
      EXPECT_EQ(ExecRequests(pod), 28u);
      continue;
    }
    ASSERT_TRUE(t.WaitFor(tc.connected));
    EXPECT_THAT(t.texts(), ElementsAre("Detecting available shell...\r\n", tc.connected));
    // The terminal echoes what is typed, so the marker is computed: "hi-42" never stands in the
    // echoed command and can only come from a shell that ran it. The other tests build their
    // markers in the same way.
    ASSERT_TRUE(t.Type("echo hi-$((6*7))\r"));
    EXPECT_TRUE(t.WaitFor("hi-42")) << t.output();
  }
}

TEST_F(ExecRoutes, ResizeReachesTheRemoteTerminal) {
  Terminal t(server->port(), ExecTarget());
  ASSERT_EQ(t.Connect(), 101);
  ASSERT_TRUE(t.WaitFor("Connected using /bin/bash\r\n"));
  ASSERT_TRUE(t.SendText(R"({"type":"resize","cols":120.7,"rows":40})"));
  // Had the 99 been taken alone, stty would print another width. An invalid half makes the whole
  // message void.
  ASSERT_TRUE(t.SendText(R"({"type":"resize","cols":99,"rows":"12"})"));  // ignored
  ASSERT_TRUE(t.SendText(R"({"type":"input"})"));                        // swallowed
  ASSERT_TRUE(t.Type("stty size\r"));
  // stty prints rows before columns, and the 120.7 has lost its fraction.
  EXPECT_TRUE(t.WaitFor("40 120")) << t.output();
  // A text that is no JSON object is typed.
  ASSERT_TRUE(t.SendText("echo text-$((40+2))\r"));
  EXPECT_TRUE(t.WaitFor("text-42")) << t.output();
}

TEST_F(ExecRoutes, OutputFramesHoldAtMost1024Bytes) {
  Terminal t(server->port(), ExecTarget());
  ASSERT_EQ(t.Connect(), 101);
  ASSERT_TRUE(t.WaitFor("Connected using /bin/bash\r\n"));
  // The run of 20000 letters needs at least 20 messages of 1024 bytes, and the marker after it
  // shows that the run is complete.
  ASSERT_TRUE(t.Type("head -c 20000 /dev/zero | tr '\\0' a; echo; echo done-$((1+1))\r"));
  ASSERT_TRUE(t.WaitFor("done-2"));
  // One unbroken run proves that cutting the output into messages neither lost nor reordered a
  // byte.
  EXPECT_NE(t.output().find(std::string(20000, 'a')), std::string::npos);
  EXPECT_LE(t.largest_frame(), 1024u);
}

TEST_F(ExecRoutes, ExitCodesAndTheSocketStayingOpen) {
  struct Case {
    std::string exit;
    std::vector<std::string> after;  // text frames after "Connected using"
  } cases[] = {
      {"exit 3\r", {"Exec error: command terminated with exit code 3"}},
      {"exit 0\r", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.exit);
    Terminal t(server->port(), ExecTarget());
    ASSERT_EQ(t.Connect(), 101);
    ASSERT_TRUE(t.WaitFor("Connected using /bin/bash\r\n"));
    ASSERT_TRUE(t.Type(tc.exit));
    // Waits the full time, as there is no message to wait for after "exit 0"; anything sent late
    // would still be caught.
    t.Drain(1500ms);
    ASSERT_FALSE(t.ended()) << "the socket stays open";
    // Skips the "Detecting" and "Connected using" lines, which have arrived by now.
    std::vector<std::string> after(t.texts().begin() + 2, t.texts().end());
    EXPECT_EQ(after, tc.after);
    // Input after the shell ended is dropped, never waited on.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(t.Type(std::string(64 << 10, 'x')));
    ASSERT_TRUE(t.Close());
  }
}

TEST_F(ExecRoutes, PromptLinesComeUnlessTheUserTypedFirst) {
  {
    Terminal t(server->port(), ExecTarget());
    ASSERT_EQ(t.Connect(), 101);
    ASSERT_TRUE(t.WaitFor("Connected using /bin/bash\r\n"));
    // The line is typed into the shell for the user, so it shows up in the output as the
    // terminal's echo.
    EXPECT_TRUE(t.WaitFor("export PS1='$ ' && export PROMPT='$ '")) << t.output();
    ASSERT_TRUE(t.Type("echo after-$((2*3))\r"));
    EXPECT_TRUE(t.WaitFor("after-6"));
  }
  {
    Terminal t(server->port(), ExecTarget());
    ASSERT_EQ(t.Connect(), 101);
    ASSERT_TRUE(t.WaitFor("Connected using /bin/bash\r\n"));
    // A prompt line sent now would be joined to this half command and spoil it, which is why any
    // earlier keystroke must suppress it.
    ASSERT_TRUE(t.Type("echo typed-$((3*3))"));  // half a command: no return yet
    // 800 ms against a delay of 300 ms and a gap of 20 ms.
    t.Drain(800ms);                              // past the prompt time
    ASSERT_TRUE(t.Type("\r"));
    EXPECT_TRUE(t.WaitFor("typed-9"));
    t.Drain(300ms);
    EXPECT_THAT(t.output(), Not(HasSubstr("PS1")));
  }
}

TEST_F(ExecRoutes, AServerOfferingOnlyV4) {
  fake::FakeOptions opts;
  opts.exec_v5 = false;
  // SetUp has already started a server with the defaults, so that one is ended first. gtest calls
  // TearDown once more after the test, for the second server.
  TearDown();
  Serve(opts);
  Terminal t(server->port(), ExecTarget());
  ASSERT_EQ(t.Connect(), 101);
  ASSERT_TRUE(t.WaitFor("Connected using /bin/bash\r\n"));
  ASSERT_TRUE(t.SendText(R"({"type":"resize","cols":77,"rows":22})"));
  ASSERT_TRUE(t.Type("stty size; echo v4-$((2+2))\r"));
  EXPECT_TRUE(t.WaitFor("v4-4"));
  // No wait is needed: stty runs before the echo, so its line is already there when the marker
  // arrives.
  EXPECT_THAT(t.output(), HasSubstr("22 77"));
}

TEST_F(ExecRoutes, RefusedOriginsAndMissingParameters) {
  // The second origin begins like a loopback address but names another host, so comparing prefixes
  // would let it in.
  for (const char* origin : {"https://evil.example", "http://127.0.0.1.evil.example:80"}) {
    SCOPED_TRACE(origin);
    Terminal t(server->port(), ExecTarget(), origin);
    EXPECT_EQ(t.Connect(), 403);
    Terminal n(server->port(), "/api/v1/ws/node-exec?cluster=fake&node=n1", origin);
    EXPECT_EQ(n.Connect(), 403);
  }
  // Must stand before the allowed connection below, which does reach the cluster.
  EXPECT_EQ(ExecRequests(), 0u) << "no cluster is contacted";
  // A local page on a port other than the server's own is accepted.
  Terminal allowed(server->port(), ExecTarget(), "http://localhost:3000");
  EXPECT_EQ(allowed.Connect(), 101);

  struct Case {
    std::string target, body;
  } cases[] = {
      {"/api/v1/ws/exec?cluster=fake&namespace=default", R"({"error":"cluster, namespace, and pod parameters are required"})"},
      {"/api/v1/ws/exec?namespace=default&pod=web", R"({"error":"cluster, namespace, and pod parameters are required"})"},
      {"/api/v1/ws/node-exec?cluster=fake", R"({"error":"cluster and node parameters are required"})"},
      {"/api/v1/ws/node-exec?node=n1", R"({"error":"cluster and node parameters are required"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto [status, body] = PlainGet(tc.target);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, tc.body);
  }
}

TEST_F(ExecRoutes, AnUnknownClusterEndsTheSocket) {
  for (std::string target : {ExecTarget("web", "nope"), std::string("/api/v1/ws/node-exec?cluster=nope&node=n1")}) {
    SCOPED_TRACE(target);
    Terminal t(server->port(), target);
    // The cluster is looked up only after the upgrade, so the failure cannot be an HTTP status: it
    // comes as one text frame, and then the server closes.
    ASSERT_EQ(t.Connect(), 101);
    ASSERT_TRUE(t.WaitClosed());
    ASSERT_EQ(t.texts().size(), 1u);
    // Only the beginning is compared, as the rest is the wording of the underlying error.
    EXPECT_THAT(t.texts()[0], ::testing::StartsWith("Error: Failed to connect to cluster: "));
  }
}

TEST_F(ExecRoutes, APeerThatStopsAnsweringPingsIsDropped) {
  TerminalOptions terminal = Fast();
  // Together with the 3 s pause below this leaves room for several missed pings.
  terminal.socket.idle_timeout = 1s;
  TearDown();
  Serve({}, terminal);
  Terminal quiet(server->port(), ExecTarget());
  ASSERT_EQ(quiet.Connect(), 101);
  ASSERT_TRUE(quiet.WaitFor("Connected using /bin/bash\r\n"));
  // A client that keeps reading answers the pings and stays.
  Terminal live(server->port(), ExecTarget());
  ASSERT_EQ(live.Connect(), 101);
  ASSERT_TRUE(live.WaitFor("Connected using /bin/bash\r\n"));
  // `quiet` reads nothing, so answers no ping; `live` reads all along.
  std::thread reader([&] { live.Drain(3s); });
  std::this_thread::sleep_for(3s);
  reader.join();
  // Only now does `quiet` read again. By then the server has given it up, so it finds the end of
  // the connection instead of answering late.
  EXPECT_TRUE(quiet.WaitClosed(2s));
  ASSERT_TRUE(live.Type("echo alive-$((5+5))\r"));
  EXPECT_TRUE(live.WaitFor("alive-10"));
}

TEST_F(ExecRoutes, KubectlExecOnTheSameFakeAgrees) {
  // The arguments are passed without a local shell, so the arithmetic is done by the sh in the
  // container.
  auto kubectl = k8s::testutil::Kubectl(cluster->kubeconfig, cluster->home.path(),
                                        {"exec", "-i", "web", "--", "sh", "-c", "read line; echo got-$line-$((6*7))"});
  // kubectl's stdin is empty here, so "read" ends at once.
  ASSERT_TRUE(kubectl) << kubectl.error().message();
  // `line` is empty, which leaves "got-" followed directly by "-42".
  EXPECT_EQ(*kubectl, "got--42\n");
  Terminal t(server->port(), ExecTarget());
  ASSERT_EQ(t.Connect(), 101);
  ASSERT_TRUE(t.WaitFor("Connected using /bin/bash\r\n"));
  ASSERT_TRUE(t.Type("sh -c 'echo got--$((6*7))'\r"));
  // Same words, other line ending: the terminal turns the newline into "\r\n", while kubectl
  // without a terminal passes it on as it is.
  EXPECT_TRUE(t.WaitFor("got--42\r\n"));
}

// --- node shells

class NodeShell : public ExecRoutes {
 protected:
  void SetUp() override {
    // The base creates the cluster, so it has to run before the node can be stored.
    ExecRoutes::SetUp();
    ASSERT_TRUE(cluster->server.store().Put(json::object{
        {"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", json::object{{"name", "n1"}}}}));
  }
  std::vector<std::string> DebugPods() {
    std::vector<std::string> names;
    auto client = cluster->access->GetClientForCluster("fake");
    EXPECT_TRUE(client);
    auto list = client->Pods("default").List(Context::Background());
    EXPECT_TRUE(list);
    for (const auto& p : list->items()) {
      std::string name(p.at("metadata").at("name").as_string());
      // The generated names share this prefix; "lookalike" and "web" in the same namespace do not
      // have it.
      if (name.starts_with("node-debugger-")) names.push_back(name);
    }
    return names;
  }
};

TEST_F(NodeShell, AMissingNodeEndsBeforeAnyPodIsLookedFor) {
  Terminal t(server->port(), "/api/v1/ws/node-exec?cluster=fake&node=nope");
  ASSERT_EQ(t.Connect(), 101);
  ASSERT_TRUE(t.WaitClosed());
  EXPECT_THAT(t.texts(), ElementsAre(R"(Error: Failed to get node: nodes "nope" not found)"));
  // This is the path of the pod list over all namespaces, so zero shows that the node is checked
  // before a pod to reuse is searched for.
  EXPECT_EQ(cluster->server.RequestsTo("/api/v1/pods"), 0u);
}

TEST_F(NodeShell, CreatesAWaitedForPodThenReusesIt) {
  // Someone else's pods wearing the label: never given the shell.
  PutPod(cluster->server, "tools-debugger", "tools", {{"app", "node-debugger"}, {"node", "n1"}}, "n1");
  PutPod(cluster->server, "lookalike", "default", {{"app", "node-debugger"}, {"node", "n1"}}, "n1");
  // The first reads of the new pod fail, as while it is being scheduled.
  fake::Fault slow;
  // The name of the new pod is not known yet, so the fault is set on its fixed beginning.
  slow.path_prefix = "/api/v1/namespaces/default/pods/node-debugger-";
  slow.method = "GET";
  slow.status = 404;
  // Three reads answer 404, then the fault is used up and the pod can be seen. A 404 at this stage
  // must lead to another poll, not end the session.
  slow.times = 3;
  cluster->server.InjectFault(slow);

  Terminal t(server->port(), "/api/v1/ws/node-exec?cluster=fake&node=n1");
  ASSERT_EQ(t.Connect(), 101);
  ASSERT_TRUE(t.WaitFor("Creating debug pod...\r\n"));
  // Typed without waiting for the shell: keystrokes sent while the pod is still being prepared
  // must be kept and delivered once it runs.
  ASSERT_TRUE(t.Type("echo node-$((7*6)); pwd\r"));
  ASSERT_TRUE(t.WaitFor("node-42")) << t.output();
  auto pods = DebugPods();
  // Exactly one, although three reads failed: waiting must not create a second pod.
  ASSERT_EQ(pods.size(), 1u);
  EXPECT_THAT(pods[0], ::testing::MatchesRegex("node-debugger-n1-[0-9]+"));
  EXPECT_GE(cluster->server.RequestsTo("/api/v1/namespaces/default/pods/" + pods[0]), 4u)
      << "three failed reads, then Running";
  auto stored = cluster->server.store().Get(*cluster->server.store().Find("", "v1", "pods"), "default", pods[0]);
  ASSERT_TRUE(stored);
  // In Kubernetes a toleration with "Exists" and no key matches every taint, so the pod can stay
  // on a tainted node. With hostPID it also sees the node's processes.
  EXPECT_EQ(json::serialize((*stored)["spec"].at("tolerations")), R"([{"operator":"Exists"}])");
  EXPECT_EQ((*stored)["spec"].at("hostPID"), true);
  EXPECT_EQ((*stored)["metadata"].at("labels").at("app"), "node-debugger");
  EXPECT_THAT(t.texts(), ElementsAre("Creating debug pod...\r\n"));

  // The next session on the node takes our running pod at once.
  Terminal again(server->port(), "/api/v1/ws/node-exec?cluster=fake&node=n1");
  ASSERT_EQ(again.Connect(), 101);
  ASSERT_TRUE(again.Type("echo again-$((1+2))\r"));
  ASSERT_TRUE(again.WaitFor("again-3"));
  // No text frame at all means that no pod was created. There is nothing to wait for before
  // typing, either.
  EXPECT_TRUE(again.texts().empty());
  EXPECT_EQ(DebugPods().size(), 1u);
}

TEST_F(NodeShell, BashWhereTheNodeHasItShOtherwise) {
  Terminal with_bash(server->port(), "/api/v1/ws/node-exec?cluster=fake&node=n1");
  ASSERT_EQ(with_bash.Connect(), 101);
  ASSERT_TRUE(with_bash.WaitFor("Creating debug pod...\r\n"));
  // Expands to "bash" only where BASH_VERSION is set, and the echoed command does not contain
  // "shell=bash".
  ASSERT_TRUE(with_bash.Type("echo shell=${BASH_VERSION:+bash}\r"));
  EXPECT_TRUE(with_bash.WaitFor("shell=bash")) << with_bash.output();
  auto pods = DebugPods();
  ASSERT_EQ(pods.size(), 1u);

  // The same pod on a node whose PATH has no bash: the session gets sh.
  const auto bin = std::filesystem::path(cluster->home.path()) / "node-bin";
  std::filesystem::create_directories(bin);
  // The directory holds sh and nothing else. That is enough for this session, because echo is
  // built into the shell.
  std::filesystem::create_symlink("/bin/sh", bin / "sh");
  // Set on the pod that already exists, which the next session reuses, so the shell is chosen anew
  // for each session and not once per pod.
  cluster->server.SetExecPath("default", pods[0], "debugger", bin.string());
  Terminal without(server->port(), "/api/v1/ws/node-exec?cluster=fake&node=n1");
  ASSERT_EQ(without.Connect(), 101);
  ASSERT_TRUE(without.Type("echo shell=${BASH_VERSION:-sh}\r"));
  EXPECT_TRUE(without.WaitFor("shell=sh")) << without.output();
  EXPECT_EQ(without.output().find("shell=bash"), std::string::npos) << without.output();
}

TEST_F(NodeShell, LeavingAfterAFailedCommandEndsTheSession) {
  Terminal t(server->port(), "/api/v1/ws/node-exec?cluster=fake&node=n1");
  ASSERT_EQ(t.Connect(), 101);
  ASSERT_TRUE(t.WaitFor("Creating debug pod...\r\n"));
  ASSERT_TRUE(t.Type("false\r"));
  // Without an argument, exit returns the status of the last command, here the 1 of "false". That
  // status must not be taken for a missing bash, which would start sh instead.
  ASSERT_TRUE(t.Type("exit\r"));
  // The shell's last status ends the exec: no second shell starts.
  EXPECT_TRUE(t.WaitFor("Exec error: command terminated with exit code 1")) << t.output();
}

}  // namespace
}  // namespace halcyra::api
