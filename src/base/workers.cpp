// The I/O workers: one single-threaded io_context per logical processor, each on its own thread.
#include "base/workers.h"

namespace {
thread_local std::size_t tlsWorkerIndex = Workers::kNone;
}

Workers::Workers(std::size_t count) {
  if (count == 0) count = 1;
  for (std::size_t i = 0; i < count; ++i) {
    // Concurrency hint 1: each context is only ever run by its own thread, so Asio can skip locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

Workers::~Workers() { Stop(); }

void Workers::Start() {
  if (!threads_.empty()) return;
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    guards_.push_back(boost::asio::make_work_guard(*contexts_[i]));
    threads_.emplace_back([this, i] {
      tlsWorkerIndex = i;
      contexts_[i]->run();
    });
  }
}

void Workers::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::size_t Workers::CurrentIndex() { return tlsWorkerIndex; }
