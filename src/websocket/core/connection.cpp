/*
 * Holds the socket-free half of a connection: its state, its metadata and the send queue with a
 * running byte total. Send appends and wakes the derived class's writer through OnQueued, and that
 * writer takes buffers with PopQueued until it gets null. Close only starts the shutdown; the
 * derived class ends it with DropQueued and FinishClose.
 */
#include "websocket/core/connection.h"

namespace halcyra::websocket::core {

Connection::Connection(ConnectionID id, ConnectionConfig config)
    : id_(std::move(id)), config_(config), ctx_(halcyra::Context::WithCancel(halcyra::Context::Background())) {
  state_.store(static_cast<int32_t>(ConnectionState::kOpen), std::memory_order_release);
}

Connection::~Connection() { ctx_.Cancel(); }

void Connection::SetMetadata(std::string key, boost::json::value value) {
  std::lock_guard lock(metadata_mu_);
  metadata_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<boost::json::value> Connection::Metadata(const std::string& key) const {
  std::lock_guard lock(metadata_mu_);
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

Status Connection::Send(SharedBuffer data) {
  if (State() != ConnectionState::kOpen) return Fail(ErrConnectionClosed());
  if (static_cast<int64_t>(data->size()) > config_.max_message_size) return Fail(ErrInvalidMessage());
  bool was_empty = false;
  {
    std::lock_guard lock(queue_mu_);
    // Both limits must hold; with the default 64 MiB cap and 60 MiB queued, a 4 MiB message fits
    // exactly and one byte more is refused.
    bool room = queue_.size() < config_.send_channel_size &&
                queued_bytes_ + data->size() <= config_.max_queued_bytes;
    if (room) {
      was_empty = queue_.empty();
      queued_bytes_ += data->size();
      queue_.push_back(std::move(data));
    } else if (ctx_.Done()) {
      return Fail(ErrConnectionClosed());
    } else {
      return Fail(ErrRateLimitExceeded());
    }
  }
  // Only the send that finds the queue empty wakes the writer, so the writer must drain to null
  // before it waits.
  if (was_empty) OnQueued();
  return {};
}

Status Connection::Close() {
  int32_t open = static_cast<int32_t>(ConnectionState::kOpen);
  // The exchange lets one caller through, so the cancel and the hook run once.
  if (!state_.compare_exchange_strong(open, static_cast<int32_t>(ConnectionState::kClosing),
                                      std::memory_order_acq_rel)) {
    return {};
  }
  ctx_.Cancel();
  OnCloseRequested();
  return {};
}

void Connection::FinishClose() {
  int32_t closing = static_cast<int32_t>(ConnectionState::kClosing);
  // Does nothing unless Close came first: an open connection stays open.
  state_.compare_exchange_strong(closing, static_cast<int32_t>(ConnectionState::kClosed), std::memory_order_acq_rel);
}

SharedBuffer Connection::PopQueued() {
  std::lock_guard lock(queue_mu_);
  if (queue_.empty()) return nullptr;
  SharedBuffer next = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= next->size();
  return next;
}

void Connection::DropQueued() {
  // The swapped-out buffers are released after the lock, so senders don't wait for the frees.
  std::deque<SharedBuffer> dropped;
  {
    std::lock_guard lock(queue_mu_);
    dropped.swap(queue_);
    queued_bytes_ = 0;
  }
}

size_t Connection::QueuedMessages() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

size_t Connection::QueuedBytes() const {
  std::lock_guard lock(queue_mu_);
  return queued_bytes_;
}

}  // namespace halcyra::websocket::core
