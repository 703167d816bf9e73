// The program's entry: builds every long-lived service once, binds the
// listener, announces the port on standard output, serves, and on SIGINT,
// SIGTERM, a failing server or (with a session secret) the end of standard
// input runs the ordered shutdown. Returns the exit status.
#pragma once

#include <string>

#include "common/error.h"

namespace halcyra::app {

// REQUIRES: called once, from main, before any other thread exists.
int Main();

// The address `PORT` asks for: "" -> "127.0.0.1:53727"; "8080" ->
// "127.0.0.1:8080"; ":8080" -> "127.0.0.1:8080"; anything else as written.
std::string ConfiguredAddress(const std::string& port_env);

}  // namespace halcyra::app
