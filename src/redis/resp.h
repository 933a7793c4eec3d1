// RESP2 without I/O: commands out as arrays of bulk strings, replies in from byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

struct redisReader;
struct redisReadTask;

namespace redis {
// The text of a nil reply, as callers see it.
inline constexpr std::string_view kNilText = "redis: nil";
}  // namespace redis

namespace redis::resp {

// Bounds on one reply, past which the reader refuses it as malformed. The largest replies a pool
// sees are HGETALLs of item hashes (about 130 bytes and two elements per item, so some 500,000
// items fit) and CLUSTER SLOTS (at most 16,384 ranges of some 20 elements, a few MiB).
inline constexpr std::size_t kMaxReplyBytes = 64 << 20;    // on the wire, nested items included
inline constexpr std::size_t kMaxReplyElements = 1 << 20;  // of all its arrays together
// A line (status, error, integer, or a length) without its CRLF; the underlying parser scans a
// line anew each time bytes arrive, so a long one trickling in would cost time quadratic in it.
inline constexpr std::size_t kMaxLineBytes = 64 << 10;

enum class ReplyType : std::uint8_t { kString, kStatus, kError, kInteger, kNil, kArray };

// The reply types a command can answer with; an error reply is always one of them. A reply of
// another type means the connection is out of step with its commands.
class ReplyTypes {
 public:
  constexpr ReplyTypes(std::initializer_list<ReplyType> types) {
    for (ReplyType t : types) bits_ |= bit(t);
  }
  static constexpr ReplyTypes Any() {
    return {ReplyType::kString, ReplyType::kStatus, ReplyType::kInteger, ReplyType::kNil, ReplyType::kArray};
  }
  constexpr bool Has(ReplyType type) const { return type == ReplyType::kError || (bits_ & bit(type)) != 0; }

 private:
  static constexpr std::uint8_t bit(ReplyType type) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(type));
  }
  std::uint8_t bits_ = 0;
};

struct Reply {
  ReplyType type = ReplyType::kNil;
  std::int64_t integer = 0;  // kInteger
  // kString (bulk), kStatus and kError (the line without its type byte). From a reader that packs
  // arrays, the strings inside an array are not here: they lie one after another in the outermost
  // array's str, this one at [at, at + size), and packed is set.
  std::string str;
  std::vector<Reply> elements;  // kArray
  std::size_t at = 0;
  std::size_t size = 0;
  bool packed = false;
};

// Field/value pairs (HGETALL) kept as one text and the places of the pairs in it, so that a large
// hash costs two allocations, not two per field.
class FieldValues {
 public:
  using Pair = std::pair<std::string_view, std::string_view>;

  FieldValues() = default;
  FieldValues(std::initializer_list<Pair> pairs);

  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  Pair operator[](std::size_t i) const {
    const Span& s = spans_[i];
    return {std::string_view(text_).substr(s.field, s.fieldSize), std::string_view(text_).substr(s.value, s.valueSize)};
  }
  // The bytes of all fields and values together.
  std::size_t TextSize() const { return text_.size(); }

  class Iterator {
   public:
    Iterator(const FieldValues* owner, std::size_t i) : owner_(owner), i_(i) {}
    Pair operator*() const { return (*owner_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const FieldValues* owner_;
    std::size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, spans_.size()); }

  bool operator==(const FieldValues& other) const;

 private:
  friend Result<FieldValues> TakeFieldValues(Reply& reply);
  struct Span {
    std::size_t field, fieldSize, value, valueSize;
  };
  std::string text_;
  std::vector<Span> spans_;
};

// Appends one command, an array of bulk strings, to out (which keeps its capacity between commands).
void AppendCommand(std::string& out, std::initializer_list<std::string_view> args);

// The first line of a reply as it came over the wire, without CRLF ("*2", "$3", ":1", "+OK").
std::string HeaderLine(const Reply& reply);

// A reply read as one bulk string; status and integer replies do not count as one.
// Callers handle kError and kNil before converting; both fail here with the line quoted.
Result<std::string> TakeString(Reply& reply);
// A reply read as field/value pairs (HGETALL): an array of an even number of bulk strings. A
// packed reply gives up its text to the result.
Result<FieldValues> TakeFieldValues(Reply& reply);

// Incremental reply parser: Feed bytes as they arrive, then call Next until it says kIncomplete.
// The reply it yields lives in the reader and is overwritten by the next one, so a connection
// parses every reply into the same storage. After kMalformed the reader starts over empty (the
// underlying parser's errors are sticky, so it is recreated); the stream is unusable by then anyway.
// A reply over the bounds above is malformed; a bulk string whose declared length would take it
// there is refused as soon as its length has arrived, before any of its bytes.
class Reader {
 public:
  enum class Status { kIncomplete, kReply, kMalformed };

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Packs the strings inside arrays into the outermost array's text (see Reply).
  void PackArrays(bool pack) { packArrays_ = pack; }

  void Feed(const char* data, std::size_t size);
  Status Next();

  // Valid after kReply until the next Feed or Next.
  resp::Reply& Reply() { return root_; }
  // Valid after kMalformed: "redis: invalid reply: %q" with the offending line, and for a reply
  // over a bound, which one.
  const std::string& Error() const { return error_; }
  // Bytes fed but not yet part of a returned reply.
  bool HasBuffered() const { return fed_ != replyStart_; }
  // Drops everything fed so far.
  void Reset();

 private:
  static void* CreateString(const ::redisReadTask* task, char* str, std::size_t len);
  static void* CreateArray(const ::redisReadTask* task, int elements);
  static void* CreateInteger(const ::redisReadTask* task, long long value);
  static void* CreateNil(const ::redisReadTask* task);
  static void FreeObject(void*) {}
  resp::Reply* slot(const ::redisReadTask* task);
  // Notes where the item just parsed ends, counted from the buffer start of the underlying parser.
  void itemEnds(std::size_t offsetInBuffer);
  void recreate();
  // Why the reply under way is over a bound ("" when it is not); notes the end of a bulk string
  // under way, whose bytes pending_ then skips.
  std::string checkBounds();
  Status fail(std::string_view why);
  // Drops the bytes of pending_ before the item under way.
  void trim();

  redisReader* reader_ = nullptr;
  resp::Reply root_;
  // The bytes of the item under way and after it, to quote the offending line and read a bulk
  // string's length; the body of a bulk string (bytes up to skipTo_) is not kept, as the
  // underlying parser holds it anyway.
  std::string pending_;
  std::uint64_t pendingStart_ = 0;  // stream offset of pending_[0]
  std::uint64_t skipped_ = 0;       // bytes of the stream left out of pending_, all before skipTo_
  std::uint64_t skipTo_ = 0;        // stream offset where the bulk string under way ends
  std::uint64_t fed_ = 0;           // stream offset just past the last byte fed
  std::uint64_t itemEnd_ = 0;       // stream offset just past the last complete item
  std::uint64_t replyStart_ = 0;    // stream offset where the reply under way begins
  std::size_t elements_ = 0;        // declared by the arrays of the reply under way
  bool tooManyElements_ = false;
  std::string error_;
  std::size_t packedSize_ = 0;  // the packed text of the last array reply, capped
  bool packArrays_ = false;
};

}  // namespace redis::resp
