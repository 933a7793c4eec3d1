// The admin listener: /metrics, /healthz and /readyz without credentials, on a thread and a
// Redis connection of its own, so neither a scrape nor a readiness check runs on a request worker.
#pragma once

#include <chrono>
#include <memory>

#include "admin/options.h"

namespace admin {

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
