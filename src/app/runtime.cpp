#include "app/runtime.h"

namespace halcyra::app {

Runtime::Runtime() {
  deadlines_ = std::make_unique<DeadlineTimer>();
  deadlines_installed_.emplace(*deadlines_);
  curl_ = kube::CurlEngine::New();
  curl_installed_.emplace(*curl_);
  stdout_log_ = std::make_unique<http::StdoutLog>();
  pool_ = std::make_unique<ElasticPool>();
  pool_installed_.emplace(*pool_);
  channel_io_ = std::make_unique<websocket::core::ChannelIo>();
  channel_io_installed_.emplace(*channel_io_);
  memory_watchdog_ = std::make_unique<MemoryWatchdog>();
}

// The reverse of the building, with one step split: the channel's I/O
// threads and its handler pool end before the elastic pool (pool tasks may
// still post to a connection's strand, and I/O handlers hand work to the
// pool), and the I/O context itself goes after it, taking the handlers that
// never ran. Each piece stays installed until it is destroyed.
Runtime::~Runtime() {
  memory_watchdog_.reset();
  channel_io_->Stop();
  pool_->Shutdown();
  channel_io_.reset();
  channel_io_installed_.reset();
  pool_.reset();
  pool_installed_.reset();
  stdout_log_.reset();
  curl_.reset();
  curl_installed_.reset();
  deadlines_.reset();
  deadlines_installed_.reset();
}

}  // namespace halcyra::app
