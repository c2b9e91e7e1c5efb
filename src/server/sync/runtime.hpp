// The network runtime: one io_context run by worker threads named "vossik-net". It keeps
// running until shutdown(), even while no work is queued.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace vossik_server::sync {

inline constexpr const char* kNetThreadName = "vossik-net";

class Runtime {
 public:
  // `threads` workers; 0 means one per available processor.
  explicit Runtime(std::size_t threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  // The executor to spawn one coroutine on: a strand of its own. With several workers a
  // coroutine must be resumed only through its strand, or a completion posted from another
  // thread could resume (and finish) it while the thread that suspended it is still
  // leaving its frame.
  asio::any_io_executor task_executor() { return asio::make_strand(context_); }
  [[nodiscard]] std::size_t thread_count() const { return threads_.size(); }

  // Lets the workers finish once the queued work is done, and joins them.
  void shutdown();
  // Stops the workers at once, abandoning queued work, and joins them.
  void stop();

 private:
  void join();

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace vossik_server::sync
