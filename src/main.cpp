#include <unistd.h>

#include <cstdio>

#include "app/app.h"

int main() {
  int status = halcyra::app::Main();
  std::fflush(nullptr);
  // Every thread was joined by its owner before Main returned, unless a
  // shutdown step outlived its deadline: then the process ends with it.
  _exit(status);
}
