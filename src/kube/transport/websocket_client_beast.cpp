/*
 * Implements the client WebSocket on Boost.Beast, and the dial with cluster credentials on top of
 * it. Connect starts a coroutine that passes through TCP or a proxy tunnel, TLS and the HTTP
 * upgrade in that order; the connection moves from socket_ into tls_ or plain_, and Read, Write
 * and Close then use whichever of the two is engaged. Time-outs and Abort work by closing sockets
 * and setting flags, which the coroutine looks at when its wait ends. DialCluster fetches
 * credentials on the elastic pool, returns to the client's strand to connect, and renews them at
 * most once after a 401.
 */
#include "kube/transport/websocket_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "runtime/worker_pool.h"
#include "kube/transport/tls_errors.h"
#include "kube/transport/url_parts.h"

namespace halcyra::kube {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

struct ParsedUrl {
  std::string scheme;  // lower-case
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
  std::string user;    // decoded userinfo
  std::string password;
};

std::optional<ParsedUrl> ParseUrl(std::string_view url) {
  auto parts = SplitUrl(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  // Filled by position: ParsedUrl must keep its members in this order. They are all strings, so a
  // swap would still compile.
  ParsedUrl u{std::move(parts->scheme), std::move(parts->host), std::move(parts->port), std::move(parts->rest),
              std::move(parts->user), std::move(parts->password)};
  // Before the next step, so that a bare "#f" leaves an empty target, which then becomes "/".
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target[0] == '?') u.target.insert(0, "/");
  if (u.port.empty()) {
    if (u.scheme == "https" || u.scheme == "wss") u.port = "443";
    else if (u.scheme.starts_with("socks")) u.port = "1080";
    else u.port = "80";
  }
  return u;
}

// Go's texts for the ways a dial fails.
std::string DialText(const error_code& ec, const std::string& address) {
  if (ec == asio::error::connection_refused) return fmt::format("dial tcp {}: connect: connection refused", address);
  if (ec == asio::error::timed_out) return fmt::format("dial tcp {}: i/o timeout", address);
  // The refusal and the time-out above are system errors too, so this general branch has to follow
  // them; before them it would give a time-out the "connect:" form.
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("dial tcp {}: connect: {}", address, ErrnoText(ec.value()));
  }
  return fmt::format("dial tcp {}: {}", address, ec.message());
}

// Go's texts for a connection that broke while reading.
Error ReadError(const error_code& ec, const std::string& local, const std::string& remote) {
  // A peer that goes away without a close frame shows up in several ways: a plain end of stream,
  // TLS without its closing alert, or an HTTP message cut short. Callers see one error for all of
  // them.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return Error("unexpected EOF", ErrorKind::kEOF);
  }
  // The code a pending operation gets when its own side cancels it or closes the socket.
  if (ec == asio::error::operation_aborted) return Error("use of closed network connection", ErrorKind::kCanceled);
  if (ec == asio::error::connection_reset) {
    return Error(fmt::format("read tcp {}->{}: read: connection reset by peer", local, remote), ErrorKind::kEOF);
  }
  if (ec == asio::error::timed_out) return Error(fmt::format("read tcp {}->{}: i/o timeout", local, remote));
  if (ec.category() == boost::system::system_category()) {
    return Error(fmt::format("read tcp {}->{}: read: {}", local, remote, ErrnoText(ec.value())));
  }
  return Error(ec.message());
}

// Code 1000 without a reason gives "websocket: close 1000 (normal)"; a reason "bye" adds ": bye".
// A code that is not in the table, such as 4000, stands without a name.
std::string CloseText(const websocket::close_reason& reason) {
  static const std::pair<int, std::string_view> kNames[] = {
      {1000, "(normal)"},           {1001, "(going away)"},        {1002, "(protocol error)"},
      {1003, "(unsupported data)"}, {1005, "(no status)"},         {1006, "(abnormal closure)"},
      {1007, "(invalid payload data)"}, {1008, "(policy violation)"}, {1009, "(message too big)"},
      {1010, "(mandatory extension missing)"}, {1011, "(internal server error)"}, {1015, "(TLS handshake error)"},
  };
  // A close frame may carry no code at all; 1005 is the number reserved for saying so.
  int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
  std::string text = fmt::format("websocket: close {}", code);
  for (const auto& [c, name] : kNames) {
    if (c == code) text += fmt::format(" {}", name);
  }
  if (!reason.reason.empty()) text += fmt::format(": {}", std::string_view(reason.reason.data(), reason.reason.size()));
  return text;
}

// What the certificate check saw, for Go's texts.
struct TlsCheck {
  std::string host;  // the name the certificate must hold
  // Holds the first chain error; X509_V_OK as its code means none was seen.
  ChainFailure chain;
  bool name_mismatch = false;
  CertificateNames names;  // of the leaf, when the name did not match
};

// OpenSSL calls this during the handshake for the certificates of the chain, ending with the leaf.
// The name check is done here because a valid chain alone says nothing about which host it was
// issued for. Returning false fails the handshake, whose error code does not tell why; `check`
// keeps the cause for TlsText.
bool VerifyPeer(TlsCheck& check, bool preverified, ssl::verify_context& vc) {
  X509_STORE_CTX* store = vc.native_handle();
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!preverified) {
    // A later failure must not replace the first one.
    if (check.chain.code == X509_V_OK) check.chain = MakeChainFailure(X509_STORE_CTX_get_error(store), cert);
    return false;
  }
  // Depth 0 is the leaf, the certificate that has to carry the host name. Issuers at greater
  // depths pass on the chain check alone.
  if (X509_STORE_CTX_get_error_depth(store) != 0 || cert == nullptr) return true;
  bool ip = IsIPAddress(check.host);
  // An address is compared with the certificate's IP entries, a name with its DNS names. The flag
  // lets a wildcard stand only for a whole label: "*.example.com" matches "a.example.com", but
  // "a*.example.com" does not match "ab.example.com".
  bool ok = ip ? X509_check_ip_asc(cert, check.host.c_str(), 0) == 1
               : X509_check_host(cert, check.host.data(), check.host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                 nullptr) == 1;
  if (ok) return true;
  check.name_mismatch = true;
  check.names = ReadCertificateNames(cert);
  return false;
}

// Go's crypto/tls and crypto/x509 texts for a failed TLS handshake.
std::string TlsText(const TlsCheck& check, const error_code& ec) {
  // What VerifyPeer recorded comes first, since the handshake's own error says no more than that
  // verification failed. A TlsCheck with nothing recorded falls through to the text of the error
  // code.
  if (check.chain.code != X509_V_OK) return ChainFailureText(check.chain);
  if (check.name_mismatch) return HostnameFailureText(check.names, check.host);
  if (auto text = HandshakeFailureText(ec.message())) return std::string(*text);
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == asio::error::connection_reset) return "read: connection reset by peer";
  return "tls: " + ec.message();
}

// State is touched on the strand executor_, so there are no locks. Pending operations hold a
// shared_ptr to the client and keep it alive until their handlers ran; timers hold weak pointers,
// so a waiting timer does not prolong its life. At most one of tls_ and plain_ is engaged.
class Client final : public WebSocketClient, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(asio::io_context& io)
      : executor_(asio::make_strand(io)), socket_(executor_), resolver_(executor_), timer_(executor_) {}

  asio::any_io_executor executor() const override { return executor_; }
  void Post(std::function<void()> fn) override { asio::post(executor_, std::move(fn)); }

  // Reset runs here and not in the coroutine, so that timer handlers of an earlier dial already
  // see the new generation.
  void Connect(WebSocketTarget target, Done done) override {
    Reset();
    asio::co_spawn(executor_, Dial(shared_from_this(), std::move(target), std::move(done)), asio::detached);
  }

  const HttpResponse& handshake_response() const override { return answer_; }
  const std::string& subprotocol() const override { return subprotocol_; }

  void Read(ReadDone done) override {
    // Drops the previous message. The view its callback received pointed into this buffer, which
    // is why it ends with the next Read.
    buffer_.consume(buffer_.size());
    auto handler = [self = shared_from_this(), done = std::move(done)](const error_code& ec, size_t) {
      if (ec) return done(Fail(self->ReadFailure(ec)), {});
      // A flat_buffer keeps its content in one contiguous block, so a single view covers the whole
      // message without a copy.
      auto data = self->buffer_.data();
      done({}, std::string_view(static_cast<const char*>(data.data()), data.size()));
    };
    if (tls_) {
      tls_->async_read(buffer_, std::move(handler));
    } else if (plain_) {
      plain_->async_read(buffer_, std::move(handler));
    } else {
      // Not connected. `done` runs inside this call rather than from the strand's queue, so the
      // caller must be ready for it before Read returns. Write does the same.
      done(Fail("use of closed network connection", ErrorKind::kCanceled), {});
    }
  }

  void Write(std::string_view message, Done done) override {
    auto handler = [self = shared_from_this(), done = std::move(done)](const error_code& ec, size_t) {
      if (ec) return done(Fail(self->WriteFailure(ec)));
      done({});
    };
    if (tls_) {
      tls_->async_write(asio::buffer(message.data(), message.size()), std::move(handler));
    } else if (plain_) {
      plain_->async_write(asio::buffer(message.data(), message.size()), std::move(handler));
    } else {
      done(Fail("use of closed network connection", ErrorKind::kCanceled));
    }
  }

  void Close(Done done) override {
    // A server that never answers the close must not hold the socket open.
    timer_.expires_after(timeout_);
    // On expiry Abort closes the socket, which fails the pending async_close, so `done` is still
    // called. The generation check keeps a late expiry from aborting a connection that a new
    // Connect has begun.
    timer_.async_wait([weak = weak_from_this(), generation = generation_](const error_code& ec) {
      if (auto self = weak.lock(); self && !ec && self->generation_ == generation) self->Abort();
    });
    auto handler = [self = shared_from_this(), done = std::move(done)](const error_code& ec) {
      self->timer_.cancel();
      if (ec) return done(Fail(self->WriteFailure(ec)));
      done({});
    };
    if (tls_) {
      tls_->async_close(websocket::close_code::normal, std::move(handler));
    } else if (plain_) {
      plain_->async_close(websocket::close_code::normal, std::move(handler));
    } else {
      done({});
    }
  }

  // Which object holds the connection depends on how far the dial has got, so all of them are
  // closed. Closing the lowest layer skips the close frame and the TLS shutdown. The streams stay
  // engaged, because ReadFailure still asks them for the close reason.
  void Abort() override {
    error_code ignored;
    // Lets the handlers that fail because of the closes below report a closed connection instead
    // of a network error.
    aborted_ = true;
    resolver_.cancel();
    timer_.cancel();
    socket_.close(ignored);
    if (plain_) beast::get_lowest_layer(*plain_).close(ignored);
    if (tls_) beast::get_lowest_layer(*tls_).close(ignored);
  }

 private:
  // Returns the client to its unconnected state, so that Connect can be called again after a
  // failure. The generation goes up to disown handlers already queued, and the streams are dropped
  // before the TLS context they were made from. buffer_ needs no clearing, since Read empties it
  // first.
  void Reset() {
    ++generation_;
    timer_.cancel();
    tls_.reset();
    plain_.reset();
    ssl_ctx_.reset();
    error_code ignored;
    socket_.close(ignored);
    socket_ = tcp::socket(executor_);
    answer_ = HttpResponse();
    subprotocol_.clear();
    aborted_ = false;
    timed_out_ = false;
  }

  // The order of the checks decides: a close frame from the server wins over a local abort, and an
  // abort wins over the TLS or socket errors it caused. Needs one of the streams to be engaged.
  Error ReadFailure(const error_code& ec) const {
    // A failure after the server's close frame (its half of the connection
    // may already be gone while ours answers) is still a clean close.
    const auto& reason = tls_ ? tls_->reason() : plain_->reason();
    if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
      return Error(CloseText(reason), ErrorKind::kClosed);
    }
    if (aborted_) return Error("use of closed network connection", ErrorKind::kCanceled);
    // The certificate was judged in the handshake, so there is nothing recorded to pass here; the
    // empty TlsCheck leaves the error code to speak.
    if (ec.category() == asio::error::get_ssl_category()) return Error(TlsText(TlsCheck(), ec));
    return ReadError(ec, local_, remote_);
  }

  // Serves Close as well as Write. A local abort comes first, whatever code the closed socket
  // produced.
  Error WriteFailure(const error_code& ec) const {
    if (aborted_ || ec == asio::error::operation_aborted) {
      return Error("use of closed network connection", ErrorKind::kCanceled);
    }
    if (ec == websocket::error::closed) return Error("websocket: close sent", ErrorKind::kClosed);
    if (ec == asio::error::broken_pipe) {
      return Error(fmt::format("write tcp {}->{}: write: broken pipe", local_, remote_), ErrorKind::kEOF);
    }
    if (ec == asio::error::connection_reset) {
      return Error(fmt::format("write tcp {}->{}: write: connection reset by peer", local_, remote_), ErrorKind::kEOF);
    }
    return ReadError(ec, local_, remote_);
  }

  // Resolves and connects `socket_` to host:port; `prefix` starts the texts
  // ("proxyconnect tcp: " when the host is a proxy).
  asio::awaitable<Status> ConnectTcp(const std::string& host, const std::string& port, const std::string& prefix) {
    // as_tuple delivers failures as an error code instead of an exception. That lets the flags be
    // asked before the code: a time-out and an Abort both end this wait by cancelling it, and the
    // code alone could not tell them apart.
    auto [rec, results] = co_await resolver_.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (timed_out_) co_return Fail(prefix + fmt::format("dial tcp {}: i/o timeout", JoinHostPort(host, port)));
    if (aborted_) co_return Fail(CanceledError());
    if (rec) {
      // An unknown name, a temporary failure of the name server and a name without addresses all
      // read as "no such host".
      if (rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again ||
          rec == asio::error::no_data) {
        co_return Fail(prefix + fmt::format("dial tcp: lookup {}: no such host", host));
      }
      co_return Fail(prefix + fmt::format("dial tcp: lookup {}: {}", host, rec.message()));
    }
    // async_connect tries the addresses in turn, but the texts name the first one. A resolve that
    // succeeded has at least one result.
    std::string first = JoinHostPort(results.begin()->endpoint().address().to_string(), port);
    auto [cec, endpoint] = co_await asio::async_connect(socket_, results, asio::as_tuple(asio::use_awaitable));
    if (timed_out_) co_return Fail(prefix + fmt::format("dial tcp {}: i/o timeout", first));
    if (aborted_) co_return Fail(CanceledError());
    if (cec) co_return Fail(prefix + DialText(cec, first));
    error_code ignored;
    // Turns off Nagle's algorithm, so that small messages such as typed keys are not held back.
    // The connection works without the option, so a failure is ignored.
    socket_.set_option(tcp::no_delay(true), ignored);
    auto local = socket_.local_endpoint(ignored);
    // Saved as text because a closed socket can no longer be asked for its addresses. Behind a
    // proxy remote_ is the proxy's address.
    local_ = JoinHostPort(local.address().to_string(), std::to_string(local.port()));
    remote_ = JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
    co_return Status{};
  }

  // HTTP CONNECT through the proxy `socket_` is connected to.
  asio::awaitable<Status> HttpConnect(const ParsedUrl& proxy, const std::string& authority) {
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    // Without a user name no credentials are sent, even if the proxy URL has a password.
    if (!proxy.user.empty()) {
      req += fmt::format("Proxy-Authorization: Basic {}\r\n", EncodeBase64(proxy.user + ":" + proxy.password));
    }
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Fail("proxyconnect tcp: " + ReadError(wec, local_, remote_).message());
    std::string head;
    // The head may take up to 16 KiB; a longer one fails the read. The read may take in more than
    // the head, but nothing is expected behind it yet, since the client speaks first both in TLS
    // and in the upgrade.
    auto [rec, rn] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(head, 16 << 10), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
    if (timed_out_) co_return Fail("proxyconnect tcp: i/o timeout");
    if (rec) co_return Fail("proxyconnect tcp: " + ReadError(rec, local_, remote_).message());
    // "HTTP/1.1 200 Connection established"
    auto sp = head.find(' ');
    // atoi stops at the first non-digit, so "HTTP/1.1 200 Connection established" gives 200. A
    // line without a space gives 0 and is refused below.
    int code = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
    if (code != 200) {
      // The text keeps what follows the HTTP version: "HTTP/1.1 403 Forbidden" becomes
      // "proxyconnect tcp: 403 Forbidden".
      std::string status = head.substr(0, head.find("\r\n"));
      co_return Fail(fmt::format("proxyconnect tcp: {}", sp == std::string::npos ? status : status.substr(sp + 1)));
    }
    co_return Status{};
  }

  // Completes when the whole buffer is sent or the write failed, so callers need not handle short
  // writes. The buffer stays the caller's and must live across the co_await. ReadExactly works
  // alike for filling a buffer.
  asio::awaitable<error_code> WriteAll(asio::const_buffer data) {
    auto [ec, n] = co_await asio::async_write(socket_, data, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> ReadExactly(asio::mutable_buffer data) {
    auto [ec, n] = co_await asio::async_read(socket_, data, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // The SOCKS5 CONNECT of RFC 1928 (with the user name and password of RFC
  // 1929 when the proxy URL has them); the proxy resolves the name.
  asio::awaitable<Status> SocksConnect(const ParsedUrl& proxy, const std::string& host, const std::string& port) {
    const std::string who = fmt::format("socks connect tcp {}->{}", JoinHostPort(proxy.host, proxy.port),
                                        JoinHostPort(host, port));
    auto fail = [&](std::string_view what) { return Fail(fmt::format("{}: {}", who, what)); };
    auto io_fail = [&](const error_code& ec) { return fail(ReadError(ec, local_, remote_).message()); };
    bool auth = !proxy.user.empty();
    // Version 5, the count of methods, then the methods: 0 for none, 2 for user name and password,
    // which is offered only when there is a user. The lengths are given because the strings
    // contain zero bytes, where the constructor would otherwise stop.
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (auto ec = co_await WriteAll(asio::buffer(hello)); ec) {
      co_return io_fail(ec);
    }
    unsigned char choice[2];
    if (auto ec = co_await ReadExactly(asio::buffer(choice)); ec) {
      co_return io_fail(ec);
    }
    if (choice[0] != 5) co_return fail("unexpected protocol version " + std::to_string(choice[0]));
    // The proxy may choose method 0 although a login was offered; then none is sent.
    if (choice[1] == 2 && auth) {
      // Each length travels in a single byte.
      if (proxy.user.size() > 255 || proxy.password.size() > 255) co_return fail("invalid username/password");
      // The login has its own version number, 1, followed by the length and text of each part:
      // user "ab" with password "c" is sent as 01 02 61 62 01 63.
      std::string login{'\x01', static_cast<char>(proxy.user.size())};
      login += proxy.user;
      login.push_back(static_cast<char>(proxy.password.size()));
      login += proxy.password;
      if (auto ec = co_await WriteAll(asio::buffer(login)); ec) {
        co_return io_fail(ec);
      }
      unsigned char verdict[2];
      if (auto ec = co_await ReadExactly(asio::buffer(verdict)); ec) {
        co_return io_fail(ec);
      }
      if (verdict[1] != 0) co_return fail("username/password authentication failed");
    } else if (choice[1] != 0) {
      // Also reached when the proxy picks the login without having been offered it.
      co_return fail("no acceptable authentication methods");
    }
    std::string req("\x05\x01\x00", 3);
    unsigned char addr[16];
    // A literal address goes out as its raw bytes, anything else as a name with a length byte.
    // SplitUrl has already taken off the brackets of an IPv6 literal, which inet_pton would
    // reject.
    if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
      req.push_back('\x01');
      req.append(reinterpret_cast<char*>(addr), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
      req.push_back('\x04');
      req.append(reinterpret_cast<char*>(addr), 16);
    } else {
      if (host.size() > 255) co_return fail("FQDN too long");
      req.push_back('\x03');
      req.push_back(static_cast<char>(host.size()));
      req += host;
    }
    int port_number = std::atoi(port.c_str());
    // High byte first: port 6443 is sent as 0x19 0x2b.
    req.push_back(static_cast<char>(port_number >> 8));
    req.push_back(static_cast<char>(port_number & 0xff));
    if (auto ec = co_await WriteAll(asio::buffer(req)); ec) {
      co_return io_fail(ec);
    }
    // The fixed start of the reply: version, result, a reserved byte and the type of the address
    // that follows.
    unsigned char reply[4];
    if (auto ec = co_await ReadExactly(asio::buffer(reply)); ec) {
      co_return io_fail(ec);
    }
    static const char* kReplies[] = {"succeeded", "general SOCKS server failure", "connection not allowed by ruleset",
                                     "network unreachable", "host unreachable", "connection refused",
                                     "TTL expired", "command not supported", "address type not supported"};
    if (reply[1] != 0) {
      // The table covers results 0 to 8, so the index is checked. Result 5 reads "unknown error
      // connection refused".
      co_return fail(fmt::format("unknown error {}", reply[1] < 9 ? kReplies[reply[1]] : "unknown code"));
    }
    // The address in the reply is not used but has to be read to its last byte; leftovers would be
    // taken for the start of the server's TLS or HTTP answer. The size includes two port bytes: 6
    // for IPv4, 18 for IPv6.
    size_t rest = reply[3] == 1 ? 4 + 2 : reply[3] == 4 ? 16 + 2 : 0;
    if (reply[3] == 3) {
      unsigned char len = 0;
      if (auto ec = co_await ReadExactly(asio::buffer(&len, 1)); ec) {
        co_return io_fail(ec);
      }
      rest = len + 2u;
    }
    // Even a name of length 0 makes `rest` 2, so 0 can only come from a type not handled above.
    if (rest == 0) co_return fail("unknown address type " + std::to_string(reply[3]));
    std::string bound(rest, '\0');
    if (auto ec = co_await ReadExactly(asio::buffer(bound)); ec) {
      co_return io_fail(ec);
    }
    co_return Status{};
  }

  // Static, with its arguments by value, so that the coroutine's frame owns the client, the target
  // and the callback until the dial is over; DialSteps can then take the target by reference. The
  // returns of DialSteps all lead here, which keeps the clean-up and the call of `done` in one
  // place.
  static asio::awaitable<void> Dial(std::shared_ptr<Client> self, WebSocketTarget target, Done done) {
    Status st = co_await self->DialSteps(target);
    // The limit covers the dial alone. Left running, the timer would later close the open session.
    self->timer_.cancel();
    if (!st) {
      error_code ignored;
      if (self->tls_) beast::get_lowest_layer(*self->tls_).close(ignored);
      if (self->plain_) beast::get_lowest_layer(*self->plain_).close(ignored);
      self->socket_.close(ignored);
    }
    done(st);
  }

  asio::awaitable<Status> DialSteps(const WebSocketTarget& target) {
    auto url = ParseUrl(target.url);
    if (!url || (url->scheme != "https" && url->scheme != "http" && url->scheme != "wss" && url->scheme != "ws")) {
      co_return Failf("malformed URL \"{}\"", target.url);
    }
    const bool tls = url->scheme == "https" || url->scheme == "wss";
    // Kept for Close, which grants the closing handshake the same time.
    timeout_ = target.timeout;
    timer_.expires_after(target.timeout);
    timer_.async_wait([weak = weak_from_this(), generation = generation_](const error_code& ec) {
      auto self = weak.lock();
      // A time-out already queued when a later Connect began is not its own.
      if (ec || !self || self->generation_ != generation) return;
      // The closes below make the coroutine's current wait fail; it then finds this flag and
      // reports a time-out instead of the error they caused.
      self->timed_out_ = true;
      error_code ignored;
      self->resolver_.cancel();
      self->socket_.close(ignored);
      if (self->tls_) beast::get_lowest_layer(*self->tls_).close(ignored);
      if (self->plain_) beast::get_lowest_layer(*self->plain_).close(ignored);
    });

    // TCP, directly or through the proxy.
    if (!target.conn.proxy.empty()) {
      auto proxy = ParseUrl(target.conn.proxy);
      if (!proxy) co_return Failf("invalid proxy URL \"{}\"", target.conn.proxy);
      // Both SOCKS schemes behave alike here, since the target's name is handed to the proxy in
      // either case. A proxy that is itself reached over TLS is not supported.
      bool socks = proxy->scheme == "socks5" || proxy->scheme == "socks5h";
      if (!socks && proxy->scheme != "http") {
        co_return Failf("proxy: unknown scheme: {}", proxy->scheme);
      }
      if (auto st = co_await ConnectTcp(proxy->host, proxy->port, socks ? "" : "proxyconnect tcp: "); !st) co_return st;
      // Once this succeeds, socket_ carries the server's bytes, and the TLS below is with the
      // server and not with the proxy.
      Status via = socks ? co_await SocksConnect(*proxy, url->host, url->port)
                         : co_await HttpConnect(*proxy, JoinHostPort(url->host, url->port));
      // SocksConnect does not look at the flag itself, so its failure after a time-out would
      // otherwise show as a closed connection.
      if (timed_out_) co_return Fail("proxyconnect tcp: i/o timeout");
      if (!via) co_return via;
    } else {
      if (auto st = co_await ConnectTcp(url->host, url->port, ""); !st) co_return st;
    }

    // TLS with the cluster's CA, client certificate and server name.
    std::string host_header = JoinHostPort(url->host, url->port);
    // The scheme's default port is left out of the Host header: "h:443" becomes "h" under TLS,
    // while "h:6443" stays. The last colon is the right one to cut at, as an IPv6 host such as
    // "[::1]:443" has more of them.
    if (url->port == (tls ? "443" : "80")) host_header.resize(host_header.rfind(':'));
    if (tls) {
      ssl_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ec;
      if (target.conn.insecure) {
        ssl_ctx_->set_verify_mode(ssl::verify_none);
      } else {
        ssl_ctx_->set_verify_mode(ssl::verify_peer);
        // Without a CA of the cluster, OpenSSL's default certificate store decides.
        if (target.conn.ca_pem.empty()) {
          ssl_ctx_->set_default_verify_paths(ec);
        } else {
          ssl_ctx_->add_certificate_authority(asio::buffer(target.conn.ca_pem), ec);
        }
        if (ec) co_return Fail("unable to load root certificates: unable to parse bytes as PEM block");
      }
      if (!target.conn.cert_pem.empty()) {
        ssl_ctx_->use_certificate_chain(asio::buffer(target.conn.cert_pem), ec);
        // After the certificate, because OpenSSL compares a key with the certificate already
        // loaded. Either failure gives the same text.
        if (!ec) ssl_ctx_->use_private_key(asio::buffer(target.conn.key_pem), ssl::context::pem, ec);
        if (ec) co_return Fail("tls: failed to find any PEM data in certificate input");
      }
      // The stream takes over the connected socket before the handshake starts, so that the timer
      // and Abort can reach the connection through tls_. socket_ becomes a fresh, unopened socket
      // again.
      tls_.emplace(std::move(socket_), *ssl_ctx_);
      socket_ = tcp::socket(executor_);
      auto& stream = tls_->next_layer();
      // A configured server name replaces the URL's host both in SNI and in the certificate check;
      // the address dialled stays the same.
      const std::string name = target.conn.server_name.empty() ? url->host : target.conn.server_name;
      // SNI carries host names only, not literal addresses.
      if (!IsIPAddress(name)) SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
      // Shared, because the callback stays with the stream after this coroutine has returned.
      auto check = std::make_shared<TlsCheck>();
      check->host = name;
      if (!target.conn.insecure) {
        stream.set_verify_callback(
            [check](bool preverified, ssl::verify_context& vc) { return VerifyPeer(*check, preverified, vc); });
      }
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (timed_out_) co_return Fail("net/http: TLS handshake timeout");
      if (aborted_) co_return Fail(CanceledError());
      if (hec) co_return Fail(TlsText(*check, hec));
    } else {
      plain_.emplace(std::move(socket_));
      socket_ = tcp::socket(executor_);
    }

    // The upgrade.
    std::string offer;
    // {"a", "b"} becomes "a, b".
    for (const auto& p : target.subprotocols) offer += (offer.empty() ? "" : ", ") + p;
    auto decorate = [&target, offer](websocket::request_type& req) {
      req.set(http::field::user_agent, "halcyra");
      // set replaces a field of the same name, so the target's headers can override the user
      // agent, and the offer, set last, overrides a protocol header among them. The target is held
      // by reference, which is enough because the decorator runs during the handshake.
      for (const auto& [name, value] : target.headers.entries()) req.set(name, value);
      if (!offer.empty()) req.set(http::field::sec_websocket_protocol, offer);
    };
    websocket::response_type res;
    error_code wec;
    // Generic because tls_ and plain_ have different stream types. Incoming messages are limited
    // to 64 MiB, and with automatic fragmenting off each Write goes out as one frame.
    auto setup = [&](auto& ws) {
      ws.set_option(websocket::stream_base::decorator(decorate));
      ws.read_message_max(64u << 20);
      ws.write_buffer_bytes(256u << 10);
      ws.auto_fragment(false);
      ws.binary(true);
    };
    auto upgrade = asio::as_tuple(asio::use_awaitable);
    if (tls_) {
      setup(*tls_);
      std::tie(wec) = co_await tls_->async_handshake(res, host_header, url->target, upgrade);
    } else {
      setup(*plain_);
      std::tie(wec) = co_await plain_->async_handshake(res, host_header, url->target, upgrade);
    }
    // Copied before the error is looked at: a refused upgrade is an error too, and DialCluster
    // builds its message from this status, these headers and this body.
    answer_.status = static_cast<int>(res.result_int());
    for (const auto& field : res) answer_.headers.Add(std::string(field.name_string()), std::string(field.value()));
    answer_.body = res.body();
    if (timed_out_) co_return Fail("i/o timeout");
    if (aborted_) co_return Fail(CanceledError());
    if (wec) {
      // A refusal gets this one text whatever its status; the details stay in answer_. Failures
      // with status 101 go on to the TLS and network texts below.
      if (wec == websocket::error::upgrade_declined || (answer_.status != 0 && answer_.status != 101)) {
        co_return Fail("websocket: bad handshake");
      }
      if (wec.category() == asio::error::get_ssl_category()) co_return Fail(TlsText(TlsCheck(), wec));
      co_return Fail(ReadError(wec, local_, remote_));
    }
    subprotocol_ = std::string(res[http::field::sec_websocket_protocol]);
    co_return Status{};
  }

  // Must stay the first member, since the socket, the resolver and the timer are constructed from
  // it.
  asio::any_io_executor executor_;
  tcp::socket socket_;  // until the WebSocket stream owns it
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  // Declared before tls_, so that it is destroyed after the stream made from it.
  std::unique_ptr<ssl::context> ssl_ctx_;
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> tls_;
  std::optional<websocket::stream<tcp::socket>> plain_;
  beast::flat_buffer buffer_;
  HttpResponse answer_;
  std::string subprotocol_;
  std::string local_, remote_;
  std::chrono::milliseconds timeout_{30000};
  // Timer handlers remember the value they started with and do nothing once it has changed.
  uint64_t generation_ = 0;  // of Connect calls
  // Set by Abort, as timed_out_ is by the dial's timer; Reset clears both.
  bool aborted_ = false;
  bool timed_out_ = false;
};

}  // namespace

// The client has to live in a shared_ptr, because its operations call shared_from_this.
std::shared_ptr<WebSocketClient> WebSocketClient::New(asio::io_context& io) { return std::make_shared<Client>(io); }

Error UpgradeError(const HttpResponse& answer, const RequestTarget& what) {
  std::string_view body = answer.body;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  // A body of white space counts as empty. The trimmed view serves this test alone;
  // ErrorFromResponse gets the body as it came.
  if (answer.status == 403 && body.empty()) {
    // Proxies and API servers that do not speak WebSocket streaming answer so:
    // the protocol was refused, not the caller's rights.
    return Error(
        "unable to upgrade connection: the server refused the WebSocket protocol (403 Forbidden with no body)");
  }
  return ErrorFromResponse(answer.status, answer.headers.Get("Content-Type"), answer.body, what);
}

// Returns without waiting for the dial. The work moves from the pool (FetchCredentials) to the
// strand (Open) and, after a 401, back to the pool for the renewal. The queued lambdas and the
// Connect callback share ownership of the Attempt, which ends with the last of them.
void DialCluster(const std::shared_ptr<ClusterTransport>& transport, const std::shared_ptr<WebSocketClient>& ws,
                 ClusterDial dial, const Context& ctx, WebSocketClient::Done done) {
  // One attempt: credentials on a worker thread, then the dial on ws's strand.
  struct Attempt : std::enable_shared_from_this<Attempt> {
    std::shared_ptr<ClusterTransport> transport;
    std::shared_ptr<WebSocketClient> ws;
    ClusterDial dial;
    Context ctx = Context::Background();
    WebSocketClient::Done done;
    // What the latest attempt used, so that RenewCredentials can be told which credentials were
    // refused.
    Credentials used;
    bool retried = false;

    // For results that come up off the strand. Open and the Connect callback already run on it and
    // call `done` directly.
    void Finish(Status st) {
      ws->Post([self = shared_from_this(), st = std::move(st)] { self->done(st); });
    }

    void FetchCredentials() {
      auto self = shared_from_this();
      bool queued = ElasticPool::Shared().TrySubmit([self] {
        HttpRequest req;
        // A copy, because AddCredentials may put a client certificate into it. The request only
        // collects headers and is never sent itself.
        ConnectionSettings conn = self->transport->settings();
        self->used = {};
        if (auto st = self->transport->AddCredentials(self->ctx, req, conn, &self->used); !st) {
          return self->Finish(std::move(st));
        }
        WebSocketTarget target;
        target.url = self->transport->Url(self->dial.path_and_query);
        target.subprotocols = self->dial.subprotocols;
        target.headers = std::move(req.headers);
        target.conn = std::move(conn);
        self->ws->Post([self, target = std::move(target)]() mutable { self->Open(std::move(target)); });
      });
      // A refused task never runs, so the failure has to be reported from here or `done` would not
      // be called.
      if (!queued) Finish(Fail("worker pool is busy", ErrorKind::kClosed));
    }

    void Open(WebSocketTarget target) {
      // The context may have ended while the credentials were fetched. It is not passed to
      // Connect, where the target's own time-out is the limit.
      if (ctx.Done()) return done(Fail(*ctx.Err()));
      ws->Connect(std::move(target), [self = shared_from_this()](const Status& st) {
        if (st) return self->done(st);
        const HttpResponse& answer = self->ws->handshake_response();
        // With status 0 there is no answer to build an error from, so the dial's own error is
        // passed on.
        if (answer.status == 0) return self->done(st);
        // Renewal makes sense only if a token or a certificate was sent, and `retried` keeps a
        // server that goes on answering 401 from causing a loop.
        if (answer.status == 401 && !self->retried && (!self->used.token.empty() || !self->used.cert_pem.empty())) {
          self->retried = true;
          bool queued = ElasticPool::Shared().TrySubmit([self] {
            if (self->transport->RenewCredentials(self->ctx, self->used)) return self->FetchCredentials();
            // Built anew, without the server's body, because this runs on a pool thread and
            // handshake_response() may be read only on the strand.
            HttpResponse unauthorized;
            unauthorized.status = 401;
            self->Finish(Fail(UpgradeError(unauthorized, self->dial.what)));
          });
          // The queued task now owes the call of `done`. If the pool refused it, the 401 is
          // reported below.
          if (queued) return;
        }
        self->done(Fail(UpgradeError(answer, self->dial.what)));
      });
    }
  };
  auto attempt = std::make_shared<Attempt>();
  attempt->transport = transport;
  attempt->ws = ws;
  attempt->dial = std::move(dial);
  attempt->ctx = ctx;
  attempt->done = std::move(done);
  attempt->FetchCredentials();
}

}  // namespace halcyra::kube
