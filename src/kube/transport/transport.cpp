/*
 * Turns a cluster configuration into authenticated HTTP requests on a curl engine. New checks the
 * configuration, picks the proxy and builds the connection settings once; Open copies those
 * settings for each attempt, lets AddCredentials fill in the header or client certificate, and
 * hands both to the engine. With a credential provider, a 401 drops the rejected credentials and
 * leads to at most one more attempt. Do reads Open's stream whole, while FetchWhole does so
 * straight on the engine, without a cluster's URL or credentials. Proxy choice from the
 * environment is shared by cluster and service connections.
 */
#include "kube/transport/transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/strings.h"
#include "kube/transport/exec_credentials.h"
#include "kube/transport/service_fetch.h"
#include "kube/transport/url_parts.h"

namespace halcyra::kube {
namespace {

// The number of certificates in a PEM text.
int CountCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  // The reader passes over PEM blocks of other types and gives null at the end of the text or at a
  // block it cannot parse, so counting stops there. New only asks whether the count is zero.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  return count;
}

// client-go's checks of a client certificate and key (tls.X509KeyPair).
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  BIO* cbio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  // Only the first certificate of the text is read and compared with the key, so the leaf has to
  // come before its intermediates.
  X509* cert = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
  BIO_free(cbio);
  if (cert == nullptr) return Fail("tls: failed to find any PEM data in certificate input");
  BIO* kbio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  BIO_free(kbio);
  if (key == nullptr) {
    X509_free(cert);
    return Fail("tls: failed to find any PEM data in key input");
  }
  bool match = X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  if (!match) return Fail("tls: private key does not match public key");
  return {};
}

Result<std::string> ReadTokenFile(const std::string& path) {
  constexpr size_t kMaxTokenFileBytes = 16u << 20;
  auto text = ReadFileLimited(path, kMaxTokenFileBytes);
  if (!text) return std::unexpected(Error::Wrapf(text.error(), "failed to read token file \"{}\"", path));
  // Token files often end in a newline, which must not reach the Authorization header.
  return std::string(TrimSpace(*text));
}

struct HostPort {
  std::string host;
  std::string port;
};

// Host and port of an absolute URL (brackets of an IPv6 host removed).
std::optional<HostPort> UrlHostPort(std::string_view url, std::string* scheme = nullptr) {
  auto parts = SplitUrl(url);
  if (!parts) return std::nullopt;
  if (scheme) *scheme = parts->scheme;
  HostPort hp{std::move(parts->host), std::move(parts->port)};
  if (hp.port.empty()) hp.port = parts->scheme == "https" ? "443" : "80";
  return hp;
}

bool IsLoopback(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// NO_PROXY matching as Go's httpproxy does it.
bool ExcludedByNoProxy(std::string_view no_proxy, const HostPort& target) {
  // Target and entries are both lowercased, so the comparisons below can be exact. A target that
  // is a name is not resolved, hence address and CIDR entries cannot match it.
  std::string host = ToLower(target.host);
  in6_addr target_ip{};
  bool target_is_v6 = false, target_is_ip = false;
  {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      target_is_ip = true;
      // Map to ::ffff:a.b.c.d for one comparison path.
      std::memset(&target_ip, 0, sizeof target_ip);
      target_ip.s6_addr[10] = 0xff;
      target_ip.s6_addr[11] = 0xff;
      std::memcpy(&target_ip.s6_addr[12], &v4, 4);
    } else if (inet_pton(AF_INET6, host.c_str(), &target_ip) == 1) {
      target_is_ip = target_is_v6 = true;
    }
  }
  // Parses an entry into the same 16-byte form as target_ip and reports through `v4` whether it
  // was dotted IPv4, which the prefix length below depends on.
  auto to_v6 = [](const std::string& s, in6_addr* out, bool* v4) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) == 1) {
      std::memset(out, 0, sizeof *out);
      out->s6_addr[10] = 0xff;
      out->s6_addr[11] = 0xff;
      std::memcpy(&out->s6_addr[12], &a, 4);
      *v4 = true;
      return true;
    }
    *v4 = false;
    return inet_pton(AF_INET6, s.c_str(), out) == 1;
  };
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = ToLower(TrimSpace(rest.substr(0, comma)));
    // `rest` moves on before the entry is looked at, so each `continue` below goes to the next
    // entry. The npos case must be separate, because npos + 1 is 0 and would start over.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      in6_addr net{};
      bool v4 = false;
      if (!target_is_ip || !to_v6(entry.substr(0, slash), &net, &v4)) continue;
      int bits = std::atoi(entry.c_str() + slash + 1) + (v4 ? 96 : 0);
      bool match = true;
      for (int b = 0; b < bits && b < 128; ++b) {
        // Bits are taken from the most significant end: b = 9 is byte 1, bit 6.
        int byte = b / 8, bit = 7 - b % 8;
        if (((net.s6_addr[byte] >> bit) & 1) != ((target_ip.s6_addr[byte] >> bit) & 1)) {
          match = false;
          break;
        }
      }
      if (match) return true;
      continue;
    }
    std::string phost = entry, pport;
    if (entry.starts_with('[')) {
      auto close = entry.find(']');
      phost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') pport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      phost = entry.substr(0, colon);
      pport = entry.substr(colon + 1);
    }
    in6_addr ip{};
    bool v4 = false;
    if (to_v6(phost, &ip, &v4)) {
      if (target_is_ip && std::memcmp(&ip, &target_ip, sizeof ip) == 0 && (pport.empty() || pport == target.port)) {
        return true;
      }
      // An address entry is finished here, matched or not, and is not tried as a domain suffix.
      continue;
    }
    (void)target_is_v6;
    // "*.example.com" becomes ".example.com", and both cover subdomains only. Plain "example.com"
    // also covers the name itself: match_host remembers that, and the added dot keeps
    // "badexample.com" from matching.
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      phost = "." + phost;
    }
    if (host.ends_with(phost) || (match_host && host == phost.substr(1))) {
      if (pport.empty() || pport == target.port) return true;
    }
  }
  return false;
}

// A proxy URL as curl takes it: a missing scheme means http, and socks5
// resolves names on the proxy side as Go's SOCKS5 dialer does.
std::string CurlProxyUrl(std::string_view proxy) {
  std::string p(TrimSpace(proxy));
  // A blank value stays empty, which the callers read as no proxy.
  if (p.empty()) return p;
  auto sep = p.find("://");
  if (sep == std::string::npos) return "http://" + p;
  std::string scheme = ToLower(p.substr(0, sep));
  if (scheme == "socks5") return "socks5h" + p.substr(sep);
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") return "http://" + p;
  return p;
}

}  // namespace

// The first entry of a name wins. An empty result can mean a missing header or an empty value; Has
// tells them apart. The view points into this object's entries.
std::string_view HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

Result<std::string> ResponseStream::ReadAll(const Context& ctx, size_t limit) {
  std::string all;
  for (;;) {
    auto chunk = Read(ctx);
    if (!chunk) return std::unexpected(chunk.error());
    // An empty chunk marks the end of the body, so a Read must not return one earlier.
    if (chunk->empty()) return all;
    // Checked before the chunk is added, so `all` does not grow past `limit`; a body of exactly
    // `limit` bytes passes. Cancel gives up the rest of the stream before the error is returned.
    if (all.size() + chunk->size() > limit) {
      Cancel();
      return Failf("response body larger than {} bytes", limit);
    }
    if (all.empty()) {
      all = std::move(*chunk);
    } else {
      all += *chunk;
    }
  }
}

std::string FormatByteBound(size_t bytes) {
  // A larger unit is used only when it divides evenly: 1.5 GiB prints as "1536 MiB" and 1000 as
  // "1000 bytes".
  if (bytes >= (size_t{1} << 30) && bytes % (size_t{1} << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

std::string GoMethodName(std::string_view method) {
  // An empty method means GET, as in Go. The return also guards out[0] below; "DELETE" becomes
  // "Delete".
  if (method.empty()) return "Get";
  std::string out = ToLower(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string ProxyFromEnvironment(std::string_view url, const std::function<const char*(const char*)>& getenv_fn) {
  auto get = [&](const char* name) -> std::string {
    const char* v = getenv_fn ? getenv_fn(name) : std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto any = [&](const char* upper, const char* lower) {
    std::string v = get(upper);
    // The upper-case name wins, but one set to an empty value counts as unset and gives way to the
    // lower-case name.
    return v.empty() ? get(lower) : v;
  };
  std::string scheme;
  auto target = UrlHostPort(url, &scheme);
  if (!target) return "";
  std::string proxy = scheme == "https" ? any("HTTPS_PROXY", "https_proxy") : any("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  // Loopback targets go direct whatever NO_PROXY says.
  if (IsLoopback(target->host)) return "";
  if (ExcludedByNoProxy(any("NO_PROXY", "no_proxy"), *target)) return "";
  return CurlProxyUrl(proxy);
}

// Only the engine's address is kept, so an engine given in the options must outlive the transport.
ClusterTransport::ClusterTransport(const RestConfig& config, TransportOptions options, ConnectionSettings settings)
    : config_(config),
      pool_(options.pool),
      credentials_(std::move(options.credentials)),
      engine_(options.engine ? options.engine : &CurlEngine::Shared()),
      settings_(std::move(settings)) {}

Result<std::shared_ptr<ClusterTransport>> ClusterTransport::New(const RestConfig& input, TransportOptions options) {
  RestConfig config = input;
  if (config.host.empty()) return Fail("host must be a URL or a host:port pair");
  if (config.host.find("://") == std::string::npos) {
    bool tls = !config.ca_data.empty() || !config.cert_data.empty() || config.insecure_skip_tls_verify;
    config.host = (tls ? "https://" : "http://") + config.host;
  }
  while (config.host.size() > 1 && config.host.back() == '/') config.host.pop_back();
  std::string scheme;
  if (!UrlHostPort(config.host, &scheme) || (scheme != "http" && scheme != "https")) {
    return Failf("host must be a URL or a host:port pair: \"{}\"", input.host);
  }
  if (!config.ca_data.empty() && CountCertificates(config.ca_data) == 0) {
    return Fail("unable to load root certificates: unable to parse bytes as PEM block");
  }
  if (!config.cert_data.empty() || !config.key_data.empty()) {
    if (auto st = CheckKeyPair(config.cert_data, config.key_data); !st) return std::unexpected(st.error());
  }
  if (!config.bearer_token_file.empty() && config.bearer_token.empty()) {
    // The value is dropped: this read makes an unreadable file fail at construction.
    // AddCredentials reads the file again for each request that needs it, so a rotated token is
    // picked up. With a bearer_token set the check is skipped, since that token is the fallback.
    auto token = ReadTokenFile(config.bearer_token_file);
    if (!token) return std::unexpected(token.error());
  }
  // A provider given by the caller takes precedence over the exec entry.
  if (config.exec && !options.credentials) options.credentials = ExecCredentialProvider::Shared(config);
  if (options.pool.empty()) options.pool = std::string(kDefaultPool);

  ConnectionSettings settings;
  settings.pool_key = config.Identity() + "|" + options.pool;
  settings.ca_pem = config.ca_data;
  settings.cert_pem = config.cert_data;
  settings.key_pem = config.key_data;
  settings.insecure = config.insecure_skip_tls_verify;
  settings.server_name = config.tls_server_name;
  settings.proxy = config.proxy_url.empty() ? ProxyFromEnvironment(config.host) : CurlProxyUrl(config.proxy_url);
  settings.via_proxy = !settings.proxy.empty();
  settings.disable_compression = config.disable_compression;
  auto* engine = options.engine ? options.engine : &CurlEngine::Shared();
  // Needs the final pool_key. The hold is stored in the settings, so it lives as long as they do.
  settings.pool_hold = engine->HoldPool(settings.pool_key);
  return std::make_shared<ClusterTransport>(config, std::move(options), std::move(settings));
}

std::string ClusterTransport::Url(std::string_view path_and_query) const {
  if (path_and_query.starts_with("http://") || path_and_query.starts_with("https://")) {
    return std::string(path_and_query);
  }
  if (!path_and_query.starts_with('/')) return fmt::format("{}/{}", config_.host, path_and_query);
  return config_.host + std::string(path_and_query);
}

// Sources are tried in order: an Authorization header already on the request, the provider, the
// token file, the fixed token, then basic authentication. `used` is written only when the provider
// answers, so that Open can later name exactly those credentials as rejected.
Status ClusterTransport::AddCredentials(const Context& ctx, HttpRequest& req, ConnectionSettings& conn,
                                        Credentials* used) {
  if (!req.headers.Has("User-Agent") && !config_.user_agent.empty()) {
    req.headers.Add("User-Agent", config_.user_agent);
  }
  if (req.headers.Has("Authorization")) return {};
  if (credentials_) {
    auto creds = credentials_->Get(ctx);
    if (!creds) return std::unexpected(creds.error());
    *used = *creds;
    if (!creds->token.empty()) req.headers.Add("Authorization", "Bearer " + creds->token);
    // A provider's certificate replaces the configured pair in this attempt's copy of the
    // settings. Certificate and key are set together, as they must match.
    if (!creds->cert_pem.empty()) {
      conn.cert_pem = creds->cert_pem;
      conn.key_pem = creds->key_pem;
    }
    // Credentials with neither token nor certificate fall through to the configured ones.
    if (!creds->token.empty() || !creds->cert_pem.empty()) return {};
  }
  std::string token = config_.bearer_token;
  if (!config_.bearer_token_file.empty()) {
    // The file wins while it can be read, as client-go's file token source.
    if (auto from_file = ReadTokenFile(config_.bearer_token_file); from_file) token = *from_file;
  }
  if (!token.empty()) {
    req.headers.Add("Authorization", "Bearer " + token);
  } else if (!config_.username.empty() || !config_.password.empty()) {
    req.headers.Add("Authorization", "Basic " + EncodeBase64(config_.username + ":" + config_.password));
  }
  return {};
}

// True only when the provider now gives something other than `used`; repeating a request with the
// same credentials would be refused again. May block while the provider obtains them.
bool ClusterTransport::RenewCredentials(const Context& ctx, const Credentials& used) {
  if (!credentials_) return false;
  credentials_->Invalidate(used);
  auto fresh = credentials_->Get(ctx);
  return fresh && *fresh != used;
}

namespace {

// Bound of a refused answer's body held while the plug-in runs again.
constexpr size_t kMaxHeldRefusal = 1 << 20;

// An answer read whole: its body is delivered even when the reader's
// context has ended since, for it arrived before.
class HeldResponse final : public ResponseStream {
 public:
  // Status, headers and version are copied because the source stream is destroyed when Open
  // returns.
  HeldResponse(const ResponseStream& from, std::string body)
      : status_(from.status()), headers_(from.headers()), version_(from.http_version()), body_(std::move(body)) {}

  int status() const override { return status_; }
  const HttpHeaders& headers() const override { return headers_; }
  std::string_view http_version() const override { return version_; }
  Result<std::string> Read(const Context&) override {
    std::string out;
    // The first Read hands over the whole body and leaves body_ empty, so the next one returns the
    // empty chunk that ends ReadAll.
    out.swap(body_);
    return out;
  }
  void Cancel() override { body_.clear(); }

 private:
  int status_;
  HttpHeaders headers_;
  std::string version_;
  std::string body_;
};

}  // namespace

Result<std::unique_ptr<ResponseStream>> ClusterTransport::Open(const Context& ctx, HttpRequest req) {
  req.url = Url(req.url);
  const std::string op = fmt::format("{} \"{}\"", GoMethodName(req.method), req.url);
  auto url_error = [&](const Error& cause) { return std::unexpected(Error::Wrap(op, cause)); };
  for (int attempt = 0;; ++attempt) {
    bool may_retry = credentials_ && attempt == 0;
    // The request is copied only while a second attempt is possible; otherwise it is moved, and
    // the loop cannot come round again.
    HttpRequest r = may_retry ? req : std::move(req);
    // A fresh copy for each attempt, so a certificate set for rejected credentials does not carry
    // over.
    ConnectionSettings conn = settings_;
    Credentials used;
    if (auto st = AddCredentials(ctx, r, conn, &used); !st) return url_error(st.error());
    auto stream = engine_->Open(ctx, conn, std::move(r));
    if (!stream) return url_error(stream.error());
    if ((*stream)->status() == 401 && may_retry) {
      // The refusal is read whole before the plug-in runs again (which may
      // take seconds): when no other credentials come of it, the refusal
      // is the answer, and a deadline that passed meanwhile must not cost
      // it its body (the reader would see a 401 without its Status).
      auto body = (*stream)->ReadAll(ctx, kMaxHeldRefusal);
      credentials_->Invalidate(used);
      auto fresh = credentials_->Get(ctx);
      // A failed read of the refusal does not matter when new credentials are found. An error from
      // the provider is not reported either: the caller then gets the 401 itself.
      if (fresh && *fresh != used) continue;
      if (!body) return url_error(body.error());
      return std::unique_ptr<ResponseStream>(std::make_unique<HeldResponse>(**stream, std::move(*body)));
    }
    // Handed over unread, whatever its status, including a 401 on the second attempt.
    return stream;
  }
}

ConnectionSettings ServiceConnection(std::string pool_key, std::string_view url) {
  ConnectionSettings conn;
  conn.pool_key = std::move(pool_key);
  conn.proxy = ProxyFromEnvironment(url);
  // Must follow the proxy choice, from which it is derived.
  conn.via_proxy = !conn.proxy.empty();
  return conn;
}

Result<HttpResponse> FetchWhole(const Context& ctx, CurlEngine& engine, const ConnectionSettings& conn,
                                HttpRequest req, size_t limit) {
  auto stream = engine.Open(ctx, conn, std::move(req));
  if (!stream) return std::unexpected(stream.error());
  HttpResponse resp;
  // Status and headers are copied before the body is read, and a failed read discards them: the
  // caller gets either a complete response or an error.
  resp.status = (*stream)->status();
  resp.headers = (*stream)->headers();
  auto body = (*stream)->ReadAll(ctx, limit);
  if (!body) return std::unexpected(body.error());
  resp.body = std::move(*body);
  return resp;
}

Result<HttpResponse> ClusterTransport::Do(const Context& ctx, HttpRequest req) {
  // Renewal after a 401 happens inside Open, so a 401 seen here is final. Errors from Open already
  // carry the method and URL, while a failed body read is passed on as it is.
  auto stream = Open(ctx, std::move(req));
  if (!stream) return std::unexpected(stream.error());
  HttpResponse resp;
  resp.status = (*stream)->status();
  resp.headers = (*stream)->headers();
  auto body = (*stream)->ReadAll(ctx);  // bounded by the request's max_body
  if (!body) return std::unexpected(body.error());
  resp.body = std::move(*body);
  return resp;
}

}  // namespace halcyra::kube
