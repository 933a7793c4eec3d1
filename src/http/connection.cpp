// One listener's connections: a coroutine per connection on its worker, reading each request into
// an exchange taken from the worker's pool, dispatching it under a guard and writing the reply; the
// read deadline's sweeps, and closing idle connections at a stop.
#include "http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/service_log.h"
#include "base/tcp_options.h"
#include "http/request_reader.h"
#include "http/response_head.h"
#include "metrics/metrics.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Request bodies are unusual here; they are read and thrown away up to this size.
constexpr std::size_t kMaxBodyBytes = 8u << 20;
constexpr std::size_t kReadChunk = 16 * 1024;
// What an idle connection reads its next request's first bytes into; a request longer than this
// is read on from its exchange.
constexpr std::size_t kIdleReadBytes = 512;
// An input buffer or response head grown past this by one big request is given back once the
// request is answered.
constexpr std::size_t kKeepInputCapacity = 64 * 1024;
constexpr std::size_t kKeepHeadCapacity = 16 * 1024;
// Spare exchanges each worker keeps for its next requests: enough for the connections it serves at
// once under load, few enough that they cost little next to the connections themselves.
constexpr std::size_t kSpareExchanges = 64;
// A connection that has sent nothing for this long since it was opened counts as idle.
constexpr auto kNewConnectionIdleAfter = 5s;
// After an error reply the peer's remaining bytes are drained this long before closing, so the
// reply is not lost to a reset caused by unread input.
constexpr auto kLingerTime = 500ms;
constexpr std::size_t kLingerMaxBytes = 8u << 20;
// How often each worker looks for requests that are taking too long to arrive.
constexpr auto kReadSweepMax = std::chrono::milliseconds(1s);
// During a graceful stop a half-sent request gets at most this much longer to arrive.
constexpr auto kStopReadGrace = std::chrono::milliseconds(1s);
// TCP keep-alive probes find peers that vanished; without idle time-outs nothing else would.
constexpr auto kTcpKeepAlive = std::chrono::seconds(15);

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// kNew: accepted, nothing received yet. kIdle: between requests. kReading: part of a request has
// arrived. kActive: a whole request is being served. kClosing: the stop cancelled the idle wait.
enum class ConnState { kNew, kIdle, kReading, kActive, kClosing };

// What reading and answering one request needs: the input, the reader, the context and the reply
// head. A connection takes one when its socket turns readable and gives it back once its request
// is answered and no further bytes are buffered, so an idle connection holds none of it.
struct Exchange {
  explicit Exchange(std::size_t maxHeaderBytes) : reader(maxHeaderBytes, kMaxBodyBytes) {}

  beast::flat_buffer input;
  RequestReader reader;
  Context ctx;
  std::string head;  // the response's status line and headers
};

// One connection's state, kept on its coroutine's frame; the worker's list and its sweeps reach it
// through prev and next. Kept small: ten thousand idle connections hold ten thousand of these.
struct Session final : PeerWatch {
  explicit Session(Socket s) : socket(std::move(s)), opened(Clock::now()) {}

  // While its request is served the connection is not read, so readiness means the client has
  // closed or reset it, or has sent its next request early; a peek tells which.
  asio::awaitable<void> Gone() override {
    for (;;) {
      auto [ec] = co_await socket.async_wait(Socket::wait_read, kAwait);
      if (ec) co_return;  // cancelled, or the socket failed: either way nothing is left to wait for
      char byte;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
      if (n > 0) break;
    }
    // The next request is already here: the client stays until it is told otherwise.
    asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(kAwait);
  }

  Socket socket;
  Clock::time_point opened;
  Clock::time_point readStarted;  // when the request being read sent its first byte
  ConnState state = ConnState::kNew;
  bool readTimedOut = false;
  bool served = false;  // at least one reply has been written
  Session* prev = nullptr;
  Session* next = nullptr;
  std::unique_ptr<Exchange> exchange;  // only while a request is read, served or buffered
  std::string clientIp;
  // The idle read's landing place: most requests fit whole, so the read empties the socket.
  std::array<char, kIdleReadBytes> arrived;
};

std::size_t exchangeBytes(const Exchange& x) {
  return sizeof(Exchange) + x.input.capacity() + x.head.capacity() + x.reader.RetainedBytes() + x.ctx.RetainedBytes();
}

std::size_t sessionBytes(const Session& s) {
  return sizeof(Session) + s.clientIp.capacity() + (s.exchange ? exchangeBytes(*s.exchange) : 0);
}

// Gives back what the answered request grew, so that an exchange kept after a huge request or reply
// holds no more than after a small one. Bytes already buffered for the next request stay.
void trimExchange(Exchange& x) {
  x.ctx.Reset();
  x.reader.Reset();
  if (x.head.capacity() > kKeepHeadCapacity) std::string().swap(x.head);
  if (x.input.size() == 0 && x.input.capacity() > kKeepInputCapacity) x.input.shrink_to_fit();
}

// Exchanges given back by answered requests, kept for the worker's next requests so that taking one
// costs no allocation on the hot path; at most kSpareExchanges, the rest are freed. Touched only on
// the worker's thread.
class alignas(64) ExchangePool {
 public:
  std::unique_ptr<Exchange> Take(std::size_t maxHeaderBytes) {
    if (spare_.empty()) return std::make_unique<Exchange>(maxHeaderBytes);
    std::unique_ptr<Exchange> x = std::move(spare_.back());
    spare_.pop_back();
    return x;
  }
  // Takes back an exchange whose buffered bytes, if any, are no longer wanted.
  void Give(std::unique_ptr<Exchange> x) {
    if (!x) return;
    if (spare_.size() >= kSpareExchanges) return;
    x->input.clear();
    trimExchange(*x);
    spare_.push_back(std::move(x));
  }
  std::size_t Bytes() const {
    std::size_t n = spare_.capacity() * sizeof(spare_[0]);
    for (const auto& x : spare_) n += exchangeBytes(*x);
    return n;
  }

 private:
  std::vector<std::unique_ptr<Exchange>> spare_;
};

// The sessions of one worker; touched only on that worker's thread.
class alignas(64) SessionList {
 public:
  Session* First() const { return head_; }
  void Add(Session* s) {
    s->next = head_;
    if (head_ != nullptr) head_->prev = s;
    head_ = s;
  }
  void Remove(Session* s) {
    if (s->prev != nullptr)
      s->prev->next = s->next;
    else
      head_ = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
  }

 private:
  Session* head_ = nullptr;
};

// Gives the session an exchange holding the first bytes of its next request, read while it was idle.
// Bytes that arrived are served even if the stop asked to close the connection meanwhile: the
// request reached the server in time.
void takeArrived(Session& s, ExchangePool& pool, std::size_t maxHeaderBytes, std::size_t n) {
  s.exchange = pool.Take(maxHeaderBytes);
  auto room = s.exchange->input.prepare(n);
  std::memcpy(room.data(), s.arrived.data(), n);
  s.exchange->input.commit(n);
  s.state = ConnState::kActive;
}

std::string_view view(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.data().size()};
}

}  // namespace

struct Connections::Impl : std::enable_shared_from_this<Impl> {
  Impl(Workers& w, ConnectionOptions o, Dispatch d)
      : workers_(w), options_(o), dispatch_(std::move(d)), sessions_(w.size()), exchanges_(w.size()) {}

  void start(Socket socket, std::size_t worker);
  void startReadSweeps();
  static asio::awaitable<void> sweepLoop(std::shared_ptr<Impl> self, std::size_t worker);
  void sweepReads(std::size_t worker, Clock::time_point now);

  // One connection's life: while idle it waits for its socket to turn readable; then each request
  // is read, put into the context, dispatched under a guard and answered, until the connection
  // closes.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Socket socket, std::size_t worker);
  asio::awaitable<bool> serveRequest(Session& s);
  static asio::awaitable<bool> readRequest(Session& s);
  static bool fillContext(Session& s);
  asio::awaitable<bool> dispatchGuarded(Session& s);
  static asio::awaitable<bool> writeReply(Session& s, bool close);
  static asio::awaitable<void> refuseAndClose(Session& s, const std::string& reply);

  void beginStop();
  std::optional<std::size_t> closeIdle(Clock::time_point deadline);
  std::size_t closeIdleOn(std::size_t worker);
  std::optional<std::size_t> bytes(Clock::time_point deadline);
  std::optional<std::size_t> sumOverWorkers(std::function<std::size_t(Impl&, std::size_t)> fn,
                                            Clock::time_point deadline);

  Workers& workers_;
  const ConnectionOptions options_;
  const Dispatch dispatch_;
  std::vector<SessionList> sessions_;    // one per worker
  std::vector<ExchangePool> exchanges_;  // one per worker
  std::atomic<bool> shuttingDown_{false};
  std::atomic<Clock::rep> stopStarted_{0};  // when the stop began, as a steady-clock count
  // Connections handed over whose coroutine has not yet registered on its worker.
  std::atomic<std::size_t> starting_{0};
};

Connections::Connections(Workers& workers, ConnectionOptions options, Dispatch dispatch)
    : impl_(std::make_shared<Impl>(workers, options, std::move(dispatch))) {}

Connections::~Connections() = default;

void Connections::Start(Socket socket, std::size_t worker) { impl_->start(std::move(socket), worker); }

void Connections::StartReadSweeps() { impl_->startReadSweeps(); }

void Connections::BeginStop() { impl_->beginStop(); }

std::optional<std::size_t> Connections::CloseIdle(Clock::time_point deadline) { return impl_->closeIdle(deadline); }

std::optional<std::size_t> Connections::Bytes(Clock::time_point deadline) { return impl_->bytes(deadline); }

void Connections::Impl::start(Socket socket, std::size_t worker) {
  SetTcpOptions(socket.native_handle(), kTcpKeepAlive);
  starting_.fetch_add(1);
  asio::co_spawn(workers_.at(worker), serve(shared_from_this(), std::move(socket), worker), asio::detached);
}

void Connections::Impl::startReadSweeps() {
  if (options_.readTimeout.count() <= 0) return;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    asio::co_spawn(workers_.at(i), sweepLoop(shared_from_this(), i), asio::detached);
  }
}

// A request that has started to arrive must finish arriving within the read deadline (shortened
// to a grace period once a stop has begun); otherwise its read is cancelled and it gets 408.
void Connections::Impl::sweepReads(std::size_t worker, Clock::time_point now) {
  const Clock::rep stopAt = stopStarted_.load();
  for (Session* s = sessions_[worker].First(); s != nullptr; s = s->next) {
    if (s->state != ConnState::kReading || s->readTimedOut) continue;
    Clock::time_point deadline =
        options_.readTimeout.count() > 0 ? s->readStarted + options_.readTimeout : Clock::time_point::max();
    if (stopAt != 0)
      deadline =
          std::min(deadline, std::max(s->readStarted, Clock::time_point(Clock::duration(stopAt))) + kStopReadGrace);
    if (now < deadline) continue;
    s->readTimedOut = true;
    boost::system::error_code ignored;
    s->socket.cancel(ignored);
  }
}

// Once the stop has begun, the stop's own passes sweep instead.
asio::awaitable<void> Connections::Impl::sweepLoop(std::shared_ptr<Impl> self, std::size_t worker) {
  const auto interval =
      std::min(kReadSweepMax, std::max(std::chrono::milliseconds(10), self->options_.readTimeout / 4));
  asio::steady_timer timer(self->workers_.at(worker));
  while (!self->shuttingDown_.load()) {
    timer.expires_after(interval);
    co_await timer.async_wait(kAwait);
    self->sweepReads(worker, Clock::now());
  }
}

// Answers with a refusal and closes. The session holds an exchange: refusals answer requests.
asio::awaitable<void> Connections::Impl::refuseAndClose(Session& s, const std::string& reply) {
  using namespace asio::experimental::awaitable_operators;
  auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(reply), kAwait);
  (void)n;
  boost::system::error_code ignored;
  if (!ec) {
    s.socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(s.socket.get_executor(), kLingerTime);
    beast::flat_buffer& input = s.exchange->input;
    std::size_t drained = 0;
    while (drained < kLingerMaxBytes) {
      input.clear();
      auto r = co_await (s.socket.async_read_some(input.prepare(kReadChunk), kAwait) || timer.async_wait(kAwait));
      if (r.index() != 0) break;
      auto [rec, got] = std::get<0>(r);
      if (rec) break;
      drained += got;
    }
  }
  s.socket.close(ignored);
}

// Reads one request: its header block, then any body, which is thrown away. True when a whole,
// well-formed request is in the reader; false when the connection is done (the peer left, or the
// request was refused and the connection closed).
asio::awaitable<bool> Connections::Impl::readRequest(Session& s) {
  Exchange& x = *s.exchange;
  x.reader.Reset();
  RequestReader::Status status;
  for (;;) {
    std::size_t used = 0;
    status = x.reader.Feed(view(x.input), used);
    x.input.consume(used);
    if (status != RequestReader::Status::kNeedMore) break;
    if (!x.reader.Started()) {
      s.state = s.served ? ConnState::kIdle : ConnState::kNew;
    } else if (s.state != ConnState::kReading) {
      s.state = ConnState::kReading;
      s.readStarted = Clock::now();
    }
    auto [rec, n] = co_await s.socket.async_read_some(x.input.prepare(kReadChunk), kAwait);
    if (rec) {
      if (s.readTimedOut) {
        co_await refuseAndClose(s, TimeoutRefusal());
      } else if (rec == asio::error::eof && x.reader.Started()) {
        // A peer that ends its side in the middle of a request still hears why.
        co_await refuseAndClose(s, RefusalFor(RequestReader::Status::kMalformed));
      }
      // Otherwise the peer has gone, or the stop cancelled a read before any of a request came:
      // nothing to answer.
      co_return false;
    }
    // Bytes that were read are served even if the stop asked to close this connection just
    // after they arrived: the request reached the server in time.
    x.input.commit(n);
    if (s.readTimedOut) {  // the deadline passed as these bytes arrived
      co_await refuseAndClose(s, TimeoutRefusal());
      co_return false;
    }
    if (s.state != ConnState::kReading) s.state = ConnState::kActive;
  }
  s.state = ConnState::kActive;
  if (status != RequestReader::Status::kDone) {
    co_await refuseAndClose(s, RefusalFor(status));
    co_return false;
  }
  co_return true;
}

// Puts the request the reader holds into the recycled context; false when its target has no
// usable path.
bool Connections::Impl::fillContext(Session& s) {
  const RequestReader& reader = s.exchange->reader;
  Context& ctx = s.exchange->ctx;
  ctx.Reset();
  std::string_view rawPath, rawQuery;
  if (!SplitTarget(reader.Method(), reader.Target(), rawPath, rawQuery) || !DecodePath(rawPath, ctx.path)) {
    return false;
  }
  ctx.method.assign(reader.Method());
  ctx.rawPath.assign(rawPath);
  ctx.rawQuery.assign(rawQuery);
  ctx.clientIp.assign(s.clientIp);
  ctx.requestHeaders.assign(reader.Fields().begin(), reader.Fields().end());
  ctx.SetPeerWatch(&s);
  return true;
}

// Runs the request's chain. The fault guard stage catches what a stage throws; a fault that still
// escapes is logged and ends the connection (false).
asio::awaitable<bool> Connections::Impl::dispatchGuarded(Session& s) {
  std::exception_ptr fault;
  try {
    co_await dispatch_(s.exchange->ctx);
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return true;
  std::string what = "unknown fault";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  service_log::Error("http: panic serving " + s.clientIp + ": " + what);
  co_return false;
}

// Writes the reply the context holds; false when the write failed.
asio::awaitable<bool> Connections::Impl::writeReply(Session& s, bool close) {
  Exchange& x = *s.exchange;
  const Context& ctx = x.ctx;
  const bool headRequest = ctx.method == "HEAD";
  const std::string& body = ctx.Body();
  WriteReplyHead(x.head,
                 ReplyHead{ctx.Status(), &ctx.ResponseHeaders(), body.size(), headRequest, close, x.reader.Version()});
  const bool sendBody = BodyAllowed(ctx.Status()) && !headRequest;
  std::array<asio::const_buffer, 2> out{asio::buffer(x.head), asio::buffer(body.data(), sendBody ? body.size() : 0)};
  auto [ec, written] = co_await asio::async_write(s.socket, out, kAwait);
  (void)written;
  co_return !ec;
}

// g++ 12 pairs Asio's aligned frame allocation with its sized delete wrongly for these large
// coroutine frames (a known false positive); the pair is Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Reads the request whose first bytes are in the session's exchange and answers it; false when the
// connection is done. Its own frame, so that an idle connection's frame holds none of this.
asio::awaitable<bool> Connections::Impl::serveRequest(Session& s) {
  if (!co_await readRequest(s)) co_return false;
  const Clock::time_point started = Clock::now();
  if (!fillContext(s)) {
    co_await refuseAndClose(s, RefusalFor(RequestReader::Status::kMalformed));
    co_return false;
  }
  if (!co_await dispatchGuarded(s)) co_return false;
  const bool close = !s.exchange->reader.KeepAlive() || shuttingDown_.load();
  // Counted before the answer goes out, so that a client holding its answer always finds it in a
  // scrape; the time is the service's own, not the client's reading of the answer.
  if (options_.recordMetrics) {
    metrics::HttpRequest(s.exchange->ctx.Route(), s.exchange->ctx.Status(), Clock::now() - started);
  }
  const bool written = co_await writeReply(s, close);
  if (!written) co_return false;
  s.served = true;
  if (close) {
    boost::system::error_code ignored;
    s.socket.shutdown(tcp::socket::shutdown_send, ignored);
    s.socket.close(ignored);
    co_return false;
  }
  trimExchange(*s.exchange);
  co_return true;
}

asio::awaitable<void> Connections::Impl::serve(std::shared_ptr<Impl> self, Socket socket, std::size_t worker) {
  Session s(std::move(socket));
  SessionList& list = self->sessions_[worker];
  ExchangePool& pool = self->exchanges_[worker];
  list.Add(&s);
  self->starting_.fetch_sub(1);
  const bool record = self->options_.recordMetrics;
  if (record) metrics::HttpConnectionOpened();
  struct Unregister {
    SessionList& list;
    ExchangePool& pool;
    Session& session;
    bool record;
    ~Unregister() {
      list.Remove(&session);
      pool.Give(std::move(session.exchange));
      if (record) metrics::HttpConnectionClosed();
    }
  } unregister{list, pool, s, record};

  boost::system::error_code ec;
  auto peer = s.socket.remote_endpoint(ec);
  if (!ec) s.clientIp = ClientIpText(peer.address());

  for (;;) {
    if (!s.exchange) {
      s.state = s.served ? ConnState::kIdle : ConnState::kNew;
      // A read, not a wait for readability: Asio re-arms the poller for each wait, while a read
      // that emptied the socket last time is queued without a system call.
      auto [rec, n] = co_await s.socket.async_read_some(asio::buffer(s.arrived), kAwait);
      // The stop cancelled the idle read, the peer has gone, or the socket failed: nothing to answer.
      if (rec) co_return;
      takeArrived(s, pool, self->options_.maxHeaderBytes, n);
    }
    if (!co_await self->serveRequest(s)) co_return;
    // Bytes after the answered request are the next one's (pipelining): the exchange holding them
    // stays; otherwise the connection goes idle without one.
    if (s.exchange->input.size() == 0) pool.Give(std::move(s.exchange));
  }
}

#pragma GCC diagnostic pop

// Ends the idle waits of one worker's connections and counts the connections still busy. An
// idle connection with bytes already waiting in its socket is busy: a request has arrived. The
// wait is cancelled rather than the socket closed, so that a wait that has already seen a request
// arrive (its completion queued behind this pass) still serves it; the session then ends itself.
std::size_t Connections::Impl::closeIdleOn(std::size_t worker) {
  std::size_t busy = 0;
  const auto now = Clock::now();
  sweepReads(worker, now);
  for (Session* s = sessions_[worker].First(); s != nullptr; s = s->next) {
    boost::system::error_code ec;
    switch (s->state) {
      case ConnState::kActive:
      case ConnState::kReading:
      case ConnState::kClosing:  // busy until the session has woken and gone
        ++busy;
        break;
      case ConnState::kNew:
      case ConnState::kIdle:
        if (s->socket.available(ec) > 0 ||
            (s->state == ConnState::kNew && now - s->opened <= kNewConnectionIdleAfter)) {
          ++busy;
          break;
        }
        s->state = ConnState::kClosing;
        s->socket.cancel(ec);
        ++busy;
        break;
    }
  }
  return busy;
}

std::optional<std::size_t> Connections::Impl::sumOverWorkers(std::function<std::size_t(Impl&, std::size_t)> fn,
                                                             Clock::time_point deadline) {
  struct Pass {
    std::mutex mu;
    std::condition_variable done;
    std::size_t pending = 0;
    std::size_t sum = 0;
  };
  auto pass = std::make_shared<Pass>();
  pass->pending = workers_.size();
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    asio::post(workers_.at(i), [self = shared_from_this(), pass, fn, i] {
      std::size_t n = fn(*self, i);
      std::lock_guard lock(pass->mu);
      pass->sum += n;
      if (--pass->pending == 0) pass->done.notify_all();
    });
  }
  std::unique_lock lock(pass->mu);
  if (!pass->done.wait_until(lock, deadline, [&] { return pass->pending == 0; })) return std::nullopt;
  return pass->sum;
}

std::optional<std::size_t> Connections::Impl::closeIdle(Clock::time_point deadline) {
  // Read before the passes: a connection still starting then either registers before its
  // worker's pass (and is seen there) or is counted here.
  const std::size_t startingNow = starting_.load();
  auto busy = sumOverWorkers([](Impl& self, std::size_t i) { return self.closeIdleOn(i); }, deadline);
  if (!busy) return std::nullopt;
  return *busy + startingNow;
}

std::optional<std::size_t> Connections::Impl::bytes(Clock::time_point deadline) {
  return sumOverWorkers(
      [](Impl& self, std::size_t i) {
        std::size_t bytes = self.exchanges_[i].Bytes();
        for (Session* s = self.sessions_[i].First(); s != nullptr; s = s->next) bytes += sessionBytes(*s);
        return bytes;
      },
      deadline);
}

void Connections::Impl::beginStop() {
  stopStarted_.store(Clock::now().time_since_epoch().count());
  shuttingDown_.store(true);
}

}  // namespace http
