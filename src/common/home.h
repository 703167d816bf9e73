// The user's home directory.
#pragma once

#include <string>

#include "common/error.h"

namespace halcyra {

// $HOME when set and not empty, else the home directory of the user from the
// password database. Fails with "$HOME is not defined" when neither gives
// one. Thread-safe (reads the environment; nothing may change HOME meanwhile).
Result<std::string> HomeDir();

}  // namespace halcyra
