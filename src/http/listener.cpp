// The listening socket: binding the planned addresses in turn, the accept loop on the listener's
// own thread with its retries and descriptor shedding, and the pending connections at a stop.
#include "http/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/service_log.h"
#include "base/system_error_text.h"
#include "http/listen_address.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kAcceptRetryMin = 5ms;
constexpr auto kAcceptRetryMax = 1s;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Impl> {
  Impl(Workers& w, std::string host, std::string port, Handoff handoff)
      : workers_(w), host_(std::move(host)), port_(std::move(port)), handoff_(std::move(handoff)) {}

  std::string listenAndServe(const std::function<void()>& onListening);
  std::string bind(tcp::acceptor& acceptor);
  asio::awaitable<void> acceptLoop();
  enum class Shed { kOne, kNoneWaiting, kNoReserve };
  Shed shedOne();
  void acceptPending();
  void close(Clock::time_point deadline);

  Workers& workers_;
  const std::string host_;
  const std::string port_;
  const Handoff handoff_;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned short> boundPort_{0};
  std::string listenText_;  // the bound address as error texts show it; the listener thread's own
  // A descriptor held in reserve: when accept fails for lack of descriptors, it is given up so
  // that the waiting connection can be taken and closed at once instead of hanging in the
  // backlog. The listener thread's own.
  int reserveFd_ = -1;

  std::mutex mu_;  // guards the fields below
  std::condition_variable listenerClosedCv_;
  bool serving_ = false;
  bool listenerClosed_ = false;
  asio::io_context acceptContext_{1};
  std::optional<tcp::acceptor> acceptor_;
};

Listener::Listener(Workers& workers, std::string host, std::string port, Handoff handoff)
    : impl_(std::make_shared<Impl>(workers, std::move(host), std::move(port), std::move(handoff))) {}

Listener::~Listener() = default;

std::string Listener::ListenAndServe(const std::function<void()>& onListening) {
  return impl_->listenAndServe(onListening);
}

unsigned short Listener::BoundPort() const { return impl_->boundPort_.load(); }

void Listener::Close(Clock::time_point deadline) {
  impl_->stopping_.store(true);
  impl_->close(deadline);
}

std::string Listener::Impl::bind(tcp::acceptor& a) {
  auto plan = PlanListen(host_, port_);
  if (!plan) return plan.error();
  const auto& candidates = plan.value().candidates;

  boost::system::error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    const bool lastCandidate = i + 1 == candidates.size();
    listenText_ = ListenEndpointText(ep, plan.value().allInterfaces);
    auto fail = [&](const char* op) {
      return "listen tcp " + listenText_ + ": " + op + ": " + LowerFirst(ec.message());
    };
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
    boundPort_.store(a.local_endpoint(ec).port());
    return {};
  }
  return "listen tcp " + plan.value().address + ": no address to listen on";
}

std::string Listener::Impl::listenAndServe(const std::function<void()>& onListening) {
  if (stopping_.load()) return {};
  // Name lookups may take a while: bind outside the lock that Close takes.
  tcp::acceptor bound(acceptContext_);
  std::string err = bind(bound);
  if (!err.empty()) return err;
  {
    std::lock_guard lock(mu_);
    if (stopping_.load() || serving_ || acceptor_) return {};
    acceptor_.emplace(std::move(bound));
    serving_ = true;
  }
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (onListening) onListening();
  asio::co_spawn(acceptContext_, acceptLoop(), asio::detached);
  acceptContext_.run();
  if (reserveFd_ >= 0) ::close(reserveFd_);
  reserveFd_ = -1;
  {
    std::lock_guard lock(mu_);
    serving_ = false;
    listenerClosed_ = true;
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  listenerClosedCv_.notify_all();
  return {};
}

// With every descriptor in use, gives up the reserve one, takes the oldest waiting connection and
// closes it at once (its client hears the close instead of waiting in the backlog), then takes the
// reserve back.
Listener::Impl::Shed Listener::Impl::shedOne() {
  if (reserveFd_ < 0) reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserveFd_ < 0) return Shed::kNoReserve;
  ::close(reserveFd_);
  int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? Shed::kOne : Shed::kNoneWaiting;
}

asio::awaitable<void> Listener::Impl::acceptLoop() {
  std::size_t next = 0;
  std::chrono::milliseconds retry = kAcceptRetryMin;
  // An episode of failing accepts is logged once when it starts and once when it ends.
  bool failing = false;
  std::size_t shed = 0;
  for (;;) {
    const std::size_t worker = next % workers_.size();
    auto [ec, socket] = co_await acceptor_->async_accept(workers_.at(worker), kAwait);
    if (ec) {
      if (stopping_.load() || !acceptor_->is_open() || ec == asio::error::operation_aborted) break;
      if (!failing) {
        failing = true;
        service_log::Error(
            "http: Accept error: accept tcp " + listenText_ + ": " + LowerFirst(ec.message()) +
            (outOfDescriptors(ec) ? "; closing new connections until descriptors are free" : "; retrying"));
      }
      if (outOfDescriptors(ec)) {
        switch (shedOne()) {
          case Shed::kOne:
            ++shed;
            continue;
          case Shed::kNoneWaiting: {
            // The next connection to arrive is taken at once: served if a descriptor has come
            // free by then, shed otherwise.
            auto [wec] = co_await acceptor_->async_wait(tcp::acceptor::wait_read, kAwait);
            (void)wec;
            continue;
          }
          case Shed::kNoReserve:
            break;
        }
      }
      // Out of memory, or out of descriptors with none in reserve: wait and retry.
      asio::steady_timer timer(acceptContext_, retry);
      co_await timer.async_wait(kAwait);
      retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptRetryMax));
      continue;
    }
    if (failing) {
      failing = false;
      service_log::Info("http: accepting connections again on " + listenText_ + " (" + std::to_string(shed) +
                        " closed unserved)");
      shed = 0;
    }
    retry = kAcceptRetryMin;
    ++next;
    handoff_(std::move(socket), worker);
  }
}

// Connections that completed their handshake before the listener closes are taken and served
// rather than reset with the listener: their requests reached the server in time.
void Listener::Impl::acceptPending() {
  boost::system::error_code ec;
  acceptor_->non_blocking(true, ec);
  if (ec) return;
  for (std::size_t next = 0;; ++next) {
    const std::size_t worker = next % workers_.size();
    Socket socket(workers_.at(worker));
    acceptor_->accept(socket, ec);
    if (ec) break;
    handoff_(std::move(socket), worker);
  }
}

void Listener::Impl::close(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!serving_ || listenerClosed_) {
    if (acceptor_ && !serving_) {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    }
    return;
  }
  // The acceptor belongs to the thread that runs ListenAndServe: close it there.
  asio::post(acceptContext_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    {
      std::lock_guard inner(self->mu_);
      if (self->acceptor_) {
        self->acceptPending();
        self->acceptor_->close(ignored);
      }
      self->listenerClosed_ = true;
    }
    self->listenerClosedCv_.notify_all();
  });
  listenerClosedCv_.wait_until(lock, deadline, [&] { return listenerClosed_ || !serving_; });
}

}  // namespace http
