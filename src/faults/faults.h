// Local fault capture: unexpected errors are written to the process log as
// "[ERROR] ..." lines, optionally with a context map. Nothing leaves the
// machine. Capturing never fails. Thread-safe.
#pragma once

#include <optional>

#include <boost/json/object.hpp>

#include "common/error.h"

namespace halcyra::faults {

// Writes "[ERROR] <err>"; does nothing for an empty error.
void CaptureException(const std::optional<Error>& err);

// Writes "[ERROR] <err> | context=<json>" with the map's keys sorted; an
// empty map gives CaptureException's line.
void CaptureExceptionWithContext(const std::optional<Error>& err, const boost::json::object& context);

}  // namespace halcyra::faults
