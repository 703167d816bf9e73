/*
 * Opens a watch request and turns its byte stream into typed events. ResourceClient::Watch builds
 * the query from the options and wraps the answered stream in a Watch; Next then alternates
 * between parsing what is left in pending_ and reading another chunk, and passes a complete JSON
 * value to Decode. The parser, its partial event and the byte count carry over from one Next call
 * to the following one. Stop reaches a running Next through an atomic flag, and the bookmark
 * version has its own mutex.
 */
#include "kube/rest/watch.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "kube/rest/client.h"
#include "kube/apimachinery/errors.h"
#include "logger/logger.h"

namespace halcyra::kube {
namespace {

namespace json = boost::json;

// The depth bound replaces Boost.JSON's default of 32, which deeply nested objects could exceed.
// Invalid UTF-8 inside strings is let through instead of ending the watch.
json::parse_options WatchParseOptions() {
  json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  return opts;
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kAdded: return "ADDED";
    case EventType::kModified: return "MODIFIED";
    case EventType::kDeleted: return "DELETED";
    case EventType::kBookmark: return "BOOKMARK";
    case EventType::kError: return "ERROR";
  }
  return "";
}

Error WatchEvent::AsError() const {
  if (auto e = ErrorFromStatus(object)) return *e;
  return Error("watch error");
}

// The parser works in parser_temp_, a buffer inside this object, so that member must stay declared
// before parser_ and the Watch must stay where it was built.
Watch::Watch(std::unique_ptr<ResponseStream> stream, size_t max_event_bytes)
    : stream_(std::move(stream)),
      max_event_bytes_(max_event_bytes),
      parser_(json::storage_ptr(), WatchParseOptions(), parser_temp_) {}

Watch::~Watch() { Stop(); }

void Watch::Stop() {
  // The exchange lets just the first call reach Cancel, so the destructor may follow an explicit
  // Stop. The flag is set before the cancel so that a Next woken by it sees stopped_ and returns
  // nullopt rather than the read's error.
  if (stopped_.exchange(true)) return;
  if (stream_) stream_->Cancel();
}

std::string Watch::LastBookmarkResourceVersion() const {
  std::lock_guard lock(mu_);
  return last_bookmark_rv_;
}

// The event built here is the last one: ended_ makes the following Next return nullopt, and the
// transfer is cancelled because nothing more of it will be read.
WatchEvent Watch::DecodeFailure(std::string_view why) {
  ended_ = true;
  stream_->Cancel();
  WatchEvent ev;
  ev.type = EventType::kError;
  ev.object = ClientDecodingErrorStatus(fmt::format("unable to decode an event from the watch stream: {}", why));
  return ev;
}

WatchEvent Watch::Decode(json::value v) {
  auto* o = v.if_object();
  if (o == nullptr) return DecodeFailure("json: cannot unmarshal a non-object into a watch event");
  const auto* type = o->if_contains("type");
  std::string_view name = type && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
  WatchEvent ev;
  if (name == "ADDED") {
    ev.type = EventType::kAdded;
  } else if (name == "MODIFIED") {
    ev.type = EventType::kModified;
  } else if (name == "DELETED") {
    ev.type = EventType::kDeleted;
  } else if (name == "BOOKMARK") {
    ev.type = EventType::kBookmark;
  } else if (name == "ERROR") {
    // Unlike a decode failure, an ERROR sent by the server leaves ended_ unset, so a later Next
    // goes on reading.
    ev.type = EventType::kError;
  } else {
    return DecodeFailure(fmt::format("got invalid watch event type: {}", name));
  }
  auto* object = o->if_contains("object");
  if (object == nullptr || !object->is_object()) {
    return DecodeFailure("unable to decode watch event: Object 'Kind' is missing in 'null'");
  }
  ev.object = std::move(*object);
  if (ev.type == EventType::kBookmark) {
    const auto* meta = ev.object.as_object().if_contains("metadata");
    const json::value* rv = meta && meta->is_object() ? meta->as_object().if_contains("resourceVersion") : nullptr;
    // A bookmark without a string version leaves the earlier one in place.
    if (rv && rv->is_string()) {
      std::lock_guard lock(mu_);
      last_bookmark_rv_ = std::string(rv->get_string());
    }
  }
  return ev;
}

Result<std::optional<WatchEvent>> Watch::Next(const Context& ctx) {
  for (;;) {
    if (ended_ || stopped_) return std::optional<WatchEvent>();
    // Parse what is buffered: stop at the end of each complete value.
    while (pending_pos_ < pending_.size()) {
      // Whitespace is skipped here only between events; within one it goes to the parser, as it
      // may belong to a string. Without the skip, a trailing newline would count as the start of
      // an event.
      if (!in_value_) {
        while (pending_pos_ < pending_.size() && IsSpace(pending_[pending_pos_])) ++pending_pos_;
        if (pending_pos_ == pending_.size()) break;
      }
      boost::system::error_code ec;
      // write_some stops once a value is complete. With two events in one chunk the first call
      // takes the first, and pending_pos_ leaves the second for the following Next.
      size_t used = parser_.write_some(pending_.data() + pending_pos_, pending_.size() - pending_pos_, ec);
      pending_pos_ += used;
      event_bytes_ += used;
      if (ec) return std::optional<WatchEvent>(DecodeFailure(ec.message()));
      // The count runs across chunks: with a limit of 100, pieces of 60 and 50 bytes add up to 110
      // and end the watch if the value is still open.
      if (!parser_.done() && event_bytes_ > max_event_bytes_) {
        parser_.reset();  // frees the partial event
        return std::optional<WatchEvent>(DecodeFailure(
            fmt::format("event larger than the limit of {} ({} bytes)", FormatByteBound(max_event_bytes_),
                        max_event_bytes_)));
      }
      if (parser_.done()) {
        in_value_ = false;
        event_bytes_ = 0;
        json::value v = parser_.release();
        parser_.reset();
        return std::optional<WatchEvent>(Decode(std::move(v)));
      }
      in_value_ = true;
    }
    pending_.clear();
    pending_pos_ = 0;
    auto chunk = stream_->Read(ctx);
    if (stopped_) return std::optional<WatchEvent>();
    if (!chunk) {
      // ended_ stays false here and the parser keeps its partial event, so a later Next with a
      // live context resumes in the middle of that event.
      if (ctx.Done()) return std::unexpected(chunk.error());
      if (chunk.error().Is(ErrorKind::kCanceled) || chunk.error().Is(ErrorKind::kDeadlineExceeded)) {
        // The context the watch was opened with has ended.
        ended_ = true;
        return std::unexpected(chunk.error());
      }
      // A broken connection ends a watch like the server closing it: the
      // caller re-opens it from the last resource version it saw.
      logger::Logf("watch stream ended: {}", chunk.error().message());
      ended_ = true;
      return std::optional<WatchEvent>();
    }
    if (chunk->empty()) {
      ended_ = true;  // a partial event at the end is dropped, as client-go does
      return std::optional<WatchEvent>();
    }
    pending_ = std::move(*chunk);
  }
}

Result<std::unique_ptr<Watch>> ResourceClient::Watch(const Context& ctx, const WatchOptions& opts) const {
  auto path = Path();
  if (!path) return std::unexpected(path.error());
  RestRequest req;
  req.path = *path;
  req.accept = std::string(metadata_only() ? kAcceptMetadata : kAcceptJson);
  req.target = Target("GET");
  req.query.emplace_back("watch", "true");
  if (!opts.label_selector.empty()) req.query.emplace_back("labelSelector", opts.label_selector);
  if (!opts.field_selector.empty()) req.query.emplace_back("fieldSelector", opts.field_selector);
  if (!opts.resource_version.empty()) req.query.emplace_back("resourceVersion", opts.resource_version);
  if (opts.allow_bookmarks) req.query.emplace_back("allowWatchBookmarks", "true");
  // Tested for presence, not for value: a timeout of 0 is sent as "0", while an unset one is left
  // out.
  if (opts.timeout_seconds) req.query.emplace_back("timeoutSeconds", std::to_string(*opts.timeout_seconds));
  req.max_buffered = 1 << 20;
  auto stream = client().Stream(ctx, std::move(req));
  if (!stream) return std::unexpected(stream.error());
  // Qualified because inside ResourceClient the plain name Watch finds this method, not the class.
  return std::make_unique<kube::Watch>(std::move(*stream));
}

}  // namespace halcyra::kube
