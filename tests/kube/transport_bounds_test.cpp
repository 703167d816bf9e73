// The curl transport against servers that misbehave: bodies past their
// bound (declared, chunked, gzip-compressed), deadlines under a flood of
// bytes, broken framing read as Go's net/http texts, compression on and off,
// and pools closed when their last holder lets go.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"


#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/gzip.h"
#include "kube/transport/transport.h"
#include "support/gzip_bomb.h"
#include "support/mini_http_server.h"

namespace halcyra::kube {
namespace {

using halcyra::testing::GzipBomb;
using halcyra::testing::MakeGzipBomb;
using halcyra::testing::MiniHttpServer;
using halcyra::testing::MiniRequest;
using halcyra::testing::MiniResponse;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Drives the curl transport against in-process servers whose handlers write raw or chunked bytes,
// then checks the exact error text, the time taken or the sockets left open. GoogleTest builds a
// fresh fixture for each test, so the tests share no engine, pools or connections. Make ties a
// transport to that engine by raw pointer, so the engine has to outlive the transport. Tests then
// call Do for a whole body, or Open for a stream they read piece by piece. Counting sockets goes
// through /proc, which ties that part to Linux.
struct BoundsTest : ::testing::Test {
  std::unique_ptr<CurlEngine> engine = CurlEngine::New();

  // A failed construction is recorded with EXPECT_TRUE and yields null, because ASSERT_TRUE
  // returns void and does not compile in a function with a result.
  std::shared_ptr<ClusterTransport> Make(const std::string& host, bool disable_compression = false) {
    RestConfig config;
    config.host = host;
    config.disable_compression = disable_compression;
    TransportOptions opts;
    opts.engine = engine.get();
    auto t = ClusterTransport::New(config, std::move(opts));
    EXPECT_TRUE(t.has_value());
    return t ? *t : nullptr;
  }
};

// Sockets of this process connected to 127.0.0.1:`port` (the client ends).
size_t ConnectionsTo(int port) {
  // /proc/net/tcp lists sockets of other processes too, so the inodes behind this process's own
  // descriptors are gathered first to filter it.
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor that closes between the listing and this call gives an
    // empty path instead of an exception.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from offset 8,
    // which is "12345" without the bracket.
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  size_t n = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_addr, remote_addr, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_addr >> remote_addr >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The server runs in this process too, but its ends have the client's port as remote port, so
    // matching the remote address leaves them out.
    if (remote_addr == remote && inodes.contains(inode)) ++n;
  }
  return n;
}

// Sends `block` until the client goes away.
void Flood(MiniResponse& r, const std::string& block) {
  // A failed write is the one way out, so a handler that calls this stays busy until the
  // connection is gone.
  while (r.WriteRaw(block)) {
  }
}

TEST_F(BoundsTest, BodiesPastTheirBoundFailNamingTheUrlAndTheBound) {
  const std::string items(64 << 10, ' ');
  const GzipBomb bomb = MakeGzipBomb("{\"items\":[", std::string(1 << 20, ' '));
  MiniHttpServer server([&](const MiniRequest& req, MiniResponse& r) {
    if (req.path == "/declared") {
      // Declares 1 GiB, 1024 times the bound the client sets.
      r.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
      Flood(r, items);
    } else if (req.path == "/endless-length") {
      // Under the declared length, so only the count stops it.
      r.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n");
      // The declared 1048577 is 1048576 + 1, the smallest length that is past the bound.
      Flood(r, items);
    } else if (req.path == "/chunked") {
      r.Begin(200);
      while (r.Chunk(items)) {
      }
    } else if (req.path == "/one-huge-chunk") {
      // The chunk size is the largest signed 64-bit number, so the chunk never completes; the
      // bound has to apply while a chunk is still arriving.
      r.WriteRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n");
      Flood(r, items);
    } else if (req.path == "/gzip-bomb") {
      // With neither a length nor chunks, the body would end only when the connection closes. The
      // head goes out once, then the compressed block repeats.
      r.WriteRaw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + bomb.head);
      Flood(r, bomb.block);
    } else if (req.path == "/fits") {
      // Exactly 1048576 bytes, which must pass: the bound is inclusive.
      r.Reply(200, std::string(1 << 20, ' '));
    }
  });
  auto transport = Make(server.url());
  const std::string bound = "response body larger than the limit of 1 MiB (1048576 bytes)";
  for (const char* path : {"/declared", "/endless-length", "/chunked", "/one-huge-chunk", "/gzip-bomb"}) {
    SCOPED_TRACE(path);
    HttpRequest req{.url = path};
    req.max_body = 1 << 20;
    // The 20 seconds are a guard: a transport that missed the bound would fail with the deadline's
    // text and not match, rather than hang the test.
    auto resp = transport->Do(Context::WithTimeout(Context::Background(), 20s), std::move(req));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "Get \"" + server.url() + path + "\": " + bound);
  }
  HttpRequest fits{.url = "/fits"};
  fits.max_body = 1 << 20;
  auto resp = transport->Do(Context::WithTimeout(Context::Background(), 20s), std::move(fits));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), size_t{1} << 20);

  // Without a bound the same stream reads on (logs, exec, watches).
  auto stream = transport->Open(Context::Background(), HttpRequest{.url = "/chunked"});
  ASSERT_TRUE(stream);
  size_t read = 0;
  // Reads 4 MiB, four times the bound used above, to show that an unset max_body does not stop the
  // stream.
  while (read < (size_t{4} << 20)) {
    auto chunk = (*stream)->Read(Context::Background());
    ASSERT_TRUE(chunk) << chunk.error().message();
    read += chunk->size();
  }
}

TEST_F(BoundsTest, ADeadlineEndsTheReadAtOnceUnderAFloodOfBytes) {
  const std::string block(256 << 10, 'x');
  MiniHttpServer server([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    while (r.Chunk(block)) {
    }
  });
  auto transport = Make(server.url());
  const auto start = std::chrono::steady_clock::now();
  auto ctx = Context::WithTimeout(Context::Background(), 1s);
  auto stream = transport->Open(ctx, HttpRequest{.url = "/flood"});
  ASSERT_TRUE(stream) << stream.error().message();
  Result<std::string> chunk;
  // The handler does not end the body by itself, so the loop is left through an error from Read.
  do {
    chunk = (*stream)->Read(ctx);
  } while (chunk);
  // The text has no method or URL in front, because the failure comes from reading a stream that
  // was already open.
  EXPECT_EQ(chunk.error().message(), "context deadline exceeded");
  // Bytes kept arriving the whole time; the read still ended with the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(BoundsTest, BrokenFramingReadsAsGo) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    if (req.path == "/long-header") {
      r.WriteRaw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\nContent-Length: 2\r\n\r\n{}");
    } else if (req.path == "/many-headers") {
      std::string h = "HTTP/1.1 200 OK\r\n";
      // The lines are at most 62 bytes each but add up to about 1.2 MB, so it is their sum that
      // passes 307200 bytes, not a single long line as above.
      for (int i = 0; i < 20000; ++i) h += "X-H" + std::to_string(i) + ": " + std::string(50, 'b') + "\r\n";
      r.WriteRaw(h + "Content-Length: 2\r\n\r\n{}");
    } else if (req.path == "/garbage-chunk") {
      r.WriteRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n");
    } else if (req.path == "/chunk-too-large") {
      // Seventeen hex digits need more than 64 bits, so the size itself overflows before any data
      // counts.
      r.WriteRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n18000000000000000\r\nhello\r\n");
    }
    r.Close();
  });
  auto transport = Make(server.url());
  const std::string broken = "net/http: HTTP/1.x transport connection broken: ";
  // The header cases fail before there is a response and carry the method and URL; the chunk cases
  // fail in the body and read without them.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/long-header", "Get \"" + server.url() + "/long-header\": " + broken +
                           "net/http: server response headers exceeded 102400 bytes; aborted"},
      {"/many-headers", "Get \"" + server.url() + "/many-headers\": " + broken +
                            "net/http: server response headers exceeded 307200 bytes; aborted"},
      {"/garbage-chunk", broken + "invalid byte in chunk length"},
      {"/chunk-too-large", broken + "http chunk length too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = transport->Do(Context::WithTimeout(Context::Background(), 10s), HttpRequest{.url = c.path});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.want);
  }
}

TEST_F(BoundsTest, CompressionIsAskedForAndDecodedUnlessDisabled) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    if (req.Header("Accept-Encoding").find("gzip") != std::string::npos) {
      r.Reply(200, Gzip("{\"kind\":\"List\"}"), "application/json", {{"Content-Encoding", "gzip"}});
    } else {
      r.Reply(200, "{\"plain\":true}");
    }
  });
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disable_compression" : "default");
    auto resp = Make(server.url(), disabled)->Do(Context::Background(), HttpRequest{.url = "/"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, disabled ? "{\"plain\":true}" : "{\"kind\":\"List\"}");
    // Disabling compression must drop the request header as well, not just the decoding.
    EXPECT_EQ(server.requests().back().Header("Accept-Encoding"), disabled ? "" : "gzip");
  }
}

TEST_F(BoundsTest, APoolClosesWithItsLastHolderAfterItsTransfersFinish) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    // The pause between headers and body lets Open return while the transfer is still running, so
    // the transport can be dropped in the middle of it.
    if (req.path == "/slow") {
      r.Begin(200);
      r.Sleep(200ms);
      r.Chunk("{}");
      r.End();
      return;
    }
    r.Reply(200, "{}");
  });
  for (int round = 0; round < 10; ++round) {
    auto transport = Make(server.url());
    ASSERT_TRUE(transport->Do(Context::Background(), HttpRequest{.url = "/"}));  // a kept-alive connection
    auto stream = transport->Open(Context::Background(), HttpRequest{.url = "/slow"});
    ASSERT_TRUE(stream);
    // A lower bound, as sockets of earlier rounds may still be closing.
    EXPECT_GE(ConnectionsTo(server.port()), 1u);
    transport.reset();  // the transfer in flight keeps the pool
    auto rest = (*stream)->ReadAll(Context::Background());
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, "{}");
    // Drops the stream, the round's last holder, so nothing in the test keeps this pool any more.
    stream->reset();
  }
  // Every pool goes, and its connections with it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Pools and sockets may close a little after their last holder goes, so this polls for up to 5
  // seconds; the checks below then report what is left.
  while ((engine->pools_open() > 0 || ConnectionsTo(server.port()) > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(engine->pools_open(), 0u);
  EXPECT_EQ(ConnectionsTo(server.port()), 0u);
}

}  // namespace
}  // namespace halcyra::kube
