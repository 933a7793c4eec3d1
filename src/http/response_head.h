// The response head as the server writes it, without sockets: the status line, header lines
// that request data cannot break out of, the Date text, and the server's own refusals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_reader.h"

namespace http {

// "Mon, 02 Jan 2006 15:04:05 GMT" for now; formatted at most once a second per thread.
std::string_view HttpDate();

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowed(int status);

// Whether c may appear in a header name (an HTTP token character).
bool IsTokenChar(unsigned char c);

// "HTTP/1.1 404 Not Found\r\n"; a code without a known reason reads "HTTP/1.1 599 status code 599".
void AppendStatusLine(std::string& out, int status);

// "name: value\r\n". A name that is not a token is dropped with its value; line breaks inside the
// value become spaces (a value built from request data can never start a header or body of its
// own), and the value is trimmed of blanks.
void AppendHeader(std::string& out, std::string_view name, std::string_view value);

struct ReplyHead {
  int status = 200;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  std::size_t bodySize = 0;
  bool headRequest = false;  // the body is not sent, though its length is announced
  bool close = false;        // the connection closes after this reply
  int version = 11;          // the request's HTTP version, 10 or 11
};

// The whole head of a reply into out (cleared first): status line, the stage's headers, Date,
// Content-Length when a body is allowed (not for a HEAD request with an empty body), Connection
// (close, or keep-alive for an HTTP/1.0 request that stays open), and the blank line.
void WriteReplyHead(std::string& out, const ReplyHead& reply);

// The whole reply (head and plain-text body, closing the connection) for a request the reader
// refused: 400, 413, 431 or 501.
const std::string& RefusalFor(RequestReader::Status status);
// The reply to a request that did not finish arriving within the read deadline: 408.
const std::string& TimeoutRefusal();

}  // namespace http
