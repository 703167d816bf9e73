/*
 * Decodes a request once, when it is built, and collects the reply in memory, or passes it to the
 * sink when a handler streams. Lookups scan the stored pairs in order and return copies. Next
 * drives the chain through index_, which nested calls share. JSON, RawJSON and String all go
 * through Data, while BeginStream has to come before WriteChunk and sends the headers as they
 * stand then.
 */
#include "http/request_context.h"
#include "common/strings.h"

#include <strings.h>

#include <boost/json.hpp>

#include "common/json_writer.h"
#include "http/url.h"

namespace halcyra::http {

RequestContext::RequestContext(std::string method, std::string target,
                               std::vector<std::pair<std::string, std::string>> headers, std::string body,
                               std::string remote_addr, Context ctx)
    : method_(std::move(method)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      remote_addr_(std::move(remote_addr)),
      ctx_(std::move(ctx)) {
  // Splitting before decoding keeps an escaped question mark in the path: "/a%3Fb?x=1" gives the
  // path "/a?b" and the raw query "x=1".
  auto q = target.find('?');
  std::string_view raw_path = std::string_view(target).substr(0, q);
  if (q != std::string::npos) raw_query_ = target.substr(q + 1);
  path_ = PercentDecode(raw_path, false);
  query_ = ParseQuery(raw_query_);
}

std::string RequestContext::Query(std::string_view name) const {
  return QueryOpt(name).value_or("");
}

// Tells an absent name (nullopt) from one with an empty value, which Query does not.
std::optional<std::string> RequestContext::QueryOpt(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RequestContext::QueryArray(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string RequestContext::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    // strncasecmp looks at k.size() bytes only, so without the length test a stored "Host" would
    // match a lookup of "Hostname".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

std::string RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string RequestContext::ClientIP() const {
  auto trim = [](std::string s) {
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  std::string fwd = Header("X-Forwarded-For");
  if (!fwd.empty()) {
    std::string first = trim(fwd.substr(0, fwd.find(',')));
    if (!first.empty()) return first;
  }
  std::string real = trim(Header("X-Real-Ip"));
  if (!real.empty()) return real;
  // The peer address without its port.
  std::string_view a = remote_addr_;
  // For "[::1]:8080" the bracket closes at 4, so three characters from position 1 give "::1".
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    return std::string(a.substr(1, close == std::string_view::npos ? a.size() - 1 : close - 1));
  }
  auto colon = a.rfind(':');
  return std::string(colon == std::string_view::npos ? a : a.substr(0, colon));
}

// index_ starts at -1, so the first call runs handler 0. If that handler calls Next in a chain of
// three, the inner loop runs 1 and 2 and leaves index_ at 3; the outer loop then steps to 4 and
// ends, so no handler runs twice. After a handler that does not call Next, the loop itself goes on
// to the following one.
void RequestContext::Next() {
  ++index_;
  while (chain_ != nullptr && index_ < static_cast<int>(chain_->size())) {
    if (aborted_) return;
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void RequestContext::AbortWithStatus(int status) {
  status_ = status;
  // Counts as a reply even without a body, which also keeps the server from handing the connection
  // to an upgrade handler.
  written_ = true;
  Abort();
}

void RequestContext::AbortWithJSON(int status, const boost::json::value& body) {
  JSON(status, body);
  Abort();
}

// Replaces the first match and keeps its spelling of the name; AddHeader is the way to send a name
// twice.
void RequestContext::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : response_headers_) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      v = std::move(value);
      return;
    }
  }
  response_headers_.emplace_back(std::move(name), std::move(value));
}

void RequestContext::AddHeader(std::string name, std::string value) {
  response_headers_.emplace_back(std::move(name), std::move(value));
}

void RequestContext::Data(int status, std::string content_type, std::string body) {
  status_ = status;
  SetHeader("Content-Type", std::move(content_type));
  response_body_ = std::move(body);
  written_ = true;
}

void RequestContext::JSON(int status, const boost::json::value& body) {
  Data(status, "application/json; charset=utf-8", EncodeJson(body, JsonMode::kHttp));
}

void RequestContext::RawJSON(int status, std::string json) {
  Data(status, "application/json; charset=utf-8", std::move(json));
}

void RequestContext::String(int status, std::string text) {
  Data(status, "text/plain; charset=utf-8", std::move(text));
}

Status RequestContext::BeginStream(int status, std::string content_type) {
  if (sink_ == nullptr) return Fail("streaming is not supported on this connection");
  // A repeated call succeeds without effect: the first status and content type are already sent.
  if (streaming_) return {};
  status_ = status;
  SetHeader("Content-Type", std::move(content_type));
  streaming_ = true;
  written_ = true;
  return sink_->BeginStream(status_, response_headers_);
}

Status RequestContext::WriteChunk(std::string_view data) {
  if (!streaming_) return Fail("stream not started");
  return sink_->WriteChunk(data);
}

}  // namespace halcyra::http
