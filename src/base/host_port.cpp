// "host:port" text: one splitting rule for the listener and the Redis dialer.
#include "base/host_port.h"

#include <charconv>

namespace {

// Splitting takes the last colon as the port's and then checks that claim: it must directly follow
// the closing bracket, or be the only colon when the text does not open with one. Joining adds
// brackets when the host holds a colon, so its result splits back into the same host. Ports are
// neither parsed nor range-checked.
constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

Result<HostPort> fail(std::string_view why) { return Result<HostPort>::Fail(std::string(why)); }

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  // Where a stray bracket would start to count as unexpected.
  std::size_t openFrom = 0;
  std::size_t closeFrom = 0;
  if (!text.empty() && text.front() == '[') {
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail(kMissingPort);
    // In "[::1]80" the last colon sits inside the brackets and "8" follows them, so the port is
    // missing; in "[::1]:80:90" a colon follows them but is not the last.
    if (end + 1 != colon) return fail(text[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = text.substr(1, end - 1);
    // Starting at 1 passes over the legitimate opening bracket, so "[a[b]:1" fails on its second
    // one.
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    out.host = text.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (text.substr(openFrom).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.substr(closeFrom).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = text.substr(colon + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, unsigned port) {
  // A 32-bit value needs at most 10 digits, so to_chars cannot run out of room.
  char digits[12];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  (void)ec;
  return JoinHostPort(host, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}
