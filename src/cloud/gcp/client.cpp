/*
 * Sends a request to a Google service and turns failures into errors with a kind. GetJson checks
 * the address, asks the TokenSource for a token, adds it as a bearer header and calls Send. Send
 * reports transport failures alone, so GetJson tests the status itself and lets ApiError word the
 * rest. PathSegment is for callers that build URLs from outside values.
 */
#include "cloud/gcp/client.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_writer.h"
#include "kube/transport/service_fetch.h"

namespace halcyra::cloud::gcp {
namespace {

namespace json = boost::json;

// 16 * 1,048,576 = 16,777,216 bytes; Send passes it both in the request and to FetchWhole.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// The ranges are spelled out, so the result does not depend on the locale and bytes outside ASCII
// are always escaped.
bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Google's JSON error body {"error": {"code", "message", "status", "errors":
// [{"reason"}]}} as googleapi.Error prints it.
Error ApiError(const kube::HttpResponse& resp) {
  // The kind comes from the status alone, so it holds even when the body is not JSON.
  ErrorKind kind = resp.status == 401   ? ErrorKind::kUnauthorized
                   : resp.status == 403 ? ErrorKind::kForbidden
                   : resp.status == 404 ? ErrorKind::kNotFound
                                        : ErrorKind::kUnknown;
  json::value v;
  if (ParseJson(resp.body, v) && v.is_object()) {
    if (const json::value* e = v.get_object().if_contains("error"); e && e->is_object()) {
      const json::object& o = e->get_object();
      std::string message;
      if (const json::value* m = o.if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
      std::string reasons;
      if (const json::value* list = o.if_contains("errors"); list && list->is_array()) {
        for (const auto& item : list->get_array()) {
          const json::value* r = item.is_object() ? item.get_object().if_contains("reason") : nullptr;
          // Each reason brings its own leading comma: message "Denied" with reasons "a" and "b"
          // ends in "Denied, a, b". Items without a string reason are skipped.
          if (r && r->is_string()) reasons += ", " + std::string(r->get_string());
        }
      }
      return Error(fmt::format("googleapi: Error {}: {}{}", resp.status, message, reasons), kind);
    }
  }
  return Error(fmt::format("googleapi: got HTTP response code {} with body: {}", resp.status, resp.body), kind);
}

}  // namespace

std::string PathSegment(std::string_view segment) {
  // Dots are escaped only when they are the whole segment: ".." becomes "%2E%2E", while "v1.2"
  // stays as it is.
  bool dots = segment == "." || segment == "..";
  std::string out;
  for (char c : segment) {
    if (Unreserved(c) && !(dots && c == '.')) {
      out += c;
    } else {
      // Works byte by byte: "a/b" becomes "a%2Fb", and a two-byte UTF-8 letter becomes two
      // escapes. The cast keeps bytes above 7F from being negative.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

Result<kube::HttpResponse> Send(const Context& ctx, kube::CurlEngine* engine, kube::HttpRequest request) {
  kube::CurlEngine& curl = engine ? *engine : kube::CurlEngine::Shared();
  kube::ConnectionSettings conn = kube::ServiceConnection("gcp", request.url);
  request.max_body = kMaxAnswerBytes;
  request.headers.Add("User-Agent", "halcyra gcp-client");
  // Copied now because `request` is moved into FetchWhole before the error text needs them.
  std::string url = request.url;
  std::string method = kube::GoMethodName(request.method);
  auto resp = kube::FetchWhole(ctx, curl, conn, std::move(request), kMaxAnswerBytes);
  if (!resp) {
    return Fail(Error(fmt::format("{} \"{}\": {}", method, url, resp.error().message()), resp.error().kind()));
  }
  return resp;
}

Result<std::string> GetJson(const Context& ctx, kube::CurlEngine* engine, TokenSource& tokens,
                            const std::string& url) {
  if (auto ok = CheckCredentialAddress(url); !ok) return Fail(ok.error());
  auto token = tokens.Token(ctx);
  if (!token) return Fail(token.error());
  kube::HttpRequest req;
  req.url = url;
  req.headers.Add("Authorization", "Bearer " + *token);
  req.headers.Add("Accept", "application/json");
  auto resp = Send(ctx, engine, std::move(req));
  if (!resp) return Fail(resp.error());
  // A 3xx status that gets this far is an error too.
  if (resp->status < 200 || resp->status > 299) return Fail(ApiError(*resp));
  return std::move(resp->body);
}

}  // namespace halcyra::cloud::gcp
