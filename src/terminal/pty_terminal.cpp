/*
 * Runs one shell on a pseudo-terminal and passes reads, writes, resizes and signals on to a
 * PtyProcess. NewPTYTerminal already starts the shell, so Start has nothing left to do, and the
 * factory hands the result out as a TerminalPtr. One lock covers Write, Resize and Close; Read
 * holds it only to copy the closed flag and Wait does not take it, so both can block while another
 * thread closes the terminal.
 */
#include "terminal/pty_terminal.h"

#include <signal.h>

#include <cstdlib>

#include "logger/logger.h"

namespace halcyra::terminal {

std::string ShellProgram(const std::string& shell, const char* shell_env) {
  if (!shell.empty()) return shell;
  if (shell_env != nullptr && *shell_env != '\0') return shell_env;
  return "/bin/sh";
}

Result<std::shared_ptr<PTYTerminal>> PTYTerminal::NewPTYTerminal(const std::string& shell, TerminalSize size) {
  PtyOptions options;
  options.argv = {ShellProgram(shell, std::getenv("SHELL"))};
  options.env = EnvironmentWith(CurrentEnvironment(), {{"TERM", "xterm-256color"}});
  options.rows = size.Rows;
  options.cols = size.Cols;
  auto process = PtyProcess::Start(options);
  if (!process) return Fail(Error::Wrap("failed to start pty", process.error()));
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<PTYTerminal>(new PTYTerminal(std::move(*process)));
}

PTYTerminal::~PTYTerminal() = default;

Status PTYTerminal::Start() { return {}; }

Result<std::string> PTYTerminal::Read() {
  // Taken before the read: a Close that comes during the read leaves this false, and the caller
  // then gets the read's own error instead of EOF.
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  auto data = process_->Read(kReadChunkBytes);
  // Once closed, only the output the terminal held at its close is left.
  if (!data && closed) return Fail("EOF", ErrorKind::kEOF);
  return data;
}

std::pair<size_t, std::optional<Error>> PTYTerminal::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, Error("terminal is closed", ErrorKind::kClosed)};
  return process_->Write(bytes);
}

Status PTYTerminal::Resize(TerminalSize size) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("terminal is closed", ErrorKind::kClosed);
  return process_->SetWindowSize(size.Rows, size.Cols);
}

Status PTYTerminal::Close() {
  // A Write waiting for the shell to take its input holds the lock: wake it
  // first, so that closing never waits on the shell.
  process_->Interrupt();
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Set before the close is tried, so after a failure a second call returns success without trying
  // again.
  closed_ = true;
  if (auto st = process_->Close(); !st) return Fail(Error::Wrap("failed to close pty", st.error()));
  if (!process_->Signal(SIGTERM)) {
    if (auto st = process_->Signal(SIGKILL); !st) logger::Logf("Failed to kill process: {}", st.error().message());
  }
  return {};
}

Status PTYTerminal::Wait() { return process_->Wait(); }

Result<TerminalPtr> PTYTerminalFactory::CreateTerminal(const std::string& shell, TerminalSize size) {
  auto terminal = PTYTerminal::NewPTYTerminal(shell, size);
  if (!terminal) return Fail(terminal.error());
  return TerminalPtr(std::move(*terminal));
}

}  // namespace halcyra::terminal
