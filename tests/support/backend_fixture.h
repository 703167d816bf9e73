// Backend: the real binary started the way the desktop shell starts it, with
// a temporary HOME and (unless told otherwise) PORT=0.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/backend_process.h"
#include "support/http_client.h"

namespace halcyra::testing {

class Backend {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // extra environment ("" removes)
    bool set_port_zero = true;
    std::string binary = HALCYRA_BINARY;
    std::string home;  // empty: a fresh temporary HOME
  };

  Backend() : Backend(Options{}) {}
  explicit Backend(Options options);

  // Starts and reads the port line. False when the process did not print
  // one (then `first_line` is empty and the process may have exited).
  bool Start();
  int port() const { return port_; }
  const std::string& home() const { return home_; }
  const std::string& first_line() const { return first_line_; }
  BackendProcess& process() { return *process_; }
  // A new keep-alive client to the backend.
  HttpClient Client() const { return HttpClient("127.0.0.1", port_); }

 private:
  std::unique_ptr<TempHome> temp_home_;
  std::string home_;
  std::unique_ptr<BackendProcess> process_;
  std::string first_line_;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace halcyra::testing
