#include "api/handler.h"

#include <stdexcept>

#include <boost/json.hpp>

#include "faults/faults.h"
#include "logger/logger.h"

namespace halcyra::api {

std::shared_ptr<Handler> Handler::NewHandlerWithDeps() {
  auto db = db::New();
  if (!db) {
    logger::Logf("CRITICAL ERROR: Failed to initialize database: {}", db.error().message());
    faults::CaptureExceptionWithContext(db.error(), {{"component", "database_init"}, {"stage", "handler_creation"}});
    throw std::runtime_error(fmt::format("Failed to initialize database: {}", db.error().message()));
  }
  return std::shared_ptr<Handler>(new Handler(std::move(*db)));
}

void Handler::Shutdown() {
  if (db_) (void)db_->Close();
}

}  // namespace halcyra::api
