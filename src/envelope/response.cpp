// The response envelope, the success reply and HandleError.
#include "envelope/response.h"

#include <utility>

#include "base/json.h"
#include "http/context.h"

namespace {

// Room for the member names, quotes and punctuation around the four values.
constexpr std::size_t kEnvelopeOverhead = 48;

}  // namespace

namespace {

// The envelope's text before its payload, and after it.
void appendHead(std::string& out, std::string_view status, std::string_view message) {
  out.append(R"({"status":)");
  json::AppendString(out, status);
  out.append(R"(,"message":)");
  json::AppendString(out, message);
  out.append(R"(,"data":)");
}

void appendTail(std::string& out, std::string_view error) {
  out.append(R"(,"error":)");
  json::AppendString(out, error);
  out.push_back('}');
}

}  // namespace

void AppendEnvelope(std::string& out, std::string_view status, std::string_view message, std::string_view dataJson,
                    std::string_view error) {
  out.reserve(out.size() + kEnvelopeOverhead + status.size() + message.size() + dataJson.size() + error.size());
  appendHead(out, status, message);
  // The payload is JSON text already; an absent one is still written as a value.
  out.append(dataJson.empty() ? std::string_view("{}") : dataJson);
  appendTail(out, error);
}

std::string EncodeResponse(const Response& r) {
  std::string out;
  AppendEnvelope(out, r.status, r.message, r.data, r.error);
  return out;
}

// The payload is copied once, straight into the reply body; no Response is built on the way.
void Success(http::Context& ctx, std::string dataJson) {
  std::string body;
  AppendEnvelope(body, "ok", "success", dataJson, "");
  ctx.JSON(200, std::move(body));
}

void BeginSuccess(std::string& body) {
  body.reserve(body.size() + kEnvelopeOverhead);
  appendHead(body, "ok", "success");
}

void EndSuccess(http::Context& ctx, std::string body) {
  appendTail(body, "");
  ctx.JSON(200, std::move(body));
}

void HandleError(int code, http::Context& ctx, std::string_view err) {
  std::string body;
  AppendEnvelope(body, "error", "failure", "{}", err);
  ctx.Abort();
  ctx.JSON(code, std::move(body));
}
