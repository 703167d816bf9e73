// Status decoding and client-go's generic texts for failed answers.
#include "kube/apimachinery/errors.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace halcyra::kube {
namespace {

// Builds the JSON a Kubernetes API server sends for a failure. Going through the serializer
// matters because the messages hold quotes, as in pods "web-0" not found, which have to be escaped
// in the body and come back unescaped in the decoded error.
std::string StatusBody(int code, const std::string& reason, const std::string& message) {
  return boost::json::serialize(boost::json::object{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", boost::json::object{}},
                                                    {"status", "Failure"}, {"message", message}, {"reason", reason}, {"code", code}});
}

// One row of the table below. Rows are filled by position, so the field order is part of the
// table: a label, four inputs, then the expected message, reason and kind. The code serves twice,
// as the input and as the value expected in the decoded Status.
struct Case {
  std::string name;
  int code;
  std::string content_type;
  std::string body;
  RequestTarget target;
  std::string message;
  std::string reason;
  ErrorKind kind;
};

TEST(ErrorFromResponseTest, StatusBodiesAndGenericTexts) {
  // The two targets show when the request is named in a generic text. With get_pod the text ends
  // in "(get pods web-0)", the verb in lower case; with raw, whose resource is empty, that suffix
  // is absent.
  const RequestTarget get_pod{"GET", "", "pods", "web-0"};
  const RequestTarget raw{"GET", "", "", ""};
  // The first six rows carry a failed Status, whose own message and reason win. The others fall
  // back on texts chosen by the HTTP code, even when the body is JSON but no Status, or a Status
  // that says Success. A plain body survives in two of those rows: the 403 text is taken as it is,
  // and the 500 text is trimmed and quoted, so "  boom "x"\n" turns into "boom \"x\"" inside the
  // sentence.
  std::vector<Case> cases = {
      {"status not found", 404, "application/json", StatusBody(404, "NotFound", "pods \"web-0\" not found"), get_pod,
       "pods \"web-0\" not found", "NotFound", ErrorKind::kNotFound},
      {"status conflict", 409, "application/json",
       StatusBody(409, "Conflict", "Operation cannot be fulfilled on pods \"web-0\": the object has been modified"), get_pod,
       "Operation cannot be fulfilled on pods \"web-0\": the object has been modified", "Conflict", ErrorKind::kConflict},
      {"status already exists", 409, "application/json", StatusBody(409, "AlreadyExists", "pods \"web-0\" already exists"),
       get_pod, "pods \"web-0\" already exists", "AlreadyExists", ErrorKind::kAlreadyExists},
      {"status expired", 410, "application/json", StatusBody(410, "Expired", "too old resource version: 1 (5)"), raw,
       "too old resource version: 1 (5)", "Expired", ErrorKind::kGone},
      {"status unauthorized", 401, "application/json", StatusBody(401, "Unauthorized", "Unauthorized"), raw, "Unauthorized",
       "Unauthorized", ErrorKind::kUnauthorized},
      {"status without content type", 403, "", StatusBody(403, "Forbidden", "pods is forbidden: User \"bob\" cannot list"),
       raw, "pods is forbidden: User \"bob\" cannot list", "Forbidden", ErrorKind::kForbidden},
      {"text 401", 401, "text/plain; charset=utf-8", "Unauthorized\n", raw,
       "the server has asked for the client to provide credentials", "Unauthorized", ErrorKind::kUnauthorized},
      {"json 404 that is no status", 404, "application/json", "{\"paths\":[]}", get_pod,
       "the server could not find the requested resource (get pods web-0)", "NotFound", ErrorKind::kNotFound},
      {"404 of a group resource", 404, "text/plain", "404 page not found",
       RequestTarget{"GET", "apps", "deployments", ""}, "the server could not find the requested resource (get deployments.apps)",
       "NotFound", ErrorKind::kNotFound},
      {"503", 503, "text/plain", "service unavailable", raw, "the server is currently unable to handle the request",
       "ServiceUnavailable", ErrorKind::kUnknown},
      {"500 text", 500, "text/plain", "  boom \"x\"\n", raw,
       "an error on the server (\"boom \\\"x\\\"\") has prevented the request from succeeding", "InternalError",
       ErrorKind::kUnknown},
      {"502 json", 502, "application/json", "{}", raw,
       "an error on the server (\"unknown\") has prevented the request from succeeding", "InternalError", ErrorKind::kUnknown},
      {"504", 504, "", "", raw,
       "the server was unable to return a response in the time allotted, but may still be processing the request", "Timeout",
       ErrorKind::kTimeout},
      {"409 on create", 409, "text/plain", "", RequestTarget{"POST", "", "pods", "a"},
       "the server reported a conflict (post pods a)", "AlreadyExists", ErrorKind::kAlreadyExists},
      {"403 keeps the server text", 403, "text/plain", "forbidden: no", raw, "forbidden: no", "Forbidden",
       ErrorKind::kForbidden},
      {"429", 429, "", "", raw, "the server has received too many requests and has asked us to try again later",
       "TooManyRequests", ErrorKind::kUnknown},
      {"422", 422, "", "", raw, "the server rejected our request due to an error in our request", "Invalid",
       ErrorKind::kInvalid},
      {"418", 418, "", "", raw, "the server responded with the status code 418 but did not return more information", "",
       ErrorKind::kUnknown},
      {"success status on error code", 500, "application/json",
       "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"status\":\"Success\"}", raw,
       "an error on the server (\"unknown\") has prevented the request from succeeding", "InternalError", ErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    // The error is built from the answer and the request alone, so each row is independent and the
    // label is enough to find a failing one.
    Error e = ErrorFromResponse(c.code, c.content_type, c.body, c.target);
    EXPECT_EQ(e.message(), c.message) << c.name;
    // Even an answer without a Status body must yield a Status. This has to be an ASSERT, since
    // the next lines dereference the optional.
    ASSERT_TRUE(e.status().has_value()) << c.name;
    EXPECT_EQ(e.status()->code, c.code) << c.name;
    EXPECT_EQ(e.status()->reason, c.reason) << c.name;
    EXPECT_EQ(e.kind(), c.kind) << c.name;
  }
}

// Pins the order of the checks: a known reason decides first, and the code counts only when the
// reason is empty or unknown.
TEST(ErrorClassificationTest, ByReasonThenByCode) {
  auto status = [](int code, std::string reason) {
    // The kind has to be worked out before the next line moves the reason away; swapped,
    // KindForStatus would see a moved-from string.
    Error e("x", KindForStatus(reason, code));
    e.set_status(StatusDetails{code, std::move(reason), "x"});
    return e;
  };
  EXPECT_TRUE(IsNotFound(status(404, "")));
  // A reason the client doesn't know is treated like an empty one, so 404 still means not found.
  EXPECT_TRUE(IsNotFound(status(404, "SomethingNew")));
  EXPECT_FALSE(IsNotFound(status(404, "Forbidden")));  // a known reason decides
  // A bare 409 could mean two things. It is read as a conflict, and "already exists" needs the
  // reason to say so.
  EXPECT_TRUE(IsConflict(status(409, "")));
  EXPECT_FALSE(IsAlreadyExists(status(409, "")));      // no code fallback
  EXPECT_TRUE(IsAlreadyExists(status(409, "AlreadyExists")));
  EXPECT_TRUE(IsGone(status(410, "")));
  EXPECT_TRUE(IsGone(status(410, "Expired")));
  EXPECT_TRUE(IsGone(status(410, "Gone")));
  EXPECT_TRUE(IsForbidden(status(403, "")));
  EXPECT_TRUE(IsUnauthorized(status(401, "")));
  EXPECT_TRUE(IsTimeout(status(504, "")));
  // Here the reason overrules the code: 500 alone is no timeout, but ServerTimeout makes it one.
  EXPECT_TRUE(IsTimeout(status(500, "ServerTimeout")));
  EXPECT_FALSE(IsTimeout(status(500, "InternalError")));

  // Wrapping keeps the classification.
  Error wrapped = Error::Wrap("failed to get pod", status(404, "NotFound"));
  // Wrap puts its text and ": " before the inner message, while the Status stays reachable for the
  // checks below.
  EXPECT_EQ(wrapped.message(), "failed to get pod: x");
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(IsConflict(wrapped));

  // Errors without a Status go by their kind.
  EXPECT_TRUE(IsNotFound(NotFoundError()));
  // The message text plays no part in classification, so "too old" alone doesn't count as gone.
  EXPECT_FALSE(IsGone(Error("too old")));
}

// An empty result means "not an error", which lets a caller offer any JSON value, such as a watch
// event's object, without checking its kind first.
TEST(ErrorFromStatusTest, OnlyFailedStatusObjects) {
  namespace json = boost::json;
  EXPECT_FALSE(ErrorFromStatus(json::parse(R"({"kind":"Pod"})")).has_value());
  EXPECT_FALSE(ErrorFromStatus(json::parse(R"({"kind":"Status","status":"Success"})")).has_value());
  // A JSON null must be turned down like any other value that is no Status, not throw.
  EXPECT_FALSE(ErrorFromStatus(json::value(nullptr)).has_value());
  auto gone = ErrorFromStatus(json::parse(StatusBody(410, "Expired", "too old resource version: 5 (9)")));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(IsGone(*gone));
  EXPECT_EQ(gone->message(), "too old resource version: 5 (9)");
}

// The function returns JSON, not an Error, so the test decodes it with ErrorFromStatus, as a
// received Status would be.
TEST(ClientDecodingErrorStatusTest, IsAnInternalErrorStatus) {
  auto status = ClientDecodingErrorStatus("unable to decode an event from the watch stream: bad");
  auto e = ErrorFromStatus(status);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status()->code, 500);
  EXPECT_EQ(e->status()->reason, "InternalError");
  // The given text doesn't stand alone: it is quoted inside the generic 500 sentence, the same
  // form the "500 text" row above expects.
  EXPECT_EQ(e->message(),
            "an error on the server (\"unable to decode an event from the watch stream: bad\") has prevented the request "
            "from succeeding");
  // at() throws when a key is absent, so this line also checks that details and causes exist.
  EXPECT_EQ(status.at("details").at("causes").as_array().size(), 2u);
}

}  // namespace
}  // namespace halcyra::kube
