// End-to-end helper: clients fetching from the service in a loop on keep-alive connections, every
// answer (or its absence) recorded with its times, for tests that change Redis under load.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "support/http_client.h"

namespace e2e {

struct FetchRecord {
  std::chrono::steady_clock::time_point start, end;
  int status = 0;  // 0: no answer within the read deadline, or the connection broke
  std::string body;
};

class FetchLoad {
 public:
  // Each client waits this long for an answer, so that a stuck request shows as a failure.
  static constexpr std::chrono::milliseconds kReadDeadline{5000};
  // A pause between a client's requests keeps the record (and the CPU the test takes) small.
  static constexpr std::chrono::milliseconds kPause{2};

  FetchLoad(unsigned short port, std::string target, std::size_t clients) : port_(port), target_(std::move(target)) {
    for (std::size_t i = 0; i < clients; ++i) threads_.emplace_back([this] { run(); });
  }
  ~FetchLoad() { Stop(); }
  FetchLoad(const FetchLoad&) = delete;
  FetchLoad& operator=(const FetchLoad&) = delete;

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  std::size_t SuccessesSinceLastFailure() const {
    std::lock_guard lock(mutex_);
    return successesSinceFailure_;
  }
  // Every record so far, by start time.
  std::vector<FetchRecord> Records() const {
    std::vector<FetchRecord> out;
    {
      std::lock_guard lock(mutex_);
      out = records_;
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return out;
  }

 private:
  void run() {
    const std::string request =
        "GET " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authHeader() + "\r\nConnection: keep-alive\r\n\r\n";
    std::optional<testsupport::HttpConnection> conn;
    while (!stop_) {
      FetchRecord r;
      r.start = std::chrono::steady_clock::now();
      if (!conn || !conn->connected()) conn.emplace(port_);
      std::optional<testsupport::HttpResponse> answer;
      if (conn->SendRaw(request)) answer = conn->Read(kReadDeadline);
      r.end = std::chrono::steady_clock::now();
      if (answer) {
        r.status = answer->status;
        r.body = std::move(answer->body);
      } else {
        conn.reset();
      }
      {
        std::lock_guard lock(mutex_);
        successesSinceFailure_ = r.status == 200 ? successesSinceFailure_ + 1 : 0;
        records_.push_back(std::move(r));
      }
      std::this_thread::sleep_for(kPause);
    }
  }

  unsigned short port_;
  std::string target_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<FetchRecord> records_;
  std::size_t successesSinceFailure_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace e2e
