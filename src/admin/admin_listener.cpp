// The admin listener: its engine and routes, the readiness check, the pool passes and its threads.
#include "admin/admin_listener.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "admin/pool_gauges.h"
#include "base/service_log.h"
#include "base/workers.h"
#include "http/engine.h"
#include "http/recovery.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace admin {
namespace {

// Serves metrics, liveness and readiness checks from one worker thread, which also runs the
// periodic pool passes. Construction wires the routes and the server; Start then launches the
// worker, spawns the passes and runs the listener on a detached thread. Readiness checks share one
// Redis link and take turns through a busy flag, while the passes use a second link, so a long
// pass does not hold up a check's turn.
constexpr std::chrono::seconds kReadyTimeout{1};
// While one readiness check holds the connection, another polls this often for its turn.
constexpr std::chrono::milliseconds kReadyTurnPoll{5};
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr int kOk = 200;
constexpr int kUnavailable = 503;

}  // namespace

struct AdminListener::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        workers(1),
        engine(http::Mode::kRelease, STDOUT_FILENO),
        readyLink(workers.at(0), options.redis),
        poolLink(workers.at(0), options.redis) {}

  // "" when Redis answered PING in time, else why not.
  boost::asio::awaitable<std::string> checkReady() {
    // One deadline covers both the wait and the PING: a check that waits 400 ms for its turn has
    // about 600 ms left for Redis.
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    boost::asio::steady_timer turn(workers.at(0));
    while (readyBusy) {
      if (std::chrono::steady_clock::now() >= deadline) co_return "readiness check: timed out waiting for its turn";
      turn.expires_after(kReadyTurnPoll);
      co_await turn.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // No suspension lies between the loop's last test of the flag and this line, so on the single
    // worker thread two checks cannot both take the turn.
    readyBusy = true;
    // The destructor gives the turn back on the early co_return paths too; a flag left set would
    // make later checks time out.
    struct Release {
      bool& busy;
      ~Release() { busy = false; }
    } release{readyBusy};
    readyLink.Prepare({"PING"});
    redis::Error failure = co_await readyLink.Send(deadline);
    if (failure) co_return failure.text;
    if (readyLink.Reply().type == redis::resp::ReplyType::kError) co_return readyLink.Reply().str;
    co_return std::string();
  }

  Options options;
  Workers workers;  // one thread: every admin coroutine runs on it, so none needs a lock
  http::Engine engine;
  redis::Link readyLink;
  redis::Link poolLink;
  bool readyBusy = false;
  std::unique_ptr<http::Server> server;
};

AdminListener::AdminListener(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  impl.engine.SetRedirectTrailingSlash(false);
  impl.engine.Use(http::Recovery(STDERR_FILENO, false));
  http::Group& group = impl.engine.MakeGroup("/", {});
  group.GET("/metrics", "metrics", [](http::Context& ctx) -> boost::asio::awaitable<void> {
    ctx.Write(kOk, metrics::kExpositionContentType, metrics::Exposition());
    co_return;
  });
  group.GET("/healthz", "healthz", [](http::Context& ctx) -> boost::asio::awaitable<void> {
    ctx.Write(kOk, kTextType, "ok");
    co_return;
  });
  // The reference stays valid because the engine holding this handler is itself part of Impl; a
  // captured shared_ptr would form a cycle and keep Impl alive.
  group.GET("/readyz", "readyz", [&impl](http::Context& ctx) -> boost::asio::awaitable<void> {
    std::string failure = co_await impl.checkReady();
    if (failure.empty()) {
      ctx.Write(kOk, kTextType, "ok");
    } else {
      ctx.Write(kUnavailable, kTextType, std::move(failure));
    }
  });
  http::ServerOptions serverOptions;
  serverOptions.host = impl.options.host;
  serverOptions.port = impl.options.port;
  serverOptions.recordMetrics = false;
  impl.server = std::make_unique<http::Server>(impl.workers, impl.engine, serverOptions);
}

AdminListener::~AdminListener() = default;

void AdminListener::Start() {
  impl_->workers.Start();
  boost::asio::co_spawn(impl_->workers.at(0), PoolPasses(impl_->poolLink, impl_->options.poolPassInterval),
                        boost::asio::detached);
  // The admin server task. Like the main one it is never joined: the process exits past it.
  std::thread([impl = impl_] {
    // The thread's own shared_ptr keeps the server, links and workers alive while this call runs,
    // even after the AdminListener is destroyed.
    std::string err = impl->server->ListenAndServe();
    if (!err.empty()) service_log::Error("run admin server error:" + err);
  }).detach();
}

unsigned short AdminListener::BoundPort() const { return impl_->server->BoundPort(); }

void AdminListener::Shutdown(std::chrono::steady_clock::time_point deadline) { impl_->server->Shutdown(deadline); }

}  // namespace admin
