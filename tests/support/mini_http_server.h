// MiniHttpServer: a small scripted HTTP/1.1 server on 127.0.0.1 (port 0),
// plain or TLS, for transport and client tests. Each connection runs on its
// own thread and calls the handler once per request; the handler answers with
// a whole body, a chunked stream (with pauses), a connection reset or a bare
// close. Keep-alive is honoured, so connection reuse can be observed.
//
// TestPki makes a CA and certificates (server and client) with OpenSSL at
// run time, including expired ones.
//
// It speaks HTTP/1.1 only (no ALPN), so HTTP/2 is checked against the real
// API server instead.
//
// Thread-safe. Stop() (also run by the destructor) unblocks handlers waiting
// in Sleep, closes every connection and joins the threads. Uses no test
// framework, so benchmark drivers can use it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halcyra::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

struct CertSpec {
  std::string common_name = "test";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Validity relative to now, in seconds.
  long not_before = -3600;
  long not_after = 24 * 3600;
  bool client = false;  // extended key usage clientAuth instead of serverAuth
};

class TestPki {
 public:
  // A self-signed CA (EC P-256).
  static TestCert MakeCa(const std::string& common_name = "test-ca", long not_before = -3600,
                         long not_after = 24 * 3600);
  // A certificate signed by `ca`.
  static TestCert Issue(const TestCert& ca, const CertSpec& spec);
  // A server certificate for 127.0.0.1 and localhost.
  static TestCert LoopbackServer(const TestCert& ca) {
    CertSpec spec;
    spec.common_name = "127.0.0.1";
    spec.dns_names = {"localhost"};
    spec.ip_addresses = {"127.0.0.1"};
    return Issue(ca, spec);
  }
};

struct MiniRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string client_cert_cn;  // TLS client certificate's common name, if any
  int connection = 0;          // 1, 2, ... in accept order
  int index_on_connection = 0; // 0 for the first request of a connection

  // The first value of `name` (any letter case), or empty.
  std::string Header(std::string_view name) const;
  // The decoded value of query parameter `name`, or empty.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

class MiniHttpServer;

// How a handler answers. All writes return false once the peer is gone.
class MiniResponse {
 public:
  // A whole answer with Content-Length.
  bool Reply(int status, std::string_view body, std::string_view content_type = "application/json",
             const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Starts a chunked answer; follow with Chunk() calls and End().
  bool Begin(int status, std::string_view content_type = "application/json",
             const std::vector<std::pair<std::string, std::string>>& headers = {});
  bool Chunk(std::string_view data);
  bool End();
  // Raw bytes on the connection (for broken framing).
  bool WriteRaw(std::string_view bytes);
  // Closes the connection with a TCP reset.
  void Reset();
  // Closes the connection without (more of) an answer.
  void Close();
  // Waits `d` unless the server is stopping; false when it is.
  bool Sleep(std::chrono::milliseconds d);
  // Waits until the client closed the connection, the server stops or `d`
  // passes; true when the client went away.
  bool WaitClientGone(std::chrono::milliseconds d);

 private:
  friend class MiniHttpServer;
  struct Conn;
  MiniResponse(MiniHttpServer* server, Conn* conn) : server_(server), conn_(conn) {}
  MiniHttpServer* server_;
  Conn* conn_;
  bool answered_ = false;
  bool closed_ = false;
};

class MiniHttpServer {
 public:
  using Handler = std::function<void(const MiniRequest&, MiniResponse&)>;

  struct Options {
    bool tls = false;
    TestCert server_cert;       // REQUIRES when tls
    std::string client_ca_pem;  // verify client certificates against this CA
  };

  explicit MiniHttpServer(Handler handler) : MiniHttpServer(std::move(handler), Options()) {}
  MiniHttpServer(Handler handler, Options options);
  ~MiniHttpServer();
  MiniHttpServer(const MiniHttpServer&) = delete;
  MiniHttpServer& operator=(const MiniHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;

  // Every request received so far, in arrival order.
  std::vector<MiniRequest> requests() const;
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

  void Stop();
  bool stopping() const { return stopping_.load(); }

 private:
  friend class MiniResponse;
  void AcceptLoop();
  void Serve(std::shared_ptr<MiniResponse::Conn> conn);

  Handler handler_;
  Options options_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<MiniRequest> requests_;
  std::vector<std::shared_ptr<MiniResponse::Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace halcyra::testing
