// Semantic versions and version constraints as the semver library that
// Sprig and Helm use reads them: loose versions ("v1.2", "1.2.3-rc.1+b"),
// precedence with prereleases, and constraints ("^1.2", "~1.2.x",
// ">=1.20.0-0 <2", "1.1 - 1.4", "||" alternatives) with its rule that a
// prerelease only satisfies a group that names one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halcyra::helm::tmpl {

struct SemVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, metadata, original;

  // NewVersion: errors are the library's ("invalid semantic version", ...).
  static Result<SemVersion> Parse(std::string_view v);
  // "1.2.3-pre+meta".
  std::string String() const;
  // -1, 0 or 1; metadata does not count.
  int Compare(const SemVersion& o) const;
};

class SemConstraints {
 public:
  // NewConstraint: "improper constraint: %q" and the others.
  static Result<SemConstraints> Parse(std::string_view c);
  bool Check(const SemVersion& v) const;

 private:
  struct One {
    SemVersion con;
    std::string orig, op;
    bool minor_dirty = false, dirty = false, patch_dirty = false;
  };
  bool CheckOne(const One& c, const SemVersion& v, bool include_pre) const;
  std::vector<std::vector<One>> groups_;
  std::vector<bool> has_pre_;
};

}  // namespace halcyra::helm::tmpl
