// PTYTerminal: one shell process on a pseudo-terminal of its own, and the
// factory that starts them for the terminal service.
//
// The shell is the one asked for, else $SHELL, else /bin/sh, started with no
// arguments in the backend's working folder, with the backend's environment
// plus TERM=xterm-256color and without HALCYRA_SESSION_SECRET (no child gets
// the secret), as the leader of a new session whose controlling terminal is
// the pseudo-terminal.
//
// Thread-safe: Write, Resize and Close are serialised by one lock that also
// guards the closed flag; Read runs outside it, so a Close during a pending
// Read (or a Write waiting for the shell to take its input) ends that call
// at once, once the output already there has been read. Close hangs the terminal up (the shell's session gets SIGHUP),
// then sends the shell SIGTERM, and SIGKILL only when SIGTERM cannot be
// delivered; it does not wait. Wait reaps the shell.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/process.h"
#include "terminal/terminal.h"

namespace halcyra::terminal {

// Most bytes one Read returns.
inline constexpr size_t kReadChunkBytes = 4096;

class PTYTerminal final : public Terminal {
 public:
  // Starts the shell on a `size` window. Fails with "failed to start pty: %w"
  // (a shell not found, a spawn or terminal failure).
  static Result<std::shared_ptr<PTYTerminal>> NewPTYTerminal(const std::string& shell, TerminalSize size);
  ~PTYTerminal() override;

  // Nothing to do: the shell already runs.
  Status Start() override;
  // Up to 4096 bytes. Once closed, the output the terminal still held at
  // its close (so a shell's last lines before it ended are not lost), then
  // "EOF" (kEOF).
  Result<std::string> Read() override;
  // Fails with "terminal is closed" once closed, else as the system says.
  std::pair<size_t, std::optional<Error>> Write(std::string_view bytes) override;
  Status Resize(TerminalSize size) override;
  // Fails with "failed to close pty: %w" (and then sends no signal) when the
  // terminal cannot be closed; a failure to kill is only logged ("Failed to
  // kill process: %v").
  Status Close() override;
  Status Wait() override;

  // The shell's process id (tests and diagnostics).
  pid_t pid() const { return process_->pid(); }

 private:
  explicit PTYTerminal(std::unique_ptr<PtyProcess> process) : process_(std::move(process)) {}

  const std::unique_ptr<PtyProcess> process_;
  std::mutex mu_;  // closed_, writes, resizes
  bool closed_ = false;
};

// Starts PTYTerminals. No state.
class PTYTerminalFactory final : public TerminalFactory {
 public:
  Result<TerminalPtr> CreateTerminal(const std::string& shell, TerminalSize size) override;
};

// The program a terminal runs for `shell`: itself when not empty, else the
// value of `shell_env` ($SHELL) when not empty, else "/bin/sh".
std::string ShellProgram(const std::string& shell, const char* shell_env);

}  // namespace halcyra::terminal
