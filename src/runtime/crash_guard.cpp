/*
 * Ends the process with a report on stderr and exit status 2 when a task throws, std::terminate
 * runs or a fatal signal arrives. Guarded tasks go through CrashWith, which also logs the crash
 * and hands it to the fault reporter before ReportAndExit; the terminate handler goes to
 * ReportAndExit directly. Both share one mutex, which is taken and never released. Signals take a
 * separate path with its own atomic flag, because locks, allocation and stdio are not allowed in a
 * signal handler. Two further helpers adjust process-wide settings: the descriptor limit and
 * SIGPIPE.
 */
#include "runtime/crash_guard.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/json.hpp>
#include <boost/stacktrace.hpp>

#include "common/error.h"
#include "faults/faults.h"
#include "logger/logger.h"

namespace halcyra {
namespace {

// Only the first crash of the process reports; a second thread that crashes
// meanwhile waits here until the first one has ended the process.
std::mutex& CrashMutex() {
  // Allocated and never freed, so the mutex still exists if a thread crashes while static objects
  // are being destroyed.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

[[noreturn]] void ReportAndExit(std::string_view value, const std::string& stack) {
  std::fflush(stdout);
  std::string report = fmt::format("panic: {}\n\n{}", value, stack);
  if (report.empty() || report.back() != '\n') report.push_back('\n');
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors, which could hang or crash again while
  // other threads are running. Buffered output is therefore flushed by hand above.
  std::_Exit(2);
}

[[noreturn]] void OnTerminate() {
  std::string value = "terminate called without an active exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      // Rethrowing makes the exception the one being handled, which CurrentExceptionText needs for
      // its bare throw.
      std::rethrow_exception(e);
    } catch (...) {
      value = CurrentExceptionText();
    }
  }
  CrashMutex().lock();  // never unlocked: the process ends below
  ReportAndExit(value, StackText());
}

#ifndef HALCYRA_SANITIZED
// write may accept part of the text, so the loop continues from where it stopped. An error ends it
// quietly, as there is nowhere left to report to.
void WriteAll(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    default: return "fatal signal";
  }
}

std::atomic<bool> g_in_fatal_signal{false};

// The exchange lets one caller through. The handler then uses just write and _exit, with text
// built in a local buffer.
void OnFatalSignal(int sig, siginfo_t* info, void*) {
  if (g_in_fatal_signal.exchange(true)) {
    // Another thread is already reporting; let it finish.
    for (;;) pause();
  }
  // Only async-signal-safe calls from here on.
  WriteAll("panic: ");
  WriteAll(SignalName(sig));
  char addr[2 + 16 + 2] = "0x";
  uintptr_t a = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  // Formats by hand because printf functions are not async-signal-safe. The highest four bits come
  // first: i = 0 shifts by 60, i = 15 by 0, giving 16 digits with leading zeros.
  for (int i = 0; i < 16; ++i) addr[2 + i] = "0123456789abcdef"[(a >> (60 - 4 * i)) & 0xF];
  addr[18] = '\n';
  addr[19] = '\0';
  WriteAll(" at address ");
  WriteAll(addr);
  WriteAll("\n");
  _exit(2);
}

#endif

}  // namespace

// Replaces each "%v" in one pass over format, so a "%v" inside value is copied as it is and not
// expanded again. "task: %v" with "boom" gives "task: boom".
std::string FormatCrashText(std::string_view format, std::string_view value) {
  std::string out;
  out.reserve(format.size() + value.size());
  size_t i = 0;
  while (i < format.size()) {
    size_t p = format.find("%v", i);
    if (p == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, p - i));
    out.append(value);
    i = p + 2;
  }
  return out;
}

// Must be called while an exception is being handled: a bare throw with none active calls
// std::terminate.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackText() {
  try {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    // A failure to collect the stack must not replace the crash being reported, so a fixed text
    // stands in.
    return "(stack unavailable)\n";
  }
}

// Does not return to its caller. The log entry and the fault report come first, since
// ReportAndExit ends the process.
void CrashWith(std::string_view log_format, std::string_view error_format, std::string_view value,
               const boost::json::object& extra) {
  CrashMutex().lock();  // never unlocked: the process ends below
  std::string stack = StackText();
  logger::Write(FormatCrashText(log_format, value));
  boost::json::object context = extra;
  // Set after copying extra, so these two keys win over entries of the same name from the caller.
  context["panic"] = value;
  context["stack"] = stack;
  faults::CaptureExceptionWithContext(Error(FormatCrashText(error_format, value)), context);
  ReportAndExit(value, stack);
}

void GuardTask(std::string_view log_format, std::string_view error_format, const std::function<void()>& fn) {
  GuardTaskWithContext(log_format, error_format, {}, fn);
}

void GuardTaskWithContext(std::string_view log_format, std::string_view error_format,
                          const boost::json::object& context, const std::function<void()>& fn) {
  std::string value;
  try {
    fn();
    return;
  } catch (...) {
    // The text is copied out because the exception object may be gone once the handler ends, and
    // CrashWith runs after that.
    value = CurrentExceptionText();
  }
  CrashWith(log_format, error_format, value, context);
}

void InstallFatalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(OnTerminate);
#ifndef HALCYRA_SANITIZED
    InstallThreadSignalStack();
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    // SA_SIGINFO supplies the fault address. SA_ONSTACK runs the handler on the alternate stack,
    // without which a stack overflow would leave it no room to run.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
#endif
  });
}

// Returns the soft limit in force afterwards, or -1 when it cannot be read. If raising fails, that
// is the old limit.
long RaiseFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY) {
    // Linux refuses an infinite descriptor limit; nr_open is the real ceiling.
    target = 1024 * 1024;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long v = 0;
      if (std::fscanf(f, "%lu", &v) == 1 && v > 0) target = v;
      std::fclose(f);
    }
  }
  // The soft limit is raised when below the target and never lowered.
  if (rl.rlim_cur < target) {
    struct rlimit raised = rl;
    raised.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl.rlim_cur = target;
  }
  return static_cast<long>(rl.rlim_cur);
}

// With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of killing the
// process.
void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace halcyra
