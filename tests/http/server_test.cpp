// The HTTP server in-process: streams, cancellation, shutdown and crashes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/engine.h"
#include "common/time.h"
#include "http/middleware.h"
#include "http/server.h"
#include "http/upgrade.h"
#include "support/http_client.h"

namespace halcyra::http {
namespace {

using testing::HttpClient;

// Runs the real server on a thread of its own while the test body plays the client. A test
// registers its routes on engine_ first and then calls StartServer, so no route is added while
// requests are being served.
class ServerTest : public ::testing::Test {
 protected:
  // Listening is done on the test's thread and only serving moves to the other one, so port() is
  // known by the time this returns.
  void StartServer() {
    server_ = std::make_unique<Server>(engine_);
    // Port 0 lets the system pick a free port, which keeps test processes running side by side
    // from colliding.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serve_ = std::thread([this] { serve_status_ = server_->Serve(); });
  }
  // Runs also when an assertion ended the test early. The order matters: Shutdown makes Serve
  // return, the join waits for that, and then the server may go.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
    // The shutdown test joins the thread itself; joining a second time would throw, hence the
    // check.
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }
  HttpClient Client() { return HttpClient("127.0.0.1", server_->port()); }

  // Declared before server_, so it is built first and destroyed last.
  Engine engine_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  // Written by the serving thread without a lock, so it may be read only after serve_ has been
  // joined.
  Status serve_status_;
};

// A raw socket client, for what the keep-alive client hides.
struct RawClient {
  // Must stay above the socket: members are built in the order declared, and the socket is built
  // from this context.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket{ioc};
  // This form of connect throws on failure, so a refused connection fails the test at once.
  explicit RawClient(int port) { socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}); }
  void Send(const std::string& s) { boost::asio::write(socket, boost::asio::buffer(s)); }
  // Reads until `needle` shows up or the peer closes; returns what was read.
  std::string ReadUntil(const std::string& needle) {
    // The needle is looked for in all that was read so far, since it may be split over two reads.
    // Bytes that came with it in the same read are returned too and are not kept for the next
    // call.
    std::string data;
    char buf[4096];
    boost::system::error_code ec;
    while (data.find(needle) == std::string::npos) {
      size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      // A close and a reset both end the loop with what has come so far, so the caller's check
      // fails on missing text.
      if (ec) break;
      data.append(buf, n);
    }
    return data;
  }
};

TEST_F(ServerTest, StreamsChunksAsTheyAreWritten) {
  std::promise<void> release;
  // A shared future can be copied, and so can the handler that captures it; a plain future would
  // make the handler move-only.
  auto released = release.get_future().share();
  engine_.GET("/stream", [released](RequestContext& rc) {
    ASSERT_TRUE(rc.BeginStream(200, "application/x-ndjson"));
    ASSERT_TRUE(rc.WriteChunk("{\"n\":1}\n"));
    // Holds the handler open between the two chunks. Without it both could arrive together and
    // prove nothing about streaming.
    released.wait();
    ASSERT_TRUE(rc.WriteChunk("{\"n\":2}\n"));
  });
  StartServer();
  RawClient raw(server_->port());
  raw.Send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The handler is still waiting here. A server that kept the reply back until the handler ended
  // would leave this read blocked, as release is set further down.
  std::string first = raw.ReadUntil("{\"n\":1}\n");
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(first.find("{\"n\":1}"), std::string::npos) << "the first line arrives before the handler ends";
  release.set_value();
  // A chunk of length zero followed by an empty line ends a chunked body.
  std::string rest = raw.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("{\"n\":2}"), std::string::npos);
  // The connection stays usable after a streamed reply.
  raw.Send("GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(raw.ReadUntil("404 page not found").find("404 page not found"), std::string::npos);
}

TEST_F(ServerTest, InlineWhenRunsOnTheIOThreadOnlyWhenTheCheckSaysSo) {
  auto thread_text = [] { return fmt::format("{}", std::hash<std::thread::id>{}(std::this_thread::get_id())); };
  // The check runs first and its answer picks the thread: true runs the handler where the check
  // ran, false elsewhere. What the check puts into values() is still there for the handler, which
  // is how the two threads are compared.
  engine_.HandleInlineWhen(
      "GET", "/maybe/:id",
      [&](RequestContext& rc) {
        rc.values()["check-thread"] = thread_text();
        rc.values()["id-seen"] = rc.Param("id");  // the path parameters are set already
        return rc.Query("warm") == "1";
      },
      [&](RequestContext& rc) {
        bool same = rc.values()["check-thread"] == thread_text();
        rc.String(200, fmt::format("{} {}", same ? "inline" : "offloaded", rc.values()["id-seen"]));
      });
  StartServer();
  HttpClient client = Client();
  // Warm and cold requests alternate over several rounds, so that one lucky choice of thread does
  // not pass the test.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client.Get("/maybe/a?warm=1").body, "inline a");
    EXPECT_EQ(client.Get("/maybe/b?warm=0").body, "offloaded b");
    // Without the parameter Query does not give "1", so this goes the same way as warm=0.
    EXPECT_EQ(client.Get("/maybe/c").body, "offloaded c");
  }
}

TEST_F(ServerTest, ClientThatGoesAwayCancelsTheRequestContext) {
  std::promise<bool> cancelled;
  engine_.GET("/wait", [&cancelled](RequestContext& rc) {
    // WaitFor gives true when the context ended and false when the time ran out. Its 10 s are
    // longer than the 5 s the test waits, so a cancellation that does not come fails the test
    // below.
    cancelled.set_value(rc.ctx().WaitFor(std::chrono::seconds(10)));
  });
  StartServer();
  {
    RawClient raw(server_->port());
    raw.Send("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // Gives the request time to reach the handler before the socket is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // closed
  // Taking the future after the value may have been set is fine: the promise keeps it.
  auto fut = cancelled.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInFlightAndClosesIdleOnes) {
  std::promise<void> entered;
  std::atomic<bool> finish{false};
  engine_.GET("/slow", [&](RequestContext& rc) {
    entered.set_value();
    while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rc.String(200, "done");
  });
  engine_.GET("/fast", [](RequestContext& rc) { rc.String(200, "fast"); });
  StartServer();

  RawClient idle(server_->port());
  idle.Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Reading the reply to its end leaves this connection open with no request on it, which makes it
  // the idle one.
  idle.ReadUntil("fast");

  auto slow = std::async(std::launch::async, [port = server_->port()] {
    RawClient c(port);
    c.Send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return c.ReadUntil("done");
  });
  // Shutdown must not start before /slow is in its handler, or there would be no request in flight
  // to wait for.
  entered.get_future().wait();
  // Shutdown blocks until /slow has ended, and this thread is the one that ends it, so the call
  // needs its own thread.
  auto shutdown = std::async(std::launch::async, [this] {
    return server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)));
  });
  // The idle keep-alive connection is closed by the shutdown.
  std::string after = idle.ReadUntil("never");
  // The text "never" is not expected, so the read ends when the server closes; an empty result
  // means it closed without sending anything more.
  EXPECT_EQ(after, "");
  // The idle connection has just been seen closing, so the shutdown is known to be under way and
  // the time-out here means it is waiting.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "must wait for /slow";
  finish = true;
  EXPECT_TRUE(shutdown.get());
  std::string reply = slow.get();
  EXPECT_NE(reply.find("done"), std::string::npos);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  // Joining first makes the status safe to read from this thread; TearDown then finds nothing left
  // to join.
  serve_.join();
  // Serve reports a shutdown as an error of its own kind, not as success.
  EXPECT_EQ(serve_status_.error().kind(), ErrorKind::kClosed);
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadlineOnAnOpenStream) {
  std::promise<void> entered;
  // Does not end by itself: it writes a line about every 20 ms until WriteChunk says that the
  // stream is gone.
  engine_.GET("/forever", [&](RequestContext& rc) {
    ASSERT_TRUE(rc.BeginStream(200, "application/x-ndjson"));
    entered.set_value();
    while (rc.WriteChunk("x\n")) rc.ctx().WaitFor(std::chrono::milliseconds(20));
  });
  StartServer();
  RawClient raw(server_->port());
  raw.Send("GET /forever HTTP/1.1\r\nHost: localhost\r\n\r\n");
  entered.get_future().wait();
  // The handler is still writing after 200 ms, so the deadline passes and Shutdown gives up with
  // the context's error.
  auto st = server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

TEST_F(ServerTest, CrashInAHandlerAnswers500AndServingGoesOn) {
  engine_.Use(Recovery());
  engine_.GET("/boom", [](RequestContext&) { throw std::runtime_error("kaboom"); });
  engine_.GET("/pipe", [](RequestContext&) { throw std::runtime_error("write: Broken pipe"); });
  engine_.GET("/ok", [](RequestContext& rc) { rc.String(200, "ok"); });
  StartServer();
  auto client = Client();
  auto boom = client.Get("/boom");
  EXPECT_EQ(boom.status, 500);
  // The text of the exception does not reach the client; the reply is a bare status.
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(client.Get("/ok").body, "ok");
}

TEST_F(ServerTest, UpgradeHandsOverTheConnection) {
  // A promise takes one value and a second set_value would throw, so this test makes a single
  // request.
  std::promise<std::string> logged;
  engine_.Use(AccessLog([&logged](std::string_view line) { logged.set_value(std::string(line)); }));
  engine_.GET("/upgrade", [](RequestContext& rc) {
    rc.Upgrade([](UpgradedConnection&& up) {
      // The write finishes after this callback has returned. The completion handler holds both
      // pointers, which keeps the socket and the text alive until then; afterwards the last
      // reference goes and the socket closes.
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(std::move(up.socket));
      // The callback writes the 101 reply itself. The target in the text shows that the request is
      // handed over along with the socket.
      auto text = std::make_shared<std::string>("HTTP/1.1 101 Switching Protocols\r\n\r\nhello " + std::string(up.request.target()));
      boost::asio::async_write(*sock, boost::asio::buffer(*text), [sock, text](auto, auto) {});
    });
  });
  StartServer();
  RawClient raw(server_->port());
  raw.Send("GET /upgrade HTTP/1.1\r\nHost: localhost\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_NE(raw.ReadUntil("hello /upgrade").find("hello /upgrade"), std::string::npos);
  auto line = logged.get_future();
  ASSERT_EQ(line.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(line.get().find("| 101 |"), std::string::npos) << "the access log shows the switch of protocols";
}

// Only the header is timed: a streamed reply that pauses, and a body that
// pauses, both longer than the header time-out, arrive whole; a header that
// does not come in time closes the connection without an answer.
TEST_F(ServerTest, HeaderTimeOutTimesOnlyTheHeader) {
  engine_.GET("/stream", [](RequestContext& rc) {
    ASSERT_TRUE(rc.BeginStream(200, "application/x-ndjson"));
    ASSERT_TRUE(rc.WriteChunk("{\"n\":1}\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(rc.WriteChunk("{\"n\":2}\n"));
  });
  engine_.POST("/echo-size", [](RequestContext& rc) { rc.String(200, std::to_string(rc.body().size())); });
  // Started by hand because StartServer takes no options. The pauses of 400 ms are four times this
  // limit, which leaves room for a slow machine.
  server_ = std::make_unique<Server>(engine_, Server::Options{.header_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
  serve_ = std::thread([this] { serve_status_ = server_->Serve(); });

  RawClient stream(server_->port());
  stream.Send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(stream.ReadUntil("0\r\n\r\n").find("{\"n\":2}"), std::string::npos);

  RawClient upload(server_->port());
  // The header is complete and announces six bytes, but three are sent; the rest follows after the
  // pause.
  upload.Send("POST /echo-size HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\nabc");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  upload.Send("def");
  EXPECT_NE(upload.ReadUntil("\r\n\r\n6").find("\r\n\r\n6"), std::string::npos);

  RawClient slow(server_->port());
  // The empty line that ends a header is missing, so the server goes on waiting for it until the
  // limit is reached.
  slow.Send("GET /stream HTTP/1.1\r\n");
  EXPECT_EQ(slow.ReadUntil("never"), "") << "closed without an answer";
}

TEST_F(ServerTest, LargeBodiesWithExpectContinueArrive) {
  engine_.POST("/echo-size", [](RequestContext& rc) { rc.String(200, std::to_string(rc.body().size())); });
  StartServer();
  RawClient raw(server_->port());
  std::string body(100000, 'a');
  // The body is held back until the server asks for it with 100 Continue. A server that waited for
  // the body first would leave both sides waiting.
  raw.Send("POST /echo-size HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_NE(raw.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
  raw.Send(body);
  EXPECT_NE(raw.ReadUntil("100000").find("100000"), std::string::npos);
}

// Goes through the engine directly with a made-up request, so no socket or thread is involved.
TEST(AccessLog, LineHasTheColumnsAndMasksTheSecret) {
  Engine engine;
  std::string line;
  engine.Use(AccessLog([&](std::string_view l) { line = l; }));
  engine.GET("/x", [](RequestContext& rc) { rc.AttachError("went wrong"); rc.String(201, ""); });
  // The forwarded header names two addresses and the peer is a third; the log line shows the first
  // of the forwarded ones.
  RequestContext rc("GET", "/x?a=1&session_secret=topsecret&b=2", {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}}, "",
                    "127.0.0.1:5555", Context::Background());
  engine.Serve(rc);
  // The duration is matched loosely as it varies. The secret's value is replaced while its name
  // and the parameters around it stay, and the attached error follows on a line of its own.
  std::regex shape(R"(^\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 201 \| +\S+ \| +10\.1\.2\.3 \| GET +"/x\?a=1&session_secret=\[REDACTED\]&b=2"\n)"
                   R"(Error #1: went wrong\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_EQ(line.find("topsecret"), std::string::npos);
}

// The standard-output writer never makes a request wait: with the reader of
// standard output stalled, lines past its buffer are dropped, and once the
// reader is back count lines tell how many. The writer may hold a whole
// batch (up to its 4 MiB buffer) besides the buffer and the pipe when the
// reader stalls, so more than twice the buffer is appended; how the lines
// split into batches and drop runs depends on when the writer thread runs,
// so the whole output is read and every line accounted for.
TEST(AccessLog, StalledStdoutDropsAndCountsLines) {
  std::signal(SIGPIPE, SIG_IGN);
  // Text still buffered for the real standard output must leave before the swap, or it would end
  // up in the pipe and be read as a log line.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(::dup2(pipe_fds[1], STDOUT_FILENO), 0);

  constexpr int kLines = 100000;  // 10 MB: past the pipe, a held batch and the 4 MiB buffer
  // At 100 bytes a line this makes 10,000,000 bytes, more than the 8,388,608 of a held batch and a
  // full buffer together, so some lines have to be dropped.
  const std::string line = std::string(99, 'l') + "\n";
  auto write = StdoutWriter();
  // Appending runs on another thread so that a writer that blocks shows as a time-out and not as a
  // test that hangs.
  auto appended = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) write(line);
  });
  // Nothing reads yet: appending that waited for the reader would never end.
  bool returned = appended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

  // The reader is back and reads to the end; the writer is flushed, then
  // standard output is given back, which ends the pipe.
  std::string out;
  // Has to run before the flush below, which could not finish while the pipe is full and nobody
  // reads.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
      // The end is reported once every write end is closed: standard output, which dup2 puts back,
      // and pipe_fds[1].
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  });
  // Must come before standard output is restored; lines written after that would miss the pipe and
  // the count.
  FlushStdout(std::chrono::seconds(60));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);

  // Checked this late on purpose: a failed ASSERT leaves the test, and standard output has to be
  // back in place by then.
  ASSERT_TRUE(returned) << "appending waited for the reader";
  const std::string prefix = "[access log] ";
  const std::string kCount = " lines dropped while standard output was not read";
  long written = 0, dropped = 0, counts = 0;
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << "an unfinished last line";
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (l == std::string_view(line).substr(0, line.size() - 1)) {
      ++written;
      continue;
    }
    ASSERT_TRUE(l.starts_with(prefix) && l.ends_with(kCount)) << l;
    // stol reads the digits after the prefix and stops at the space that follows them.
    dropped += std::stol(std::string(l.substr(prefix.size())));
    ++counts;
  }
  EXPECT_GT(counts, 0);
  EXPECT_GT(dropped, 0);
  // A line is either written or counted as dropped, so none vanishes silently.
  EXPECT_EQ(dropped + written, kLines);
}

TEST(AccessLog, GoDurations) {
  using namespace std::chrono;
  EXPECT_EQ(FormatGoDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatGoDuration(nanoseconds(999)), "999ns");
  // 12500 ns is 12.5 µs: the unit is the largest that fits, and zeros at the end of the fraction
  // are left out.
  EXPECT_EQ(FormatGoDuration(nanoseconds(12500)), "12.5µs");
  EXPECT_EQ(FormatGoDuration(microseconds(1234)), "1.234ms");
  EXPECT_EQ(FormatGoDuration(milliseconds(62500)), "1m2.5s");
  // From a minute up the smaller units are written even when they are zero.
  EXPECT_EQ(FormatGoDuration(hours(2)), "2h0m0s");
}

}  // namespace
}  // namespace halcyra::http
