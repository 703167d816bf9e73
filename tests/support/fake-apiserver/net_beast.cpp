// HTTP/1.1 over a connected socket descriptor: Beast's request parser fed by
// plain reads, and replies written by hand (whole, chunked or slowly). The
// WebSocket framing is written here too because exec and port-forward need
// a reader and writers on different threads at once, which Beast's
// synchronous websocket stream does not allow.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "common/gzip.h"
#include "net.h"

namespace halcyra::fake {

namespace http = boost::beast::http;

// ---------------------------------------------------------------------------
// Small helpers

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  // Malformed escapes are kept as they are: "%41" becomes "A", while "%4" and "%zz" pass through
  // unchanged. The output is never longer than the input, so one reserve is enough.
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]);
      int l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        // Skips the two digits; the loop's own increment skips the percent sign. Decoded bytes
        // aren't scanned again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    if (plus_is_space && s[i] == '+') out.push_back(' ');
    else out.push_back(s[i]);
  }
  return out;
}

// A code outside this table still makes a valid status line, with "Unknown" as its reason.
std::string StatusText(int code) {
  switch (code) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// The comparison is exact and ReadRequest stores names in lower case, so pass the name in lower
// case. With repeated headers the first one sent wins.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

std::string HttpRequest::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? "" : it->second;
}

// Tells "?watch" from no parameter at all; Query returns "" for both.
bool HttpRequest::HasQuery(std::string_view name) const { return query.contains(std::string(name)); }

// Equal keys keep their insertion order in a multimap, so the values come back in the order they
// were sent.
std::vector<std::string> HttpRequest::QueryAll(std::string_view name) const {
  std::vector<std::string> out;
  auto [b, e] = query.equal_range(std::string(name));
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// Hashes the key joined to the protocol's fixed GUID. The 20 raw digest bytes are encoded, not
// their hex form, which gives 28 characters.
std::string WebSocketAccept(std::string_view key) {
  std::string s = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(int fd) : fd_(fd) {}

// The connection owns the descriptor. Close and Reset only shut it down, so its number can't be
// reused while this object still refers to it.
Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// Parses from buffer_ first and reads the socket only when that runs dry. Bytes past the end of
// this request stay in buffer_ for the next call or for TakeBuffered. End of stream, even in the
// middle of a request, marks the connection closed and returns false.
bool Connection::ReadRequest(HttpRequest& req) {
  if (closed_) return false;
  http::request_parser<http::string_body> parser;
  // Eager parsing lets one put call go on from the headers into the body; by default Beast stops
  // after the headers.
  parser.eager(true);
  // Lifts Beast's default limit on request bodies, so large uploads are accepted. Headers may take
  // up to 1 MiB.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(1 << 20);
  // A client may send its next request before the last reply, so that request can already be
  // waiting here. Receiving first could block on a request that has already arrived.
  bool need_more = buffer_.empty();
  while (!parser.is_done()) {
    if (need_more) {
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      need_more = false;
    }
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(buffer_.data(), buffer_.size()), ec);
    buffer_.erase(0, used);
    // The parser has an incomplete piece, such as half a header line. The unused bytes stay in
    // buffer_, and the next read is appended to them.
    if (ec == http::error::need_more) {
      need_more = true;
      continue;
    }
    if (ec) {
      Reply(400, "text/plain; charset=utf-8", "400 Bad Request");
      closed_ = true;
      return false;
    }
    // Everything was consumed without an error but the body isn't complete, so another read is
    // needed.
    if (!parser.is_done() && buffer_.empty()) need_more = true;
  }
  auto msg = parser.release();
  // Clears all that an earlier request left in the object, tls_identity included, so that field
  // has to be filled after this call.
  req = HttpRequest{};
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  // With no "?" the position is npos and substr takes the whole target. A plus sign in a path is
  // literal; only the query below reads it as a space.
  req.path = PercentDecode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) {
    req.raw_query = req.target.substr(q + 1);
    // Splits on "&" and the first "=" before decoding, so escaped separators stay in the value:
    // "a=x%26y&b=k=v&c" gives a as "x&y", b as "k=v" and c as "". Pairs with an empty key are
    // dropped.
    std::string_view rest = req.raw_query;
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      std::string k = PercentDecode(pair.substr(0, eq), true);
      std::string v = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
      if (!k.empty()) req.query.emplace(std::move(k), std::move(v));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  req.body = std::move(msg.body());
  keep_alive_ = msg.keep_alive();
  // As the real server reads the header: a comma-separated token "gzip"
  // exactly (no quality values).
  accepts_gzip_ = false;
  // Keeps the string alive for the view below, since Header returns a copy.
  const std::string accept_encoding = req.Header("accept-encoding");
  std::string_view encodings = accept_encoding;
  while (!encodings.empty() && !accepts_gzip_) {
    auto comma = encodings.find(',');
    std::string_view token = encodings.substr(0, comma);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    accepts_gzip_ = token == "gzip";
    encodings = comma == std::string_view::npos ? std::string_view() : encodings.substr(comma + 1);
  }
  gzip_over = kGzipOver;
  return true;
}

// Sends until nothing is left, as send may take only part of the data. MSG_NOSIGNAL turns a broken
// connection into an error return rather than a SIGPIPE. It doesn't lock write_mu_, because
// callers already hold that mutex and it isn't recursive.
bool Connection::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Leaves out the closing blank line so that callers can add their length or chunking header. An
// empty content type writes no Content-Type line.
std::string Head(int code, std::string_view content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", code, StatusText(code));
  if (!content_type.empty()) h += fmt::format("Content-Type: {}\r\n", content_type);
  h += "Cache-Control: no-cache, private\r\n";
  for (const auto& [k, v] : headers) h += fmt::format("{}: {}\r\n", k, v);
  return h;
}

}  // namespace

void Connection::Reply(int code, std::string_view content_type, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  // Slow replies branch off before compression, so the rate applies to the plain body.
  if (slow_bytes_per_second > 0) return ReplySlowly(code, content_type, body, slow_bytes_per_second);
  // Declared out here because body becomes a view of it and is used until the last write.
  std::string gzipped;
  std::vector<std::pair<std::string, std::string>> with_encoding;
  if (accepts_gzip_ && body.size() > gzip_over) {
    // Level 1, the real server's choice of speed over size.
    gzipped = Gzip(body, 1);
    body = gzipped;
    with_encoding = headers;
    with_encoding.emplace_back("Content-Encoding", "gzip");
    with_encoding.emplace_back("Vary", "Accept-Encoding");
  }
  std::lock_guard lock(write_mu_);
  std::string h = Head(code, content_type, gzipped.empty() ? headers : with_encoding);
  // Counted after any compression, so it is the size of the bytes sent.
  h += fmt::format("Content-Length: {}\r\n", body.size());
  if (!keep_alive_) h += "Connection: close\r\n";
  h += "\r\n";
  // A small body goes out in the same send as its headers. A larger one is sent separately, which
  // saves copying it, and is skipped if the headers failed.
  if (body.size() < 65536) {
    h.append(body);
    WriteAll(h);
  } else if (WriteAll(h)) {
    WriteAll(body);
  }
}

void Connection::ReplySlowly(int code, std::string_view content_type, std::string_view body, int bytes_per_second) {
  std::string h = Head(code, content_type, {});
  h += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  if (!WriteAll(h)) return;
  // One tenth of the rate goes out every 100 ms: 5000 bytes per second means steps of 500 bytes.
  // The minimum of one byte keeps the loop moving for rates below ten.
  size_t step = std::max(1, bytes_per_second / 10);
  while (!body.empty() && !closed_) {
    size_t n = std::min(step, body.size());
    if (!WriteAll(body.substr(0, n))) return;
    body.remove_prefix(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Starts a reply whose length isn't known yet. Follow it with WriteChunk calls and one EndChunked,
// which tells the client that the body is complete.
bool Connection::BeginChunked(int code, std::string_view content_type,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::lock_guard lock(write_mu_);
  std::string h = Head(code, content_type, headers);
  h += "Transfer-Encoding: chunked\r\n\r\n";
  return WriteAll(h);
}

bool Connection::WriteChunk(std::string_view data) {
  // A chunk of size zero would mark the end of the body, so empty data writes nothing and only
  // reports whether the connection is still open.
  if (data.empty()) return !closed_;
  std::lock_guard lock(write_mu_);
  // The size is in hexadecimal and excludes the line breaks: 26 bytes of data are sent after "1a".
  std::string c = fmt::format("{:x}\r\n", data.size());
  c.append(data);
  c += "\r\n";
  return WriteAll(c);
}

bool Connection::EndChunked() {
  std::lock_guard lock(write_mu_);
  return WriteAll("0\r\n\r\n");
}

bool Connection::WriteRaw(std::string_view data) {
  std::lock_guard lock(write_mu_);
  return WriteAll(data);
}

bool Connection::PeerClosed() {
  if (closed_) return true;
  // The zero timeout makes poll return at once; no event means the peer is still there.
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r <= 0) return false;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  if (p.revents & (POLLIN | POLLHUP)) {
    char c;
    // Peeking leaves the byte for ReadRequest. Zero bytes means end of stream, but a peer that
    // closed after sending data counts as open until that data has been read.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

void Connection::Reset() {
  // Runs before the shutdown below, so the outer socket is reset before this side ends.
  if (on_reset) on_reset();
  // Lingering for zero seconds makes the final close of a TCP socket drop unsent data and send a
  // reset. That close happens in the destructor.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RDWR);
  closed_ = true;
}

// Shutting down both directions also wakes a thread blocked in recv on this socket.
void Connection::Close() {
  ::shutdown(fd_, SHUT_RDWR);
  closed_ = true;
}

// Leaves buffer_ empty, so the bytes have one owner. A client may send its first frames right
// behind the upgrade request, and they would be lost if they weren't passed on.
std::string Connection::TakeBuffered() { return std::exchange(buffer_, std::string()); }

// ---------------------------------------------------------------------------
// WebSocket

WebSocket::WebSocket(int fd, std::string buffered)
    : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(buffered.size())), capacity_(buffered.size()) {
  std::memcpy(buf_.get(), buffered.data(), buffered.size());
  end_ = buffered.size();
}

namespace {

// Reads from the socket this much at a time (or the rest of a larger frame).
constexpr size_t kWebSocketReadSize = 256 << 10;

// out[i] = in[i] ^ mask[i % 4], eight bytes at a time.
void Unmask(const char* in, char* out, size_t n, const uint8_t mask[4]) {
  // Filling the key byte by byte makes the result independent of byte order. Eight is a multiple
  // of the mask's four bytes, so the key fits every word: for n = 11, one word covers bytes 0 to 7
  // and the tail uses mask[0] to mask[2]. The memcpy calls allow unaligned addresses.
  uint64_t key;
  for (int i = 0; i < 8; ++i) reinterpret_cast<uint8_t*>(&key)[i] = mask[i % 4];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= key;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(in[i] ^ mask[i % 4]);
}

}  // namespace

// Makes at least n unread bytes available from start_, blocking as needed. It may move or replace
// the buffer, so pointers into it are valid only until the next call.
bool WebSocket::Fill(size_t n) {
  if (end_ - start_ >= n) return true;
  const size_t room = std::max(n, kWebSocketReadSize);
  if (capacity_ - start_ < room) {
    // What is left of the frames taken moves to the front, now and then.
    if (start_ > 0) std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    // Twice the room means at least half the buffer must be used up before bytes have to move
    // again. With an empty start, the first call asks for 2 bytes, room is 256 KiB and the buffer
    // becomes 512 KiB.
    if (capacity_ < 2 * room) {
      // Not zeroed: only the pages reads reach are ever touched.
      auto bigger = std::make_unique_for_overwrite<char[]>(2 * room);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      capacity_ = 2 * room;
    }
  }
  while (end_ - start_ < n) {
    ssize_t got = ::recv(fd_, buf_.get() + end_, capacity_ - end_, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    end_ += static_cast<size_t>(got);
  }
  return true;
}

// Collects fragments in message until a frame with the final bit arrives. Control frames may come
// between fragments and leave message untouched. Only one thread may call this, since the buffer
// positions have no lock.
bool WebSocket::Read(std::string& message) {
  message.clear();
  while (!closed_) {
    if (!Fill(2)) return false;
    uint8_t b0 = static_cast<uint8_t>(buf_[start_]);
    uint8_t b1 = static_cast<uint8_t>(buf_[start_ + 1]);
    bool fin = b0 & 0x80;
    uint8_t opcode = b0 & 0x0f;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7f;
    size_t header = 2;
    // Lengths up to 125 sit in the second byte; 126 means two more length bytes follow and 127
    // means eight, high byte first. A length of 300 arrives as 126, 1, 44.
    if (len == 126) {
      if (!Fill(4)) return false;
      len = (uint64_t(uint8_t(buf_[start_ + 2])) << 8) | uint8_t(buf_[start_ + 3]);
      header = 4;
    } else if (len == 127) {
      if (!Fill(10)) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(buf_[start_ + 2 + i]);
      header = 10;
    }
    // Checked before the payload is requested, because Fill would allocate for whatever length the
    // header claims.
    if (len > (256u << 20)) {
      Close(1009, "message too big");
      closed_ = true;
      return false;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (!Fill(header + 4)) return false;
      std::memcpy(mask, buf_.get() + start_ + header, 4);
      header += 4;
    }
    if (!Fill(header + len)) return false;
    // Taken after the last Fill for this frame. Advancing start_ doesn't touch the bytes, so the
    // pointer holds until the next Fill.
    const char* payload = buf_.get() + start_ + header;
    start_ += header + len;
    // Data frames are unmasked straight into the message; control frames
    // into a payload of their own.
    std::string control;
    std::string& into = opcode & 0x8 ? control : message;
    size_t at = into.size();
    into.resize(at + len);
    if (masked) {
      Unmask(payload, into.data() + at, len, mask);
    } else {
      std::memcpy(into.data() + at, payload, len);
    }
    switch (opcode) {
      case 0x8: {  // close
        // The code is sent back to the peer: bytes 3 and 232 give 1000. A close without a code is
        // answered with 1000. If this side had already sent its close, the call does nothing.
        uint16_t code = control.size() >= 2 ? (uint16_t(uint8_t(control[0])) << 8) | uint8_t(control[1]) : 1000;
        Close(code);
        closed_ = true;
        return false;
      }
      case 0x9:  // ping
        // A pong has to carry the ping's payload. WriteFrame locks, so it can't land inside a
        // frame that another thread is writing.
        WriteFrame(0xA, control);
        continue;
      case 0xA:  // pong
        continue;
      default:
        if (fin) return true;
    }
  }
  return false;
}

bool WebSocket::WriteFrame(uint8_t opcode, std::string_view payload) {
  // The header goes out beside the payload (one sendmsg), not copied with it.
  char header[10];
  size_t header_size = 0;
  // The top bit marks the frame as final, so each message goes out as one frame. Frames from a
  // server carry no mask.
  header[header_size++] = static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    header[header_size++] = static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    header[header_size++] = 126;
    header[header_size++] = static_cast<char>(payload.size() >> 8);
    header[header_size++] = static_cast<char>(payload.size() & 0xff);
  } else {
    header[header_size++] = 127;
    for (int i = 7; i >= 0; --i) {
      header[header_size++] = static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff);
    }
  }
  iovec parts[2] = {{header, header_size}, {const_cast<char*>(payload.data()), payload.size()}};
  // Held until the whole frame is out, because a partial send followed by another thread's frame
  // would corrupt the stream.
  std::lock_guard lock(write_mu_);
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  while (msg.msg_iovlen > 0) {
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    auto sent = static_cast<size_t>(n);
    // Drops the parts that were sent and trims the one that was cut. With a 4-byte header and 300
    // bytes of payload, a send of 100 drops the header and leaves 204 bytes. An empty payload is
    // dropped together with its header.
    while (msg.msg_iovlen > 0 && sent >= msg.msg_iov->iov_len) {
      sent -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + sent;
      msg.msg_iov->iov_len -= sent;
    }
  }
  return true;
}

bool WebSocket::WriteBinary(std::string_view message) {
  if (close_sent_) return false;
  return WriteFrame(0x2, message);
}

bool WebSocket::WriteText(std::string_view message) {
  if (close_sent_) return false;
  return WriteFrame(0x1, message);
}

void WebSocket::Close(uint16_t code, std::string_view reason) {
  // The exchange lets one caller through when the reader and a writer close at the same time. The
  // flag is set before the frame goes out, so later WriteBinary and WriteText calls return false.
  // It leaves closed_ alone, so Read can go on until the peer answers.
  if (close_sent_.exchange(true)) return;
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  WriteFrame(0x8, payload);
}

}  // namespace halcyra::fake
