/*
 * Builds zip packages in memory and serves them, along with search results, redirects and large
 * filler bodies, from a loopback server with optional TLS. Tests register answers by path; Serve
 * finds one under the mutex, copies what it needs and unlocks before writing, so a slow client
 * does not block tests or other requests.
 */
#include "support/fake_theme_registry.h"

#include <zip.h>

#include <stdexcept>

namespace halcyra::testing {

// Writes the entries to a growable memory buffer in the given order and returns the finished
// archive's bytes; a libzip failure while building throws.
std::string BuildVsix(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!memory) throw std::runtime_error("zip_source_buffer_create failed");
  // Closing the archive gives up its reference to the source; this extra one keeps the buffer
  // alive for reading back and is dropped by the last zip_source_free.
  zip_source_keep(memory);
  zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source failed");
  for (const auto& [name, content] : entries) {
    // libzip does not copy the content, and reads it only in zip_close, so `entries` must stay
    // unchanged until then.
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!data || zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error("zip_file_add " + name + ": " + zip_strerror(archive));
    }
  }
  if (zip_close(archive) < 0) throw std::runtime_error(zip_strerror(archive));
  zip_source_open(memory);
  // Seeking to the end and asking the position gives the archive's size, so the string can be
  // allocated before the read.
  zip_source_seek(memory, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(memory);
  zip_source_seek(memory, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  zip_source_read(memory, out.data(), out.size());
  zip_source_close(memory);
  zip_source_free(memory);
  return out;
}

FakeThemeRegistry::FakeThemeRegistry(bool tls) : ca_(TestPki::MakeCa("theme-registry-ca")) {
  MiniHttpServer::Options options;
  options.tls = tls;
  if (tls) options.server_cert = TestPki::LoopbackServer(ca_);
  server_ = std::make_unique<MiniHttpServer>([this](const MiniRequest& req, MiniResponse& resp) { Serve(req, resp); },
                                             std::move(options));
}

void FakeThemeRegistry::SetSearchReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  search_status_ = status;
  search_body_ = std::move(body);
}

void FakeThemeRegistry::AddPackage(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  packages_[path] = std::move(bytes);
}

void FakeThemeRegistry::AddRedirect(const std::string& path, std::string location, int status) {
  std::lock_guard lock(mu_);
  redirects_[path] = {status, std::move(location)};
}

// Stores only the size; the bytes are made up while sending, so a huge body costs little memory.
void FakeThemeRegistry::AddLargeBody(const std::string& path, size_t size) {
  std::lock_guard lock(mu_);
  large_[path] = size;
}

void FakeThemeRegistry::Serve(const MiniRequest& req, MiniResponse& resp) {
  // Packages are tried before redirects and redirects before large bodies, so a path registered in
  // several gets the first of these.
  std::unique_lock lock(mu_);
  if (req.path == "/-/search") {
    int status = search_status_;
    std::string body = search_body_;
    lock.unlock();
    resp.Reply(status, body);
    return;
  }
  if (auto it = packages_.find(req.path); it != packages_.end()) {
    std::string body = it->second;
    lock.unlock();
    resp.Reply(200, body, "application/octet-stream");
    return;
  }
  if (auto it = redirects_.find(req.path); it != redirects_.end()) {
    auto [status, location] = it->second;
    lock.unlock();
    resp.Reply(status, "", "text/plain", {{"Location", location}});
    return;
  }
  if (auto it = large_.find(req.path); it != large_.end()) {
    size_t left = it->second;
    lock.unlock();
    // One 1 MiB block is reused: a 2.5 MiB body takes two full chunks and a half one. A size of 0
    // sends headers and an empty body.
    std::string chunk(1 << 20, 'x');
    if (!resp.Begin(200, "application/octet-stream")) return;
    while (left > 0) {
      size_t n = std::min(left, chunk.size());
      // A failed write ends the loop early, so a client that stops at its size limit does not keep
      // the handler busy.
      if (!resp.Chunk(std::string_view(chunk).substr(0, n))) return;
      left -= n;
    }
    resp.End();
    return;
  }
  lock.unlock();
  resp.Reply(404, R"({"error":"not found"})");
}

}  // namespace halcyra::testing
