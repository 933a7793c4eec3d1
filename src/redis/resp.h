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

enum class ReplyType : std::uint8_t { kString, kStatus, kError, kInteger, kNil, kArray };

struct Reply {
  ReplyType type = ReplyType::kNil;
  std::int64_t integer = 0;     // kInteger
  std::string str;              // kString (bulk), kStatus and kError (the line without its type byte)
  std::vector<Reply> elements;  // kArray
};

// Appends one command, an array of bulk strings, to out (which keeps its capacity between commands).
void AppendCommand(std::string& out, std::initializer_list<std::string_view> args);

// The first line of a reply as it came over the wire, without CRLF ("*2", "$3", ":1", "+OK").
std::string HeaderLine(const Reply& reply);

// A reply read as one bulk string; status and integer replies do not count as one.
// Callers handle kError and kNil before converting; both fail here with the line quoted.
Result<std::string> TakeString(Reply& reply);
// A reply read as field/value pairs (HGETALL): an array of an even number of bulk strings.
Result<std::vector<std::pair<std::string, std::string>>> TakeFieldValues(Reply& reply);

// Incremental reply parser: Feed bytes as they arrive, then call Next until it says kIncomplete.
// The reply it yields lives in the reader and is overwritten by the next one, so a connection
// parses every reply into the same storage. After kMalformed the reader starts over empty (the
// underlying parser's errors are sticky, so it is recreated); the stream is unusable by then anyway.
class Reader {
 public:
  enum class Status { kIncomplete, kReply, kMalformed };

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Feed(const char* data, std::size_t size);
  Status Next();

  // Valid after kReply until the next Feed or Next.
  resp::Reply& Reply() { return root_; }
  // Valid after kMalformed: "redis: invalid reply: %q" with the offending line.
  const std::string& Error() const { return error_; }
  // Bytes fed but not yet part of a returned reply.
  bool HasBuffered() const { return !pending_.empty(); }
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

  redisReader* reader_ = nullptr;
  resp::Reply root_;
  // The bytes since the start of the reply being parsed: kept to quote the offending line.
  std::string pending_;
  std::uint64_t pendingStart_ = 0;  // stream offset of pending_[0]
  std::uint64_t fed_ = 0;           // stream offset just past the last byte fed
  std::uint64_t itemEnd_ = 0;       // stream offset just past the last complete item
  std::string error_;
};

}  // namespace redis::resp
