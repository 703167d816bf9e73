/*
 * Turns a pod log response into lines and builds the request that opens it. OpenPodLogs gets its
 * request from PodLogRequest, opens the stream and hands it to a LogStream. ReadLine then serves
 * lines out of `pending_` from `pos_` onwards, and reads another chunk only when the buffer cannot
 * settle the next line.
 */
#include "kube/rest/logs.h"

#include "kube/apimachinery/paths.h"

namespace halcyra::kube {

void LogStream::Close() {
  // The exchange lets only the first caller reach Cancel, even when the destructor and another
  // thread both close.
  if (closed_.exchange(true)) return;
  if (stream_) stream_->Cancel();
}

Result<std::optional<LogLine>> LogStream::ReadLine(const Context& ctx) {
  for (;;) {
    if (closed_) return std::optional<LogLine>();
    std::string_view rest = std::string_view(pending_).substr(pos_);
    size_t nl = rest.find('\n');
    // Nothing of a cut line's rest is kept: without a newline the whole buffer is dropped, so an
    // endless line cannot grow it.
    if (skipping_) {
      if (nl != std::string_view::npos) {
        skipping_ = false;
        pos_ += nl + 1;
        continue;
      }
      pending_.clear();
      // A line of exactly 1048576 bytes before its newline is still returned whole; one byte more
      // falls to the next branch and is cut.
      pos_ = 0;
    } else if (nl != std::string_view::npos && nl <= kMaxLineBytes) {
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      LogLine out{std::string(line), false};
      pos_ += nl + 1;
      return std::optional<LogLine>(std::move(out));
    } else if (rest.size() > kMaxLineBytes) {
      LogLine out{std::string(rest.substr(0, kMaxLineBytes)), true};
      pos_ += kMaxLineBytes;
      skipping_ = true;
      return std::optional<LogLine>(std::move(out));
    } else if (ended_) {
      // With nothing left over there is no last line, so a log ending in "\n" gives no extra empty
      // one.
      if (rest.empty()) return std::optional<LogLine>();
      LogLine out{std::string(rest), false};
      if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
      pending_.clear();
      pos_ = 0;
      return std::optional<LogLine>(std::move(out));
    }
    // Reached only when the log ended inside the rest of a cut line.
    if (ended_) return std::optional<LogLine>();
    // Keep only the unread part, then read more.
    if (pos_ > 0) {
      // Done once per read and not per line, so that serving many short lines does not shift the
      // buffer each time. `rest` is not valid after this.
      pending_.erase(0, pos_);
      pos_ = 0;
    }
    auto chunk = stream_->Read(ctx);
    // Checked before the chunk's error, so a Close during the read shows as the end of the log and
    // not as a failure.
    if (closed_) return std::optional<LogLine>();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) {
      // An empty chunk means the end. Looping once more lets an unfinished last line still be
      // returned.
      ended_ = true;
      continue;
    }
    if (pending_.empty()) {
      pending_ = std::move(*chunk);
    } else {
      pending_ += *chunk;
    }
  }
}

Result<RestRequest> PodLogRequest(const std::string& ns, const std::string& pod, const PodLogOptions& opts) {
  ApiPath p;
  p.version = "v1";
  p.resource = "pods";
  p.namespace_ = ns;
  p.name = pod;
  p.subresource = "log";
  auto path = BuildApiPath(p);
  if (!path) return std::unexpected(path.error());
  RestRequest req;
  req.path = *path;
  req.accept = "*/*";
  req.target = RequestTarget{"GET", "", "pods", pod};
  req.max_buffered = 1 << 20;
  if (!opts.container.empty()) req.query.emplace_back("container", opts.container);
  if (opts.follow) req.query.emplace_back("follow", "true");
  if (opts.previous) req.query.emplace_back("previous", "true");
  if (opts.timestamps) req.query.emplace_back("timestamps", "true");
  // The optional numbers are sent whenever set, zero included: tail_lines of 0 goes out as
  // tailLines=0, while an unset one adds no parameter.
  if (opts.tail_lines) req.query.emplace_back("tailLines", std::to_string(*opts.tail_lines));
  if (opts.since_seconds) req.query.emplace_back("sinceSeconds", std::to_string(*opts.since_seconds));
  if (opts.since_time) req.query.emplace_back("sinceTime", opts.since_time->UTC().FormatRFC3339());
  if (opts.limit_bytes) req.query.emplace_back("limitBytes", std::to_string(*opts.limit_bytes));
  return req;
}

Result<std::unique_ptr<LogStream>> OpenPodLogs(const Context& ctx, Client& client, const std::string& ns,
                                               const std::string& pod, const PodLogOptions& opts) {
  auto req = PodLogRequest(ns, pod, opts);
  if (!req) return std::unexpected(req.error());
  auto stream = client.Stream(ctx, std::move(*req));
  if (!stream) return std::unexpected(stream.error());
  return std::make_unique<LogStream>(std::move(*stream));
}

}  // namespace halcyra::kube
