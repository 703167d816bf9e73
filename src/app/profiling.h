// The profiling routes under /debug/pprof: pages of the runtime profiler and
// three routes that write CPU and heap profiles to fixed files.
//
// With gperftools linked (the shipped build) CPU profiles come from its
// profiler and heap profiles from tcmalloc's sampler. Pages that have no
// counterpart here answer a valid empty profile (block, mutex, threadcreate)
// or 501 with a JSON error (trace). The stacks of all running tasks are the
// "threads" page.
#pragma once

#include <string>

#include "http/engine.h"

namespace halcyra::app {

struct ProfilingFiles {
  std::string cpu = "/tmp/cpu.prof";
  std::string heap = "/tmp/heap.prof";
};

// Registers the fifteen routes on `group` (the /debug/pprof group).
void RegisterProfilingRoutes(const http::RouteGroup& group, ProfilingFiles files = {});

// A gzipped pprof profile with the given sample types and no samples.
std::string EmptyPprofProfile(const std::vector<std::pair<std::string, std::string>>& sample_types);

}  // namespace halcyra::app
