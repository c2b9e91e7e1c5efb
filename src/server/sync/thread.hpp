// A named OS thread whose join says how its body ended. The body answers whether its work
// ended cleanly; an exception that escapes it is caught at the top of the thread (instead of
// ending the process) and reported by `join` as a panic. The name is set on the thread
// itself, as the system shows it (at most 15 bytes). Move-only; a thread still running when
// its object is destroyed is joined first.
#pragma once

#include <pthread.h>

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace vossik_server::sync {

enum class Ending {
  clean,     // the body answered true
  unclean,   // the body answered false
  panicked,  // an exception escaped the body
};

class NamedThread {
 public:
  // Starts `body` (a callable answering bool, or nothing for always clean) on a thread named
  // `name`. The system's refusal to make a thread is the error; the body is then dropped.
  template <class Body>
  static std::expected<NamedThread, std::error_code> spawn(std::string name, Body body) {
    auto ending = std::make_shared<Ending>(Ending::panicked);
    try {
      std::thread thread([name = std::move(name), body = std::move(body), ending]() mutable {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        try {
          if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            body();
            *ending = Ending::clean;
          } else {
            *ending = body() ? Ending::clean : Ending::unclean;
          }
        } catch (...) {
          *ending = Ending::panicked;
        }
      });
      return NamedThread(std::move(thread), std::move(ending));
    } catch (const std::system_error& e) {
      return std::unexpected(e.code());
    }
  }

  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept {
    if (this != &other) {
      wait();
      thread_ = std::move(other.thread_);
      ending_ = std::move(other.ending_);
    }
    return *this;
  }
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread() { wait(); }

  // Waits, without a time limit, for the thread to end; answers how it ended.
  Ending join() {
    wait();
    return *ending_;
  }

 private:
  NamedThread(std::thread thread, std::shared_ptr<Ending> ending)
      : thread_(std::move(thread)), ending_(std::move(ending)) {}
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::shared_ptr<Ending> ending_;
};

}  // namespace vossik_server::sync
