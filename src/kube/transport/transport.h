// The outgoing HTTP(S) transport of every Kubernetes call.
//
// One curl multi engine (CurlEngine) runs all transfers of the process on a
// thread of its own. Connections live in pools: one curl multi handle per
// (cluster identity, pool name), so every client of one cluster identity and
// pool shares connections (HTTP/2 streams are multiplexed onto one connection
// where the server offers h2), while the pools "interactive" and
// "bulk-metadata" keep connections of their own apart from "default".
//
// ClusterTransport binds the engine to one RestConfig: TLS from in-memory
// blobs, insecure-skip-tls-verify, tls-server-name, proxy, credentials
// (bearer token, token file, basic auth, or a CredentialProvider such as an
// exec plug-in, asked again once after a 401), connect time-out 30 s and TCP
// keep-alive 30 s. Failures read as Go's net/http errors do, e.g.
//   Get "https://10.0.0.1:6443/api": dial tcp 10.0.0.1:6443: connect: connection refused
//
// tls-server-name: the URL's host is replaced by the server name and the
// connection goes to the real host and port (CURLOPT_CONNECT_TO); the Host
// header keeps the real host. So SNI and certificate checks use the server
// name while the bytes go where the kubeconfig says, as Go's ServerName does.
//
// Calling convention: blocking calls that take a Context, made from worker
// threads (never from an I/O thread, never from the engine's own thread). A
// Context that is done aborts its transfer promptly. All classes here are
// thread-safe; a ResponseStream is used by one reader at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "kube/transport/credential_provider.h"
#include "kube/transport/rest_config.h"

namespace halcyra::kube {

// Header names are kept as received; lookups ignore letter case.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Bounds of a response body, counted on the decoded bytes (after gzip):
// single objects, /version and discovery documents; one list; none (log and
// exec streams, watches, which bound each event themselves).
inline constexpr size_t kMaxObjectBodyBytes = size_t{16} << 20;
inline constexpr size_t kMaxListBodyBytes = size_t{2} << 30;
inline constexpr size_t kUnboundedBody = SIZE_MAX;

// "16 MiB", "2 GiB", "1000 bytes": a bound as error texts name it.
std::string FormatByteBound(size_t bytes);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute: "https://host:port/path?query"
  HttpHeaders headers;
  std::string body;
  // Bytes of unread body the engine buffers before it pauses the transfer
  // (back-pressure for streams). At least one network read is always taken.
  size_t max_buffered = 4 << 20;
  // Decoded body bytes past which the transfer fails with
  //   Get "URL": response body larger than the limit of 16 MiB (16777216 bytes)
  // and what was buffered is dropped. A Content-Length above it fails at once.
  size_t max_body = kUnboundedBody;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// The pools a client can ask for.
inline constexpr std::string_view kDefaultPool = "default";
inline constexpr std::string_view kInteractivePool = "interactive";
inline constexpr std::string_view kBulkMetadataPool = "bulk-metadata";

// The body of one answer, delivered as it arrives. Destroying the stream (or
// Cancel) aborts the transfer if it is still running.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;

  virtual int status() const = 0;
  virtual const HttpHeaders& headers() const = 0;
  // "1.1" or "2": the HTTP version the answer came in.
  virtual std::string_view http_version() const = 0;

  // The next bytes of the body, waiting for them. An empty string is the end
  // of the body. Fails with `ctx`'s error when it is done first (the transfer
  // goes on), with the transfer's context error once that one is done, or
  // with the transport's error text ("unexpected EOF", "read tcp ...:
  // connection reset by peer") when the body broke off.
  virtual Result<std::string> Read(const Context& ctx) = 0;

  // Reads the rest of the body (at most `limit` bytes; more is an error).
  Result<std::string> ReadAll(const Context& ctx, size_t limit = SIZE_MAX);

  // Aborts the transfer. Idempotent.
  virtual void Cancel() = 0;

  // The body went past the request's max_body (Read failed for that).
  virtual bool body_limit_exceeded() const { return false; }
};

// What a transfer needs beyond the request: where its connection pool is and
// how its connections are made. Filled by ClusterTransport.
struct ConnectionSettings {
  std::string pool_key;  // identity + pool name
  std::string ca_pem;    // empty: the system's trust store
  std::string cert_pem;
  std::string key_pem;
  bool insecure = false;
  std::string server_name;   // tls-server-name, or empty
  std::string proxy;         // "" for none, else a curl proxy URL
  bool via_proxy = false;    // a proxy is in use (for error texts)
  bool disable_compression = false;  // no "Accept-Encoding: gzip", nothing decoded
  // How long a new connection may take (TCP and TLS); past it the transfer
  // fails with "dial tcp HOST:PORT: i/o timeout".
  std::chrono::milliseconds connect_timeout{30000};
  // Keeps the engine's pool of `pool_key` open; held by the transport and by
  // every transfer made with these settings. When the last holder lets go,
  // the engine closes the pool and its connections. Null: the pool stays.
  std::shared_ptr<const void> pool_hold;
};

// The engine: one thread running every transfer of the process.
class CurlEngine {
 public:
  virtual ~CurlEngine() = default;

  // The process's engine: the one the runtime installed (app/runtime.h),
  // else a default one started on first use that lives until the process
  // exits (programs without a runtime).
  static CurlEngine& Shared();
  // An engine of its own (tests); its destructor aborts what still runs and
  // joins its thread.
  static std::unique_ptr<CurlEngine> New();

  // Starts `req` and waits until its response headers arrived (or it failed,
  // or `ctx` is done). The transfer stays bound to `ctx`: when `ctx` is done
  // later, the body breaks off with the context's error. Errors are the raw
  // cause texts ("dial tcp 127.0.0.1:1: connect: connection refused"),
  // without the `Get "url": ` prefix.
  virtual Result<std::unique_ptr<ResponseStream>> Open(const Context& ctx, const ConnectionSettings& conn,
                                                       HttpRequest req) = 0;

  // Number of connections the engine opened so far (for tests and
  // benchmarks of connection reuse).
  virtual size_t connections_opened() const = 0;

  // A hold on the pool `pool_key` (see ConnectionSettings::pool_hold). Safe
  // to drop after the engine is gone.
  virtual std::shared_ptr<const void> HoldPool(const std::string& pool_key) = 0;
  // Pools open now (tests).
  virtual size_t pools_open() const = 0;
};

struct TransportOptions {
  std::string pool = std::string(kDefaultPool);
  // Credentials not held in the RestConfig (an exec plug-in). When null and
  // the config has an exec section, ExecCredentialProvider::Shared(config).
  std::shared_ptr<CredentialProvider> credentials;
  CurlEngine* engine = nullptr;  // null: CurlEngine::Shared()
};

// A RestConfig bound to the engine. Cheap to share; thread-safe.
class ClusterTransport {
 public:
  // Fails when the TLS material or token file cannot be used (the texts are
  // client-go's, e.g. "unable to load root certificates: ...").
  static Result<std::shared_ptr<ClusterTransport>> New(const RestConfig& config, TransportOptions options = {});

  // Sends `req` with this cluster's credentials and waits for the response
  // headers. `req.url` may be a path ("/api/v1/pods?limit=5"): it is appended
  // to the config's host. On 401 with credentials from the provider, the
  // refusal is read whole, the provider is told and, when it then gives
  // other credentials, the request is sent once more with them; otherwise
  // the refusal read before is the answer (its body survives `ctx` ending
  // meanwhile). Errors read `Get "URL": cause`.
  Result<std::unique_ptr<ResponseStream>> Open(const Context& ctx, HttpRequest req);

  // Open and ReadAll: the whole answer, whatever its status.
  Result<HttpResponse> Do(const Context& ctx, HttpRequest req);

  // The full URL of a path on this cluster.
  std::string Url(std::string_view path_and_query) const;
  const RestConfig& config() const { return config_; }
  const std::string& pool() const { return pool_; }
  // How this cluster's connections are made (TLS material, server name,
  // proxy), for clients that open connections of their own (WebSocket exec
  // and port-forward).
  const ConnectionSettings& settings() const { return settings_; }

  // What Open does to a request before sending it, for clients that open
  // connections of their own: adds User-Agent and the credentials (an
  // Authorization header to `req`, a client certificate to `conn`); `used`
  // gets what came from the credential provider. May block while a plug-in
  // runs: call it from a worker thread.
  Status AddCredentials(const Context& ctx, HttpRequest& req, ConnectionSettings& conn, Credentials* used);
  // After a 401 to credentials `used` from AddCredentials: tells the
  // provider and returns true when it now gives other credentials (worth
  // exactly one more try). May block like AddCredentials.
  bool RenewCredentials(const Context& ctx, const Credentials& used);

  ClusterTransport(const RestConfig& config, TransportOptions options, ConnectionSettings settings);

 private:
  RestConfig config_;
  std::string pool_;
  std::shared_ptr<CredentialProvider> credentials_;
  CurlEngine* engine_;
  ConnectionSettings settings_;
};

// Go's url.Error prefix for a method: "Get", "Post", "Put", "Patch", "Delete".
std::string GoMethodName(std::string_view method);

// Go's proxy choice from the environment (HTTPS_PROXY/https_proxy for https
// URLs, HTTP_PROXY/http_proxy for http, NO_PROXY/no_proxy exclusions, never a
// proxy for localhost or loopback addresses). Empty when no proxy applies.
// `getenv` is injectable for tests.
std::string ProxyFromEnvironment(std::string_view url,
                                 const std::function<const char*(const char*)>& getenv = nullptr);

}  // namespace halcyra::kube
