// Exec sessions against the fake API server: output and input streams, exit
// codes, terminal sizes, the v4 fallback, TLS identities (client
// certificate, token, a plug-in renewed after 401), proxies, refused
// upgrades, attach, and closing a running session.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "kube/streams/exec_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "kube/apimachinery/errors.h"
#include "kube/io_threads.h"
#include "support/mini_http_server.h"

namespace halcyra::kube {
namespace {

using fake::AuthMode;
using fake::FakeApiServer;
using fake::FakeOptions;
using session_test::IoThreads;
using session_test::PutPod;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Upper bound for each wait in Recorder. A wait returns as soon as its condition holds, so the
// full 20 seconds pass only when a session stalls.
constexpr auto kWait = 20s;

// What a session delivered, filled from its callbacks.
class Recorder {
 public:
  // The lambdas capture `this`, so the recorder must outlive the session that holds them. Tests
  // therefore declare the Recorder before the ExecSession, and destruction in reverse order ends
  // the session first. on_open stays unset, so a test can add its own.
  ExecSession::Callbacks Callbacks() {
    return {.on_stdout = [this](std::string_view d) { Append(out_, d); },
            .on_stderr = [this](std::string_view d) { Append(err_, d); },
            .on_done =
                [this](const ExecResult& r) {
                  // One mutex guards both the output and the result, because callbacks may run on
                  // another thread than the test that waits.
                  std::lock_guard lock(mu_);
                  EXPECT_FALSE(result_) << "on_done ran twice";
                  result_ = r;
                  cv_.notify_all();
                }};
  }

  // Waits until stdout holds `text`.
  bool WaitStdout(std::string_view text) {
    std::unique_lock lock(mu_);
    // A finished session also ends the wait, so a command that exits without printing `text`
    // returns false at once instead of after 20 seconds. The second find then tells the two
    // reasons for waking apart.
    return cv_.wait_for(lock, kWait, [&] { return out_.find(text) != std::string::npos || result_; }) &&
           out_.find(text) != std::string::npos;
  }
  // Returns nullopt if time runs out. The return value of wait_for is not needed, since result_
  // itself says whether on_done ran.
  std::optional<ExecResult> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return result_.has_value(); });
    return result_;
  }
  // Returns a copy made under the lock, so a test can compare it while the session is still
  // appending.
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // `to` is out_ or err_. Data that arrives once result_ is set fails the test, which makes
  // "on_done comes last" a rule checked in every test using this recorder.
  void Append(std::string& to, std::string_view d) {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(result_) << "data after on_done";
    to.append(d);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::optional<ExecResult> result_;
};

// `io` is declared first and so destroyed last, after the server and the transport. Sessions are
// locals of the test bodies and end before any of these members.
struct ExecTest : ::testing::Test {
  IoThreads io;
  FakeApiServer server;
  std::shared_ptr<ClusterTransport> transport;

  // Has to run before a test uses Config() or `transport`: the url exists once the server has
  // started, and the default transport is built from it. Every exec in these tests needs the pod
  // web-0, except the case that asks for a pod that does not exist.
  void Serve(FakeOptions opts = {}) {
    auto url = server.Start(std::move(opts));
    ASSERT_TRUE(url) << url.error().message();
    PutPod(server, "web-0");
    transport = Transport(Config());
  }
  // Carries no credentials. Tests add a token or a certificate to the copy they get, and an
  // unchanged Config() serves as the anonymous caller.
  RestConfig Config() const {
    RestConfig c;
    c.host = server.url();
    c.ca_data = server.ca_pem();
    return c;
  }
  // Returns null after recording the failure. Run() reads a null `via` as "use the fixture's
  // transport", so the failure recorded here is what shows that the intended one was not built.
  static std::shared_ptr<ClusterTransport> Transport(const RestConfig& config, TransportOptions opts = {}) {
    auto t = ClusterTransport::New(config, std::move(opts));
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }
  // stdin and tty keep their defaults, so tests that need them set them afterwards. An empty list
  // is allowed, for attach and for the case that expects a refusal.
  static ExecRequest Command(std::vector<std::string> command) {
    ExecRequest r;
    r.namespace_ = "default";
    r.pod = "web-0";
    r.command = std::move(command);
    return r;
  }
  // Runs `request` to its end.
  ExecResult Run(const ExecRequest& request, Recorder& rec, std::shared_ptr<ClusterTransport> via = nullptr) {
    // The session is local and the recorder belongs to the caller, so the session is gone before
    // the recorder its callbacks point to.
    ExecSession session(io.io(), via ? via : transport, rec.Callbacks());
    session.Start(request);
    auto result = rec.Wait();
    EXPECT_TRUE(result) << "the session did not end";
    // A timeout becomes a failed status, so callers can read the result without checking an
    // optional first.
    return result.value_or(ExecResult{Fail("no result"), std::nullopt});
  }
};

TEST_F(ExecTest, DeliversStdoutAndStderrApartOverV5) {
  Serve();
  Recorder rec;
  ExecSession session(io.io(), transport, rec.Callbacks());
  // The last output has no newline, so it must be passed on as it is and not held back until a
  // line ends.
  session.Start(Command({"sh", "-c", "echo hello; echo oops >&2; printf 'no newline'"}));
  auto result = rec.Wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status) << result->status.error().message();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(rec.out(), "hello\nno newline");
  EXPECT_EQ(rec.err(), "oops\n");
  EXPECT_EQ(session.protocol(), kExecProtocolV5);
}

TEST_F(ExecTest, StdinRoundTripsAndClosingItEndsTheCommand) {
  Serve();
  // More than one frame's worth, in writes of odd sizes, all bytes values.
  std::string input;
  // Adding i / 251 breaks the 256-byte period of i * 7, so lost or swapped chunks change the
  // content. Byte 256 would otherwise repeat byte 0 as 0; here it is (1792 + 1) & 0xff = 1.
  for (int i = 0; i < 300000; ++i) input.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
  Recorder rec;
  ExecSession session(io.io(), transport, rec.Callbacks());
  auto request = Command({"sh", "-c", "cat; echo done >&2"});
  request.stdin_ = true;
  session.Start(request);
  std::atomic<int> written{0};
  // Offsets 0, 70001, 140002, 210003 and 280004 make five writes, the number `written` must reach.
  // substr cuts the last one to the remaining 19996 bytes.
  for (size_t at = 0; at < input.size(); at += 70001) {
    session.Write(input.substr(at, 70001), [&](const Status& st) {
      EXPECT_TRUE(st) << st.error().message();
      ++written;
    });
  }
  // Called without waiting for the writes above, so the queued bytes must still go out before the
  // end of input. Only that end lets cat finish and the echo to stderr run.
  session.CloseStdin();
  auto result = rec.Wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status) << result->status.error().message();
  EXPECT_EQ(rec.out().size(), input.size());
  // Compared as a bool because EXPECT_EQ would print both 300000-byte strings on a mismatch.
  EXPECT_TRUE(rec.out() == input) << "stdout differs from what was written";
  EXPECT_EQ(rec.err(), "done\n");
  EXPECT_EQ(written, 5);

  // Once the session is over, writes fail instead of waiting.
  std::promise<Status> late;
  // The get() below has no time limit, so this callback must run even though the session is over;
  // if it were dropped, the test would hang rather than fail.
  session.Write("late", [&](const Status& st) { late.set_value(st); });
  auto st = late.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec session is closed");
}

TEST_F(ExecTest, PausedOutputWaitsAndResumes) {
  Serve();
  Recorder rec;
  std::atomic<bool> opened{false};
  // Starts from the recorder's callbacks and adds on_open, which they leave unset.
  auto callbacks = rec.Callbacks();
  callbacks.on_open = [&] {
    EXPECT_TRUE(rec.out().empty()) << "on_open comes before any data";
    opened = true;
  };
  ExecSession session(io.io(), transport, std::move(callbacks));
  auto request = Command({"sh", "-c", "echo first; read go; echo second"});
  request.stdin_ = true;
  session.Start(request);
  ASSERT_TRUE(rec.WaitStdout("first\n"));
  EXPECT_TRUE(opened);
  session.PauseOutput();
  // Pausing holds back output only. The input still reaches the command, which answers with
  // "second" while nobody reads it.
  session.Write("go\n");
  // Gives the second line time to arrive, so that its absence below comes from the pause and not
  // from a slow command.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.out(), "first\n") << "nothing is read while paused";
  session.ResumeOutput();
  ASSERT_TRUE(rec.WaitStdout("second\n"));
  session.ResumeOutput();  // idempotent
  auto result = rec.Wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status);
}

TEST_F(ExecTest, DeletingThePodEndsItsExecStreams) {
  Serve();
  Recorder rec;
  ExecSession session(io.io(), transport, rec.Callbacks());
  session.Start(Command({"sh", "-c", "echo started; sleep 600"}));
  ASSERT_TRUE(rec.WaitStdout("started"));
  // The empty first argument is the core API group, which has no name in Kubernetes.
  auto type = server.store().Find("", "v1", "pods");
  ASSERT_TRUE(server.store().Delete(*type, "default", "web-0", {}));
  auto result = rec.Wait();
  ASSERT_TRUE(result) << "the stream outlived its pod";
  // The sleep was cut short and never exited, so no exit code may be reported.
  EXPECT_FALSE(result->exit_code.has_value());
}

TEST_F(ExecTest, ExitCodesAndStartFailuresPassThrough) {
  Serve();
  struct Case {
    std::vector<std::string> command;
    // nullopt means that the command never started and so has no code at all, which differs from a
    // command that ran and failed.
    std::optional<int> exit_code;
    std::string error;  // substring; empty: success
  };
  // A process killed by a signal is reported as 128 plus the signal number, so kill -9 gives 137.
  // 255 is the highest status a process can exit with.
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, 0, ""},
      {{"sh", "-c", "exit 3"}, 3, "command terminated with exit code 3"},
      {{"sh", "-c", "exit 255"}, 255, "command terminated with exit code 255"},
      {{"sh", "-c", "kill -9 $$"}, 137, "command terminated with exit code 137"},
      {{"/no/such/binary"}, std::nullopt, "executable file not found in $PATH"},
      {{"zsh"}, std::nullopt, "exec: \"zsh\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.command, " ")));
    Recorder rec;
    auto result = Run(Command(c.command), rec);
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.error.empty()) {
      EXPECT_TRUE(result.status) << result.status.error().message();
    } else {
      ASSERT_FALSE(result.status);
      EXPECT_THAT(result.status.error().message(), HasSubstr(c.error));
      // A command that ran must give exactly this message. A start failure may have more text
      // around the expected part, so the substring check above is all it gets.
      if (c.exit_code) {
        EXPECT_EQ(result.status.error().message(), c.error);
      }
    }
  }
}

TEST_F(ExecTest, ResizeReachesTheTerminalAndTheShellsExitCodeComesBack) {
  Serve();
  Recorder rec;
  ExecSession session(io.io(), transport, rec.Callbacks());
  auto request = Command({"sh"});
  request.stdin_ = true;
  request.tty = true;
  session.Start(request);
  // Takes columns, then rows, while stty prints rows first, so 120 by 40 reads back as "40 120".
  // It is called right after Start, so a size set this early must not be lost.
  session.Resize(120, 40);
  session.Write("stty size\n");
  EXPECT_TRUE(rec.WaitStdout("40 120")) << rec.out();
  // Both numbers differ from the first size, so output left over from the earlier stty cannot
  // satisfy the next wait. An echo of the typed command cannot either, as it holds no numbers.
  session.Resize(81, 23);
  session.Write("stty size\n");
  EXPECT_TRUE(rec.WaitStdout("23 81")) << rec.out();
  session.Write("exit 7\n");
  auto result = rec.Wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 7);
  EXPECT_EQ(rec.err(), "") << "a terminal has one output stream";
}

TEST_F(ExecTest, FallsBackToV4WhenTheServerOffersNoV5) {
  FakeOptions opts;
  opts.exec_v5 = false;
  Serve(opts);
  {
    Recorder rec;
    ExecSession session(io.io(), transport, rec.Callbacks());
    session.Start(Command({"sh", "-c", "echo hi; echo err >&2; exit 4"}));
    auto result = rec.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(session.protocol(), kExecProtocolV4);
    EXPECT_EQ(rec.out(), "hi\n");
    EXPECT_EQ(rec.err(), "err\n");
    // The exit code must survive the fallback: both protocols report it, not only v5.
    EXPECT_EQ(result->exit_code, 4);
  }
  {
    // v4 cannot end stdin alone: closing it ends the session, cleanly.
    Recorder rec;
    ExecSession session(io.io(), transport, rec.Callbacks());
    auto request = Command({"cat"});
    request.stdin_ = true;
    session.Start(request);
    session.Write("ping\n");
    // Waits for the echo first, because closing stdin ends the whole session here and could cut
    // off output still on its way.
    ASSERT_TRUE(rec.WaitStdout("ping\n"));
    session.CloseStdin();
    auto result = rec.Wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status) << result->status.error().message();
    // The end came from this side and not from cat exiting, so the status is a success while the
    // exit code stays absent.
    EXPECT_EQ(result->exit_code, std::nullopt);
  }
}

TEST_F(ExecTest, AttachSeesWhatTheMainProcessWritesFromNowOn) {
  Serve();
  // Written before the attach, so it must not show up in the session: attach does not replay the
  // log.
  server.AppendLog("default", "web-0", "main", "before attach\n");
  Recorder rec;
  ExecSession session(io.io(), transport, rec.Callbacks());
  // Attach joins the process that already runs, so there is no command to name.
  auto request = Command({});
  request.attach = true;
  request.stdin_ = true;
  session.Start(request);
  // The fake's main process echoes its input into its output.
  session.Write("hello\n");
  EXPECT_TRUE(rec.WaitStdout("hello\n")) << rec.out();
  // Checked after "hello" has arrived, when output is known to flow; checked earlier, an empty
  // stdout would pass without proving anything.
  EXPECT_EQ(rec.out().find("before attach"), std::string::npos);
  // The main process does not end by itself, so the session is closed from here. The test asks
  // only that on_done follows, not with which status.
  session.Close();
  ASSERT_TRUE(rec.Wait());
}

// Hands out a stale token first, the real one after the 401.
class RenewingProvider : public CredentialProvider {
 public:
  explicit RenewingProvider(std::string good) : good_(std::move(good)) {}
  // Gives the stale token on every call until Invalidate has been told that this very token was
  // rejected. The lock is there because the transport may call from another thread than the test.
  Result<Credentials> Get(const Context&) override {
    std::lock_guard lock(mu_);
    return Credentials{.token = invalidated_ ? good_ : "stale-token"};
  }
  void Invalidate(const Credentials& rejected) override {
    std::lock_guard lock(mu_);
    // Only a rejected stale token switches to the good one, but every call is counted, so a
    // rejection of the good token would show up as a second invalidation.
    if (rejected.token == "stale-token") invalidated_ = true;
    ++invalidations_;
  }
  int invalidations() {
    std::lock_guard lock(mu_);
    return invalidations_;
  }

 private:
  std::mutex mu_;
  std::string good_;
  bool invalidated_ = false;
  int invalidations_ = 0;
};

TEST_F(ExecTest, TlsIdentities) {
  FakeOptions opts;
  opts.tls = true;
  opts.auth = AuthMode::kToken;
  Serve(opts);
  auto echo = Command({"sh", "-c", "echo ok"});

  RestConfig with_token = Config();
  with_token.bearer_token = server.token();
  {
    Recorder rec;
    auto result = Run(echo, rec, Transport(with_token));
    EXPECT_TRUE(result.status) << result.status.error().message();
    EXPECT_EQ(rec.out(), "ok\n");
  }
  {
    // SNI and the certificate check use tls-server-name; the bytes still go
    // to the host.
    RestConfig named = with_token;
    // The certificate is valid for localhost and kubernetes, as the error text below lists, so
    // this name passes although the connection goes to another host string.
    named.tls_server_name = "kubernetes";
    Recorder rec;
    EXPECT_TRUE(Run(echo, rec, Transport(named)).status);
    named.tls_server_name = "wrong.example";
    Recorder wrong;
    auto result = Run(echo, wrong, Transport(named));
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(),
              "tls: failed to verify certificate: x509: certificate is valid for localhost, kubernetes, not "
              "wrong.example");
  }
  {
    RestConfig no_ca = with_token;
    // The token is still right, so the failure must come from the certificate check, before any
    // identity matters.
    no_ca.ca_data.clear();
    Recorder rec;
    auto result = Run(echo, rec, Transport(no_ca));
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(),
              "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  }
  {
    RestConfig bad = Config();
    // Here TLS succeeds and the server turns the token down, so the error must be recognisable as
    // a 401 and not as a failed connection.
    bad.bearer_token = "not-the-token";
    Recorder rec;
    auto result = Run(echo, rec, Transport(bad));
    ASSERT_FALSE(result.status);
    EXPECT_TRUE(IsUnauthorized(result.status.error())) << result.status.error().message();
  }
  {
    auto provider = std::make_shared<RenewingProvider>(server.token());
    Recorder rec;
    // Config() has no token of its own, which leaves the provider as the only source of identity.
    auto result = Run(echo, rec, Transport(Config(), TransportOptions{.credentials = provider}));
    EXPECT_TRUE(result.status) << result.status.error().message();
    EXPECT_EQ(rec.out(), "ok\n");
    // The stale token draws a 401, Invalidate is called, and one retry with the good token
    // succeeds. A count of 2 would mean that the retry was rejected as well.
    EXPECT_EQ(provider->invalidations(), 1);
  }
}

TEST_F(ExecTest, ClientCertificateIdentity) {
  FakeOptions opts;
  opts.tls = true;
  opts.auth = AuthMode::kCert;
  Serve(opts);
  RestConfig cert = Config();
  cert.cert_data = server.client_cert_pem();
  cert.key_data = server.client_key_pem();
  Recorder rec;
  // The shell in the pod expands $HOSTNAME, so the output names the pod that ran the command.
  auto result = Run(Command({"sh", "-c", "echo $HOSTNAME"}), rec, Transport(cert));
  EXPECT_TRUE(result.status) << result.status.error().message();
  EXPECT_EQ(rec.out(), "web-0\n");

  Recorder anonymous;
  // The CA is known but no client certificate is sent. The refusal must read as a 401 and not as a
  // TLS error.
  auto refused = Run(Command({"true"}), anonymous, Transport(Config()));
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(IsUnauthorized(refused.status.error())) << refused.status.error().message();
}

TEST_F(ExecTest, RefusedUpgradesReadAsTheirCause) {
  Serve();
  {
    Recorder rec;
    auto request = Command({"true"});
    request.pod = "nope";
    auto result = Run(request, rec);
    ASSERT_FALSE(result.status);
    EXPECT_TRUE(IsNotFound(result.status.error()));
    EXPECT_EQ(result.status.error().message(), "pods \"nope\" not found");
  }
  {
    Recorder rec;
    // Without attach an empty command is an error, though the attach test sends the same empty
    // list and succeeds.
    auto result = Run(Command({}), rec);
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), "you must specify at least 1 command");
  }
  // A 403 without a body is a refused protocol; with a Status it is RBAC.
  struct Case {
    std::string body;
    bool forbidden;
    std::string text;
  };
  const Case cases[] = {
      {"", false,
       "unable to upgrade connection: the server refused the WebSocket protocol (403 Forbidden with no body)"},
      {R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Forbidden","code":403,)"
       R"("message":"pods \"web-0\" is forbidden: User \"u\" cannot create resource \"pods/exec\""})",
       true, "pods \"web-0\" is forbidden: User \"u\" cannot create resource \"pods/exec\""},
  };
  for (const auto& c : cases) {
    // Answers 403 to whatever it is asked, so only the body differs between the cases. The handler
    // refers to `c`, which is fine as the server lives for one pass of the loop.
    halcyra::testing::MiniHttpServer refusing(
        [&](const halcyra::testing::MiniRequest&, halcyra::testing::MiniResponse& r) { r.Reply(403, c.body); });
    RestConfig config;
    config.host = refusing.url();
    Recorder rec;
    auto result = Run(Command({"true"}), rec, Transport(config));
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), c.text);
    // Without a Status body the error must not count as Forbidden, or callers would take a
    // protocol problem for missing rights.
    EXPECT_EQ(IsForbidden(result.status.error()), c.forbidden);
  }
  {
    RestConfig closed;
    // Nothing is expected to listen on port 1 of the loopback address, so the connect is refused
    // at once.
    closed.host = "http://127.0.0.1:1";
    Recorder rec;
    auto result = Run(Command({"true"}), rec, Transport(closed));
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  }
}

TEST_F(ExecTest, CloseEndsARunningCommand) {
  Serve();
  Recorder rec;
  ExecSession session(io.io(), transport, rec.Callbacks());
  session.Start(Command({"sh", "-c", "echo started; sleep 60"}));
  ASSERT_TRUE(rec.WaitStdout("started"));
  session.Close();
  auto result = rec.Wait();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->status);
  // Go's text for a cancelled context. Closing a running command counts as a failure, unlike
  // ending stdin over v4, which is clean.
  EXPECT_EQ(result->status.error().message(), "context canceled");
  session.Close();  // idempotent; on_done ran once (the recorder checks)
}

TEST_F(ExecTest, AConnectionThatBreaksOffIsAnErrorNotAnEnd) {
  Serve();
  Recorder rec;
  ExecSession session(io.io(), transport, rec.Callbacks());
  session.Start(Command({"sh", "-c", "echo started; sleep 60"}));
  ASSERT_TRUE(rec.WaitStdout("started"));
  server.DropStreams();
  auto result = rec.Wait();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->status);
  // The stream broke before a final status came, so the end must not pass for success and no exit
  // code may be invented.
  EXPECT_EQ(result->status.error().message(), "unexpected EOF");
  EXPECT_EQ(result->exit_code, std::nullopt);
}

TEST_F(ExecTest, DestroyingASessionSilencesItsCallbacks) {
  Serve();
  std::atomic<int> calls{0};
  {
    ExecSession session(io.io(), transport,
                        {.on_stdout = [&](std::string_view) { ++calls; },
                         .on_done = [&](const ExecResult&) { ++calls; }});
    // The echo comes 0.2 seconds after the start, when the block has ended and the session is
    // destroyed.
    session.Start(Command({"sh", "-c", "sleep 0.2; echo late"}));
  }
  // Outlasts the 0.2 second sleep, so a callback that still fired would have been counted by now.
  // `calls` lives outside the block, so even such a late call would have a valid counter.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls, 0);
}

// A forwarding proxy speaking HTTP CONNECT or SOCKS5 (no authentication),
// one connection at a time, for as long as the test runs.
class TunnelProxy {
 public:
  TunnelProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    // The zeroed address left the port at 0, which lets the kernel pick a free one; getsockname
    // reads back which.
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread reads listen_ without a lock.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelProxy() {
    // Order matters: stop_ ends the loops, the shutdown wakes a blocked accept, and the descriptor
    // is closed only after the join, so its number cannot be reused while the thread still holds
    // it.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // recv may return less than asked, so this loops until `n` bytes are in. Returns false on end of
  // stream or error, perhaps with part of the buffer filled; for n = 0 it returns true without
  // reading.
  static bool ReadN(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // Returns a connected socket that the caller must close, or -1. inet_pton takes only numeric
  // addresses, so localhost is mapped by hand.
  static int Dial(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void Serve() {
    while (!stop_) {
      int client = ::accept(listen_, nullptr, nullptr);
      // accept fails once the destructor has shut the listening socket down, and that ends the
      // thread.
      if (client < 0) return;
      int upstream = -1;
      char first = 0;
      if (!ReadN(client, &first, 1)) {
        ::close(client);
        continue;
      }
      // The first byte tells the protocols apart: a SOCKS5 greeting opens with its version, 5, and
      // an HTTP request with the C of CONNECT.
      if (first == 5) {
        // The greeting gives a count and that many methods. The count is one byte, at most 255, so
        // it fits `methods`. After the reply choosing no authentication come four request bytes,
        // then the host as a length and a name, then the port.
        unsigned char n = 0, methods[255], req[4], len = 0, port[2];
        ReadN(client, &n, 1);
        ReadN(client, methods, n);
        ::send(client, "\x05\x00", 2, MSG_NOSIGNAL);
        ReadN(client, req, 4);
        ReadN(client, &len, 1);
        std::string host(len, '\0');
        ReadN(client, host.data(), len);
        ReadN(client, port, 2);
        // The port comes high byte first: bytes 1 and 187 give 1 * 256 + 187 = 443.
        Record(fmt::format("socks {}:{}", host, port[0] * 256 + port[1]));
        upstream = Dial(host, port[0] * 256 + port[1]);
        ::send(client, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10, MSG_NOSIGNAL);
      } else {
        // Puts back the byte read to detect the protocol. The rest of the header is read one byte
        // at a time, so nothing after the blank line is taken from the tunnel's own data.
        std::string head(1, first);
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ReadN(client, &c, 1)) head.push_back(c);
        // "CONNECT " is 8 characters long. In "CONNECT localhost:6443 HTTP/1.1" the next space is
        // at 22, so 14 characters are taken: "localhost:6443".
        std::string authority = head.substr(8, head.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
        Record("connect " + authority);
        auto colon = authority.rfind(':');
        upstream = Dial(authority.substr(0, colon), std::atoi(authority.c_str() + colon + 1));
        std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      if (upstream >= 0) Pump(client, upstream);
      ::close(upstream);
      ::close(client);
    }
  }
  // Copies bytes both ways until one side ends, fails or stop_ is set; the caller closes both
  // sockets. The 50 ms poll limit is what lets an idle tunnel notice stop_.
  void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    while (!stop_) {
      if (::poll(fds, 2, 50) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read too, because recv then returns 0 or -1 and ends the tunnel.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        // 1 - i is the other side. The sockets are blocking, so a short count means that the send
        // failed, and MSG_NOSIGNAL keeps a closed peer from killing the test with SIGPIPE.
        if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }
  void Record(std::string target) {
    std::lock_guard lock(mu_);
    targets_.push_back(std::move(target));
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

TEST_F(ExecTest, GoesThroughTheConfiguredProxy) {
  FakeOptions opts;
  opts.tls = true;
  opts.auth = AuthMode::kToken;
  Serve(opts);
  for (std::string scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    // A new proxy for each scheme, so its list of targets starts empty.
    TunnelProxy proxy;
    RestConfig config = Config();
    config.bearer_token = server.token();
    // Uses the name instead of the server's url, so the recorded target shows that the proxy is
    // handed the name itself and not an address resolved by the client.
    config.host = fmt::format("https://localhost:{}", server.port());
    config.proxy_url = fmt::format("{}://127.0.0.1:{}", scheme, proxy.port());
    Recorder rec;
    auto result = Run(Command({"sh", "-c", "echo proxied"}), rec, Transport(config));
    EXPECT_TRUE(result.status) << result.status.error().message();
    EXPECT_EQ(rec.out(), "proxied\n");
    // Exactly one entry: the session went through the proxy and opened a single tunnel.
    EXPECT_THAT(proxy.targets(),
                ::testing::ElementsAre(fmt::format("{} localhost:{}", scheme == "http" ? "connect" : "socks",
                                                   server.port())));
  }
}

}  // namespace
}  // namespace halcyra::kube
