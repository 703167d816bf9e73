// hostile-apiserver: an API server that misbehaves on purpose, one way per
// path prefix. A context whose server is http://127.0.0.1:PORT/NAME (or the
// TLS port, any certificate accepted) gets behaviour NAME on every request
// (/version, lists of nodes and namespaces): endless and huge bodies, a gzip
// bomb, broken framing, slow or oversized headers, HTML, answers that are no
// version or no list, counts out of range, or an answer after 16 s.
//
// Prints "PLAIN=<port> TLS=<port>" on standard output once both listen on
// 127.0.0.1, then serves until standard input ends or a signal stops it.
// Every connection has a thread of its own; endless answers go on until the
// client goes away.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "support/gzip_bomb.h"

namespace {

using namespace std::chrono_literals;

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  ssize_t Read(char* buf, size_t size) {
    return ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(size)) : ::recv(fd_, buf, size, 0);
  }
  // Waits `d` unless the client closes first; true when it is still there.
  bool Linger(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(d.count())) == 0) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

 private:
  int fd_;
  SSL* ssl_;
};

struct Request {
  std::string behaviour;  // first path segment
  std::string path;       // the rest: "/version", "/api/v1/nodes"
  std::string query;
};

std::string Head(std::string_view status, std::string_view headers) {
  return std::string("HTTP/1.1 ").append(status).append("\r\n").append(headers).append("\r\n");
}

bool Reply(Conn& c, std::string_view body, std::string_view type = "application/json") {
  return c.Write(Head("200 OK", "Content-Type: " + std::string(type) + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n") +
                 std::string(body));
}

// Bytes sent again and again by the endless answers.
const std::string& ItemBlock() {
  static const std::string block = [] {
    std::string b;
    for (int i = 0; b.size() < (64 << 10); ++i) b += R"({"metadata":{"name":"item-)" + std::to_string(i) + R"("}},)";
    return b;
  }();
  return block;
}

void Flood(Conn& c, const std::string& block) {
  while (c.Write(block)) {
  }
}

// A gzip stream that never ends, each block 1 MiB of list items decoded.
const halcyra::testing::GzipBomb& Bomb() {
  static const halcyra::testing::GzipBomb bomb = [] {
    std::string items;
    while (items.size() < (1 << 20)) items += ItemBlock();
    return halcyra::testing::MakeGzipBomb(R"({"kind":"List","items":[)", items);
  }();
  return bomb;
}

bool IsVersion(const Request& r) { return r.path == "/version"; }
bool IsNamespaces(const Request& r) { return r.path.starts_with("/api/v1/namespaces"); }

// The answers of a well-behaved server.
void Healthy(Conn& c, const Request& r) {
  if (IsVersion(r)) {
    Reply(c, R"({"major":"1","minor":"30","gitVersion":"v1.30.0","platform":"linux/amd64"})");
  } else if (IsNamespaces(r)) {
    Reply(c, R"({"kind":"NamespaceList","metadata":{"resourceVersion":"7"},"items":[)"
             R"({"metadata":{"name":"default"}},{"metadata":{"name":"kube-system"}}]})");
  } else {
    Reply(c, R"({"kind":"NodeList","metadata":{"resourceVersion":"7"},"items":[{"metadata":{"name":"node-1"}}]})");
  }
}

// A list with one item whose remainingItemCount is `count` (and a continue
// token, so the client may list again; the second answer is the same).
void CountedList(Conn& c, const Request& r, std::string_view count) {
  if (IsVersion(r)) return Healthy(c, r);
  Reply(c, R"({"kind":"List","metadata":{"continue":"more","remainingItemCount":)" + std::string(count) +
               R"(},"items":[{"metadata":{"name":"only"}}]})");
}

// Behaviour name -> handler. Each handler answers one request; the
// connection is closed after it unless it is "healthy".
const std::map<std::string, std::function<void(Conn&, const Request&)>, std::less<>>& Behaviours() {
  static const std::map<std::string, std::function<void(Conn&, const Request&)>, std::less<>> table = {
      {"healthy", Healthy},
      {"endless-chunked",
       [](Conn& c, const Request&) {
         if (!c.Write(Head("200 OK", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"))) return;
         char size[32];
         std::snprintf(size, sizeof size, "%zx\r\n", ItemBlock().size());
         std::string chunk = size + ItemBlock() + "\r\n";
         if (!c.Write("b\r\n{\"items\":[ \r\n")) return;
         Flood(c, chunk);
       }},
      {"endless-length",
       [](Conn& c, const Request&) {
         if (!c.Write(Head("200 OK", "Content-Type: application/json\r\nContent-Length: 1099511627776\r\n"))) return;
         if (!c.Write("{\"items\":[")) return;
         Flood(c, ItemBlock());
       }},
      {"endless-eof",  // no length, no chunks: the body ends when the connection does
       [](Conn& c, const Request&) {
         if (!c.Write(Head("200 OK", "Content-Type: application/json\r\nConnection: close\r\n"))) return;
         if (!c.Write("{\"items\":[")) return;
         Flood(c, ItemBlock());
       }},
      {"huge-chunk",  // one chunk of 2^63-1 bytes
       [](Conn& c, const Request&) {
         if (!c.Write(Head("200 OK", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
                      "7fffffffffffffff\r\n{\"items\":[")) {
           return;
         }
         Flood(c, ItemBlock());
       }},
      {"gzip-bomb",
       [](Conn& c, const Request&) {
         if (!c.Write(Head("200 OK", "Content-Type: application/json\r\nContent-Encoding: gzip\r\nConnection: close\r\n") +
                      Bomb().head)) {
           return;
         }
         Flood(c, Bomb().block);
       }},
      {"unterminated-string",  // 1 GiB declared, a string that never closes
       [](Conn& c, const Request&) {
         std::string prefix = R"({"kind":"List","items":[{"metadata":{"name":")";
         if (!c.Write(Head("200 OK", "Content-Type: application/json\r\nContent-Length: 1073741824\r\n") + prefix)) {
           return;
         }
         const std::string block(64 << 10, 'a');
         size_t left = (size_t{1} << 30) - prefix.size();
         while (left > 0) {
           size_t n = std::min(left, block.size());
           if (!c.Write(std::string_view(block).substr(0, n))) return;
           left -= n;
         }
       }},
      {"deep-nesting",
       [](Conn& c, const Request&) {
         if (!c.Write(Head("200 OK", "Content-Type: application/json\r\nConnection: close\r\n"))) return;
         Flood(c, std::string(64 << 10, '['));
       }},
      {"version-empty",
       [](Conn& c, const Request& r) { IsVersion(r) ? (void)Reply(c, "") : Healthy(c, r); }},
      {"version-array",
       [](Conn& c, const Request& r) { IsVersion(r) ? (void)Reply(c, "[1,2,3]") : Healthy(c, r); }},
      {"version-numbers",
       [](Conn& c, const Request& r) {
         IsVersion(r) ? (void)Reply(c, R"({"major":1,"minor":30,"gitVersion":130})") : Healthy(c, r);
       }},
      {"version-no-git",
       [](Conn& c, const Request& r) {
         IsVersion(r) ? (void)Reply(c, R"({"major":"1","minor":"30"})") : Healthy(c, r);
       }},
      {"count-1e300", [](Conn& c, const Request& r) { CountedList(c, r, "1e300"); }},
      {"count-2to64", [](Conn& c, const Request& r) { CountedList(c, r, "18446744073709551615"); }},
      {"count-max", [](Conn& c, const Request& r) { CountedList(c, r, "9223372036854775807"); }},
      {"count-negative", [](Conn& c, const Request& r) { CountedList(c, r, "-5"); }},
      {"items-object",
       [](Conn& c, const Request& r) {
         IsVersion(r) ? Healthy(c, r) : (void)Reply(c, R"({"kind":"List","items":{"name":"x"}})");
       }},
      {"numeric-names",
       [](Conn& c, const Request& r) {
         if (!IsNamespaces(r)) return Healthy(c, r);
         Reply(c, R"({"kind":"NamespaceList","items":[{"metadata":{"name":5}},{"metadata":{"name":6}}]})");
       }},
      {"slow-headers",  // one header byte every half second
       [](Conn& c, const Request&) {
         if (!c.Write("HTTP/1.1 200 OK\r\nX-Slow: ")) return;
         while (c.Linger(500ms) && c.Write("a")) {
         }
       }},
      {"oversized-headers",
       [](Conn& c, const Request&) {
         c.Write(Head("200 OK", "X-Big: " + std::string(4 << 20, 'a') + "\r\nContent-Length: 2\r\n") + "{}");
       }},
      {"garbage-chunks",
       [](Conn& c, const Request&) {
         c.Write(Head("200 OK", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
                 "zz\r\n{\"items\":[]}\r\n0\r\n\r\n");
       }},
      {"html",
       [](Conn& c, const Request&) {
         Reply(c, "<!DOCTYPE html><html><body><form>Sign in</form></body></html>", "text/html");
       }},
      {"answer-after-16s",
       [](Conn& c, const Request& r) {
         if (c.Linger(16s)) Healthy(c, r);
       }},
  };
  return table;
}

// Reads one request head; false when the client closed first.
bool ReadRequest(Conn& c, Request* out) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = c.Read(buf, sizeof buf);
    if (n <= 0 || head.size() > (64 << 10)) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  out->query = q == std::string::npos ? "" : target.substr(q + 1);
  size_t slash = path.find('/', 1);
  out->behaviour = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  out->path = slash == std::string::npos ? "" : path.substr(slash);
  return true;
}

void Serve(int fd, SSL_CTX* tls) {
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Conn conn(fd, ssl);
  Request req;
  while (ReadRequest(conn, &req)) {
    auto it = Behaviours().find(req.behaviour);
    if (it == Behaviours().end()) {
      conn.Write(Head("404 Not Found", "Content-Length: 0\r\n"));
      return;
    }
    it->second(conn, req);
    if (req.behaviour != "healthy" && !req.behaviour.starts_with("version-") && !req.behaviour.starts_with("count-")) {
      return;  // one answer per connection
    }
  }
}

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A self-signed certificate for 127.0.0.1 (clients skip verification).
SSL_CTX* MakeTls() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

void AcceptLoop(int listen_fd, SSL_CTX* tls) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([fd, tls] { Serve(fd, tls); }).detach();
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  Bomb();  // built before the first request
  int plain_port = 0, tls_port = 0;
  int plain = Listen(&plain_port);
  int secure = Listen(&tls_port);
  if (plain < 0 || secure < 0) {
    std::perror("listen");
    return 1;
  }
  SSL_CTX* tls = MakeTls();
  std::thread(AcceptLoop, plain, nullptr).detach();
  std::thread(AcceptLoop, secure, tls).detach();
  std::printf("PLAIN=%d TLS=%d\n", plain_port, tls_port);
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
