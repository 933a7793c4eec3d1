// The per-request context: request accessors, chain control and the reply being built.
#include "http/context.h"

#include "base/text.h"

namespace http {
namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    std::string_view pair = raw;
    std::size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // A ";" used to be a separator too; such a pair is ambiguous, so it is dropped whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair;
    std::string_view value;
    if (std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    std::string k, v;
    if (!text::PercentDecode(key, k, text::Plus::kSpace) || !text::PercentDecode(value, v, text::Plus::kSpace))
      continue;
    pairs.emplace_back(std::move(k), std::move(v));
  }
  return pairs;
}

namespace {
// What a connection may keep between requests: enough for ordinary requests and replies to reuse
// their storage, while one huge request or reply does not stay charged to an idle connection.
constexpr std::size_t kKeepTextBytes = 16 * 1024;
constexpr std::size_t kKeepBodyBytes = 64 * 1024;
constexpr std::size_t kKeepEntries = 64;

void clearText(std::string& s, std::size_t keep) {
  if (s.capacity() > keep) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

template <class T>
void clearList(std::vector<T>& v) {
  if (v.capacity() > kKeepEntries) {
    std::vector<T>().swap(v);
  } else {
    v.clear();
  }
}

template <class T>
std::size_t listBytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

std::size_t pairBytes(const std::vector<std::pair<std::string, std::string>>& v) {
  std::size_t n = listBytes(v);
  for (const auto& [a, b] : v) n += a.capacity() + b.capacity();
  return n;
}
}  // namespace

void Context::Reset() {
  clearText(method, kKeepTextBytes);
  clearText(path, kKeepTextBytes);
  clearText(rawPath, kKeepTextBytes);
  clearText(rawQuery, kKeepTextBytes);
  clearText(clientIp, kKeepTextBytes);
  clearList(requestHeaders);
  chain_ = nullptr;
  route_ = {};
  index_ = 0;
  aborted_ = false;
  written_ = false;
  status_ = 200;
  clearList(params_);
  queryParsed_ = false;
  clearList(query_);
  clearList(responseHeaders_);
  clearText(body_, kKeepBodyBytes);
  clearList(errors_);
}

std::size_t Context::RetainedBytes() const {
  return method.capacity() + path.capacity() + rawPath.capacity() + rawQuery.capacity() + clientIp.capacity() +
         listBytes(requestHeaders) + pairBytes(params_) + pairBytes(query_) + pairBytes(responseHeaders_) +
         body_.capacity() + listBytes(errors_);
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Context::parseQuery() {
  if (queryParsed_) return;
  query_ = ParseQuery(rawQuery);
  queryParsed_ = true;
}

std::string Context::Query(std::string_view key, std::string_view def) {
  parseQuery();
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return std::string(def);
}

std::string_view Context::GetHeader(std::string_view name) const {
  for (const Field& f : requestHeaders) {
    if (text::EqualFoldAscii(f.name, name)) return f.value;
  }
  return {};
}

boost::asio::awaitable<void> Context::Next() {
  // index_ is shared by every nested call, so each stage runs once however deep the nesting.
  while (chain_ != nullptr && !aborted_ && index_ < chain_->size()) {
    const Stage& stage = (*chain_)[index_++];
    co_await stage(*this);
  }
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(responseHeaders_, [name](const auto& h) { return text::EqualFoldAscii(h.first, name); });
  if (!value.empty()) responseHeaders_.emplace_back(std::string(name), std::string(value));
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  for (const auto& [key, value] : responseHeaders_) {
    if (text::EqualFoldAscii(key, name)) return value;
  }
  return {};
}

void Context::JSON(int status, std::string body) { Write(status, kJsonContentType, std::move(body)); }

void Context::Write(int status, std::string_view contentType, std::string body) {
  // Once something is written the status is on its way and cannot change; more body is appended.
  if (!written_) status_ = status;
  if (ResponseHeader(kContentType).empty()) SetHeader(kContentType, contentType);
  if (body_.empty()) {
    body_ = std::move(body);
  } else {
    body_ += body;
  }
  written_ = true;
}

void Context::AbortWithStatus(int status) {
  if (!written_) {
    status_ = status;
    written_ = true;
  }
  Abort();
}

void Context::AddError(std::string text, std::string meta) {
  errors_.push_back(RecordedError{std::move(text), std::move(meta)});
}

void Context::Start(const Chain* chain, std::vector<std::pair<std::string, std::string>> params) {
  chain_ = chain;
  index_ = 0;
  params_ = std::move(params);
}

}  // namespace http
