// Hostile requests and channel messages against the real binary: oversized
// headers and request lines, malformed bodies, deep and invalid JSON, bad
// channel frames and slow senders. Each gets its answer (a status, or the
// connection closed) and afterwards the process still runs and answers
// /api/v1/health.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_fixture.h"
#include "support/channel_client.h"
#include "support/raw_connection.h"

namespace halcyra::testing {
namespace {

using namespace std::chrono_literals;

// Stops after the Host line, without the blank line that ends a header block. Cases can append
// further headers, and each user has to add the closing CRLF itself.
constexpr std::string_view kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";

std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The total size decides which limit a case meets. 10 000 headers with 120-byte values make
// 1,368,890 bytes, with 8-byte values 248,890 bytes, although each single header is small in both.
std::string ManyHeaders(size_t count, size_t value_size) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "X-Header-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

// A complete request on a connection that may stay open. The length is taken from the body's byte
// count, so bodies with invalid UTF-8 are announced correctly.
std::string JsonPost(std::string_view path, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     path, body.size(), body);
}

// Differs from `JsonPost` in the content type, which marks the body as YAML for routes that accept
// it.
std::string YamlPost(std::string_view path, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/yaml\r\nContent-Length: {}\r\n\r\n{}",
                     path, body.size(), body);
}

// `depth` block mappings, each a level deeper than the last.
std::string NestedBlockYaml(size_t depth) {
  std::string out = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: deep\ndata:\n";
  // Each key is indented one space more than the one before. For a depth of 2 the lines under
  // `data:` are `a:` after one space, `a:` after two and the scalar `b` after three. The text
  // grows with the square of the depth, because every line carries its whole indentation.
  for (size_t i = 1; i <= depth; ++i) out += std::string(i, ' ') + "a:\n";
  return out + std::string(depth + 1, ' ') + "b\n";
}

// The extra headers must be whole lines, each with its own CRLF, because the CRLF after them ends
// the header block.
std::string Upgrade(std::string_view extra_headers) {
  return fmt::format(
      "GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n{}\r\n",
      extra_headers);
}

// Puts all names into one header field, so the size of a single field is tested and not the number
// of headers. 10 000 names give a line of 118,888 bytes before its CRLF, beyond 64 KiB, and 5 000
// give 58,888, which still fits.
std::string Subprotocols(size_t count) {
  std::string out = "Sec-WebSocket-Protocol: ";
  for (size_t i = 0; i < count; ++i) out += (i ? ", proto-" : "proto-") + std::to_string(i);
  return out + "\r\n";
}

// The process runs and its health route answers on a fresh connection.
void ExpectAlive(Backend& backend) {
  // A wait of zero only asks whether the process has ended. A value here means it exited, and its
  // stderr is printed with the failure.
  EXPECT_FALSE(backend.process().Wait(0ms).has_value()) << backend.process().Stderr();
  auto health = backend.Client().Get("/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
}

// All cases share one backend, so harm done by one request would also show in the health check
// right after it or in a later case.
TEST(HostileRequests, EachIsAnsweredAndTheProcessStaysUp) {
  Backend backend;
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();

  struct Case {
    std::string name;
    std::string bytes;
    int status;       // the answer's status
    // Also chooses how the reply is read: up to the end of the connection, or only to the end of
    // the header block.
    bool closes;      // the connection is closed after it
  };
  // Most cases come in pairs around a limit. The chunk size 4000001 is hexadecimal for 67,108,865,
  // one byte more than 64 MiB, and equals `64 << 20 | 1`, where the shift binds first. The
  // Content-Length case announces 64 GiB but sends two bytes, so the answer must come from the
  // header alone. The last case gives its length of 11 explicitly, because a plain literal would
  // end at its first zero byte.
  const std::vector<Case> cases = {
      {"header value of 64 KiB", std::string(kHealth) + "X-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n", 431, true},
      {"header value just under the field limit", std::string(kHealth) + "X-Big: " + std::string(60000, 'a') +
                                                     "\r\nConnection: close\r\n\r\n",
       200, true},
      {"header name of 64 KiB", std::string(kHealth) + std::string(64 << 10, 'X') + ": v\r\n\r\n", 431, true},
      {"header value of 1 MiB", std::string(kHealth) + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431, true},
      {"10 000 headers past the block limit", std::string(kHealth) + ManyHeaders(10000, 120) + "\r\n", 431, true},
      {"10 000 small headers within it", std::string(kHealth) + ManyHeaders(10000, 8) + "Connection: close\r\n\r\n",
       200, true},
      {"request line of 1 MiB", "GET /api/v1/health?" + std::string(1 << 20, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       431, true},
      {"channel handshake with 10 000 subprotocols", Upgrade(Subprotocols(10000)), 431, true},
      {"channel handshake with subprotocols just under the field limit", Upgrade(Subprotocols(5000)), 101, false},
      {"bad chunk size",
       "POST /api/v1/cluster-groups HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400, true},
      {"chunk size past 64 bits",
       "POST /api/v1/cluster-groups HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffffffff\r\n",
       400, true},
      {"Content-Length past the body limit",
       "POST /api/v1/cluster-groups HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 68719476736\r\n\r\n{}", 413, true},
      {"chunked body past the body limit",
       "POST /api/v1/cluster-groups HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4000001\r\n" + std::string(64 << 20 | 1, 'a') + "\r\n0\r\n\r\n",
       413, true},
      {"invalid UTF-8 in a JSON body", JsonPost("/api/v1/cluster-groups", "{\"name\":\"\xff\xfe\xc3\x28\"}"), 400,
       false},
      {"100 000 nested brackets in a JSON body",
       JsonPost("/api/v1/cluster-groups", Repeat("[", 100000) + Repeat("]", 100000)), 400, false},
      {"100 000 nested objects in a JSON body",
       JsonPost("/api/v1/cluster-groups", Repeat("{\"a\":", 100000) + "1" + Repeat("}", 100000)), 400, false},
      {"nesting just within the parser's depth",
       JsonPost("/api/v1/cluster-groups", "{\"name\":" + Repeat("[", 9990) + Repeat("]", 9990) + "}"), 400, false},
      // The YAML routes decode before they reach any cluster.
      {"100 000 nested flow sequences in a YAML create body",
       YamlPost("/api/v1/cluster/resources?cluster=nowhere", Repeat("[", 100000) + Repeat("]", 100000)), 400, false},
      {"100 000 nested flow mappings in a YAML create body",
       YamlPost("/api/v1/cluster/resources?cluster=nowhere", Repeat("{a: ", 100000) + "1" + Repeat("}", 100000)), 400,
       false},
      {"3 000 nested block mappings in a YAML create body",
       YamlPost("/api/v1/cluster/resources?cluster=nowhere", NestedBlockYaml(3000)), 400, false},
      {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since many of them end with the server closing theirs.
    RawConnection conn(backend.port());
    ASSERT_TRUE(conn.connected());
    conn.Send(c.bytes);  // the server may answer (and stop reading) before the last byte
    // Waiting for a close on a connection that stays open would use up the full 10 s, so those
    // cases stop at the blank line after the headers.
    std::string reply = c.closes ? conn.ReadUntilClose(10s) : conn.ReadUntil("\r\n\r\n", 10s);
    EXPECT_EQ(RawConnection::StatusOf(reply), c.status) << reply.substr(0, 200);
    // Reading also ends at its time limit, so the close itself is checked separately.
    if (c.closes) { EXPECT_TRUE(conn.closed()); }
    ExpectAlive(backend);
  }
}

// Each message goes over its own channel connection. A bad message may cost that connection at
// most; the process, and in most cases the connection too, must go on.
TEST(HostileRequests, ChannelMessagesEndAtMostTheirConnection) {
  Backend backend;
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();

  struct Case {
    std::string name;
    std::string message;
    bool binary;
    // `kErrorReply` expects an error message first. `kNoReply` expects nothing in particular and
    // tolerates a reply. `kCloses` expects the connection to end.
    enum { kErrorReply, kNoReply, kCloses } answer;
  };
  // The same bad bytes are treated differently by frame type: WebSocket requires text frames to be
  // valid UTF-8 and closes the connection otherwise, while binary frames carry any bytes. Numbers
  // such as 1e300 are valid JSON but fit no integer, so they reach the handlers and test their
  // range checks.
  const std::vector<Case> cases = {
      {"100 000 nested brackets", Repeat("[", 100000) + Repeat("]", 100000), false, Case::kErrorReply},
      {"100 000 nested objects as payload",
       R"({"type":"subscribe","payload":)" + Repeat(R"({"a":)", 100000) + "1" + Repeat("}", 100000) + "}", false,
       Case::kErrorReply},
      // Parsed, then refused or ignored by its handler.
      {"nesting within the parser's depth as payload",
       R"({"type":"subscribe","payload":)" + Repeat("[", 9990) + Repeat("]", 9990) + "}", false, Case::kNoReply},
      {"not JSON", "{\"type\":", false, Case::kErrorReply},
      {"invalid UTF-8 in a text frame", "{\"type\":\"subscribe\",\"payload\":\"\xff\xfe\xc3\x28\"}", false,
       Case::kCloses},
      {"invalid UTF-8 in a binary frame", "{\"type\":\"\xff\xfe\"}", true, Case::kNoReply},
      // Payloads of the stream handlers with every field of the wrong kind
      // or out of range: an error reply or none, never more.
      {"logs with fields of the wrong types",
       R"({"type":"logs","payload":{"action":"start","key":7,"cluster":[],"namespace":{},"pod":true,)"
       R"("tailLines":"x","follow":"yes"}})",
       false, Case::kNoReply},
      {"logs with a tail past 64 bits", R"({"type":"logs","payload":{"action":"start","key":"k","cluster":"nowhere",)"
                                        R"("namespace":"default","pod":"p","tailLines":1e300}})",
       false, Case::kNoReply},
      {"logs with an unknown action and no payload", R"({"type":"logs"})", false, Case::kNoReply},
      {"terminal without a payload", R"({"type":"terminal"})", false, Case::kNoReply},
      {"terminal input to a session that never was",
       R"({"type":"terminal","payload":{"action":"input","sessionId":"../../x","data":"exit\n"}})", false,
       Case::kNoReply},
      {"terminal resize out of every range",
       R"({"type":"terminal","payload":{"action":"resize","sessionId":"x","rows":-1e300,"cols":1e300}})", false,
       Case::kNoReply},
      {"terminal create with sizes that fit no window",
       R"({"type":"terminal","payload":{"action":"create","rows":1e300,"cols":-70000,"shell":{"a":1}}})", false,
       Case::kNoReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(backend.port());
    ASSERT_EQ(client.Connect(), 101);
    ASSERT_TRUE(client.Write(c.message, c.binary));
    if (c.answer == Case::kCloses) {
      auto reply = client.ReadNonHeartbeat(10s);
      // A failed read is the expected outcome. The message after `<<` is evaluated only when the
      // check fails, that is when there is a reply to print.
      EXPECT_FALSE(reply) << *reply;
    } else {
      // The error reply is taken off the connection here. Left unread, it could be mistaken below
      // for the answer to the next message.
      if (c.answer == Case::kErrorReply) {
        auto reply = client.ReadNonHeartbeat(10s);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_NE(reply->find(R"("type":"error")"), std::string::npos) << *reply;
      }
      // The connection goes on: the next message still gets its answer.
      ASSERT_TRUE(client.Write("{"));
      // Cases marked `kNoReply` may still have sent an error of their own, which would arrive
      // first. Up to four messages are read until the one for the unfinished `{` turns up,
      // recognised by INVALID_FORMAT.
      bool answered = false;
      for (int i = 0; i < 4 && !answered; ++i) {
        auto next = client.ReadNonHeartbeat(10s);
        ASSERT_TRUE(next) << next.error().message();
        answered = next->find("INVALID_FORMAT") != std::string::npos;
      }
      EXPECT_TRUE(answered);
    }
    ExpectAlive(backend);
  }
}

// How long the server took to close `conn` while it trickles one byte of a
// header every 20 ms (at most `limit`); nullopt when it never closed.
std::optional<std::chrono::milliseconds> TrickleUntilClosed(RawConnection& conn, std::string_view prefix,
                                                            std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  // A prefix that cannot be sent means the connection was already gone, reported as 0 ms.
  if (!conn.Send(prefix)) return 0ms;
  while (std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(20ms);
    // A failed send ends the loop, but it is not the only sign: after the other side closes, TCP
    // may still accept a write or two. The 1 ms read that follows notices the close earlier.
    if (!conn.Send("x")) break;
    conn.ReadUntilClose(1ms);
    if (conn.closed()) break;
  }
  // After a failed send the close may not have been read yet, so one more short read gives it the
  // chance to show.
  if (!conn.closed()) conn.ReadUntilClose(100ms);
  // Both conditions are needed. A loop left early by a failed send counts as closed even if the
  // read above did not see the end.
  if (!conn.closed() && std::chrono::steady_clock::now() - start >= limit) return std::nullopt;
  // Includes the sleeps and the short reads, so the result can be somewhat longer than the server
  // really took, but not shorter.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The header time-out (HALCYRA_HEADER_TIMEOUT_MS, 300 ms here) cuts a
// connection whose header trickles in or never starts, and an idle
// keep-alive connection; a channel connection, an upload in progress and a
// request whose handler runs for longer are never cut.
TEST(HostileRequests, SlowHeadersEndAtTheHeaderTimeoutOthersDoNot) {
  // Must match the text `300` given to the backend in the next line; the checks below are computed
  // from this constant.
  constexpr auto kTimeout = 300ms;
  Backend backend(Backend::Options{.env = {{"HALCYRA_HEADER_TIMEOUT_MS", "300"}}});
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();

  // Opened before the other connections and left idle until the last block, so it has to outlast
  // the time-out several times over. The pause in the upload block alone takes 1.2 s.
  TestClient channel(backend.port());
  ASSERT_EQ(channel.Connect(), 101);

  {
    SCOPED_TRACE("a header sent one byte at a time");
    RawConnection slow(backend.port());
    // The prefix ends inside a header value, so each further byte only lengthens it and the header
    // never completes. Bytes arrive every 20 ms, so a limit that restarted with each byte would
    // never reach 300 ms; the close proves that it covers the header as a whole.
    auto closed_after = TrickleUntilClosed(slow, "GET /api/v1/health HTTP/1.1\r\nX-Slow: ", 10s);
    ASSERT_TRUE(closed_after.has_value()) << "still open after 10 s";
    // The lower bound of 250 ms shows that the connection was not simply refused at once. The 50
    // ms leave room for timer differences.
    EXPECT_GE(*closed_after, kTimeout - 50ms);
    EXPECT_EQ(RawConnection::StatusOf(slow.ReadUntilClose(0ms)), 0);  // closed without an answer
  }
  {
    SCOPED_TRACE("a connection that never sends");
    RawConnection silent(backend.port());
    // Returns as soon as the server closes; the 10 s are only the limit for a server that does
    // not.
    silent.ReadUntilClose(10s);
    EXPECT_TRUE(silent.closed());
  }
  {
    SCOPED_TRACE("an idle keep-alive connection after its first request");
    RawConnection keep(backend.port());
    // The added CRLF completes the request. Without `Connection: close` the server keeps the
    // connection open for a next request, which never comes.
    ASSERT_TRUE(keep.Send(std::string(kHealth) + "\r\n"));
    // Reads through the body, so the first reply is fully consumed and the wait below is for the
    // close alone.
    std::string reply = keep.ReadUntil(R"({"status":"ok"})", 5s);
    EXPECT_EQ(RawConnection::StatusOf(reply), 200);
    keep.ReadUntilClose(10s);
    EXPECT_TRUE(keep.closed());
  }
  {
    SCOPED_TRACE("an upload that pauses longer than the time-out");
    RawConnection upload(backend.port());
    const std::string body = R"({"name":"slow-upload"})";
    // The header is complete and announces all 22 bytes of the body, but only the first 5 are
    // sent. From here on the server waits for a body, which the header time-out must not cut.
    ASSERT_TRUE(upload.Send(fmt::format("POST /api/v1/cluster-groups HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        body.size(), body.substr(0, 5))));
    // Four times the time-out, 1.2 s, so a limit wrongly applied to the body would have struck
    // well before the rest is sent.
    std::this_thread::sleep_for(4 * kTimeout);
    ASSERT_TRUE(upload.Send(body.substr(5)));
    std::string reply = upload.ReadUntil("\r\n\r\n", 5s);
    // 201 shows that both parts were joined into one valid body and the group was created.
    EXPECT_EQ(RawConnection::StatusOf(reply), 201) << reply;
  }
  {
    SCOPED_TRACE("the channel connection, idle all along");
    // An unfinished JSON text is enough: any answer to it proves that the connection still works
    // in both directions.
    ASSERT_TRUE(channel.Write("{"));
    auto reply = channel.ReadNonHeartbeat(5s);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_NE(reply->find("INVALID_FORMAT"), std::string::npos);
  }
  ExpectAlive(backend);
}

// A request whose handler keeps the connection silent for longer than the
// header time-out gets its whole answer. The only such route of the binary
// today is the CPU profile (seconds=N), which the shipped build alone has.
TEST(HostileRequests, LongRunningRequestOutlivesTheHeaderTimeout) {
  // Skipped and not failed when the binary has not been built, so the other tests can run without
  // it.
  if (!std::filesystem::exists(HALCYRA_SHIPPED_BINARY)) {
    GTEST_SKIP() << "no shipped binary at " << HALCYRA_SHIPPED_BINARY << " (run `make build`)";
  }
  Backend backend(Backend::Options{.env = {{"HALCYRA_HEADER_TIMEOUT_MS", "200"}}, .binary = HALCYRA_SHIPPED_BINARY});
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  RawConnection conn(backend.port());
  // The profile runs for 2 s, ten times the 200 ms header time-out set above, and the connection
  // is silent meanwhile.
  ASSERT_TRUE(conn.Send("GET /debug/pprof/profile?seconds=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string reply = conn.ReadUntil("\r\n\r\n", 20s);
  EXPECT_EQ(RawConnection::StatusOf(reply), 200) << reply;
  // The content type shows that the reply is the profile itself and not some other page answered
  // with 200.
  EXPECT_NE(reply.find("application/octet-stream"), std::string::npos) << reply;
}

}  // namespace
}  // namespace halcyra::testing
