/*
 * Runs Argo CD operations by sending HTTP requests through the cluster's service proxy. Each
 * public operation calls ensureToken first, then builds its request with newProxyRequest, which
 * reads the stored token, so that order matters. Sync, Refresh and Rollback go out once through
 * do_, while ManagedResources uses the retrying doIdempotent. Answers then pass through readError,
 * which turns HTTP failures into error texts. The transport and the token are created on first
 * need and shared by later calls on the same client.
 */
#include "argo/client.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "kube/apimachinery/paths.h"

namespace halcyra::argo {

namespace json = boost::json;

namespace {

// Limits a single try, not the whole operation; the caller's context still bounds everything.
constexpr std::chrono::seconds kTryTimeout{30};
constexpr int kLoginTries = 4;
// Multiplied by the try number, so the login waits 400 ms after the first failed try, 800 ms after
// the second and 1200 ms after the third.
constexpr std::chrono::milliseconds kLoginStep{400};
constexpr int kReadTries = 3;
constexpr std::chrono::milliseconds kReadStep{500};
constexpr std::string_view kAdminSecret = "argocd-initial-admin-secret";

// Statuses taken as a passing outage. Both retry loops and readError share this test, so adding a
// code here also changes what is retried and how it is reported.
bool IsGatewayStatus(int status) { return status == 502 || status == 503 || status == 504; }

// Proxy paths begin with a slash, so a host ending in one would otherwise give a double slash in
// the URL.
std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A missing key and a value that is not a string both read as empty, so callers need one check for
// either case.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// A code outside the table gives the bare number: 418 becomes "418", while 404 becomes "404 Not
// Found".
std::string StatusLine(int status) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 204: reason = "No Content"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 409: reason = "Conflict"; break;
    case 412: reason = "Precondition Failed"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Status readError(const kube::HttpResponse& resp, std::string_view word) {
  if (resp.status < 400) return {};
  // Must come before the general message, since these codes are also above 400. A sync answered
  // with 403 and the body "denied" falls through to "argo sync failed: 403 Forbidden: denied".
  if (IsGatewayStatus(resp.status)) {
    return Failf("Argo API temporarily unavailable (status {}). Try again in a moment.", resp.status);
  }
  return Failf("argo {} failed: {}: {}", word, StatusLine(resp.status), resp.body);
}

// Empty states are still written as empty strings; diff is the one field left out when empty.
void ManagedResource::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("group", group);
  w.Field("version", version);
  w.Field("kind", kind);
  w.Field("namespace", namespace_);
  w.Field("name", name);
  w.Field("targetState", target_state);
  w.Field("liveState", live_state);
  w.Field("normalizedLiveState", normalized_live_state);
  w.Field("predictedLiveState", predicted_live_state);
  if (!diff.empty()) w.Field("diff", diff);
  w.EndObject();
}

// Opens no connection and does not log in. The clock is held by reference and must outlive the
// client.
Client::Client(kube::TypedClient kube, std::shared_ptr<const kube::RestConfig> config, std::string ns,
               std::string service, Clock& clock)
    : kube_(std::move(kube)),
      config_(std::move(config)),
      namespace__(std::move(ns)),
      service_(std::move(service)),
      clock_(clock) {}

Client NewClient(kube::TypedClient kube, std::shared_ptr<const kube::RestConfig> config, std::string ns,
                 std::string service, Clock& clock) {
  return Client(std::move(kube), std::move(config), std::move(ns), std::move(service), clock);
}

// With Argo CD in "argocd", an application in "team-a" gives true, and one in "argocd" or with an
// empty namespace gives false.
bool Client::SendsAppNamespace(const std::string& app_namespace) const {
  return !app_namespace.empty() && app_namespace != namespace__;
}

kube::HttpRequest Client::newProxyRequest(std::string method, const std::string& path, std::string body) const {
  kube::HttpRequest req;
  req.method = std::move(method);
  // The service segment is scheme, Service name and port name, so the Service needs a port named
  // "https". For "argocd-server" it reads "https:argocd-server:https", and `path` must start with
  // a slash because it follows "proxy" directly.
  req.url = fmt::format("{}/api/v1/namespaces/{}/services/https:{}:https/proxy{}", TrimTrailingSlashes(config_->host),
                        namespace__, service_, path);
  req.headers.Add("Accept", "application/json");
  // The token is empty while logging in, so the session request carries no cookie. A request built
  // before ensureToken would go out without one as well.
  if (!token_.empty()) req.headers.Add("Cookie", "argocd.token=" + token_);
  if (!body.empty()) {
    req.headers.Add("Content-Type", "application/json");
    req.body = std::move(body);
  }
  req.max_body = kube::kMaxListBodyBytes;
  return req;
}

// Builds the transport once and keeps it. A failure is not stored, so the next call tries to build
// it again.
Result<std::shared_ptr<kube::ClusterTransport>> Client::transport() {
  if (transport_) return transport_;
  auto t = kube::ClusterTransport::New(*config_);
  if (!t) return Fail(t.error());
  transport_ = *t;
  return transport_;
}

// Sends once, with no retry: a sync or rollback whose answer was lost may already have started,
// and sending it again could start it twice.
Result<kube::HttpResponse> Client::do_(const Context& ctx, const kube::HttpRequest& req) {
  auto t = transport();
  if (!t) return Fail(t.error());
  return (*t)->Do(Context::WithTimeout(ctx, kTryTimeout), req);
}

// For requests that can be repeated without changing anything. A returned response may still hold
// an error status such as 404, so the caller must run readError on it.
Result<kube::HttpResponse> Client::doIdempotent(const Context& ctx, const kube::HttpRequest& req) {
  auto t = transport();
  if (!t) return Fail(t.error());
  Error last;
  for (int attempt = 1; attempt <= kReadTries; ++attempt) {
    auto resp = (*t)->Do(Context::WithTimeout(ctx, kTryTimeout), req);
    if (resp && !IsGatewayStatus(resp->status)) return resp;
    // A gateway answer becomes an error here, so when every try ends in 503 the caller gets "argo
    // upstream 503" and not a response.
    last = resp ? Error(fmt::format("argo upstream {}", resp->status)) : resp.error();
    (void)clock_.SleepFor(ctx, kReadStep * attempt);
  }
  return Fail(last);
}

Result<std::string> Client::adminPassword(const Context& ctx) {
  auto secret = kube_.Secrets(namespace__).Get(ctx, std::string(kAdminSecret));
  if (!secret) return Fail(Error::Wrapf(secret.error(), "read {}/{}", namespace__, kAdminSecret));
  std::string password;
  // Missing data, text that does not decode and an empty value all leave the password empty and
  // end in the same error below.
  if (const auto* data = secret->as_object().if_contains("data"); data && data->is_object()) {
    std::string encoded = Text(data->get_object(), "password");
    if (auto decoded = DecodeBase64(encoded)) password = std::move(*decoded);
  }
  if (password.empty()) return Failf("secret {} missing password", kAdminSecret);
  return password;
}

// Reads the password once, then tries the login up to four times. Transport failures and gateway
// statuses are retried; any other answer, good or bad, ends the loop at once.
Result<std::string> Client::fetchAdminTokenFromAPI(const Context& ctx) {
  auto password = adminPassword(ctx);
  if (!password) return Fail(password.error());
  std::string body = json::serialize(json::object{{"username", "admin"}, {"password", *password}});
  auto t = transport();
  if (!t) return Fail(t.error());
  Error last;
  for (int attempt = 1; attempt <= kLoginTries; ++attempt) {
    // Built anew for each try because Do is given the request by move.
    kube::HttpRequest req = newProxyRequest("POST", "/api/v1/session", body);
    auto resp = (*t)->Do(Context::WithTimeout(ctx, kTryTimeout), std::move(req));
    if (!resp) {
      last = resp.error();
    } else if (IsGatewayStatus(resp->status)) {
      last = Error(fmt::format("Argo API temporarily unavailable (status {})", resp->status));
    } else if (resp->status < 400) {
      json::value answer;
      std::string err;
      if (!ParseJson(resp->body, answer, &err)) return Fail(err);
      std::string token = answer.is_object() ? Text(answer.get_object(), "token") : std::string();
      if (token.empty()) return Fail("argo session returned empty token");
      return token;
    } else {
      // A refusal such as 401 would be the same on the next try, so it is returned with Argo CD's
      // own body.
      return Failf("argo session failed: {}: {}", StatusLine(resp->status), resp->body);
    }
    (void)clock_.SleepFor(ctx, kLoginStep * attempt);
  }
  return Fail(last);
}

// A held token is reused without another login. After a failed login token_ stays empty, so the
// next operation logs in again.
Status Client::ensureToken(const Context& ctx) {
  if (!token_.empty()) return {};
  auto token = fetchAdminTokenFromAPI(ctx);
  if (!token) return Fail(token.error());
  token_ = std::move(*token);
  return {};
}

Status Client::Sync(const Context& ctx, const std::string& name, const std::string& app_namespace,
                    const SyncOptions& opts) {
  if (auto st = ensureToken(ctx); !st) return st;
  json::object body{{"name", name}, {"prune", opts.prune}, {"dryRun", opts.dry_run}};
  if (!opts.revision.empty()) body["revision"] = opts.revision;
  // Left out when empty, which Argo CD takes as a sync of the whole application; a list limits the
  // sync to those resources.
  if (!opts.resources.empty()) {
    json::array refs;
    for (const auto& r : opts.resources) {
      json::object ref{{"group", r.group}, {"kind", r.kind}};
      if (!r.namespace_.empty()) ref["namespace"] = r.namespace_;
      ref["name"] = r.name;
      refs.push_back(std::move(ref));
    }
    body["resources"] = std::move(refs);
  }
  // The strategy's name becomes the JSON key: "Hook" with force set gives {"hook":{"force":true}},
  // and an empty strategy gives {"apply":{"force":false}} by default.
  std::string strategy = opts.strategy.empty() ? "apply" : ToLower(opts.strategy);
  body["strategy"] = json::object{{strategy, json::object{{"force", opts.force}}}};
  if (opts.replace) body["syncOptions"] = json::object{{"items", json::array{"Replace=true"}}};
  if (SendsAppNamespace(app_namespace)) body["appNamespace"] = app_namespace;
  auto resp = do_(ctx, newProxyRequest("POST", "/api/v1/applications/" + kube::PathEscape(name) + "/sync",
                                       json::serialize(body)));
  if (!resp) return Fail(resp.error());
  return readError(*resp, "sync");
}

Status Client::Refresh(const Context& ctx, const std::string& name, const std::string& app_namespace, bool hard) {
  if (auto st = ensureToken(ctx); !st) return st;
  std::string path = fmt::format("/api/v1/applications/{}?refresh={}", kube::PathEscape(name), hard ? "hard" : "normal");
  // Joined with "&" because the refresh parameter has already opened the query; ManagedResources
  // has no earlier parameter and uses "?".
  if (SendsAppNamespace(app_namespace)) path += "&appNamespace=" + kube::QueryEscape(app_namespace);
  auto resp = do_(ctx, newProxyRequest("GET", path));
  if (!resp) return Fail(resp.error());
  return readError(*resp, "refresh");
}

Status Client::Rollback(const Context& ctx, const std::string& name, const std::string& app_namespace, int64_t id,
                        bool prune) {
  if (auto st = ensureToken(ctx); !st) return st;
  // Both fields are sent even when zero or false.
  json::object body{{"id", id}, {"prune", prune}};
  if (SendsAppNamespace(app_namespace)) body["appNamespace"] = app_namespace;
  auto resp = do_(ctx, newProxyRequest("POST", "/api/v1/applications/" + kube::PathEscape(name) + "/rollback",
                                       json::serialize(body)));
  if (!resp) return Fail(resp.error());
  return readError(*resp, "rollback");
}

Result<std::optional<std::vector<ManagedResource>>> Client::ManagedResources(const Context& ctx,
                                                                             const std::string& name,
                                                                             const std::string& app_namespace) {
  if (auto st = ensureToken(ctx); !st) return Fail(st.error());
  std::string path = "/api/v1/applications/" + kube::PathEscape(name) + "/managed-resources";
  if (SendsAppNamespace(app_namespace)) path += "?appNamespace=" + kube::QueryEscape(app_namespace);
  auto resp = doIdempotent(ctx, newProxyRequest("GET", path));
  // Covers a failure to build the transport and tries that ran out. Statuses such as 403 or 500
  // arrive as responses and are handled by readError on the next line.
  if (!resp) return Fail(Error::Wrap("argo API temporarily unavailable", resp.error()));
  if (auto st = readError(*resp, "managed-resources"); !st) return Fail(st.error());
  json::value answer;
  std::string err;
  if (!ParseJson(resp->body, answer, &err)) return Fail(err);
  const json::value* items = answer.is_object() ? answer.get_object().if_contains("items") : nullptr;
  // Null or absent items give an empty optional, which callers can tell from the empty vector that
  // "items": [] gives.
  if (!items || items->is_null()) return std::optional<std::vector<ManagedResource>>{};
  if (!items->is_array()) return Fail("json: cannot unmarshal items into []ManagedResource");
  std::vector<ManagedResource> out;
  for (const auto& v : items->get_array()) {
    if (!v.is_object()) continue;
    const auto& o = v.get_object();
    // Filled by position: the order must follow the fields of ManagedResource, and since all are
    // strings a swapped pair would still compile.
    out.push_back(ManagedResource{Text(o, "group"), Text(o, "version"), Text(o, "kind"), Text(o, "namespace"),
                                  Text(o, "name"), Text(o, "targetState"), Text(o, "liveState"),
                                  Text(o, "normalizedLiveState"), Text(o, "predictedLiveState"), Text(o, "diff")});
  }
  return std::optional<std::vector<ManagedResource>>(std::move(out));
}

}  // namespace halcyra::argo
