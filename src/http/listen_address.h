// The listening address from the settings' host and port, without sockets: the port's forms,
// the error texts of a bad address, and the endpoints the listener tries in turn.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace http {

// A port as the listen address gives it: "" is 0 (a port the system picks), decimal digits with an
// optional sign must lie in 0..65535 ("-0" is 0), anything else is looked up as a tcp service
// name: in the system's services database first, then among the common names of
// BuiltInServicePort. Fails with "address <text>: invalid port" or "address <text>: unknown port".
Result<unsigned short> ParseListenPort(std::string_view text);

// The port of a common tcp service name (http, www, https, socks, redis, http-alt, webcache,
// tproxy), with the numbers Debian's services database gives them; 0 for any other name. A
// minimal system or container image may have no services database at all (no netbase), and a
// listening port written as "http" must mean the same there.
unsigned short BuiltInServicePort(std::string_view name);

struct ListenPlan {
  // What the listener tries, in order, until one binds: the IPv6 wildcard (dual-stack) then the
  // IPv4 one for all interfaces; the literal; or the first IPv4 address of a name (else its
  // first address).
  std::vector<boost::asio::ip::tcp::endpoint> candidates;
  bool allInterfaces = false;  // error texts then show the address as ":port"
  std::string address;         // "host:port" as error texts show it before binding
};

// Reads host and port (host "" means all interfaces; a host with a colon is an IPv6 literal
// without its brackets) and looks a name up (this blocks, as start-up may). Fails with the text
// ListenAndServe returns: "listen tcp: address <a>: <why>", "listen tcp: address <p>: invalid
// port", "listen tcp: lookup <host>: no such host".
Result<ListenPlan> PlanListen(std::string_view host, std::string_view port);

// The text of a candidate as listen errors show it: ":port" for all interfaces.
std::string ListenEndpointText(const boost::asio::ip::tcp::endpoint& endpoint, bool allInterfaces);

}  // namespace http
