// Crash handling for the whole process.
//
// A crash is an exception that reaches the root of a task, a call to
// std::terminate, or a fatal signal. The process does not try to go on after
// one: it reports what it can and ends with exit status 2, which the desktop
// shell reads as "the backend crashed".
//
// GuardTask runs a task's body; when the body throws, the guard
//   1. writes its log line with the crash value ("%v" in `log_format`),
//   2. builds an error from `error_format` with the crash value,
//   3. captures that error with faults::CaptureExceptionWithContext and the
//      context {"panic": value, "stack": stack text},
//   4. writes "panic: <value>\n\n<stack>" to standard error, flushes, and ends
//      the process with _Exit(2).
// The crash value of a std::exception is its what(); anything else reads
// "unknown exception".
//
// All functions are thread-safe. InstallFatalHandlers, RaiseFileLimit and
// IgnoreSigpipe are meant for the start of main.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/signal_stack.h"

namespace halcyra {

// Runs `fn` under the crash guard described above. Returns normally when `fn`
// does.
void GuardTask(std::string_view log_format, std::string_view error_format, const std::function<void()>& fn);

// GuardTask whose captured context also holds the keys of `context`.
void GuardTaskWithContext(std::string_view log_format, std::string_view error_format,
                          const boost::json::object& context, const std::function<void()>& fn);
// The crash path of GuardTask for a value already at hand, with more context
// keys beside "panic" and "stack". Never returns.
[[noreturn]] void CrashWith(std::string_view log_format, std::string_view error_format, std::string_view value,
                            const boost::json::object& context = {});

// The text of the exception being handled: what() of a std::exception,
// "unknown exception" otherwise. REQUIRES: called inside a catch block.
std::string CurrentExceptionText();

// The current thread's stack as text, one frame a line.
std::string StackText();

// Replaces every "%v" in `format` with `value` (the guard texts use Go's verb).
std::string FormatCrashText(std::string_view format, std::string_view value);

// std::set_terminate handler that writes "panic: <value>" and the stack to
// standard error and exits with status 2; and, unless the build runs under
// sanitizers (HALCYRA_SANITIZED, they own these signals), handlers for SIGSEGV,
// SIGBUS, SIGFPE, SIGILL and SIGABRT that write a short report with
// async-signal-safe calls and _exit(2). Idempotent.
void InstallFatalHandlers();

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the new soft limit
// (the old one when raising failed).
long RaiseFileLimit();

// Ignores SIGPIPE process-wide: a write to a closed socket or pipe then fails
// with EPIPE instead of killing the process.
void IgnoreSigpipe();

}  // namespace halcyra
