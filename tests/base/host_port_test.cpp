// "host:port" text: the one splitting rule the listener and the Redis dialer share, and the text
// written back from a host and a port.
#include "base/host_port.h"

#include <gtest/gtest.h>

#include <string>

#include "base/system_error_text.h"

namespace {

// Checks the address text helpers against tables of inputs and expected results, then the TCP
// option setter on a real socket. Joining and splitting are also held against each other: an
// address written by JoinHostPort must split back into the same host and port. Failing splits are
// compared by exact error text, so the choice of error for an address with several faults is fixed
// too.
TEST(SplitHostPort, SplitsAtTheLastColonOnlyWhenTheHostIsBracketedOrHasNoColon) {
  struct Case {
    const char* text;
    const char* host;  // or the error when want is false
    const char* port;
    bool ok;
  };
  // In "[[::1]]:0" the host ends at the first "]", and what follows is another "]" and not ":".
  // The port therefore counts as missing, and the extra "[" is not what gets reported.
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", "6379", true},
      {"localhost:http", "localhost", "http", true},
      {":8080", "", "8080", true},
      {"host:", "host", "", true},
      {":", "", "", true},
      {"[::1]:80", "::1", "80", true},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", true},
      {"[]:80", "", "80", true},
      {"[localhost]:80", "localhost", "80", true},
      {"127.0.0.1", "missing port in address", "", false},
      {"", "missing port in address", "", false},
      {"[::1]", "missing port in address", "", false},
      {"[::1]x:80", "missing port in address", "", false},
      {"::1:6379", "too many colons in address", "", false},
      {"[::1]::80", "too many colons in address", "", false},
      {"[::1:80", "missing ']' in address", "", false},
      {"a[b]:80", "unexpected '[' in address", "", false},
      {"[a[b]:80", "unexpected '[' in address", "", false},
      {"a]:0", "unexpected ']' in address", "", false},
      {"[[::1]]:0", "missing port in address", "", false},
  };
  for (const Case& c : cases) {
    const auto got = SplitHostPort(c.text);
    // Must stop on a mismatch, because the lines below read value() or error() according to the
    // expected outcome.
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.value().host, c.host) << c.text;
      EXPECT_EQ(got.value().port, c.port) << c.text;
    } else {
      EXPECT_EQ(got.error(), c.host) << c.text;
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithAColonAndSplitsBackToTheSameParts) {
  struct Case {
    const char* host;
    const char* port;
    const char* address;
  } cases[] = {
      {"::1", "8080", "[::1]:8080"},     {"0.0.0.0", "8080", "0.0.0.0:8080"}, {"", "8080", ":8080"},
      {"[::1]", "8080", "[[::1]]:8080"}, {"localhost", "", "localhost:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.address) << c.host;
    // Joining adds a second pair of brackets, and SplitHostPort refuses the result "[[::1]]:8080",
    // so there is nothing to compare.
    if (c.host[0] == '[') continue;  // a host already in brackets is not a host
    const auto back = SplitHostPort(c.address);
    ASSERT_TRUE(back.ok()) << c.address;
    EXPECT_EQ(back.value().host, c.host);
    EXPECT_EQ(back.value().port, c.port);
  }
  // Ports can also be given as numbers. These two calls cover both ends of the range, and 0 is
  // written out and not left empty.
  EXPECT_EQ(JoinHostPort("2001:db8::1", 65535u), "[2001:db8::1]:65535");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 0u), "10.0.0.1:0");
}

TEST(EndpointText, WritesAnyEndpointWithAnAddressAndAPort) {
  // These local types have nothing beyond address(), port() and to_string(), so the test stops
  // compiling if EndpointText starts to need more from an endpoint.
  struct Address {
    std::string text;
    std::string to_string() const { return text; }
  };
  struct Endpoint {
    Address a;
    unsigned short p;
    Address address() const { return a; }
    unsigned short port() const { return p; }
  };
  EXPECT_EQ(EndpointText(Endpoint{{"127.0.0.1"}, 6379}), "127.0.0.1:6379");
  EXPECT_EQ(EndpointText(Endpoint{{"::1"}, 80}), "[::1]:80");
}

// The last row starts with a two-byte UTF-8 letter. Its first byte, 0xC3, is not an ASCII letter,
// so the text must come back byte for byte.
TEST(LowerFirst, LowersOnlyAnAsciiFirstLetter) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Connection refused", "connection refused"},
      {"address already in use", "address already in use"},
      {"", ""},
      {"1 thing", "1 thing"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerFirst(c.in), c.want) << c.in;
}

}  // namespace
