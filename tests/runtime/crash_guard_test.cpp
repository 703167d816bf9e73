/*
 * Checks that a crash, whether an exception, a terminate call or a fatal signal, ends the process
 * with status 2 and a "panic:" text on standard error. Such cases run as death tests: the
 * statement executes in a child process, and the parent matches its exit status and standard
 * error. Several children end with std::_Exit(0), so a crash that was survived shows up as the
 * wrong status. The signal handlers are installed inside the child, which keeps the test process's
 * own handlers as they were. Text formatting, stack text and the file limit are tested directly.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "runtime/crash_guard.h"
#include "runtime/worker_pool.h"
#include "logger/logger.h"

namespace halcyra {
namespace {

// Sends the process log to stderr so that death tests can match it.
void LogToStderr() {
  // A string_view need not end in a null byte, so the length is passed as the precision, which
  // printf takes as an int.
  logger::SetSink([](std::string_view line) { std::fprintf(stderr, "LOG %.*s\n", int(line.size()), line.data()); });
}

class CrashGuardTest : public ::testing::Test {
 protected:
  // In this style the child starts the test binary anew and runs up to the death test, instead of
  // continuing from a bare fork, which is unreliable once threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(FormatCrashText, ReplacesEveryVerb) {
  EXPECT_EQ(FormatCrashText("[PANIC] HTTP Server: %v", "boom"), "[PANIC] HTTP Server: boom");
  EXPECT_EQ(FormatCrashText("%v and %v", "x"), "x and x");
  EXPECT_EQ(FormatCrashText("no verb", "x"), "no verb");
  // A percent sign without the v stays as it is.
  EXPECT_EQ(FormatCrashText("100% %v", "done"), "100% done");
  // Inserted text is not scanned again, so an error message that itself contains %v comes out
  // unchanged.
  EXPECT_EQ(FormatCrashText("%v", "%v"), "%v");
}

TEST_F(CrashGuardTest, NormalEndDoesNothing) {
  bool ran = false;
  GuardTask("[PANIC] X: %v", "panic in x: %v", [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(CrashGuardTest, ThrownExceptionIsLoggedCapturedAndEndsWithStatus2) {
  EXPECT_EXIT(
      {
        LogToStderr();
        GuardTask("[FATAL] Panic in main: %v", "panic in main: %v",
                  [] { throw std::runtime_error("store cannot be opened"); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2),
      "LOG \\[FATAL\\] Panic in main: store cannot be opened\n"
      "LOG \\[ERROR\\] panic in main: store cannot be opened \\| context=\\{\"panic\":\"store cannot be opened\","
      "\"stack\":\"[^\"]+(.|\n)*"
      "panic: store cannot be opened\n\n");
}

// An int has no what(), so a fixed text stands in for the message.
TEST_F(CrashGuardTest, NonStandardExceptionIsAnUnknownCrash) {
  EXPECT_EXIT(GuardTask("[PANIC] Stdin monitor: %v", "panic in stdin monitor: %v", [] { throw 42; }),
              ::testing::ExitedWithCode(2), "panic: unknown exception");
}

// Death tests match standard error, so the child points stdout there. Full buffering with 4096
// bytes holds the 14 bytes back, and they appear only if the crash path flushes stdout before it
// exits.
TEST_F(CrashGuardTest, StdoutIsFlushedBeforeTheExit) {
  // Buffered standard output (the access log) reaches its reader.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::fputs("buffered-line\n", stdout);
        GuardTask("%v", "%v", [] { throw std::logic_error("x"); });
      },
      ::testing::ExitedWithCode(2), "buffered-line");
}

// No GuardTask is involved: an exception leaving a thread's function calls std::terminate, where
// the installed handler takes over.
TEST_F(CrashGuardTest, UncaughtExceptionInAThreadEndsWithStatus2) {
  EXPECT_EXIT(
      {
        InstallFatalHandlers();
        std::thread([] { throw std::runtime_error("lost in a thread"); }).join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "panic: lost in a thread");
}

TEST_F(CrashGuardTest, TerminateWithoutExceptionEndsWithStatus2) {
  EXPECT_EXIT(
      {
        InstallFatalHandlers();
        std::terminate();
      },
      ::testing::ExitedWithCode(2), "panic: terminate called without an active exception");
}

TEST_F(CrashGuardTest, FatalSignalsEndWithStatus2) {
#ifdef HALCYRA_SANITIZED
  GTEST_SKIP() << "the sanitizers own the fatal signals in this build";
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    EXPECT_EXIT(
        {
          InstallFatalHandlers();
          raise(sig);
        },
        ::testing::ExitedWithCode(2), "panic: SIG")
        << sig;
  }
  // A real memory fault, in addition to the raised signals above. The volatile access keeps the
  // compiler from dropping the write.
  EXPECT_EXIT(
      {
        InstallFatalHandlers();
        volatile int* null_pointer = nullptr;
        *null_pointer = 1;
      },
      ::testing::ExitedWithCode(2), "panic: SIGSEGV");
#endif
}

// Volatile, so the compiler must read it on each call and cannot treat the recursion as endless.
volatile bool g_keep_going = true;

// Recurses until the stack runs out.
int Overflow(int depth) {
  // Each call uses at least 1 KiB of stack, and volatile keeps the array from being optimised
  // away.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!g_keep_going) return frame[0];
  // Adding frame[0] after the call leaves work to do on return, so the recursion cannot become a
  // loop that uses no stack.
  return Overflow(depth + 1) + frame[0];
}

// A handler cannot run on a stack that is used up, so it needs an alternate one, and that is set
// per thread. The plain thread installs its own, while the pool's task relies on the pool. The
// long sleep keeps the child alive until the task has overflowed.
TEST_F(CrashGuardTest, StackOverflowOnAnyThreadEndsWithStatus2) {
#ifdef HALCYRA_SANITIZED
  GTEST_SKIP() << "the sanitizers own the fatal signals in this build";
#else
  EXPECT_EXIT(
      {
        InstallFatalHandlers();
        std::thread([] {
          InstallThreadSignalStack();
          Overflow(0);
        }).join();
      },
      ::testing::ExitedWithCode(2), "panic: SIGSEGV");
  // The pools' threads have their signal stack as well.
  EXPECT_EXIT(
      {
        InstallFatalHandlers();
        ElasticPool pool;
        pool.TrySubmit([] { Overflow(0); });
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::ExitedWithCode(2), "panic: SIGSEGV");
#endif
}

TEST(StackText, ListsFrames) {
  std::string stack = StackText();
  EXPECT_FALSE(stack.empty());
  EXPECT_NE(stack.find('\n'), std::string::npos);
}

TEST(ProcessLimits, FileLimitRisesToTheHardLimit) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // This raises the limit of the test process itself, and it stays raised for later tests.
  long now = RaiseFileLimit();
  struct rlimit after {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(static_cast<rlim_t>(now), after.rlim_cur);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  // With an unlimited hard limit the exact result is left open, so the equality is checked for
  // finite ones.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
}

// Without the call, writing to a pipe with no reader would kill the child by SIGPIPE. Status 3
// means that the pipe could not be made, 4 that the write did not fail with EPIPE.
TEST_F(CrashGuardTest, IgnoredSigpipeTurnsIntoEpipe) {
  EXPECT_EXIT(
      {
        IgnoreSigpipe();
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(3);
        close(fds[0]);
        ssize_t n = write(fds[1], "x", 1);
        std::_Exit(n < 0 && errno == EPIPE ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halcyra
