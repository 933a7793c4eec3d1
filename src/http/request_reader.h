// Reading one request from raw bytes, without I/O: the exact header-block limit, Beast's parse of
// the request line and fields, the body read and thrown away, and the target split into path and
// query as the pipeline sees them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace http {

namespace detail {

// Beast's request parser with our own field storage: every name and value is a view into the
// header block (or, for the rare obs-folded value, into a side store reserved up front so it never
// moves). Beast's own fields container is avoided on purpose: it keeps field offsets in 16 bits
// and throws on a single field over about 64 KB.
class HeadParser final : public boost::beast::http::basic_parser<true> {
 public:
  HeadParser(std::string_view block, std::vector<Field>& fields, std::string& folded)
      : block_(block), fields_(fields), folded_(folded) {}

  // The request line, valid once the header is parsed.
  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  int Version() const { return version_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view methodText,
                       boost::beast::string_view targetText, int versionNumber, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override {
    ec = {};
    headerDone_ = true;
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

  std::string_view method_;
  std::string_view target_;
  int version_ = 0;
  std::string_view block_;
  std::vector<Field>& fields_;
  std::string& folded_;
  // Fields after the header are the trailers of a chunked body: they lie in transient input and
  // are not request headers, so they are dropped.
  bool headerDone_ = false;
};

}  // namespace detail

class RequestReader {
 public:
  // kNotImplemented: a transfer coding other than chunked, which the reader cannot undo.
  enum class Status { kNeedMore, kDone, kMalformed, kHeaderTooLarge, kBodyTooLarge, kNotImplemented };

  RequestReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts the next request; views from the previous one become invalid. Stores grown past a
  // small size by the previous request are given back, so an idle connection holds little.
  void Reset();

  // Offers the unread input (the same bytes again plus new ones after kNeedMore). consumed is set
  // to how many leading bytes belong to this request and were taken; the caller drops them.
  // Bytes after a kDone request are the next request's (pipelining).
  Status Feed(std::string_view input, std::size_t& consumed);

  // Whether any byte of the current request has been offered.
  bool Started() const { return started_; }

  // Valid after kDone until the next Reset.
  std::string_view Method() const { return parser_->Method(); }
  std::string_view Target() const { return parser_->Target(); }
  int Version() const { return parser_->Version(); }
  bool KeepAlive() const { return parser_->keep_alive(); }
  const std::vector<Field>& Fields() const { return fields_; }

  // The bytes of storage the reader keeps between requests (its header block, folded values and
  // field list).
  std::size_t RetainedBytes() const;

 private:
  Status parseBlock(std::string_view input, std::size_t& consumed);
  Status checkFraming() const;
  Status feedBody(std::string_view input, std::size_t& consumed);
  Status checkPendingBody(std::string_view pending) const;

  std::size_t maxHeaderBytes_;
  std::size_t maxBodyBytes_;
  bool started_ = false;
  bool headerDone_ = false;
  std::size_t scanned_ = 0;  // input bytes already searched for the end of the header block
  // Bytes of the body phase taken so far: data and chunked framing (size lines, extensions,
  // trailers) alike, all of which count against the body limit.
  std::size_t bodyBytes_ = 0;
  std::string block_;  // the header block of the current request; fields point into it
  std::string folded_;
  std::vector<Field> fields_;
  std::optional<detail::HeadParser> parser_;
};

// The offset just past the blank line that ends the header block, searching data from `from`
// (earlier bytes are known not to hold it); 0 when the block is not complete yet.
std::size_t FindHeaderEnd(std::string_view data, std::size_t from);

// Whether data holds, at or after `from`, a line feed not preceded by a carriage return. Such a
// request is refused: lines end in CRLF, and a peer that frames lines differently from this
// server is how requests get smuggled past a proxy in front of it.
bool HasBareLineFeed(std::string_view data, std::size_t from);

// Splits a request target into the path as received and the raw query (the text after the first
// "?"). Origin-form and "*" are taken as they stand; an absolute-form target (or a CONNECT
// authority) yields its path part. False when the target has no form a request may use.
bool SplitTarget(std::string_view method, std::string_view target, std::string_view& rawPath,
                 std::string_view& rawQuery);

// Percent-decodes a path into out ("+" stays "+"); false on a malformed escape.
bool DecodePath(std::string_view raw, std::string& out);

// The client address text: dotted IPv4 for IPv4 and IPv4-mapped IPv6, compressed IPv6 otherwise;
// "" for a scoped IPv6 address, which has no plain form.
std::string ClientIpText(const boost::asio::ip::address& address);

}  // namespace http
