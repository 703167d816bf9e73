#include "common/error.h"

namespace halcyra {

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(fmt::format("{}: {}", context, cause.message_), cause.kind_);
  e.status_ = cause.status_;
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == k) return true;
  }
  return false;
}

bool Error::HasMessage(std::string_view m) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->message_ == m) return true;
  }
  return false;
}

}  // namespace halcyra
