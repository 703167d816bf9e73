// Error and Result: how every fallible operation reports failure.
//
// An Error carries the full message in the wrapped form ("failed to list
// services: <cause>"), a kind for classification, an optional cause chain and,
// for Kubernetes failures, the decoded Status. Errors are values: cheap to copy
// (the cause chain is shared) and safe to pass between threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace halcyra {

enum class ErrorKind {
  kUnknown,
  kNotFound,         // "record not found", Kubernetes NotFound
  kConflict,
  kAlreadyExists,
  kGone,
  kForbidden,
  kUnauthorized,
  kInvalid,          // bad input
  kTimeout,          // server-side timeout
  kCanceled,         // "context canceled"
  kDeadlineExceeded, // "context deadline exceeded"
  kClosed,           // the object was closed or shut down
  kEOF,
};

// The decoded Kubernetes Status of a failed API call.
struct StatusDetails {
  int code = 0;
  std::string reason;
  std::string message;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown)
      : message_(std::move(message)), kind_(kind) {}

  // Wraps `cause` as "<context>: <cause message>"; the kind and status are
  // inherited from the cause unless overridden later.
  static Error Wrap(std::string_view context, const Error& cause);
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  Error& set_kind(ErrorKind k) { kind_ = k; return *this; }
  const std::optional<StatusDetails>& status() const { return status_; }
  Error& set_status(StatusDetails s) { status_ = std::move(s); return *this; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has kind `k`.
  bool Is(ErrorKind k) const;
  // True when this error or any in its chain has exactly the message `m`.
  bool HasMessage(std::string_view m) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kUnknown;
  std::optional<StatusDetails> status_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kUnknown) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The text Go gives an errno value: strerror's, first letter lower-cased
// ("permission denied", "address already in use").
std::string ErrnoText(int err);

// Well-known errors.
inline constexpr std::string_view kRecordNotFound = "record not found";
inline Error NotFoundError() { return Error(std::string(kRecordNotFound), ErrorKind::kNotFound); }
inline Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
inline Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

}  // namespace halcyra

template <>
struct fmt::formatter<halcyra::Error> : fmt::formatter<std::string_view> {
  auto format(const halcyra::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
