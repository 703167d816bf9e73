// PtyProcess: a child on a pseudo-terminal of its own — the terminal as its
// controlling terminal and window, its environment, its end and exit texts,
// and closing while other threads read or write.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

// A failed start is recorded with its message and gives null, so callers must test the pointer
// before using it. EXPECT is used because ASSERT cannot return from a function with a result.
std::unique_ptr<PtyProcess> StartOk(std::vector<std::string> argv, uint16_t rows = 24, uint16_t cols = 80) {
  PtyOptions options;
  options.argv = std::move(argv);
  options.rows = rows;
  options.cols = cols;
  auto p = PtyProcess::Start(options);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? std::move(*p) : nullptr;
}

// Reads the terminal on a thread of its own until it fails.
class Collector {
 public:
  // Read runs outside the lock, so Text and Failure can answer while a read is blocked. Only the
  // append or the store of the error holds mu_.
  explicit Collector(PtyProcess& pty) : thread_([this, &pty] {
    for (;;) {
      auto chunk = pty.Read(4096);
      std::lock_guard lock(mu_);
      if (!chunk) {
        error_ = chunk.error();
        return;
      }
      text_ += *chunk;
    }
  }) {}
  // The join returns only once Read has failed, so the child must have ended or the terminal been
  // closed by then. Collectors are declared after the PtyProcess they read, which keeps it alive
  // until the thread is done.
  ~Collector() { thread_.join(); }

  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::optional<Error> Failure() {
    std::lock_guard lock(mu_);
    return error_;
  }
  // Searches all the text since the start, so a needle split over two chunks is found, and one
  // that arrived earlier matches at once.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (Text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // The error is stored after the last append and ends the thread, so once this returns true the
  // text no longer changes.
  bool WaitEnded(std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!Failure()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::optional<Error> error_;
  // Declared last so that the mutex, text and error exist before the thread starts using them.
  std::thread thread_;
};

TEST(PtyProcess, ChildLeadsANewSessionOnItsTerminal) {
  // A session's id is the pid of the process that made it, so sid equal to $$ shows the child
  // leads its own. Opening /dev/tty works only with a controlling terminal, so the last echo
  // depends on having one.
  auto pty = StartOk({"sh", "-c",
                      "echo sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$; tty; stty size; "
                      "exec </dev/tty && echo controlling"},
                     33, 101);
  ASSERT_TRUE(pty);
  Collector out(*pty);
  ASSERT_TRUE(out.WaitEnded()) << out.Text();
  std::string pid = std::to_string(pty->pid());
  EXPECT_NE(out.Text().find("sid=" + pid + " pid=" + pid), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("/dev/pts/"), std::string::npos) << out.Text();
  // stty prints rows before columns, and the terminal's output processing turns the newline into
  // \r\n.
  EXPECT_NE(out.Text().find("33 101\r\n"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("controlling"), std::string::npos) << out.Text();
  EXPECT_TRUE(pty->Wait());
}

TEST(PtyProcess, WindowSizeChangesReachTheChild) {
  auto pty = StartOk({"sh"});
  ASSERT_TRUE(pty);
  Collector out(*pty);
  ASSERT_TRUE(pty->SetWindowSize(50, 200));
  EXPECT_EQ(pty->WindowSize().value(), (std::pair<uint16_t, uint16_t>{50, 200}));
  // The terminal may echo the typed command, but the command does not contain the size, so a match
  // can come only from stty's answer.
  ASSERT_EQ(pty->Write("stty size\n").second, std::nullopt);
  EXPECT_TRUE(out.WaitFor("50 200\r\n")) << out.Text();
  // Zero by zero is accepted and passed on as it is. The earlier "50 200\r\n" does not contain "0
  // 0\r\n", so the second wait cannot match old output.
  ASSERT_TRUE(pty->SetWindowSize(0, 0));
  ASSERT_EQ(pty->Write("stty size; exit\n").second, std::nullopt);
  EXPECT_TRUE(out.WaitFor("0 0\r\n")) << out.Text();
  EXPECT_TRUE(pty->Wait());
}

TEST(PtyProcess, EnvironmentIsExplicitAndNeverHoldsTheSecret) {
  setenv("HALCYRA_SESSION_SECRET", "from-parent", 1);
  setenv("HALCYRA_PTY_MARKER", "kept", 1);
  auto inherited = StartOk({"env"});
  // The child received its environment at the start, so the parent's variables can go at once and
  // do not leak into later tests.
  unsetenv("HALCYRA_SESSION_SECRET");
  unsetenv("HALCYRA_PTY_MARKER");
  ASSERT_TRUE(inherited);
  {
    Collector out(*inherited);
    ASSERT_TRUE(out.WaitEnded());
    EXPECT_EQ(out.Text().find("from-parent"), std::string::npos);
    EXPECT_NE(out.Text().find("HALCYRA_PTY_MARKER=kept"), std::string::npos);
  }
  EXPECT_TRUE(inherited->Wait());

  PtyOptions options;
  options.argv = {"/usr/bin/env"};
  // The secret is dropped from an explicit list too: two entries go in, and the exact comparison
  // below allows only the first to come out.
  options.env = std::vector<std::string>{"ONLY=this", "HALCYRA_SESSION_SECRET=s3cret"};
  auto explicit_env = PtyProcess::Start(options);
  ASSERT_TRUE(explicit_env);
  Collector out(**explicit_env);
  ASSERT_TRUE(out.WaitEnded());
  EXPECT_EQ(out.Text(), "ONLY=this\r\n");
  EXPECT_TRUE((*explicit_env)->Wait());
}

TEST(PtyProcess, StartFailures) {
  // The failures come from different steps: the PATH search for a bare name, the exec of a path,
  // the change of folder although sh itself exists, and the check for an empty argv. Each must
  // surface from Start, not later as an exit status.
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string error;
  } cases[] = {
      {{"halcyra-no-such-shell"}, "", "exec: \"halcyra-no-such-shell\": executable file not found in $PATH"},
      {{"/nonexistent/shell"}, "", "fork/exec /nonexistent/shell: no such file or directory"},
      {{"sh"}, "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
      {{}, "", "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PtyOptions options;
    options.argv = c.argv;
    options.dir = c.dir;
    auto p = PtyProcess::Start(options);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(PtyProcess, WaitReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::optional<std::string> error;
  } cases[] = {
      {"exit 0", std::nullopt},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto pty = StartOk({"sh", "-c", c.script});
    ASSERT_TRUE(pty);
    auto st = pty->Wait();
    // Turns the result into an optional message, so that a clean exit compares equal to nullopt
    // and a failure to its text.
    EXPECT_EQ(st ? std::nullopt : std::optional(st.error().message()), c.error);
    // Reaped: no signal reaches whatever process takes the pid next.
    auto sig = pty->Signal(SIGTERM);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().message(), "os: process already finished");
    // The first Wait collected the child's status, so a second one has no child left to report on.
    EXPECT_EQ(pty->Wait().error().message(), "wait: no child processes");
  }
}

TEST(PtyProcess, ReadEndsWithInputOutputErrorAfterTheLastOutput) {
  // The second line has no newline: "two" must arrive although the child ends in the middle of a
  // line.
  auto pty = StartOk({"sh", "-c", "printf 'one\\ntwo'"});
  ASSERT_TRUE(pty);
  Collector out(*pty);
  ASSERT_TRUE(out.WaitEnded());
  EXPECT_EQ(out.Text(), "one\r\ntwo");
  EXPECT_EQ(out.Failure()->message(), "read /dev/ptmx: input/output error");
  // Linux reports EIO once the child's side has been closed for good. The message keeps that text
  // while the kind lets callers treat it as a normal end.
  EXPECT_TRUE(out.Failure()->Is(ErrorKind::kEOF));
  EXPECT_TRUE(pty->Wait());
}

TEST(PtyProcess, CloseKeepsOutputNotYetRead) {
  // The child has ended and nobody read its output before the close: what
  // it wrote is still there for Read, then the closed error.
  auto pty = StartOk({"sh", "-c", "printf 'last words'"});
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->Wait());
  ASSERT_TRUE(pty->Close());
  std::string text;
  for (;;) {
    // Ten bytes read at most four at a time need at least three reads, so what is kept must
    // survive several partial reads.
    auto chunk = pty->Read(4);
    if (!chunk) {
      EXPECT_EQ(chunk.error().message(), "read /dev/ptmx: file already closed");
      EXPECT_TRUE(chunk.error().Is(ErrorKind::kClosed));
      break;
    }
    EXPECT_LE(chunk->size(), 4u);
    text += *chunk;
  }
  EXPECT_EQ(text, "last words");
  EXPECT_TRUE(pty->Close());  // a second close does nothing
}

TEST(PtyProcess, CloseWakesABlockedReadAndHangsTheChildUp) {
  auto pty = StartOk({"sh", "-c", "trap 'echo hup > /dev/null; exit 7' HUP; while :; do sleep 0.05; done"});
  ASSERT_TRUE(pty);
  auto read = std::async(std::launch::async, [&] { return pty->Read(4096); });
  // The child prints nothing, so the timeout shows that the read is really blocked before Close is
  // called.
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(pty->Close());
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /dev/ptmx: file already closed");
  // Closing the controlling side hung the terminal up: SIGHUP to the child.
  auto end = std::async(std::launch::async, [&] { return pty->Wait(); });
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  auto st = end.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 7");
}

TEST(PtyProcess, CloseWakesAWriteTheChildDoesNotTake) {
  // Raw mode: a canonical line discipline would drop what passes its line
  // buffer instead of holding the writer up.
  auto pty = StartOk({"sh", "-c", "trap '' HUP; stty raw -echo; echo ready; sleep 30"});
  ASSERT_TRUE(pty);
  // "ready" is printed after stty, so having read it means raw mode is on before the large write
  // begins.
  auto ready = pty->Read(4096);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->substr(0, 5), "ready");  // raw: no output processing either
  std::string big(4u << 20, 'x');  // far more than the terminal buffers
  auto write = std::async(std::launch::async, [&] { return pty->Write(big); });
  EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(pty->Close());
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  auto [written, err] = write.get();
  // A write that is cut short returns both the count it managed and the error.
  EXPECT_LT(written, big.size());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write /dev/ptmx: file already closed");
  EXPECT_EQ(pty->Write("more").second->message(), "write /dev/ptmx: file already closed");
  EXPECT_EQ(pty->SetWindowSize(1, 1).error().message(), "ioctl /dev/ptmx: file already closed");
  // Close gives up the terminal, not the process: the child ignores HUP and lives on, and can
  // still be signalled and waited for.
  ASSERT_TRUE(pty->Signal(SIGKILL));
  EXPECT_EQ(pty->Wait().error().message(), "signal: killed");
}

TEST(PtyProcess, ControlCInterruptsTheForegroundProgram) {
  auto pty = StartOk({"sh"});
  ASSERT_TRUE(pty);
  Collector out(*pty);
  ASSERT_EQ(pty->Write("sleep 30\n").second, std::nullopt);
  std::this_thread::sleep_for(300ms);  // the sleep runs in the foreground
  // The terminal turns this byte into SIGINT for the foreground process group. The shell then
  // reports 128 + 2 = 130 for the interrupted sleep.
  ASSERT_EQ(pty->Write("\x03").second, std::nullopt);
  ASSERT_EQ(pty->Write("echo status=$?\n").second, std::nullopt);
  EXPECT_TRUE(out.WaitFor("status=130", 20s)) << out.Text();
  ASSERT_EQ(pty->Write("exit 0\n").second, std::nullopt);
  EXPECT_TRUE(pty->Wait());
}

TEST(PtyProcess, ChildStartsInTheGivenFolderWithAnEmptySignalMask) {
  std::string dir = std::filesystem::temp_directory_path();
  PtyOptions in_folder;
  in_folder.argv = {"pwd"};
  in_folder.dir = dir;
  auto pwd = PtyProcess::Start(in_folder);
  ASSERT_TRUE(pwd);
  {
    Collector out(**pwd);
    ASSERT_TRUE(out.WaitEnded());
    EXPECT_EQ(out.Text(), dir + "\r\n");
  }
  EXPECT_TRUE((*pwd)->Wait());

  // The backend blocks SIGINT and SIGTERM in its threads; the child does not
  // inherit that.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // The signals are blocked only around the start, so the child is created from a thread that
  // blocks them. The old mask returns before any assertion can leave the test.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto grep = StartOk({"grep", "^SigBlk:", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(grep);
  Collector out(*grep);
  ASSERT_TRUE(out.WaitEnded());
  // Signal n is bit n - 1 of this mask: with SIGINT (2) and SIGTERM (15) inherited it would read
  // 0000000000004002.
  EXPECT_EQ(out.Text(), "SigBlk:\t0000000000000000\r\n");
  EXPECT_TRUE(grep->Wait());
}

}  // namespace
}  // namespace halcyra
