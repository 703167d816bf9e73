/*
 * Checks that HomeDir takes a non-empty HOME first and otherwise the folder from the password
 * database, with ScopedHome changing the environment of the whole process for one scope.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/home.h"

namespace halcyra {
namespace {

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all, which differs from set to "": the destructor then unsets
  // it.
  std::optional<std::string> old_;
};

TEST(HomeDir, PrefersTheEnvironment) {
  ScopedHome home("/tmp/some-home");
  auto dir = HomeDir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, "/tmp/some-home");
}

TEST(HomeDir, FallsBackToThePasswordDatabase) {
  struct passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') GTEST_SKIP() << "no password entry";
  std::string expected = pw->pw_dir;
  // Null unsets HOME and "" sets it to nothing. The cast is needed because the list's type can't
  // be deduced from nullptr and a string.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedHome home(value);
    auto dir = HomeDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, expected);
  }
}

}  // namespace
}  // namespace halcyra
