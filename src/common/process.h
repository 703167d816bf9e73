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

#include <cstddef>
#include <map>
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

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// `base` with `overrides` applied: an override replaces the variable of the
// same name (or is appended); an override whose value is empty optional
// removes the variable. The order of `base` is kept.
std::vector<std::string> EnvironmentWith(
    std::vector<std::string> base, const std::map<std::string, std::optional<std::string>>& overrides);

// The environment as the child gets it: duplicates resolved (last wins) and
// HALCYRA_SESSION_SECRET removed.
std::vector<std::string> SanitizedChildEnvironment(const std::vector<std::string>& env);

}  // namespace halcyra
