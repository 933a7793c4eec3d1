// The HTTP/1.1 server: the listener, one coroutine per connection on its worker, the header limit,
// and graceful shutdown.
#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>

#include "base/service_log.h"
#include "http/request_reader.h"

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
// An input buffer or response head grown past this by one big request is given back once the
// request is answered.
constexpr std::size_t kKeepInputCapacity = 64 * 1024;
constexpr std::size_t kKeepHeadCapacity = 16 * 1024;
// A connection that has sent nothing for this long since it was opened counts as idle.
constexpr auto kNewConnectionIdleAfter = 5s;
// After an error reply the peer's remaining bytes are drained this long before closing, so the
// reply is not lost to a reset caused by unread input.
constexpr auto kLingerTime = 500ms;
constexpr std::size_t kLingerMaxBytes = 8u << 20;
constexpr auto kPollIntervalBase = std::chrono::nanoseconds(1ms);
constexpr auto kPollIntervalMax = std::chrono::nanoseconds(500ms);
constexpr auto kAcceptRetryMin = 5ms;
constexpr auto kAcceptRetryMax = 1s;
// How often each worker looks for requests that are taking too long to arrive.
constexpr auto kReadSweepMax = std::chrono::milliseconds(1s);
// During a graceful stop a half-sent request gets at most this much longer to arrive.
constexpr auto kStopReadGrace = std::chrono::milliseconds(1s);
// TCP keep-alive probes find peers that vanished; without idle time-outs nothing else would.
constexpr int kTcpKeepAliveSeconds = 15;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Sockets bound to the worker's concrete executor type: no type-erased executor on the hot path.
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;

// New: accepted, nothing received yet. Idle: between requests. Reading: part of a request has
// arrived. Active: a whole request is being served. Closing: the stop cancelled the idle read.
enum class ConnState { New, Idle, Reading, Active, Closing };

struct Session {
  Session(Socket s, std::size_t maxHeaderBytes)
      : socket(std::move(s)), reader(maxHeaderBytes, kMaxBodyBytes), opened(Clock::now()) {}

  Socket socket;
  RequestReader reader;
  Clock::time_point opened;
  Clock::time_point readStarted;  // when the request being read sent its first byte
  ConnState state = ConnState::New;
  bool readTimedOut = false;
  Session* prev = nullptr;
  Session* next = nullptr;
  beast::flat_buffer input;
  std::string head;  // the response's status line and headers
  Context ctx;
  std::string clientIp;

  std::size_t Bytes() const {
    return sizeof(Session) + input.capacity() + head.capacity() + clientIp.capacity() + reader.RetainedBytes() +
           ctx.RetainedBytes();
  }
};

// The sessions of one worker; touched only on that worker's thread.
struct alignas(64) SessionList {
  Session* head = nullptr;
  void Add(Session* s) {
    s->next = head;
    if (head != nullptr) head->prev = s;
    head = s;
  }
  void Remove(Session* s) {
    if (s->prev != nullptr) s->prev->next = s->next;
    else head = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
  }
};

std::string_view view(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.data().size()};
}

// The system's error texts start in lower case in listen errors ("bind: address already in use").
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// host and port of "host:port" or "[host]:port", or the reason it is not such an address.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port,
                   std::string& why) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    why = kMissingPort;
    return false;
  }
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      why = "missing ']' in address";
      return false;
    }
    if (end + 1 == hostport.size()) {
      why = kMissingPort;
      return false;
    }
    if (end + 1 != i) {
      why = hostport[end + 1] == ':' ? kTooManyColons : kMissingPort;
      return false;
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      why = kTooManyColons;
      return false;
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    why = "unexpected '[' in address";
    return false;
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    why = "unexpected ']' in address";
    return false;
  }
  port = hostport.substr(i + 1);
  return true;
}

// A port text: "" is 0, digits with an optional sign must fall in 0..65535, a service name is
// looked up for tcp.
bool parsePort(std::string_view text, unsigned short& port, std::string& why) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    unsigned long value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    if (value > 65535 || (negative && value != 0)) {
      why = "address " + std::string(text) + ": invalid port";
      return false;
    }
    port = static_cast<unsigned short>(value);
    return true;
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  std::string name(text);
  if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) == 0 &&
      found != nullptr) {
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return true;
  }
  why = "address " + name + ": unknown port";
  return false;
}

std::string endpointText(const tcp::endpoint& ep, bool allInterfaces) {
  std::string port = std::to_string(ep.port());
  if (allInterfaces) return ":" + port;
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local int length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm t{};
    ::gmtime_r(&now, &t);
    length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                           t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cachedSecond = now;
  }
  return {text, static_cast<std::size_t>(length)};
}

bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  char digits[12];
  int n = std::snprintf(digits, sizeof digits, "%03d", status);
  out.append(digits, static_cast<std::size_t>(n));
  out += ' ';
  auto known = beast::http::int_to_status(static_cast<unsigned>(status));
  if (known != beast::http::status::unknown) {
    out += beast::http::obsolete_reason(known);
  } else {
    out += "status code ";
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += "\r\n";
}

// A header line as written: names that are not tokens are dropped, line breaks inside a value
// become spaces (a value built from request data can never start a header or body of its own),
// and the value is trimmed.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty()) return;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  out += name;
  out += ": ";
  std::size_t at = out.size();
  out += value;
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

// The server's own refusals, written before the pipeline sees the request.
std::string refusal(std::string_view statusText) {
  std::string r = "HTTP/1.1 ";
  r += statusText;
  r += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  r += std::to_string(statusText.size());
  r += "\r\n\r\n";
  r += statusText;
  return r;
}

const std::string& refusalFor(RequestReader::Status status) {
  static const std::string kBadRequest = refusal("400 Bad Request");
  static const std::string kTooLarge = refusal("413 Request Entity Too Large");
  static const std::string kHeaderTooLarge = refusal("431 Request Header Fields Too Large");
  static const std::string kNotImplemented = refusal("501 Not Implemented");
  switch (status) {
    case RequestReader::Status::HeaderTooLarge:
      return kHeaderTooLarge;
    case RequestReader::Status::BodyTooLarge:
      return kTooLarge;
    case RequestReader::Status::NotImplemented:
      return kNotImplemented;
    default:
      return kBadRequest;
  }
}

const std::string& timeoutRefusal() {
  static const std::string kTimeout = refusal("408 Request Timeout");
  return kTimeout;
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

void configureAccepted(Socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = kTcpKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

std::string ListenAddress(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(Workers& w, Engine& e, ServerOptions o)
      : workers(w), engine(e), options(std::move(o)), sessions(w.size()) {}

  std::string listenAndServe();
  std::string bind(tcp::acceptor& acceptor);
  asio::awaitable<void> acceptLoop();
  enum class Shed { One, NoneWaiting, NoReserve };
  Shed shedOne();
  void startSession(Socket socket, std::size_t worker);
  void acceptPending();
  static asio::awaitable<void> sweepLoop(std::shared_ptr<Impl> self, std::size_t worker);
  void sweepReads(std::size_t worker, Clock::time_point now);
  std::optional<std::size_t> connectionBytes(Clock::time_point deadline);
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Socket socket, std::size_t worker);
  static asio::awaitable<void> refuseAndClose(Session& s, const std::string& reply);
  bool shutdown(Clock::time_point deadline);
  void closeListener(Clock::time_point deadline);
  std::optional<std::size_t> closeIdle(Clock::time_point deadline);
  std::size_t closeIdleOn(std::size_t worker);
  std::optional<std::size_t> sumOverWorkers(std::function<std::size_t(Impl&, std::size_t)> fn,
                                            Clock::time_point deadline);

  Workers& workers;
  Engine& engine;
  const ServerOptions options;
  std::vector<SessionList> sessions;  // one per worker
  std::atomic<bool> shuttingDown{false};
  std::atomic<Clock::rep> stopStarted{0};  // when shutdown began, as a steady-clock count
  std::atomic<unsigned short> boundPort{0};
  // Connections accepted whose coroutine has not yet registered on its worker.
  std::atomic<std::size_t> starting{0};
  std::string listenText;  // the bound address as error texts show it; the server task's own
  // A descriptor held in reserve: when accept fails for lack of descriptors, it is given up so
  // that the waiting connection can be taken and closed at once instead of hanging in the
  // backlog. The server task's own.
  int reserveFd = -1;

  std::mutex mu;  // guards the fields below
  std::condition_variable listenerClosedCv;
  bool serving = false;
  bool listenerClosed = false;
  asio::io_context acceptContext{1};
  std::optional<tcp::acceptor> acceptor;
};

Server::Server(Workers& workers, Engine& engine, ServerOptions options)
    : impl_(std::make_shared<Impl>(workers, engine, std::move(options))) {}

Server::~Server() = default;

std::string Server::ListenAndServe() { return impl_->listenAndServe(); }

unsigned short Server::BoundPort() const { return impl_->boundPort.load(); }

bool Server::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->shutdown(deadline); }

std::optional<std::size_t> Server::ConnectionBytes(std::chrono::steady_clock::time_point deadline) {
  return impl_->connectionBytes(deadline);
}

std::string Server::Impl::bind(tcp::acceptor& a) {
  const std::string address = ListenAddress(options.host, options.port);
  std::string_view hostText, portText;
  std::string why;
  if (!splitHostPort(address, hostText, portText, why)) return "listen tcp: address " + address + ": " + why;
  unsigned short port = 0;
  if (!parsePort(portText, port, why)) return "listen tcp: " + why;

  boost::system::error_code ec;
  const bool allInterfaces = hostText.empty();
  std::vector<tcp::endpoint> candidates;
  if (allInterfaces) {
    // A dual-stack socket serves both families; without IPv6 fall back to IPv4 only.
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    auto literal = asio::ip::make_address(std::string(hostText), ec);
    if (!ec) {
      candidates.emplace_back(literal, port);
    } else {
      tcp::resolver resolver(acceptContext);
      auto results = resolver.resolve(std::string(hostText), "0", tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        std::string reason = ec == asio::error::host_not_found || !ec ? "no such host" : lowerFirst(ec.message());
        return "listen tcp: lookup " + std::string(hostText) + ": " + reason;
      }
      // A name gets one listener: on its first IPv4 address when it has one.
      tcp::endpoint chosen = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          chosen = r.endpoint();
          break;
        }
      }
      candidates.emplace_back(chosen.address(), port);
    }
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    const bool lastCandidate = i + 1 == candidates.size();
    listenText = endpointText(ep, allInterfaces);
    auto fail = [&](const char* op) { return "listen tcp " + listenText + ": " + op + ": " + lowerFirst(ec.message()); };
    a.open(ep.protocol(), ec);
    if (ec) {
      if (!lastCandidate) continue;
      return fail("socket");
    }
    // The IPv6 wildcard ("" or "::") also takes IPv4 clients, as IPv4-mapped addresses.
    if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) {
      boost::system::error_code ignored;
      a.close(ignored);
      if (!lastCandidate && ec != asio::error::address_in_use && ec != asio::error::access_denied) continue;
      return fail("bind");
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      a.close(ignored);
      return fail("listen");
    }
    boundPort.store(a.local_endpoint(ec).port());
    return {};
  }
  return "listen tcp " + address + ": no address to listen on";
}

std::string Server::Impl::listenAndServe() {
  if (shuttingDown.load()) return {};
  // Name lookups may take a while: bind outside the lock that Shutdown takes.
  tcp::acceptor bound(acceptContext);
  std::string err = bind(bound);
  if (!err.empty()) return err;
  {
    std::lock_guard lock(mu);
    if (shuttingDown.load() || serving || acceptor) return {};
    acceptor.emplace(std::move(bound));
    serving = true;
  }
  reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (options.readTimeout.count() > 0) {
    for (std::size_t i = 0; i < workers.size(); ++i) {
      asio::co_spawn(workers.at(i), sweepLoop(shared_from_this(), i), asio::detached);
    }
  }
  asio::co_spawn(acceptContext, acceptLoop(), asio::detached);
  acceptContext.run();
  if (reserveFd >= 0) ::close(reserveFd);
  reserveFd = -1;
  {
    std::lock_guard lock(mu);
    serving = false;
    listenerClosed = true;
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  listenerClosedCv.notify_all();
  return {};
}

void Server::Impl::startSession(Socket socket, std::size_t worker) {
  configureAccepted(socket);
  starting.fetch_add(1);
  asio::co_spawn(workers.at(worker), serve(shared_from_this(), std::move(socket), worker), asio::detached);
}

// With every descriptor in use, gives up the reserve one, takes the oldest waiting connection and
// closes it at once (its client hears the close instead of waiting in the backlog), then takes the
// reserve back.
Server::Impl::Shed Server::Impl::shedOne() {
  if (reserveFd < 0) reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserveFd < 0) return Shed::NoReserve;
  ::close(reserveFd);
  int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? Shed::One : Shed::NoneWaiting;
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  std::size_t next = 0;
  std::chrono::milliseconds retry = kAcceptRetryMin;
  // An episode of failing accepts is logged once when it starts and once when it ends.
  bool failing = false;
  std::size_t shed = 0;
  for (;;) {
    const std::size_t worker = next % workers.size();
    auto [ec, socket] = co_await acceptor->async_accept(workers.at(worker), kAwait);
    if (ec) {
      if (shuttingDown.load() || !acceptor->is_open() || ec == asio::error::operation_aborted) break;
      if (!failing) {
        failing = true;
        service_log::Error("http: Accept error: accept tcp " + listenText + ": " + lowerFirst(ec.message()) +
                           (outOfDescriptors(ec) ? "; closing new connections until descriptors are free"
                                                 : "; retrying"));
      }
      if (outOfDescriptors(ec)) {
        switch (shedOne()) {
          case Shed::One:
            ++shed;
            continue;
          case Shed::NoneWaiting: {
            // The next connection to arrive is taken at once: served if a descriptor has come
            // free by then, shed otherwise.
            auto [wec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kAwait);
            (void)wec;
            continue;
          }
          case Shed::NoReserve:
            break;
        }
      }
      // Out of memory, or out of descriptors with none in reserve: wait and retry.
      asio::steady_timer timer(acceptContext, retry);
      co_await timer.async_wait(kAwait);
      retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptRetryMax));
      continue;
    }
    if (failing) {
      failing = false;
      service_log::Info("http: accepting connections again on " + listenText + " (" + std::to_string(shed) +
                        " closed unserved)");
      shed = 0;
    }
    retry = kAcceptRetryMin;
    ++next;
    startSession(std::move(socket), worker);
  }
}

// Connections that completed their handshake before the listener closes are taken and served
// rather than reset with the listener: their requests reached the server in time.
void Server::Impl::acceptPending() {
  boost::system::error_code ec;
  acceptor->non_blocking(true, ec);
  if (ec) return;
  for (std::size_t next = 0;; ++next) {
    const std::size_t worker = next % workers.size();
    Socket socket(workers.at(worker));
    acceptor->accept(socket, ec);
    if (ec) break;
    startSession(std::move(socket), worker);
  }
}

// A request that has started to arrive must finish arriving within the read deadline (shortened
// to a grace period once a stop has begun); otherwise its read is cancelled and it gets 408.
void Server::Impl::sweepReads(std::size_t worker, Clock::time_point now) {
  const Clock::rep stopAt = stopStarted.load();
  for (Session* s = sessions[worker].head; s != nullptr; s = s->next) {
    if (s->state != ConnState::Reading || s->readTimedOut) continue;
    Clock::time_point deadline =
        options.readTimeout.count() > 0 ? s->readStarted + options.readTimeout : Clock::time_point::max();
    if (stopAt != 0) deadline = std::min(deadline, std::max(s->readStarted, Clock::time_point(Clock::duration(stopAt))) + kStopReadGrace);
    if (now < deadline) continue;
    s->readTimedOut = true;
    boost::system::error_code ignored;
    s->socket.cancel(ignored);
  }
}

// Once the stop has begun, the stop's own passes sweep instead.
asio::awaitable<void> Server::Impl::sweepLoop(std::shared_ptr<Impl> self, std::size_t worker) {
  const auto interval =
      std::min(kReadSweepMax, std::max(std::chrono::milliseconds(10), self->options.readTimeout / 4));
  asio::steady_timer timer(self->workers.at(worker));
  while (!self->shuttingDown.load()) {
    timer.expires_after(interval);
    co_await timer.async_wait(kAwait);
    self->sweepReads(worker, Clock::now());
  }
}

asio::awaitable<void> Server::Impl::refuseAndClose(Session& s, const std::string& reply) {
  using namespace asio::experimental::awaitable_operators;
  auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(reply), kAwait);
  (void)n;
  boost::system::error_code ignored;
  if (!ec) {
    s.socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(s.socket.get_executor(), kLingerTime);
    std::size_t drained = 0;
    while (drained < kLingerMaxBytes) {
      s.input.clear();
      auto r = co_await (s.socket.async_read_some(s.input.prepare(kReadChunk), kAwait) || timer.async_wait(kAwait));
      if (r.index() != 0) break;
      auto [rec, got] = std::get<0>(r);
      if (rec) break;
      drained += got;
    }
  }
  s.socket.close(ignored);
}

// g++ 12 pairs Asio's aligned frame allocation with its sized delete wrongly for this large
// coroutine frame (a known false positive); the pair is Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Server::Impl::serve(std::shared_ptr<Impl> self, Socket socket, std::size_t worker) {
  Session s(std::move(socket), self->options.maxHeaderBytes);
  SessionList& list = self->sessions[worker];
  list.Add(&s);
  self->starting.fetch_sub(1);
  struct Unregister {
    SessionList& list;
    Session& session;
    ~Unregister() { list.Remove(&session); }
  } unregister{list, s};

  boost::system::error_code ec;
  auto peer = s.socket.remote_endpoint(ec);
  if (!ec) s.clientIp = ClientIpText(peer.address());

  bool served = false;
  for (;;) {
    // Read one request: its header block, then any body, which is thrown away.
    s.reader.Reset();
    RequestReader::Status status;
    for (;;) {
      std::size_t used = 0;
      status = s.reader.Feed(view(s.input), used);
      s.input.consume(used);
      if (status != RequestReader::Status::NeedMore) break;
      if (!s.reader.Started()) {
        s.state = served ? ConnState::Idle : ConnState::New;
      } else if (s.state != ConnState::Reading) {
        s.state = ConnState::Reading;
        s.readStarted = Clock::now();
      }
      auto [rec, n] = co_await s.socket.async_read_some(s.input.prepare(kReadChunk), kAwait);
      if (rec) {
        if (s.readTimedOut) {
          co_await refuseAndClose(s, timeoutRefusal());
        } else if (rec == asio::error::eof && s.reader.Started()) {
          // A peer that ends its side in the middle of a request still hears why.
          co_await refuseAndClose(s, refusalFor(RequestReader::Status::Malformed));
        }
        // Otherwise the peer has gone, or the stop cancelled this idle read: nothing to answer.
        co_return;
      }
      // Bytes that were read are served even if the stop asked to close this connection just
      // after they arrived: the request reached the server in time.
      s.input.commit(n);
      if (s.readTimedOut) {  // the deadline passed as these bytes arrived
        co_await refuseAndClose(s, timeoutRefusal());
        co_return;
      }
      if (s.state != ConnState::Reading) s.state = ConnState::Active;
    }
    s.state = ConnState::Active;
    if (status != RequestReader::Status::Done) {
      co_await refuseAndClose(s, refusalFor(status));
      co_return;
    }

    Context& ctx = s.ctx;
    ctx.Reset();
    std::string_view rawPath, rawQuery;
    if (!SplitTarget(s.reader.Method(), s.reader.Target(), rawPath, rawQuery) || !DecodePath(rawPath, ctx.path)) {
      co_await refuseAndClose(s, refusalFor(RequestReader::Status::Malformed));
      co_return;
    }
    ctx.method.assign(s.reader.Method());
    ctx.rawPath.assign(rawPath);
    ctx.rawQuery.assign(rawQuery);
    ctx.clientIp.assign(s.clientIp);
    ctx.requestHeaders.assign(s.reader.Fields().begin(), s.reader.Fields().end());

    std::exception_ptr fault;
    try {
      co_await self->engine.Dispatch(ctx);
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) {
      // The fault guard catches what a stage throws; anything still escaping ends the connection.
      std::string what = "unknown fault";
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      service_log::Error("http: panic serving " + s.clientIp + ": " + what);
      co_return;
    }

    const bool close = !s.reader.KeepAlive() || self->shuttingDown.load();
    const bool headRequest = ctx.method == "HEAD";
    const int code = ctx.Status();
    const std::string& body = ctx.Body();
    const bool sendBody = bodyAllowed(code) && !headRequest;

    std::string& head = s.head;
    head.clear();
    appendStatusLine(head, code);
    for (const auto& [name, value] : ctx.ResponseHeaders()) appendHeader(head, name, value);
    head += "Date: ";
    head += httpDate();
    head += "\r\n";
    if (bodyAllowed(code) && !(headRequest && body.empty())) {
      head += "Content-Length: ";
      char digits[24];
      auto [end, err] = std::to_chars(digits, digits + sizeof digits, body.size());
      (void)err;
      head.append(digits, end);
      head += "\r\n";
    }
    if (close) {
      head += "Connection: close\r\n";
    } else if (s.reader.Version() == 10) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";

    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body.data(), sendBody ? body.size() : 0)};
    auto [wec, written] = co_await asio::async_write(s.socket, out, kAwait);
    (void)written;
    if (wec) co_return;
    served = true;
    if (close) {
      boost::system::error_code ignored;
      s.socket.shutdown(tcp::socket::shutdown_send, ignored);
      s.socket.close(ignored);
      co_return;
    }
    // Nothing of this request is needed any more: give back what it grew, so that a connection
    // idling after a huge request or reply holds no more than after a small one.
    s.ctx.Reset();
    s.reader.Reset();
    if (s.head.capacity() > kKeepHeadCapacity) std::string().swap(s.head);
    if (s.input.size() == 0 && s.input.capacity() > kKeepInputCapacity) s.input.shrink_to_fit();
  }
}

#pragma GCC diagnostic pop

void Server::Impl::closeListener(Clock::time_point deadline) {
  std::unique_lock lock(mu);
  if (!serving || listenerClosed) {
    if (acceptor && !serving) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    return;
  }
  // The acceptor belongs to the server task's thread: close it there.
  asio::post(acceptContext, [self = shared_from_this()] {
    boost::system::error_code ignored;
    {
      std::lock_guard inner(self->mu);
      if (self->acceptor) {
        self->acceptPending();
        self->acceptor->close(ignored);
      }
      self->listenerClosed = true;
    }
    self->listenerClosedCv.notify_all();
  });
  listenerClosedCv.wait_until(lock, deadline, [&] { return listenerClosed || !serving; });
}

// Ends the idle reads of one worker's connections and counts the connections still busy. An
// idle connection with bytes already waiting in its socket is busy: a request has arrived. The
// read is cancelled rather than the socket closed, so that a read that has already taken a
// request (its completion queued behind this pass) still serves it; the session then ends itself.
std::size_t Server::Impl::closeIdleOn(std::size_t worker) {
  std::size_t busy = 0;
  const auto now = Clock::now();
  sweepReads(worker, now);
  for (Session* s = sessions[worker].head; s != nullptr; s = s->next) {
    boost::system::error_code ec;
    switch (s->state) {
      case ConnState::Active:
      case ConnState::Reading:
      case ConnState::Closing:  // busy until the session has woken and gone
        ++busy;
        break;
      case ConnState::New:
      case ConnState::Idle:
        if (s->socket.available(ec) > 0 ||
            (s->state == ConnState::New && now - s->opened <= kNewConnectionIdleAfter)) {
          ++busy;
          break;
        }
        s->state = ConnState::Closing;
        s->socket.cancel(ec);
        ++busy;
        break;
    }
  }
  return busy;
}

std::optional<std::size_t> Server::Impl::sumOverWorkers(std::function<std::size_t(Impl&, std::size_t)> fn,
                                                        Clock::time_point deadline) {
  struct Pass {
    std::mutex mu;
    std::condition_variable done;
    std::size_t pending = 0;
    std::size_t sum = 0;
  };
  auto pass = std::make_shared<Pass>();
  pass->pending = workers.size();
  for (std::size_t i = 0; i < workers.size(); ++i) {
    asio::post(workers.at(i), [self = shared_from_this(), pass, fn, i] {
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

std::optional<std::size_t> Server::Impl::closeIdle(Clock::time_point deadline) {
  // Read before the passes: a connection still starting then either registers before its
  // worker's pass (and is seen there) or is counted here.
  const std::size_t startingNow = starting.load();
  auto busy = sumOverWorkers([](Impl& self, std::size_t i) { return self.closeIdleOn(i); }, deadline);
  if (!busy) return std::nullopt;
  return *busy + startingNow;
}

std::optional<std::size_t> Server::Impl::connectionBytes(Clock::time_point deadline) {
  return sumOverWorkers(
      [](Impl& self, std::size_t i) {
        std::size_t bytes = 0;
        for (Session* s = self.sessions[i].head; s != nullptr; s = s->next) bytes += s->Bytes();
        return bytes;
      },
      deadline);
}

bool Server::Impl::shutdown(Clock::time_point deadline) {
  stopStarted.store(Clock::now().time_since_epoch().count());
  shuttingDown.store(true);
  closeListener(deadline);

  std::minstd_rand random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::chrono::nanoseconds interval = kPollIntervalBase;
  for (;;) {
    auto busy = closeIdle(deadline);
    if (busy && *busy == 0) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // The pause starts at 1 ms plus up to 10 % at random and doubles up to its cap.
    std::uniform_int_distribution<long long> jitter(0, interval.count() / 10);
    auto pause = interval + std::chrono::nanoseconds(jitter(random));
    interval = std::min(interval * 2, kPollIntervalMax);
    if (now + pause >= deadline) {
      std::this_thread::sleep_until(deadline);
      return false;
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace http
