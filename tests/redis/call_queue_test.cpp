// Unit tests of the call queue from byte strings: replies in order, callers that leave, shared
// reads, deadlines and failing everything, replies out of step and invalid replies.
#include "redis/call_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "show_reply.h"

namespace {

using resptest::Show;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::CallQueue;
using redis::Error;
using redis::Failure;
using redis::resp::Reader;
using redis::resp::Reply;
using redis::resp::ReplyType;
using redis::resp::ReplyTypes;

using Clock = CallQueue::Clock;

constexpr ReplyTypes kFetchReplies{ReplyType::kString, ReplyType::kNil};
constexpr ReplyTypes kListingReplies{ReplyType::kArray};

std::string KindName(Failure kind) {
  switch (kind) {
    case Failure::kServer:
      return "server";
    case Failure::kNil:
      return "nil";
    case Failure::kMalformed:
      return "malformed";
    case Failure::kNetwork:
      return "network";
    case Failure::kTimeout:
      return "timeout";
    default:
      return "other";
  }
}

std::string Shown(const Error& failure) { return failure ? KindName(failure.kind) + ": " + failure.text : ""; }

// A call that keeps the picture of the reply it takes. "$boom" throws while being taken and
// "$bad" has the wrong shape, as a conversion may.
class Recorded final : public redis::Call {
 public:
  explicit Recorded(asio::io_context& io, ReplyTypes replies = ReplyTypes::Any()) : Call(io, replies) {}

  // "waiting", the reply taken, or the failure that ended the call.
  std::string Got() const {
    if (!Done()) return "waiting";
    return Outcome() ? Shown(Outcome()) : taken_;
  }

 protected:
  Error Take(Reply& reply) override {
    if (reply.type == ReplyType::kString && reply.str == "boom") throw std::runtime_error("boom");
    if (reply.type == ReplyType::kString && reply.str == "bad") return Error{Failure::kMalformed, "wrong shape"};
    taken_ = Show(reply);
    return Error{};
  }

 private:
  std::string taken_;
};

// Appends one command of args, as the client's encoders do.
auto Command(std::initializer_list<std::string_view> args) {
  std::vector<std::string> words(args.begin(), args.end());
  return [words](std::string& out) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i == 0) out += "*" + std::to_string(words.size()) + "\r\n";
      out += "$" + std::to_string(words[i].size()) + "\r\n" + words[i] + "\r\n";
    }
  };
}

// Bulk string replies, one after another.
std::string Bulks(std::initializer_list<std::string_view> strings) {
  std::string out;
  for (std::string_view s : strings) out += "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
  return out;
}

std::string Bytes(std::initializer_list<std::string_view> args) {
  std::string out;
  Command(args)(out);
  return out;
}

// Reads bytes chunk bytes at a time and hands every reply to the queue, as a connection's reader
// does. A failure that ends the connection fails every call, as the connection's close does, and
// is returned.
std::string Feed(CallQueue& queue, Reader& reader, std::string_view bytes, std::size_t chunk = 1 << 20) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string_view piece = bytes.substr(at, chunk);
    reader.Feed(piece.data(), piece.size());
    for (;;) {
      const auto status = reader.Next();
      if (status == Reader::Status::kIncomplete) break;
      const Error ended =
          status == Reader::Status::kMalformed ? queue.Invalid(reader.Error()) : queue.Deliver(reader.Reply());
      if (ended) {
        queue.FailAll(ended);
        return Shown(ended);
      }
    }
  }
  return "";
}

std::vector<std::string> GotOf(const std::vector<std::unique_ptr<Recorded>>& calls) {
  std::vector<std::string> got;
  for (const auto& call : calls) got.push_back(call ? call->Got() : "gone");
  return got;
}

TEST(CallQueue, HandsEachReplyToTheCallWhoseCommandWasQueuedInItsPlace) {
  struct Case {
    const char* name;
    std::string replies;
    std::size_t chunk;  // bytes the reader gets at a time
    std::vector<std::string> want;
  };
  const std::string everyKind = Bulks({"abc"}) + "+OK\r\n:7\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n-ERR no\r\n$-1\r\n";
  const std::vector<std::string> everyKindWant{"$abc", "+OK", ":7", "[$a,$b]", "server: ERR no", "nil: redis: nil"};
  const Case cases[] = {
      {"every kind of reply, arrived at once", everyKind, 1 << 20, everyKindWant},
      {"every kind of reply, a byte at a time", everyKind, 1, everyKindWant},
      {"a reply that throws while taken fails its own call only",
       Bulks({"a", "boom", "c", "d", "e", "f"}),
       1 << 20,
       {"$a", "malformed: redis: reply conversion failed", "$c", "$d", "$e", "$f"}},
      {"a reply of the wrong shape fails its own call only",
       Bulks({"a", "b", "bad", "d", "e", "f"}),
       1 << 20,
       {"$a", "$b", "malformed: wrong shape", "$d", "$e", "$f"}},
      {"replies yet to come leave their calls waiting",
       Bulks({"a", "b"}) + "$1\r\nc",
       1 << 20,
       {"$a", "$b", "waiting", "waiting", "waiting", "waiting"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    CallQueue queue;
    std::vector<std::unique_ptr<Recorded>> calls;
    std::string want;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      calls.push_back(std::make_unique<Recorded>(io));
      const std::string key = "k" + std::to_string(i);
      queue.Submit(*calls.back(), Command({"get", key}));
      want += Bytes({"get", key});
    }
    std::string batch;
    EXPECT_EQ(queue.TakeBatch(batch, Clock::now()), c.want.size()) << c.name;
    EXPECT_EQ(batch, want) << c.name;
    EXPECT_FALSE(queue.HasQueued()) << c.name;
    Reader reader;
    EXPECT_EQ(Feed(queue, reader, c.replies, c.chunk), "") << c.name;
    EXPECT_EQ(GotOf(calls), c.want) << c.name;
    EXPECT_EQ(calls[1]->Fault() != nullptr, c.replies.find("boom") != std::string::npos) << c.name;
  }
}

TEST(CallQueue, ACallerThatLeavesBeforeItsReplyLeavesItsPlaceAndItsReplyIsDropped) {
  enum class Leaves { kWhileQueued, kInFlight };
  struct Case {
    const char* name;
    Leaves when;
    std::size_t who;
  };
  const Case cases[] = {
      {"the first, while queued", Leaves::kWhileQueued, 0},
      {"a middle one, while queued", Leaves::kWhileQueued, 1},
      {"the first, in flight", Leaves::kInFlight, 0},
      {"the last, in flight", Leaves::kInFlight, 2},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    CallQueue queue;
    std::vector<std::unique_ptr<Recorded>> calls;
    for (const char* key : {"a", "b", "c"}) {
      calls.push_back(std::make_unique<Recorded>(io, kFetchReplies));
      queue.Submit(*calls.back(), Command({"rpoplpush", key, key}));
    }
    if (c.when == Leaves::kWhileQueued) calls[c.who].reset();
    std::string batch;
    queue.TakeBatch(batch, Clock::now());
    // The command went out all the same: its reply comes and must not shift the others.
    EXPECT_EQ(batch, Bytes({"rpoplpush", "a", "a"}) + Bytes({"rpoplpush", "b", "b"}) + Bytes({"rpoplpush", "c", "c"}))
        << c.name;
    if (c.when == Leaves::kInFlight) calls[c.who].reset();
    EXPECT_EQ(queue.Outstanding(), 3u) << c.name;
    Reader reader;
    EXPECT_EQ(Feed(queue, reader, Bulks({"a", "b", "c"})), "") << c.name;
    std::vector<std::string> want{"$a", "$b", "$c"};
    want[c.who] = "gone";
    EXPECT_EQ(GotOf(calls), want) << c.name;
    EXPECT_EQ(queue.Outstanding(), 0u) << c.name;
  }
}

TEST(CallQueue, TheSameReadQueuedTwiceGoesOutOnceAndEveryCallerGetsItsReply) {
  struct Case {
    const char* name;
    int leaves;  // the caller that leaves before the reply, or -1
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"everyone stays", -1, {"[$f,$v]", "[]", "[$f,$v]", "$x", "[$f,$v]"}},
      {"the first caller of the read leaves", 0, {"gone", "[]", "[$f,$v]", "$x", "[$f,$v]"}},
      {"a sharer leaves", 2, {"[$f,$v]", "[]", "gone", "$x", "[$f,$v]"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    CallQueue queue;
    std::vector<std::unique_ptr<Recorded>> calls;
    auto read = [&](const char* key) {
      calls.push_back(std::make_unique<Recorded>(io, kListingReplies));
      queue.SubmitRead(*calls.back(), Command({"hgetall", key}));
    };
    read("h1");
    read("h2");
    read("h1");
    calls.push_back(std::make_unique<Recorded>(io, kFetchReplies));
    queue.Submit(*calls.back(), Command({"rpoplpush", "l", "l"}));
    read("h1");
    EXPECT_EQ(queue.Outstanding(), 3u) << c.name;
    if (c.leaves >= 0) calls[c.leaves].reset();
    std::string batch;
    EXPECT_EQ(queue.TakeBatch(batch, Clock::now()), 3u) << c.name;
    EXPECT_EQ(batch, Bytes({"hgetall", "h1"}) + Bytes({"hgetall", "h2"}) + Bytes({"rpoplpush", "l", "l"})) << c.name;
    // Once its command is taken to be written, the same read is a command of its own again.
    calls.push_back(std::make_unique<Recorded>(io, kListingReplies));
    queue.SubmitRead(*calls.back(), Command({"hgetall", "h1"}));
    std::string next;
    EXPECT_EQ(queue.TakeBatch(next, Clock::now()), 1u) << c.name;
    EXPECT_EQ(next, Bytes({"hgetall", "h1"})) << c.name;
    Reader reader;
    EXPECT_EQ(Feed(queue, reader, "*2\r\n$1\r\nf\r\n$1\r\nv\r\n*0\r\n" + Bulks({"x"}) + "*0\r\n"), "") << c.name;
    std::vector<std::string> want = c.want;
    want.push_back("[]");
    EXPECT_EQ(GotOf(calls), want) << c.name;
  }
}

TEST(CallQueue, ABatchsRepliesAreDueFromItsWriteForTheCallsStillAwaitingThem) {
  struct Case {
    const char* name;
    std::string answeredEarly;  // replies that came before the write completed
    bool remaining;
  };
  const Case cases[] = {
      {"none answered yet", "", true},
      {"one of two answered", Bulks({"a"}), true},
      {"both answered", Bulks({"a", "b"}), false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    CallQueue queue;
    EXPECT_EQ(queue.FrontDeadline(), Clock::time_point::max()) << c.name;
    Recorded a(io), b(io);
    queue.Submit(a, Command({"get", "a"}));
    queue.Submit(b, Command({"get", "b"}));
    const auto start = Clock::now();
    std::string batch;
    const std::size_t size = queue.TakeBatch(batch, start + 10s);
    EXPECT_EQ(queue.FrontDeadline(), start + 10s) << c.name;
    Reader reader;
    EXPECT_EQ(Feed(queue, reader, c.answeredEarly), "") << c.name;
    EXPECT_EQ(queue.Written(size, start + 1s), c.remaining) << c.name;
    EXPECT_EQ(queue.FrontDeadline(), c.remaining ? start + 1s : Clock::time_point::max()) << c.name;
  }
}

TEST(CallQueue, FailingAllAtADeadlineFailsEveryCallQueuedInFlightOrSharing) {
  asio::io_context io;
  CallQueue queue;
  std::vector<std::unique_ptr<Recorded>> calls;
  auto add = [&](bool read, const char* key) {
    calls.push_back(std::make_unique<Recorded>(io));
    if (read) {
      queue.SubmitRead(*calls.back(), Command({"hgetall", key}));
    } else {
      queue.Submit(*calls.back(), Command({"rpoplpush", key, key}));
    }
  };
  add(false, "answered");
  add(true, "h");
  add(true, "h");
  std::string batch;
  const auto start = Clock::now();
  queue.Written(queue.TakeBatch(batch, start + 10s), start + 1s);
  add(false, "queued");
  add(true, "h");
  add(true, "h");
  Reader reader;
  EXPECT_EQ(Feed(queue, reader, Bulks({"x"})), "");
  EXPECT_EQ(queue.FrontDeadline(), start + 1s);
  queue.FailAll(Error{Failure::kTimeout, "read tcp a->b: i/o timeout"});
  const std::string timeout = "timeout: read tcp a->b: i/o timeout";
  EXPECT_EQ(GotOf(calls), (std::vector<std::string>{"$x", timeout, timeout, timeout, timeout, timeout}));
  EXPECT_EQ(queue.Outstanding(), 0u);
  EXPECT_EQ(queue.FrontDeadline(), Clock::time_point::max());
  // The queued bytes went with their calls.
  EXPECT_EQ(queue.TakeBatch(batch, start), 0u);
  EXPECT_EQ(batch, "");
}

TEST(CallQueue, AReplyItsCommandCannotGiveOrThatNoCallAwaitsPutsTheConnectionOutOfStep) {
  struct Case {
    const char* name;
    ReplyTypes first;  // the replies the first command can give; a second one may give any
    std::string replies;
    std::string failure;  // "" when the replies are in step
    std::vector<std::string> want;
  };
  const std::string outOfStep = "network: redis: reply out of step with its command: ";
  const std::string noneWaiting = "network: redis: reply received with no command waiting for it";
  const Case cases[] = {
      {"an integer to a fetch",
       kFetchReplies,
       ":1\r\n" + Bulks({"b"}),
       outOfStep + "\":1\"",
       {outOfStep + "\":1\"", outOfStep + "\":1\""}},
      {"an array to a fetch",
       kFetchReplies,
       "*1\r\n$1\r\na\r\n",
       outOfStep + "\"*1\"",
       {outOfStep + "\"*1\"", outOfStep + "\"*1\""}},
      {"a string to a listing",
       kListingReplies,
       Bulks({"a"}),
       outOfStep + "\"$1\"",
       {outOfStep + "\"$1\"", outOfStep + "\"$1\""}},
      {"a reply after the last awaited", kFetchReplies, Bulks({"a"}) + ":1\r\n:2\r\n", noneWaiting, {"$a", ":1"}},
      {"an error, which every command can give",
       kListingReplies,
       "-ERR x\r\n" + Bulks({"b"}),
       "",
       {"server: ERR x", "$b"}},
      {"nil to a fetch", kFetchReplies, "$-1\r\n" + Bulks({"b"}), "", {"nil: redis: nil", "$b"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    CallQueue queue;
    std::vector<std::unique_ptr<Recorded>> calls;
    calls.push_back(std::make_unique<Recorded>(io, c.first));
    queue.Submit(*calls.back(), Command({"first"}));
    calls.push_back(std::make_unique<Recorded>(io));
    queue.Submit(*calls.back(), Command({"second"}));
    std::string batch;
    queue.TakeBatch(batch, Clock::now());
    Reader reader;
    EXPECT_EQ(Feed(queue, reader, c.replies), c.failure) << c.name;
    EXPECT_EQ(GotOf(calls), c.want) << c.name;
    EXPECT_EQ(queue.Outstanding(), 0u) << c.name;
  }
}

TEST(CallQueue, AnInvalidReplyFailsItsCallsAndTheOthersLoseTheConnection) {
  struct Case {
    const char* name;
    std::string replies;
    std::vector<std::string> want;  // the read, its sharer, the fetch
  };
  const std::string lost = "network: redis: connection closed after an invalid reply";
  const Case cases[] = {
      {"the first reply",
       "?what\r\n",
       {"malformed: redis: invalid reply: \"?what\"", "malformed: redis: invalid reply: \"?what\"", lost}},
      {"the second reply", "*0\r\n:12a\r\n", {"[]", "[]", "malformed: redis: invalid reply: \":12a\""}},
      {"a reply after the last awaited", "*0\r\n" + Bulks({"a"}) + "$-5\r\n", {"[]", "[]", "$a"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    CallQueue queue;
    std::vector<std::unique_ptr<Recorded>> calls;
    for (int i = 0; i < 2; ++i) {
      calls.push_back(std::make_unique<Recorded>(io, kListingReplies));
      queue.SubmitRead(*calls.back(), Command({"hgetall", "h"}));
    }
    calls.push_back(std::make_unique<Recorded>(io, kFetchReplies));
    queue.Submit(*calls.back(), Command({"rpoplpush", "l", "l"}));
    std::string batch;
    queue.TakeBatch(batch, Clock::now());
    Reader reader;
    EXPECT_EQ(Feed(queue, reader, c.replies), lost) << c.name;
    EXPECT_EQ(GotOf(calls), c.want) << c.name;
    EXPECT_EQ(queue.Outstanding(), 0u) << c.name;
  }
}

TEST(CallQueue, AReadonlyErrorRetiresTheConnectionWhileOtherErrorsDoNot) {
  struct Case {
    std::string reply;
    bool retiring;
  };
  const Case cases[] = {
      {"-READONLY You can't write against a read only replica.\r\n", true},
      {"-ERR READONLY replica\r\n", false},
      {"+READONLY \r\n", false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    CallQueue queue;
    Recorded call(io);
    queue.Submit(call, Command({"rpoplpush", "l", "l"}));
    std::string batch;
    queue.TakeBatch(batch, Clock::now());
    Reader reader;
    EXPECT_EQ(Feed(queue, reader, c.reply), "") << c.reply;
    EXPECT_TRUE(call.Done()) << c.reply;
    EXPECT_EQ(queue.Retiring(), c.retiring) << c.reply;
  }
}

}  // namespace
