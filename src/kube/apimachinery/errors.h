// Kubernetes API errors: a failed answer of the API server becomes an Error
// whose message is what the server said (the Status message) or, when the
// body is no Status, the generic text client-go gives for the status code
// ("the server could not find the requested resource", ...). The Error carries
// the decoded Status (code, reason, message) and an ErrorKind, so callers can
// classify it with the Is* helpers below, also after wrapping it.
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace halcyra::kube {

// What a request was about; it qualifies the generic texts
// ("... (get pods web-0)"), as client-go does.
struct RequestTarget {
  std::string verb;      // HTTP method: "GET", "POST", ...
  std::string group;     // API group of the resource ("" for core)
  std::string resource;  // plural resource name; empty for raw paths
  std::string name;      // object name, when the request named one
};

// The Error for an answer outside 200..206. A body that decodes as a Status
// with status "Failure" gives its message, reason and code; any other body
// gives client-go's generic text for `code` (text/plain bodies, trimmed and
// cut to 2048 bytes, become the server message where that text uses one).
Error ErrorFromResponse(int code, std::string_view content_type, std::string_view body,
                        const RequestTarget& target);

// The Error for a Status object (kind "Status") whose status is not
// "Success"; nullopt for anything else. Used for watch ERROR events too.
std::optional<Error> ErrorFromStatus(const boost::json::value& status);

// client-go's NewGenericServerResponse: the text and reason for a status code
// when the server gave no Status.
Error GenericServerResponse(int code, const RequestTarget& target, std::string_view server_message);

// A Status object (kind "Status", status "Failure") with code 500 and reason
// "InternalError" that reports `message` as a client-side decoding failure,
// the way client-go reports a watch event it cannot decode.
boost::json::value ClientDecodingErrorStatus(std::string_view message);

// The ErrorKind that a Status reason and code stand for.
ErrorKind KindForStatus(std::string_view reason, int code);

// Classification, as apimachinery's helpers: by the Status reason, and by the
// code when the reason is empty or unknown. An error without a Status is
// classified by its kind (or any kind in its cause chain).
bool IsNotFound(const Error& e);
bool IsConflict(const Error& e);
bool IsAlreadyExists(const Error& e);
// True for 410 Gone and for the reason "Expired" (a resource version or
// continue token too old): both mean "list again".
bool IsGone(const Error& e);
bool IsForbidden(const Error& e);
bool IsUnauthorized(const Error& e);
// The reasons "Timeout" (504) and "ServerTimeout".
bool IsTimeout(const Error& e);

}  // namespace halcyra::kube
