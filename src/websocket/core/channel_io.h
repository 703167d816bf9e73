// ChannelIo: the I/O threads of every application-channel connection, on an
// I/O context of the channel's own, apart from the HTTP engine's, so that the
// channel's writes have threads of their own and do not hold up HTTP I/O; the
// elastic pool that runs every hub's message handlers; and the cache of
// compressed broadcasts that its connections share.
//
// The runtime (app/runtime.h) owns the process's channel I/O and installs it
// as the current one; a program without a runtime gets a default made on the
// first channel connection. Current() and context() are thread-safe.
// Lifetime: every connection accepted on it is gone before it is destroyed
// (the channel server closes them; what its handlers still hold goes with the
// I/O context).
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace halcyra {
class ElasticPool;
}

namespace halcyra::websocket::core {

class ChannelIo {
 public:
  // Starts `threads` I/O threads (REQUIRES: >= 1).
  explicit ChannelIo(unsigned threads = kDefaultThreads);
  // Stop(), then destroys the I/O context with every handler that never ran
  // (and what those handlers hold).
  ~ChannelIo();
  ChannelIo(const ChannelIo&) = delete;
  ChannelIo& operator=(const ChannelIo&) = delete;

  // Ends the I/O threads and joins them (handlers not yet run stay queued
  // and run no more), then shuts the handler pool down (running tasks
  // return; they may still post to a connection's strand). Idempotent.
  // REQUIRES: not called from an I/O thread or a handler task.
  void Stop();

  boost::asio::io_context& context();
  ElasticPool& handler_pool();

  // The installed channel I/O, else the default one.
  static ChannelIo& Current();

  // Two threads: writes are mostly the kernel's copying, and more threads
  // measured slower (cross-thread wake-ups), compression included, since a
  // broadcast is compressed once.
  static constexpr unsigned kDefaultThreads = 2;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::websocket::core
