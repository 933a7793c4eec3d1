// The service-log line: local date and time, the level right-aligned in 5, the message padded to 25.
#include "base/service_log.h"

#include <gtest/gtest.h>

#include <regex>

TEST(ServiceLog, LinesAlignTheLevelAndPadTheMessage) {
  struct Case {
    const char* level;
    const char* message;
    const char* tail;
  } cases[] = {
      {"info", "server graceful down", "  info server graceful down     \n"},
      {"error", "run server error:listen tcp: address 80a: unknown port",
       " error run server error:listen tcp: address 80a: unknown port\n"},
  };
  for (const auto& c : cases) {
    std::string line = service_log::FormatLine(c.level, c.message);
    ASSERT_TRUE(std::regex_match(line.substr(0, 19), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"))) << line;
    EXPECT_EQ(line.substr(19), c.tail);
  }
}
