/*
 * Implements the blocking test client on one Beast stream that is opened lazily and reused between
 * requests. Request connects when there is no stream, writes, reads the whole response and copies
 * it into an HttpReply. The stream pointer carries the connection state: null means the next
 * request must connect.
 */
#include "support/http_client.h"

#include <strings.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace halcyra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

std::vector<std::string> HttpReply::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

struct HttpClient::Impl {
  std::string host;
  int port;
  asio::io_context ioc;
  std::unique_ptr<beast::tcp_stream> stream;
  // Kept across requests, since a read may take in bytes beyond the current response.
  beast::flat_buffer buffer;

  bool Connect() {
    stream = std::make_unique<beast::tcp_stream>(ioc);
    boost::system::error_code ec;
    // make_address parses numeric addresses only and throws on a name such as "localhost".
    stream->socket().connect({asio::ip::make_address(host), static_cast<unsigned short>(port)}, ec);
    if (ec) stream.reset();
    // Bytes left from the previous connection would otherwise be parsed as the start of the next
    // response.
    buffer.clear();
    return !ec;
  }
};

HttpClient::HttpClient(std::string host, int port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

HttpClient::~HttpClient() = default;

HttpReply HttpClient::Request(const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body) {
  HttpReply reply;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A refused connection returns status 0 at once; only a failed write or read reaches the
    // second attempt.
    if (!impl_->stream && !impl_->Connect()) return reply;
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    bool host_set = false;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), "Host") == 0) host_set = true;
      // insert keeps repeated names, so a test can send the same header twice.
      req.insert(k, v);
    }
    if (!host_set) req.set(bhttp::field::host, impl_->host + ":" + std::to_string(impl_->port));
    req.body() = body;
    // Sets Content-Length, including "Content-Length: 0" for an empty POST or PUT.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(*impl_->stream, req, ec);
    if (!ec) {
      bhttp::response_parser<bhttp::string_body> parser;
      // Raises Beast's default body limit to 1 GiB (2^30 bytes) so that large responses can be
      // read.
      parser.body_limit(1u << 30);
      bhttp::read(*impl_->stream, impl_->buffer, parser, ec);
      if (!ec) {
        auto res = parser.release();
        reply.status = res.result_int();
        for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        reply.body = res.body();
        if (!res.keep_alive()) impl_->stream.reset();
        return reply;
      }
    }
    impl_->stream.reset();  // stale keep-alive connection: one retry
  }
  return reply;
}

}  // namespace halcyra::testing
