// The options every TCP connection of the service gets, read back from a real socket.
#include "base/tcp_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

TEST(SetTcpOptions, TurnsOffNagleAndTurnsOnKeepAliveProbesAtTheGivenInterval) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  SetTcpOptions(fd, std::chrono::seconds(17));
  auto get = [fd](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_NE(get(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(get(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 17);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 17);
  ::close(fd);
}

}  // namespace
