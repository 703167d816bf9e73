/*
 * Serves scripted HTTP/1.1 over loopback sockets, plain or TLS, and makes test certificates in
 * memory. AcceptLoop wraps an accepted socket in a Conn and starts a thread in Serve, which cuts
 * requests out of the byte stream, records them and calls the handler with a MiniResponse. The
 * response writes through the Conn and leaves answered_ and closed_ for Serve to read afterwards.
 * mu_ guards the recorded requests, the connections and the threads, and backs the wait in Sleep.
 * Stop ends accepting first, then shuts the sockets down, then joins the threads.
 */
#include "mini_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/strings.h"
#include "http/url.h"

namespace halcyra::testing {
namespace {

// What `write` puts into a memory BIO.
template <typename Write>
std::string WrittenText(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  // The data pointer leads into the BIO's own buffer, so the text is copied into out before
  // BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string ToPem(EVP_PKEY* key) {
  return WrittenText([key](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string ToPem(X509* cert) {
  return WrittenText([cert](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

// Returns a certificate the caller must free, or null when the PEM does not parse; ParseKey does
// the same for keys.
X509* ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// value is in OpenSSL's extension config syntax, such as critical,CA:TRUE; one that OpenSSL
// rejects throws.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: signer is then cert itself, and its own fresh
// key signs. The two times are seconds from now, so a negative not_after gives a certificate that
// has already expired. For a CA, dns, ips and client have no effect.
TestCert MakeCert(const std::string& cn, long not_before, long not_after, X509* issuer, EVP_PKEY* issuer_key,
                  const std::vector<std::string>& dns, const std::vector<std::string>& ips, bool ca, bool client) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial stays 16 bytes in DER; a first byte of 0x80 or more would
  // need a leading zero byte to remain positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  // The subject has to be set by now, because a self-signed certificate copies its issuer name
  // from it.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert, signer, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) AddExtension(cert, signer, NID_subject_alt_name, san);
  }
  // Signs last, as the signature covers the names, dates, key and extensions set above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  TestCert out{ToPem(cert), ToPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const char* StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace

TestCert TestPki::MakeCa(const std::string& common_name, long not_before, long not_after) {
  return MakeCert(common_name, not_before, not_after, nullptr, nullptr, {}, {}, true, false);
}

TestCert TestPki::Issue(const TestCert& ca, const CertSpec& spec) {
  X509* ca_cert = ParseCert(ca.cert_pem);
  EVP_PKEY* ca_key = ParseKey(ca.key_pem);
  TestCert out = MakeCert(spec.common_name, spec.not_before, spec.not_after, ca_cert, ca_key, spec.dns_names,
                          spec.ip_addresses, false, spec.client);
  X509_free(ca_cert);
  EVP_PKEY_free(ca_key);
  return out;
}

// Lowers both sides of the comparison, so headers can keep the names as the client sent them.
// Empty stands for an absent header as well as an empty value.
std::string MiniRequest::Header(std::string_view name) const {
  std::string n = ToLower(name);
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == n) return v;
  }
  return "";
}

// Decodes each name before comparing, so an encoded name matches too. In a=1&b=2&a=3, a gives 1,
// as the first match wins. A pair without an equals sign yields empty; HasQuery tells that from an
// absent parameter.
std::string MiniRequest::Query(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    }
  }
  return "";
}

bool MiniRequest::HasQuery(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (PercentDecode(pair.substr(0, pair.find('=')), true) == name) return true;
  }
  return false;
}

struct MiniResponse::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  int id = 0;
  std::mutex mu;  // guards fd closing against Stop()
  bool closed = false;

  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Loops because send may accept only part of the data. On false, some bytes may already be out.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl) {
        n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  ssize_t Read(char* buf, size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }

  // Called by Stop from another thread: it wakes a blocked read or write but keeps the descriptor
  // open, so its number cannot be reused under the serving thread.
  void Shutdown() {
    std::lock_guard lock(mu);
    if (!closed && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Works once; later calls return at the closed check. Without reset it ends the TLS session,
  // shuts both directions and leaves the descriptor for the destructor.
  void CloseNow(bool reset) {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    if (reset) {
      // Linger on with a zero timeout makes close drop unsent data and send a RST instead of a
      // FIN.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else if (ssl) {
      SSL_shutdown(ssl);
    }
    ::shutdown(fd, reset ? SHUT_RD : SHUT_RDWR);
    if (reset) {
      ::close(fd);
      // Keeps the destructor from closing the number again after the system may have given it to
      // another socket.
      fd = -1;
    }
  }
};

bool MiniResponse::Reply(int status, std::string_view body, std::string_view content_type,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  answered_ = true;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status, StatusText(status), body.size());
  if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
  for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  // A small body goes out in one write with the head; from 65536 bytes on it is sent separately,
  // which saves copying it.
  if (body.size() < 64 * 1024) {
    head.append(body);
    return conn_->Write(head);
  }
  return conn_->Write(head) && conn_->Write(body);
}

bool MiniResponse::Begin(int status, std::string_view content_type,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  answered_ = true;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nTransfer-Encoding: chunked\r\n", status, StatusText(status));
  if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
  for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  return conn_->Write(head);
}

bool MiniResponse::Chunk(std::string_view data) {
  // A chunk of size zero would end the stream, so empty data must not be framed. Sizes are in hex:
  // 26 bytes go out under the size 1a.
  if (data.empty()) return true;
  std::string framed = fmt::format("{:x}\r\n", data.size());
  framed.append(data);
  framed += "\r\n";
  return conn_->Write(framed);
}

bool MiniResponse::End() { return conn_->Write("0\r\n\r\n"); }

bool MiniResponse::WriteRaw(std::string_view bytes) {
  answered_ = true;
  return conn_->Write(bytes);
}

void MiniResponse::Reset() {
  // closed_ makes Serve leave its loop without touching the connection again.
  answered_ = closed_ = true;
  conn_->CloseNow(true);
}

void MiniResponse::Close() {
  answered_ = closed_ = true;
  conn_->CloseNow(false);
}

bool MiniResponse::Sleep(std::chrono::milliseconds d) {
  // wait_for releases mu_ while waiting, so other connections can still record requests. It
  // returns the predicate, true when stopping, hence the negation.
  std::unique_lock lock(server_->mu_);
  return !server_->stop_cv_.wait_for(lock, d, [&] { return server_->stopping_.load(); });
}

// Waits in slices of 20 ms so that Stop and the deadline are noticed. The deadline is tested after
// the poll: with a quiet client, d = 50 ms takes three slices, about 60 ms, and d = 0 still looks
// once.
bool MiniResponse::WaitClientGone(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!server_->stopping_) {
    pollfd p{conn_->fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char c;
      // Peeks, so a byte of a following request stays in the socket for Serve.
      ssize_t n = ::recv(conn_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      if (p.revents & (POLLHUP | POLLERR)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return false;
}

MiniHttpServer::MiniHttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  // Process-wide. Plain sends pass MSG_NOSIGNAL, but SSL_write has no such flag, and writing to a
  // closed peer would otherwise kill the program.
  signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    X509* cert = ParseCert(options_.server_cert.cert_pem);
    EVP_PKEY* key = ParseKey(options_.server_cert.key_pem);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // A client certificate that does not chain to this CA fails the handshake, so its requests
    // never reach the handler.
    if (!options_.client_ca_pem.empty()) {
      X509* ca = ParseCert(options_.client_ca_pem);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
      X509_free(ca);
      // Ask for a certificate but let requests without one through, so the
      // handler can answer 401 as the API server does.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("mini server: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("mini server: pipe");
  // Started last, as AcceptLoop uses the listening socket and the pipe straight away.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

MiniHttpServer::~MiniHttpServer() {
  Stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string MiniHttpServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}

std::vector<MiniRequest> MiniHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void MiniHttpServer::Stop() {
  // Only the first call does the work. It must not run on a handler's thread, because it joins
  // those threads.
  if (stopping_.exchange(true)) {
    return;
  }
  {
    // Taking and releasing mu_ closes a gap: a Sleep that has just seen stopping_ false is waiting
    // by the time notify_all runs, so it cannot miss the wake-up.
    std::lock_guard lock(mu_);
  }
  stop_cv_.notify_all();
  char c = 'x';
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
  // Once this thread is gone, conns_ and threads_ can no longer grow.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& conn : conns_) conn->Shutdown();
    threads.swap(threads_);
  }
  // Joined without mu_, because a thread on its way out may still need it to record a request.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  std::lock_guard lock(mu_);
  conns_.clear();
}

void MiniHttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stopping_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<MiniResponse::Conn>();
    conn->fd = fd;
    conn->id = ++accepted_;
    std::lock_guard lock(mu_);
    // Dropping the last reference here closes the new socket through the Conn destructor.
    if (stopping_) return;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void MiniHttpServer::Serve(std::shared_ptr<MiniResponse::Conn> conn) {
  std::string client_cn;
  if (ssl_ctx_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) {
      ERR_clear_error();
      conn->CloseNow(false);
      return;
    }
    if (X509* peer = SSL_get1_peer_certificate(conn->ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      client_cn = cn;
      X509_free(peer);
    }
  }
  // Outlives a single request: bytes read beyond one request are the start of the next.
  std::string buffer;
  char chunk[64 * 1024];
  int index = 0;
  while (!stopping_) {
    // Read the head.
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = conn->Read(chunk, sizeof chunk);
      if (n <= 0) {
        conn->CloseNow(false);
        return;
      }
      buffer.append(chunk, n);
    }
    MiniRequest req;
    req.connection = conn->id;
    req.index_on_connection = index++;
    req.client_cert_cn = client_cn;
    std::string_view head(buffer.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // The first and last space bound the target: GET /a?b=1 HTTP/1.1 has them at 3 and 10, so six
    // characters from 4 give /a?b=1.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
    }
    // Drops the head and its four-byte terminator, which leaves the body, or what has come of it,
    // at the front.
    buffer.erase(0, head_end + 4);
    size_t length = 0;
    if (auto cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    while (buffer.size() < length) {
      ssize_t n = conn->Read(chunk, sizeof chunk);
      if (n <= 0) {
        conn->CloseNow(false);
        return;
      }
      buffer.append(chunk, n);
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      // Recorded before the handler runs, so a test that has its answer finds the request in
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    MiniResponse resp(this, conn.get());
    handler_(req, resp);
    if (resp.closed_) return;
    // A handler that wrote nothing gets a 404, so the client is not left waiting.
    if (!resp.answered_) resp.Reply(404, "404 page not found", "text/plain; charset=utf-8");
    if (ToLower(req.Header("Connection")) == "close") {
      conn->CloseNow(false);
      return;
    }
  }
}

}  // namespace halcyra::testing
