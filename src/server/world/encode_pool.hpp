// A few helper threads that share out the indices of one job at a time, for the dirty save:
// a batch's chunks are encoded at once on several cores and written in batch order. The
// caller takes part and `run` returns only when every index is done and no helper holds the
// job any more. The pool belongs to the world's one user; its helpers do nothing else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vossik_server::world {

class EncodePool {
 public:
  // Starts up to `helpers` threads; fewer when the system will not give them.
  explicit EncodePool(unsigned helpers);
  ~EncodePool();
  EncodePool(const EncodePool&) = delete;
  EncodePool& operator=(const EncodePool&) = delete;

  // Calls job(i) once for every i below n, on the caller and the helpers.
  void run(std::size_t n, const std::function<void(std::size_t)>& job);

  [[nodiscard]] std::size_t helpers() const { return threads_.size(); }

 private:
  void work();
  void drain(const std::function<void(std::size_t)>& job, std::size_t n);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  const std::function<void(std::size_t)>* job_ = nullptr;  // under mutex_
  std::size_t n_ = 0;                                      // under mutex_
  std::size_t busy_ = 0;                                   // helpers holding the job, under mutex_
  std::uint64_t round_ = 0;                                // under mutex_
  bool stop_ = false;                                      // under mutex_
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace vossik_server::world
