// The request pipeline: the mode, route registration with its debug-mode lines, and dispatch of
// one request to its chain, a trailing-slash redirect or the not-found answer.
#include "http/engine.h"

#include <fmt/format.h>

#include <cstdlib>

#include "http/log_output.h"

namespace http {
namespace {

constexpr std::string_view kModeVariable = "PROXYDEALER_MODE";
constexpr std::string_view kDebugTag = "[PROXYDEALER-debug] ";
constexpr std::string_view kNotFoundBody = "404 page not found";
constexpr std::string_view kNotFoundContentType = "text/plain";
constexpr std::string_view kRedirectContentType = "text/html; charset=utf-8";
constexpr int kNotFound = 404;
constexpr int kMovedPermanently = 301;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Lexical path cleaning: collapses "//", drops "." and resolves ".." against what precedes it.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

// The forwarded prefix as a path fragment safe to put in front of a Location: only letters,
// digits, "/" and "-" survive, runs of "/" become one, and a final "/" is dropped so that the
// join with the path cannot yield "//host"-style targets.
std::string safePrefix(std::string_view header) {
  std::string cleaned = cleanPath(header);
  std::string out;
  for (char c : cleaned) {
    if (!(isAlnum(c) || c == '/' || c == '-')) continue;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Percent-encodes a decoded path for use in a URL: what a path may hold as it is stays as it is.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = isAlnum(ch) || std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Joins a group prefix and a route path as paths, keeping a final "/" of the route path.
std::string joinPaths(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return std::string(prefix);
  std::string joined = cleanPath(std::string(prefix) + "/" + std::string(relative));
  if (relative.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

}  // namespace

Result<Mode> ModeFromEnvironment() {
  const char* value = std::getenv(std::string(kModeVariable).c_str());
  std::string_view mode = value == nullptr ? "" : value;
  if (mode.empty() || mode == "debug") return Mode::kDebug;
  if (mode == "release") return Mode::kRelease;
  if (mode == "test") return Mode::kTest;
  return Result<Mode>::Fail(
      fmt::format("{} has the unknown mode \"{}\" (valid modes: debug, release, test)", kModeVariable, mode));
}

Group::Group(Engine& engine, std::string prefix, std::vector<Stage> stages)
    : engine_(engine), prefix_(std::move(prefix)), stages_(std::move(stages)) {}

void Group::GET(std::string_view path, std::string_view handlerName, Stage handler) {
  Chain chain = stages_;
  chain.push_back(std::move(handler));
  engine_.Handle("GET", joinPaths(prefix_, path), std::string(handlerName), std::move(chain));
}

Engine::Engine(Mode mode, int debugFd) : mode_(mode), debugFd_(debugFd) {
  if (mode_ == Mode::kDebug) {
    WriteLog(debugFd_, fmt::format("{0}[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                                   "{0} - using env:\texport {1}=release\n",
                                   kDebugTag, kModeVariable));
  }
}

void Engine::Use(Stage stage) {
  global_.push_back(std::move(stage));
  notFound_ = global_;
}

Group& Engine::MakeGroup(std::string prefix, std::vector<Stage> stages) {
  groups_.push_back(std::unique_ptr<Group>(new Group(*this, std::move(prefix), std::move(stages))));
  return *groups_.back();
}

// The chain given here follows the global stages, so every route starts with them.
void Engine::Handle(std::string method, std::string path, std::string handlerName, Chain chain) {
  auto full = std::make_unique<Chain>(global_);
  for (Stage& stage : chain) full->push_back(std::move(stage));
  if (mode_ == Mode::kDebug) {
    WriteLog(debugFd_,
             fmt::format("{}{:<6} {:<25} --> {} ({} handlers)\n", kDebugTag, method, path, handlerName, full->size()));
  }
  router_.Add(method, path, static_cast<int>(chains_.size()));
  chains_.push_back(std::move(full));
  patterns_.push_back(std::move(path));
}

boost::asio::awaitable<void> Engine::Dispatch(Context& ctx) {
  Router::Match match = router_.Find(ctx.method, ctx.path);
  if (match.value >= 0) {
    ctx.Start(chains_[static_cast<std::size_t>(match.value)].get(), std::move(match.params));
    ctx.SetRoute(patterns_[static_cast<std::size_t>(match.value)]);
    co_await ctx.Next();
    co_return;
  }

  if (redirectTrailingSlash_ && match.redirectTrailingSlash && ctx.method != "CONNECT") {
    std::string target;
    if (std::string_view prefix = ctx.GetHeader("X-Forwarded-Prefix"); !prefix.empty()) {
      target = safePrefix(prefix);
    }
    std::string_view shorter = ctx.path;
    shorter.remove_suffix(1);
    target += escapePath(shorter);
    if (!ctx.rawQuery.empty()) {
      target += '?';
      target += ctx.rawQuery;
    }
    if (mode_ == Mode::kDebug) {
      WriteLog(debugFd_, fmt::format("{}redirecting request {}: {} --> {}\n", kDebugTag, kMovedPermanently,
                                     escapePath(ctx.path), target));
    }
    ctx.SetHeader("Location", target);
    ctx.Write(kMovedPermanently, kRedirectContentType,
              "<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n");
    co_return;
  }

  // The status is 404 while the not-found chain runs, so the request log shows it; a stage
  // that answers or sets another status takes over.
  ctx.Start(&notFound_, {});
  ctx.SetStatus(kNotFound);
  co_await ctx.Next();
  if (ctx.Written()) co_return;
  if (ctx.Status() == kNotFound) {
    ctx.SetHeader("Content-Type", kNotFoundContentType);
    ctx.Write(kNotFound, kNotFoundContentType, std::string(kNotFoundBody));
  }
}

}  // namespace http
