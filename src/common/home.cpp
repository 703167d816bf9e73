/*
 * Takes the home directory from the environment and asks the password database only when HOME is
 * unset or empty.
 */
#include "common/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace halcyra {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // ERANGE means buf cannot hold the entry's strings, so it doubles, say from 16384 to 32768,
  // before another try.
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') return std::string(found->pw_dir);
  return Fail("$HOME is not defined");
}

}  // namespace halcyra
