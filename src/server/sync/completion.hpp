// A type-erased, move-only completion handler for the asynchronous primitives of this
// folder. Completing it never runs the handler inline: the handler is posted to its own
// associated executor, which is kept busy (outstanding work) while the operation waits, so
// a waiting coroutine keeps its io_context running.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <memory>
#include <utility>

namespace vossik_server::sync {

template <class... Args>
class Completion {
 public:
  template <class Handler>
  explicit Completion(Handler handler)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  // Posts the handler with `args` to its executor. Consumes the completion.
  void complete(Args... args) {
    auto impl = std::move(impl_);
    impl->complete(std::move(args)...);
  }

  // The execution context the handler would run on: a primitive that must let go of the
  // waiters of one context before that context is destroyed picks them out by it.
  [[nodiscard]] const asio::execution_context* context() const { return impl_ ? impl_->context() : nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(Args... args) = 0;
    [[nodiscard]] virtual const asio::execution_context* context() const = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}

    void complete(Args... args) override {
      auto ex = work;
      asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
        std::move(h)(std::move(a)...);
      });
    }

    [[nodiscard]] const asio::execution_context* context() const override {
      return &asio::query(work, asio::execution::context_as<asio::execution_context&>);
    }

    Handler handler;
    std::decay_t<decltype(asio::prefer(
        asio::get_associated_executor(std::declval<Handler&>()),
        asio::execution::outstanding_work.tracked))>
        work;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace vossik_server::sync
