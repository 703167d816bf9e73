/*
 * Sends Azure Resource Manager requests and turns the answers into JSON objects or errors. Call
 * and ForEachPage both go through CallUrl, which gets a token from the credential, passes it to
 * Send as a header, and then judges status and body. Send itself accepts any status, so the rules
 * about success live in CallUrl alone. The client's members are not changed by a request. The free
 * functions prepare path segments and pick names and strings out of answers.
 */
#include "cloud/azure_arm.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/aws/client.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "kube/apimachinery/paths.h"
#include "kube/transport/service_fetch.h"
#include "kube/transport/transport.h"
#include "kube/transport/url_parts.h"

namespace halcyra::cloud::azure {
namespace {

// 16 MiB, that is 16 * 1,048,576 = 16,777,216 bytes.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// scheme, host and port of a URL (the port made explicit), or nullopt.
std::optional<std::string> Origin(std::string_view url) {
  auto parts = kube::SplitUrl(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  std::string port = parts->port;
  if (port.empty()) port = parts->scheme == "https" ? "443" : parts->scheme == "http" ? "80" : "";
  return parts->scheme + "://" + ToLower(parts->host) + ":" + port;
}

std::string Shortened(std::string_view body) {
  // Trimmed before measuring, so surrounding blanks do not use up the 200 bytes.
  body = TrimSpace(body);
  if (body.size() > 200) return std::string(body.substr(0, 200)) + "...";
  return std::string(body);
}

}  // namespace

std::string Text(const boost::json::object& o, std::string_view key) {
  // Treating a wrong type like an absent key lets ForEachPage end on a null "nextLink" as it does
  // on a missing one.
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

Result<HttpAnswer> Send(const Context& ctx, const HttpSettings& http, std::string_view method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  kube::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.body = body;
  req.max_body = kMaxAnswerBytes;
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  req.headers.Add("User-Agent", "halcyra azure-client");
  kube::ConnectionSettings conn = kube::ServiceConnection("azure", url);
  conn.ca_pem = http.ca_pem;
  kube::CurlEngine& engine = http.engine ? *http.engine : kube::CurlEngine::Shared();
  auto fetched = kube::FetchWhole(ctx, engine, conn, std::move(req), kMaxAnswerBytes);
  if (!fetched) return Fail(Error::Wrapf(fetched.error(), "{} {}", method, url));
  HttpAnswer answer;
  answer.status = fetched->status;
  answer.body = std::move(fetched->body);
  return answer;
}

Result<std::string> PathSegment(std::string_view what, std::string_view value) {
  if (value.empty()) return Fail(Error(fmt::format("parameter {} cannot be empty", what), ErrorKind::kInvalid));
  // Escaping cannot help here, because a dot is an unreserved character and stays as it is.
  if (value == "." || value == "..") {
    return Fail(Error(fmt::format("invalid {} {}", what, aws::GoQuote(value)), ErrorKind::kInvalid));
  }
  return kube::PathEscape(value);
}

std::string ResourceGroupFromID(std::string_view id) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  // For "/subscriptions/s1/resourceGroups/rg1" the pieces are "subscriptions", "s1",
  // "resourceGroups" and "rg1", and the result is "rg1". The last piece ends at id.size(), which
  // then moves `at` past the end and stops the loop.
  while (at <= id.size()) {
    size_t slash = id.find('/', at);
    if (slash == std::string_view::npos) slash = id.size();
    if (slash > at) pieces.push_back(id.substr(at, slash - at));
    at = slash + 1;
  }
  // Written as i + 1 < size so that an empty list does not underflow and a trailing
  // "resourceGroups" has no successor to read.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == "resourceGroups") return std::string(pieces[i + 1]);
  }
  return "";
}

Result<boost::json::object> ArmClient::Call(const Context& ctx, std::string_view method,
                                            const std::string& path_and_query) {
  return CallUrl(ctx, method, endpoint_ + path_and_query);
}

Result<boost::json::object> ArmClient::CallUrl(const Context& ctx, std::string_view method, const std::string& url) {
  // Asked for on each request, pages included, so a long list does not hang on the lifetime of one
  // token.
  auto token = cred_->GetToken(ctx, std::string(kAzureManagementScope));
  if (!token) return Fail(token.error());
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token->token},
                                                               {"Accept", "application/json"}};
  std::string body;
  if (method == "POST") headers.emplace_back("Content-Type", "application/json");
  auto answer = Send(ctx, http_, method, url, headers, body);
  if (!answer) return Fail(answer.error());
  boost::json::value doc;
  std::string parse_error;
  // Parsed before the status is looked at, since error answers carry JSON too. A blank body skips
  // the parser and leaves parse_error empty, which is how "empty body" is told apart further down.
  bool parsed = !TrimSpace(answer->body).empty() && ParseJson(answer->body, doc, &parse_error);
  if (answer->status < 200 || answer->status > 299) {
    std::string code, message;
    if (parsed && doc.is_object()) {
      // Accepts both {"error": {"code": ..., "message": ...}} and the same two members at the top
      // level.
      const boost::json::object* err = &doc.get_object();
      if (auto it = err->find("error"); it != err->end() && it->value().is_object()) err = &it->value().get_object();
      code = Text(*err, "code");
      message = Text(*err, "message");
    }
    // The raw body stands in only when both are missing. This must run before code becomes
    // "Unknown", or the test would never hold.
    if (code.empty() && message.empty()) message = Shortened(answer->body);
    if (code.empty()) code = "Unknown";
    ErrorKind kind = answer->status == 401   ? ErrorKind::kUnauthorized
                     : answer->status == 403 ? ErrorKind::kForbidden
                     : answer->status == 404 ? ErrorKind::kNotFound
                                             : ErrorKind::kUnknown;
    return Fail(Error(fmt::format("{} {}: RESPONSE {}: {}: {}", method, url, answer->status, code, message), kind));
  }
  if (!parsed || !doc.is_object()) {
    std::string why = parsed ? "not an object" : parse_error.empty() ? "empty body" : parse_error;
    return Failf("{} {}: invalid JSON answer: {}", method, url, why);
  }
  return std::move(doc.get_object());
}

// Entries reach `each` as soon as their page is read, so when a later page fails the caller has
// already been given the earlier ones. Entries that are not objects are skipped.
Status ArmClient::ForEachPage(const Context& ctx, const std::string& first_path_and_query,
                              const std::function<void(const boost::json::object& entry)>& each, int max_pages) {
  auto own = Origin(endpoint_);
  std::string url = endpoint_ + first_path_and_query;
  for (int page = 0; max_pages <= 0 || page < max_pages; ++page) {
    auto doc = CallUrl(ctx, "GET", url);
    if (!doc) return Fail(doc.error());
    if (auto it = doc->find("value"); it != doc->end() && it->value().is_array()) {
      for (const auto& entry : it->value().get_array()) {
        if (entry.is_object()) each(entry.get_object());
      }
    }
    std::string next = Text(*doc, "nextLink");
    if (next.empty()) return {};
    auto origin = Origin(next);
    // Every request carries the bearer token, so a link to another host would hand the token to
    // that host. An endpoint or link that cannot be parsed is refused as well.
    if (!own || !origin || *origin != *own) {
      return Failf("refusing to follow nextLink {}: not on the ARM address {}", aws::GoQuote(next), endpoint_);
    }
    url = std::move(next);
  }
  // Reached only when max_pages is used up. That is a success, even though further pages may
  // exist.
  return {};
}

}  // namespace halcyra::cloud::azure
