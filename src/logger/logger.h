// The process log: one line-oriented writer shared by the whole process.
//
// After Init() every line is discarded, unless HALCYRA_DEBUG_LOG names a sink
// for development ("stderr", or a file path to append to). Lines are written
// whole; concurrent writers never interleave. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"

namespace halcyra::logger {

// Sends the log to the discarding sink (or the debug sink). Always succeeds.
Status Init();

// Replaces the sink; tests use it to read the log. An empty function discards.
void SetSink(std::function<void(std::string_view)> sink);

// True when a sink would keep the line (lets callers skip building it).
bool Enabled();

void Write(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled()) return;
  Write(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace halcyra::logger
