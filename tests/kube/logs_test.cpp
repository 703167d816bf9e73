// Pod log streams: the request's parameters, line framing, the 1 MiB cut,
// following a growing log, errors.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "kube/rest/logs.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mini_http_server.h"

namespace halcyra::kube {
namespace {

using halcyra::testing::MiniHttpServer;
using halcyra::testing::MiniRequest;
using halcyra::testing::MiniResponse;

// Members are destroyed in reverse order: client, then server, then engine. The client is given a
// bare pointer to the engine, so the engine must stay declared first.
struct LogsTest : ::testing::Test {
  std::unique_ptr<CurlEngine> engine = CurlEngine::New();
  std::unique_ptr<MiniHttpServer> server;
  std::shared_ptr<Client> client;

  // Starts the server before building the client, whose host is the server's URL. A second call in
  // one test replaces both, so requests() starts from zero again.
  void Serve(MiniHttpServer::Handler handler) {
    server = std::make_unique<MiniHttpServer>(std::move(handler));
    RestConfig config;
    config.host = server->url();
    ClientOptions opts;
    opts.engine = engine.get();
    client = *Client::New(config, opts);
  }

  // Every line until the end.
  static std::vector<LogLine> All(LogStream& s) {
    // ReadLine has three outcomes: an error, an empty optional at the end of the log, or a line.
    // An error fails the test and returns the lines read so far. The message after EXPECT_TRUE is
    // evaluated only on failure, so error() is not called on a good result.
    std::vector<LogLine> lines;
    for (;;) {
      auto line = s.ReadLine(Context::Background());
      EXPECT_TRUE(line) << line.error().message();
      if (!line || !*line) return lines;
      lines.push_back(std::move(**line));
    }
  }
};

TEST_F(LogsTest, SendsEveryOption) {
  Serve([](const MiniRequest&, MiniResponse& r) { r.Reply(200, "", "text/plain"); });
  PodLogOptions opts;
  opts.container = "app";
  opts.follow = true;
  opts.previous = true;
  opts.timestamps = true;
  opts.tail_lines = 100;
  opts.since_seconds = 60;
  // 1700000000 is 2023-11-14T22:13:20 UTC. The request carries whole seconds in UTC: the
  // nanoseconds are dropped, the offset of 3600 does not shift the time, and each ":" is escaped
  // as %3A.
  opts.since_time = Time::FromUnix(1700000000, 123456789, 3600);
  opts.limit_bytes = 4096;
  auto stream = OpenPodLogs(Context::Background(), *client, "default", "web-0", opts);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(server->requests()[0].target,
            "/api/v1/namespaces/default/pods/web-0/log?container=app&follow=true&limitBytes=4096&previous=true&"
            "sinceSeconds=60&sinceTime=2023-11-14T22%3A13%3A20Z&tailLines=100&timestamps=true");
  // Options left unset add no parameters, so the target has no query at all, not even a "?".
  Serve([](const MiniRequest&, MiniResponse& r) { r.Reply(200, "", "text/plain"); });
  ASSERT_TRUE(OpenPodLogs(Context::Background(), *client, "default", "web-0", PodLogOptions{}));
  EXPECT_EQ(server->requests()[0].target, "/api/v1/namespaces/default/pods/web-0/log");
}

// Chunk borders fall inside "first line" and "third" and must not show in the result. A carriage
// return before the newline is removed, an empty line is kept, and text after the last newline
// still counts as a line when the response ends properly.
TEST_F(LogsTest, LinesAcrossChunks) {
  Serve([](const MiniRequest&, MiniResponse& r) {
    r.Begin(200, "text/plain");
    r.Chunk("first li");
    r.Chunk("ne\nsecond\r\n\nthi");
    r.Chunk("rd\nlast without newline");
    r.End();
  });
  auto stream = OpenPodLogs(Context::Background(), *client, "ns", "p", {});
  ASSERT_TRUE(stream);
  std::vector<std::string> texts;
  for (const auto& l : All(**stream)) {
    EXPECT_FALSE(l.truncated);
    texts.push_back(l.text);
  }
  EXPECT_THAT(texts, ::testing::ElementsAre("first line", "second", "", "third", "last without newline"));
}

TEST_F(LogsTest, ALineOverOneMebibyteIsCutAndTheRestSkipped) {
  std::string huge(LogStream::kMaxLineBytes + 300000, 'x');
  huge[LogStream::kMaxLineBytes] = 'Y';  // the first byte past the cut
  std::string exact(LogStream::kMaxLineBytes, 'e');
  Serve([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200, "text/plain");
    r.Chunk("before\n");
    // The line is 1048576 + 300000 bytes, so it arrives as 20 chunks, the last of 18576 bytes.
    // Cutting and skipping therefore have to work across many reads, and the newline comes only
    // with the chunk after them.
    for (size_t off = 0; off < huge.size(); off += 70000) r.Chunk(std::string_view(huge).substr(off, 70000));
    r.Chunk("\nafter\n" + exact + "\n");
    r.End();
  });
  auto stream = OpenPodLogs(Context::Background(), *client, "ns", "p", {});
  ASSERT_TRUE(stream);
  auto lines = All(**stream);
  // Four lines and no more: the skipped rest of the long line must not turn up as a line of its
  // own.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "before");
  EXPECT_TRUE(lines[1].truncated);
  EXPECT_EQ(lines[1].text.size(), LogStream::kMaxLineBytes);
  // A "Y" in the text would mean the cut kept a byte from beyond the limit.
  EXPECT_EQ(lines[1].text.find('Y'), std::string::npos);
  EXPECT_EQ(lines[2].text, "after");
  EXPECT_FALSE(lines[2].truncated);
  EXPECT_EQ(lines[3].text.size(), LogStream::kMaxLineBytes);  // exactly the limit is not cut
  EXPECT_FALSE(lines[3].truncated);
}

TEST_F(LogsTest, FollowsAGrowingLogUntilClosed) {
  std::atomic<int> written{0};
  Serve([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200, "text/plain");
    for (int i = 0; i < 3; ++i) {
      r.Chunk("2024-01-01T00:00:0" + std::to_string(i) + "Z line " + std::to_string(i) + "\n");
      ++written;
      r.Sleep(std::chrono::milliseconds(10));
    }
    // Holds the response open, so the log does not end by itself and the client has to close it.
    r.WaitClientGone(std::chrono::seconds(20));
  });
  PodLogOptions opts;
  opts.follow = true;
  opts.timestamps = true;
  auto stream = OpenPodLogs(Context::Background(), *client, "ns", "p", opts);
  ASSERT_TRUE(stream);
  for (int i = 0; i < 3; ++i) {
    auto line = (*stream)->ReadLine(Context::Background());
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->text, "2024-01-01T00:00:0" + std::to_string(i) + "Z line " + std::to_string(i));
  }
  // A read that runs out of time gives up only that call. The stream stays usable, as the next
  // ReadLine shows.
  auto waiting = (*stream)->ReadLine(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20)));
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().Is(ErrorKind::kDeadlineExceeded));
  // Close comes from another thread while ReadLine may already be waiting or may not have begun.
  // Either way the result must be a normal end, an empty optional, and not an error.
  std::thread closer([&] { (*stream)->Close(); });
  auto ended = (*stream)->ReadLine(Context::Background());
  closer.join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
}

// A status error is returned by OpenPodLogs itself, before there is a stream. A connection lost
// later shows up in ReadLine.
TEST_F(LogsTest, StatusErrorsAndBrokenStreams) {
  Serve([](const MiniRequest& req, MiniResponse& r) {
    if (req.path.find("/pods/gone/") != std::string::npos) {
      return (void)r.Reply(404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"gone\" not found","reason":"NotFound","code":404})");
    }
    if (req.Query("container") == "nope") {
      return (void)r.Reply(400, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"container nope is not valid for pod p","reason":"BadRequest","code":400})");
    }
    r.Begin(200, "text/plain");
    r.Chunk("one\ntw");
    // Drops the connection without ending the response. The half line "tw" is then not handed out
    // as a last line; the reader gets "unexpected EOF", so a broken log cannot pass for a complete
    // one.
    r.Close();
  });
  auto gone = OpenPodLogs(Context::Background(), *client, "ns", "gone", {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  auto bad = OpenPodLogs(Context::Background(), *client, "ns", "p", PodLogOptions{.container = "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "container nope is not valid for pod p");
  auto broken = OpenPodLogs(Context::Background(), *client, "ns", "p", {});
  ASSERT_TRUE(broken);
  auto one = (*broken)->ReadLine(Context::Background());
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->text, "one");
  auto cut = (*broken)->ReadLine(Context::Background());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace halcyra::kube
