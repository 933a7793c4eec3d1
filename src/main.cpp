// Entry point: start-up in its fixed order, the wait for a stop signal, graceful shutdown.
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "admin/admin_listener.h"
#include "auth/auth_cache.h"
#include "auth/basic_auth.h"
#include "auth/users.h"
#include "base/console.h"
#include "base/service_log.h"
#include "base/workers.h"
#include "http/engine.h"
#include "http/log_output.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "http/server.h"
#include "proxy/handlers.h"
#include "redis/client.h"
#include "settings/settings.h"

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(20);
// How long the main task gives the server task to write its last line before the process exits.
constexpr auto kServerTaskGrace = std::chrono::milliseconds(200);
// How long the exit waits for the request lines still queued: a reader that takes text at all
// takes the whole buffer in far less, and one that stays blocked must not keep the process alive.
constexpr auto kLogFlushGrace = std::chrono::seconds(5);
constexpr int kStartupFailure = 2;
// bcrypt costs tens of milliseconds a check; a small pool keeps it off the I/O workers.
constexpr std::size_t kBcryptThreads = 2;
// The admin listener gets this long to finish its answers once the main listener has stopped.
constexpr auto kAdminShutdownGrace = std::chrono::seconds(1);

[[noreturn]] void stopStartup(const std::string& reason, int status) {
  std::string line = reason + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(status);
}

std::size_t workerCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

int main() {
  auto mode = http::ModeFromEnvironment();
  if (!mode) stopStartup(mode.error(), 1);

  // Before any thread exists, so that every thread inherits the mask and only the main task
  // receives the stop signals.
  console::BlockStopSignals();
  console::RaiseDescriptorLimit();

  auth::AuthCache authCache;

  std::error_code ec;
  std::filesystem::path confDir = std::filesystem::absolute("./conf", ec);
  if (ec) stopStartup(ec.message(), kStartupFailure);
  auto settings = Settings::Load(confDir.lexically_normal());
  if (!settings) stopStartup(settings.error(), kStartupFailure);
  auto users = auth::LoadUsers(settings.value());
  if (!users) stopStartup(users.error(), kStartupFailure);
  auto redisOptions = redis::OptionsFromSettings(settings.value());
  if (!redisOptions) stopStartup(redisOptions.error(), kStartupFailure);

  // The admin listener, only when admin.port is set: the service without it is unchanged.
  auto adminOptions = admin::OptionsFrom(settings.value(), redisOptions.value());
  if (!adminOptions) stopStartup(adminOptions.error(), kStartupFailure);
  std::unique_ptr<admin::AdminListener> adminListener;
  if (adminOptions.value()) adminListener = std::make_unique<admin::AdminListener>(std::move(*adminOptions.value()));

  Workers workers(workerCount());
  redis::Client redisClient(workers, redisOptions.value());

  http::Engine engine(mode.value(), STDOUT_FILENO);
  engine.Use(http::RequestLogger(STDOUT_FILENO, http::ShouldColour(STDOUT_FILENO)));
  engine.Use(http::Recovery(STDERR_FILENO, mode.value() == http::Mode::kDebug));
  boost::asio::thread_pool bcryptPool(kBcryptThreads);
  proxy::Api api(redisClient);
#ifndef PROXYDEALER_BENCH_WITHOUT_AUTH
  http::Group& group = engine.MakeGroup("/", {auth::basicAuthMiddleware(users.value(), authCache, bcryptPool)});
#else
  // Only in the benchmark binary that measures what the auth stage costs; never in a release.
  http::Group& group = engine.MakeGroup("/", {});
#endif
  group.GET("/crawl/proxy/:scheme/fetch", "GetProxy", [&api](http::Context& c) { return api.GetProxy(c); });
  group.GET("/crawl/proxy/query", "GetAllProxy", [&api](http::Context& c) { return api.GetAllProxy(c); });
  group.GET("/crawl/proxy/getips", "GetAllProxyIp", [&api](http::Context& c) { return api.GetAllProxyIp(c); });

  auto serverOptions = http::ServerOptionsFrom(settings.value());
  if (!serverOptions) stopStartup(serverOptions.error(), kStartupFailure);
  // From here on the request lines (and the debug-mode lines) reach standard output from a thread
  // of their own, so that a reader that stalls never holds up a worker. Not earlier: a start-up
  // failure exits at once, and what was printed before it must be out by then.
  http::LogWriter stdoutLog(STDOUT_FILENO, "standard output");
  workers.Start();
  http::Server server(workers, engine, std::move(serverOptions.value()));
  // The server task. The main task never joins it: after shutdown the process simply exits.
  std::promise<void> serverTaskDone;
  std::future<void> serverTaskEnded = serverTaskDone.get_future();
  std::thread([&server, done = std::move(serverTaskDone)]() mutable {
    std::string err = server.ListenAndServe();
    if (err.empty()) {
      service_log::Info("server graceful down");
    } else {
      service_log::Error("run server error:" + err);
    }
    done.set_value();
  }).detach();
  if (adminListener) adminListener->Start();

  console::WaitForStopSignal();

  if (!server.Shutdown(std::chrono::steady_clock::now() + kShutdownGrace)) {
    service_log::Error("run server error:context deadline exceeded");
  }
  if (adminListener) adminListener->Shutdown(std::chrono::steady_clock::now() + kAdminShutdownGrace);
  serverTaskEnded.wait_for(kServerTaskGrace);
  redisClient.FlushServiceLog();
  // Every line of a finished request is out before the exit, unless the reader stays blocked.
  stdoutLog.Flush(std::chrono::steady_clock::now() + kLogFlushGrace);
  // Requests still running are cut off here; the workers are not joined on purpose.
  std::fflush(nullptr);
  std::_Exit(0);
}
