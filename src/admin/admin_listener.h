// The admin listener: /metrics, /healthz and /readyz without credentials, on a thread and a
// Redis connection of its own, so neither a scrape nor a readiness check runs on a request worker.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "admin/redis_link.h"

namespace admin {

// How often the pool's gauges are refreshed unless the settings say otherwise.
inline constexpr std::chrono::seconds kPoolPassInterval{15};

struct Options {
  std::string host;  // "" means all interfaces
  std::string port;
  RedisTarget redis;
  std::chrono::milliseconds poolPassInterval = kPoolPassInterval;
};

class AdminListener {
 public:
  explicit AdminListener(Options options);
  ~AdminListener();
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  // Starts the thread and the listener and returns. A listener that cannot start is reported in
  // the service log; the rest of the service is not affected.
  void Start();
  // The bound port once listening; 0 before or when listening failed.
  unsigned short BoundPort() const;
  void Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace admin
