// The request pipeline: global stages, route groups, the route table and dispatch of one request
// to its chain, a redirect, or the not-found answer.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/context.h"
#include "http/router.h"

namespace http {

enum class Mode { kDebug, kRelease, kTest };

// Reads the mode from PROXYDEALER_MODE: unset or empty means debug; "debug", "release" or "test";
// anything else fails with a message naming the bad value and the three valid modes.
Result<Mode> ModeFromEnvironment();

class Engine;

class Group {
 public:
  // Registers GET path (relative to the group's prefix) with the chain: the engine's global
  // stages, the group's stages, then handler. handlerName appears in the debug-mode line.
  void GET(std::string_view path, std::string_view handlerName, Stage handler);

 private:
  friend class Engine;
  Group(Engine& engine, std::string prefix, std::vector<Stage> stages);
  Engine& engine_;
  std::string prefix_;
  std::vector<Stage> stages_;
};

class Engine {
 public:
  // In debug mode writes the debug-mode warning to debugFd at creation, one line per route
  // registration, and one line per redirect.
  explicit Engine(Mode mode, int debugFd = 1);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global stages run first in every chain, the not-found chain included. Add them before routes.
  void Use(Stage stage);
  Group& MakeGroup(std::string prefix, std::vector<Stage> stages);
  void Handle(std::string method, std::string path, std::string handlerName, Chain chain);

  // Dispatches one request whose request fields the server has filled into ctx. On return the
  // reply (status, headers, body) is in ctx: a route's chain, a 301 redirect (no stage runs), or
  // the not-found chain with its 404 "404 page not found".
  boost::asio::awaitable<void> Dispatch(Context& ctx);

  Mode GetMode() const { return mode_; }
  // Off: a path that only a trailing-slash redirect would save is not found instead (the admin
  // listener answers its three paths exactly).
  void SetRedirectTrailingSlash(bool on) { redirectTrailingSlash_ = on; }

 private:
  Mode mode_;
  int debugFd_;
  bool redirectTrailingSlash_ = true;
  std::vector<Stage> global_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<std::unique_ptr<Chain>> chains_;
  std::deque<std::string> patterns_;  // each chain's route pattern; a deque keeps views into it valid
  Chain notFound_;
  Router router_;
};

}  // namespace http
