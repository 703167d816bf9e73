/*
 * Turns failed API server answers into Error values and later answers questions about them.
 * ErrorFromResponse first tries the body as a Status through ErrorFromStatus and falls back to
 * GenericServerResponse, which derives a reason and a text from the HTTP code. Both paths pick the
 * kind with KindForStatus and attach a StatusDetails. The Is* predicates go through ReasonOrCode,
 * which finds that Status again in the cause chain. On both sides a reason listed in KnownReason
 * outranks the numeric code.
 */
#include "kube/apimachinery/errors.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/strings.h"

namespace halcyra::kube {
namespace {

namespace json = boost::json;

// The reasons apimachinery knows; an unknown (or empty) reason lets the code
// decide.
bool KnownReason(std::string_view reason) {
  // The set holds views of string literals, so nothing dangles. Adding a reason here turns off the
  // code fallback for it in both KindForStatus and ReasonOrCode.
  static const std::set<std::string_view> known = {
      "Unauthorized", "Forbidden",       "NotFound",          "AlreadyExists",
      "Conflict",     "Gone",            "Invalid",           "ServerTimeout",
      "StoreReadError", "Timeout",       "TooManyRequests",   "BadRequest",
      "MethodNotAllowed", "NotAcceptable", "RequestEntityTooLarge",
      "UnsupportedMediaType", "InternalError", "Expired", "ServiceUnavailable"};
  return known.contains(reason);
}

// A missing key and a value of another type both read as empty. The view points into `o`, so
// callers copy it before the object goes away.
std::string_view StringField(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return v->get_string();
  return {};
}

struct Classified {
  std::string reason;
  int code = 0;
  bool has_status = false;
};

// Walks from the outermost error inwards and stops at the first Status, so a wrapper's own Status
// hides any deeper one. `has_status` tells a Status with an empty reason apart from no Status at
// all.
Classified ClassifyOf(const Error& e) {
  Classified c;
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    if (cur->status()) {
      c.reason = cur->status()->reason;
      c.code = cur->status()->code;
      c.has_status = true;
      return c;
    }
  }
  return c;
}

bool ReasonOrCode(const Error& e, std::string_view reason, int code, ErrorKind kind,
                  std::string_view other_reason = {}) {
  auto c = ClassifyOf(e);
  if (!c.has_status) return e.Is(kind);
  if (c.reason == reason || (!other_reason.empty() && c.reason == other_reason)) return true;
  // The code counts only when the reason says nothing: an empty reason with 409 is a conflict, but
  // "AlreadyExists" with 409 is not. Passing 0 as `code` switches this fallback off.
  return code != 0 && !KnownReason(c.reason) && c.code == code;
}

}  // namespace

ErrorKind KindForStatus(std::string_view reason, int code) {
  if (reason == "NotFound") return ErrorKind::kNotFound;
  if (reason == "AlreadyExists") return ErrorKind::kAlreadyExists;
  if (reason == "Conflict") return ErrorKind::kConflict;
  if (reason == "Gone" || reason == "Expired") return ErrorKind::kGone;
  if (reason == "Forbidden") return ErrorKind::kForbidden;
  if (reason == "Unauthorized") return ErrorKind::kUnauthorized;
  if (reason == "Timeout" || reason == "ServerTimeout") return ErrorKind::kTimeout;
  if (reason == "Invalid" || reason == "BadRequest") return ErrorKind::kInvalid;
  // A known reason without a kind of its own ends here, so the code cannot contradict it:
  // "MethodNotAllowed" with 404 gives kUnknown, not kNotFound.
  if (KnownReason(reason)) return ErrorKind::kUnknown;
  switch (code) {
    case 404: return ErrorKind::kNotFound;
    case 409: return ErrorKind::kConflict;
    case 410: return ErrorKind::kGone;
    case 403: return ErrorKind::kForbidden;
    case 401: return ErrorKind::kUnauthorized;
    case 504: return ErrorKind::kTimeout;
    default: return ErrorKind::kUnknown;
  }
}

Error GenericServerResponse(int code, const RequestTarget& target, std::string_view server_message) {
  std::string reason;
  std::string message =
      fmt::format("the server responded with the status code {} but did not return more information", code);
  switch (code) {
    case 409:
      // The code alone cannot tell these two apart, so the verb decides. The comparison is
      // case-sensitive and expects the upper-case HTTP method.
      reason = target.verb == "POST" ? "AlreadyExists" : "Conflict";
      message = "the server reported a conflict";
      break;
    case 404:
      reason = "NotFound";
      message = "the server could not find the requested resource";
      break;
    case 400:
      reason = "BadRequest";
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      reason = "Unauthorized";
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      reason = "Forbidden";
      message = std::string(server_message);
      break;
    case 406:
      reason = "NotAcceptable";
      message = server_message.empty() || server_message == "unknown"
                    ? "the server was unable to respond with a content type that the client supports"
                    : std::string(server_message);
      break;
    case 415:
      reason = "UnsupportedMediaType";
      message = std::string(server_message);
      break;
    case 405:
      reason = "MethodNotAllowed";
      message = "the server does not allow this method on the requested resource";
      break;
    case 422:
      reason = "Invalid";
      message = "the server rejected our request due to an error in our request";
      break;
    case 503:
      reason = "ServiceUnavailable";
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      reason = "Timeout";
      message = "the server was unable to return a response in the time allotted, but may still be processing the request";
      break;
    case 429:
      reason = "TooManyRequests";
      message = "the server has received too many requests and has asked us to try again later";
      break;
    default:
      // Covers the 5xx codes without a case above, such as 500 and 502. Other codes, such as 418,
      // keep the empty reason and the default text.
      if (code >= 500) {
        reason = "InternalError";
        // Go's %q: a double-quoted string with escapes.
        message = fmt::format("an error on the server ({}) has prevented the request from succeeding",
                              json::serialize(json::string(server_message)));
      }
  }
  if (!target.resource.empty()) {
    // A 404 for GET on "deployments" in group "apps", named "web", ends in "(get deployments.apps
    // web)"; for the core group the resource stands alone.
    std::string gr = target.group.empty() ? target.resource : target.resource + "." + target.group;
    if (!target.name.empty()) {
      message = fmt::format("{} ({} {} {})", message, ToLower(target.verb), gr, target.name);
    } else {
      message = fmt::format("{} ({} {})", message, ToLower(target.verb), gr);
    }
  }
  Error e(message, KindForStatus(reason, code));
  // The stored message is the qualified one, so the Status and the Error read the same.
  e.set_status(StatusDetails{code, reason, message});
  return e;
}

std::optional<Error> ErrorFromStatus(const json::value& status) {
  const auto* o = status.if_object();
  if (!o || StringField(*o, "kind") != "Status") return std::nullopt;
  if (StringField(*o, "status") == "Success") return std::nullopt;
  StatusDetails d;
  d.reason = std::string(StringField(*o, "reason"));
  d.message = std::string(StringField(*o, "message"));
  // Reading the number as a double accepts 404 and 404.0 alike; a code given as a string is
  // ignored.
  if (auto* c = o->if_contains("code"); c && c->is_number()) {
    d.code = static_cast<int>(c->to_number<double>());
  }
  Error e(d.message, KindForStatus(d.reason, d.code));
  // `d` may be moved only now, after its message, reason and code have served to build the Error.
  e.set_status(std::move(d));
  return e;
}

Error ErrorFromResponse(int code, std::string_view content_type, std::string_view body,
                        const RequestTarget& target) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  media = TrimSpace(media);
  // A missing content type is treated as JSON, and a substring test also lets types such as
  // "application/problem+json" through.
  bool json_body = media.empty() || media.find("json") != std::string_view::npos;
  if (json_body && !body.empty()) {
    boost::system::error_code ec;
    json::parse_options opts;
    opts.max_depth = 10000;
    // Malformed JSON is reported in `ec` instead of thrown, and the answer then gets the generic
    // text. The raised depth limit keeps deeply nested bodies from ending up there too.
    json::value v = json::parse(body, ec, {}, opts);
    if (!ec) {
      // Stricter than ErrorFromStatus, which accepts any status but "Success". Once it passes, the
      // code comes from the body and the HTTP code is not used.
      if (auto* o = v.if_object(); o && StringField(*o, "status") == "Failure" &&
                                   StringField(*o, "kind") == "Status") {
        if (auto e = ErrorFromStatus(v)) return *e;
      }
    }
  }
  std::string server_message = "unknown";
  if (media.starts_with("text/")) {
    // The cut comes before the trim, so leading blanks count towards the 2048 bytes.
    std::string_view text = body.substr(0, 2048);
    server_message = std::string(TrimSpace(text));
  }
  return GenericServerResponse(code, target, server_message);
}

json::value ClientDecodingErrorStatus(std::string_view message) {
  // The message is quoted and escaped as a JSON string in this text, while the causes below carry
  // it unchanged.
  std::string text = fmt::format("an error on the server ({}) has prevented the request from succeeding",
                                 json::serialize(json::string(message)));
  json::object details;
  details["causes"] = json::array{
      json::object{{"reason", "UnexpectedServerResponse"}, {"message", message}},
      json::object{{"reason", "ClientWatchDecoding"}, {"message", message}},
  };
  return json::object{
      {"kind", "Status"},
      {"apiVersion", "v1"},
      {"metadata", json::object{}},
      {"status", "Failure"},
      {"message", text},
      {"reason", "InternalError"},
      {"details", std::move(details)},
      {"code", 500},
  };
}

bool IsNotFound(const Error& e) { return ReasonOrCode(e, "NotFound", 404, ErrorKind::kNotFound); }
bool IsConflict(const Error& e) { return ReasonOrCode(e, "Conflict", 409, ErrorKind::kConflict); }
bool IsAlreadyExists(const Error& e) {
  // No code fallback: a bare 409 counts as a conflict, so only the reason can say "AlreadyExists".
  return ReasonOrCode(e, "AlreadyExists", 0, ErrorKind::kAlreadyExists);
}
bool IsGone(const Error& e) { return ReasonOrCode(e, "Gone", 410, ErrorKind::kGone, "Expired"); }
bool IsForbidden(const Error& e) { return ReasonOrCode(e, "Forbidden", 403, ErrorKind::kForbidden); }
bool IsUnauthorized(const Error& e) {
  return ReasonOrCode(e, "Unauthorized", 401, ErrorKind::kUnauthorized);
}
bool IsTimeout(const Error& e) {
  return ReasonOrCode(e, "Timeout", 504, ErrorKind::kTimeout, "ServerTimeout");
}

}  // namespace halcyra::kube
