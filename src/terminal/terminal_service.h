// TerminalService: the process-wide table of local terminal sessions, at
// most `maxSessions` open at once (10 in this process). Each new session is
// watched by a task that waits for its process and closes the session when
// the process ends; nothing else ends a session but CloseSession.
//
// Thread-safe. One reader/writer lock guards the table and its records:
// exclusive for CreateSession (the process start included), GetSession and
// GetTerminal (both write LastUsed) and CloseSession (the terminal's Close
// included); shared for ListSessions. The watcher is handed its terminal when
// it starts (so a session closed before the watcher ran still has its
// process reaped) and waits for the process outside the lock. The service's
// lock may be held while a terminal's lock is taken, never the other way
// round.
//
// Destroying the service closes every session still open and joins the
// watchers (a shell that survives the hang-up and SIGTERM holds that up).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "runtime/task_threads.h"
#include "terminal/terminal.h"

namespace halcyra::terminal {

class TerminalService {
 public:
  TerminalService(std::shared_ptr<TerminalFactory> factory, size_t maxSessions);
  ~TerminalService();
  TerminalService(const TerminalService&) = delete;
  TerminalService& operator=(const TerminalService&) = delete;

  // A new session with a running shell. Errors: "maximum number of sessions
  // (%d) reached"; "failed to create terminal: %w"; "failed to start
  // terminal: %w".
  Result<Session> CreateSession(const Context& ctx, const std::string& shell, TerminalSize size);
  // The record / the terminal, with LastUsed set to now. Error "session not
  // found: %s".
  Result<Session> GetSession(const std::string& id);
  Result<TerminalPtr> GetTerminal(const std::string& id);
  // Closes the terminal (a failure only logged) and forgets the session.
  // Error "session not found: %s".
  Status CloseSession(const std::string& id);
  // Every record, in no particular order.
  Result<std::vector<Session>> ListSessions();

  // Returns when `ctx` ends; closes nothing (no session ends for being idle).
  void StartCleanupWorker(const Context& ctx);

 private:
  struct sessionEntry {
    Session session;
    TerminalPtr terminal;
  };

  // The task of each new session: waits for its process, then closes it.
  void monitorSession(const std::string& id, const TerminalPtr& terminal);

  const std::shared_ptr<TerminalFactory> factory_;
  std::map<std::string, sessionEntry> sessions_;
  SharedMutex mu_;
  const size_t maxSessions_;
  TaskThreads monitors_;  // last: joined before the table goes
};

}  // namespace halcyra::terminal
