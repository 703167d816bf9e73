// TerminalHandler: the "terminal" message type end to end with real shells
// on pseudo-terminals (sh and bash), over a connection whose socket is the
// test: window sizes, output chunks and their encodings, the session limit,
// every error reply, and how sessions end (exit, close, the connection's
// close, a send queue that is full).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/strings.h"
#include "terminal/pty_terminal.h"
#include "terminal/terminal_service.h"
#include "terminal/websocket/terminal_handler.h"
#include "terminal_fixtures.h"
#include "websocket/channel_fixtures.h"
#include "websocket/core/message.h"

namespace halcyra::terminal {
namespace {

using namespace std::chrono_literals;
using websocket::testing::FakeConnection;
using websocket::testing::Json;
using websocket::testing::WaitFor;
using Conn = std::shared_ptr<FakeConnection>;

// Sends JSON payloads to the handler and checks the replies that a fake connection collects. The
// fixture keeps a handler on top of a service with room for ten sessions; its terminals run real
// shells unless FakeSession swaps in ones the test plays. Requests go through Handle, and a reply
// to the request itself is there when Handle returns. Shell output and the end of a session arrive
// later from other threads, so tests poll for them. The reading helpers go through the sent
// messages from the start each time, which makes polling them repeatable.
struct Chunk {
  std::string session;
  std::string bytes;  // decoded
  std::string encoding;
};

class TerminalHandlerTest : public ::testing::Test {
 protected:
  // The old handler goes before the service it was built on is replaced, and the new one is built
  // on the new service. Handler and `service` therefore refer to the same session table.
  void UseFactory(std::shared_ptr<TerminalFactory> factory) {
    handler.reset();
    service = std::make_shared<TerminalService>(std::move(factory), 10);
    handler = std::make_unique<TerminalHandler>(service);
  }
  // Runs after the locals of the test body are gone but while the fixture still holds the service.
  void TearDown() override { handler.reset(); }

  // A session on a terminal the test plays, over a new connection.
  struct Played {
    Conn conn;
    std::string id;
    std::shared_ptr<testing::FakeTerminal> terminal;
  };
  // The factory is new, so the session created here owns its terminal number 0. No shell key is
  // sent, which leaves the payload as just the create action.
  Played FakeSession() {
    auto factory = std::make_shared<testing::FakeFactory>();
    UseFactory(factory);
    Played p{FakeConnection::Make(), "", nullptr};
    p.id = Create(p.conn, "");
    p.terminal = factory->Made(0);
    return p;
  }

  // The payload is spliced in as raw JSON text, which lets a test send `[1,2]` or a bare string
  // where an object is expected. The returned status is the handler's own; it is separate from any
  // error reply sent to the client.
  Status Handle(const Conn& conn, const std::string& payload) {
    auto msg = websocket::core::DecodeIncomingMessage(R"({"type":"terminal","payload":)" + payload + "}");
    EXPECT_TRUE(msg) << payload;
    return handler->HandleMessage(conn->Context(), conn, *msg);
  }

  // The payloads of the "terminal" replies sent so far.
  static std::vector<boost::json::object> Replies(const Conn& conn) {
    std::vector<boost::json::object> out;
    for (const auto& m : conn->SentOfType("terminal")) out.push_back(m.at("payload").as_object());
    return out;
  }
  static std::vector<std::string> Errors(const Conn& conn) {
    std::vector<std::string> out;
    for (const auto& p : Replies(conn)) {
      if (p.at("type") == "error") out.emplace_back(p.at("error").as_string());
    }
    return out;
  }
  // Gives the output chunks of one session in the order sent, with base64 already undone, so
  // callers compare raw bytes whichever encoding was chosen.
  static std::vector<Chunk> Chunks(const Conn& conn, const std::string& id) {
    std::vector<Chunk> out;
    for (const auto& p : Replies(conn)) {
      if (p.at("type") != "output" || p.at("sessionId").as_string() != id) continue;
      std::string data(p.at("data").as_string());
      std::string encoding(p.at("encoding").as_string());
      out.push_back({id, encoding == "base64" ? DecodeBase64(data).value() : data, encoding});
    }
    return out;
  }
  // Joining the decoded chunks makes a character or a search text that was split between two
  // messages whole again.
  static std::string Output(const Conn& conn, const std::string& id) {
    std::string out;
    for (const auto& c : Chunks(conn, id)) out += c.bytes;
    return out;
  }
  static bool WaitOutput(const Conn& conn, const std::string& id, const std::string& needle,
                         std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] { return Output(conn, id).find(needle) != std::string::npos; }, timeout);
  }
  // Matches by prefix because the rest of the text depends on how the shell ended. It looks at
  // every error since the connection was made, so an earlier match also counts.
  static bool WaitError(const Conn& conn, const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    return WaitFor(
        [&] {
          for (const auto& e : Errors(conn)) {
            if (e.starts_with(prefix)) return true;
          }
          return false;
        },
        timeout);
  }

  // Creates a session; its id, or empty when no "created" reply came.
  std::string Create(const Conn& conn, const std::string& extra = R"("shell":"/bin/sh")") {
    // Replies up to here belong to earlier requests. Without this mark, a second create on the
    // same connection would return the first session's id.
    size_t before = Replies(conn).size();
    std::string payload = R"({"action":"create")" + (extra.empty() ? "" : "," + extra) + "}";
    // Holds for refused creates too: the handler reports those as an error reply and still returns
    // success.
    EXPECT_TRUE(Handle(conn, payload));
    auto replies = Replies(conn);
    // Output of other sessions on this connection may be sent in between, so the new replies are
    // searched instead of taking the first one.
    for (size_t i = before; i < replies.size(); ++i) {
      if (replies[i].at("type") == "created") return std::string(replies[i].at("sessionId").as_string());
    }
    return "";
  }
  void Input(const Conn& conn, const std::string& id, const std::string& data) {
    // Serializing escapes newlines and control bytes such as Ctrl-C, which could not stand raw
    // inside a JSON string.
    boost::json::object p{{"action", "input"}, {"sessionId", id}, {"data", data}};
    EXPECT_TRUE(Handle(conn, boost::json::serialize(p)));
  }
  // The shell's pid, asked of the shell itself (the echoed command line
  // never matches: its quotes split the word).
  pid_t ShellPid(const Conn& conn, const std::string& id) {
    Input(conn, id, "echo \"p\"\"id=$$;\"\n");
    // The closing `;` shows that the number is complete. If a chunk ends after `pid=12`, nothing
    // matches until the remaining digits and the `;` arrive.
    static const std::regex kPid(R"(pid=(\d+);)");
    std::smatch match;
    // The match refers into this string, so it has to outlive the lambda and stay unchanged
    // between the successful search and the use of `match[1]`.
    std::string out;
    bool found = WaitFor([&] {
      out = Output(conn, id);
      return std::regex_search(out, match, kPid);
    });
    EXPECT_TRUE(found) << out;
    // 0 stands for "not found". Passed on to Gone it would probe the test's own process group,
    // which exists, and so time out as a failure.
    return found ? static_cast<pid_t>(std::stol(match[1].str())) : 0;
  }
  static bool Gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists,
    // so ESRCH means that the shell has ended and has also been reaped.
    return WaitFor([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, 10s);
  }

  std::shared_ptr<TerminalService> service =
      std::make_shared<TerminalService>(std::make_shared<PTYTerminalFactory>(), 10);
  // Declared after `service` because its initializer uses that member, and members are initialized
  // in order of declaration.
  std::unique_ptr<TerminalHandler> handler = std::make_unique<TerminalHandler>(service);
};

TEST_F(TerminalHandlerTest, CreatedReplyIsTheEnvelopeAndTheSessionId) {
  auto conn = FakeConnection::Make("c1");
  std::string id = Create(conn);
  // 36 characters is the text form of a UUID: 32 hex digits and 4 hyphens.
  ASSERT_EQ(id.size(), 36u);
  auto message = conn->SentOfType("terminal").front();
  std::vector<std::string> keys;
  for (const auto& kv : message) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "timestamp", "payload"}));  // no id, no metadata
  // Comparing the serialized text also pins the order of the keys and rules out extra ones.
  EXPECT_EQ(boost::json::serialize(message.at("payload")), R"({"type":"created","sessionId":")" + id + R"("})");
  ASSERT_EQ(service->ListSessions()->size(), 1u);
  EXPECT_EQ(service->ListSessions()->front().Shell, "/bin/sh");
}

TEST_F(TerminalHandlerTest, WindowOfCreateAndResize) {
  // `stty size` prints rows before columns, so `"cols":100,"rows":40` reads back as "40 100".
  // Fractions are cut, not rounded: 132.7 gives 132 and 90.9 gives 90. An absent size falls back
  // to 24 by 80 on create but to 0 on resize, hence "0 90" when only the columns are sent.
  struct Case {
    std::string create;   // keys added to the create payload
    std::string resize;   // a resize payload's size keys, or empty for none
    std::string stty;     // what the shell then reports
  } cases[] = {
      {"", "", "24 80"},
      {R"("cols":0,"rows":0)", "", "24 80"},
      {R"("cols":132.7)", "", "24 132"},
      {R"("cols":100,"rows":40)", "", "40 100"},
      {R"("cols":"120","rows":true)", "", "24 80"},  // another kind counts as absent
      {"", R"("cols":120,"rows":33)", "33 120"},
      {"", R"("cols":90.9)", "0 90"},
      {"", "", "24 80"},
  };
  // Each case closes its session at the end, so the eight cases do not add up towards the limit of
  // ten.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create + " | " + c.resize);
    auto conn = FakeConnection::Make();
    std::string id = Create(conn, R"("shell":"/bin/sh")" + (c.create.empty() ? "" : "," + c.create));
    ASSERT_FALSE(id.empty());
    if (!c.resize.empty()) {
      ASSERT_TRUE(Handle(conn, R"({"action":"resize","sessionId":")" + id + R"(",)" + c.resize + "}"));
    }
    Input(conn, id, "stty size\n");
    // The terminal turns the newline into CR LF. Including it anchors the end of the number, so
    // "24 80" cannot match the start of "24 800".
    EXPECT_TRUE(WaitOutput(conn, id, c.stty + "\r\n")) << Output(conn, id);
    ASSERT_TRUE(Handle(conn, R"({"action":"close","sessionId":")" + id + R"("})"));
  }
  // Resize without any size: 0 by 0, no defaults.
  auto conn = FakeConnection::Make();
  std::string id = Create(conn);
  ASSERT_TRUE(Handle(conn, R"({"action":"resize","sessionId":")" + id + R"("})"));
  Input(conn, id, "stty size\n");
  EXPECT_TRUE(WaitOutput(conn, id, "0 0\r\n")) << Output(conn, id);
}

TEST_F(TerminalHandlerTest, BashRunsResizesAndExits) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  auto conn = FakeConnection::Make();
  std::string id = Create(conn, R"("shell":"bash","cols":70,"rows":20)");
  ASSERT_FALSE(id.empty());
  // The expansion cuts the version to its major number. In the echoed command line `bash=` is
  // followed by `$`, so only the real output can match "bash=5". As `stty` runs second, seeing its
  // result means that the version has been printed already.
  Input(conn, id, "echo bash=${BASH_VERSION%%.*}; stty size\n");
  EXPECT_TRUE(WaitOutput(conn, id, "20 70\r\n")) << Output(conn, id);
  EXPECT_NE(Output(conn, id).find("bash=5"), std::string::npos) << Output(conn, id);
  ASSERT_TRUE(Handle(conn, R"({"action":"resize","sessionId":")" + id + R"(","cols":160,"rows":48})"));
  // `exit` stands on the same line, so the shell reports the new size and then ends by itself
  // without another message.
  Input(conn, id, "stty size; exit\n");
  EXPECT_TRUE(WaitOutput(conn, id, "48 160\r\n")) << Output(conn, id);
  EXPECT_TRUE(WaitError(conn, "Terminal closed: "));
  // The session leaves the table separately from the "Terminal closed" reply, so its removal is
  // polled for as well.
  EXPECT_TRUE(WaitFor([&] { return service->ListSessions()->empty(); }));
}

TEST_F(TerminalHandlerTest, ChunksAreUtf8OrBase64AndACutCharacterJoinsUp) {
  // Output cut by the reads: 3000 pairs of a two-byte and a four-byte
  // character (18000 bytes) in reads of at most 4096 bytes (the terminal
  // hands out 4095 or 2048 at a time) cannot all end on a boundary.
  auto conn = FakeConnection::Make();
  std::string id = Create(conn);
  // The octal escapes are the six bytes of one pair. `%.0s` consumes one argument and prints
  // nothing, so printf repeats the format once for each of the 3000 numbers. In the echoed command
  // a quote follows `<end>`, which keeps it from matching the text waited for below.
  Input(conn, id, "printf '\\303\\251\\360\\237\\230\\200%.0s' $(seq 3000); echo '<end>'\n");
  ASSERT_TRUE(WaitOutput(conn, id, "<end>\r\n", 20s)) << Output(conn, id).size();
  std::string faces;
  // A pair has 6 bytes. Counted from the start of a pair, a read of 4095 bytes covers 682 pairs
  // and 3 bytes more, which ends one byte into the four-byte character.
  for (int i = 0; i < 3000; ++i) faces += "\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_NE(Output(conn, id).find(faces + "<end>\r\n"), std::string::npos);
  int base64 = 0;
  for (const auto& c : Chunks(conn, id)) {
    EXPECT_LE(c.bytes.size(), 4096u);
    if (c.encoding == "base64") {
      ++base64;
      EXPECT_FALSE(IsValidUtf8(c.bytes));  // only what is not UTF-8 as a whole
    } else {
      EXPECT_EQ(c.encoding, "utf8");
      EXPECT_TRUE(IsValidUtf8(c.bytes));
    }
  }
  EXPECT_GE(base64, 2);  // the chunk that ends inside a character and the next one
}

TEST_F(TerminalHandlerTest, EncodingOfEachChunkAsRead) {
  auto [conn, id, terminal] = FakeSession();
  // Each entry is one Emit and therefore one read. The encoding is chosen per chunk as it stands:
  // both halves of the split euro sign go out as base64, and nothing is held back to complete it.
  // The explicit length of 5 keeps the trailing NUL, which is valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> chunks = {
      {"plain $ ", "utf8"},
      {"caf\xc3\xa9 \xe2\x82", "base64"},   // ends inside the euro sign
      {"\xac and the rest", "base64"},     // begins with its last byte
      {"\xf0\x9f\x98\x80 whole", "utf8"},
      {std::string("\x1b[0m\0", 5), "utf8"},
      {"\xff", "base64"},
  };
  for (const auto& [bytes, encoding] : chunks) terminal->Emit(bytes);
  // The output is sent from another thread, so the count has to be reached before the chunks are
  // compared one by one.
  ASSERT_TRUE(WaitFor([&] { return Chunks(conn, id).size() == chunks.size(); }));
  auto got = Chunks(conn, id);
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].bytes, chunks[i].first);
    EXPECT_EQ(got[i].encoding, chunks[i].second);
  }
  // Reply 0 is "created" and reply 1 the first chunk, so index 2 is the chunk that ends inside the
  // euro sign. All of it is encoded, including the valid text before the cut.
  auto raw = Replies(conn)[2];
  EXPECT_EQ(raw.at("data").as_string(), EncodeBase64("caf\xc3\xa9 \xe2\x82"));
  std::vector<std::string> keys;
  for (const auto& kv : raw) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "sessionId", "data", "encoding"}));
}

TEST_F(TerminalHandlerTest, TenSessionsInTheWholeProcess) {
  auto a = FakeConnection::Make("a");
  auto b = FakeConnection::Make("b");
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    // Six sessions go to one connection and four to the other. Neither reaches ten alone, so the
    // refusals below show that the limit is shared.
    ids.push_back(Create(i < 6 ? a : b));
    ASSERT_FALSE(ids.back().empty()) << i;
  }
  EXPECT_TRUE(Create(b).empty());
  EXPECT_TRUE(Create(a).empty());
  EXPECT_EQ(Errors(a), (std::vector<std::string>{"Failed to create session: maximum number of sessions (10) reached"}));
  EXPECT_EQ(Errors(b), Errors(a));
  // Closing a session of one connection makes room for the other, and the place is free as soon as
  // Handle returns, so nothing is waited for.
  ASSERT_TRUE(Handle(a, R"({"action":"close","sessionId":")" + ids[0] + R"("})"));
  EXPECT_FALSE(Create(b).empty());
}

TEST_F(TerminalHandlerTest, ExitEndsTheSession) {
  auto conn = FakeConnection::Make();
  std::string id = Create(conn);
  Input(conn, id, "echo bye; exit\n");
  ASSERT_TRUE(WaitError(conn, "Terminal closed: "));
  // Checked without waiting: the end is reported only after the output before it has been sent.
  EXPECT_NE(Output(conn, id).find("bye\r\n"), std::string::npos) << Output(conn, id);
  // The session has to be out of the table before the next requests, or they could still find it
  // and not get "Session not found".
  EXPECT_TRUE(WaitFor([&] { return service->ListSessions()->empty(); }));
  size_t before = Errors(conn).size();
  Input(conn, id, "echo again\n");
  ASSERT_TRUE(Handle(conn, R"({"action":"resize","sessionId":")" + id + R"(","cols":10,"rows":10})"));
  ASSERT_TRUE(Handle(conn, R"({"action":"close","sessionId":")" + id + R"("})"));
  auto errors = Errors(conn);
  ASSERT_EQ(errors.size(), before + 2);  // close says nothing
  EXPECT_EQ(errors[before], "Session not found");
  EXPECT_EQ(errors[before + 1], "Session not found");
}

TEST_F(TerminalHandlerTest, CloseEndsTheShellAndSendsNoReplyOfItsOwn) {
  auto conn = FakeConnection::Make();
  std::string id = Create(conn);
  pid_t pid = ShellPid(conn, id);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Handle(conn, R"({"action":"close","sessionId":")" + id + R"("})"));
  EXPECT_TRUE(Gone(pid));  // hung up, signalled and reaped
  EXPECT_TRUE(service->ListSessions()->empty());
  // Gives the output task time to send its last message, so that `sent` is a stable count to
  // compare with below.
  std::this_thread::sleep_for(100ms);
  size_t sent = conn->Sent().size();
  // Only the output task's "Terminal closed" may follow, never a reply to close.
  for (const auto& e : Errors(conn)) EXPECT_TRUE(e.starts_with("Terminal closed: ")) << e;
  // Closing a session that is already closed, or an id that was never given out, returns success
  // and sends nothing.
  ASSERT_TRUE(Handle(conn, R"({"action":"close","sessionId":")" + id + R"("})"));
  ASSERT_TRUE(Handle(conn, R"({"action":"close","sessionId":"no-such-session"})"));
  EXPECT_EQ(conn->Sent().size(), sent);
}

TEST_F(TerminalHandlerTest, ClosedConnectionEndsOnlyItsOwnSessions) {
  auto a = FakeConnection::Make("a");
  auto b = FakeConnection::Make("b");
  std::string a1 = Create(a), a2 = Create(a), b1 = Create(b);
  // The pids are taken while the shells still run, because they cannot be asked for once the
  // connection is closed.
  pid_t p1 = ShellPid(a, a1), p2 = ShellPid(a, a2);
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(Gone(p1));
  EXPECT_TRUE(Gone(p2));
  // Exactly one session has to remain; the next line checks that it is the other connection's, and
  // the echo shows that its shell still answers.
  ASSERT_TRUE(WaitFor([&] { return service->ListSessions()->size() == 1; }));
  EXPECT_EQ(service->ListSessions()->front().ID, b1);
  Input(b, b1, "echo still-here\n");
  EXPECT_TRUE(WaitOutput(b, b1, "still-here\r\n"));
}

TEST_F(TerminalHandlerTest, FullSendQueueEndsTheSession) {
  websocket::core::ConnectionConfig config;
  // A small queue fills quickly: 2,000,000 bytes in chunks of at most 4096 need at least 489
  // messages, far more than 8.
  config.send_channel_size = 8;
  auto conn = FakeConnection::Make("slow", config);
  conn->SetStalled(true);  // a client that stopped reading
  ASSERT_TRUE(Handle(conn, R"({"action":"create","shell":"/bin/sh"})"));
  ASSERT_EQ(service->ListSessions()->size(), 1u);
  // The "created" reply is stuck in the stalled queue, so the id is taken from the service instead
  // of from Create.
  std::string id = service->ListSessions()->front().ID;
  Input(conn, id, "yes | head -c 2000000\n");
  EXPECT_TRUE(WaitFor([&] { return service->ListSessions()->empty(); }));
  // The queue is still exactly full: ending the session adds no message and removes none of those
  // waiting.
  EXPECT_EQ(conn->QueuedMessages(), 8u);
  conn->SetStalled(false);
  // Once the client reads again, the connection itself still works; only the session is gone, and
  // the client learns that from the reply to its next request.
  Input(conn, id, "echo gone\n");
  EXPECT_TRUE(WaitFor([&] { return !Errors(conn).empty() && Errors(conn).back() == "Session not found"; }));
}

TEST_F(TerminalHandlerTest, ErrorReplies) {
  auto [conn, id, terminal] = FakeSession();
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {R"({"action":"input","data":"ls\n"})", "Session ID required"},
      {R"({"action":"input","sessionId":7,"data":"ls\n"})", "Session ID required"},
      {R"({"action":"resize","cols":80,"rows":24})", "Session ID required"},
      {R"({"action":"close"})", "Session ID required"},
      {R"({"action":"input","sessionId":"nope","data":"ls\n"})", "Session not found"},
      {R"({"action":"resize","sessionId":"nope","cols":80,"rows":24})", "Session not found"},
  };
  // Handle succeeds in each case, because the fault is told to the client by a single error reply.
  // A `sessionId` that is not a string counts as missing, and a missing id is reported before any
  // session is looked up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    size_t before = Errors(conn).size();
    EXPECT_TRUE(Handle(conn, c.payload));
    ASSERT_EQ(Errors(conn).size(), before + 1);
    EXPECT_EQ(Errors(conn).back(), c.error);
    auto last = Replies(conn).back();
    EXPECT_EQ(last.size(), 2u);  // "type" and "error": no session named
  }
  Input(conn, id, std::string("\x03", 1));
  EXPECT_EQ(terminal->Written(), "\x03");  // Ctrl-C is one byte for the shell
  // The terminal's own text reaches the client unchanged behind a prefix that names the failed
  // action. The session stays open after the failed write, so the failing resize below still finds
  // it.
  terminal->FailWritesWith("terminal is closed");
  Input(conn, id, "ls\n");
  EXPECT_EQ(Errors(conn).back(), "Failed to write: terminal is closed");
  terminal->FailResizesWith("inappropriate ioctl for device");
  ASSERT_TRUE(Handle(conn, R"({"action":"resize","sessionId":")" + id + R"(","cols":1,"rows":1})"));
  EXPECT_EQ(Errors(conn).back(), "Failed to resize: inappropriate ioctl for device");
}

TEST_F(TerminalHandlerTest, MessagesThatGetNoReply) {
  auto conn = FakeConnection::Make();
  struct Case {
    std::string payload;
    std::string returned;
  } cases[] = {
      {R"({"action":"launch"})", "unknown action: launch"},
      {R"({})", "unknown action: "},
      {R"({"action":5})", "unknown action: "},
      {R"("create")", "failed to unmarshal payload: "},
      {R"([1,2])", "failed to unmarshal payload: "},
  };
  // In contrast to ErrorReplies, these faults come back only as the returned status. A missing
  // action and one that is not a string both read as the empty name, while a payload that is no
  // object fails before its action is looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto st = Handle(conn, c.payload);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.returned)) << st.error().message();
  }
  EXPECT_TRUE(conn->Sent().empty());
  EXPECT_EQ(handler->MessageTypes(), (std::vector<std::string>{"terminal"}));
}

TEST_F(TerminalHandlerTest, CreateFailures) {
  auto conn = FakeConnection::Make();
  EXPECT_TRUE(Create(conn, R"("shell":"halcyra-missing-shell")").empty());
  // The message collects one prefix per layer: the handler's, then the service's, then the reason
  // why the terminal could not start.
  EXPECT_EQ(Errors(conn).back(),
            "Failed to create session: failed to create terminal: failed to start pty: exec: "
            "\"halcyra-missing-shell\": executable file not found in $PATH");
  // A shell that ends at once: "created" and then the end, or the lookup
  // that no longer finds it.
  EXPECT_TRUE(Handle(conn, R"({"action":"create","shell":"/bin/true"})"));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : Errors(conn)) {
      if (e.starts_with("Terminal closed: ") || e.starts_with("Failed to get terminal: session not found: ")) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(WaitFor([&] { return service->ListSessions()->empty(); }));
}

TEST_F(TerminalHandlerTest, CleanupEndsEveryStream) {
  auto a = FakeConnection::Make("a");
  auto b = FakeConnection::Make("b");
  Create(a);
  Create(b);
  handler->Cleanup();
  // Checked without waiting, so the sessions have to be closed by the time Cleanup returns.
  EXPECT_TRUE(service->ListSessions()->empty());
}

}  // namespace
}  // namespace halcyra::terminal
