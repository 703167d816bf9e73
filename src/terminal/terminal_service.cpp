/*
 * Keeps the table of open terminal sessions and ties each one to the life of its shell.
 * CreateSession starts a terminal through the factory, records it under a new id and starts a
 * monitor task that waits for the process and then calls CloseSession. When CloseSession is called
 * from outside instead, closing the terminal normally ends the shell, which lets the monitor
 * finish.
 */
#include "terminal/terminal_service.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logger/logger.h"

namespace halcyra::terminal {
namespace {

// The generator is not safe for use by several threads at once, so each thread keeps its own; this
// avoids both a lock and a new generator per id.
std::string NewSessionID() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

Error SessionNotFound(const std::string& id) {
  return Error(fmt::format("session not found: {}", id), ErrorKind::kNotFound);
}

}  // namespace

TerminalService::TerminalService(std::shared_ptr<TerminalFactory> factory, size_t maxSessions)
    : factory_(std::move(factory)),
      maxSessions_(maxSessions),
      monitors_(TaskGuardTexts{"[PANIC] Terminal session monitor: %v", "panic in terminal session monitor: %v"}) {}

TerminalService::~TerminalService() {
  // The ids are copied first because CloseSession takes the same lock exclusively and erases from
  // the table. A monitor may close a session in between; the resulting not-found error is ignored.
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, entry] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)CloseSession(id);
  monitors_.JoinAll();
}

Result<Session> TerminalService::CreateSession(const Context&, const std::string& shell, TerminalSize size) {
  std::unique_lock lock(mu_);
  // The exclusive lock stays held from this check to the insertion, so two callers cannot both
  // take the last place: with a limit of 10 and 9 open, the second one finds 10 and fails.
  if (sessions_.size() >= maxSessions_) return Failf("maximum number of sessions ({}) reached", maxSessions_);
  auto terminal = factory_->CreateTerminal(shell, size);
  if (!terminal) return Fail(Error::Wrap("failed to create terminal", terminal.error()));
  if (auto st = (*terminal)->Start(); !st) {
    // The terminal is not in the table yet, so no later CloseSession could end it.
    if (auto closed = (*terminal)->Close(); !closed) {
      logger::Logf("Failed to close terminal after start error: {}", closed.error().message());
    }
    return Fail(Error::Wrap("failed to start terminal", st.error()));
  }
  Session session;
  session.ID = NewSessionID();
  session.CreatedAt = Time::NowLocal();
  session.LastUsed = session.CreatedAt;
  session.Shell = shell;
  sessions_[session.ID] = sessionEntry{session, *terminal};
  monitors_.Start([this, id = session.ID, terminal = *terminal] { monitorSession(id, terminal); });
  logger::Logf("Created terminal session {} with shell {}", session.ID, shell);
  return session;
}

Result<Session> TerminalService::GetSession(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(SessionNotFound(id));
  it->second.session.LastUsed = Time::NowLocal();
  return it->second.session;
}

Result<TerminalPtr> TerminalService::GetTerminal(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(SessionNotFound(id));
  it->second.session.LastUsed = Time::NowLocal();
  return it->second.terminal;
}

Status TerminalService::CloseSession(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(SessionNotFound(id));
  if (auto st = it->second.terminal->Close(); !st) {
    logger::Logf("Error closing terminal for session {}: {}", id, st.error().message());
  }
  // Erased even when the close failed, so the session stops counting towards the limit.
  sessions_.erase(it);
  logger::Logf("Closed terminal session {}", id);
  return {};
}

Result<std::vector<Session>> TerminalService::ListSessions() {
  std::shared_lock lock(mu_);
  std::vector<Session> out;
  out.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_) out.push_back(entry.session);
  return out;
}

void TerminalService::monitorSession(const std::string& id, const TerminalPtr& terminal) {
  // The terminal comes with the task rather than from the table: a session
  // closed before this task looked would otherwise leave its process
  // unreaped.
  if (auto st = terminal->Wait(); !st) {
    logger::Logf("Terminal process for session {} exited with error: {}", id, st.error().message());
  } else {
    logger::Logf("Terminal process for session {} exited normally", id);
  }
  // After an explicit CloseSession the id is already gone, so this fails with not found and is
  // only logged.
  if (auto st = CloseSession(id); !st) logger::Logf("Failed to close session {}: {}", id, st.error().message());
}

void TerminalService::StartCleanupWorker(const Context& ctx) {
  ctx.Wait();
  logger::Logf("Terminal cleanup worker shutting down");
}

}  // namespace halcyra::terminal
