// Child processes: run a program to completion and collect what it printed.
//
// Every child is started with posix_spawn and
//   - an explicit argv and environment (HALCYRA_SESSION_SECRET is always
//     removed from it, whatever the caller passes; duplicate names keep the
//     last value, as Go does);
//   - standard input from /dev/null, or a pipe fed with `stdin_data`;
//   - standard output and error captured, each up to `max_output_bytes`
//     (the rest is read and discarded, and the result says so);
//   - no other inherited descriptor, its own process group, an empty signal
//     mask and default dispositions (the backend blocks SIGINT/SIGTERM and
//     ignores SIGPIPE; children must not inherit that).
// When the Context is cancelled or its deadline passes, the whole process
// group gets SIGKILL. The child is reaped by its pid only.
//
// A program name without "/" is looked up in the PATH of this process (as Go's
// exec.Command does), not in the PATH of the child's environment; relative
// and empty PATH entries are skipped. A name with "/" is used as written.
//
// RunProcess is thread-safe; it blocks the calling thread until the child has
// exited and its output is read, so call it from a worker thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace halcyra {

inline constexpr std::string_view kSessionSecretVariable = "HALCYRA_SESSION_SECRET";

struct ProcessOptions {
  // argv[0] is the program to run (looked up in PATH when it has no "/").
  // REQUIRES: not empty.
  std::vector<std::string> argv;
  // "NAME=value" entries. Empty optional: the current environment.
  std::optional<std::vector<std::string>> env;
  // Bytes written to the child's standard input, which is then closed.
  // Empty optional: standard input is /dev/null.
  std::optional<std::string> stdin_data;
  // Working directory of the child; empty: this process's.
  std::string dir;
  // Cap of each captured stream.
  size_t max_output_bytes = 16 * 1024 * 1024;
};

struct ProcessResult {
  pid_t pid = 0;
  // The exit status, or -1 when a signal ended the child.
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool Success() const { return exit_code == 0; }
  // Go's text for an unsuccessful end ("exit status 1", "signal: killed"),
  // or nothing after a successful one.
  std::optional<Error> ExitError() const;
};

// Runs the program and waits for it. Errors (the child did not run to its own
// end):
//   - `exec: "NAME": executable file not found in $PATH` when a bare name is
//     not found; "chdir DIR: <reason>" for a missing working directory;
//     "fork/exec PATH: <reason>" when spawning fails;
//   - the context's error ("context canceled", "context deadline exceeded",
//     with its kind) when the context ended the child.
// A child that ran and exited non-zero is not an error: see ExitError.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options);

// Finds `name` as exec.LookPath does, in the given PATH value (or this
// process's PATH when empty optional). Names with "/" are returned as they are
// when they are executable files.
Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path = std::nullopt);

// This process's environment as "NAME=value" entries, with the child
// variables below applied on top.
std::vector<std::string> CurrentEnvironment();

// Child variables: values that every child started from CurrentEnvironment()
// gets in place of this process's own, kept in memory. A choice made while
// the process runs (a request picking a key file, say) goes here rather than
// into setenv, which is unsafe while other threads read the environment.
// Thread-safe. SetChildVariable replaces an earlier value of the name; an
// empty optional drops it (children get this process's own value again).
void SetChildVariable(const std::string& name, std::optional<std::string> value);
// The value set for `name`, or empty optional when none was set.
std::optional<std::string> ChildVariable(std::string_view name);

// `base` with `overrides` applied: an override replaces the variable of the
// same name (or is appended); an override whose value is empty optional
// removes the variable. The order of `base` is kept.
std::vector<std::string> EnvironmentWith(
    std::vector<std::string> base, const std::map<std::string, std::optional<std::string>>& overrides);

// The environment as the child gets it: duplicates resolved (last wins) and
// HALCYRA_SESSION_SECRET removed.
std::vector<std::string> SanitizedChildEnvironment(const std::vector<std::string>& env);

// Go's text for how a child ended: nothing for exit status 0, else
// "exit status N", "signal: terminated", "signal: killed", ...
std::optional<Error> ExitStatusError(int exit_code, int signal);

// --- a program on a pseudo-terminal --------------------------------------------

struct PtyOptions {
  // argv[0] is the program (looked up in PATH as RunProcess does).
  // REQUIRES: not empty.
  std::vector<std::string> argv;
  // "NAME=value" entries, sanitized as for every child. Empty optional: the
  // current environment.
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; empty: this process's.
  std::string dir;
  // The initial window (pixel sizes 0).
  uint16_t rows = 24;
  uint16_t cols = 80;
};

// One child started on a new pseudo-terminal (openpty): standard input,
// output and error on the terminal's child side, the child the leader of a
// new session whose controlling terminal that is, an empty signal mask and
// default dispositions, no other inherited descriptor, the environment
// sanitized as for every child. This object holds the controlling side.
//
// Thread-safe. Read and Write block until they can go on or the terminal is
// interrupted; Interrupt and Close wake every waiting call at once (a close
// while another thread reads would otherwise leave that read hanging, or
// reading whatever file gets the descriptor's number next). The child is
// signalled through a pidfd, so a signal never reaches another process that
// took the pid after this child was reaped; it is reaped by its pid.
// Destroying the object closes the terminal but neither signals nor reaps
// the child: Wait does.
class PtyProcess {
 public:
  // Starts the program. Errors: those of RunProcess for a name not found
  // ("exec: ...") or a failed spawn ("fork/exec PATH: <reason>"), and
  // "openpty: <reason>" when no terminal can be had.
  static Result<std::unique_ptr<PtyProcess>> Start(const PtyOptions& options);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Up to `max_bytes` of the child's output, waiting for at least one byte.
  // After Interrupt it reads only what is there without waiting; after
  // Close it returns what Close kept of the output still unread (up to
  // 1 MiB). Errors: "read /dev/ptmx: input/output error" (kEOF) once the
  // child side is closed by every process that held it and nothing is left;
  // "read /dev/ptmx: file already closed" (kClosed) when interrupted and
  // nothing is left.
  Result<std::string> Read(size_t max_bytes);
  // Writes all of `bytes`, waiting while the terminal's input is full.
  // Returns the count written; on failure the error, with the count written
  // before it: "write /dev/ptmx: file already closed" after Interrupt or
  // Close, "write /dev/ptmx: <reason>" otherwise.
  std::pair<size_t, std::optional<Error>> Write(std::string_view bytes);
  // Sets the window to `rows` by `cols` (pixel sizes 0).
  Status SetWindowSize(uint16_t rows, uint16_t cols);
  // The window as the terminal holds it: {rows, cols}.
  Result<std::pair<uint16_t, uint16_t>> WindowSize();

  // Makes every waiting and later Read, Write and window call fail at once.
  // Idempotent.
  void Interrupt();
  // Interrupt, then, once no call uses the descriptor, keeps the output
  // still unread for Read and closes the controlling side (the child's side
  // then hangs up: SIGHUP to its session). Returns close's error; a second
  // call succeeds doing nothing.
  Status Close();

  // Sends `sig` to the child. Fails ("os: process already finished",
  // ESRCH) once the child has been reaped.
  Status Signal(int sig);
  // Waits until the child ends and reaps it. Success for exit status 0,
  // else ExitStatusError's text. A second call fails with "wait: no child
  // processes".
  Status Wait();

 private:
  PtyProcess() = default;
  // Marks one call as using the descriptor; false once interrupted.
  bool Enter();
  void Leave();
  // Waits until the descriptor is ready for `events` or the terminal is
  // interrupted (false).
  bool WaitReady(short events);

  pid_t pid_ = 0;
  int master_ = -1;
  int pidfd_ = -1;
  int wake_ = -1;  // an eventfd, readable once interrupted
  std::mutex mu_;
  std::condition_variable idle_;
  bool interrupted_ = false;
  bool closed_ = false;
  int users_ = 0;  // calls inside the descriptor
  std::string pending_;  // output kept by Close
  std::atomic<bool> reaped_{false};
};

}  // namespace halcyra
