// The JSON envelope of every answer the service's own code writes, the success reply and
// HandleError, the one way a request fails.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

struct Response {
  std::string status;   // "ok" | "error"
  std::string message;  // "success" | "failure"
  std::string data;     // JSON text of the payload; "{}" on failure
  std::string error;    // "" on success
};

// {"status":...,"message":...,"data":...,"error":...}, compact.
std::string EncodeResponse(const Response& r);

// 200 with the success envelope around dataJson (JSON text).
void Success(http::Context& ctx, std::string dataJson);

// Writes the failure envelope with err in "error", aborts the request, sends status code.
void HandleError(int code, http::Context& ctx, std::string_view err);
