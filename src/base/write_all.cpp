// Whole writes of a text to a file descriptor, shared by the service log and the request log.
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
