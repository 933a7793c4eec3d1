// The listening address: host and port text to the endpoints the listener tries.
#include "http/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>

#include "base/host_port.h"
#include "base/system_error_text.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

unsigned short BuiltInServicePort(std::string_view name) {
  struct Service {
    std::string_view name;
    unsigned short port;
  };
  static constexpr std::array<Service, 8> kServices{{{"http", 80},
                                                     {"www", 80},
                                                     {"https", 443},
                                                     {"socks", 1080},
                                                     {"redis", 6379},
                                                     {"http-alt", 8080},
                                                     {"webcache", 8080},
                                                     {"tproxy", 8081}}};
  for (const Service& s : kServices) {
    if (s.name == name) return s.port;
  }
  return 0;
}

Result<unsigned short> ParseListenPort(std::string_view text) {
  if (text.empty()) return static_cast<unsigned short>(0);
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const bool numeric = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    unsigned long value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    if (value > 65535 || (negative && value != 0)) {
      return Result<unsigned short>::Fail("address " + std::string(text) + ": invalid port");
    }
    return static_cast<unsigned short>(value);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  const std::string name(text);
  if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
    return static_cast<unsigned short>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  }
  if (const unsigned short port = BuiltInServicePort(name); port != 0) return port;
  return Result<unsigned short>::Fail("address " + name + ": unknown port");
}

Result<ListenPlan> PlanListen(std::string_view hostSetting, std::string_view portSetting) {
  ListenPlan plan;
  plan.address = JoinHostPort(hostSetting, portSetting);
  // The host and port used from here on come from the joined text, so what gets bound agrees with
  // the address shown in errors.
  const auto split = SplitHostPort(plan.address);
  if (!split) return Result<ListenPlan>::Fail("listen tcp: address " + plan.address + ": " + split.error());
  const auto port = ParseListenPort(split.value().port);
  if (!port) return Result<ListenPlan>::Fail("listen tcp: " + port.error());

  const std::string host(split.value().host);
  plan.allInterfaces = host.empty();
  if (plan.allInterfaces) {
    // A dual-stack socket serves both families; without IPv6 the listener falls back to IPv4 only.
    plan.candidates.emplace_back(asio::ip::address_v6::any(), port.value());
    plan.candidates.emplace_back(asio::ip::address_v4::any(), port.value());
    return plan;
  }
  boost::system::error_code ec;
  // Trying the host as a literal first spares numeric addresses the blocking lookup; ec turns a
  // parse failure into the name path instead of an exception.
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    plan.candidates.emplace_back(literal, port.value());
    return plan;
  }
  asio::io_context io(1);
  tcp::resolver resolver(io);
  // The resolver needs some service, so it gets a numeric "0"; the real port is put in when the
  // candidate is built.
  const auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    // An empty result without an error code is reported like an unknown host, since ec would have
    // no useful message.
    const std::string reason = ec == asio::error::host_not_found || !ec ? "no such host" : LowerFirst(ec.message());
    return Result<ListenPlan>::Fail("listen tcp: lookup " + host + ": " + reason);
  }
  // A name gets one listener: on its first IPv4 address when it has one.
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  plan.candidates.emplace_back(chosen.address(), port.value());
  return plan;
}

// Both wildcard candidates give the same text for a port, so an error reads alike whichever family
// failed.
std::string ListenEndpointText(const tcp::endpoint& endpoint, bool allInterfaces) {
  if (allInterfaces) return JoinHostPort("", static_cast<unsigned>(endpoint.port()));
  return EndpointText(endpoint);
}

}  // namespace http
