// TCP options for accepted and dialled connections.
#include "base/tcp_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Makes independent setsockopt calls, so one failing does not stop the others; the idle time and
// probe interval are set only where both macros exist.
void SetTcpOptions(int fd, std::chrono::seconds keepAliveIdle) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  // These options take an int, so the count must fit one.
  const int seconds = static_cast<int>(keepAliveIdle.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#else
  (void)keepAliveIdle;
#endif
}
