/*
 * Runs real programs through RunProcess and checks what comes back: exit status or signal,
 * captured output, or the error when a run can't start or its Context ends it. RunOk and Sh serve
 * runs that must yield a result; tests that expect an error call RunProcess themselves. Several
 * tests look from inside the child, through /proc and env, at the descriptors, process group,
 * signals and environment it was given. LookPath and the environment functions are also called
 * directly. Some tests change the environment, signal state or descriptors of the test process
 * itself for the length of a run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/process.h"
#include "support/backend_process.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

// A child that exits with a failure is still a result here and passes the expectation. When there
// is no result, the caller gets a default ProcessResult, so the test goes on to its own checks.
ProcessResult RunOk(std::vector<std::string> argv, ProcessOptions options = {}) {
  options.argv = std::move(argv);
  auto r = RunProcess(Context::Background(), options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.value_or(ProcessResult{});
}

ProcessResult Sh(const std::string& script, ProcessOptions options = {}) {
  return RunOk({"sh", "-c", script}, std::move(options));
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Tries about once a millisecond, so it gives up after 20 seconds or more, with one last try at
// the end. The predicate is called many times and has to allow that.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A child ended by a signal has exit code -1, and one that exited has signal 0. In the scripts $$
// is the shell's own pid, so the signal hits the process RunProcess waits for.
TEST(RunProcess, ReportsExitStatusAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    const char* error;
  } cases[] = {
      {"exit 0", 0, 0, nullptr},
      {"exit 1", 1, 0, "exit status 1"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -USR1 $$", -1, SIGUSR1, "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Sh(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.Success(), c.exit_code == 0) << c.script;
    auto err = r.ExitError();
    if (c.error) {
      ASSERT_TRUE(err.has_value()) << c.script;
      EXPECT_EQ(err->message(), c.error);
    } else {
      EXPECT_FALSE(err.has_value()) << c.script;
    }
  }
}

TEST(RunProcess, CapturesStdoutAndStderrSeparately) {
  ProcessResult r = Sh("printf 'out\\n'; printf 'err\\n' >&2; printf 'more'");
  EXPECT_EQ(r.stdout_data, "out\nmore");
  EXPECT_EQ(r.stderr_data, "err\n");
  EXPECT_FALSE(r.stdout_truncated);
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(RunProcess, FeedsStdinBytesOrDevNull) {
  ProcessOptions with_input;
  // The length is given because of the NUL byte in the middle: 9 bytes up to the newline, the NUL,
  // 6 for "binary" and the 0xff make 17.
  with_input.stdin_data = std::string("line one\n\0binary\xff", 17);
  EXPECT_EQ(RunOk({"cat"}, with_input).stdout_data, *with_input.stdin_data);

  // Larger than any pipe buffer, so that writing and reading interleave.
  ProcessOptions big;
  big.stdin_data = std::string(3 * 1024 * 1024, 'x');
  (*big.stdin_data)[12345] = 'y';
  ProcessResult echoed = RunOk({"cat"}, big);
  EXPECT_EQ(echoed.stdout_data.size(), big.stdin_data->size());
  // A plain comparison, since EXPECT_EQ would print both 3 MiB strings on a failure.
  EXPECT_TRUE(echoed.stdout_data == *big.stdin_data);

  ProcessOptions empty_input;
  empty_input.stdin_data = "";
  EXPECT_EQ(RunOk({"cat"}, empty_input).stdout_data, "");

  // With no stdin_data at all, a child that reads sees end of file at once and can't take the
  // test's own input.
  EXPECT_EQ(Trim(RunOk({"readlink", "/proc/self/fd/0"}).stdout_data), "/dev/null");
  EXPECT_EQ(RunOk({"cat"}).stdout_data, "");
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotHurtTheParent) {
  ProcessOptions options;
  // Far more than a pipe holds, so the write can't be finished when the child exits.
  options.stdin_data = std::string(8 * 1024 * 1024, 'z');
  ProcessResult r = RunOk({"true"}, options);  // exits without reading: EPIPE, not SIGPIPE
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, CapsEachStreamAndFlagsTheRest) {
  ProcessOptions options;
  // The limit holds for each stream by itself. What comes after the first 1000 bytes still has to
  // be read and dropped, or head would wait for room in the pipe.
  options.max_output_bytes = 1000;
  ProcessResult r = Sh("head -c 500000 /dev/zero; printf small >&2", options);
  EXPECT_EQ(r.exit_code, 0);  // the child was never blocked on a full pipe
  EXPECT_EQ(r.stdout_data.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_data, "small");
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(RunProcess, ChildInheritsNoOtherDescriptor) {
  // A descriptor without close-on-exec, far from the standard ones.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The copy made by dup2 has close-on-exec off, so a plain exec would hand 57 to the child.
  ASSERT_EQ(dup2(leaked, 57), 57);
  close(leaked);
  ProcessResult r = RunOk({"ls", "/proc/self/fd"});
  close(57);
  std::set<std::string> fds;
  std::istringstream in(r.stdout_data);
  for (std::string line; std::getline(in, line);) fds.insert(line);
  // 0, 1, 2 and the one ls opens to read the folder.
  EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2")) << r.stdout_data;
  EXPECT_LE(fds.size(), 4u) << r.stdout_data;
  EXPECT_FALSE(fds.contains("57"));
  // A new descriptor gets the lowest free number, so ls opens the folder as 3 only if nothing else
  // was inherited.
  for (const auto& fd : fds) EXPECT_LE(std::stoi(fd), 3) << r.stdout_data;
}

TEST(RunProcess, ChildGetsItsOwnProcessGroup) {
  // Field 5 of the stat line is the process group. When it equals the child's pid, the child leads
  // a group of its own, and that group can be killed without hitting the test.
  ProcessResult r = Sh("cut -d' ' -f5 /proc/$$/stat");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(std::stoi(r.stdout_data), r.pid);
  EXPECT_NE(std::stoi(r.stdout_data), getpgrp());
}

TEST(RunProcess, ChildStartsWithEmptyMaskAndDefaultSignals) {
  // Blocked and ignored signals pass through exec, so the test first puts itself into the state a
  // child would inherit.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  ProcessResult r = RunOk({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  // Restored before the first ASSERT, which could leave the test early and pass the changed state
  // on to later ones.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(sscanf(r.stdout_data.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r.stdout_data;
  EXPECT_EQ(blocked, 0u);
  // glibc's posix_spawn leaves its two internal signals (32, 33) ignored;
  // every ordinary signal is back at its default.
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << r.stdout_data;
}

TEST(RunProcess, SessionSecretNeverReachesTheChild) {
  ProcessOptions explicit_env;
  // The secret is listed twice, so a filter that removed just one entry would let the other
  // through.
  explicit_env.env = std::vector<std::string>{"A=1", "HALCYRA_SESSION_SECRET=s3cret", "A=2", "PATH=/usr/bin:/bin",
                                              "HALCYRA_SESSION_SECRET=again"};
  ProcessResult r = RunOk({"env"}, explicit_env);
  EXPECT_EQ(r.stdout_data.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.stdout_data.find("HALCYRA_SESSION_SECRET"), std::string::npos);
  EXPECT_EQ(r.stdout_data, "A=2\nPATH=/usr/bin:/bin\n");  // duplicates: the last value wins

  // Without options.env the child inherits this process's environment. The marker shows that the
  // rest does get through and only the secret is held back.
  setenv("HALCYRA_SESSION_SECRET", "from-parent", 1);
  setenv("HALCYRA_TEST_MARKER", "kept", 1);
  ProcessResult inherited = RunOk({"env"});
  unsetenv("HALCYRA_SESSION_SECRET");
  unsetenv("HALCYRA_TEST_MARKER");
  EXPECT_EQ(inherited.stdout_data.find("from-parent"), std::string::npos);
  EXPECT_NE(inherited.stdout_data.find("HALCYRA_TEST_MARKER=kept"), std::string::npos);
}

TEST(RunProcess, CancellationKillsTheWholeGroup) {
  testing::TempHome tmp;
  std::string pid_file = tmp.path() + "/grandchild.pid";
  Context ctx = Context::WithCancel(Context::Background());
  auto running = std::async(std::launch::async, [&] {
    ProcessOptions options;
    // The pid is written under another name and then renamed, so the poll below never reads a
    // half-written file. The final wait keeps the shell alive beside its sleep until the group is
    // killed.
    options.argv = {"sh", "-c", "sleep 30 & echo $! > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                                    "; wait"};
    return RunProcess(ctx, options);
  });
  pid_t grandchild = 0;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> grandchild);
  }));
  ctx.Cancel();
  auto r = running.get();
  // A cancelled run comes back as the context's error, not as a result with a signal in it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
  // The grandchild (sleep) was killed too: gone, or a zombie waiting for init.
  EXPECT_TRUE(Eventually([&] {
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie still does, so its
    // state is read from the third field of stat.
    if (kill(grandchild, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return state == "Z";
  })) << "sleep " << grandchild << " survived";
}

TEST(RunProcess, DeadlineKillsTheChild) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  ProcessOptions options;
  options.argv = {"sleep", "30"};
  auto r = RunProcess(ctx, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_EQ(r.error().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(RunProcess, CancellationAfterTheChildClosedItsOutput) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  ProcessOptions options;
  // Both pipes reach end of file at once while the sleep goes on. RunProcess must keep watching
  // the context after the output has ended, or it would sit here for 30 seconds.
  options.argv = {"sh", "-c", "exec >/dev/null 2>&1; sleep 30"};
  auto r = RunProcess(ctx, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(RunProcess, DoneContextStartsNothing) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  ProcessOptions options;
  options.argv = {"true"};
  auto r = RunProcess(ctx, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(RunProcess, MissingExecutableTexts) {
  ProcessOptions bare;
  // A bare name is searched for and fails with the "exec:" text. A name with a slash is used as it
  // stands and fails with "fork/exec".
  bare.argv = {"halcyra-no-such-program"};
  auto r = RunProcess(Context::Background(), bare);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"halcyra-no-such-program\": executable file not found in $PATH");

  ProcessOptions path;
  path.argv = {"/nonexistent/halcyra-tool"};
  auto r2 = RunProcess(Context::Background(), path);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "fork/exec /nonexistent/halcyra-tool: no such file or directory");

  testing::TempHome tmp;
  std::string plain = tmp.path() + "/plain-file";
  // A stream creates its file without execute permission, so the start fails whatever the content
  // is. The temporary stream closes the file at the end of this statement.
  std::ofstream(plain) << "#!/bin/sh\n";
  ProcessOptions not_exec;
  not_exec.argv = {plain};
  auto r3 = RunProcess(Context::Background(), not_exec);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().message(), "fork/exec " + plain + ": permission denied");
  EXPECT_FALSE(LookPath("plain-file", tmp.path()).has_value());  // found but not executable
}

TEST(RunProcess, LooksUpBareNamesInThisProcessPath) {
  // The child's own PATH does not steer the lookup (as with Go's exec).
  ProcessOptions options;
  // The shell is found although this PATH leads nowhere, and echo is built into it, so the script
  // needs no lookup of its own.
  options.env = std::vector<std::string>{"PATH=/nonexistent"};
  ProcessResult r = RunOk({"sh", "-c", "echo $PATH"}, options);
  EXPECT_EQ(r.stdout_data, "/nonexistent\n");

  auto found = LookPath("sh");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->front(), '/');
  // The empty entry between the two colons, which by custom means the current folder, is passed
  // over like the other two.
  EXPECT_FALSE(LookPath("sh", "relative/bin::.").has_value());  // relative entries are skipped
  auto in_given = LookPath("sh", "/nonexistent:/bin:/usr/bin");
  ASSERT_TRUE(in_given.has_value());
  EXPECT_TRUE(*in_given == "/bin/sh" || *in_given == "/usr/bin/sh");
}

TEST(RunProcess, RunsInTheGivenFolder) {
  testing::TempHome tmp;
  ProcessOptions options;
  options.dir = tmp.path();
  EXPECT_EQ(Trim(RunOk({"pwd"}, options).stdout_data), std::filesystem::canonical(tmp.path()).string());

  // RunOk set argv only in its own copy of the options, so it has to be given again here.
  options.argv = {"pwd"};
  options.dir = tmp.path() + "/missing";
  auto r = RunProcess(Context::Background(), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "chdir " + options.dir + ": no such file or directory");
}

TEST(RunProcess, ReapsOnlyItsOwnChild) {
  // A child of the test itself, finished before RunProcess runs: it must still
  // be ours to reap afterwards.
  pid_t own = 0;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(posix_spawnp(&own, "true", nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, own, &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  RunOk({"true"});
  int status = 0;
  // Had RunProcess waited for just any child, it could have taken this one, and waitpid would
  // return -1.
  EXPECT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(RunProcess, ManyAtOnce) {
  std::vector<std::future<ProcessResult>> runs;
  for (int i = 0; i < 16; ++i) {
    // The async policy puts each run on its own thread, so children overlap, and each must get
    // back its own number.
    runs.push_back(std::async(std::launch::async, [i] { return Sh("echo " + std::to_string(i)); }));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(runs[i].get().stdout_data, std::to_string(i) + "\n");
}

TEST(Environment, OverridesReplaceAppendAndRemove) {
  std::vector<std::string> base = {"A=1", "B=2", "C=3", "B=dup"};
  // B is replaced where it first stands and its duplicate goes, C is removed, D is added at the
  // end, and removing the absent E changes nothing.
  auto env = EnvironmentWith(base, {{"B", "20"}, {"C", std::nullopt}, {"D", "4"}, {"E", std::nullopt}});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=20", "D=4"}));
  EXPECT_EQ(EnvironmentWith(base, {}), base);

  // An entry without "=" is dropped along with the secret. X keeps its last value at that entry's
  // place, which is why Y=2 comes first.
  EXPECT_EQ(SanitizedChildEnvironment({"X=1", "broken", "HALCYRA_SESSION_SECRET=x", "Y=2", "X=3"}),
            (std::vector<std::string>{"Y=2", "X=3"}));

  setenv("HALCYRA_ENV_PROBE", "here", 1);
  auto current = CurrentEnvironment();
  unsetenv("HALCYRA_ENV_PROBE");
  EXPECT_NE(std::find(current.begin(), current.end(), "HALCYRA_ENV_PROBE=here"), current.end());
}

}  // namespace
}  // namespace halcyra
