// RequestContext: one HTTP request as the middleware chain and the route's
// handler see it, and the reply they build.
//
// The engine creates one per request and runs the chain on it: each
// middleware calls Next() to run the rest of the chain, or Abort*() to stop
// it. A handler either fills the reply (status, headers, body) and returns,
// or streams it (BeginStream/WriteChunk), or hands the connection over
// (Upgrade). Not thread-safe: a request is handled on one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/context.h"
#include "common/error.h"

namespace halcyra::http {

class RequestContext;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

struct UpgradedConnection;
using UpgradeHandler = std::function<void(UpgradedConnection&&)>;

// The side of a request that reaches the connection: implemented by the
// server, faked by tests.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Writes the status line and headers of a streamed reply (chunked).
  virtual Status BeginStream(int status, const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  // Writes one chunk and flushes it; blocks until it is on the wire.
  virtual Status WriteChunk(std::string_view data) = 0;
};

class RequestContext {
 public:
  RequestContext(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                 std::string body, std::string remote_addr, Context ctx);

  // --- request
  const std::string& method() const { return method_; }
  // The path, percent-decoded, without the query.
  const std::string& path() const { return path_; }
  // The raw query string (without "?"), empty when there is none.
  const std::string& raw_query() const { return raw_query_; }
  // The first value of a query parameter, or "".
  std::string Query(std::string_view name) const;
  std::optional<std::string> QueryOpt(std::string_view name) const;
  // Every value of a repeated query parameter, in order.
  std::vector<std::string> QueryArray(std::string_view name) const;
  // A request header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  // A path parameter (":name" or "*name"), or "".
  std::string Param(std::string_view name) const;
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
  // The client address: forwarding headers when present, else the peer.
  std::string ClientIP() const;
  // Cancelled when the client goes away or the server stops.
  const Context& ctx() const { return ctx_; }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  // --- chain
  void SetHandlers(const HandlersChain* chain) { chain_ = chain; index_ = -1; }
  // Runs the remaining handlers of the chain.
  void Next();
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  void AbortWithStatus(int status);
  void AbortWithJSON(int status, const boost::json::value& body);
  // Errors attached for the access log.
  void AttachError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

  // --- reply
  void SetStatus(int status) { status_ = status; }
  int status() const { return status_; }
  void SetHeader(std::string name, std::string value);
  void AddHeader(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& response_headers() const { return response_headers_; }
  // Body with the given content type ("application/json; charset=utf-8" for
  // JSON). JSON bodies are encoded with sorted keys and HTML escaping.
  void Data(int status, std::string content_type, std::string body);
  void JSON(int status, const boost::json::value& body);
  // Pre-encoded JSON text (e.g. written by a JsonWriter in HTTP mode).
  void RawJSON(int status, std::string json);
  void String(int status, std::string text);
  const std::string& response_body() const { return response_body_; }
  // Moves the body out, for the server once nothing reads it any more.
  std::string TakeResponseBody() { return std::move(response_body_); }
  bool written() const { return written_; }

  // Streams the reply: sends the status and headers now, then each chunk as
  // it is written. Fails once the client is gone.
  Status BeginStream(int status, std::string content_type);
  Status WriteChunk(std::string_view data);
  bool streaming() const { return streaming_; }
  void SetSink(ResponseSink* sink) { sink_ = sink; }

  // Hands the connection to `handler` once the chain has finished (see
  // http/upgrade.h). Nothing else may be written to this reply.
  void Upgrade(UpgradeHandler handler) {
    upgrade_ = std::move(handler);
    status_ = 101;  // what the access log shows for a handed-over request
  }
  UpgradeHandler& upgrade_handler() { return upgrade_; }

  // Free-form values that middlewares hand to later handlers.
  std::map<std::string, std::string>& values() { return values_; }

 private:
  std::string method_;
  std::string path_;
  std::string raw_query_;
  std::vector<std::pair<std::string, std::string>> query_;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::string remote_addr_;
  Context ctx_;
  std::vector<std::pair<std::string, std::string>> params_;

  const HandlersChain* chain_ = nullptr;
  int index_ = -1;
  bool aborted_ = false;
  std::vector<std::string> errors_;

  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> response_headers_;
  std::string response_body_;
  bool written_ = false;
  bool streaming_ = false;
  ResponseSink* sink_ = nullptr;
  UpgradeHandler upgrade_;
  std::map<std::string, std::string> values_;
};

}  // namespace halcyra::http
