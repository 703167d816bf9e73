/*
 * Parses semantic versions and version constraints, compares versions, and tests a version against
 * a constraint. Parsing matches the text with one of a shared set of compiled patterns, then reads
 * its parts by capture group number. A constraint is kept as alternatives split at "||", each a
 * list of conditions that must all hold. Partial or wildcard versions are filled with zeros and
 * flagged as dirty, and the check later uses those flags to widen or narrow the comparison.
 */
#include "helm/template/semver.h"

#include <charconv>

#include <fmt/format.h>

#include "helm/template/gofmt.h"
#include "helm/template/goregexp.h"

namespace halcyra::helm::tmpl {
namespace {

constexpr size_t kMaxVersionLen = 256;
constexpr size_t kMaxConstraintLen = 512;
constexpr size_t kMaxConstraintGroups = 32;

// Groups read by number: 1 major, 2 and 3 minor and patch with their leading dot, 5 prerelease, 8
// metadata. A new capturing group would shift these indexes.
constexpr std::string_view kLoose =
    R"(v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?)"
    R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"
    R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";
// Holds nine groups, like the loose pattern, but each number may also be a wildcard. Patterns that
// embed it count on the nine: in the range pattern the second version is therefore group 11.
constexpr std::string_view kConstraintVersion =
    R"(v?([0-9|x|X|\*]+)(\.[0-9|x|X|\*]+)?(\.[0-9|x|X|\*]+)?)"
    R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"
    R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";
// The empty alternative after "=" lets a bare version such as "1.2.3" stand as a constraint with
// no operator.
constexpr std::string_view kOps = R"(=||!=|>|<|>=|=>|<=|=<|~|~>|\^)";

struct Patterns {
  GoRegexp loose, constraint, range, find, valid;
};

const Patterns& P() {
  // Compiled once, at the first call, and then shared. The initializers below must keep the order
  // of the fields in Patterns.
  static const Patterns p = [] {
    auto must = [](const std::string& e) { return *GoRegexp::Compile(e); };
    std::string cv(kConstraintVersion), ops(kOps);
    return Patterns{
        must("^" + std::string(kLoose) + "$"),
        must(fmt::format(R"(^\s*({})\s*({})\s*$)", ops, cv)),
        must(fmt::format(R"(\s*({})\s+-\s+({})\s*)", cv, cv)),
        must(fmt::format(R"(({})\s*({}))", ops, cv)),
        must(fmt::format(R"(^(\s*({})\s*({})\s*)((?:\s+|,\s*)({})\s*({})\s*)*$)", ops, cv, ops, cv)),
    };
  }();
  return p;
}

// True for an empty string as well, so callers deal with empty parts first.
bool Only(std::string_view s, std::string_view set) { return s.find_first_not_of(set) == std::string_view::npos; }
constexpr std::string_view kNum = "0123456789";
constexpr std::string_view kAllowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789";

// The parts are views into the argument, which must outlive them. Empty parts are kept: "a..b"
// gives three parts and "" gives one, which is how the validators notice stray dots.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t dot = s.find('.', at);
    out.push_back(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

Status ValidatePrerelease(std::string_view p) {
  for (auto part : SplitDots(p)) {
    if (part.empty()) return Fail("invalid prerelease string");
    if (Only(part, kNum)) {
      // A leading zero is refused only in all-digit parts: "rc.01" fails, while "rc.0" and
      // "rc.01a" pass.
      if (part.size() > 1 && part[0] == '0') return Fail("version segment starts with 0");
    } else if (!Only(part, kAllowed)) {
      return Fail("invalid prerelease string");
    }
  }
  return {};
}

Status ValidateMetadata(std::string_view m) {
  for (auto part : SplitDots(m)) {
    if (part.empty() || !Only(part, kAllowed)) return Fail("invalid metadata string");
  }
  return {};
}

Result<uint64_t> Segment(std::string_view s) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The patterns pass only digits to this point, so a failure here means the number does not fit
  // in 64 bits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Fail(fmt::format("error parsing version segment: strconv.ParseUint: parsing {}: value out of range",
                            GoQuote(s)));
  }
  return v;
}

int ComparePart(std::string_view s, std::string_view o) {
  if (s == o) return 0;
  // An empty part stands for a missing one and ranks lowest, which puts "rc" before "rc.1".
  if (s.empty()) return -1;
  if (o.empty()) return 1;
  uint64_t si = 0, oi = 0;
  bool s_num = std::from_chars(s.data(), s.data() + s.size(), si).ptr == s.data() + s.size() && Only(s, kNum);
  bool o_num = std::from_chars(o.data(), o.data() + o.size(), oi).ptr == o.data() + o.size() && Only(o, kNum);
  if (!s_num && !o_num) return s > o ? 1 : -1;
  // Numeric parts rank below alphanumeric ones, and two numeric parts compare as numbers, so
  // "rc.9" comes before "rc.10".
  if (!o_num) return -1;
  if (!s_num) return 1;
  return si > oi ? 1 : -1;
}

int ComparePrerelease(std::string_view v, std::string_view o) {
  auto sp = SplitDots(v), op = SplitDots(o);
  size_t n = std::max(sp.size(), op.size());
  for (size_t i = 0; i < n; ++i) {
    int d = ComparePart(i < sp.size() ? sp[i] : std::string_view(), i < op.size() ? op[i] : std::string_view());
    if (d != 0) return d;
  }
  return 0;
}

bool IsX(std::string_view x) { return x == "x" || x == "*" || x == "X"; }

std::string_view TrimDot(std::string_view s) { return s.starts_with('.') ? s.substr(1) : s; }

}  // namespace

Result<SemVersion> SemVersion::Parse(std::string_view v) {
  if (v.size() > kMaxVersionLen) return Fail(fmt::format("version string is too long (max {} bytes)", kMaxVersionLen));
  auto m = P().loose.Submatch(v);
  if (!m) return Fail("invalid semantic version");
  SemVersion sv;
  sv.metadata = (*m)[8];
  sv.pre = (*m)[5];
  sv.original = std::string(v);
  auto major = Segment((*m)[1]);
  if (!major) return Fail(major.error());
  sv.major = *major;
  // Groups 2 and 3 still carry their dot, as in ".2", which must go before the number is read.
  if (!(*m)[2].empty()) {
    auto minor = Segment(TrimDot((*m)[2]));
    if (!minor) return Fail(minor.error());
    sv.minor = *minor;
  }
  if (!(*m)[3].empty()) {
    auto patch = Segment(TrimDot((*m)[3]));
    if (!patch) return Fail(patch.error());
    sv.patch = *patch;
  }
  if (!sv.pre.empty()) {
    if (auto st = ValidatePrerelease(sv.pre); !st) return Fail(st.error());
  }
  if (!sv.metadata.empty()) {
    if (auto st = ValidateMetadata(sv.metadata); !st) return Fail(st.error());
  }
  return sv;
}

std::string SemVersion::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!metadata.empty()) out += "+" + metadata;
  return out;
}

// Metadata takes no part, so "1.2.3+a" and "1.2.3+b" compare equal.
int SemVersion::Compare(const SemVersion& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  if (pre.empty() && o.pre.empty()) return 0;
  // A release ranks above its own prereleases. This must be settled before ComparePrerelease,
  // which would rank the empty string lowest.
  if (pre.empty()) return 1;
  if (o.pre.empty()) return -1;
  return ComparePrerelease(pre, o.pre);
}

Result<SemConstraints> SemConstraints::Parse(std::string_view text) {
  if (text.size() > kMaxConstraintLen) {
    return Fail(fmt::format("constraint string is too long (max {} bytes)", kMaxConstraintLen));
  }
  // "A - B" ranges become ">= A, <= B ".
  std::string c(text);
  // "1.2 - 1.4" becomes ">= 1.2, <= 1.4 ". The match also takes the whitespace after the range, so
  // the trailing space is needed to separate a condition that follows.
  for (const auto& m : P().range.FindAllSubmatch(c, -1)) {
    size_t at = c.find(m[0]);
    if (at != std::string::npos) c.replace(at, m[0].size(), fmt::format(">= {}, <= {} ", m[1], m[11]));
  }
  std::vector<std::string> ors;
  for (size_t at = 0;;) {
    size_t bar = c.find("||", at);
    ors.push_back(c.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 2;
  }
  if (ors.size() > kMaxConstraintGroups) {
    return Fail(fmt::format("too many constraint groups (max {})", kMaxConstraintGroups));
  }
  SemConstraints out;
  for (const auto& group : ors) {
    if (!P().valid.Match(group)) return Fail(fmt::format("improper constraint: {}", GoQuote(group)));
    std::vector<std::string> found = P().find.FindAll(group, -1);
    if (found.empty()) found.push_back(group);
    std::vector<One> ones;
    bool pre = false;
    for (const auto& s : found) {
      One one;
      if (s.empty()) {
        one.dirty = true;
      } else {
        auto m = P().constraint.Submatch(s);
        if (!m) return Fail(fmt::format("improper constraint: {}", GoQuote(s)));
        one.orig = (*m)[2];
        one.op = (*m)[1];
        std::string ver = (*m)[2];
        const std::string &m3 = (*m)[3], &m4 = (*m)[4], &m5 = (*m)[5], &m6 = (*m)[6];
        // Everything after the first wildcard or missing number is dropped, except the prerelease,
        // which group 6 holds with its dash: "1.x.5" becomes "1.0.0", "1.2-beta" becomes
        // "1.2.0-beta".
        if (IsX(m3) || m3.empty()) {
          ver = "0.0.0" + m6;
          one.dirty = true;
        } else if (IsX(TrimDot(m4)) || m4.empty()) {
          one.minor_dirty = one.dirty = true;
          ver = m3 + ".0.0" + m6;
        } else if (IsX(TrimDot(m5)) || m5.empty()) {
          one.dirty = one.patch_dirty = true;
          ver = m3 + m4 + ".0" + m6;
        }
        auto con = SemVersion::Parse(ver);
        // The constraint pattern lets through mixtures such as "1x"; they are refused here, when
        // the filled version is parsed.
        if (!con) return Fail("constraint parser error");
        one.con = std::move(*con);
      }
      // One prerelease opens the whole group: ">=1.0.0-0, <2.0.0" accepts 1.5.0-beta, which
      // ">=1.0.0, <2.0.0" refuses.
      if (!one.con.pre.empty()) pre = true;
      ones.push_back(std::move(one));
    }
    out.groups_.push_back(std::move(ones));
    out.has_pre_.push_back(pre);
  }
  return out;
}

bool SemConstraints::CheckOne(const One& c, const SemVersion& v, bool include_pre) const {
  if (!v.pre.empty() && !include_pre) return false;
  const SemVersion& k = c.con;
  auto tilde = [&] {
    if (v.Compare(k) < 0) return false;
    // "*" was stored as 0.0.0 with neither the minor nor the patch flag, so it ends here and
    // accepts any major version.
    if (k.major == 0 && k.minor == 0 && k.patch == 0 && !c.minor_dirty && !c.patch_dirty) return true;
    if (v.major != k.major) return false;
    return v.minor == k.minor || c.minor_dirty;
  };
  const std::string& op = c.op;
  if (op.empty() || op == "=") return c.dirty ? tilde() : v.Compare(k) == 0;
  if (op == "!=") {
    // A wildcard excludes its whole span: "!=1.2.x" refuses 1.2.5 but accepts 1.3.0, and "!=1.x"
    // refuses every 1.y.z.
    if (c.dirty) {
      if (k.major != v.major) return true;
      if (k.minor != v.minor && !c.minor_dirty) return true;
      if (c.minor_dirty) return false;
      if (k.patch != v.patch && !c.patch_dirty) return true;
      if (c.patch_dirty) {
        if (!v.pre.empty() || !k.pre.empty()) return ComparePrerelease(v.pre, k.pre) != 0;
        return false;
      }
    }
    return v.Compare(k) != 0;
  }
  if (op == ">") {
    if (!c.dirty) return v.Compare(k) == 1;
    // A partial version must be passed entirely: ">1.2" refuses 1.2.9 and accepts 1.3.0, while
    // ">1" needs 2.0.0 or higher.
    if (v.major > k.major) return true;
    if (v.major < k.major || c.minor_dirty) return false;
    if (c.patch_dirty) return v.minor > k.minor;
    return v.Compare(k) == 1;
  }
  // No dirty case is needed for these two operators, as the zeros already give the right bound:
  // "<1.2" ends below 1.2.0 and ">=1.2" starts at it.
  if (op == "<") return v.Compare(k) < 0;
  if (op == ">=" || op == "=>") return v.Compare(k) >= 0;
  if (op == "<=" || op == "=<") {
    if (!c.dirty) return v.Compare(k) <= 0;
    if (v.major > k.major) return false;
    // A partial upper bound includes its whole span: "<=1.2" accepts 1.2.9 but not 1.3.0, and
    // "<=1" accepts 1.9.9.
    return !(v.major == k.major && v.minor > k.minor && !c.minor_dirty);
  }
  if (op == "~" || op == "~>") return tilde();
  // "^"
  if (v.Compare(k) < 0) return false;
  // The caret fixes the leftmost nonzero number: ^1.2.3 accepts 1.9.0, ^0.2.3 stays within 0.2,
  // and ^0.0.3 accepts patch 3 alone. Missing numbers stay free, so ^0 takes any 0.y.z and ^0.0
  // any 0.0.z.
  if (k.major > 0 || c.minor_dirty) return v.major == k.major;
  if (v.major > 0) return false;
  if (k.minor > 0 || c.patch_dirty) return v.minor == k.minor;
  if (v.minor > 0) return false;
  return k.patch == v.patch;
}

bool SemConstraints::Check(const SemVersion& v) const {
  for (size_t i = 0; i < groups_.size(); ++i) {
    bool all = true;
    for (const auto& c : groups_[i]) {
      // The prerelease flag is looked up by group index, so groups_ and has_pre_ must stay the
      // same length and order.
      if (!CheckOne(c, v, has_pre_[i])) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace halcyra::helm::tmpl
