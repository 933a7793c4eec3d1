// The per-request context handed to every stage: the request as received, the reply being built,
// and the position in the route's chain of stages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Context;

// A stage of a chain: request log, fault guard, authentication, handler. A stage that wants the
// rest of the chain to run calls co_await ctx.Next(); one that ends the request calls ctx.Abort()
// (or a reply helper that aborts) and returns.
using Stage = std::function<boost::asio::awaitable<void>(Context&)>;
using Chain = std::vector<Stage>;

struct Field {
  std::string_view name;
  std::string_view value;
};

// What the server tells a stage that may wait long: whether its client has gone.
class PeerWatch {
 public:
  virtual ~PeerWatch() = default;
  // Completes once the client has closed or reset its side of the connection. Cancellable.
  virtual boost::asio::awaitable<void> Gone() = 0;
};

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- Filled by the server before dispatch; stages only read these. ----
  std::string method;                 // exactly as received
  std::string path;                   // the percent-decoded path, not cleaned
  std::string rawPath;                // the path as received, before decoding
  std::string rawQuery;               // the text after the first "?", "" when there is none
  std::string clientIp;               // host part of the peer address, canonical form; "" when unknown
  std::vector<Field> requestHeaders;  // views into the server's request, valid during dispatch;
                                      // values already stripped of leading/trailing blanks

  // Clears everything so the context can serve the next request (contexts are recycled). Stores
  // grown past a small size by the last request are given back, so an idle connection holds
  // little.
  void Reset();
  // The bytes of storage the context keeps between requests.
  std::size_t RetainedBytes() const;

  // ---- Request accessors. ----
  // The value of the first path parameter with that name, or "".
  std::string_view Param(std::string_view name) const;
  // The first value of key when key occurs in the query at all (even an empty value); otherwise
  // def. The query is parsed once, on first use.
  std::string Query(std::string_view key, std::string_view def);
  // The first value of the request header, names matched without regard to case; or "".
  std::string_view GetHeader(std::string_view name) const;

  // Completes once the client has gone; never while it is there, unless cancelled (race it
  // against a long wait, so that the wait ends when nobody is left to answer).
  boost::asio::awaitable<void> PeerGone();
  // Set by the server for the request it dispatches; null where it cannot tell.
  void SetPeerWatch(PeerWatch* watch) { peerWatch_ = watch; }

  // ---- Chain control. ----
  // Runs the remaining stages of the chain, then returns to the caller.
  boost::asio::awaitable<void> Next();
  // No stage after the current one starts.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // ---- Reply. ----
  // Replaces any earlier value of the response header; an empty value removes it.
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view ResponseHeader(std::string_view name) const;
  void SetStatus(int status) { status_ = status; }
  int Status() const { return status_; }
  // Records status, sets Content-Type "application/json; charset=utf-8" unless one is set, and
  // writes the body, which is JSON text already encoded.
  void JSON(int status, std::string body);
  // Records status, sets Content-Type unless one is set, writes body.
  void Write(int status, std::string_view contentType, std::string body);
  // Aborts with a status and no body, unless something was written already.
  void AbortWithStatus(int status);
  bool Written() const { return written_; }
  const std::string& Body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const { return responseHeaders_; }

  // Errors the request log prints after its line.
  void AddError(std::string text, std::string meta = {});
  struct RecordedError {
    std::string text;
    std::string meta;
  };
  const std::vector<RecordedError>& Errors() const { return errors_; }

  // ---- Used by the engine. ----
  void Start(const Chain* chain, std::vector<std::pair<std::string, std::string>> params);
  // The pattern of the route that matched ("" when none did), for the metrics; the engine owns
  // the text.
  void SetRoute(std::string_view pattern) { route_ = pattern; }
  std::string_view Route() const { return route_; }
  std::vector<std::pair<std::string, std::string>>& Params() { return params_; }

 private:
  void parseQuery();

  const Chain* chain_ = nullptr;
  PeerWatch* peerWatch_ = nullptr;
  std::string_view route_;
  std::size_t index_ = 0;  // index of the next stage to run
  bool aborted_ = false;
  bool written_ = false;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> params_;
  bool queryParsed_ = false;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> responseHeaders_;
  std::string body_;
  std::vector<RecordedError> errors_;
};

// Splits a raw query into decoded pairs: split at "&"; a pair holding ";" is skipped; "+" is a
// space; %XX is decoded (a pair with a bad escape is skipped); a key without "=" has "" as value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace http
