// The fake's connection layer: HTTP/1.1 requests read from a connected
// socket (parsed by Beast), replies written whole or chunked, and the
// server side of WebSocket framing. One thread serves one connection, so
// every call here blocks; a WebSocket allows one reader thread and any
// number of writer threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::fake {

struct Identity {
  bool authenticated = false;
  std::string user;
  std::vector<std::string> groups;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path
  std::string raw_query;
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  Identity tls_identity;  // from the client certificate, if any

  std::string Header(std::string_view name) const;  // "" when absent
  std::string Query(std::string_view name) const;   // first value or ""
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
};

std::string PercentDecode(std::string_view s, bool plus_is_space);
std::string StatusText(int code);

// One connection's reply channel. Owned by the connection's thread.
class Connection {
 public:
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the next request. False at end of stream or on a bad request (a
  // 400 has then been written when possible).
  bool ReadRequest(HttpRequest& req);

  void Reply(int code, std::string_view content_type, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& headers = {});
  // A reply sent `bytes_per_second` at a time.
  void ReplySlowly(int code, std::string_view content_type, std::string_view body, int bytes_per_second);
  bool BeginChunked(int code, std::string_view content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
  bool WriteChunk(std::string_view data);
  bool EndChunked();
  // Raw bytes (upgrade responses).
  bool WriteRaw(std::string_view data);
  // True once the peer closed its side (checked without blocking).
  bool PeerClosed();
  // Ends the connection with a TCP reset.
  void Reset();
  // Ends the connection at once (no more replies).
  void Close();
  bool closed() const { return closed_; }
  bool keep_alive() const { return keep_alive_; }
  int fd() const { return fd_; }
  // Bytes read past the last request (handed to a WebSocket).
  std::string TakeBuffered();
  std::function<void()> on_reset;  // set by the TLS layer to reset the outer socket
  // When set, whole replies trickle out at this rate (a slow network).
  int slow_bytes_per_second = 0;
  // Whole replies larger than this many bytes go out gzipped when the
  // request's Accept-Encoding names gzip: by default past 128 KiB, as the
  // real server writes objects and lists. Set for one reply (ReadRequest
  // puts the default back); SIZE_MAX never compresses.
  static constexpr size_t kGzipOver = 128 * 1024;
  size_t gzip_over = kGzipOver;

 private:
  bool WriteAll(std::string_view data);
  int fd_;
  std::string buffer_;
  bool closed_ = false;
  bool keep_alive_ = true;
  bool accepts_gzip_ = false;
  std::mutex write_mu_;
};

// Server side of a WebSocket over a connection whose upgrade was answered.
class WebSocket {
 public:
  WebSocket(int fd, std::string buffered);
  // Reads the next data message (binary or text). Answers pings and
  // closes. False when the connection closed.
  bool Read(std::string& message);
  // Writes one binary message. Thread-safe. False when the connection is gone.
  bool WriteBinary(std::string_view message);
  bool WriteText(std::string_view message);
  // Sends a close frame (once) with `code`.
  void Close(uint16_t code = 1000, std::string_view reason = "");
  bool closed() const { return closed_; }

 private:
  bool WriteFrame(uint8_t opcode, std::string_view payload);
  bool Fill(size_t n);
  int fd_;
  std::unique_ptr<char[]> buf_;  // bytes read; [start_, end_) not yet taken
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_sent_{false};
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

}  // namespace halcyra::fake
