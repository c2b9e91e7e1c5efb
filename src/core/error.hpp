// Errors are values. Every module has one error type: a kind, the message for that kind,
// and optionally the error that caused it. `display_chain` prints an error followed by its
// causes, one "  caused by: {}" line each.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vossik_core {

// The interface every error type of the code base implements, so that any error can be
// the cause of any other.
class Error {
 public:
  virtual ~Error() = default;
  // The error's own message, without its causes.
  [[nodiscard]] virtual std::string message() const = 0;
  // The error that caused this one, or nullptr.
  [[nodiscard]] virtual const Error* source() const { return nullptr; }
};

// A shared, immutable cause. Errors are copied freely, so causes are shared.
using ErrorPtr = std::shared_ptr<const Error>;

// An error that is only a message: the text of a system or library failure.
class MessageError final : public Error {
 public:
  explicit MessageError(std::string text, ErrorPtr cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  [[nodiscard]] std::string message() const override { return text_; }
  [[nodiscard]] const Error* source() const override { return cause_.get(); }

 private:
  std::string text_;
  ErrorPtr cause_;
};

// Base for a module's error type: holds the optional cause.
class ErrorWithSource : public Error {
 public:
  [[nodiscard]] const Error* source() const override { return cause_.get(); }
  [[nodiscard]] const ErrorPtr& cause() const { return cause_; }
  void set_cause(ErrorPtr cause) { cause_ = std::move(cause); }

 private:
  ErrorPtr cause_;
};

// Makes a shared copy of an error to keep as a cause.
template <class E>
requires std::derived_from<E, Error> ErrorPtr share_error(E error) {
  return std::make_shared<const E>(std::move(error));
}

// The message followed by one "\n  caused by: {}" line per cause.
[[nodiscard]] std::string display_chain(const Error& error);

}  // namespace vossik_core

// Unwraps a std::expected or returns its error from the enclosing function (which must
// return a std::expected whose error type can be built from it).
#define VOSSIK_TRY(expr)                                                                                \
  __extension__({                                                                                       \
    auto vossik_try_result_ = (expr);                                                                   \
    if (!vossik_try_result_.has_value()) return std::unexpected(std::move(vossik_try_result_).error()); \
    std::move(vossik_try_result_).value();                                                              \
  })

// As VOSSIK_TRY for a std::expected<void, E>.
#define VOSSIK_TRY_VOID(expr)                                                                           \
  do {                                                                                                  \
    auto vossik_try_result_ = (expr);                                                                   \
    if (!vossik_try_result_.has_value()) return std::unexpected(std::move(vossik_try_result_).error()); \
  } while (false)
