// A value behind a read-write lock: many readers or one writer at a time. The guards hold the
// lock for as long as they live. Shared as std::shared_ptr<RwLock<T>> by every user.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace vossik_server::sync {

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_mutex& m, const T& v) : lock_(m), value_(&v) {}
    ReadGuard(std::shared_lock<std::shared_mutex>&& lock, const T& v) : lock_(std::move(lock)), value_(&v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(std::shared_mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  [[nodiscard]] ReadGuard read() const { return ReadGuard(mutex_, value_); }
  [[nodiscard]] WriteGuard write() { return WriteGuard(mutex_, value_); }
  // A read guard when no writer holds the lock now, else none; never waits.
  [[nodiscard]] std::optional<ReadGuard> try_read() const {
    std::shared_lock<std::shared_mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return ReadGuard(std::move(lock), value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace vossik_server::sync
