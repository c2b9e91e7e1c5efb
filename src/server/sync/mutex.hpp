// An asynchronous mutex around a value: waiting for it suspends the coroutine instead of
// blocking the thread, so it may be held across co_await. Waiters get it in arrival order;
// try_lock never waits (the tick uses it and skips its work when the value is busy);
// lock_blocking is for threads outside the runtime. A waiter lives in the mutex, not in the
// runtime it would resume on: destroying that runtime abandons it (completion.hpp), and
// `abandon` lets go of one runtime's waiters before that.
#pragma once

#include "server/sync/completion.hpp"

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/execution_context.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vossik_server::sync {

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(Guard)>(
        [this](auto handler) {
          Completion<Guard> done(std::move(handler));
          std::lock_guard lock(mutex_);
          if (!locked_) {
            locked_ = true;
            done.complete(Guard(this));
          } else {
            waiters_.push_back(std::move(done));
          }
        },
        token);
  }

  asio::awaitable<Guard> lock() { co_return co_await async_lock(asio::use_awaitable); }

  // Blocks the calling thread until the lock is its own, taking its turn with the waiting
  // coroutines. For threads outside the runtime (the shutdown flush); a runtime worker that
  // called it could wait on a holder it is meant to run.
  Guard lock_blocking() {
    asio::io_context local;
    std::optional<Guard> got;
    async_lock(asio::bind_executor(local, [&got](Guard g) { got.emplace(std::move(g)); }));
    local.run();  // returns once the guard has been handed over
    return std::move(*got);
  }

  // Withdraws every waiter that would be resumed on `context` and destroys it without
  // completing it: a coroutine waiting here is dropped at its suspension point, as the
  // context's own teardown drops the tasks it holds. Waiters of other contexts (a thread in
  // lock_blocking) keep their turn. Returns how many were withdrawn.
  std::size_t abandon(const asio::execution_context& context) {
    std::deque<Completion<Guard>> withdrawn;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->context() == &context) {
          withdrawn.push_back(std::move(*it));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Destroyed outside the lock: a handler's teardown may run code that locks again.
    return withdrawn.size();
  }

 private:
  void unlock() {
    std::optional<Completion<Guard>> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      // Ownership passes straight to the next waiter: the mutex stays locked.
      next.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    // Outside the lock: a waiter abandoned with its runtime drops the guard, which hands the
    // mutex on to the waiter after it.
    next->complete(Guard(this));
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Completion<Guard>> waiters_;
  T value_;
};

}  // namespace vossik_server::sync
