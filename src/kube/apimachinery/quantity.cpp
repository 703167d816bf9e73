/*
 * Parses Kubernetes quantity text into a count of nano units and prints such counts back as text.
 * Parse works in stages: SplitQuantity cuts the text into views, InterpretSuffix turns the suffix
 * into a base, an exponent and a format, and the digits are scaled as decimal text before they
 * become an __int128. KeepsText then decides whether the input text is stored. String returns a
 * stored text unchanged and otherwise builds one from the nanos and the format, while Value and
 * MilliValue round the nanos up and clamp them to int64.
 */
#include "kube/apimachinery/quantity.h"

#include <cstring>
#include <limits>
#include <vector>

namespace halcyra::kube {
namespace {

constexpr std::string_view kErrFormatWrong =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr std::string_view kErrNumeric = "unable to parse numeric part of quantity";
constexpr std::string_view kErrSuffix = "unable to parse quantity's suffix";

constexpr __int128 kNanosPerUnit = 1000000000;
// About 9.2e27, far inside the range of __int128, so a scaled value can exceed the cap without
// overflowing before it is clamped.
constexpr __int128 kMaxNanos = static_cast<__int128>(std::numeric_limits<int64_t>::max()) * kNanosPerUnit;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> Invalid(std::string_view text) {
  return Fail(std::string(text), ErrorKind::kInvalid);
}

// The pieces of quantity text, split as the API machinery splits them.
struct QuantityParts {
  bool positive = true;
  std::string_view value;   // sign, integer digits, '.', fraction digits
  std::string_view num;     // integer digits without leading zeros ("0" when none)
  std::string_view denom;   // fraction digits
  std::string_view suffix;
};

// Fills `p` with views into `str`, which must outlive it. "-01.50Mi" gives positive = false, value
// "-01.50", num "1", denom "50" and suffix "Mi". False means that characters are left over after
// the suffix; whether the suffix has a meaning is for InterpretSuffix to say.
bool SplitQuantity(std::string_view str, QuantityParts& p) {
  size_t pos = 0;
  const size_t end = str.size();
  if (pos < end) {
    if (str[0] == '-') {
      p.positive = false;
      ++pos;
    } else if (str[0] == '+') {
      ++pos;
    }
  }
  // Leading zeros.
  for (;;) {
    // The text ended within its sign and leading zeros, as in "-00": the value is zero.
    if (pos >= end) {
      p.num = "0";
      p.value = "0";
      return true;
    }
    if (str[pos] != '0') break;
    ++pos;
  }
  // Integer digits.
  size_t i = pos;
  while (i < end && IsDigit(str[i])) ++i;
  if (i >= end) {
    p.num = str.substr(pos);
    p.value = str;
    return true;
  }
  p.num = str.substr(pos, i - pos);
  pos = i;
  // KeepsText reads the first digit of num, so num must not stay empty for texts like ".5".
  if (p.num.empty()) p.num = "0";
  // Fraction digits.
  if (pos < end && str[pos] == '.') {
    ++pos;
    i = pos;
    while (i < end && IsDigit(str[i])) ++i;
    if (i >= end) {
      p.denom = str.substr(pos);
      p.value = str;
      return true;
    }
    p.denom = str.substr(pos, i - pos);
    pos = i;
  }
  p.value = str.substr(0, pos);
  // Suffix: letters, then an optional signed exponent.
  const size_t suffix_start = pos;
  while (pos < end && std::strchr("eEinumkKMGTP", str[pos]) != nullptr) ++pos;
  if (pos >= end) {
    p.suffix = str.substr(suffix_start);
    return true;
  }
  if (str[pos] == '-' || str[pos] == '+') ++pos;
  while (pos < end && IsDigit(str[pos])) ++pos;
  // "1e-3" is used up here, with suffix "e-3"; "1 Mi" stops at the space and is refused.
  if (pos < end) return false;
  p.suffix = str.substr(suffix_start);
  return true;
}

struct SuffixMeaning {
  int base = 10;
  int exponent = 0;
  Quantity::Format format = Quantity::Format::kDecimalSI;
};

// Looks in the tables before trying an exponent, so "E" alone is 10^18 and "Ei" is 2^60, while
// "E3" falls through and means 10^3. An empty suffix matches the decimal table with exponent 0.
bool InterpretSuffix(std::string_view s, SuffixMeaning& m) {
  static constexpr std::pair<std::string_view, int> kDecimal[] = {
      {"n", -9}, {"u", -6}, {"m", -3}, {"", 0}, {"k", 3}, {"M", 6},
      {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18}};
  static constexpr std::pair<std::string_view, int> kBinary[] = {
      {"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  for (const auto& [text, exp] : kDecimal) {
    if (s == text) {
      m = {10, exp, Quantity::Format::kDecimalSI};
      return true;
    }
  }
  for (const auto& [text, exp] : kBinary) {
    if (s == text) {
      m = {2, exp, Quantity::Format::kBinarySI};
      return true;
    }
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    std::string_view digits = s.substr(1);
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // A bare "e+" or "e-" has no exponent digits and is refused.
    if (digits.empty()) return false;
    int64_t v = 0;
    for (char c : digits) {
      if (!IsDigit(c)) return false;
      // Any exponent beyond this range caps or rounds the value the same way.
      if (v < 1000000) v = v * 10 + (c - '0');
    }
    m = {10, static_cast<int>(negative ? -v : v), Quantity::Format::kDecimalExponent};
    return true;
  }
  return false;
}

// Whether the API machinery keeps the parsed text as the canonical text: the
// same test its integer fast path applies.
bool KeepsText(const QuantityParts& p, const SuffixMeaning& m) {
  std::string shifted = std::string(p.num) + std::string(p.denom);
  if (m.format == Quantity::Format::kBinarySI) {
    if (!p.denom.empty()) return false;
    int precision = 15 - static_cast<int>(p.num.size()) -
                    static_cast<int>(static_cast<float>(m.exponent) * 3 / 10) - 1;
    if (precision < 0) return false;
    if (shifted.size() > 18) return false;
    int64_t v = std::stoll(shifted);
    if (v != 0 && (v > (std::numeric_limits<int64_t>::max() >> m.exponent))) return false;
    // A number with one of its low three bits set is no multiple of 8, hence none of 1024, so no
    // larger suffix could take it: "1Gi" is kept. "1024Ki" fails the test and String rebuilds it
    // as "1Mi".
    return m.exponent % 10 == 0 && (v & 0x07) != 0;
  }
  int precision = 18 - static_cast<int>(p.num.size() + p.denom.size());
  if (precision < 0) return false;
  int scale = m.exponent - static_cast<int>(p.denom.size());
  if (scale < -9) return false;
  // "1500m" has scale -3 and is kept. "1.5" has scale -1 and is rebuilt as "1500m", "1000m" ends
  // in three zeros and becomes "1", and "0.5" starts with a zero and becomes "500m".
  return scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0';
}

// Multiplies a decimal digit string (most significant first) by `factor`.
void MultiplyDigits(std::string& digits, uint64_t factor) {
  unsigned __int128 carry = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    unsigned __int128 v = static_cast<unsigned __int128>(digits[i] - '0') * factor + carry;
    digits[i] = static_cast<char>('0' + static_cast<int>(v % 10));
    carry = v / 10;
  }
  std::string prefix;
  while (carry > 0) {
    prefix.insert(prefix.begin(), static_cast<char>('0' + static_cast<int>(carry % 10)));
    carry /= 10;
  }
  digits.insert(0, prefix);
}

std::string Int128ToString(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // Negating as unsigned is well defined even for the smallest __int128, whose magnitude has no
  // signed form.
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (u > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Rounds nanos / divisor toward +infinity.
__int128 CeilDiv(__int128 nanos, __int128 divisor) {
  __int128 q = nanos / divisor;
  // Division truncates toward zero, which already rounds negative values up, so only positive ones
  // need the extra step: 1.5 units give 2 and -1.5 give -1.
  if (nanos % divisor != 0 && nanos > 0) ++q;
  return q;
}

}  // namespace

Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) return Invalid(kErrFormatWrong);
  Quantity q;
  if (text == "0") {
    q.text_ = "0";
    return q;
  }
  QuantityParts parts;
  if (!SplitQuantity(text, parts)) return Invalid(kErrFormatWrong);
  SuffixMeaning suffix;
  if (!InterpretSuffix(parts.suffix, suffix)) return Invalid(kErrSuffix);
  q.format_ = suffix.format;

  // The digits of the number part and its decimal exponent.
  std::string_view value = parts.value;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) value.remove_prefix(1);
  std::string digits;
  int exp10 = 0;
  bool seen_point = false;
  for (char c : value) {
    if (c == '.') {
      seen_point = true;
      continue;
    }
    digits.push_back(c);
    if (seen_point) --exp10;
  }
  if (digits.empty()) {
    // The fast path of the API machinery reads such a text ("m", "Ki") as
    // zero when its precision allows; otherwise the number part is refused.
    bool fast_path = suffix.format == Format::kBinarySI
                         ? 15 - 1 - static_cast<int>(static_cast<float>(suffix.exponent) * 3 / 10) - 1 >= 0
                         : suffix.exponent >= -9;
    // "Ti" comes to 15 - 1 - 12 - 1 = 1 and reads as zero; "Pi" comes to -2 and is refused, as is
    // "e-10".
    if (!fast_path) return Invalid(kErrNumeric);
    digits = "0";
  }
  // Leading zeros must go, because the digit count is used below to judge the magnitude. A zero
  // value leaves no digits and nanos_ stays 0.
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string() : digits.substr(first);

  if (!digits.empty()) {
    if (suffix.base == 2) {
      // The binary factor goes into the digits and exp10 keeps only the decimal point: "1.5Ki"
      // becomes "15360" with exp10 -1, that is 1536.
      MultiplyDigits(digits, uint64_t{1} << suffix.exponent);
    } else {
      exp10 += suffix.exponent;
    }
    // Integer digits beyond 19 always exceed the cap.
    int64_t integer_digits = static_cast<int64_t>(digits.size()) + exp10;
    int64_t shift = static_cast<int64_t>(exp10) + 9;  // toward nano units
    // Testing this before zeros are appended also bounds the work: a huge exponent never reaches
    // the append, and at most 28 digits go into `n`.
    if (integer_digits > 19) {
      q.nanos_ = kMaxNanos;
    } else if (static_cast<int64_t>(digits.size()) + shift <= 0) {
      q.nanos_ = 1;  // everything is below 1n: rounded up
    } else {
      bool round_up = false;
      if (shift < 0) {
        // "0.1234567891" has ten digits and shift -1: nine are kept, the dropped 1 is not zero,
        // and the result is 123456790 nanos.
        size_t keep = digits.size() - static_cast<size_t>(-shift);
        round_up = digits.find_first_not_of('0', keep) != std::string::npos;
        digits.resize(keep);
      } else {
        digits.append(static_cast<size_t>(shift), '0');
      }
      __int128 n = 0;
      for (char c : digits) n = n * 10 + (c - '0');
      if (round_up) ++n;
      q.nanos_ = n > kMaxNanos ? kMaxNanos : n;
    }
    // The sign is applied after rounding, so rounding enlarges the magnitude of negative values
    // too: "-0.5n" becomes -1n.
    if (!parts.positive) q.nanos_ = -q.nanos_;
  }
  if (q.format_ == Format::kBinarySI && q.nanos_ != 0 && q.nanos_ < kNanosPerUnit &&
      q.nanos_ > -kNanosPerUnit) {
    q.format_ = Format::kDecimalSI;
  }
  if (KeepsText(parts, suffix)) q.text_ = std::string(text);
  return q;
}

int64_t Quantity::Value() const { return Saturate(CeilDiv(nanos_, kNanosPerUnit)); }

int64_t Quantity::MilliValue() const { return Saturate(CeilDiv(nanos_, 1000000)); }

std::string Quantity::String() const {
  if (!text_.empty()) return text_;
  // Zero has to leave here, since the loop that strips trailing zeros would never end on it.
  if (nanos_ == 0) return "0";
  Format format = format_;
  if (format == Format::kBinarySI) {
    if ((nanos_ > -1024 * kNanosPerUnit && nanos_ < 1024 * kNanosPerUnit) || nanos_ % kNanosPerUnit != 0) {
      format = Format::kDecimalSI;
    }
  }
  if (format == Format::kBinarySI) {
    __int128 units = nanos_ / kNanosPerUnit;
    int times = 0;
    __int128 magnitude = units < 0 ? -units : units;
    // 1610612736 units divide twice and stop at 1536, giving "1536Mi". The cap allows at most six
    // divisions, so `times` stays within kSuffixes.
    while (magnitude >= 1024 && magnitude % 1024 == 0) {
      magnitude /= 1024;
      ++times;
    }
    static constexpr std::string_view kSuffixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    return Int128ToString(units < 0 ? -magnitude : magnitude) + std::string(kSuffixes[times]);
  }
  __int128 mantissa = nanos_;
  int exponent = -9;
  while (mantissa % 10 == 0) {
    mantissa /= 10;
    ++exponent;
  }
  // Gives back zeros until the exponent fits a suffix: 1.5 units are stripped to 15 with exponent
  // -1, then become 1500 with exponent -3, printed "1500m".
  while ((exponent + 9) % 3 != 0) {
    mantissa *= 10;
    --exponent;
  }
  std::string out = Int128ToString(mantissa);
  if (format == Format::kDecimalExponent) {
    if (exponent != 0) out += fmt::format("e{}", exponent);
    return out;
  }
  switch (exponent) {
    case -9: return out + "n";
    case -6: return out + "u";
    case -3: return out + "m";
    case 0: return out;
    case 3: return out + "k";
    case 6: return out + "M";
    case 9: return out + "G";
    case 12: return out + "T";
    case 15: return out + "P";
    default: return out + "E";  // 18: the cap keeps the exponent at most here
  }
}

}  // namespace halcyra::kube
