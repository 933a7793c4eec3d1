// RESP2 without I/O: command encoding, the incremental reply reader over hiredis, reply conversions.
#include "redis/resp.h"

#include <hiredis/read.h>

#include <algorithm>
#include <charconv>
#include <new>

#include "base/quote.h"

namespace redis::resp {

namespace {

// A bogus element count must not reserve memory before the elements have arrived.
constexpr std::size_t kMaxReserve = 1024;
// Error texts quote at most this many characters of a reply line.
constexpr std::size_t kQuoteLimit = 100;
// The buffers that replies pass through keep up to this much room between replies, so that a
// connection reading large replies in a row (item hashes) does not grow them anew for each one.
constexpr std::size_t kKeptRoom = 1 << 20;

// What a reply over a bound is refused with, after the offending line.
const std::string kOverBytes = "a reply over " + std::to_string(kMaxReplyBytes >> 20) + " MiB";
const std::string kOverElements = "a reply over " + std::to_string(kMaxReplyElements) + " elements";
const std::string kOverLine = "a line over " + std::to_string(kMaxLineBytes >> 10) + " KiB";

void appendLength(std::string& out, char type, std::size_t n) {
  char buf[32];
  buf[0] = type;
  char* p = std::to_chars(buf + 1, buf + sizeof(buf) - 2, n).ptr;
  *p++ = '\r';
  *p++ = '\n';
  out.append(buf, p);
}

std::string cantParseString(const Reply& reply) {
  return "redis: can't parse reply=" + Quote(HeaderLine(reply), kQuoteLimit) + " reading string";
}

std::string cantParseArray(const Reply& reply) {
  return "redis: can't parse array reply: " + Quote(HeaderLine(reply), kQuoteLimit);
}

}  // namespace

void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  appendLength(out, '*', args.size());
  for (std::string_view arg : args) {
    appendLength(out, '$', arg.size());
    out.append(arg);
    out += "\r\n";
  }
}

std::string HeaderLine(const Reply& reply) {
  // Type byte, then the rest appended (GCC 12 misreads "x" + std::to_string(...) as overlapping).
  auto line = [](char type, std::string_view rest) {
    std::string out(1, type);
    out.append(rest);
    return out;
  };
  switch (reply.type) {
    case ReplyType::kString:
      return line('$', std::to_string(reply.packed ? reply.size : reply.str.size()));
    case ReplyType::kStatus:
      return line('+', reply.str);
    case ReplyType::kError:
      return line('-', reply.str);
    case ReplyType::kInteger:
      return line(':', std::to_string(reply.integer));
    case ReplyType::kNil:
      return "$-1";
    case ReplyType::kArray:
      return line('*', std::to_string(reply.elements.size()));
  }
  return {};
}

Result<std::string> TakeString(Reply& reply) {
  if (reply.type != ReplyType::kString) return Result<std::string>::Fail(cantParseString(reply));
  return std::move(reply.str);
}

FieldValues::FieldValues(std::initializer_list<Pair> pairs) {
  for (const auto& [field, value] : pairs) {
    const std::size_t at = text_.size();
    text_.append(field).append(value);
    spans_.push_back(Span{at, field.size(), at + field.size(), value.size()});
  }
}

bool FieldValues::operator==(const FieldValues& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

Result<FieldValues> TakeFieldValues(Reply& reply) {
  if (reply.type != ReplyType::kArray || reply.elements.size() % 2 != 0) {
    return Result<FieldValues>::Fail(cantParseArray(reply));
  }
  for (const Reply& e : reply.elements) {
    if (e.type != ReplyType::kString) return Result<FieldValues>::Fail(cantParseString(e));
  }
  FieldValues pairs;
  pairs.spans_.reserve(reply.elements.size() / 2);
  if (!reply.elements.empty() && reply.elements[0].packed) {
    pairs.text_ = std::move(reply.str);
    for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
      const Reply& f = reply.elements[i];
      const Reply& v = reply.elements[i + 1];
      pairs.spans_.push_back(FieldValues::Span{f.at, f.size, v.at, v.size});
    }
    return pairs;
  }
  std::size_t total = 0;
  for (const Reply& e : reply.elements) total += e.str.size();
  pairs.text_.reserve(total);
  for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
    const std::string& f = reply.elements[i].str;
    const std::string& v = reply.elements[i + 1].str;
    const std::size_t at = pairs.text_.size();
    pairs.text_.append(f).append(v);
    pairs.spans_.push_back(FieldValues::Span{at, f.size(), at + f.size(), v.size()});
  }
  return pairs;
}

Reader::Reader() { recreate(); }

Reader::~Reader() { redisReaderFree(reader_); }

void Reader::recreate() {
  static redisReplyObjectFunctions functions{CreateString, CreateArray, CreateInteger, CreateNil, FreeObject};
  if (reader_) redisReaderFree(reader_);
  reader_ = redisReaderCreateWithFunctions(&functions);
  if (!reader_) throw std::bad_alloc();
  reader_->privdata = this;
  reader_->maxbuf = kKeptRoom;
}

void Reader::Reset() {
  recreate();
  pending_.clear();
  pendingStart_ = itemEnd_ = replyStart_ = skipTo_ = fed_;
  skipped_ = 0;
  elements_ = 0;
  tooManyElements_ = false;
}

void Reader::Feed(const char* data, std::size_t size) {
  if (size == 0) return;
  if (redisReaderFeed(reader_, data, size) != REDIS_OK) throw std::bad_alloc();
  // The body of the bulk string under way is the underlying parser's to keep, not a second copy here.
  const std::size_t skip = skipTo_ > fed_ ? static_cast<std::size_t>(std::min<std::uint64_t>(skipTo_ - fed_, size)) : 0;
  skipped_ += skip;
  pending_.append(data + skip, size - skip);
  fed_ += size;
}

void Reader::trim() {
  // A bulk string's skipped body lies before itemEnd_ once the string is complete, and after it before.
  std::uint64_t drop = itemEnd_ - pendingStart_;
  if (skipped_ > 0 && itemEnd_ >= skipTo_) {
    drop -= skipped_;
    skipped_ = 0;
  }
  pending_.erase(0, static_cast<std::size_t>(drop));
  pendingStart_ = itemEnd_;
}

Reader::Status Reader::fail(std::string_view why) {
  // The item that failed starts where the last complete one ended.
  trim();
  std::string_view line(pending_);
  line = line.substr(0, line.find("\r\n"));
  error_ = "redis: invalid reply: " + Quote(line, kQuoteLimit);
  if (!why.empty()) error_.append(": ").append(why);
  Reset();
  return Status::kMalformed;
}

std::string Reader::checkBounds() {
  if (fed_ - replyStart_ > kMaxReplyBytes) return kOverBytes;
  const std::string_view item(pending_);
  const std::size_t eol = item.find("\r\n");
  if (eol == std::string_view::npos) return item.size() > kMaxLineBytes ? kOverLine : "";
  // A bulk string whose length is known and not yet checked (skipTo_ then lies before it).
  if (item[0] != '$' || skipTo_ > itemEnd_) return "";
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(item.data() + 1, item.data() + eol, length);
  if (ec == std::errc::invalid_argument) return "";  // a nil, or a length the parser refuses
  if (ec == std::errc::result_out_of_range || length > kMaxReplyBytes) return kOverBytes;
  const std::uint64_t bulkEnd = itemEnd_ + eol + 2 + length + 2;
  if (bulkEnd - replyStart_ > kMaxReplyBytes) return kOverBytes;
  // The string is incomplete, so every byte here after its length line is part of its body.
  skipTo_ = bulkEnd;
  skipped_ = pending_.size() - (eol + 2);
  pending_.resize(eol + 2);
  return "";
}

Reader::Status Reader::Next() {
  if (fed_ == replyStart_) return Status::kIncomplete;
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) return fail(tooManyElements_ ? kOverElements : "");
  trim();
  if (!reply) {
    const std::string why = checkBounds();
    return why.empty() ? Status::kIncomplete : fail(why);
  }
  replyStart_ = itemEnd_;
  elements_ = 0;
  if (root_.type == ReplyType::kArray) packedSize_ = std::min(root_.str.size(), kKeptRoom);
  return Status::kReply;
}

void Reader::itemEnds(std::size_t offsetInBuffer) { itemEnd_ = fed_ - (reader_->len - offsetInBuffer); }

resp::Reply* Reader::slot(const redisReadTask* task) {
  if (!task->parent) return &root_;
  auto* parent = static_cast<resp::Reply*>(task->parent->obj);
  if (static_cast<std::size_t>(task->idx) != parent->elements.size()) return nullptr;
  return &parent->elements.emplace_back();
}

void* Reader::CreateString(const redisReadTask* task, char* str, std::size_t len) {
  auto* self = static_cast<Reader*>(task->privdata);
  const redisReader* r = self->reader_;
  // Only the range check stands between a bogus length and a read past the buffer.
  if (str < r->buf || static_cast<std::size_t>(str - r->buf) > r->len) return nullptr;
  const std::size_t offset = static_cast<std::size_t>(str - r->buf);
  if (len > r->len - offset || r->len - offset - len < 2 || str[len] != '\r' || str[len + 1] != '\n') return nullptr;
  resp::Reply* slot = self->slot(task);
  if (!slot) return nullptr;
  slot->type = task->type == REDIS_REPLY_STRING  ? ReplyType::kString
               : task->type == REDIS_REPLY_ERROR ? ReplyType::kError
                                                 : ReplyType::kStatus;
  slot->elements.clear();
  slot->packed = self->packArrays_ && task->parent && slot->type == ReplyType::kString;
  if (slot->packed) {
    slot->str.clear();
    slot->at = self->root_.str.size();
    slot->size = len;
    self->root_.str.append(str, len);
  } else {
    slot->str.assign(str, len);
  }
  self->itemEnds(offset + len + 2);
  return slot;
}

void* Reader::CreateArray(const redisReadTask* task, int elements) {
  auto* self = static_cast<Reader*>(task->privdata);
  if (elements < 0) return nullptr;
  // Counted as declared, so that a bogus count fails before its elements arrive.
  self->elements_ += static_cast<std::size_t>(elements);
  if (self->elements_ > kMaxReplyElements) {
    self->tooManyElements_ = true;
    return nullptr;
  }
  resp::Reply* slot = self->slot(task);
  if (!slot) return nullptr;
  slot->type = ReplyType::kArray;
  slot->packed = false;
  // The outermost array's str starts empty for the strings packed into it, with the room the last
  // one took (the caller usually takes the text away with the reply).
  slot->str.clear();
  if (!task->parent && self->packArrays_) slot->str.reserve(self->packedSize_);
  slot->elements.clear();
  slot->elements.reserve(std::min<std::size_t>(static_cast<std::size_t>(elements), kMaxReserve));
  self->itemEnds(self->reader_->pos);
  return slot;
}

void* Reader::CreateInteger(const redisReadTask* task, long long value) {
  auto* self = static_cast<Reader*>(task->privdata);
  resp::Reply* slot = self->slot(task);
  if (!slot) return nullptr;
  slot->type = ReplyType::kInteger;
  slot->packed = false;
  slot->integer = value;
  slot->str.clear();
  slot->elements.clear();
  self->itemEnds(self->reader_->pos);
  return slot;
}

void* Reader::CreateNil(const redisReadTask* task) {
  auto* self = static_cast<Reader*>(task->privdata);
  resp::Reply* slot = self->slot(task);
  if (!slot) return nullptr;
  slot->type = ReplyType::kNil;
  slot->packed = false;
  slot->str.clear();
  slot->elements.clear();
  // A nil array's line is consumed by now; a nil bulk's "-1\r\n" is not yet.
  self->itemEnds(self->reader_->pos + (task->type == REDIS_REPLY_STRING ? 4 : 0));
  return slot;
}

}  // namespace redis::resp
