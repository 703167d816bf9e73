/*
 * Passes log lines to one replaceable sink, which Init picks from the environment. The sink and
 * its flag are shared process-wide, and until a sink is set, writes are dropped.
 */
#include "logger/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace halcyra::logger {
namespace {

struct LogState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
  std::atomic<bool> enabled{false};
};

LogState& State() {
  static LogState* state = new LogState();  // outlives every thread
  return *state;
}

std::function<void(std::string_view)> DebugSink() {
  const char* target = std::getenv("HALCYRA_DEBUG_LOG");
  if (target == nullptr || *target == '\0') return {};
  FILE* out = std::string_view(target) == "stderr" ? stderr : std::fopen(target, "a");
  if (out == nullptr) return {};
  return [out](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    // Adds a newline only if the line lacks one.
    if (line.empty() || line.back() != '\n') std::fputc('\n', out);
    std::fflush(out);
  };
}

}  // namespace

Status Init() {
  SetSink(DebugSink());
  return {};
}

void SetSink(std::function<void(std::string_view)> sink) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  // Must come before the move, which leaves the parameter in an unspecified state.
  s.enabled = static_cast<bool>(sink);
  s.sink = std::move(sink);
}

bool Enabled() { return State().enabled.load(std::memory_order_relaxed); }

void Write(std::string_view line) {
  auto& s = State();
  // Skips the lock when logging is off; the sink is tested again under it.
  if (!s.enabled.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(s.mu);
  // Runs with the mutex held, so a sink must not call Write or SetSink.
  if (s.sink) s.sink(line);
}

}  // namespace halcyra::logger
