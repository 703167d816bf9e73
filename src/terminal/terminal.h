// Local terminals: the contracts of one running terminal and of the factory
// that starts them, and the records of a window size and of a session.
//
// A Terminal is shared (shared_ptr) by the session table, the task that
// waits for its process and the task that streams its output; each
// implementation is safe for calls from those tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/time.h"

namespace halcyra::terminal {

// A window: rows and columns.
struct TerminalSize {
  uint16_t Rows = 0;
  uint16_t Cols = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// One running terminal.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Ends the terminal; a second call succeeds doing nothing. Does not wait
  // for the process.
  virtual Status Close() = 0;
  // The next output, at most 4096 bytes, waiting for some; fails at end of
  // input (kEOF) or when the terminal was closed.
  virtual Result<std::string> Read() = 0;
  virtual Status Resize(TerminalSize size) = 0;
  virtual Status Start() = 0;
  // Waits until the process ends; its exit error, none for status 0.
  virtual Status Wait() = 0;
  // Writes every byte unless it fails; the count written and the failure.
  virtual std::pair<size_t, std::optional<Error>> Write(std::string_view bytes) = 0;
};
using TerminalPtr = std::shared_ptr<Terminal>;

// Starts terminals. Thread-safe.
class TerminalFactory {
 public:
  virtual ~TerminalFactory() = default;
  // `shell` empty: the default shell.
  virtual Result<TerminalPtr> CreateTerminal(const std::string& shell, TerminalSize size) = 0;
};

// The record of one session.
struct Session {
  std::string ID;  // a random version-4 UUID, 36 characters
  Time CreatedAt;
  Time LastUsed;  // creation, then every GetSession and GetTerminal
  std::string Shell;  // as asked for; empty for the default shell
};

}  // namespace halcyra::terminal
