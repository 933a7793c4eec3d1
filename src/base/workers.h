// The I/O workers: one single-threaded io_context per logical processor, each on its own thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

class Workers {
 public:
  explicit Workers(std::size_t count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& at(std::size_t i) { return *contexts_[i]; }

  // Starts one thread per io_context; they run until Stop.
  void Start();
  // Stops every io_context and joins the threads. Safe to call twice.
  void Stop();

  // The index of the worker whose thread is calling, or kNone outside a worker thread.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static std::size_t CurrentIndex();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};
