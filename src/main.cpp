#include <unistd.h>

#include <cstdio>

#include "app/app.h"

int main() {
  int status = halcyra::app::Main();
  std::fflush(nullptr);
  // Background tasks may still run; end the process without tearing down
  // objects they use.
  _exit(status);
}
