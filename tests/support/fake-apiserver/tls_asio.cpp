/*
 * Accepts TCP connections, runs the TLS handshake and couples the decrypted stream to one end of a
 * Unix socket pair, all on one io_context thread. Start builds the implementation, whose Init sets
 * up the TLS context, launches the thread and queues the first listener. From there control passes
 * through Accept, the handshake handler, IdentityOf and a new Relay before the callback receives
 * the other end of the pair. While the loop runs, acceptor changes are posted to it instead of
 * being guarded by a lock; Stop joins the thread before touching the acceptor itself.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/x509.h>

#include "tls.h"

namespace halcyra::fake {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// No certificate, or one that failed verification, yields the default Identity. A verified subject
// of O=dev, O=ops, CN=ann gives user "ann" and groups "dev" and "ops"; if CN repeats, the last one
// wins.
Identity IdentityOf(SSL* ssl_handle) {
  Identity id;
  X509* cert = SSL_get1_peer_certificate(ssl_handle);
  if (!cert) return id;
  // The verify callback set in Init lets bad certificates finish the handshake, so this result is
  // what separates them from good ones.
  if (SSL_get_verify_result(ssl_handle) == X509_V_OK) {
    X509_NAME* name = X509_get_subject_name(cert);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
      X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
      int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
      unsigned char* text = nullptr;
      int len = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(e));
      if (len < 0) continue;
      std::string value(reinterpret_cast<char*>(text), static_cast<size_t>(len));
      OPENSSL_free(text);
      if (nid == NID_commonName) id.user = value;
      if (nid == NID_organizationName) id.groups.push_back(value);
    }
    id.authenticated = !id.user.empty();
  }
  X509_free(cert);
  return id;
}

// Two independent copy loops, one per direction. Pending handlers hold a shared_ptr to the relay,
// so it lives until both loops have ended. A loop reads again after its write completes, which
// keeps its buffer intact and slows the sender when the receiver is slow.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(ssl::stream<tcp::socket> tls, asio::local::stream_protocol::socket local,
        std::shared_ptr<std::atomic<bool>> reset)
      : tls_(std::move(tls)), local_(std::move(local)), reset_(std::move(reset)) {}

  // Needs a shared_ptr to own the relay already, because both loops call shared_from_this(); the
  // constructor could not do this.
  void Start() {
    ReadTls();
    ReadLocal();
  }

 private:
  void ReadTls() {
    tls_.async_read_some(asio::buffer(from_tls_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) {
        boost::system::error_code ignored;
        // Closing just the sending half shows the server end-of-file while its remaining response
        // can still travel back through ReadLocal.
        self->local_.shutdown(asio::socket_base::shutdown_send, ignored);
        return;
      }
      asio::async_write(self->local_, asio::buffer(self->from_tls_.data(), n),
                        [self](boost::system::error_code ec2, size_t) {
                          if (ec2) return self->CloseAll();
                          self->ReadTls();
                        });
    });
  }

  void ReadLocal() {
    local_.async_read_some(asio::buffer(from_local_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                  size_t n) {
      // End-of-file here means the server closed its end, so the whole connection goes down,
      // unlike in ReadTls.
      if (ec) return self->CloseAll();
      asio::async_write(self->tls_, asio::buffer(self->from_local_.data(), n),
                        [self](boost::system::error_code ec2, size_t) {
                          if (ec2) return self->CloseAll();
                          self->ReadLocal();
                        });
    });
  }

  // Can run twice, since closing the sockets aborts the other loop's pending operation; the
  // is_open() checks and ignored errors make the second run harmless.
  void CloseAll() {
    boost::system::error_code ignored;
    auto& sock = tls_.lowest_layer();
    if (reset_->load() && sock.is_open()) {
      // Linger with a zero timeout makes close() send a reset instead of the normal FIN.
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
    } else if (sock.is_open()) {
      sock.shutdown(asio::socket_base::shutdown_both, ignored);
    }
    sock.close(ignored);
    local_.close(ignored);
  }

  ssl::stream<tcp::socket> tls_;
  asio::local::stream_protocol::socket local_;
  std::shared_ptr<std::atomic<bool>> reset_;
  std::array<char, 65536> from_tls_{};
  std::array<char, 65536> from_local_{};
};

class TlsFrontendImpl final : public TlsFrontend {
 public:
  TlsFrontendImpl(OnConnection cb) : ssl_ctx_(ssl::context::tls_server), acceptor_(io_), cb_(std::move(cb)) {}
  ~TlsFrontendImpl() override { Stop(); }

  Status Init(const TlsMaterial& m, int listen_fd) {
    boost::system::error_code ec;
    ssl_ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ssl_ctx_.use_certificate_chain(asio::buffer(m.server_cert), ec);
    if (!ec) ssl_ctx_.use_private_key(asio::buffer(m.server_key), ssl::context::pem, ec);
    if (!ec) ssl_ctx_.add_certificate_authority(asio::buffer(m.ca_cert), ec);
    if (ec) return Fail("fake apiserver: TLS setup: " + ec.message());
    // Ask for a client certificate, accept connections without one, and let
    // a certificate from another CA through the handshake unauthenticated
    // (the server answers 401 then, as kube-apiserver does).
    SSL_CTX_set_verify(ssl_ctx_.native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // These CA names go out with the certificate request so clients can pick a matching
    // certificate. The name is duplicated because the parsed CA is freed, and the context takes
    // ownership of the list.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    {
      BIO* bio = BIO_new_mem_buf(m.ca_cert.data(), static_cast<int>(m.ca_cert.size()));
      X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (ca) {
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
        X509_free(ca);
      }
      BIO_free(bio);
    }
    SSL_CTX_set_client_CA_list(ssl_ctx_.native_handle(), names);
    // ALPN wire format: a length byte, 8, then the eight characters of "http/1.1". A client
    // offering h2 and http/1.1 gets http/1.1.
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_select_cb(
        ssl_ctx_.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, kAlpn, sizeof kAlpn, in, inlen) ==
              OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_OK;
          }
          // With no common protocol the handshake continues without ALPN.
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    // Keeps run() from returning while no operation is pending.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    SetListener(listen_fd);
    return {};
  }

  void SetListener(int listen_fd) override {
    asio::post(io_, [this, listen_fd] {
      boost::system::error_code ec;
      if (acceptor_.is_open()) acceptor_.close(ec);
      if (listen_fd < 0) return;
      acceptor_ = tcp::acceptor(io_);
      acceptor_.assign(tcp::v4(), listen_fd, ec);
      if (!ec) Accept();
    });
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    work_.reset();
    io_.stop();
    // The thread is not joinable if Init failed before starting it. Stop must run on another
    // thread than the I/O thread, which cannot join itself.
    if (thread_.joinable()) thread_.join();
    // A loop stopped right after the start may not have run the listener
    // changes still queued (the fd would stay open and keep accepting):
    // run them now, then make sure the port refuses connections.
    io_.restart();
    io_.poll();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) {
        // An aborted accept may be reported after SetListener has opened a new acceptor, so
        // is_open() alone would start a second accept loop.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        return Accept();
      }
      sock.set_option(tcp::no_delay(true), ec);
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), ssl_ctx_);
      stream->async_handshake(ssl::stream_base::server, [this, stream](boost::system::error_code hec) {
        if (hec) return;
        Identity id = IdentityOf(stream->native_handle());
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        asio::local::stream_protocol::socket local(io_);
        boost::system::error_code aec;
        local.assign(asio::local::stream_protocol(), fds[1], aec);
        if (aec) {
          ::close(fds[0]);
          ::close(fds[1]);
          return;
        }
        auto reset = std::make_shared<std::atomic<bool>>(false);
        // The identity was read before this move, which leaves the shared stream object empty.
        auto relay = std::make_shared<Relay>(std::move(*stream), std::move(local), reset);
        relay->Start();
        // Runs on the I/O thread, so a callback that blocks stalls all relays.
        cb_(fds[0], std::move(id), reset);
      });
      // Queues the next accept without waiting for this handshake, so a slow client does not hold
      // up others.
      Accept();
    });
  }

  // Declared before the work guard and acceptor, which refer to it, so it is built first and
  // destroyed after them.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  ssl::context ssl_ctx_;
  tcp::acceptor acceptor_;
  OnConnection cb_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::unique_ptr<TlsFrontend>> TlsFrontend::Start(const TlsMaterial& material, int listen_fd, OnConnection cb) {
  auto f = std::make_unique<TlsFrontendImpl>(std::move(cb));
  if (auto st = f->Init(material, listen_fd); !st) return std::unexpected(st.error());
  return std::unique_ptr<TlsFrontend>(std::move(f));
}

}  // namespace halcyra::fake
