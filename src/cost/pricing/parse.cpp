/*
 * Converts whole decimal texts and optional JSON number fields, reporting failure through the
 * return value.
 */
#include "cost/pricing/parse.h"

#include <charconv>

#include <boost/json/value.hpp>

namespace halcyra::cost {
namespace {

// from_chars takes no plus sign, so one is removed first. "12x" fails because the end is not
// reached, though out already holds 12; callers must not use out after a failure.
template <typename T>
bool ParseWhole(std::string_view text, T& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ParseDecimalInt(std::string_view text, int64_t& out) { return ParseWhole(text, out); }
bool ParseDecimalFloat(std::string_view text, double& out) { return ParseWhole(text, out); }

Status ReadFloatField(const JsonFieldReader& r, std::string_view key, double& out) {
  const auto* v = r.Get(key);
  if (v == nullptr) return {};
  if (!v->is_number()) return r.TypeError(*v, r.Where(key), "float64");
  out = v->to_number<double>();
  return {};
}

}  // namespace halcyra::cost
