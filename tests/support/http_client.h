// A small blocking HTTP/1.1 client for tests (Beast), with keep-alive.
// One client is one connection; not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halcyra::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header (case-insensitive), or "".
  std::string Header(const std::string& name) const;
  // Every value of a header, in order.
  std::vector<std::string> Headers(const std::string& name) const;
};

class HttpClient {
 public:
  HttpClient(std::string host, int port);
  ~HttpClient();

  // Sends one request. `headers` may override Host. An empty reply with
  // status 0 means the connection failed or was closed.
  HttpReply Request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = "");
  HttpReply Get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Request("GET", target, headers);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::testing
