// The HTTP/1.1 server: a listener handing its connections to the engine's dispatch, and graceful
// shutdown over both.
#include "http/server.h"

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

namespace http {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollIntervalBase = std::chrono::nanoseconds(1ms);
constexpr auto kPollIntervalMax = std::chrono::nanoseconds(500ms);

ConnectionOptions connectionOptions(const ServerOptions& o) {
  return ConnectionOptions{o.maxHeaderBytes, o.readTimeout, o.recordMetrics};
}

}  // namespace

Server::Server(Workers& workers, Engine& engine, ServerOptions options)
    : connections_(workers, connectionOptions(options), [&engine](Context& ctx) { return engine.Dispatch(ctx); }),
      listener_(workers, std::move(options.host), std::move(options.port),
                [connections = connections_](Socket socket, std::size_t worker) mutable {
                  connections.Start(std::move(socket), worker);
                }) {}

Server::~Server() = default;

std::string Server::ListenAndServe() {
  return listener_.ListenAndServe([this] { connections_.StartReadSweeps(); });
}

unsigned short Server::BoundPort() const { return listener_.BoundPort(); }

std::optional<std::size_t> Server::ConnectionBytes(Clock::time_point deadline) { return connections_.Bytes(deadline); }

bool Server::Shutdown(Clock::time_point deadline) {
  connections_.BeginStop();
  listener_.Close(deadline);

  std::minstd_rand random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::chrono::nanoseconds interval = kPollIntervalBase;
  for (;;) {
    auto busy = connections_.CloseIdle(deadline);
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
