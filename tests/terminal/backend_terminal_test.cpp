// Local terminals of the real backend binary over GET /api/v1/ws, with the
// session secret set: a Beast client and the system Python's websockets
// library drive real shells (sh and bash).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"
#include "websocket/channel_fixtures.h"

namespace halcyra::terminal {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::TestClient;
using websocket::testing::Json;
using websocket::testing::WaitFor;

// The backend gets this through its environment and each client sends it in the URL. The first
// test also searches the shell's output for it, so it must be text that no shell would print by
// itself.
constexpr const char* kSecret = "terminal-test-secret";
constexpr const char* kPython = "/usr/bin/python3";

// One channel connection that files the "terminal" replies it reads.
class TerminalClient {
 public:
  // The secret is appended to the target without URL escaping, so kSecret must hold no character
  // that needs it.
  explicit TerminalClient(int port)
      : ws_(port, halcyra::testing::TestClientOptions::Target(std::string("/api/v1/ws?session_secret=") + kSecret)) {}

  // 101 is the HTTP status "Switching Protocols"; any other answer means that the upgrade to a
  // WebSocket did not happen.
  bool Connect() { return ws_.Connect() == 101; }
  TestClient& ws() { return ws_; }

  // Paced below the channel's rate limit (10 messages a second per
  // connection, "terminal" included).
  void Send(const boost::json::object& payload) {
    // A gap of 105 ms keeps this below 9.6 messages a second. last_send_ starts at the clock's
    // epoch, so the first message goes out without a wait.
    std::this_thread::sleep_until(last_send_ + 105ms);
    last_send_ = std::chrono::steady_clock::now();
    boost::json::object message{{"type", "terminal"}, {"payload", payload}};
    EXPECT_TRUE(ws_.Write(boost::json::serialize(message)));
  }
  // Creates a session; its id, or empty when an error came instead.
  std::string Create(boost::json::object extra = {}) {
    extra["action"] = "create";
    // Errors are never removed from the list, so the wait looks only at those filed after this
    // point; an older "Failed to" would otherwise end it at once.
    size_t errors = errors_.size();
    Send(extra);
    std::string id;
    // Another session's "Terminal closed" may arrive meanwhile.
    Until(
        [&] {
          for (size_t i = errors; i < errors_.size(); ++i) {
            if (errors_[i].starts_with("Failed to")) return true;
          }
          // The reply is not matched to a request, so a client must have one create under way at a
          // time.
          return !created_.empty();
        },
        10s);
    if (!created_.empty()) {
      id = created_.back();
      // Emptied so that the next Create waits for its own reply instead of taking this id again.
      created_.clear();
    }
    return id;
  }
  void Input(const std::string& id, const std::string& data) {
    Send({{"action", "input"}, {"sessionId", id}, {"data", data}});
  }
  // The output of a session is kept from its start and a terminal echoes what is typed, so choose
  // a needle that neither earlier output nor the echoed command contains.
  bool WaitOutput(const std::string& id, const std::string& needle, std::chrono::milliseconds timeout = 15s) {
    return Until([&] { return output_[id].find(needle) != std::string::npos; }, timeout);
  }
  // Looks through all errors since the connection was made, so one that came earlier satisfies it
  // without a read.
  bool WaitError(const std::string& prefix, std::chrono::milliseconds timeout = 15s) {
    return Until(
        [&] {
          for (const auto& e : errors_) {
            if (e.starts_with(prefix)) return true;
          }
          return false;
        },
        timeout);
  }
  std::string Output(const std::string& id) { return output_[id]; }
  const std::vector<std::string>& Errors() const { return errors_; }
  int Base64Chunks() const { return base64_chunks_; }

  pid_t ShellPid(const std::string& id) {
    // The name is split in two quoted pieces so that the echoed command cannot match kPid. The
    // shell joins them and expands $$, printing for example "pid=4242;". The semicolon keeps a
    // number cut between two chunks from matching early.
    Input(id, "echo \"p\"\"id=$$;\"\n");
    static const std::regex kPid(R"(pid=(\d+);)");
    std::smatch match;
    // Declared outside the lambda because `match` keeps iterators into it; with a local string,
    // match[1] would dangle after the wait.
    std::string out;
    if (!Until([&] {
          out = output_[id];
          return std::regex_search(out, match, kPid);
        }, 10s)) {
      ADD_FAILURE() << out;
      // Passed on to Gone, 0 makes kill() probe the test's own process group, which exists, so the
      // failure is not taken for a shell that ended.
      return 0;
    }
    return static_cast<pid_t>(std::stol(match[1].str()));
  }

 private:
  // Reads and files messages until `done` holds or the time is over.
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the first read, so messages filed by an earlier wait count.
    // Messages of all sessions are filed here, whichever one the caller waits for.
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Each read waits 500 ms at most, or what is left if that is less: with 120 ms to go it
      // waits 120 ms.
      auto text = ws_.ReadNonHeartbeat(std::min(left, std::chrono::milliseconds(500)));
      if (!text) continue;
      auto v = Json(*text);
      // at() throws on a missing key, so messages of other types are dropped before their payload
      // is opened.
      if (v.at("type") != "terminal") continue;
      const auto& p = v.at("payload").as_object();
      std::string type(p.at("type").as_string());
      if (type == "created") {
        created_.emplace_back(p.at("sessionId").as_string());
      } else if (type == "error") {
        errors_.emplace_back(p.at("error").as_string());
      } else if (type == "output") {
        std::string data(p.at("data").as_string());
        if (p.at("encoding") == "base64") {
          ++base64_chunks_;
          // Decoded to raw bytes and appended in order of arrival, so the halves of a character
          // cut between two chunks join again in output_.
          data = DecodeBase64(data).value();
        }
        output_[std::string(p.at("sessionId").as_string())] += data;
      }
    }
    return true;
  }

  TestClient ws_;
  std::chrono::steady_clock::time_point last_send_;
  std::vector<std::string> created_;
  std::vector<std::string> errors_;
  std::map<std::string, std::string> output_;
  int base64_chunks_ = 0;
};

bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and just checks that the process exists. A zombie still exists, so
  // this becomes true once the shell has ended and has been reaped too.
  return WaitFor([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, 15s);
}

// Each test starts a backend of its own, so the count of sessions begins at zero. Clients are
// locals of the test body and are gone before TearDown stops the backend.
class BackendTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    halcyra::testing::Backend::Options options;
    options.env["HALCYRA_SESSION_SECRET"] = kSecret;
    // Set here so that the default shell does not depend on who runs the tests; the first test
    // repeats this choice to know which program to expect.
    options.env["SHELL"] = access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
    backend = std::make_unique<halcyra::testing::Backend>(options);
    ASSERT_TRUE(backend->Start()) << backend->process().Stderr();
  }
  void TearDown() override {
    if (!backend) return;
    backend->process().Signal(SIGTERM);
    // An empty result, when the backend has not ended within 30 s, differs from 0 and fails as
    // well.
    EXPECT_EQ(backend->process().Wait(30s), 0);
  }
  std::unique_ptr<TerminalClient> Client() {
    auto c = std::make_unique<TerminalClient>(backend->port());
    // ASSERT_TRUE needs a function returning void, so a failed connection is recorded and the
    // client is returned all the same.
    EXPECT_TRUE(c->Connect());
    return c;
  }

  std::unique_ptr<halcyra::testing::Backend> backend;
};

TEST_F(BackendTerminalTest, ShellsWithTheirWindowAndWithoutTheSecret) {
  struct Case {
    boost::json::object create;
    std::string program;  // what /proc says the shell runs
    // As `stty size` prints it, rows before columns: cols 100 and rows 30 give "30 100".
    std::string size;
  } cases[] = {
      {{{"shell", "/bin/sh"}, {"cols", 100}, {"rows", 30}}, "sh", "30 100"},
      {{}, "", "24 80"},  // $SHELL of the backend
  };
  auto client = Client();
  for (auto& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.create));
    std::string id = client->Create(c.create);
    ASSERT_FALSE(id.empty()) << (client->Errors().empty() ? "" : client->Errors().back());
    client->Input(id, "env; stty size; basename $(readlink /proc/$$/exe); echo '<done>'\n");
    // In the echoed command a quote follows <done>, so the needle with "\r\n" matches just the
    // printed line. The terminal turns the shell's "\n" into "\r\n".
    ASSERT_TRUE(client->WaitOutput(id, "<done>\r\n")) << client->Output(id);
    std::string out = client->Output(id);
    EXPECT_NE(out.find("TERM=xterm-256color\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("HALCYRA_SESSION_SECRET"), std::string::npos) << out;
    // Looks for the value as well, in case it was passed on under another variable's name.
    EXPECT_EQ(out.find("=" + std::string(kSecret)), std::string::npos) << out;
    EXPECT_NE(out.find(c.size + "\r\n"), std::string::npos) << out;
    std::string program = c.program.empty() ? (access("/bin/bash", X_OK) == 0 ? "bash" : "dash") : c.program;
    // /proc names the binary itself, so where /bin/sh is a link to dash the expected name becomes
    // "dash".
    if (program == "sh") program = std::filesystem::canonical("/bin/sh").filename();
    EXPECT_NE(out.find("\r\n" + program + "\r\n"), std::string::npos) << out;

    // Sent ahead of the input on the same connection, so that stty should already see 11 rows and
    // 111 columns.
    client->Send({{"action", "resize"}, {"sessionId", id}, {"cols", 111}, {"rows", 11}});
    client->Input(id, "stty size; exit\n");
    EXPECT_TRUE(client->WaitOutput(id, "11 111\r\n")) << client->Output(id);
    EXPECT_TRUE(client->WaitError("Terminal closed: "));
    client->Input(id, "echo after exit\n");
    EXPECT_TRUE(client->WaitError("Session not found"));
  }
}

TEST_F(BackendTerminalTest, CharacterCutBetweenChunksArrivesAsBase64) {
  auto client = Client();
  std::string id = client->Create({{"shell", "/bin/sh"}});
  ASSERT_FALSE(id.empty());
  // The format is a two-byte and a four-byte character. %.0s uses up one argument and prints
  // nothing, so printf repeats the format for each number of seq: 3000 times 6 bytes, 18000 in
  // all.
  client->Input(id, "printf '\\303\\251\\360\\237\\230\\200%.0s' $(seq 3000); echo '<end>'\n");
  ASSERT_TRUE(client->WaitOutput(id, "<end>\r\n", 20s));
  std::string faces;
  for (int i = 0; i < 3000; ++i) faces += "\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_NE(client->Output(id).find(faces + "<end>"), std::string::npos);
  // A cut leaves broken UTF-8 at the end of one chunk and at the start of the next, so one cut
  // accounts for two base64 chunks.
  EXPECT_GE(client->Base64Chunks(), 2);
}

TEST_F(BackendTerminalTest, EleventhSessionRefusedAndAClosedConnectionEndsItsOwn) {
  auto first = Client();
  auto second = Client();
  std::vector<pid_t> first_pids;
  std::vector<std::string> second_ids;
  for (int i = 0; i < 10; ++i) {
    // Seven sessions on one connection and three on the other show that the limit of ten spans
    // connections.
    auto& c = i < 7 ? first : second;
    std::string id = c->Create({{"shell", "/bin/sh"}});
    ASSERT_FALSE(id.empty()) << i;
    if (i < 7) first_pids.push_back(c->ShellPid(id));
    if (i >= 7) second_ids.push_back(id);
  }
  EXPECT_TRUE(second->Create({{"shell", "/bin/sh"}}).empty());
  // Create stops reading at the "Failed to" error, so the refusal is the last one filed.
  EXPECT_EQ(second->Errors().back(), "Failed to create session: maximum number of sessions (10) reached");

  first->ws().Drop();  // gone without a close frame
  for (pid_t pid : first_pids) EXPECT_TRUE(Gone(pid)) << pid;
  second->Input(second_ids[0], "echo still-here\n");
  EXPECT_TRUE(second->WaitOutput(second_ids[0], "still-here\r\n"));
  // The seven places are free again.
  auto third = Client();
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(third->Create({{"shell", "/bin/sh"}}).empty()) << i;
  // The three sessions of `second` and the seven new ones make ten again.
  EXPECT_TRUE(third->Create({{"shell", "/bin/sh"}}).empty());
}

TEST_F(BackendTerminalTest, PythonWebsocketsClient) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no system Python";
  halcyra::testing::BackendProcess::Options probe_options;
  probe_options.program = kPython;
  probe_options.args = {"-c", "import websockets; print('ready')"};
  halcyra::testing::BackendProcess probe(probe_options);
  // "ready" is printed after the import, so a Python without the module gives another first line.
  if (!probe.Start() || probe.FirstLine(10s) != "ready") GTEST_SKIP() << "python3-websockets is not installed";

  halcyra::testing::BackendProcess::Options options;
  options.program = kPython;
  options.args = {std::string(HALCYRA_SOURCE_DIR) + "/tests/terminal/python_terminal_client.py",
                  std::to_string(backend->port()), kSecret};
  options.pipe_stdin = false;
  halcyra::testing::BackendProcess script(options);
  ASSERT_TRUE(script.Start());
  auto status = script.Wait(90s);
  // Checked first because an empty status must not be dereferenced below.
  ASSERT_TRUE(status) << "the script did not end";
  EXPECT_EQ(*status, 0) << script.Stdout() << script.Stderr();
}

}  // namespace
}  // namespace halcyra::terminal
