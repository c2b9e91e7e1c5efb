// A type-erased, move-only completion handler for the asynchronous primitives of this
// folder. Completing it never runs the handler inline: the handler is posted to its own
// associated executor, which is kept busy (outstanding work) while the operation waits, so
// a waiting coroutine keeps its io_context running.
//
// A waiting handler lives in the primitive (a channel, a mutex, a connection), not in the
// io_context it would resume on, and it owns the suspended coroutine. So that tearing a
// context down drops its coroutines wherever they wait, as it drops those waiting on its own
// timers and sockets, every completion registers with its context: when the context shuts
// down (its destructor) every completion still waiting there is abandoned, its handler
// destroyed without being run and its hold on the context released. An abandoned completion
// stays behind in its primitive as an empty shell: completing it does nothing (its arguments
// are dropped), and it names no context. Without this, a coroutine waiting on a primitive that
// outlives the runtime would keep its frame, and all the frame holds, alive for good, and its
// hold on the destroyed context would be released into freed memory.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vossik_server::sync {

namespace detail {

// What an abandoned completion leaves to be destroyed: its handler and its hold on the context.
struct Abandoned {
  virtual ~Abandoned() = default;
};

// The completions waiting to resume on one execution context. One lock guards the list and
// every registered completion's handler and work, so a completion from another thread never
// posts into a context that is being torn down.
class CompletionHub {
 public:
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    bool linked = false;
    // Hands over the handler and the work (the hub's lock is held).
    virtual std::unique_ptr<Abandoned> abandon() = 0;

   protected:
    ~Node() = default;
  };

  CompletionHub() { head_.prev = head_.next = &head_; }
  CompletionHub(const CompletionHub&) = delete;
  CompletionHub& operator=(const CompletionHub&) = delete;

  std::mutex mutex;

  // Registers `node` unless the context has shut down already (the lock is held).
  void link(Node& node) {
    if (closed_) return;
    node.next = &head_;
    node.prev = head_.prev;
    head_.prev->next = &node;
    head_.prev = &node;
    node.linked = true;
  }
  // The lock is held.
  static void unlink(Node& node) {
    if (!node.linked) return;
    node.prev->next = node.next;
    node.next->prev = node.prev;
    node.prev = node.next = nullptr;
    node.linked = false;
  }

  // Abandons every completion waiting here, and every one registered later.
  void abandon_all() {
    std::vector<std::unique_ptr<Abandoned>> dropped;
    {
      std::lock_guard lock(mutex);
      closed_ = true;
      while (head_.next != &head_) {
        Node& node = *head_.next;
        unlink(node);
        dropped.push_back(node.abandon());
      }
    }
    // Outside the lock: a dropped coroutine's teardown completes and destroys other
    // completions, which take the lock again.
    dropped.clear();
  }

 private:
  struct Head final : Node {
    std::unique_ptr<Abandoned> abandon() override { return nullptr; }
  };
  Head head_;
  bool closed_ = false;
};

// One hub per execution context, abandoned when the context shuts down.
class CompletionService final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;  // NOLINT: asio finds services by this member
  explicit CompletionService(asio::execution_context& context)
      : asio::execution_context::service(context), hub(std::make_shared<CompletionHub>()) {}
  const std::shared_ptr<CompletionHub> hub;

 private:
  void shutdown() override { hub->abandon_all(); }
};

}  // namespace detail

template <class... Args>
class Completion {
 public:
  template <class Handler>
  explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  // Posts the handler with `args` to its executor; nothing when it was abandoned. Consumes the
  // completion.
  void complete(Args... args) {
    auto impl = std::move(impl_);
    impl->complete(std::move(args)...);
  }

  // As complete, but the handler runs at once, inside this call, when the caller is already
  // running on the handler's executor (inside its strand); else it is posted. Only for a
  // completer that runs on that executor's own context, which therefore cannot be shutting
  // down meanwhile.
  void dispatch(Args... args) {
    auto impl = std::move(impl_);
    impl->dispatch(std::move(args)...);
  }

  // The execution context the handler would run on; none once abandoned. A primitive that
  // must let go of the waiters of one context before that context is destroyed picks them out
  // by it.
  [[nodiscard]] const asio::execution_context* context() const { return impl_ ? impl_->context() : nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(Args... args) = 0;
    virtual void dispatch(Args... args) = 0;
    [[nodiscard]] virtual const asio::execution_context* context() const = 0;
  };

  template <class Handler>
  struct Impl final : Base, detail::CompletionHub::Node {
    using Work = std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                                    asio::execution::outstanding_work.tracked))>;

    // What an abandoned completion leaves: the work goes after the handler, so that the
    // context stays busy while the dropped coroutine unwinds.
    struct Parts final : detail::Abandoned {
      Parts(Work w, Handler h) : work(std::move(w)), handler(std::move(h)) {}
      Work work;
      Handler handler;
    };

    explicit Impl(Handler h) {
      Work w = asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked);
      context_ = &asio::query(w, asio::execution::context_as<asio::execution_context&>);
      hub_ = asio::use_service<detail::CompletionService>(*context_).hub;
      parts_.emplace(std::move(w), std::move(h));
      std::lock_guard lock(hub_->mutex);
      hub_->link(*this);
    }

    ~Impl() override {
      // Once completed, the node is out of the hub's list and holds nothing: no other thread
      // can reach it, so there is nothing to take the lock for.
      if (completed_) return;
      std::unique_ptr<detail::Abandoned> parts;
      {
        std::lock_guard lock(hub_->mutex);
        detail::CompletionHub::unlink(*this);
        parts = abandon();
      }
      // A completion dropped without being completed drops its coroutine, outside the lock.
    }

    void complete(Args... args) override {
      std::unique_ptr<detail::Abandoned> gone;
      completed_ = true;
      std::lock_guard lock(hub_->mutex);
      if (!linked) {
        // Abandoned, or registered after its context shut down: never posted.
        gone = abandon();
        return;
      }
      detail::CompletionHub::unlink(*this);
      auto ex = parts_->work;
      asio::post(
          ex, [h = std::move(parts_->handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
      // The hold on the context is let go while the lock keeps the context alive.
      parts_.reset();
    }

    void dispatch(Args... args) override {
      std::optional<Parts> parts;
      {
        std::unique_ptr<detail::Abandoned> gone;
        completed_ = true;
        std::lock_guard lock(hub_->mutex);
        if (!linked) {
          gone = abandon();
          return;
        }
        detail::CompletionHub::unlink(*this);
        parts.emplace(std::move(*parts_));
        parts_.reset();
      }
      // Outside the lock: the handler may run here and complete or drop other completions.
      auto ex = parts->work;
      asio::dispatch(
          ex, [h = std::move(parts->handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    }

    std::unique_ptr<detail::Abandoned> abandon() override {
      std::unique_ptr<detail::Abandoned> out;
      if (parts_) out = std::make_unique<Parts>(std::move(*parts_));
      parts_.reset();
      return out;
    }

    [[nodiscard]] const asio::execution_context* context() const override {
      std::lock_guard lock(hub_->mutex);
      return linked ? context_ : nullptr;
    }

    asio::execution_context* context_ = nullptr;
    std::shared_ptr<detail::CompletionHub> hub_;
    std::optional<Parts> parts_;
    bool completed_ = false;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace vossik_server::sync
