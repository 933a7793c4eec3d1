// The Basic authentication stage run on a real context and chain: the refusal messages in their
// order, admission, the credential cache in front of bcrypt, and bcrypt kept off the I/O thread.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/auth_cache.h"
#include "auth/basic_auth.h"
#include "support/http_client.h"

namespace {

using testsupport::Base64;

// htpasswd -nbB -C 4 alice 'open sesame'; htpasswd -nbB -C 5 carol 'pa:ss:word'
const auth::Users kUsers = {
    {"alice", "$2y$04$UiZZjHlTapEZqBl6D.zW0.O0SW/c5UQMTm9Lnj56374WP28OzG3kO"},
    {"carol", "$2y$05$qgCdHmC0iWdcAL7M1XOUEOu96DBPeSsTDj2v28o1L7QteMIEZAM.i"},
};
// With no users no password can be verified, so a request admitted against this table was admitted
// by the cache.
const auth::Users kNoUsers;
// htpasswd -nbB -C 4 dave with kLongPassword.
const auth::Users kLongPasswordUsers = {
    {"dave", "$2y$04$bW8Dduokp7g.gl/LDdEGee9F6RuJfio0c7wVpY0RIPnvQM.6xJTBK"},
};
// Exactly 72 bytes long, so its last character is the last one bcrypt reads and anything appended
// falls outside the hash. The suffix test asserts the length before it relies on it.
const std::string kLongPassword = "correct horse battery staple, correct horse battery staple, correct hors";

// Nanoseconds, the unit of the test clock. The first operand is already 64 bits wide, so the
// product 86,400,000,000,000 is not computed in a 32-bit int.
constexpr int64_t kDay = int64_t{86'400} * 1'000'000'000;
constexpr const char* kChallenge = "Basic realm=\"Restricted\"";

// The error is pasted in without JSON escaping, so pass only messages free of quotes and
// backslashes.
std::string failureBody(const std::string& error) {
  return R"({"status":"error","message":"failure","data":{},"error":")" + error + R"("})";
}

// Holds copies of what a request left behind, so it stays valid after the Request and its context
// are destroyed. When the handler did not run, nextThread keeps its default value, which matches
// no running thread.
struct Outcome {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string challenge;
  bool aborted = false;
  bool nextRan = false;
  std::thread::id nextThread;
};

// Each test gets a fresh fixture, and with it its own clock, cache and pool. Requests within one
// test share all three, which is how an earlier admission can affect a later request.
class BasicAuthStage : public ::testing::Test {
 protected:
  // The closure holds its own shared pointer to the time, so it does not depend on the fixture
  // object, and the atomic lets any thread read it while a test moves it forward.
  auth::AuthCache::Clock clock() {
    return [now = now_] { return now->load(); };
  }
  void advance(int64_t ns) { *now_ += ns; }

  // One request through [auth stage, handler]. The handler answers 200 "{}".
  struct Request {
    // Only a reference, so the table must outlive the request. The tests pass namespace-level
    // constants.
    const auth::Users& users;
    std::optional<std::string> authorization;
    Outcome outcome;
    boost::asio::io_context io;
    http::Context ctx;
    http::Chain chain;
    const std::string accept = "*/*";

    // Builds the chain and queues the coroutine, but runs nothing: work starts when io is polled
    // or run. The lambdas capture this, so the object has to stay where it is until the request
    // has finished.
    Request(BasicAuthStage& t, const auth::Users& u, std::optional<std::string> header)
        : users(u), authorization(std::move(header)) {
      chain.push_back(auth::basicAuthMiddleware(users, t.cache_, t.pool_));
      chain.push_back([this](http::Context& c) -> boost::asio::awaitable<void> {
        outcome.nextRan = true;
        // The handler comes after the authentication stage, so this records the thread on which
        // the chain carried on once the credentials had been checked.
        outcome.nextThread = std::this_thread::get_id();
        c.JSON(200, "{}");
        co_return;
      });
      ctx.requestHeaders.push_back({"Accept", accept});
      // nullopt adds no header at all, while an empty string adds one with an empty value. The
      // refusal table covers both.
      if (authorization) ctx.requestHeaders.push_back({"Authorization", *authorization});
      boost::asio::co_spawn(
          io,
          [this]() -> boost::asio::awaitable<void> {
            // The context is given a pointer to the chain, which is why the chain is a member and
            // not a local of the constructor.
            ctx.Start(&chain, {});
            co_await ctx.Next();
          },
          [](std::exception_ptr e) {
            // Rethrowing here sends an exception from the chain out of io.run() or io.poll() and
            // into the test, where it counts as a failure instead of being lost.
            if (e) std::rethrow_exception(e);
          });
    }

    // Runs the request to its end on the calling thread. The unfinished coroutine counts as work,
    // so run() also waits while the password check is in the pool, and the context is read only
    // afterwards. The restart() allows for an earlier poll() that left the io_context stopped.
    const Outcome& finish() {
      io.restart();
      io.run();
      outcome.status = ctx.Status();
      outcome.body = ctx.Body();
      outcome.headers = ctx.ResponseHeaders();
      outcome.challenge = std::string(ctx.ResponseHeader("WWW-Authenticate"));
      outcome.aborted = ctx.IsAborted();
      return outcome;
    }
  };

  // The returned Outcome is copied out of the local Request before that is destroyed.
  Outcome run(const auth::Users& users, std::optional<std::string> authorization) {
    Request r(*this, users, std::move(authorization));
    return r.finish();
  }

  // Checks the reply and also that the chain stopped: a 401 whose handler still ran would be a
  // failure.
  void expectRefused(const Outcome& o, const std::string& error, const std::string& what) {
    EXPECT_EQ(o.status, 401) << what;
    EXPECT_EQ(o.body, failureBody(error)) << what;
    EXPECT_EQ(o.challenge, kChallenge) << what;
    EXPECT_TRUE(o.aborted) << what;
    EXPECT_FALSE(o.nextRan) << what;
  }

  // The empty challenge matters as much as the status: an admitted reply must not ask for
  // credentials.
  void expectAdmitted(const Outcome& o, const std::string& what) {
    EXPECT_EQ(o.status, 200) << what;
    EXPECT_EQ(o.body, "{}") << what;
    EXPECT_EQ(o.challenge, "") << what;
    EXPECT_TRUE(o.nextRan) << what;
  }

  std::shared_ptr<std::atomic<int64_t>> now_ =
      std::make_shared<std::atomic<int64_t>>(int64_t{1'700'000'000'000'000'000});
  // Must stay below now_. Members are initialised in the order they are declared, and clock()
  // copies now_ here.
  auth::AuthCache cache_{clock(), false};
  // A single thread, so one blocked task holds back every later password check. Declared last, it
  // is destroyed first, and its destructor joins the thread while the cache still exists.
  boost::asio::thread_pool pool_{1};
};

struct Case {
  const char* what;
  std::optional<std::string> authorization;  // nullopt: no header at all
  const char* error;                         // "" when the request is admitted
};

// The rows follow the order of the checks: header present, scheme, base64, colon, then user and
// password. With two spaces the scheme "Basic " matches and the second space is left to the
// decoder, so that row expects the base64 error and not the format error.
TEST_F(BasicAuthStage, RefusesWithTheFirstFailingCheckOrAdmits) {
  const std::string alice = Base64("alice:open sesame");  // 17 bytes: ends in one "="
  // The missing-padding row drops the last character. If that were not "=", the row would cut off
  // data instead.
  ASSERT_EQ(alice.back(), '=');
  const Case cases[] = {
      {"no header", std::nullopt, "Authorization header required"},
      {"empty header", "", "Authorization header required"},
      {"lower-case scheme", "basic " + alice, "Invalid authorization format"},
      {"upper-case scheme", "BASIC " + alice, "Invalid authorization format"},
      {"scheme alone", "Basic", "Invalid authorization format"},
      {"no space", "Basic" + alice, "Invalid authorization format"},
      {"tab instead of space", "Basic\t" + alice, "Invalid authorization format"},
      {"other scheme", "Bearer " + alice, "Invalid authorization format"},
      {"scheme with a suffix", "Basics " + alice, "Invalid authorization format"},
      {"two spaces", "Basic  " + alice, "Invalid authorization"},
      {"missing padding", "Basic " + alice.substr(0, alice.size() - 1), "Invalid authorization"},
      {"not base64", "Basic !!!!", "Invalid authorization"},
      {"trailing text after padding", "Basic " + alice + "x", "Invalid authorization"},
      {"no colon", "Basic " + Base64("alice"), "Invalid credentials format"},
      {"leading colon: empty user name", "Basic " + Base64(":open sesame"), "Invalid username or password"},
      {"unknown user", "Basic " + Base64("mallory:open sesame"), "Invalid username or password"},
      {"user names are case-sensitive", "Basic " + Base64("Alice:open sesame"), "Invalid username or password"},
      {"wrong password", "Basic " + Base64("alice:open sesamE"), "Invalid username or password"},
      {"another user's password", "Basic " + Base64("carol:open sesame"), "Invalid username or password"},
      {"valid", "Basic " + alice, ""},
      {"password with colons", "Basic " + Base64("carol:pa:ss:word"), ""},
      {"line breaks inside the base64", "Basic " + alice.substr(0, 8) + "\r\n" + alice.substr(8), ""},
  };
  for (const Case& c : cases) {
    cache_.Purge();
    advance(2 * kDay);  // every earlier admission has expired: each row is checked in full
    const Outcome o = run(kUsers, c.authorization);
    // An empty error text marks a row that must be admitted.
    if (*c.error == '\0') {
      expectAdmitted(o, c.what);
    } else {
      expectRefused(o, c.error, c.what);
    }
  }
}

TEST_F(BasicAuthStage, RefusesTheUrlSafeAlphabet) {
  // "alice:>>>?" encodes with "+" and "/" in the standard alphabet.
  const std::string standard = Base64("alice:>>>?");
  // Without one of these characters the replacement below would change nothing. Here ">>>" fills a
  // whole group and encodes as "Pj4+".
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  std::string urlSafe = standard;
  for (char& ch : urlSafe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // The two requests differ only in alphabet. The standard spelling gets as far as the password
  // check, so the first refusal is due to the alphabet alone.
  expectRefused(run(kUsers, "Basic " + urlSafe), "Invalid authorization", "URL-safe alphabet");
  expectRefused(run(kUsers, "Basic " + standard), "Invalid username or password", "standard alphabet");
}

TEST_F(BasicAuthStage, WrongPasswordAndUnknownUserAreIndistinguishable) {
  const Outcome wrong = run(kUsers, "Basic " + Base64("alice:guess"));
  const Outcome unknown = run(kUsers, "Basic " + Base64("mallory:guess"));
  const Outcome emptyName = run(kUsers, "Basic " + Base64(":guess"));
  expectRefused(wrong, "Invalid username or password", "wrong password");
  // Compared with the wrong-password reply itself, including the order of its headers, so any
  // difference that reveals whether a user exists fails here.
  for (const Outcome* o : {&unknown, &emptyName}) {
    EXPECT_EQ(o->status, wrong.status);
    EXPECT_EQ(o->headers, wrong.headers);
    EXPECT_EQ(o->body, wrong.body);
  }
}

TEST_F(BasicAuthStage, AdmitsAnAcceptedCredentialFromTheCacheAloneForADay) {
  const std::string credential = Base64("alice:open sesame");
  expectAdmitted(run(kUsers, "Basic " + credential), "first request");
  EXPECT_TRUE(cache_.Contains("alice", "open sesame"));

  // With an empty table only the cache can admit it: no decoding, no table, no bcrypt.
  advance(kDay - 1);
  expectAdmitted(run(kNoUsers, "Basic " + credential), "cached");

  // The cache is keyed by the decoded credentials: the same ones written differently are a hit.
  const std::string rewrapped = credential.substr(0, 4) + "\n" + credential.substr(4);
  // The line break changes the header text but not the decoded pair, and the empty table rules out
  // a full check.
  expectAdmitted(run(kNoUsers, "Basic " + rewrapped), "other spelling");

  // After 24 hours the entry is refused although no purge ran, and the full check runs again.
  advance(2);
  // The entry was stored at time T and this is T + one day + 1 ns. The hits at T + one day - 1 ns
  // did not extend its life, or this request would still be admitted.
  expectRefused(run(kNoUsers, "Basic " + credential), "Invalid username or password", "expired");
  expectAdmitted(run(kUsers, "Basic " + credential), "checked again");
  advance(kDay - 1);
  expectAdmitted(run(kNoUsers, "Basic " + credential), "cached again");
}

TEST_F(BasicAuthStage, CachesOnlyAcceptedCredentials) {
  const std::string refused[] = {
      "Basic " + Base64("alice:guess"),
      "Basic " + Base64("mallory:guess"),
      "Basic " + Base64("alice"),
      "Basic !!!!",
      "basic " + Base64("alice:open sesame"),
  };
  // The outcomes are ignored because other tests cover the refusals. The last header carries a
  // correct password under a lower-case scheme, so even valid credentials leave no entry when the
  // request is refused.
  for (const std::string& header : refused) run(kUsers, header);
  EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(BasicAuthStage, APasswordWithAnySuffixPastByte72IsOneCacheEntry) {
  ASSERT_EQ(kLongPassword.size(), 72u);
  // bcrypt reads 72 bytes, so every suffix verifies; each must land on the first one's entry.
  std::vector<std::string> suffixes = {"", "x", std::string("\0tail", 5), std::string(1 << 16, 'y')};
  // Together with the four above this makes 204 different passwords that share their first 72
  // bytes.
  for (int i = 0; i < 200; ++i) suffixes.push_back("-" + std::to_string(i));
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    const std::string header = "Basic " + Base64("dave:" + kLongPassword + suffixes[i]);
    expectAdmitted(run(kLongPasswordUsers, header), "suffix " + std::to_string(i));
  }
  EXPECT_EQ(cache_.Size(), 1u);
  // This suffix is new and the table is empty, so the lookup must cut the password at 72 bytes
  // just as the insertion does.
  expectAdmitted(run(kNoUsers, "Basic " + Base64("dave:" + kLongPassword + "never sent before")), "from the cache");

  // A change within the first 72 bytes is another password: refused, whatever follows, and not cached.
  std::string wrong = kLongPassword;
  // Index 71 is the 72nd byte, the last one that counts. It was "s", so the password really
  // changes.
  wrong[71] = 'X';
  for (const std::string& suffix : {std::string(), std::string("x")}) {
    expectRefused(run(kLongPasswordUsers, "Basic " + Base64("dave:" + wrong + suffix)), "Invalid username or password",
                  "wrong 72nd byte");
  }
  EXPECT_EQ(cache_.Size(), 1u);
}

TEST_F(BasicAuthStage, ChecksPasswordsOffTheIoThreadAndResumesOnIt) {
  // Hold the one bcrypt thread: a check done on the I/O thread would finish the request anyway.
  std::promise<void> release;
  // The request's check has to queue behind this task, which keeps the pool's only thread until
  // the promise is fulfilled.
  boost::asio::post(pool_, [gate = release.get_future().share()] { gate.wait(); });

  Request r(*this, kUsers, "Basic " + Base64("alice:open sesame"));
  // poll() runs what is ready and returns. run() would wait for the pool here and never reach the
  // release below.
  r.io.poll();
  EXPECT_FALSE(r.outcome.nextRan);

  release.set_value();
  const Outcome& o = r.finish();
  expectAdmitted(o, "after the pool ran");
  // finish() ran the io_context on this thread, so a handler resumed on the pool thread would show
  // a different id.
  EXPECT_EQ(o.nextThread, std::this_thread::get_id());
}

}  // namespace
