// The response envelope, the success reply and HandleError.
#include "envelope/response.h"

#include <utility>

#include "base/json.h"

namespace {

constexpr std::string_view kSuccessHead = R"({"status":"ok","message":"success","data":)";
constexpr std::string_view kSuccessTail = R"(,"error":""})";
constexpr std::string_view kFailureHead = R"({"status":"error","message":"failure","data":{},"error":)";

}  // namespace

std::string EncodeResponse(const Response& r) {
  std::string out;
  out.reserve(64 + r.status.size() + r.message.size() + r.data.size() + r.error.size());
  json::Writer w(out);
  w.BeginObject();
  w.Key("status").String(r.status);
  w.Key("message").String(r.message);
  // The payload is JSON text already; an absent one is still written as a value.
  w.Key("data").Raw(r.data.empty() ? std::string_view("{}") : std::string_view(r.data));
  w.Key("error").String(r.error);
  w.EndObject();
  return out;
}

// Both replies are built directly rather than through a Response, sparing the hot path a copy of
// the payload; the text is the same as EncodeResponse's.
void Success(http::Context& ctx, std::string dataJson) {
  std::string body;
  body.reserve(kSuccessHead.size() + dataJson.size() + kSuccessTail.size());
  body.append(kSuccessHead).append(dataJson.empty() ? std::string_view("{}") : std::string_view(dataJson));
  body.append(kSuccessTail);
  ctx.JSON(200, std::move(body));
}

void HandleError(int code, http::Context& ctx, std::string_view err) {
  std::string body;
  body.reserve(kFailureHead.size() + err.size() + 8);
  body.append(kFailureHead);
  json::AppendString(body, err);
  body.push_back('}');
  ctx.Abort();
  ctx.JSON(code, std::move(body));
}
