// A configuration candidate that is a socket or a link to a device is refused before it is read;
// the socket is a real one, bound in a scratch directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "settings/settings.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(LoadingSettings, RefusesAFileThatIsNotARegularOneWithoutReadingIt) {
  // A FIFO and /dev/zero, which would block or never end, are refused by the start-up tests.
  TempDir dir;
  const std::string socketDir = dir.path() + "/s";
  const std::string linkDir = dir.path() + "/l";
  fs::create_directories(socketDir);
  fs::create_directories(linkDir);
  const std::string socketPath = socketDir + "/config.json";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  socketPath.copy(addr.sun_path, socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/null", linkDir + "/config.json");
  for (const std::string& d : {socketDir, linkDir}) {
    std::ofstream(d + "/config.yaml") << "a: 1\n";  // never reached: the first existing candidate decides
    auto r = Settings::Load(d);
    ASSERT_FALSE(r.ok()) << d;
    EXPECT_EQ(r.error(), "read " + d + "/config.json: not a regular file");
  }
  ::close(fd);
}

}  // namespace
