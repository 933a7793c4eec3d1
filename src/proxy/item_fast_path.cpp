// The fast path for items in the writer's usual form: read in place, without the general parser.
#include "proxy/item_fast_path.h"

#include <cstdint>
#include <cstring>

namespace proxy {

namespace {

// A cursor over an item in the usual form, whose bytes are known to be printable ASCII without a
// backslash; every step fails on anything outside that form.
class Canonical {
 public:
  explicit Canonical(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool done() const { return p_ == end_; }

  // A string without its quotes (no escapes can occur).
  bool string(std::string_view& out) { return take('"') && stringBody(out) && take('"'); }

  bool key(std::string_view& out) { return string(out) && take(':'); }

  // Exactly these bytes next.
  template <std::size_t N>
  bool literal(const char (&text)[N]) {
    if (static_cast<std::size_t>(end_ - p_) < N - 1 || std::memcmp(p_, text, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }

  // The rest of a string whose opening quote has been read, up to its closing quote (left unread).
  bool stringBody(std::string_view& out) {
    const void* quote = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
    if (!quote) return false;
    const char* close = static_cast<const char*>(quote);
    out = {p_, static_cast<std::size_t>(close - p_)};
    p_ = close;
    return true;
  }

  // At most 18 digits, so no overflow; no leading zero, and no "-0" (which the general decoder
  // reads as a number of its own kind).
  bool integer(int64_t& out) {
    const bool negative = take('-');
    const char* begin = p_;
    int64_t v = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      if (p_ - begin == 18) return false;
      v = v * 10 + (*p_ - '0');
    }
    const std::size_t digits = static_cast<std::size_t>(p_ - begin);
    if (digits == 0 || (*begin == '0' && (digits > 1 || negative))) return false;
    out = negative ? -v : v;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

template <std::size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// An object whose members each go to member(key), which reads the value and says whether the
// form allows it there; "{}" has none.
template <class Member>
bool object(Canonical& c, Member member) {
  if (!c.take('{')) return false;
  if (c.take('}')) return true;
  do {
    std::string_view key;
    if (!c.key(key) || !member(key)) return false;
  } while (c.take(','));
  return c.take('}');
}

// {"http":"...","https":"..."}, either member optional.
bool canonicalProxies(Canonical& c, ProxyView& out) {
  bool seenHttp = false, seenHttps = false;
  return object(c, [&](std::string_view key) {
    if (is(key, "http") && !seenHttp) {
      seenHttp = true;
      return c.string(out.http);
    }
    if (is(key, "https") && !seenHttps) {
      seenHttps = true;
      return c.string(out.https);
    }
    return false;
  });
}

}  // namespace

namespace detail {

bool DecodeCanonical(std::string_view text, ProxyView& out) {
  // Printable ASCII without a backslash throughout: then no string holds an escape or a byte the
  // general decoder would change. No early exit, so that the compiler checks many bytes at a time.
  std::uint8_t outside = 0;
  for (char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    outside |= static_cast<std::uint8_t>((static_cast<std::uint8_t>(c - 0x20) > 0x5E) | (c == '\\'));
  }
  if (outside) return false;
  ProxyView v;
  // The writer's own order first, in a few steps; then the same form with members in any order.
  Canonical w(text);
  if (w.literal(R"({"proxies":{"http":")") && w.stringBody(v.http) && w.literal(R"(","https":")") &&
      w.stringBody(v.https) && w.literal(R"("},"expire":)") && w.integer(v.expire) && w.literal(R"(,"pk":)") &&
      w.integer(v.pk) && w.literal("}") && w.done()) {
    out = v;
    return true;
  }
  v = ProxyView{};
  Canonical c(text);
  bool seenProxies = false, seenExpire = false, seenPk = false;
  const bool read = object(c, [&](std::string_view key) {
    if (is(key, "proxies") && !seenProxies) {
      seenProxies = true;
      return canonicalProxies(c, v);
    }
    if (is(key, "expire") && !seenExpire) {
      seenExpire = true;
      return c.integer(v.expire);
    }
    if (is(key, "pk") && !seenPk) {
      seenPk = true;
      return c.integer(v.pk);
    }
    return false;
  });
  if (!read || !c.done()) return false;
  out = v;
  return true;
}

}  // namespace detail

}  // namespace proxy
