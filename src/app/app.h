// The program's entry: builds every long-lived service once, binds the
// listener, announces the port on standard output, serves, and on SIGINT,
// SIGTERM, a failing server or (with a session secret) the end of standard
// input runs the ordered shutdown. Returns the exit status.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"

namespace halcyra::db {
class DB;
}

namespace halcyra::app {

// Backend: the whole service set as the entry runs it. Start builds, in this
// order, the runtime (app/runtime.h), the HTTP engine, every long-lived
// service (cluster access object, bus and cache, handler with the store,
// status manager, application channel, routes) and the HTTP server, bound
// where PORT says. Shutdown runs the ordered shutdown and then tears all of
// it down in reverse order, joining every thread that any of it started; the
// destructor does the same (without the log lines) when Shutdown never ran.
// Not thread-safe: one thread starts, serves and shuts down. At most one
// Backend at a time (its runtime is the process's).
class Backend {
 public:
  // Fails with the exit status when start-up stops before serving: 1 when
  // the theme folder cannot be made, 0 when the listener cannot be bound.
  static std::expected<std::unique_ptr<Backend>, int> Start();
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  int port() const;

  // Starts the serve thread (joined by Shutdown); `on_failed` runs on it
  // when serving fails for good. REQUIRES: called once.
  void Serve(std::function<void()> on_failed);

  // The ordered shutdown and the tear-down. One 30 s deadline bounds every
  // step of the shutdown; when a step did not end by then, the tear-down is
  // skipped and everything is left to the process's end (a task still uses
  // it). Later calls do nothing.
  void Shutdown();

 private:
  Backend();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// REQUIRES: called once, from main, before any other thread exists.
int Main();

// The address `PORT` asks for: "" -> "127.0.0.1:53727"; "8080" ->
// "127.0.0.1:8080"; ":8080" -> "127.0.0.1:8080"; anything else as written.
std::string ConfiguredAddress(const std::string& port_env);

// The metrics settings of a cluster as the Mimir provider reads them at
// every call: the stored tenant, and the stored (namespace, Service); empty
// texts when the store is gone, has no row for the cluster or fails. Safe
// from any task.
std::string lookupMimirTenant(const std::weak_ptr<db::DB>& store, const std::string& cluster);
std::pair<std::string, std::string> lookupMimirService(const std::weak_ptr<db::DB>& store, const std::string& cluster);

}  // namespace halcyra::app
