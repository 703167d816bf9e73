#include "faults/faults.h"

#include <boost/json.hpp>

#include "common/json_writer.h"
#include "logger/logger.h"

namespace halcyra::faults {

void CaptureException(const std::optional<Error>& err) {
  if (!err) return;
  logger::Logf("[ERROR] {}", err->message());
}

void CaptureExceptionWithContext(const std::optional<Error>& err, const boost::json::object& context) {
  if (!err) return;
  if (context.empty()) {
    CaptureException(err);
    return;
  }
  // Every boost::json value is encodable, so the "context marshal failed"
  // form cannot arise here.
  logger::Logf("[ERROR] {} | context={}", err->message(), EncodeJson(boost::json::value(context), JsonMode::kHttp));
}

}  // namespace halcyra::faults
