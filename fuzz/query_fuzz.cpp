// Fuzz target: query parsing and route lookup on arbitrary request text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/context.h"
#include "http/router.h"

namespace {

// Feeds arbitrary text to the query parser, a parameter lookup and the router, and aborts when
// results contradict each other or the input. The route table is built on first use and kept for
// later runs.
const http::Router& serviceRoutes() {
  static const http::Router router = [] {
    http::Router r;
    r.Add("GET", "/crawl/proxy/:scheme/fetch", 0);
    r.Add("GET", "/crawl/proxy/query", 1);
    r.Add("GET", "/crawl/proxy/getips", 2);
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Decoding never grows the text, and a ";" in a result can only come from an escape.
  const bool escapes = input.find('%') != std::string_view::npos;
  std::size_t total = 0;
  for (const auto& [key, value] : http::ParseQuery(input)) {
    total += key.size() + value.size();
    if (!escapes && (key.find(';') != std::string::npos || value.find(';') != std::string::npos)) std::abort();
  }
  if (total > input.size()) std::abort();

  http::Context ctx;
  ctx.rawQuery = std::string(input);
  std::string first = ctx.Query("pk", "\x01");
  // A present pk gives the same value under both defaults. The two may differ only when pk is
  // absent, and then the first lookup must have returned its own default.
  if (ctx.Query("pk", "\x02") != first && first != "\x01") std::abort();

  http::Router::Match match = serviceRoutes().Find("GET", input);
  if (match.value >= 0 && match.redirectTrailingSlash) std::abort();
  // Route 0 is the one pattern with a parameter, so matching /crawl/proxy/http/fetch must yield
  // one value.
  if (match.value == 0 && match.params.size() != 1) std::abort();
  if (match.value < 0 && !match.params.empty()) std::abort();
  if (match.redirectTrailingSlash && (input.empty() || input.back() != '/' || input == "/")) std::abort();
  return 0;
}
