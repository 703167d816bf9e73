// Tests that use the fixed default port 53727 (never run beside each other).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/backend_fixture.h"

namespace halcyra::testing {
namespace {

TEST(DefaultPort, BindsTheDefaultAndFallsBackWhenTaken) {
  {
    Backend backend(Backend::Options{.set_port_zero = false});
    ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
    EXPECT_EQ(backend.first_line(), "HALCYRA_PORT=53727");
  }
  // Hold 53727 ourselves: the backend takes an ephemeral port instead.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(53727);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  Backend backend(Backend::Options{.set_port_zero = false});
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  EXPECT_NE(backend.port(), 53727);
  EXPECT_EQ(backend.Client().Get("/api/v1/health").status, 200);
  close(fd);
}

}  // namespace
}  // namespace halcyra::testing
