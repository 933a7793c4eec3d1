// Reading one request from raw bytes: header-block limit, request line and fields, discarded body,
// and the request target's path and query.

// Beast's parser, instantiated here, trips g++ 12's -Wmaybe-uninitialized on a boost::optional
// that is always set before use (seen in the sanitizer build's inlining); the warning is noise here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "http/request_reader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace http {

namespace beast = boost::beast;

namespace detail {

void HeadParser::on_request_impl(beast::http::verb, beast::string_view methodText, beast::string_view targetText,
                                 int versionNumber, beast::error_code& ec) {
  ec = {};
  method_ = std::string_view(methodText.data(), methodText.size());
  target_ = std::string_view(targetText.data(), targetText.size());
  version_ = versionNumber;
}

void HeadParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = beast::http::error::bad_method;  // never called for a request parser
}

void HeadParser::on_field_impl(beast::http::field, beast::string_view nameText, beast::string_view valueText,
                               beast::error_code& ec) {
  ec = {};
  if (headerDone_) return;
  std::string_view name(nameText.data(), nameText.size());
  std::string_view value(valueText.data(), valueText.size());
  // An obs-folded value is rebuilt by Beast in a buffer that lives only during this call.
  const char* begin = block_.data();
  const char* end = begin + block_.size();
  if (!value.empty() && (value.data() < begin || value.data() + value.size() > end)) {
    // Reserved to the block's size before the first folded value of a request (none points into
    // it yet); a folded value is shorter than its raw lines, so later appends never reallocate and
    // earlier views stay valid.
    if (folded_.empty()) folded_.reserve(block_.size());
    std::size_t at = folded_.size();
    folded_.append(value);
    value = std::string_view(folded_).substr(at, value.size());
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  fields_.push_back(Field{name, value});
}

}  // namespace detail

namespace {
// Stores kept this large after a request are given back rather than held by an idle connection.
constexpr std::size_t kKeepBlockCapacity = 64 * 1024;
constexpr std::size_t kKeepFieldCount = 64;
// A chunk-size line with its extensions: real clients send a few bytes; anything this long is
// an attempt to make the server buffer an endless line.
constexpr std::size_t kMaxChunkLineBytes = 4096;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

RequestReader::RequestReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes) {}

void RequestReader::Reset() {
  parser_.reset();
  started_ = false;
  headerDone_ = false;
  scanned_ = 0;
  bodyBytes_ = 0;
  fields_.clear();
  if (fields_.capacity() > kKeepFieldCount) std::vector<Field>().swap(fields_);
  if (block_.capacity() > kKeepBlockCapacity) {
    std::string().swap(block_);
    std::string().swap(folded_);
  }
  block_.clear();
  folded_.clear();
}

std::size_t FindHeaderEnd(std::string_view data, std::size_t from) {
  // The terminator may straddle the previous search's end.
  std::size_t i = from > 3 ? from - 3 : 0;
  while (i + 4 <= data.size()) {
    const void* cr = std::memchr(data.data() + i, '\r', data.size() - i);
    if (cr == nullptr) return 0;
    i = static_cast<std::size_t>(static_cast<const char*>(cr) - data.data());
    if (i + 4 > data.size()) return 0;
    if (data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') return i + 4;
    ++i;
  }
  return 0;
}

std::size_t RequestReader::RetainedBytes() const {
  return block_.capacity() + folded_.capacity() + fields_.capacity() * sizeof(Field);
}

bool HasBareLineFeed(std::string_view data, std::size_t from) {
  std::size_t i = from;
  while (i < data.size()) {
    const void* lf = std::memchr(data.data() + i, '\n', data.size() - i);
    if (lf == nullptr) return false;
    i = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
    if (i == 0 || data[i - 1] != '\r') return true;
    ++i;
  }
  return false;
}

RequestReader::Status RequestReader::Feed(std::string_view input, std::size_t& consumed) {
  consumed = 0;
  if (!input.empty()) started_ = true;
  if (!headerDone_) return parseBlock(input, consumed);
  return feedBody(input, consumed);
}

RequestReader::Status RequestReader::parseBlock(std::string_view input, std::size_t& consumed) {
  std::size_t end = FindHeaderEnd(input, scanned_);
  // Only bytes within the header limit are searched, so that a bare LF beyond it gives the same
  // answer (431) whether it arrived with them or later.
  const std::size_t searched = std::min(end == 0 ? input.size() : end, maxHeaderBytes_);
  if (HasBareLineFeed(input.substr(0, searched), scanned_)) return Status::kMalformed;
  if (end == 0) {
    scanned_ = input.size();
    // Without a terminator in these bytes, the block is longer than all of them.
    return input.size() >= maxHeaderBytes_ ? Status::kHeaderTooLarge : Status::kNeedMore;
  }
  if (end > maxHeaderBytes_) return Status::kHeaderTooLarge;

  block_.assign(input.data(), end);
  consumed = end;
  headerDone_ = true;
  parser_.emplace(block_, fields_, folded_);
  parser_->eager(true);
  // The block's size was checked above, exactly; Beast's own limit is approximate.
  parser_->header_limit(std::numeric_limits<std::uint32_t>::max());
  parser_->body_limit(maxBodyBytes_);

  beast::error_code ec;
  std::size_t used = parser_->put(boost::asio::buffer(block_.data(), block_.size()), ec);
  if (ec == beast::http::error::body_limit) return Status::kBodyTooLarge;
  // Beast refuses an obs-folded value over its fold buffer as a header limit.
  if (ec == beast::http::error::header_limit) return Status::kHeaderTooLarge;
  if (ec || used != block_.size() || !parser_->is_header_done()) return Status::kMalformed;
  if (Status s = checkFraming(); s != Status::kDone) return s;
  if (parser_->is_done()) return Status::kDone;
  std::size_t more = 0;
  Status s = feedBody(input.substr(end), more);
  consumed += more;
  return s;
}

// Where a request's body ends must be beyond doubt, or a proxy in front of the server and the
// server itself could split the byte stream into different requests. So a Transfer-Encoding
// must end in exactly one chunked (400 otherwise, 501 for another coding before it), HTTP/1.0
// may not use it at all, and an HTTP/1.1 request names exactly one Host. Beast itself refuses
// Transfer-Encoding beside Content-Length and Content-Lengths that disagree.
RequestReader::Status RequestReader::checkFraming() const {
  int hosts = 0;
  bool transferEncoding = false;
  int codings = 0, chunked = 0, others = 0;
  std::string_view last;
  for (const Field& f : fields_) {
    if (text::EqualFoldAscii(f.name, "host")) {
      ++hosts;
      continue;
    }
    if (!text::EqualFoldAscii(f.name, "transfer-encoding")) continue;
    transferEncoding = true;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view coding = trimBlanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty()) continue;  // empty list elements are allowed and mean nothing
      ++codings;
      last = coding;
      if (text::EqualFoldAscii(coding, "chunked")) {
        ++chunked;
      } else {
        ++others;
      }
    }
  }
  const int version = parser_->Version();
  if (hosts > 1 || (version >= 11 && hosts == 0)) return Status::kMalformed;
  if (!transferEncoding) return Status::kDone;
  if (version < 11 || codings == 0 || !text::EqualFoldAscii(last, "chunked") || chunked != 1) return Status::kMalformed;
  if (others > 0) return Status::kNotImplemented;
  return Status::kDone;
}

// Input that Beast left unconsumed is an incomplete piece of chunked framing: a chunk-size line
// (bounded by kMaxChunkLineBytes) or the last chunk with its trailers (bounded like a header
// block). Either way it also counts against the body limit.
RequestReader::Status RequestReader::checkPendingBody(std::string_view pending) const {
  // Each bound is crossed at some length of pending input; the one crossed first decides, so the
  // answer is the same however the bytes were cut into reads.
  Status status = Status::kNeedMore;
  std::size_t crossedAt = std::numeric_limits<std::size_t>::max();
  auto bound = [&](std::size_t limit, Status over) {
    if (pending.size() > limit && limit < crossedAt) {
      crossedAt = limit;
      status = over;
    }
  };
  bound(maxBodyBytes_ - std::min(bodyBytes_, maxBodyBytes_), Status::kBodyTooLarge);
  const std::size_t lineStart = pending.substr(0, 2) == "\r\n" ? 2 : 0;  // the end of the last chunk's data
  const std::string_view line = pending.substr(lineStart);
  const std::size_t eol = line.find("\r\n");
  if (eol == std::string_view::npos || eol > kMaxChunkLineBytes) {
    bound(lineStart + kMaxChunkLineBytes, Status::kMalformed);
  } else {
    const std::string_view size = line.substr(0, std::min(eol, line.find_first_of("; \t")));
    const bool lastChunk = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
    if (lastChunk) bound(maxHeaderBytes_, Status::kHeaderTooLarge);
  }
  return status;
}

RequestReader::Status RequestReader::feedBody(std::string_view input, std::size_t& consumed) {
  while (!parser_->is_done()) {
    if (input.empty()) return Status::kNeedMore;
    beast::error_code ec;
    std::size_t used = parser_->put(boost::asio::buffer(input.data(), input.size()), ec);
    consumed += used;
    bodyBytes_ += used;
    input.remove_prefix(used);
    if (bodyBytes_ > maxBodyBytes_) return Status::kBodyTooLarge;
    if (ec == beast::http::error::need_more) {
      if (used == 0) return checkPendingBody(input);
      continue;
    }
    if (ec == beast::http::error::body_limit) return Status::kBodyTooLarge;
    if (ec) return Status::kMalformed;
  }
  return Status::kDone;
}

bool SplitTarget(std::string_view method, std::string_view target, std::string_view& rawPath,
                 std::string_view& rawQuery) {
  rawQuery = {};
  std::size_t q = target.find('?');
  std::string_view rest = target.substr(0, q);
  if (q != std::string_view::npos) rawQuery = target.substr(q + 1);

  if (target == "*" || (!rest.empty() && rest.front() == '/')) {
    rawPath = rest;
    return true;
  }
  if (method == "CONNECT") {
    // An authority ("host:port"): no path, unless one follows the authority.
    std::size_t slash = rest.find('/');
    rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return true;
  }
  // Absolute form: scheme ":" then "//authority" and the path, or an opaque part without a path.
  std::size_t i = 0;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < rest.size() && rest[i] != ':') {
    char c = rest[i];
    bool ok = isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    ++i;
  }
  if (i == 0 || i == rest.size()) return false;
  std::string_view afterScheme = rest.substr(i + 1);
  if (afterScheme.substr(0, 2) != "//") {
    if (!afterScheme.empty() && afterScheme.front() == '/') {
      rawPath = afterScheme;
    } else {
      rawPath = {};
    }
    return true;
  }
  std::string_view authorityAndPath = afterScheme.substr(2);
  std::size_t slash = authorityAndPath.find('/');
  rawPath = slash == std::string_view::npos ? std::string_view() : authorityAndPath.substr(slash);
  return true;
}

bool DecodePath(std::string_view raw, std::string& out) { return text::PercentDecode(raw, out, text::Plus::kLiteral); }

std::string ClientIpText(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  if (v6.scope_id() != 0) return {};
  return v6.to_string();
}

}  // namespace http
