// End-to-end: start-up failures, the listen error, routing answers outside the API, the header
// limit, the request log, and graceful shutdown, all on the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "e2e/service.h"
#include "support/deep_yaml.h"

using namespace std::chrono_literals;
using e2e::Service;
using e2e::Stack;
namespace fs = std::filesystem;

namespace {

// Start-up reads the configuration on the main thread, whose stack a small limit shrinks.
constexpr std::size_t kSmallStack = 1 << 20;

// Returns the matching lines in order and without their line ends, so callers can check both how
// many there are and the format of one from start to end.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Starts a service that is expected to exit by itself. Waiting for its port would be pointless, so
// callers wait for the process instead. A config of nullopt leaves the directory without a
// configuration file.
Service startBroken(std::optional<std::string> config, std::string mode = "release") {
  Service::Options o;
  o.config = std::move(config);
  o.mode = std::move(mode);
  o.waitForPort = false;
  return Service(o, testsupport::FreePort());
}

}  // namespace

TEST(Startup, StopsWithStatus2AndTheSearchedDirectoryWhenNoConfigFileExists) {
  Service s = startBroken(std::nullopt);
  EXPECT_EQ(s.process().Wait(10s), 2);
  // Compares all of standard error, so any further line of output fails the test too.
  EXPECT_EQ(s.Stderr(), "Config File \"config\" Not Found in \"[" + s.dir().path() + "/conf]\"\n");
}

TEST(Startup, StopsWithStatus2AndTheYamlProblem) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* prefix;
  } cases[] = {
      {"tab indentation", "redis:\n\thost: x\n", "While parsing config: yaml: line "},
      {"duplicate key", "redis:\n  host: a\n  host: b\n", "While parsing config: yaml: "},
      {"top level not a mapping", "- a\n- b\n", "While parsing config: yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s = startBroken(std::string(c.yaml));
    EXPECT_EQ(s.process().Wait(10s), 2);
    // Only the start is compared; what follows is the parser's own detail about the problem.
    EXPECT_EQ(s.Stderr().rfind(c.prefix, 0), 0u) << s.Stderr();
  }
}

// A parser that recursed without a bound would overflow the small stack and die by a signal, which
// the check for status 2 catches. The depths run from 1001, the first one refused, to 200,000,
// where the limit has to act long before the input ends.
TEST(Startup, RefusesNestingBeyondTheLimitWithStatus2EvenOnA1MiBStack) {
  struct Case {
    const char* name;
    std::string yaml;
    int line;
  } cases[] = {
      {"block mappings", testsupport::DeepBlockMappings(1001), 1001},
      {"block sequences", testsupport::DeepBlockSequences(5000), 2},
      {"flow mappings", testsupport::DeepFlowMappings(1001), 1},
      {"flow sequences", testsupport::DeepFlowSequences(200'000), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Options o;
    o.config = c.yaml;
    o.waitForPort = false;
    o.stackBytes = kSmallStack;
    Service s(o, testsupport::FreePort());
    EXPECT_EQ(s.process().Wait(10s), 2);
    EXPECT_EQ(s.Stderr(),
              "While parsing config: yaml: line " + std::to_string(c.line) + ": exceeded max depth of 1000\n");
  }
}

// The counterpart of the refusal test: depths the limit allows must also fit the small stack, or
// the limit would be too high to protect it.
TEST(Startup, ServesWithNestingJustWithinTheLimitOnA1MiBStack) {
  for (auto deep : {testsupport::DeepBlockMappings(999), testsupport::DeepFlowSequences(999)}) {
    Service::Options o;
    const unsigned short port = testsupport::FreePort();
    // The first argument is the Redis port. No Redis is started for this test, so becoming ready
    // must not depend on one.
    o.config = e2e::configFor(1, port, deep);
    o.stackBytes = kSmallStack;
    Service s(o, port);
    ASSERT_TRUE(s.ready()) << s.Stderr();
    EXPECT_EQ(s.Stop(), 0);
  }
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends. A
// service that simply read the file would hang, and the ten-second wait would run out.
TEST(Startup, RefusesAConfigFileThatIsNotARegularFileWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const std::string& conf)> make;
  } cases[] = {
      {"fifo", [](const std::string& conf) { ASSERT_EQ(::mkfifo((conf + "/config.yaml").c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& conf) { fs::create_symlink("/dev/zero", conf + "/config.yaml"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Options o;
    o.waitForPort = false;
    // The hook makes the conf directory itself, since no config text is given. It holds c by
    // reference, which is fine because c outlives the Service built in the same iteration.
    o.prepare = [&c](const std::string& dir) {
      fs::create_directories(dir + "/conf");
      c.make(dir + "/conf");
    };
    Service s(o, testsupport::FreePort());
    EXPECT_EQ(s.process().Wait(10s), 2);
    // For the link, too, the message names the path in conf and not the link's target.
    EXPECT_EQ(s.Stderr(), "read " + s.dir().path() + "/conf/config.yaml: not a regular file\n");
  }
}

TEST(Startup, RefusesAConfigFileOverTheSizeLimit) {
  Service::Options o;
  // The filler alone is 1048576 bytes, so the lines around it push the file over the limit. It
  // sits in a YAML comment, which leaves the size as the only reason to refuse the file.
  o.config = "redis:\n  host: 127.0.0.1\n# " + std::string(1 << 20, 'x') + "\n";
  o.waitForPort = false;
  Service s(o, testsupport::FreePort());
  EXPECT_EQ(s.process().Wait(10s), 2);
  EXPECT_EQ(s.Stderr(), "read " + s.dir().path() + "/conf/config.yaml: larger than 1048576 bytes\n");
}

TEST(Startup, RefusesAnUnknownModeNamingTheValidOnes) {
  // The configuration itself is valid, so the mode is what stops the start.
  Service s = startBroken(e2e::configFor(1, testsupport::FreePort()), "verbose");
  auto status = s.process().Wait(10s);
  // An empty status means the process was still running after ten seconds; it must be ruled out
  // before the value is read.
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  std::string err = s.Stderr();
  for (const char* word : {"verbose", "debug", "release", "test"}) {
    EXPECT_NE(err.find(word), std::string::npos) << err;
  }
}

TEST(Startup, DebugModeListsTheRoutesWithTheirStageCount) {
  Service::Options debug;
  debug.mode = "";
  Stack stack(debug);
  ASSERT_TRUE(stack.service.ready());
  // Stopped before its output is read, so that everything it wrote is there.
  ASSERT_EQ(stack.service.Stop(), 0);
  std::string out = stack.service.Stdout();
  // Paths are padded to the longest one, 26 characters here, which is why the two shorter routes
  // below carry extra spaces before the arrow.
  EXPECT_NE(out.find("GET    /crawl/proxy/:scheme/fetch --> GetProxy (4 handlers)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("GET    /crawl/proxy/query        --> GetAllProxy (4 handlers)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("GET    /crawl/proxy/getips       --> GetAllProxyIp (4 handlers)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PROXYDEALER_MODE=release"), std::string::npos) << out;
}

TEST(Lifecycle, APortInUseGivesOneErrorLineAndTheProcessWaitsForASignal) {
  // Holds the port until the test ends, so the service cannot get it at any point.
  testsupport::TakenPort blocker;
  unsigned short taken = blocker.port();

  Service::Options o;
  o.config = e2e::configFor(1, taken);
  o.waitForPort = false;
  Service s(o, taken);
  ASSERT_TRUE(testsupport::Eventually([&] { return s.Stderr().find("run server error:") != std::string::npos; }, 10s));
  // Leaves time for a second error line or an exit to happen; without the pause the next checks
  // could pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s.process().Running());
  auto lines = linesWith(s.Stderr(), "run server error:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_search(lines[0], std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error run server error:\S)")))
      << lines[0];
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Routing, RedirectsTrailingSlashesAndAnswers404WithoutAskingForCredentials) {
  Stack stack;
  ASSERT_TRUE(stack.service.ready());
  auto redirect = stack.service.Get("/crawl/proxy/query/?pk=1");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  // The redirect drops the slash but must keep the query string.
  EXPECT_EQ(redirect->Header("Location"), "/crawl/proxy/query?pk=1");

  // A known path with the wrong method counts as not found, so the answer is 404 and not 405. The
  // request carries no credentials, and the missing WWW-Authenticate shows that none were asked
  // for.
  testsupport::HttpConnection post(stack.service.port());
  post.SendRaw("POST /crawl/proxy/query HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto notFound = post.Read();
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, "404 page not found");
  EXPECT_EQ(notFound->Header("Content-Type"), "text/plain");
  EXPECT_FALSE(notFound->HasHeader("WWW-Authenticate"));

  // Paths are matched by case.
  auto upper = stack.service.Get("/crawl/proxy/QUERY");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->status, 404);

  ASSERT_EQ(stack.service.Stop(), 0);
  std::string out = stack.service.Stdout();
  // The redirect must leave no line in the request log. The needle ends in a slash, so it cannot
  // match the POST's line.
  EXPECT_EQ(linesWith(out, "\"/crawl/proxy/query/").size(), 0u) << out;
  auto logged = linesWith(out, "\"/crawl/proxy/query\"");
  ASSERT_EQ(logged.size(), 1u) << out;
  // The address is right-aligned in 15 characters: after the bar come one separating space and six
  // of padding, then the nine characters of 127.0.0.1.
  EXPECT_TRUE(std::regex_search(
      logged[0],
      std::regex(
          R"(^\[PROXYDEALER\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 404 \| {0,12}\S+ \| {7}127\.0\.0\.1 \| POST     "/crawl/proxy/query"$)")))
      << logged[0];
}

TEST(Server, AHeaderBlockOverTheLimitGets431AndTheConnectionClosed) {
  Stack stack;
  ASSERT_TRUE(stack.service.ready());
  testsupport::HttpConnection c(stack.service.port());
  std::string req = "GET /crawl/proxy/query HTTP/1.1\r\nHost: x\r\n";
  // Forty headers of 30,000 bytes make about 1.2 MB.
  for (int i = 0; i < 40; ++i) req += "X-Filler-" + std::to_string(i) + ": " + std::string(30000, 'a') + "\r\n";
  req += "\r\n";
  // The result is ignored because the server may answer and close before it has taken the whole
  // block.
  c.SendRaw(req);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(c.WaitClosed(5s));
  // Still serving.
  auto next = stack.service.Get("/nothing");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
}

TEST(Lifecycle, SigtermLetsTheRequestInFlightFinishThenExits0) {
  Stack stack;
  ASSERT_TRUE(stack.service.ready());
  // A fetch on an empty list waits a second for an element: a request that is surely in flight.
  testsupport::HttpConnection c(stack.service.port());
  ASSERT_TRUE(c.SendRaw("GET /crawl/proxy/socks5/fetch HTTP/1.1\r\nHost: x\r\n" + e2e::authHeader() + "\r\n\r\n"));
  // Long enough for the request to reach the service, yet well inside the one-second wait. A
  // signal sent after that second would find nothing in flight.
  std::this_thread::sleep_for(300ms);
  stack.service.process().Signal(SIGTERM);
  auto r = c.Read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // This is the ordinary answer for an empty list, so the request ran its full course and was not
  // cut short by the shutdown.
  EXPECT_EQ(r->body, R"({"status":"error","message":"failure","data":{},"error":"redis: nil"})");
  EXPECT_EQ(stack.service.process().Wait(10s), 0);
  // With the process gone, nothing may accept connections on its port any more.
  EXPECT_FALSE(testsupport::HttpConnection(stack.service.port()).connected());
  EXPECT_NE(stack.service.Stderr().find(" info server graceful down"), std::string::npos) << stack.service.Stderr();
}
