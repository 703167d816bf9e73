// Watch: the event stream of a Kubernetes watch request, decoded as it
// arrives. The server sends one JSON event after another ({"type":...,
// "object":{...}}, newline separated); an event may span network chunks and
// one chunk may hold several events.
//
// Next(ctx) blocks for the next event. The stream ends (Next gives nullopt)
// when the server closes it (its timeoutSeconds ran out, or it shut down),
// when the connection breaks, or after Stop(). An event that cannot be
// decoded becomes an ERROR event whose object is an InternalError Status
// (code 500), and the stream ends after it, as client-go has it. A 410
// (resource version too old) arrives either as the answer to the watch
// request (ResourceClient::Watch fails; IsGone holds) or mid-stream as an
// ERROR event whose AsError() satisfies IsGone.
//
// The relist-and-resume loop belongs to the caller; this is its primitive.
// One thread calls Next at a time; Stop may be called from any thread, any
// number of times, and wakes a blocked Next.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "kube/transport/transport.h"

namespace halcyra::kube {

struct WatchOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;  // where to start; empty: "the most recent"
  bool allow_bookmarks = false;  // allowWatchBookmarks
  std::optional<int64_t> timeout_seconds;  // server-side end of the stream
};

enum class EventType { kAdded, kModified, kDeleted, kBookmark, kError };

// "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR".
std::string_view EventTypeName(EventType type);

struct WatchEvent {
  EventType type = EventType::kAdded;
  boost::json::value object;

  // For an ERROR event: the Error its Status stands for (code, reason and
  // message kept, so IsGone etc. apply); "watch error" with no Status when
  // the object is none.
  Error AsError() const;
};

class Watch {
 public:
  // A watch over an answered (2xx) watch request. Takes the stream. An
  // event longer than `max_event_bytes` ends the watch with an ERROR event
  // naming the bound (the stream itself has none).
  explicit Watch(std::unique_ptr<ResponseStream> stream, size_t max_event_bytes = kMaxListBodyBytes);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The next event, or nullopt once the stream has ended. Fails only with
  // `ctx`'s error when `ctx` is done before an event came (the watch stays
  // usable), or with the error of the context the watch was opened with.
  Result<std::optional<WatchEvent>> Next(const Context& ctx);

  // Ends the stream and its transfer. Idempotent; thread-safe.
  void Stop();

  // metadata.resourceVersion of the last BOOKMARK event Next returned, or
  // empty. Thread-safe.
  std::string LastBookmarkResourceVersion() const;

 private:
  // Decodes one complete event value (or reports why it is none).
  WatchEvent Decode(boost::json::value v);
  WatchEvent DecodeFailure(std::string_view why);

  std::unique_ptr<ResponseStream> stream_;
  std::atomic<bool> stopped_{false};
  bool ended_ = false;
  std::string pending_;    // bytes read but not yet parsed
  size_t pending_pos_ = 0;
  bool in_value_ = false;  // the parser holds part of an event
  const size_t max_event_bytes_;
  size_t event_bytes_ = 0;  // bytes of the event being parsed
  unsigned char parser_temp_[4096];
  boost::json::stream_parser parser_;
  mutable std::mutex mu_;
  std::string last_bookmark_rv_;
};

}  // namespace halcyra::kube
