// PTYTerminal: which shell runs, with what environment, how it is closed
// (hang-up, SIGTERM, SIGKILL only when SIGTERM cannot be delivered) and what
// a closed terminal answers.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "support/backend_process.h"
#include "terminal/pty_terminal.h"

namespace halcyra::terminal {
namespace {

using namespace std::chrono_literals;

// Everything a terminal prints until its read fails.
std::string ReadAll(Terminal& t, std::optional<Error>* failure = nullptr) {
  std::string out;
  for (;;) {
    auto chunk = t.Read();
    if (!chunk) {
      // Callers that need to tell the end of the output from another failure pass `failure`; the
      // rest leave it null.
      if (failure) *failure = chunk.error();
      return out;
    }
    EXPECT_LE(chunk->size(), kReadChunkBytes);
    out += *chunk;
  }
}

// Sets an environment variable for one scope (unset when `value` is empty).
class ScopedEnv {
 public:
  // The environment belongs to the whole process, so create this before the terminal that should
  // inherit it and while no other thread reads the environment.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, since setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty string sets the variable to nothing; only nullopt removes it. The destructor keeps
    // the same distinction for the old value.
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// An executable script in a temporary folder, to stand in for a shell.
std::string Script(const halcyra::testing::TempHome& dir, const std::string& name, const std::string& body) {
  std::string path = dir.path() + "/" + name;
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

TEST(PTYTerminal, ShellProgramChoice) {
  // The requested shell wins, then $SHELL, then /bin/sh. An empty $SHELL counts as an unset one.
  struct Case {
    std::string shell;
    const char* env;
    std::string program;
  } cases[] = {
      {"bash", "/bin/zsh", "bash"},
      {"", "/bin/zsh", "/bin/zsh"},
      {"", "", "/bin/sh"},
      {"", nullptr, "/bin/sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell + " / " + (c.env ? c.env : "unset"));
    EXPECT_EQ(ShellProgram(c.shell, c.env), c.program);
  }
}

TEST(PTYTerminal, DefaultShellComesFromShellVariable) {
  halcyra::testing::TempHome dir;
  // $0 is the path the script was started by, so its output tells which file was run.
  std::string shell = Script(dir, "my-shell", "echo running $0");
  {
    ScopedEnv env("SHELL", shell);
    auto t = PTYTerminal::NewPTYTerminal("", {24, 80});
    ASSERT_TRUE(t) << t.error().message();
    // Nothing was typed, so there is no echo and the whole output can be compared.
    EXPECT_EQ(ReadAll(**t), "running " + shell + "\r\n");
    EXPECT_TRUE((*t)->Wait());
  }
  {
    ScopedEnv env("SHELL", std::nullopt);
    auto t = PTYTerminal::NewPTYTerminal("", {24, 80});
    ASSERT_TRUE(t);
    // The error is the second half of Write's result. Without the `exit` the shell would wait for
    // more input and ReadAll would not return.
    ASSERT_EQ((*t)->Write("readlink /proc/$$/exe; exit\n").second, std::nullopt);
    std::string out = ReadAll(**t);
    std::string sh = std::filesystem::canonical("/bin/sh");
    EXPECT_NE(out.find(sh + "\r\n"), std::string::npos) << out;
    EXPECT_TRUE((*t)->Wait());
  }
}

TEST(PTYTerminal, EnvironmentIsTheBackendsWithTermAndWithoutTheSecret) {
  ScopedEnv term("TERM", "dumb");
  ScopedEnv secret("HALCYRA_SESSION_SECRET", "s3cret-value");
  // Stands for the rest of the environment, which must reach the shell unchanged.
  ScopedEnv marker("HALCYRA_TERMINAL_MARKER", "inherited");
  auto t = PTYTerminal::NewPTYTerminal("/bin/sh", {24, 80});
  ASSERT_TRUE(t);
  ASSERT_EQ((*t)->Write("env; pwd; exit\n").second, std::nullopt);
  std::string out = ReadAll(**t);
  // The leading "\n" ties the match to the start of a line, so a variable whose name merely ends
  // in TERM does not count.
  EXPECT_NE(out.find("\nTERM=xterm-256color\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("TERM=dumb"), std::string::npos) << out;
  // Shows that the inherited TERM was replaced and not left beside the new one.
  EXPECT_EQ(out.find("s3cret-value"), std::string::npos) << out;
  EXPECT_EQ(out.find("HALCYRA_SESSION_SECRET"), std::string::npos) << out;
  EXPECT_NE(out.find("HALCYRA_TERMINAL_MARKER=inherited"), std::string::npos) << out;
  EXPECT_NE(out.find(std::filesystem::current_path().string() + "\r\n"), std::string::npos) << out;
  EXPECT_TRUE((*t)->Wait());
}

TEST(PTYTerminal, ShellThatCannotStart) {
  auto t = PTYTerminal::NewPTYTerminal("halcyra-missing-shell", {24, 80});
  // The failure comes from the creation itself, not from a terminal that ends right after it. The
  // name has no slash, hence the search in $PATH.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "failed to start pty: exec: \"halcyra-missing-shell\": executable file not found in $PATH");
}

TEST(PTYTerminal, ClosedTerminalAnswers) {
  auto t = PTYTerminal::NewPTYTerminal("/bin/sh", {24, 80});
  ASSERT_TRUE(t);
  // The other tests read and write without calling Start, so the shell already runs here and the
  // call just has to succeed.
  ASSERT_TRUE((*t)->Start());
  ASSERT_TRUE((*t)->Resize({30, 90}));
  ASSERT_TRUE((*t)->Close());
  ASSERT_TRUE((*t)->Close());  // the second does nothing
  EXPECT_EQ((*t)->Write("echo hi\n").second->message(), "terminal is closed");
  EXPECT_EQ((*t)->Resize({10, 10}).error().message(), "terminal is closed");
  std::optional<Error> failure;
  ReadAll(**t, &failure);  // whatever the shell printed before the close, then the end
  ASSERT_TRUE(failure);
  // Reading a closed terminal ends as if the shell had finished, unlike Write and Resize, which
  // answer "terminal is closed".
  EXPECT_EQ(failure->message(), "EOF");
  EXPECT_TRUE(failure->Is(ErrorKind::kEOF));
  (void)(*t)->Wait();  // reaped, however it ended
}

TEST(PTYTerminal, CloseSendsSigtermToAShellThatSurvivesTheHangUp) {
  halcyra::testing::TempHome dir;
  std::string marker = dir.path() + "/got-term";
  // With HUP ignored, the hang-up alone does not end the script. sh runs a trap once its
  // foreground command is over, so the short sleep lets it act on TERM within about 20 ms.
  std::string shell = Script(dir, "stubborn", "trap '' HUP\ntrap 'echo yes > " + marker +
                                                  "; exit 0' TERM\necho ready\nwhile :; do sleep 0.02; done");
  auto t = PTYTerminal::NewPTYTerminal(shell, {24, 80});
  ASSERT_TRUE(t);
  // "ready" is printed after both traps are set; a close before that could end the script by the
  // hang-up.
  auto first = (*t)->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "ready\r\n");
  // Waits on another thread, so that Close runs while a Wait is pending and a shell that does not
  // end shows up as a timeout.
  auto end = std::async(std::launch::async, [&] { return (*t)->Wait(); });
  ASSERT_TRUE((*t)->Close());
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(end.get());  // its TERM trap ran and exited 0
  // SIGKILL cannot be trapped, so the file proves that SIGTERM arrived.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(PTYTerminal, CloseAfterTheShellWasReapedOnlyLogs) {
  std::mutex mu;
  std::vector<std::string> lines;
  logger::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto t = PTYTerminal::NewPTYTerminal("/bin/true", {24, 80});
  ASSERT_TRUE(t);
  // Reaps the shell first, which leaves Close no process to signal.
  ASSERT_TRUE((*t)->Wait());
  EXPECT_TRUE((*t)->Close());  // neither SIGTERM nor SIGKILL can be delivered
  // The sink refers to `mu` and `lines`, so it is taken out before they go out of scope.
  logger::SetSink(nullptr);
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to kill process: os: process already finished"),
            lines.end());
}

TEST(PTYTerminal, ResizeReachesTheShell) {
  auto t = PTYTerminal::NewPTYTerminal("/bin/sh", {24, 80});
  ASSERT_TRUE(t);
  // Rows come first, as in the output of stty, and the resize precedes the command that prints the
  // size.
  ASSERT_TRUE((*t)->Resize({51, 177}));
  ASSERT_EQ((*t)->Write("stty size; exit\n").second, std::nullopt);
  std::string out = ReadAll(**t);
  EXPECT_NE(out.find("51 177\r\n"), std::string::npos) << out;
  EXPECT_TRUE((*t)->Wait());
}

}  // namespace
}  // namespace halcyra::terminal
