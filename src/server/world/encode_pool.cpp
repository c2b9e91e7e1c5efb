#include "server/world/encode_pool.hpp"

#include <system_error>

namespace vossik_server::world {

EncodePool::EncodePool(unsigned helpers) {
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the caller does the rest alone
    }
  }
}

EncodePool::~EncodePool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void EncodePool::drain(const std::function<void(std::size_t)>& job, std::size_t n) {
  for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < n;
       i = next_.fetch_add(1, std::memory_order_relaxed))
    job(i);
}

void EncodePool::run(std::size_t n, const std::function<void(std::size_t)>& job) {
  if (threads_.empty() || n < 2) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    ++round_;
  }
  wake_.notify_all();
  drain(job, n);
  // Every index is claimed; wait for the helpers still on one, then withdraw the job so a
  // helper waking late finds nothing to do.
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return busy_ == 0; });
  job_ = nullptr;
}

void EncodePool::work() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || round_ != seen; });
    if (stop_) return;
    seen = round_;
    if (job_ == nullptr) continue;
    const auto* job = job_;
    const std::size_t n = n_;
    ++busy_;
    lock.unlock();
    drain(*job, n);
    lock.lock();
    if (--busy_ == 0) idle_.notify_all();
  }
}

}  // namespace vossik_server::world
