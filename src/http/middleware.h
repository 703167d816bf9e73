// The engine's own middlewares: the access log and crash recovery.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/request_context.h"

namespace halcyra::http {

// One line per request, written after the rest of the chain ran:
//   2006/01/02 - 15:04:05 | 200 |   1.234ms |       127.0.0.1 | GET     "/path?query" errors...
// The value of a `session_secret` query parameter is masked. `write` gets
// each whole line (with its newline).
HandlerFunc AccessLog(std::function<void(std::string_view)> write);
// The writer that sends lines to standard output. Lines are appended to a
// buffer that one thread writes out in batches, in order. Appending never
// waits: while 4 MiB are pending (the reader of standard output stopped
// reading) lines are dropped, and their count is written as one line
// "[access log] N lines dropped while standard output was not read" once
// the pipe takes data again. FlushStdout waits
// (at most `timeout`, a reader may have stopped reading) until everything
// appended so far is written.
std::function<void(std::string_view)> StdoutWriter();
void FlushStdout(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Owns the batcher behind StdoutWriter and FlushStdout and its writer
// thread; while it lives it is the process's (the runtime holds one,
// app/runtime.h). Without one, a default is made on first use and lives until
// the process exits. The destructor writes what is pending while standard
// output takes it without waiting (FlushStdout is the call that waits), then
// stops and joins the thread. REQUIRES: no writer from StdoutWriter() is
// used after it.
class StdoutLog {
 public:
  StdoutLog();
  ~StdoutLog();
  StdoutLog(const StdoutLog&) = delete;
  StdoutLog& operator=(const StdoutLog&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Catches a crash (an exception) in the rest of the chain. A broken
// connection only attaches the error; anything else writes the time, the
// crash value and the stack to standard error and answers 500 with an empty
// body. The process carries on.
HandlerFunc Recovery();

// The target as logged: path, "?" and query, `session_secret` masked.
std::string MaskedTarget(std::string_view path, std::string_view raw_query);

}  // namespace halcyra::http
