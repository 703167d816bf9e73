/*
 * Builds wrapped errors and searches their cause chains. Each wrap stores a shared copy of its
 * cause, so a search walks from the outermost error inward; the errno text helper works on its
 * own.
 */
#include "common/error.h"

#include <cctype>
#include <cstring>

namespace halcyra {

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(fmt::format("{}: {}", context, cause.message_), cause.kind_);
  e.status_ = cause.status_;
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Wrapping copies the cause's kind, but set_kind can change it afterwards, so inner kinds are
    // compared too.
    if (e->kind_ == k) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);  // GNU form: thread-safe, returns the text
  // "Permission denied" -> "permission denied"; an acronym keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

bool Error::HasMessage(std::string_view m) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->message_ == m) return true;
  }
  return false;
}

}  // namespace halcyra
