// The general decoder of item values into Proxy records, behind ProxyDecoder, which tries the
// fast path for the usual form first.
#include "proxy/item_decoder.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "proxy/item_fast_path.h"

namespace proxy {

namespace {

namespace bj = boost::json;

// Deep nesting is legal in ignored values; the parser recurses, so the limit also bounds the
// stack it uses (about 100 bytes a level in an optimised build).
constexpr std::size_t kMaxDepth = 10000;

// Key matching without regard to case, in Unicode simple case folding: besides ASCII, the Kelvin
// sign (U+212A) folds to 'k' and the long s (U+017F) to 's'. name is lower-case ASCII.
bool equalFoldUnicode(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    if (text::FoldAscii(key[i]) == want) {
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The value of the four hex digits at s[i], or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = text::HexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A \u escape of a lone UTF-16 surrogate is well-formed JSON and decodes to U+FFFD, but the parser
// refuses it; after a failed parse such escapes are rewritten to \ufffd and the text parsed again
// (a successful parse met none). The rewrite keeps every offset, and touches only hex digits
// after "\u", so it cannot make otherwise malformed text well-formed.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  const char* base = text.data();
  std::size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(base + i, '\\', text.size() - i);
    if (!hit) break;
    i = static_cast<const char*>(hit) - base;
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;  // any other escape, or a lone backslash the parser will refuse
      continue;
    }
    int u = hex4(text, i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;
      continue;
    }
    if (u <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a proper pair
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}

// The offending character of a syntax error, quoted readably: 'x', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  std::string s = "'";
  switch (c) {
    case '\'':
      s += "\\'";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        s += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      }
  }
  s += '\'';
  return s;
}

// Where the next value goes.
enum class Slot { kTop, kNone, kExpire, kPk, kProxies, kHttp, kHttps };

struct Member {
  std::string_view name;
  Slot slot;
};

// The member a key names: exactly, else without regard to case (no key folds to two names).
Slot matchKey(std::string_view key, std::initializer_list<Member> members) {
  for (const Member& m : members) {
    if (key == m.name) return m.slot;
  }
  for (const Member& m : members) {
    if (equalFoldUnicode(key, m.name)) return m.slot;
  }
  return Slot::kNone;
}

// Receives the parser's events. Values of unknown keys, and containers of the wrong type for their
// member, are skipped whole; a wrong type is recorded and decoding goes on.
class Decoder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Proxy proxy;
  std::string firstError;   // the first recorded type error
  std::string kinds;        // 'o' or 'a' per open container, for syntax-error wording
  bool afterValue = false;  // the last event completed a value
  bool afterKey = false;    // the last event was a key

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    openContainer('o', "object");
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    closeContainer();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    openContainer('a', "array");
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    closeContainer();
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!ignoring()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    afterKey = true;
    afterValue = false;
    if (ignoring()) return true;
    std::string_view key = collect(s);
    int depth = static_cast<int>(kinds.size());
    slot_ = Slot::kNone;
    if (depth == 1) {
      slot_ = matchKey(key, {{"expire", Slot::kExpire}, {"pk", Slot::kPk}, {"proxies", Slot::kProxies}});
    } else if (depth == 2) {
      slot_ = matchKey(key, {{"http", Slot::kHttp}, {"https", Slot::kHttps}});
    }
    buf_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!ignoring() && (slot_ == Slot::kHttp || slot_ == Slot::kHttps)) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (!ignoring()) {
      if (slot_ == Slot::kHttp || slot_ == Slot::kHttps) {
        std::string& member = slot_ == Slot::kHttp ? proxy.proxies.http : proxy.proxies.https;
        member.clear();
        json::AppendValidUtf8(member, collect(s));
        buf_.clear();
      } else {
        wrongType("string");
      }
    }
    valueDone();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (!ignoring()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t v, bj::string_view s, bj::error_code&) {
    if (!ignoring()) {
      if (slot_ == Slot::kExpire)
        proxy.expire = v;
      else if (slot_ == Slot::kPk)
        proxy.pk = v;
      else
        number(s);
      buf_.clear();
    }
    valueDone();
    return true;
  }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code&) {
    if (!ignoring()) number(s);
    valueDone();
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code&) {
    if (!ignoring()) number(s);
    valueDone();
    return true;
  }

  bool on_bool(bool, bj::error_code&) {
    if (!ignoring()) wrongType("bool");
    valueDone();
    return true;
  }
  bool on_null(bj::error_code&) {
    valueDone();  // null leaves every member as it is
    return true;
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool ignoring() const { return ignoreFrom_ != 0; }

  // The whole text of a string or number that may have arrived in parts.
  std::string_view collect(bj::string_view last) {
    if (buf_.empty()) return {last.data(), last.size()};
    buf_.append(last.data(), last.size());
    return buf_;
  }

  void openContainer(char kind, const char* what) {
    kinds.push_back(kind);
    afterValue = afterKey = false;
    if (ignoring()) return;
    if (kind == 'o' && (slot_ == Slot::kTop || slot_ == Slot::kProxies)) {
      slot_ = Slot::kNone;  // a record: its keys choose the slots
      return;
    }
    wrongType(what);
    ignoreFrom_ = kinds.size();
  }

  void closeContainer() {
    if (ignoreFrom_ == kinds.size()) ignoreFrom_ = 0;
    kinds.pop_back();
    valueDone();
  }

  void valueDone() {
    afterValue = true;
    afterKey = false;
    if (!ignoring()) slot_ = Slot::kNone;
  }

  // A number for a member: integers in range were taken by on_int64, so this one has a fraction,
  // an exponent or too many digits for int64 (or the member is not an integer).
  void number(bj::string_view last) {
    std::string_view text = collect(last);
    if (slot_ == Slot::kExpire || slot_ == Slot::kPk) {
      std::string what = "number ";
      what.append(text);
      wrongType(what);
    } else {
      wrongType("number");
    }
    buf_.clear();
  }

  void wrongType(std::string_view what) {
    const char* field = nullptr;
    const char* type = nullptr;
    switch (slot_) {
      case Slot::kNone:
        return;  // unknown keys take any value
      case Slot::kTop:
        field = nullptr;
        type = "Proxy";
        break;
      case Slot::kExpire:
        field = "expire";
        type = "int64";
        break;
      case Slot::kPk:
        field = "pk";
        type = "int64";
        break;
      case Slot::kProxies:
        field = "proxies";
        type = "Proxies";
        break;
      case Slot::kHttp:
        field = "proxies.http";
        type = "string";
        break;
      case Slot::kHttps:
        field = "proxies.https";
        type = "string";
        break;
    }
    if (!firstError.empty()) return;
    firstError.append("json: cannot decode ").append(what);
    if (field) {
      firstError.append(" into field ").append(field);
    } else {
      firstError.append(" into value");
    }
    firstError.append(" of type ").append(type);
  }

 public:
  // Back to the state of a fresh decoder; strings keep their memory.
  void Reset() {
    proxy.proxies.http.clear();
    proxy.proxies.https.clear();
    proxy.expire = 0;
    proxy.pk = 0;
    firstError.clear();
    kinds.clear();
    afterValue = afterKey = false;
    slot_ = Slot::kTop;
    ignoreFrom_ = 0;
    buf_.clear();
  }

 private:
  Slot slot_ = Slot::kTop;
  std::size_t ignoreFrom_ = 0;  // depth of the container being skipped, 0 when none
  std::string buf_;             // parts of the current key, string or number
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Words the syntax error at offset `at`: the offending character and what was expected there, as
// far as the parser's state tells.
std::string syntaxError(std::string_view text, std::size_t at, bj::error_code ec, const Decoder& d) {
  if (ec == bj::error::too_deep) return "json: exceeded max depth";
  if (at >= text.size() || ec == bj::error::incomplete) return "unexpected end of JSON input";
  std::string msg = "invalid character " + quoteChar(static_cast<unsigned char>(text[at])) + " ";
  std::size_t p = at;
  while (p > 0 && isSpace(text[p - 1])) --p;
  char prev = p > 0 ? text[p - 1] : '\0';
  char container = d.kinds.empty() ? '\0' : d.kinds.back();
  if (ec == bj::error::extra_data) {
    msg += "after top-level value";
  } else if (ec == bj::error::expected_hex_digit) {
    msg += "in \\u hexadecimal character escape";
  } else if (ec == bj::error::exponent_overflow) {
    msg += "in numeric literal (exponent out of range)";
  } else if (static_cast<unsigned char>(text[at]) < 0x20) {
    msg += "in string literal";  // blanks between tokens are skipped, so this one is in a string
  } else if (prev == '\\') {
    msg += "in string escape code";  // outside strings a backslash is itself the offending byte
  } else if (d.afterKey && prev == '"') {
    msg += "after object key";
  } else if (d.afterValue && prev != ',' && prev != ':') {
    if (container == 'o')
      msg += "after object key:value pair";
    else if (container == 'a')
      msg += "after array element";
    else
      msg += "after top-level value";
  } else if (prev == '{' || (prev == ',' && container == 'o')) {
    msg += "looking for beginning of object key string";
  } else if (p == 0 || prev == '[' || prev == ',' || prev == ':') {
    // The parser may point at the start of a literal that breaks off further on.
    for (std::string_view literal : {"true", "false", "null"}) {
      if (text[at] != literal[0]) continue;
      std::size_t k = 1;
      while (k < literal.size() && at + k < text.size() && text[at + k] == literal[k]) ++k;
      if (k == literal.size()) break;
      if (at + k >= text.size()) return "unexpected end of JSON input";
      return "invalid character " + quoteChar(static_cast<unsigned char>(text[at + k])) + " in literal";
    }
    msg += "looking for beginning of value";
  } else if ((prev >= '0' && prev <= '9') || prev == '-' || prev == '+' || prev == '.' || prev == 'e' || prev == 'E') {
    msg += "in numeric literal";
  } else {
    msg += "in literal";
  }
  return msg;
}

}  // namespace

struct ProxyDecoder::Impl {
  static bj::parse_options options() {
    bj::parse_options o;
    o.max_depth = kMaxDepth;
    o.allow_invalid_utf8 = true;  // each bad byte becomes U+FFFD in the decoded strings
    return o;
  }

  // One fresh parse of text; the offset where it stopped.
  std::size_t parse(std::string_view text, bj::error_code& ec) {
    parser.reset();
    parser.handler().Reset();
    ec = {};
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops after one complete value; anything left is extra data.
    if (!ec && used < text.size()) ec = bj::error::extra_data;
    return used;
  }

  bool decodeGeneral(std::string_view text);

  bj::basic_parser<Decoder> parser{options()};
  ProxyView view;
  std::string error;
  std::string rewritten;
};

bool ProxyDecoder::Impl::decodeGeneral(std::string_view text) {
  bj::error_code ec;
  std::size_t used = parse(text, ec);
  if (ec) {
    // Only a failed parse can have met a lone surrogate escape (see replaceLoneSurrogates);
    // the parse of the rewritten text decides.
    if (std::optional<std::string> replaced = replaceLoneSurrogates(text)) {
      rewritten = std::move(*replaced);
      text = rewritten;
      used = parse(text, ec);
    }
  }
  Decoder& d = parser.handler();
  if (ec) {
    error = syntaxError(text, used, ec, d);
    return false;
  }
  if (!d.firstError.empty()) {
    error.swap(d.firstError);
    return false;
  }
  view = {d.proxy.proxies.http, d.proxy.proxies.https, d.proxy.expire, d.proxy.pk};
  return true;
}

ProxyDecoder::ProxyDecoder() : impl_(std::make_unique<Impl>()) {}
ProxyDecoder::~ProxyDecoder() = default;

bool ProxyDecoder::Decode(std::string_view text) {
  impl_->error.clear();
  // Nearly every item is in the writer's usual form; only the others meet the general parser.
  if (detail::DecodeCanonical(text, impl_->view)) return true;
  return impl_->decodeGeneral(text);
}

ProxyView ProxyDecoder::Decoded() const { return impl_->view; }
const std::string& ProxyDecoder::Error() const { return impl_->error; }

Result<Proxy> DecodeProxy(std::string_view text) {
  ProxyDecoder decoder;
  if (!decoder.Decode(text)) return Result<Proxy>::Fail(decoder.Error());
  const ProxyView v = decoder.Decoded();
  return Proxy{{std::string(v.http), std::string(v.https)}, v.expire, v.pk};
}

}  // namespace proxy
