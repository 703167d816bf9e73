// FakeApiServer: start and stop, the listener and connection threads,
// authentication, fault injection, the /_fake/ admin routes and the
// kubeconfig it writes.
#include "fake_apiserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/base64.h"
#include "common/time.h"
#include "discovery.h"
#include "patch.h"
#include "server_internal.h"

namespace halcyra::fake {

namespace json = boost::json;

// ---------------------------------------------------------------------------
// Shared reply helpers

void ReplyJson(Connection& conn, int code, const json::value& v, std::string_view content_type) {
  // The reply goes out with `code` as the HTTP status and the serialized value as the whole body;
  // it does not check that the two agree.
  conn.Reply(code, content_type, json::serialize(v));
}

// The error's code becomes the HTTP status and ToStatus() supplies the JSON body, so a client sees
// the same failure in both places.
void ReplyError(Connection& conn, const ApiError& e) { ReplyJson(conn, e.code, e.ToStatus()); }

// Builds the key shared by the logs, shells and exec_paths maps, for example "default/web/app".
// The setters and the admin routes both go through it; a key put together differently would miss
// the entries they write.
std::string LogKey(const std::string& ns, const std::string& pod, const std::string& container) {
  return fmt::format("{}/{}/{}", ns, pod, container);
}

// ---------------------------------------------------------------------------
// Faults

std::optional<Fault> Fault::ForErrorCode(std::string_view code, std::string path_prefix) {
  // Turns a named failure into a ready fault. Fields not set here, such as method and times, keep
  // the defaults of Fault, and an unknown code gives nullopt, which the faults route answers with
  // a 400.
  Fault f;
  f.path_prefix = std::move(path_prefix);
  // Fills the captured `f` and returns a copy of it, so path_prefix, set just above, is part of
  // each preset.
  auto status = [&](int c, std::string reason, std::string message) {
    f.status = c;
    f.reason = std::move(reason);
    f.message = std::move(message);
    return f;
  };
  if (code == "aws_sso_expired") {
    return status(401, "Unauthorized",
                  "getting credentials: Error when retrieving token from sso: The SSO session associated with this "
                  "profile has expired or is otherwise invalid.");
  }
  if (code == "aws_token_expired") {
    return status(401, "Unauthorized", "ExpiredToken: The security token included in the request is expired");
  }
  if (code == "azure_auth_expired") {
    return status(401, "Unauthorized",
                  "AADSTS700082: The refresh token has expired due to inactivity. The token was issued on "
                  "2024-01-01T00:00:00Z and was inactive for 90.00:00:00.");
  }
  if (code == "azure_kubelogin") {
    return status(401, "Unauthorized", "kubelogin: failed to get token: no cached login found");
  }
  if (code == "gcp_auth_expired") {
    return status(401, "Unauthorized",
                  "ERROR: (gcloud.auth.print-access-token) There was a problem refreshing your current auth tokens: "
                  "Reauthentication failed. cannot prompt during non-interactive execution.");
  }
  if (code == "exec_failed") {
    return status(401, "Unauthorized", "getting credentials: exec: executable aws failed with exit code 255");
  }
  if (code == "unauthorized") return status(401, "Unauthorized", "Unauthorized");
  if (code == "forbidden") {
    return status(403, "Forbidden",
                  "pods is forbidden: User \"system:anonymous\" cannot list resource \"pods\" in API group \"\" at "
                  "the cluster scope");
  }
  if (code == "token_expired") return status(401, "Unauthorized", "oidc: token expired");
  // This preset sets an action and leaves the status alone: HandleRequest holds the request open
  // until the client leaves, the server stops or the stall fault is removed.
  if (code == "timeout") {
    f.action = Action::kStall;
    return f;
  }
  // The TCP connection itself succeeds here. The failure is told through a 503 and its message, as
  // is the certificate error below.
  if (code == "connection_failed") {
    return status(503, "ServiceUnavailable",
                  "error trying to reach service: dial tcp 10.96.0.12:443: connect: connection refused");
  }
  if (code == "cert_error") {
    return status(503, "ServiceUnavailable",
                  "error trying to reach service: tls: failed to verify certificate: x509: certificate has expired "
                  "or is not yet valid");
  }
  return std::nullopt;
}

namespace {

// Supplies the reason for an injected fault that has a status but no reason of its own. Codes
// outside the list give an empty reason.
std::string DefaultReason(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

// The counterpart of DefaultReason() for the message. A code without its own text here, such as
// 400, falls back to StatusText().
std::string DefaultMessage(int code) {
  switch (code) {
    case 401: return "Unauthorized";
    case 403: return "forbidden";
    case 404: return "the server could not find the requested resource";
    case 409: return "the server reported a conflict";
    case 410: return "The resourceVersion for the provided watch is too old.";
    case 429: return "Too many requests, please try again later.";
    case 500: return "an error on the server (\"\") has prevented the request from succeeding";
    case 503: return "the server is currently unable to handle the request";
    case 504: return "the server was unable to return a response in the time allotted, but may still be processing the request";
    default: return StatusText(code);
  }
}

// Sleeps in steps of at most 10 ms so that Stop() does not have to wait out a long injected delay;
// 25 ms becomes steps of about 10, 10 and 5. Returns false when the server began stopping during
// the wait, and the caller should then give up. A zero or negative `ms` returns true at once.
bool SleepInterruptibly(const std::atomic<bool>& stopping, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(10),
                                                                   until - std::chrono::steady_clock::now()));
  }
  return true;
}

// An EKS token: "k8s-aws-v1." and the base64url (unpadded) text of a
// presigned STS GetCallerIdentity URL that signs the x-k8s-aws-id header.
bool IsEksToken(std::string_view token) {
  constexpr std::string_view kPrefix = "k8s-aws-v1.";
  if (!token.starts_with(kPrefix)) return false;
  std::string_view body = token.substr(kPrefix.size());
  // The characters of the standard alphabet and the padding sign are refused before decoding, so a
  // token encoded with the wrong base64 variant does not pass.
  if (body.empty() || body.find_first_of("+/=") != std::string_view::npos) return false;
  auto url = DecodeBase64(body, Base64Alphabet::kUrl, Base64Padding::kRaw);
  if (!url) return false;
  // Looks at the text of the URL and sends nothing to STS. Authenticate() uses this when no STS
  // endpoint is configured; VerifyEksToken() is the path that asks one.
  return url->starts_with("https://sts.") && url->find("Action=GetCallerIdentity") != std::string::npos &&
         url->find("X-Amz-Signature=") != std::string::npos &&
         url->find("X-Amz-Credential=") != std::string::npos &&
         (url->find("x-k8s-aws-id") != std::string::npos);
}

// A GET over plain HTTP to `url` ("http://127.0.0.1:PORT/..."), with
// `headers`; status 0 when it could not be made. Loopback only.
std::pair<int, std::string> LoopbackGet(const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>& headers) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return {0, ""};
  size_t slash = url.find('/', kPrefix.size());
  std::string port_text = url.substr(kPrefix.size(), slash == std::string::npos ? std::string::npos : slash - kPrefix.size());
  int port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars must use up the whole text, so "80a" fails here just as an empty port or 70000
  // does.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port <= 0 || port > 65535) return {0, ""};
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, ""};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each recv to ten seconds. A timeout ends the read loop like a closed connection, and
  // what has arrived by then is still parsed.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {0, ""};
  }
  // HTTP/1.0 makes the server end its answer by closing the connection, so reading until recv
  // returns 0 gives the full body with no chunked encoding to undo.
  std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n", target, port);
  for (const auto& [k, v] : headers) request += fmt::format("{}: {}\r\n", k, v);
  request += "\r\n";
  std::string answer;
  // A short or failed send leaves `answer` empty, which comes out as status 0 below.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  // In "HTTP/1.1 200 OK" the three status digits stand at offsets 9 to 11. The length check keeps
  // those reads within the string.
  if (answer.starts_with("HTTP/1.") && answer.size() > 12) {
    std::from_chars(answer.data() + 9, answer.data() + 12, status);
  }
  size_t body = answer.find("\r\n\r\n");
  return {status, body == std::string::npos ? "" : answer.substr(body + 4)};
}

// A JSON string is also a valid YAML double-quoted scalar, so this makes context names, URLs and
// exec arguments fit for the kubeconfig whatever quotes or colons they hold.
std::string Quote(std::string_view s) { return json::serialize(json::value(s)); }

// The 403 the real server's RBAC authorizer answers `user` for `req`: the
// resource, verb and scope the request stands for, or the path of a
// non-resource request.
ApiError RbacForbidden(const HttpRequest& req, const std::string& user) {
  std::vector<std::string> seg;
  // Splits the path at slashes and drops empty segments, so a doubled or trailing slash does not
  // shift the positions used below.
  for (size_t i = 0; i < req.path.size();) {
    size_t j = req.path.find('/', i);
    if (j == std::string::npos) j = req.path.size();
    if (j > i) seg.push_back(req.path.substr(i, j - i));
    i = j + 1;
  }
  std::string group;
  size_t i = 0;
  // Sets `i` to the first segment after the version: 2 for /api/v1/pods, 3 for
  // /apis/apps/v1/deployments. Shorter paths such as /api/v1 name no resource and take the
  // non-resource form in the last branch.
  if (seg.size() >= 3 && seg[0] == "api") {
    i = 2;
  } else if (seg.size() >= 4 && seg[0] == "apis") {
    group = seg[1];
    i = 3;
  } else {
    std::string method = req.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Non-resource requests are described by the lower-cased HTTP method and the raw path, for
    // example: cannot get path "/metrics". The flag marks the details as deliberately empty.
    ApiError e{403, "Forbidden", fmt::format("forbidden: User \"{}\" cannot {} path \"{}\"", user, method, req.path), {}};
    e.empty_details = true;
    return e;
  }
  // A watch can be asked for by the query or by a "watch" segment right after the version. The
  // segment is skipped so that the resource is still found in its usual place.
  bool watch = req.Query("watch") == "true" || req.Query("watch") == "1";
  if (i < seg.size() && seg[i] == "watch") {
    watch = true;
    ++i;
  }
  std::vector<std::string> rest(seg.begin() + static_cast<long>(i), seg.end());
  std::string ns;
  // Three segments are needed before "namespaces" counts as a scope. "namespaces/dev/pods" is pods
  // within dev, while "namespaces/dev" stays the resource namespaces with the name dev, at the
  // cluster scope.
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    ns = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  std::string resource = rest.empty() ? "" : rest[0];
  std::string name = rest.size() > 1 ? rest[1] : "";
  std::string sub = rest.size() > 2 ? rest[2] : "";
  std::string verb;
  // RBAC verbs depend on more than the method: a GET is get with a name, list without one and
  // watch when watching, and a DELETE without a name is deletecollection.
  if (req.method == "GET") verb = !name.empty() ? (watch ? "watch" : "get") : (watch ? "watch" : "list");
  else if (req.method == "POST") verb = "create";
  else if (req.method == "PUT") verb = "update";
  else if (req.method == "PATCH") verb = "patch";
  else if (req.method == "DELETE") verb = name.empty() ? "deletecollection" : "delete";
  else verb = req.method;
  // GET /apis/apps/v1/namespaces/dev/deployments/web/scale ends up as: deployments.apps "web" is
  // forbidden: User "u" cannot get resource "deployments/scale" in API group "apps" in the
  // namespace "dev". The subresource shows in the resource part and not in the subject.
  std::string gr = group.empty() ? resource : resource + "." + group;
  std::string subject = name.empty() ? gr : fmt::format("{} \"{}\"", gr, name);
  std::string scope = ns.empty() ? "at the cluster scope" : fmt::format("in the namespace \"{}\"", ns);
  ApiError e{403, "Forbidden",
             fmt::format("{} is forbidden: User \"{}\" cannot {} resource \"{}\" in API group \"{}\" {}", subject, user,
                         verb, sub.empty() ? resource : resource + "/" + sub, group, scope),
             {}};
  if (!name.empty()) e.details["name"] = name;
  if (!group.empty()) e.details["group"] = group;
  // The details carry the plural resource name from the path as their kind, and leave out the name
  // and the group when these are empty.
  e.details["kind"] = resource;
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// FakeApiServer

FakeApiServer::FakeApiServer() : impl_(std::make_unique<Impl>()) {}

// Stop() returns at once on a second call, so a server stopped by hand can still be destroyed
// normally.
FakeApiServer::~FakeApiServer() { Stop(); }

// Prepares everything a client can observe (token, certificates, objects, logs) before the
// listener opens, so the first request already meets the full store. Returns the base URL. After
// an early error return, Stop() or the destructor still removes the work folder.
Result<std::string> FakeApiServer::Start(FakeOptions options) {
  Impl& s = *impl_;
  s.opts = std::move(options);
  {
    // 24 random bytes encode to 32 base64url characters without padding, so the token needs no
    // escaping in a header or a kubeconfig.
    unsigned char b[24];
    RAND_bytes(b, sizeof b);
    s.token = "fake-" + EncodeBase64(std::string_view(reinterpret_cast<char*>(b), sizeof b), Base64Alphabet::kUrl,
                                      Base64Padding::kRaw);
  }
  if (s.opts.tls) {
    auto m = MakeTlsMaterial(s.opts.expired_server_cert, s.opts.server_names);
    if (!m) return std::unexpected(m.error());
    s.tls = std::move(*m);
  }
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array. Stop() deletes the folder.
  char tmpl[] = "/tmp/fake-apiserver-XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("fake apiserver: cannot make a work folder");
  s.workdir = tmpl;

  // Lets GenerateCluster() add container logs through the same path as AppendLog(), with matching
  // keys and timestamps.
  auto log = [&s](const std::string& ns, const std::string& pod, const std::string& container,
                  const std::string& text) { s.AddLogLines(LogKey(ns, pod, container), text); };
  if (s.opts.default_objects) {
    for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
      s.store.Put(json::object{{"apiVersion", "v1"},
                               {"kind", "Namespace"},
                               {"metadata", json::object{{"name", ns},
                                                         {"labels", json::object{{"kubernetes.io/metadata.name", ns}}}}},
                               {"spec", json::object{{"finalizers", json::array{"kubernetes"}}}},
                               {"status", json::object{{"phase", "Active"}}}});
    }
    s.store.Put(json::object{{"apiVersion", "v1"},
                             {"kind", "Service"},
                             {"metadata", json::object{{"name", "kubernetes"}, {"namespace", "default"},
                                                       {"labels", json::object{{"component", "apiserver"},
                                                                               {"provider", "kubernetes"}}}}},
                             {"spec", json::object{{"clusterIP", "10.96.0.1"},
                                                   {"type", "ClusterIP"},
                                                   {"ports", json::array{json::object{{"name", "https"},
                                                                                      {"port", 443},
                                                                                      {"protocol", "TCP"},
                                                                                      {"targetPort", 6443}}}}}}});
  }
  // The order is base objects, generated cluster, then fixtures, so the fixtures are put into a
  // store that already holds the rest.
  GenerateCluster(s.store, s.opts.shape, log);
  if (!s.opts.fixtures_dir.empty()) {
    auto n = LoadFixtures(s.store, s.opts.fixtures_dir);
    if (!n) return std::unexpected(n.error());
  }

  // Port 0 lets the kernel pick a free port, which getsockname reads back. It is kept in s.port
  // because the refuse functions later reopen the listener on that same number.
  s.listen_fd = s.OpenListener(0);
  if (s.listen_fd < 0) return Fail("fake apiserver: cannot listen on 127.0.0.1");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  s.url = fmt::format("{}://127.0.0.1:{}", s.opts.tls ? "https" : "http", s.port);
  if (s.opts.tls) {
    // With TLS the listener is handed to the frontend. listen_fd is cleared first so that Stop()
    // and the refuse functions do not close a descriptor that is no longer theirs.
    int fd = s.listen_fd;
    s.listen_fd = -1;
    // The frontend passes on a descriptor for each connection with the client's identity and a
    // reset flag; from SpawnConnection() on, requests take the same path as plain HTTP ones.
    auto f = TlsFrontend::Start(s.tls, fd, [&s](int cfd, Identity id, std::shared_ptr<std::atomic<bool>> reset) {
      s.SpawnConnection(cfd, std::move(id), std::move(reset));
    });
    if (!f) return std::unexpected(f.error());
    s.frontend = std::move(*f);
  } else {
    s.accept_thread = std::thread([&s] { s.AcceptLoop(); });
  }
  return s.url;
}

// Shuts down in a fixed order: producers of new work first (churn, listener), then the waiting
// streams, then the connection threads, and last the frontend and the work folder. The exchange
// lets just one caller through. It blocks until the live connections are gone, so it must not be
// called from a connection thread.
void FakeApiServer::Stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  {
    // Taking churn_mu after `stopping` is set means the churn thread either has yet to test its
    // condition or is already waiting, so the notify below cannot be lost. It also orders this
    // against SetChurnRate(), which starts no thread once it sees `stopping`.
    std::lock_guard lock(s.churn_mu);
    s.churn_rate = 0;
  }
  s.churn_cv.notify_all();
  if (s.churn_thread.joinable()) s.churn_thread.join();
  // Only the listener is taken from the frontend here. Its full stop waits until the connections
  // it serves have ended.
  if (s.frontend) s.frontend->SetListener(-1);
  // The accept loop notices `stopping` when its 50 ms poll or 20 ms sleep runs out, so the join is
  // short.
  if (s.accept_thread.joinable()) s.accept_thread.join();
  {
    std::lock_guard lock(s.conn_mu);
    if (s.listen_fd >= 0) {
      ::shutdown(s.listen_fd, SHUT_RDWR);  // wakes the accept loop's poll
      ::close(s.listen_fd);
      s.listen_fd = -1;
    }
  }
  s.store.WakeAll();
  {
    // Waiters on log_cv use this mutex. Holding it while notifying keeps the wake from falling
    // between a waiter's check and its sleep.
    std::lock_guard lock(s.mu);
    s.log_cv.notify_all();
  }
  {
    std::unique_lock lock(s.conn_mu);
    // Connection threads are detached and cannot be joined, so the count stands in for a join. The
    // shutdown and the wakes repeat every 50 ms because a handler may enter a new wait just after
    // the previous round. conn_mu is held while mu is taken, so no code may ask for conn_mu while
    // it holds mu, or the two threads could deadlock.
    while (s.live_connections > 0) {
      for (int fd : s.conn_fds) ::shutdown(fd, SHUT_RDWR);
      s.conn_cv.wait_for(lock, std::chrono::milliseconds(50));
      s.store.WakeAll();
      std::lock_guard lock2(s.mu);
      s.log_cv.notify_all();
    }
  }
  if (s.frontend) s.frontend->Stop();
  if (!s.workdir.empty()) {
    // The error code overload keeps a failed removal from throwing, which matters because the
    // destructor runs this too.
    std::error_code ec;
    std::filesystem::remove_all(s.workdir, ec);
  }
}

// These getters take no lock: Start() fills the values before it opens the server to connections.
// Before Start() they return what Impl was created with.
std::string FakeApiServer::url() const { return impl_->url; }
int FakeApiServer::port() const { return impl_->port; }
std::string FakeApiServer::ca_pem() const { return impl_->tls.ca_cert; }
std::string FakeApiServer::client_cert_pem() const { return impl_->tls.client_cert; }
std::string FakeApiServer::client_key_pem() const { return impl_->tls.client_key; }
std::string FakeApiServer::token() const { return impl_->token; }
// The reference points into the Impl, so it must not be used after the server object is destroyed.
Store& FakeApiServer::store() { return impl_->store; }

// Writes the YAML by hand, with one name for the cluster, the context and the user. Free text goes
// through Quote(), while base64 data needs no quoting. Call it after Start(), since the URL, the
// token and the certificates come from there.
std::string FakeApiServer::KubeconfigText(const std::string& context) const {
  const Impl& s = *impl_;
  std::string out = "apiVersion: v1\nkind: Config\npreferences: {}\n";
  out += fmt::format("clusters:\n- name: {}\n  cluster:\n    server: {}\n", Quote(context), Quote(s.url));
  if (s.opts.tls) out += fmt::format("    certificate-authority-data: {}\n", EncodeBase64(s.tls.ca_cert));
  out += fmt::format("contexts:\n- name: {0}\n  context:\n    cluster: {0}\n    user: {0}\n    namespace: default\n",
                     Quote(context));
  out += fmt::format("current-context: {}\n", Quote(context));
  // The line is left open after "user:" because each case finishes it in its own way, with " {}"
  // on the same line or a newline and an indented block.
  out += fmt::format("users:\n- name: {}\n  user:", Quote(context));
  switch (s.opts.auth) {
    case AuthMode::kNone:
      out += " {}\n";
      break;
    case AuthMode::kToken:
      out += fmt::format("\n    token: {}\n", Quote(s.token));
      break;
    case AuthMode::kCert:
      out += fmt::format("\n    client-certificate-data: {}\n    client-key-data: {}\n",
                         EncodeBase64(s.tls.client_cert), EncodeBase64(s.tls.client_key));
      break;
    case AuthMode::kExec: {
      out += fmt::format("\n    exec:\n      apiVersion: {}\n      command: {}\n", Quote(s.opts.exec_api_version),
                         Quote(s.opts.exec_command));
      // args and env are written only when they have entries; a bare "args:" would read as null in
      // YAML.
      if (!s.opts.exec_args.empty()) {
        out += "      args:\n";
        for (const auto& a : s.opts.exec_args) out += fmt::format("      - {}\n", Quote(a));
      }
      if (!s.opts.exec_env.empty()) {
        out += "      env:\n";
        for (const auto& [k, v] : s.opts.exec_env) {
          out += fmt::format("      - name: {}\n        value: {}\n", Quote(k), Quote(v));
        }
      }
      // The client must not prompt on a terminal, as a test run may have none.
      out += "      interactiveMode: Never\n      provideClusterInfo: false\n";
      break;
    }
  }
  return out;
}

// Writes to a temporary neighbour and renames it over the target, so a reader finds the old file
// or the complete new one and no half-written text. The inner block closes the stream before the
// mode change and the rename.
Status FakeApiServer::WriteKubeconfig(const std::string& path, const std::string& context) const {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return Failf("fake apiserver: cannot write {}", path);
    f << KubeconfigText(context);
    if (!f.flush()) return Failf("fake apiserver: cannot write {}", path);
  }
  std::error_code ec;
  // The file can hold a token or a private key, so it is limited to its owner (mode 0600) before
  // it appears under its final name.
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Failf("fake apiserver: cannot write {}: {}", path, ec.message());
  return {};
}

void FakeApiServer::Compact() { impl_->store.Compact(); }

// The generation is raised before the wake, so a watch that wakes up already sees the new number.
void FakeApiServer::ExpireWatches() {
  ++impl_->expire_generation;
  impl_->store.WakeAll();
}

void FakeApiServer::SetListZeroMode(ListZeroMode mode) { impl_->store.SetListZeroMode(mode); }
void FakeApiServer::SetOmitRemainingItemCount(bool omit) { impl_->store.SetOmitRemainingItemCount(omit); }

// Streams wait in two places, on the store and on log_cv, so both are woken after the generation
// has changed. The notify runs under mu, the mutex that goes with log_cv.
void FakeApiServer::DropStreams() {
  ++impl_->drop_generation;
  impl_->store.WakeAll();
  std::lock_guard lock(impl_->mu);
  impl_->log_cv.notify_all();
}

// Wakes the waiters when stalling ends as well as when it begins, so held streams notice that they
// may go on without waiting for new data.
void FakeApiServer::StallStreams(bool stalled) {
  impl_->stalled = stalled;
  impl_->store.WakeAll();
  std::lock_guard lock(impl_->mu);
  impl_->log_cv.notify_all();
}

void FakeApiServer::AppendLog(const std::string& ns, const std::string& pod, const std::string& container,
                              const std::string& text) {
  impl_->AddLogLines(LogKey(ns, pod, container), text);
}

// The text is kept whole and replaces any earlier one. It is separate from the timestamped lines
// that AddLogLines() adds, and no follower is woken for it.
void FakeApiServer::SetPreviousLog(const std::string& ns, const std::string& pod, const std::string& container,
                                   const std::string& text) {
  std::lock_guard lock(impl_->mu);
  impl_->logs[LogKey(ns, pod, container)].previous = text;
}

// The key is "namespace/pod/port", for example "default/web/8080", the same form the
// /_fake/portforward route writes. A second call for that key replaces the target.
void FakeApiServer::SetPortForwardTarget(const std::string& ns, const std::string& pod, int port,
                                         const std::string& target) {
  std::lock_guard lock(impl_->mu);
  impl_->portforward_targets[fmt::format("{}/{}/{}", ns, pod, port)] = target;
}

// The port is text here and goes into the key as given, so "default/web/http" and "default/web/80"
// are separate entries.
void FakeApiServer::SetServiceProxyTarget(const std::string& ns, const std::string& service, const std::string& port,
                                          const std::string& target) {
  std::lock_guard lock(impl_->mu);
  impl_->proxy_targets[fmt::format("{}/{}/{}", ns, service, port)] = target;
}

void FakeApiServer::SetShells(const std::string& ns, const std::string& pod, const std::string& container,
                              std::vector<std::string> shells) {
  std::lock_guard lock(impl_->mu);
  impl_->shells[LogKey(ns, pod, container)] = std::move(shells);
}

void FakeApiServer::SetExecPath(const std::string& ns, const std::string& pod, const std::string& container,
                                std::string path) {
  std::lock_guard lock(impl_->mu);
  impl_->exec_paths[LogKey(ns, pod, container)] = std::move(path);
}

// Replaces the whole list; an empty argument removes the rewrites.
void FakeApiServer::SetCommandRewrites(std::vector<std::vector<std::string>> prefixes) {
  std::lock_guard lock(impl_->mu);
  impl_->command_rewrites = std::move(prefixes);
}

// Faults are tried in the order they were added and the first match wins, so an earlier fault with
// a broad prefix hides a narrower one added after it.
void FakeApiServer::InjectFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void FakeApiServer::SetChurn(int per_second) { impl_->SetChurnRate(per_second); }

// The churn thread starts at the first positive rate and then stays until Stop(); a rate of 0
// parks it. Negative rates count as 0. The check of `stopping` and the start share one lock with
// Stop(), so no thread can appear after Stop() has passed its join.
void FakeApiServer::Impl::SetChurnRate(int per_second) {
  {
    std::lock_guard lock(churn_mu);
    if (stopping) return;
    churn_rate = std::max(per_second, 0);
    if (churn_rate > 0 && !churn_thread.joinable()) churn_thread = std::thread([this] { ChurnLoop(); });
  }
  churn_cv.notify_all();
}

uint64_t FakeApiServer::ChurnChanges() const { return impl_->churn_changes; }

// Rewrites an annotation on one pod after another at the asked rate. churn_mu guards the rate and
// the waits and is released for the store calls, so setting a new rate does not have to wait for
// them.
void FakeApiServer::Impl::ChurnLoop() {
  auto pods = store.Find("", "v1", "pods");
  if (!pods) return;
  std::vector<std::pair<std::string, std::string>> targets;  // (namespace, name)
  size_t next = 0;
  auto refreshed = std::chrono::steady_clock::time_point{};
  auto due = std::chrono::steady_clock::now();
  std::unique_lock lock(churn_mu);
  while (!stopping) {
    // While parked nothing falls due. Restarting the schedule at the current time keeps the idle
    // period from being made up in one burst.
    if (churn_rate <= 0) {
      churn_cv.wait(lock, [this] { return stopping || churn_rate > 0; });
      due = std::chrono::steady_clock::now();
      continue;
    }
    // True means the server is stopping or the rate fell to zero, and both are handled at the top
    // of the loop. A change from one positive rate to another takes effect once the current wait
    // is over.
    if (churn_cv.wait_until(lock, due, [this] { return stopping.load() || churn_rate <= 0; })) continue;
    // Computed while the lock still protects churn_rate: 50 per second gives 20,000,000 ns, or 20
    // ms.
    auto interval = std::chrono::nanoseconds(1000000000 / churn_rate);
    lock.unlock();
    auto now = std::chrono::steady_clock::now();
    // The pod list is read again after a second or once each pod has had its turn, so new and
    // deleted pods are picked up without a listing per change. The first round lists too, since
    // both `next` and the list size are 0.
    if (now - refreshed > std::chrono::seconds(1) || next >= targets.size()) {
      targets.clear();
      if (auto listed = store.List(*pods, {})) {
        for (const auto& pod : listed->items) {
          const auto& meta = pod.at("metadata").as_object();
          targets.emplace_back(std::string(meta.at("namespace").as_string()), std::string(meta.at("name").as_string()));
        }
      }
      refreshed = now;
      if (next >= targets.size()) next = 0;
    }
    // Catch up on the changes that fell due meanwhile, in one go.
    while (due <= now && !targets.empty() && !stopping) {
      const auto& [ns, name] = targets[next++ % targets.size()];
      // The running number is also the annotation's value, so each write differs from the one
      // before.
      uint64_t n = ++churn_changes;
      (void)store.Modify(*pods, ns, name, [n](const json::object& current) -> ApiResult<json::object> {
        json::object changed = current;
        auto& meta = changed["metadata"].as_object();
        // operator[] inserts a null when a pod has no annotations, and the null must become an
        // object before as_object() is called on it.
        if (!meta["annotations"].is_object()) meta["annotations"] = json::object();
        meta["annotations"].as_object()["fake.halcyra.dev/churn"] = std::to_string(n);
        return changed;
      });
      due += interval;
    }
    // Without pods the loop above does not advance `due`; moving it here keeps the thread from
    // spinning.
    if (targets.empty()) due = now + interval;
    lock.lock();
  }
}

// Requests held by a stall fault look through this list every 20 ms, so clearing it also lets them
// continue.
void FakeApiServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Closes the listening socket so that new connects are refused by the kernel, while open
// connections carry on. conn_mu protects both the descriptor and `refusing`; asking for the
// current state does nothing.
Status FakeApiServer::SetRefuseConnections(bool refuse) {
  Impl& s = *impl_;
  std::lock_guard lock(s.conn_mu);
  if (refuse == s.refusing) return {};
  if (refuse) {
    s.refusing = true;
    if (s.frontend) {
      s.frontend->SetListener(-1);
    } else if (s.listen_fd >= 0) {
      ::shutdown(s.listen_fd, SHUT_RDWR);  // wakes the accept loop's poll
      ::close(s.listen_fd);
      s.listen_fd = -1;
    }
    return {};
  }
  // Another process may have taken the port meanwhile. The server then stays in the refusing state
  // and reports the error, and the call can be repeated.
  int fd = s.OpenListener(s.port);
  if (fd < 0) return Failf("fake apiserver: cannot listen on port {} again", s.port);
  if (s.frontend) s.frontend->SetListener(fd);
  else s.listen_fd = fd;
  s.refusing = false;
  return {};
}

ServerCounters FakeApiServer::counters() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->requests, impl_->watches_open.load(), impl_->connections_total};
}

// A plain text prefix, not a path segment match: "/api" also counts requests to "/apis/apps/v1".
// Requests answered by a fault or a 401 are included, since counting comes before both.
uint64_t FakeApiServer::RequestsTo(const std::string& prefix) const {
  std::lock_guard lock(impl_->mu);
  uint64_t n = 0;
  for (const auto& [path, count] : impl_->path_counts) {
    if (path.starts_with(prefix)) n += count;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Impl: listening and connections

int FakeApiServer::Impl::OpenListener(int want_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Needed to bind the same port again after a refusal, when earlier connections may still linger
  // in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(want_port));
  // On success the caller owns the descriptor; on failure it is closed here and -1 is returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Fetches the listener anew each round, because the refuse functions can close it and put another
// in its place while this thread runs.
void FakeApiServer::Impl::AcceptLoop() {
  while (!stopping) {
    int lfd;
    {
      std::lock_guard lock(conn_mu);
      lfd = listen_fd;
    }
    // No listener means connections are being refused. The thread idles and looks again, so a
    // reopened listener is picked up within about 20 ms.
    if (lfd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{lfd, POLLIN, 0};
    // Polls without the lock, so others can close the listener meanwhile, and for at most 50 ms,
    // so that `stopping` is seen.
    if (::poll(&p, 1, 50) <= 0) continue;
    std::lock_guard lock(conn_mu);
    if (listen_fd != lfd) continue;  // closed meanwhile
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Turns off Nagle's algorithm, so small pieces such as single watch events leave at once
    // instead of being held back for more data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Registered and counted before the thread starts and under the same lock. Otherwise Stop()
    // could see a count of zero while a handler is about to run.
    conn_fds.insert(fd);
    ++live_connections;
    std::thread([this, fd] { ServeConnection(fd, Identity{}, nullptr); }).detach();
  }
}

// The entry for connections accepted by the TLS frontend, and it takes over `fd` in every case.
// `stopping` is tested under conn_mu, so no connection can be added once Stop() has seen the count
// reach zero.
void FakeApiServer::Impl::SpawnConnection(int fd, Identity tls_identity, std::shared_ptr<std::atomic<bool>> reset) {
  std::lock_guard lock(conn_mu);
  if (stopping) {
    ::close(fd);
    return;
  }
  conn_fds.insert(fd);
  ++live_connections;
  std::thread([this, fd, id = std::move(tls_identity), reset = std::move(reset)]() mutable {
    ServeConnection(fd, std::move(id), std::move(reset));
  }).detach();
}

void FakeApiServer::Impl::ServeConnection(int fd, Identity tls_identity, std::shared_ptr<std::atomic<bool>> reset) {
  {
    std::lock_guard lock(mu);
    ++connections_total;
  }
  auto conn = std::make_unique<Connection>(fd);
  // Behind the TLS frontend a reset is signalled through a flag shared with it. Plain connections
  // pass null and need no hook.
  if (reset) conn->on_reset = [reset] { reset->store(true); };
  HttpRequest req;
  while (!stopping && conn->ReadRequest(req)) {
    // The request object is reused along the connection, while the identity belongs to the
    // connection, so it is set again for each request.
    req.tls_identity = tls_identity;
    // An exception leaving a detached thread would end the whole process, so it becomes an error
    // reply for this one request.
    try {
      HandleRequest(*conn, req);
    } catch (const std::exception& e) {
      ReplyError(*conn, InternalError(e.what()));
    }
    if (conn->closed() || !conn->keep_alive()) break;
  }
  // The last use of the Impl by this thread. When the count reaches zero Stop() may return and the
  // object may be destroyed, so nothing that touches members may follow this block.
  std::lock_guard lock(conn_mu);
  conn_fds.erase(fd);
  // Closed under the lock, so Stop() never shuts down a reused number.
  conn.reset();
  --live_connections;
  conn_cv.notify_all();
}

// Splits the text into lines, each with its own timestamp. "a\nb\n" adds two lines, "a\n\nb" adds
// three with an empty one between, and an empty text adds none. Text without a final newline still
// becomes a complete line, so a later call does not extend it.
void FakeApiServer::Impl::AddLogLines(const std::string& key, const std::string& text) {
  std::lock_guard lock(mu);
  auto& log = logs[key];
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    log.lines.push_back({Time::NowUTC().FormatRFC3339Nano(), std::move(line)});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  log_cv.notify_all();
}

// ---------------------------------------------------------------------------
// Impl: one request

std::optional<Identity> FakeApiServer::Impl::Authenticate(const HttpRequest& req, std::string* failure) {
  // Three outcomes matter to the caller: an identity, nullopt with `failure` set for a credential
  // that was refused, and nullopt with `failure` untouched when none was recognised. A client
  // certificate checked by the TLS layer comes first and makes the header irrelevant.
  if (req.tls_identity.authenticated) return req.tls_identity;
  std::string authz = req.Header("authorization");
  if (authz.starts_with("Bearer ") || authz.starts_with("bearer ")) {
    std::string tok = authz.substr(7);
    while (!tok.empty() && tok.back() == ' ') tok.pop_back();
    // The generated token counts only in token mode. Tokens from the options are tried next in any
    // mode, and their users do not join system:masters.
    if (!token.empty() && tok == token && opts.auth == AuthMode::kToken) {
      return Identity{true, "fake-admin", {"system:masters", "system:authenticated"}};
    }
    if (auto it = opts.tokens.find(tok); it != opts.tokens.end()) {
      return Identity{true, it->second, {"system:authenticated"}};
    }
    // Once an STS endpoint is set, its answer is final for tokens with this prefix; they do not
    // fall through to the check of their shape below.
    if (!opts.eks_sts_endpoint.empty() && tok.starts_with("k8s-aws-v1.")) {
      if (auto who = VerifyEksToken(tok)) return who;
      *failure = "invalid EKS token";
      return std::nullopt;
    }
    if (opts.accept_eks_tokens && IsEksToken(tok)) {
      return Identity{true, "arn:aws:iam::123456789012:user/fake", {"system:masters", "system:authenticated"}};
    }
    *failure = "invalid bearer token";
    return std::nullopt;
  }
  // Reached without a bearer header. A wrong bearer token has already been refused above, even in
  // this mode.
  if (opts.auth == AuthMode::kNone) return Identity{true, "fake-admin", {"system:masters", "system:authenticated"}};
  return std::nullopt;
}

std::optional<Identity> FakeApiServer::Impl::VerifyEksToken(const std::string& token) {
  {
    // Answers known tokens from the cache. The lock ends with this block, so it is not held during
    // the HTTP call further down.
    std::lock_guard lock(mu);
    if (auto it = eks_identities.find(token); it != eks_identities.end()) return it->second;
  }
  // 11 is the length of "k8s-aws-v1.", which the caller has checked.
  auto url = DecodeBase64(std::string_view(token).substr(11), Base64Alphabet::kUrl, Base64Padding::kRaw);
  // The slash makes the endpoint match as a whole: with ":90" configured, a URL for ":9000/" is
  // refused.
  if (!url || !url->starts_with(opts.eks_sts_endpoint + "/")) return std::nullopt;
  if (url->find("Action=GetCallerIdentity") == std::string::npos) return std::nullopt;
  size_t cred = url->find("X-Amz-Credential=");
  if (cred == std::string::npos) return std::nullopt;
  // Skips the 17 characters of "X-Amz-Credential=". The key ID ends at the first separator,
  // escaped or not, so "KEY1%2Fregion" gives "KEY1".
  cred += 17;
  size_t end = url->find_first_of("%&/", cred);
  std::string key_id = url->substr(cred, end == std::string::npos ? std::string::npos : end - cred);
  // An empty list of key IDs accepts any of them.
  if (!opts.eks_key_ids.empty() &&
      std::find(opts.eks_key_ids.begin(), opts.eks_key_ids.end(), key_id) == opts.eks_key_ids.end()) {
    return std::nullopt;
  }
  // The endpoint decides whether the signature holds. The cluster ID header is sent because the
  // signature covers it, so a token made for another cluster ID does not verify. A failed call has
  // status 0 and is refused like any answer other than 200.
  auto [status, body] = LoopbackGet(*url, {{"x-k8s-aws-id", opts.eks_cluster_id}});
  if (status != 200) return std::nullopt;
  std::error_code ec;
  json::value v = json::parse(body, ec);
  const json::value* arn = nullptr;
  if (!ec) {
    if (const auto* r = v.find_pointer("/GetCallerIdentityResponse/GetCallerIdentityResult/Arn", ec)) arn = r;
  }
  if (!arn || !arn->is_string()) return std::nullopt;
  Identity who{true, std::string(arn->get_string()), {"system:masters", "system:authenticated"}};
  // Only successes are stored, so a refused token is asked about again next time. Two threads may
  // verify one token at once; the second simply overwrites the entry.
  std::lock_guard lock(mu);
  eks_identities[token] = who;
  return who;
}

// Runs the stages in a set order: counting, the browser check, faults, general latency,
// authentication, authorization, then routing. Each stage may answer and return, so moving one
// changes which failure a client sees first.
void FakeApiServer::Impl::HandleRequest(Connection& conn, HttpRequest& req) {
  {
    std::lock_guard lock(mu);
    ++requests;
    ++path_counts[req.path];
  }
  // Browsers (and pages that rebind DNS) are no clients of this server:
  // exec runs real commands on this machine.
  if (!req.Header("origin").empty()) {
    ReplyError(conn, ApiError{403, "Forbidden", "forbidden: requests from browsers are refused", {}});
    return;
  }
  // Faults first: they stand for the network and the server itself.
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu);
    // Takes a copy of the first matching fault, because the list can change once the lock is
    // released. A positive `times` counts down and 0 means used up: with 2, two requests are hit
    // and the third passes. Negative values do not run out.
    for (auto& f : faults) {
      if (f.times == 0) continue;
      if (!req.path.starts_with(f.path_prefix)) continue;
      if (!f.method.empty() && f.method != req.method) continue;
      // Admin requests are exempt, or a fault on "/" would also block the call that clears it.
      if (req.path.starts_with("/_fake/")) continue;
      if (f.times > 0) --f.times;
      fault = f;
      break;
    }
  }
  bool stall_streams = false;
  bool slow = false;
  if (fault) {
    // The delay comes before the action, so it combines with any of them. A server that is
    // stopping drops the request without a reply.
    if (fault->latency_ms > 0 && !SleepInterruptibly(stopping, fault->latency_ms)) return;
    switch (fault->action) {
      case Fault::Action::kReset:
        conn.Reset();
        return;
      case Fault::Action::kClose:
        conn.Close();
        return;
      case Fault::Action::kStall:
        // Holds the request while a stall fault for this path is in the list. `times` is not
        // looked at here, so a fault with times 1 still holds its request after being counted down
        // to 0, until it is removed. Once released, the request gets the fault's status if it has
        // one, or is handled normally.
        while (!stopping && !conn.PeerClosed()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          std::lock_guard lock(mu);
          bool still = std::any_of(faults.begin(), faults.end(), [&](const Fault& f) {
            return f.action == Fault::Action::kStall && req.path.starts_with(f.path_prefix);
          });
          if (!still) break;
        }
        if (stopping || conn.PeerClosed()) {
          conn.Close();
          return;
        }
        break;
      case Fault::Action::kSlowBody:
        slow = true;
        break;
      case Fault::Action::kStallStream:
        stall_streams = true;
        break;
      case Fault::Action::kNone:
        break;
    }
    if (fault->status > 0) {
      // A raw body is sent exactly as given, for replies that are not Kubernetes Status objects,
      // such as a proxy's HTML page.
      if (!fault->raw_body.empty()) {
        conn.Reply(fault->status, fault->content_type.empty() ? "text/plain; charset=utf-8" : fault->content_type,
                   fault->raw_body);
        return;
      }
      ApiError e{fault->status, fault->reason.empty() ? DefaultReason(fault->status) : fault->reason,
                 fault->message.empty() ? DefaultMessage(fault->status) : fault->message,
                 {}};
      // The limit sits on the connection, which may serve more requests, so it is set back to 0
      // after the reply.
      if (slow) conn.slow_bytes_per_second = fault->slow_bytes_per_second;
      ReplyError(conn, e);
      conn.slow_bytes_per_second = 0;
      return;
    }
  }
  // Comes on top of a fault's own latency. Admin requests are exempt from it.
  if (opts.latency_ms > 0 && !req.path.starts_with("/_fake/") && !SleepInterruptibly(stopping, opts.latency_ms)) return;

  std::string failure;
  auto who = Authenticate(req, &failure);
  bool public_path = req.path == "/version" || req.path == "/healthz" || req.path == "/livez" ||
                     req.path == "/readyz" || req.path.starts_with("/version/");
  // A credential that fails is refused everywhere; none at all only where
  // the path is not public, and only when anonymous requests are off.
  if (!who && (!failure.empty() || (!public_path && !opts.anonymous_auth))) {
    ReplyError(conn, ApiError{401, "Unauthorized", "Unauthorized", {}});
    return;
  }
  Identity identity = who.value_or(Identity{false, "system:anonymous", {"system:unauthenticated"}});
  // The anonymous user has no bindings but the public-info viewer's.
  if (!identity.authenticated && !public_path) {
    ReplyError(conn, RbacForbidden(req, identity.user));
    return;
  }
  // Anonymous requests were turned away above, since /_fake/ is not a public path, so an admin
  // route needs valid credentials as well.
  if (req.path.starts_with("/_fake/")) {
    HandleAdmin(conn, req);
    return;
  }
  if (req.path == "/healthz" || req.path == "/livez" || req.path == "/readyz") {
    conn.Reply(200, "text/plain; charset=utf-8", "ok");
    return;
  }
  // A forbidden user can still read the discovery documents, so a client learns which resources
  // exist and then meets the 403 on the resources themselves.
  if (DiscoveryPath(req.path).empty() && std::find(opts.forbidden_users.begin(), opts.forbidden_users.end(), identity.user) !=
                             opts.forbidden_users.end()) {
    ReplyError(conn, RbacForbidden(req, identity.user));
    return;
  }
  if (slow) conn.slow_bytes_per_second = fault->slow_bytes_per_second;
  // True means the reply has been sent, hence the empty branch.
  if (HandleDiscovery(conn, req)) {
  } else if (req.path.starts_with("/api/") || req.path.starts_with("/apis/")) {
    HandleApi(conn, req, identity, stall_streams);
  } else {
    conn.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
  }
  conn.slow_bytes_per_second = 0;
}

// ---------------------------------------------------------------------------
// Admin routes

void FakeApiServer::Impl::HandleAdmin(Connection& conn, HttpRequest& req) {
  const std::string& p = req.path;
  auto ok = [&] { ReplyJson(conn, 200, json::object{{"ok", true}}); };
  auto truthy = [](const std::string& v) { return v == "true" || v == "1" || v == "on" || v == "yes"; };
  // Sits before the method check so that a plain GET can read the counters.
  if (p == "/_fake/counters") {
    std::lock_guard lock(mu);
    ReplyJson(conn, 200, json::object{{"requests", requests}, {"connections", connections_total},
                                      {"watchesOpen", watches_open.load()}, {"resourceVersion", store.CurrentRV()}});
    return;
  }
  if (req.method != "POST" && req.method != "PUT" && req.method != "DELETE") {
    ReplyError(conn, MethodNotAllowed());
    return;
  }
  // Routes that address a pod or a service fall back to the namespace "default".
  std::string ns = req.Query("namespace").empty() ? "default" : req.Query("namespace");
  if (p == "/_fake/churn") {
    int rate = 0;
    std::string text(req.Query("rate"));
    // A missing or non-numeric rate leaves 0, which stops the churn.
    std::from_chars(text.data(), text.data() + text.size(), rate);
    SetChurnRate(rate);
    return ok();
  }
  if (p == "/_fake/compact") {
    store.Compact();
    return ok();
  }
  if (p == "/_fake/watches/expire") {
    ++expire_generation;
    store.WakeAll();
    return ok();
  }
  if (p == "/_fake/list-zero") {
    std::string mode = req.Query("mode");
    if (mode != "ignore-limit" && mode != "honor-limit") {
      return ReplyError(conn, BadRequest("mode must be ignore-limit or honor-limit"));
    }
    store.SetListZeroMode(mode == "honor-limit" ? ListZeroMode::kHonorLimit : ListZeroMode::kIgnoreLimit);
    return ok();
  }
  if (p == "/_fake/remaining-item-count") {
    store.SetOmitRemainingItemCount(truthy(req.Query("omit")));
    return ok();
  }
  if (p == "/_fake/streams/drop") {
    ++drop_generation;
    store.WakeAll();
    std::lock_guard lock(mu);
    log_cv.notify_all();
    return ok();
  }
  if (p == "/_fake/streams/stall") {
    stalled = truthy(req.Query("on"));
    store.WakeAll();
    std::lock_guard lock(mu);
    log_cv.notify_all();
    return ok();
  }
  if (p == "/_fake/logs") {
    std::string key = LogKey(ns, req.Query("pod"), req.Query("container"));
    if (truthy(req.Query("previous"))) {
      std::lock_guard lock(mu);
      logs[key].previous = req.body;
    } else {
      AddLogLines(key, req.body);
    }
    return ok();
  }
  if (p == "/_fake/portforward") {
    std::lock_guard lock(mu);
    portforward_targets[fmt::format("{}/{}/{}", ns, req.Query("pod"), req.Query("port"))] = req.Query("target");
    return ok();
  }
  if (p == "/_fake/proxy") {
    std::lock_guard lock(mu);
    proxy_targets[fmt::format("{}/{}/{}", ns, req.Query("service"), req.Query("port"))] = req.Query("target");
    return ok();
  }
  // Splits at commas and drops empty items, so "sh,,bash," gives sh and bash.
  auto words = [](std::string_view rest) {
    std::vector<std::string> list;
    while (!rest.empty()) {
      auto c = rest.find(',');
      if (!rest.substr(0, c).empty()) list.emplace_back(rest.substr(0, c));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    return list;
  };
  if (p == "/_fake/shells") {
    std::lock_guard lock(mu);
    shells[LogKey(ns, req.Query("pod"), req.Query("container"))] = words(req.Query("shells"));
    return ok();
  }
  if (p == "/_fake/exec/rewrites") {
    std::lock_guard lock(mu);
    // The list is rebuilt from the repeated `prefix` parameters; a request without any clears it.
    command_rewrites.clear();
    for (const auto& prefix : req.QueryAll("prefix")) command_rewrites.push_back(words(prefix));
    return ok();
  }
  if (p == "/_fake/faults") {
    std::lock_guard lock(mu);
    if (req.method == "DELETE") {
      faults.clear();
      return ok();
    }
    json::value v;
    boost::system::error_code ec;
    v = json::parse(req.body, ec);
    if (ec || !v.is_object()) return ReplyError(conn, BadRequest("fault: a JSON object is required"));
    const auto& o = v.as_object();
    // A missing field and one of the wrong type are treated alike: str() gives an empty string and
    // num() the default, so "status": "500" in quotes is ignored.
    auto str = [&](const char* k) { return o.contains(k) && o.at(k).is_string() ? std::string(o.at(k).as_string()) : ""; };
    auto num = [&](const char* k, int def) { return o.contains(k) && o.at(k).is_int64() ? static_cast<int>(o.at(k).as_int64()) : def; };
    Fault f;
    // Without a path the fault covers each request outside /_fake/, since request paths begin with
    // a slash.
    std::string path = str("path").empty() ? "/" : str("path");
    // A preset is laid down first and the explicit fields then override it: errorCode "forbidden"
    // with status 500 keeps the preset's reason and message but answers 500.
    if (!str("errorCode").empty()) {
      auto preset = Fault::ForErrorCode(str("errorCode"), path);
      if (!preset) return ReplyError(conn, BadRequest("fault: unknown errorCode " + str("errorCode")));
      f = *preset;
    }
    f.path_prefix = path;
    f.method = str("method");
    f.latency_ms = num("latencyMs", f.latency_ms);
    f.status = num("status", f.status);
    if (!str("reason").empty()) f.reason = str("reason");
    if (!str("message").empty()) f.message = str("message");
    f.raw_body = str("body");
    f.content_type = str("contentType");
    f.slow_bytes_per_second = num("bytesPerSecond", f.slow_bytes_per_second);
    // Without `times` the fault stays active until it is cleared.
    f.times = num("times", -1);
    // An empty action or "none" leaves the preset's action in place, so errorCode "timeout" still
    // stalls.
    std::string action = str("action");
    if (action == "reset") f.action = Fault::Action::kReset;
    else if (action == "close") f.action = Fault::Action::kClose;
    else if (action == "stall") f.action = Fault::Action::kStall;
    else if (action == "slow") f.action = Fault::Action::kSlowBody;
    else if (action == "stall-stream") f.action = Fault::Action::kStallStream;
    else if (!action.empty() && action != "none") return ReplyError(conn, BadRequest("fault: unknown action " + action));
    faults.push_back(std::move(f));
    return ok();
  }
  if (p == "/_fake/objects") {
    auto docs = YamlToJson(req.body, true);
    if (!docs) return ReplyError(conn, docs.error());
    json::array out;
    // Documents are stored one at a time. If one is refused, those before it stay in the store and
    // the reply carries the error instead of the list.
    for (auto& d : docs->as_array()) {
      if (!d.is_object()) continue;
      auto r = store.Put(d.as_object());
      if (!r) return ReplyError(conn, r.error());
      out.push_back(*r);
    }
    return ReplyJson(conn, 200, out);
  }
  if (p == "/_fake/refuse") {
    int ms = std::atoi(req.Query("ms").c_str());
    if (ms <= 0) return ReplyError(conn, BadRequest("refuse: ms is required"));
    // The reply goes out and the connection closes before the listener does, so the caller has its
    // answer at once while this thread waits out the pause.
    ok();
    conn.Close();
    // The listener goes away for `ms`, then comes back on the same port.
    {
      // The lock covers the closing but not the sleep, so Stop() and other connections are not
      // held up for the length of the pause.
      std::lock_guard lock(conn_mu);
      refusing = true;
      if (frontend) {
        frontend->SetListener(-1);
      } else if (listen_fd >= 0) {
        ::shutdown(listen_fd, SHUT_RDWR);
        ::close(listen_fd);
        listen_fd = -1;
      }
    }
    SleepInterruptibly(stopping, ms);
    std::lock_guard lock(conn_mu);
    // Stop() closes the listener under this same lock, so one opened after that would be left
    // behind. Hence the second look at `stopping` before reopening.
    if (stopping) return;
    int fd = OpenListener(port);
    if (fd >= 0) {
      if (frontend) frontend->SetListener(fd);
      else listen_fd = fd;
    }
    refusing = false;
    return;
  }
  conn.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
}

}  // namespace halcyra::fake
