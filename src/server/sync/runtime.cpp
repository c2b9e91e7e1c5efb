/*
 * Starts worker threads that each run the one io_context until its work guard is dropped; shutdown
 * drops the guard and waits for queued work to finish, while stop (also the destructor) halts the
 * context at once, and both join the workers.
 */
#include "server/sync/runtime.hpp"

#include <pthread.h>

#include "core/script/budget.hpp"

namespace vossik_server::sync {

Runtime::Runtime(std::size_t threads) : guard_(asio::make_work_guard(context_)) {
  // hardware_concurrency may report 0, so at least one worker is started.
  if (threads == 0) threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), kNetThreadName);
      // No Lua runs here: the watchdog's signal is for the threads that run it.
      vossik_core::script::budget::block_kick_signal();
      context_.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::shutdown() {
  guard_.reset();
  join();
}

void Runtime::stop() {
  guard_.reset();
  context_.stop();
  join();
}

void Runtime::join() {
  for (auto& t : threads_) {
    // Skips the calling thread, since a worker joining itself would throw instead of waiting.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

}  // namespace vossik_server::sync
