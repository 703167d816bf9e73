// Runtime: the one owner of the process's shared machinery: the deadline
// timer, the curl engine, the standard-output writer of the access log, the
// elastic pool, the channel's I/O threads with its handler pool and
// compression cache, and the memory watchdog. The entry builds it before any
// service and destroys it after every service is gone (see Backend, app.h).
//
// While it lives, each piece is the process's current instance
// (DeadlineTimer::Current(), CurlEngine::Shared(), ElasticPool::Shared(),
// StdoutWriter(), ChannelIo::Current()); the destructor tears them down in reverse order of
// building, joins every thread they started, and clears them. Code that runs
// without a runtime (unit tests, benchmarks) gets the defaults of
// common/process_instance.h.
//
// Lifetime: at most one Runtime at a time (a second one aborts). REQUIRES
// before destruction: every service that uses the machinery is shut down and
// destroyed, so no task still waits on it. Not thread-safe: built and
// destroyed by one thread.
#pragma once

#include <memory>
#include <optional>

#include "app/memory_limit.h"
#include "common/context.h"
#include "common/process_instance.h"
#include "runtime/worker_pool.h"
#include "http/middleware.h"
#include "kube/transport/transport.h"
#include "websocket/core/channel_io.h"

namespace halcyra::app {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  DeadlineTimer& deadlines() { return *deadlines_; }
  kube::CurlEngine& curl() { return *curl_; }
  ElasticPool& pool() { return *pool_; }
  websocket::core::ChannelIo& channel_io() { return *channel_io_; }

 private:
  // In the order of building.
  std::unique_ptr<DeadlineTimer> deadlines_;
  std::optional<ProcessInstance<DeadlineTimer>::Installer> deadlines_installed_;
  std::unique_ptr<kube::CurlEngine> curl_;
  std::optional<ProcessInstance<kube::CurlEngine>::Installer> curl_installed_;
  std::unique_ptr<http::StdoutLog> stdout_log_;  // installs itself
  std::unique_ptr<ElasticPool> pool_;
  std::optional<ProcessInstance<ElasticPool>::Installer> pool_installed_;
  std::unique_ptr<websocket::core::ChannelIo> channel_io_;
  std::optional<ProcessInstance<websocket::core::ChannelIo>::Installer> channel_io_installed_;
  std::unique_ptr<MemoryWatchdog> memory_watchdog_;
};

}  // namespace halcyra::app
