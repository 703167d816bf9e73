// Quantity: a Kubernetes resource quantity ("100m", "1.5Gi", "2e3", "1E").
//
// Parsing and printing follow the API machinery's rules: the value is kept
// exactly down to the nano unit (finer values are rounded up to 1n, "so that
// asking for some gets some"), magnitudes above 2^63-1 are capped, the suffix
// family (decimal SI, binary SI, decimal exponent) is remembered for printing,
// and `Value`/`MilliValue` round up. A plain value type; thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace halcyra::kube {

class Quantity {
 public:
  enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

  // Zero ("0").
  Quantity() = default;

  // Parses quantity text. Errors carry the API machinery's texts:
  //   "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"
  //   "unable to parse quantity's suffix"
  //   "unable to parse numeric part of quantity"
  static Result<Quantity> Parse(std::string_view text);

  // The value in whole units, rounded up (toward +infinity); saturates at
  // the int64 range.
  int64_t Value() const;
  // The value in thousandths, rounded up; saturates at the int64 range
  // (possible only above about 9.2e15 units).
  int64_t MilliValue() const;

  // The value as a double, fractions kept ("500u" is 0.0005); exact to the
  // double's precision.
  double AsApproximateFloat64() const { return static_cast<double>(nanos_) / 1e9; }

  bool IsZero() const { return nanos_ == 0; }
  int Sign() const { return nanos_ < 0 ? -1 : (nanos_ > 0 ? 1 : 0); }
  Format format() const { return format_; }

  // The canonical text: the mantissa without trailing decimal zeros, its
  // exponent lowered to a multiple of three and written with the format's
  // suffix ("1500m", "1536Mi", "2e3"); binary values below 1024 in
  // magnitude or not whole print in decimal SI. Like the API machinery, a
  // parsed text that already is in canonical form is returned as written
  // (which keeps a leading "+" or leading zeros, e.g. "+1Ki").
  std::string String() const;

  friend bool operator==(const Quantity& a, const Quantity& b) { return a.nanos_ == b.nanos_; }

 private:
  __int128 nanos_ = 0;  // value * 1e9, |value| <= 2^63-1
  Format format_ = Format::kDecimalSI;
  std::string text_;    // the parsed text when it is canonical, else empty
};

}  // namespace halcyra::kube
