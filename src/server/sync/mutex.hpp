// An asynchronous mutex around a value: waiting for it suspends the coroutine instead of
// blocking the thread, so it may be held across co_await. Waiters get it in arrival order;
// try_lock never waits (the tick uses it and skips its work when the value is busy);
// lock_blocking is for threads outside the runtime. A waiter lives in the mutex, not in the
// runtime it would resume on: destroying that runtime abandons it (completion.hpp), and
// `abandon` lets go of one runtime's waiters before that; `revoke` takes the lock back from a
// task of a runtime that has stopped for good, which would otherwise hold it until destroyed.
#pragma once

#include "server/sync/completion.hpp"

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/execution_context.hpp>

#include <cstddef>
#include <cstdint>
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
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), ticket_(other.ticket_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock(ticket_);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    Guard(AsyncMutex* owner, std::uint64_t ticket) : owner_(owner), ticket_(ticket) {}
    AsyncMutex* owner_;
    // Which grant of the mutex this is: a guard whose grant was taken back lets go of nothing.
    std::uint64_t ticket_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    holder_ = nullptr;
    return Guard(this, ++ticket_);
  }

  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(Guard)>(
        [this](auto handler) {
          Completion<Guard> done(std::move(handler));
          std::uint64_t ticket = 0;
          {
            std::lock_guard lock(mutex_);
            if (locked_) {
              waiters_.push_back(std::move(done));
              return;
            }
            locked_ = true;
            holder_ = done.context();
            ticket = ++ticket_;
          }
          // Outside the lock: a completion whose context has shut down drops the guard here,
          // which unlocks again.
          done.complete(Guard(this, ticket));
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

  // How many wait for the lock now, coroutines and threads in lock_blocking alike.
  [[nodiscard]] std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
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

  // Takes the lock back from `context` when the guard was given to a task of it: a handler it
  // was posted to, or a coroutine that holds it while suspended. Only once no worker runs the
  // context any more, nor ever will: then that holder is frozen where it is, and without this
  // the mutex would stay locked until the context is destroyed. The taken guard stays with its
  // holder and lets go of nothing; the next waiter gets the lock. Answers whether it was held.
  bool revoke(const asio::execution_context& context) {
    std::unique_lock lock(mutex_);
    if (!locked_ || holder_ != &context) return false;
    hand_on(lock);
    return true;
  }

 private:
  void unlock(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    if (ticket != ticket_) return;  // taken back from a frozen holder
    hand_on(lock);
  }

  // Lets the current holder go: the mutex passes straight to the next waiter (it stays
  // locked), or is free when nobody waits.
  void hand_on(std::unique_lock<std::mutex>& lock) {
    if (waiters_.empty()) {
      locked_ = false;
      holder_ = nullptr;
      ++ticket_;
      return;
    }
    Completion<Guard> next = std::move(waiters_.front());
    waiters_.pop_front();
    holder_ = next.context();
    const std::uint64_t ticket = ++ticket_;
    lock.unlock();
    // Outside the lock: a waiter abandoned with its runtime drops the guard, which hands the
    // mutex on to the waiter after it.
    next.complete(Guard(this, ticket));
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  // The context of the task that holds the lock (the one its guard was posted to); none for a
  // plain thread's try_lock.
  const asio::execution_context* holder_ = nullptr;
  // Counts the grants; the current holder's guard carries the latest.
  std::uint64_t ticket_ = 0;
  std::deque<Completion<Guard>> waiters_;
  T value_;
};

}  // namespace vossik_server::sync
