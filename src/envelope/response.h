// The JSON envelope of every answer the service's own code writes, the success reply and
// HandleError, the one way a request fails.
#pragma once

#include <string>
#include <string_view>

namespace http {
class Context;
}

struct Response {
  std::string status;   // "ok" | "error"
  std::string message;  // "success" | "failure"
  std::string data;     // JSON text of the payload; "{}" on failure
  std::string error;    // "" on success
};

// Appends {"status":...,"message":...,"data":...,"error":...}, compact: dataJson is JSON text
// already (empty is written as {}), the others are written as JSON strings. Success, HandleError
// and EncodeResponse all write through it, so the tested text is the served text.
void AppendEnvelope(std::string& out, std::string_view status, std::string_view message, std::string_view dataJson,
                    std::string_view error);

// The envelope of r.
std::string EncodeResponse(const Response& r);

// 200 with the success envelope around dataJson (JSON text).
void Success(http::Context& ctx, std::string dataJson);

// The success reply with its payload written straight into the body, with no copy:
// BeginSuccess(body) appends the envelope's text before the payload; the caller appends the
// payload (JSON text); EndSuccess closes the envelope and sends 200. The same bytes as Success.
void BeginSuccess(std::string& body);
void EndSuccess(http::Context& ctx, std::string body);

// Writes the failure envelope with err in "error", aborts the request, sends status code.
void HandleError(int code, http::Context& ctx, std::string_view err);
