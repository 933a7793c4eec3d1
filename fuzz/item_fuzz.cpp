// Fuzz target for pool item values (written by the pool's outside writer) and for the JSON string
// writer that echoes their text: no crash, and every written string is valid, HTML-safe JSON text.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "proxy/item_decoder.h"
#include "proxy/item_fast_path.h"

namespace {

// The writer's output: quoted, valid UTF-8, no raw control byte, no raw <, > or &, no raw U+2028/9.
void checkWritten(std::string_view in) {
  std::string out;
  json::AppendString(out, in);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  std::string_view body(out.data() + 1, out.size() - 2);
  if (!text::IsValidUtf8(body)) std::abort();
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
    if (c == '"' && (i == 0 || body[i - 1] != '\\')) std::abort();
    if (body.substr(i, 3) == "\xE2\x80\xA8" || body.substr(i, 3) == "\xE2\x80\xA9") std::abort();
  }
  // Text that needs no escaping is written unchanged.
  bool plain = text::IsValidUtf8(in);
  for (unsigned char c : in) plain = plain && c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  if (plain && in.find("\xE2\x80\xA8") == std::string_view::npos && in.find("\xE2\x80\xA9") == std::string_view::npos &&
      body != in) {
    std::abort();
  }
}

// The short way for the usual form answers only for text that a general JSON parser reads to the
// same record.
void checkCanonical(std::string_view in) {
  proxy::ProxyView v;
  if (!proxy::detail::DecodeCanonical(in, v)) return;
  boost::json::error_code ec;
  boost::json::value doc = boost::json::parse(in, ec);
  if (ec || !doc.is_object()) std::abort();
  const boost::json::object& record = doc.get_object();
  auto integer = [&](const char* key) -> int64_t {
    const boost::json::value* x = record.if_contains(key);
    if (!x) return 0;
    if (!x->is_int64()) std::abort();
    return x->get_int64();
  };
  if (integer("expire") != v.expire || integer("pk") != v.pk) std::abort();
  std::string_view http, https;
  std::size_t known = record.contains("expire") + record.contains("pk");
  if (const boost::json::value* p = record.if_contains("proxies")) {
    ++known;
    if (!p->is_object()) std::abort();
    const boost::json::object& proxies = p->get_object();
    std::size_t strings = 0;
    for (auto [key, out] : {std::pair{"http", &http}, std::pair{"https", &https}}) {
      if (const boost::json::value* s = proxies.if_contains(key)) {
        if (!s->is_string()) std::abort();
        *out = std::string_view(s->get_string());
        ++strings;
      }
    }
    if (strings != proxies.size()) std::abort();
  }
  if (known != record.size() || http != v.http || https != v.https) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkWritten(in);
  checkCanonical(in);
  Result<proxy::Proxy> r = proxy::DecodeProxy(in);
  if (r.ok()) {
    // Decoded text is always valid UTF-8, whatever bytes the item held.
    if (!text::IsValidUtf8(r.value().proxies.http) || !text::IsValidUtf8(r.value().proxies.https)) std::abort();
  } else if (r.error().empty()) {
    std::abort();
  }
  return 0;
}
