/*
 * Prepares the environment of the backend binary, starts it and learns its port from the first
 * line it prints.
 */
#include "support/backend_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halcyra::testing {

Backend::Backend(Options options) {
  if (options.home.empty()) {
    temp_home_ = std::make_unique<TempHome>();
    home_ = temp_home_->path();
  } else {
    home_ = options.home;
  }
  BackendProcess::Options po;
  po.program = options.binary;
  po.env = options.env;
  po.env["HOME"] = home_;
  if (options.set_port_zero && !po.env.count("PORT")) po.env["PORT"] = "0";
  // An empty PORT in the options counts as present above, so it is not replaced by "0"; erasing it
  // here starts the child with no PORT at all, since BackendProcess drops the inherited one.
  if (po.env.count("PORT") && po.env["PORT"].empty()) po.env.erase("PORT");
  process_ = std::make_unique<BackendProcess>(std::move(po));
}

bool Backend::Start() {
  if (!process_->Start()) return false;
  auto line = process_->FirstLine();
  if (!line) return false;
  first_line_ = *line;
  port_ = BackendProcess::ParsePortLine(first_line_);
  return port_ > 0;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Port 0 made the kernel choose; getsockname reads the choice back. After close another process
  // may take it.
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace halcyra::testing
