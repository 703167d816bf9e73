// Number and field reading shared by the price sources: decimal texts read
// as Go's strconv does (the whole text, an optional sign), and a float64
// field of a typed JSON record.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"

namespace halcyra::cost {

bool ParseDecimalInt(std::string_view text, int64_t& out);
bool ParseDecimalFloat(std::string_view text, double& out);

// The float64 field `key` of `r`: any JSON number; absent or null leaves
// `out` as it is.
Status ReadFloatField(const JsonFieldReader& r, std::string_view key, double& out);

}  // namespace halcyra::cost
