// "host:port" text as listeners and dialers read it: splitting it, and writing it from a host and a
// port (an IPv6 literal always in brackets).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal; "" when the text had none
  std::string_view port;  // as written, unchecked; may be ""
};

// Splits "host:port" or "[host]:port" (views into text). An IPv6 literal must be in brackets: the
// text splits at its last colon only when the host is bracketed or holds no colon, so "::1:80" is
// refused rather than guessed at. The error is the reason alone ("missing port in address",
// "too many colons in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address"); callers put their operation and the address in front of it.
Result<HostPort> SplitHostPort(std::string_view text);

// "host:port", or "[host]:port" when host holds a colon; ":port" for an empty host.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, unsigned port);

// An endpoint's text as logs and error messages show it ("127.0.0.1:6379", "[::1]:8080"). A
// template, so that this header needs no socket library: any endpoint with address() and port().
template <class Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), static_cast<unsigned>(endpoint.port()));
}
