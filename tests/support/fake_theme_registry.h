// FakeThemeRegistry: a loopback stand-in for the theme registry (Open VSX)
// over TLS, with a CA of its own. It answers GET /-/search with a scripted
// reply, serves packages at the paths they were added under, answers
// redirects, and serves a body of any size for the cap tests. Every request
// is recorded.
//
// BuildVsix writes a ZIP archive in memory with libzip, entry by entry in
// the given order, for tests that need packages.
//
// Thread-safe; the destructor stops the server.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/mini_http_server.h"

namespace halcyra::testing {

// A ZIP archive of `entries` (name, content), deflated.
std::string BuildVsix(const std::vector<std::pair<std::string, std::string>>& entries);

class FakeThemeRegistry {
 public:
  // `tls` false gives a plain-HTTP registry (for search through the binary).
  explicit FakeThemeRegistry(bool tls = true);

  // "https://127.0.0.1:PORT" (or http).
  std::string url() const { return server_->url(); }
  const std::string& ca_pem() const { return ca_.cert_pem; }

  // The answer to GET /-/search.
  void SetSearchReply(int status, std::string body);
  // GET `path` answers 200 with `bytes`.
  void AddPackage(const std::string& path, std::string bytes);
  // GET `path` answers `status` with Location `location`.
  void AddRedirect(const std::string& path, std::string location, int status = 302);
  // GET `path` answers 200 with `size` bytes, sent in chunks.
  void AddLargeBody(const std::string& path, size_t size);

  std::vector<MiniRequest> requests() const { return server_->requests(); }

 private:
  void Serve(const MiniRequest& req, MiniResponse& resp);

  TestCert ca_;
  mutable std::mutex mu_;
  int search_status_ = 200;
  std::string search_body_ = R"({"extensions":[],"offset":0,"totalSize":0})";
  std::map<std::string, std::string> packages_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::map<std::string, size_t> large_;
  std::unique_ptr<MiniHttpServer> server_;
};

}  // namespace halcyra::testing
