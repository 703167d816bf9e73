/*
 * Delivers watcher messages to hub subscribers by three paths: batched for one topic, at once to
 * everybody, or directly to one topic with oversized item lists split into pages. Each path wraps
 * the wire map in a WatcherMessage, which encodes it on first use and keeps the buffer for later
 * callers.
 */
#include "websocket/broadcaster.h"

#include <vector>

#include "logger/logger.h"

namespace halcyra::websocket {

const core::SharedBuffer& WatcherMessage::Encoded() const {
  // Concurrent first callers wait for one encoding and then share its buffer.
  std::call_once(encode_once_, [this] { encoded_ = std::make_shared<const std::string>(watcher::EncodeWireMap(data_)); });
  return encoded_;
}

Result<std::string> WatcherMessage::Marshal() const { return *Encoded(); }

Result<core::SharedBuffer> WatcherMessage::MarshalShared() const { return Encoded(); }

std::string WatcherMessageType(const watcher::WireMap& data) {
  if (auto it = data.find("type"); it != data.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  }
  return "event";
}

std::shared_ptr<WatcherBroadcaster> WatcherBroadcaster::NewWatcherBroadcaster(std::shared_ptr<core::Hub> hub) {
  return std::make_shared<WatcherBroadcaster>(std::move(hub), Options{});
}

// The batcher gets the hub's own size limit, so its batches are split by the same bound that
// SendDirect checks.
WatcherBroadcaster::WatcherBroadcaster(std::shared_ptr<core::Hub> hub, Options options)
    : hub_(hub),
      batcher_(std::make_shared<HubTopicBroadcaster>(hub), options.batch_interval, options.max_batch_size,
               hub->Config().max_message_size) {}

Status WatcherBroadcaster::Broadcast(const std::string& topic, watcher::MessagePtr message) {
  // Without subscribers the message is dropped before it is encoded or queued; it is not kept for
  // somebody who subscribes later.
  if (!hub_->HasSubscribers(topic)) return {};
  WatcherMessage wrapped("event", message->GetData());
  return batcher_.AddEvent(topic, wrapped);
}

Status WatcherBroadcaster::BroadcastAll(watcher::MessagePtr message) {
  auto data = message->GetData();
  std::string type = WatcherMessageType(data);
  return hub_->BroadcastAll(WatcherMessage(std::move(type), std::move(data)));
}

Status WatcherBroadcaster::BroadcastDirect(const std::string& topic, watcher::MessagePtr message) {
  if (!hub_->HasSubscribers(topic)) return {};
  auto data = message->GetData();
  std::string type = WatcherMessageType(data);
  return SendDirect(topic, std::move(data), type);
}

Status WatcherBroadcaster::SendDirect(const std::string& topic, watcher::WireMap data, const std::string& type) {
  // `data` is passed without a move because the pages below are built from it.
  WatcherMessage wrapped(type, data);
  auto bytes = wrapped.MarshalShared();
  if (!bytes) return std::unexpected(bytes.error());
  auto items_it = data.find("items");
  const watcher::ItemList* items =
      items_it == data.end() ? nullptr : std::get_if<watcher::ItemList>(&items_it->second);
  // Sends the message whole when it fits or cannot be divided: no item list, a null one, or fewer
  // than two rows. A single row over the limit therefore still goes to the hub, and this also ends
  // the recursion.
  if (static_cast<int64_t>((*bytes)->size()) <= hub_->Config().max_message_size || items == nullptr ||
      *items == nullptr || (*items)->size() < 2) {
    return hub_->Broadcast(topic, wrapped);
  }
  // Too large for one message: two pages of half the rows each, in order,
  // split further as needed.
  const auto& rows = **items;
  // At least two rows remain here, so both halves are non-empty and smaller than the whole. Five
  // rows give pages of 2 and 3; if the second is still too large, it becomes 1 and 2.
  size_t half = rows.size() / 2;
  std::optional<Error> first_error;
  for (auto [begin, end] : {std::pair<size_t, size_t>{0, half}, {half, rows.size()}}) {
    auto part = std::make_shared<const std::vector<watcher::ItemRef>>(rows.begin() + begin, rows.begin() + end);
    // Each page repeats the other fields of the map, while "count" becomes the page's own row
    // count, not the total.
    watcher::WireMap page = data;
    page.insert_or_assign("items", watcher::ItemList(part));
    page.insert_or_assign("count", static_cast<int64_t>(part->size()));
    // A failed page does not stop the following one; the first error is reported at the end.
    if (auto st = SendDirect(topic, std::move(page), type); !st && !first_error) first_error = st.error();
  }
  if (first_error) return Fail(*first_error);
  return {};
}

}  // namespace halcyra::websocket
